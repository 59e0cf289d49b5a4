/*
 * Runs the upgrade dialogue as free functions over one OtaState, which is all the state they
 * share. prepare_send builds a command frame in ota_send_buf and advances that command's counter,
 * earse_sector or ota_send_data_index. handle_reply checks a reply against the current step and
 * moves uart_ota_state on (step in bits 0-3, wait bits above). decide_tick either counts a pending
 * wait or sets the awaiting bit and names the step's command. A caller runs start, then
 * decide_tick on each tick and prepare_send for every Send; replies pass through store_burst and
 * then handle_reply, which clears the wait so the next tick sends again.
 */
#include "ota/otaengine.h"

#include <QDebug>
#include <algorithm>
#include <cstring>

#include "ota/crc32.h"

namespace ota {

namespace {

// Little-endian, like every multi-byte field of a frame.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t imageLength(const OtaState &s) {
    return static_cast<uint32_t>(s.firmwareImage.size());
}

bool isCommandCode(int code) {
    return code == OTA_CMD_BASEADDR || code == OTA_CMD_VERSION || code == OTA_CMD_ERASE ||
           code == OTA_CMD_DATA || code == OTA_CMD_RESET;
}

// Steps in which an upgrade is under way and a stray reply could derail it.
bool isActiveStep(uint8_t step) {
    return step == StepAskBase || (step >= StepAskVersion && step <= StepResetAnswered);
}

// Example: baseaddr 0x08000000 and earse_sector 2 give address 0x08002000. The counter moves past
// this sector before prepare_send computes progress, so the progress value counts this sector as
// sent.
int buildErase(OtaState &s) {
    const uint32_t addr = s.baseaddr + s.earse_sector * kSectorSize;
    qDebug("[log] earse_sector:0x%x addr:0x%x\r\n", s.earse_sector, addr);
    uint8_t *b = s.ota_send_buf;
    b[0] = OTA_CMD_ERASE;
    put16(b + 1, kEraseLenField);
    put32(b + 3, addr);
    s.earse_sector += 1;
    return kEraseFrameLen;
}

// Example with packet length 64 (capacity 55) and a 120-byte image: index 0 and index 1 give full
// 64-byte frames, and index 2 (offset 110) gives a 19-byte frame. Index 3 gives only the 9-byte
// header and leaves the index where it is.
int buildData(OtaState &s) {
    const int n = packet_capacity(s.OTA_LEN_MAX);
    const uint32_t i = s.ota_send_data_index;
    const uint32_t offset = i * static_cast<uint32_t>(n);
    uint8_t *b = s.ota_send_buf;
    b[0] = OTA_CMD_DATA;
    put16(b + 1, static_cast<uint16_t>(s.OTA_LEN_MAX));
    put32(b + 3, s.baseaddr + offset);
    put16(b + 7, static_cast<uint16_t>(n));

    // The unsigned difference is reinterpreted as signed, so an offset past the end yields a
    // negative count and takes the header-only path.
    const int32_t remaining = static_cast<int32_t>(imageLength(s) - offset);
    qDebug("[log] firmware_length:%d ota_send_data_index:%d\r\n", remaining, i);
    if (remaining >= n) {
        std::memcpy(b + kDataHeaderLen, s.firmwareImage.constData() + offset, n);
        s.ota_send_data_index = i + 1;
        return s.OTA_LEN_MAX;
    }
    if (remaining >= 1) {
        std::memcpy(b + kDataHeaderLen, s.firmwareImage.constData() + offset, remaining);
        s.ota_send_data_index = i + 1;
        return remaining + kDataHeaderLen;
    }
    return kDataHeaderLen;
}

// Carries the whole image's length and check value, which the device compares with what it
// received.
int buildReset(OtaState &s) {
    qDebug("[log] rest_device\r\n");
    const uint32_t len = imageLength(s);
    const uint32_t check = image_check_value(s.firmwareImage, len);
    uint8_t *b = s.ota_send_buf;
    b[0] = OTA_CMD_RESET;
    put16(b + 1, kResetLenField);
    put32(b + 3, len);
    put32(b + 7, check);
    return kResetFrameLen;
}

}  // namespace

int expected_reply(uint8_t step) {
    switch (step) {
        case StepAskBase:
            return OTA_CMD_BASEADDR;
        case StepAskVersion:
            return OTA_CMD_VERSION;
        case StepErase:
            return OTA_CMD_ERASE;
        case StepWrite:
            return OTA_CMD_DATA;
        case StepReset:
            return OTA_CMD_RESET;
        default:
            return 0;
    }
}

int min_reply_len(int code) {
    return code == OTA_CMD_BASEADDR || code == OTA_CMD_VERSION ? kMinValueReplyLen : kMinReplyLen;
}

// Example: a 10000-byte image after 2 sectors gives 8192/10000 → 81. After the 3rd sector it gives
// 122.88 → -1, so handle_reply's eraseDone is what brings the bar to 100.
int erase_progress(uint32_t sectorsSent, int imageLen) {
    if (imageLen <= 0) {
        return -1;
    }
    // Compared as a float first: a count far beyond the image would overflow
    // the conversion to int. The product is taken in 64 bits: in 32 it
    // wraps from 2^20 sectors on and could pass for a small count.
    const float covered = static_cast<float>(uint64_t(sectorsSent) * kSectorSize);
    const float value = covered / static_cast<float>(imageLen) * 100.0f;
    return value > 100.0f ? -1 : static_cast<int>(value);
}

// Example: capacity 55 and a 120-byte image need 3 packets. Three sent gives 137.5, clamped to
// 100; a fourth returns -1.
int write_progress(uint32_t packetsSent, int capacity, int imageLen) {
    if (imageLen <= 0 || capacity <= 0) {
        return -1;
    }
    const uint32_t packetsNeeded =
        (static_cast<uint32_t>(imageLen) + static_cast<uint32_t>(capacity) - 1) /
        static_cast<uint32_t>(capacity);
    if (packetsSent > packetsNeeded) {
        return -1;
    }
    const float sent = static_cast<float>(packetsSent) * static_cast<float>(capacity);
    const float value = sent / static_cast<float>(imageLen) * 100.0f;
    // The last packet's share may exceed the image; the bar stops at 100.
    return static_cast<int>(std::min(value, 100.0f));
}

uint32_t image_check_value(const QByteArray &image, uint32_t firmwareLength) {
    qDebug("[log] crc32_check len:%d\r\n", static_cast<int>(firmwareLength));
    // Clamped so the loop never reads past the image.
    firmwareLength = std::min<uint32_t>(firmwareLength, static_cast<uint32_t>(image.size()));
    // Walked in 256-byte blocks as the device does; the blocking does not
    // change the value.
    const auto *data = reinterpret_cast<const uint8_t *>(image.constData());
    uint32_t crc = 0;
    uint32_t done = 0;
    while (done < firmwareLength) {
        const uint32_t chunk = std::min<uint32_t>(256, firmwareLength - done);
        crc = crc32_step(crc, data + done, chunk);
        done += chunk;
    }
    qDebug("[log] crc_data= %x\r\n", crc);
    return crc;
}

// Progress is read after the frame is built, so the counters already include this frame. The first
// log line prints uart_ota_state, not command.
SendResult prepare_send(OtaState &s, int command) {
    qDebug("[log] send cmd:0x%x\r\n", s.uart_ota_state);
    SendResult r;
    const int len = static_cast<int>(imageLength(s));
    switch (command) {
        case OTA_CMD_BASEADDR:
            s.ota_send_buf[0] = OTA_CMD_BASEADDR;
            put16(s.ota_send_buf + 1, kBaseAddrLenField);
            r.length = kBaseAddrFrameLen;
            break;
        case OTA_CMD_VERSION:
            s.ota_send_buf[0] = OTA_CMD_VERSION;
            put16(s.ota_send_buf + 1, kVersionLenField);
            r.length = kVersionFrameLen;
            break;
        case OTA_CMD_ERASE:
            r.length = buildErase(s);
            r.eraseProgress = erase_progress(s.earse_sector, len);
            break;
        case OTA_CMD_DATA:
            r.length = buildData(s);
            r.writeProgress =
                write_progress(s.ota_send_data_index, packet_capacity(s.OTA_LEN_MAX), len);
            break;
        case OTA_CMD_RESET:
            r.length = buildReset(s);
            break;
        // An unknown command builds nothing, and a length of 0 writes nothing.
        default:
            r.length = 0;
            break;
    }
    qDebug("[log] send len:%d data: ", r.length);
    qDebug() << QByteArray(reinterpret_cast<const char *>(s.ota_send_buf), r.length).toHex();
    return r;
}

uint16_t store_burst(OtaState &s, const QByteArray &burst) {
    // Bursts over kRecvBufSize bytes lose their tail, and earlier bytes past the kept count stay
    // in the buffer.
    const int kept = std::min(burst.size(), kRecvBufSize);
    std::memcpy(s.ota_recv_buf, burst.constData(), kept);
    return static_cast<uint16_t>(kept);
}

ReplyResult handle_reply(OtaState &s, const uint8_t *data, uint16_t len) {
    qDebug("[log] recv len:%d data: ", len);
    ReplyResult r;
    const uint8_t step = s.uart_ota_state & kStepMask;
    const bool awaiting = (s.uart_ota_state & kWaitMask) != 0;

    // Bytes beyond len belong to an earlier burst: never read them.
    if (len < kMinReplyLen) {
        qDebug("[log] reply too short, ignored\r\n");
        return r;
    }
    const int code = data[kReplyCodeOffset];
    if ((code == OTA_CMD_BASEADDR || code == OTA_CMD_VERSION) && len < kMinValueReplyLen) {
        qDebug("[log] reply too short, ignored\r\n");
        return r;
    }

    // While an upgrade is under way only the answer to the command outstanding
    // moves it on; anything else would send it back to an earlier step or
    // past the end of the image.
    if (isActiveStep(step)) {
        const int expected = expected_reply(step);
        const bool retryableNoise =
            !isCommandCode(code) &&
            (step == StepAskBase || step == StepAskVersion || step == StepReset);
        if (!awaiting || (code != expected && !retryableNoise)) {
            qDebug("[log] unexpected reply 0x%x in step %d, ignored\r\n", code, step);
            return r;
        }
    }

    r.accepted = true;
    r.noise = isActiveStep(step) && !isCommandCode(code);
    // The wait bits are cleared even when the step stays the same. A noise reply, or an erase
    // reply that leaves sectors to go, therefore lets the next tick send again.
    s.uart_ota_state &= kStepMask;
    const uint32_t len32 = imageLength(s);
    switch (code) {
        case OTA_CMD_BASEADDR: {
            const uint32_t value = get32(data + kReplyValueOffset);
            qDebug("[log] baseaddr:%x\r\n", value);
            s.baseaddr = value;
            s.uart_ota_state = StepAskVersion;
            break;
        }
        case OTA_CMD_VERSION:
            qDebug("[log] version:%x\r\n", get32(data + kReplyValueOffset));
            s.uart_ota_state = StepErase;
            break;
        case OTA_CMD_ERASE:
            // Example: a 10000-byte image stays in the erase step after 2 sectors (8192) and moves
            // to write after the 3rd (12288 ≥ 10000).
            if (s.earse_sector * kSectorSize >= len32) {
                r.eraseDone = true;
                s.uart_ota_state = StepWrite;
            }
            break;
        case OTA_CMD_DATA:
            // Same rule for packets: capacity times packets sent must cover the image, for example
            // 3 × 55 = 165 ≥ 120.
            if (static_cast<uint32_t>(packet_capacity(s.OTA_LEN_MAX)) * s.ota_send_data_index >=
                len32) {
                s.uart_ota_state = StepReset;
            }
            break;
        case OTA_CMD_RESET:
            s.uart_ota_state = StepResetAnswered;
            break;
        default:
            qDebug("[log] default cmd recb\r\n");
            break;
    }
    return r;
}

// ota_tick need not be reset here: the first tick finds no wait bits and zeroes it. baseaddr keeps
// its value until a code 1 reply replaces it.
void start(OtaState &s) {
    qDebug("[log] ota_start\r\n");
    s.uart_ota_state = StepAskBase;
    s.earse_sector = 0;
    s.ota_send_data_index = 0;
}

// While waiting, ticks that see counts 0 to kLastWaitTick (60 ticks) do nothing. The next tick
// sees 60 and ends the upgrade.
TickResult decide_tick(OtaState &s) {
    TickResult r;
    const uint8_t state = s.uart_ota_state;
    if (state & kWaitMask) {
        const uint16_t c = s.ota_tick;
        s.ota_tick = static_cast<uint16_t>(c + 1);
        if (c <= kLastWaitTick) {
            return r;
        }
        qDebug("[log] uart_ota_state %x\r\n", state);
        // The device may reset without answering the reset command.
        r.action = (s.uart_ota_state & kStepMask) == StepReset ? TickAction::StopSuccess
                                                               : TickAction::StopFailure;
        return r;
    }

    s.ota_tick = 0;
    qDebug("[log] check cmd %d\r\n", s.ota_tick);
    // The awaiting bit is set before the command goes out, so a reply handled after the write
    // passes handle_reply's awaiting check.
    s.uart_ota_state |= kAwaitingBit;
    const uint8_t step = s.uart_ota_state & kStepMask;
    switch (step) {
        case StepAskBase:
            r = {TickAction::Send, OTA_CMD_BASEADDR};
            break;
        case StepSuccess:
            qDebug("[log] ota success\r\n");
            break;
        case StepAskVersion:
            r = {TickAction::Send, OTA_CMD_VERSION};
            break;
        case StepErase:
            r = {TickAction::Send, OTA_CMD_ERASE};
            break;
        case StepWrite:
            r = {TickAction::Send, OTA_CMD_DATA};
            break;
        case StepReset:
            r = {TickAction::Send, OTA_CMD_RESET};
            break;
        case StepResetAnswered:
            r.action = TickAction::StopSuccess;
            break;
        default:  // idle, or 8 and above: nothing
            break;
    }
    return r;
}

// Writing status over the whole byte also clears every wait bit; status is kStopSuccess or
// kStopFailure.
void finish(OtaState &s, uint8_t status) {
    s.ota_running = 0;
    s.uart_ota_state = status;
}

}  // namespace ota
