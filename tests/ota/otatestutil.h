#pragma once
// Small helpers shared by the protocol-core tests.

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <random>

#include "ota/otaengine.h"
#include "ota/otastate.h"

namespace otatest {

// A fresh record on the heap, so that the sanitizer build sees any write past
// its buffers.
inline std::unique_ptr<OtaState> makeState(int imageSize = 0, int32_t packetLen = 512,
                                           uint32_t seed = 1) {
    auto s = std::make_unique<OtaState>();
    s->OTA_LEN_MAX = packetLen;
    std::mt19937 gen(seed);
    s->firmwareImage = QByteArray(imageSize, Qt::Uninitialized);
    for (int i = 0; i < imageSize; ++i) {
        s->firmwareImage[i] = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// The bytes a send result asks to write.
inline QByteArray frameOf(const OtaState &s, const ota::SendResult &r) {
    return QByteArray(reinterpret_cast<const char *>(s.ota_send_buf), r.length);
}

// A device reply: an unexamined first byte, the code, two unexamined bytes and
// a little-endian value, cut or padded to len bytes.
inline QByteArray replyBytes(int code, uint32_t value = 0, int len = 8) {
    QByteArray b;
    b.append('\xA5');
    b.append(static_cast<char>(code));
    b.append('\x5A');
    b.append('\x5A');
    for (int i = 0; i < 4; ++i) {
        b.append(static_cast<char>(value >> (8 * i)));
    }
    while (b.size() < len) {
        b.append('\x33');
    }
    return b.left(len);
}

// Hands a burst to the core the way the window does: stored first, then read
// back from the receive buffer.
inline ota::ReplyResult deliver(OtaState &s, const QByteArray &burst) {
    const uint16_t kept = ota::store_burst(s, burst);
    return ota::handle_reply(s, s.ota_recv_buf, kept);
}

inline uint32_t le32(const QByteArray &b, int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= uint32_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
    }
    return v;
}

inline uint16_t le16(const QByteArray &b, int at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}

}  // namespace otatest
