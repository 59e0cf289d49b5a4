#pragma once
// The state of one upgrade. The window shares one process-wide record among
// its slots; every headless session keeps a record of its own.

#include <QByteArray>
#include <cstdint>

#include "ota/otaprotocol.h"

struct OtaState {
    uint8_t uart_ota_state = 0;                 // bits 0-3 step, bit 4 reply awaited
    uint16_t ota_tick = 0;                      // ticks spent waiting for the current reply
    int32_t OTA_LEN_MAX = ota::kPacketLenLong;  // packet length of data frames
    uint32_t baseaddr = 0;                      // device flash address, from the reply to code 1
    uint32_t earse_sector = 0;                  // erase commands sent, index of the next sector
    uint32_t ota_send_data_index = 0;           // data packets with payload sent
    uint8_t ota_running = 0;                    // an upgrade runs
    QByteArray firmwareImage;                   // the whole firmware file
    uint8_t ota_send_buf[ota::kSendBufSize] = {};
    uint8_t ota_recv_buf[ota::kRecvBufSize] = {};
};
