#pragma once
// Wire constants of the upgrade dialogue. Every code, length and timeout the
// tool, the simulator and the command-line flasher share lives here.

#include <cstdint>

// Command codes, carried in byte 0 of a frame to the device and echoed in
// byte 1 of the device's reply.
enum cmd_type {
    OTA_CMD_BASEADDR = 1,  // ask for the flash base address
    OTA_CMD_VERSION = 2,   // ask for the version (only logged)
    OTA_CMD_ERASE = 3,     // erase one 4096-byte sector
    OTA_CMD_DATA = 5,      // write one packet of image bytes
    OTA_CMD_RESET = 9,     // image length and check value; the device checks and resets
};

namespace ota {

constexpr int kSendBufSize = 600;         // the longest frame is a 512-byte data packet
constexpr int kRecvBufSize = 1000;        // one reply burst; longer bursts are cut to this
constexpr uint32_t kSectorSize = 0x1000;  // flash erase unit

constexpr int kBaseAddrFrameLen = 3;  // 01 00 00
constexpr int kVersionFrameLen = 3;   // 02 06 00
constexpr int kEraseFrameLen = 7;     // 03 06 00 + sector address
constexpr int kDataHeaderLen = 9;     // 05 len16 addr32 capacity16
constexpr int kResetFrameLen = 11;    // 09 08 00 + length32 + check32

// Values of the 16-bit length field; the device relies on them as they are.
constexpr uint16_t kBaseAddrLenField = 0;
constexpr uint16_t kVersionLenField = 6;
constexpr uint16_t kEraseLenField = 6;
constexpr uint16_t kResetLenField = 8;

constexpr int kPacketLenLong = 512;  // default packet length (combo item 0)
constexpr int kPacketLenShort = 64;  // combo item 1

constexpr int kTickMs = 3;              // period of the upgrade timer
constexpr int kBurstSilenceMs = 5;      // this much silence ends a reply burst
constexpr uint16_t kLastWaitTick = 59;  // ticks seeing 0..59 wait; the 61st tick gives up

constexpr uint8_t kStepMask = 0x0F;     // bits 0-3 of uart_ota_state: the step
constexpr uint8_t kAwaitingBit = 0x10;  // bit 4: a reply is awaited
constexpr uint8_t kWaitMask = 0xF0;     // any of bits 4-7 means waiting

constexpr int kReplyCodeOffset = 1;   // byte of the reply that names the answered command
constexpr int kReplyValueOffset = 4;  // 32-bit value of replies to codes 1 and 2
constexpr int kMinReplyLen = 2;       // shortest reply that carries a code
constexpr int kMinValueReplyLen = 8;  // shortest reply that carries a value

// The check value is defined for images below 2^24 bytes; larger files are
// refused when they are loaded.
constexpr long long kMaxImageSize = 16LL * 1024 * 1024;

// Steps, bits 0-3 of uart_ota_state.
enum Step : uint8_t {
    StepIdle = 0,
    StepAskBase = 1,
    StepSuccess = 2,
    StepAskVersion = 3,
    StepErase = 4,
    StepWrite = 5,
    StepReset = 6,
    StepResetAnswered = 7,
    StepFailed = 8,
};

// Status values of ota_stop.
constexpr uint8_t kStopSuccess = StepSuccess;
constexpr uint8_t kStopFailure = StepFailed;

}  // namespace ota
