#pragma once
// What the benchmarks share: the image they flash and the protocol's floor.

#include <QFile>
#include <QString>

#include "ota/otaprotocol.h"
#include "testsupport.h"

namespace bench {

// Writes a reproducible image of size bytes to path; false if it cannot.
inline bool writeImage(const QString &path, int size) {
    const QByteArray image = randomBytes(size, 2026);
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(image) == size;
}

// The protocol's floor for one upgrade: the line time of every frame and reply
// plus the 5 ms of silence that ends each reply. No tool can be faster.
constexpr int kReplyLen = ota::kMinValueReplyLen;  // the simulator's replies carry a value each
constexpr int kBitsPerChar = 10;

// The line time alone: every frame and reply, no silence between them.
inline double lineSeconds(int imageLen, int packetLen, int baud);

inline double floorSeconds(int imageLen, int packetLen, int baud, double gapMs = ota::kBurstSilenceMs);

inline double floorSeconds(int imageLen, int packetLen, int baud, double gapMs) {
    const int capacity = packetLen - ota::kDataHeaderLen;
    const int sectors = (imageLen + int(ota::kSectorSize) - 1) / int(ota::kSectorSize);
    const int packets = (imageLen + capacity - 1) / capacity;
    const int exchanges = 2 + sectors + packets + 1;
    const long long frameBytes =
        ota::kBaseAddrFrameLen + ota::kVersionFrameLen + 1LL * sectors * ota::kEraseFrameLen +
        1LL * packets * ota::kDataHeaderLen + imageLen + ota::kResetFrameLen;
    const long long lineBytes = frameBytes + 1LL * exchanges * kReplyLen;
    const double lineTime = baud > 0 ? double(lineBytes) * kBitsPerChar / baud : 0.0;
    return lineTime + exchanges * gapMs / 1000.0;
}

inline double lineSeconds(int imageLen, int packetLen, int baud) {
    return floorSeconds(imageLen, packetLen, baud, 0.0);
}

}  // namespace bench
