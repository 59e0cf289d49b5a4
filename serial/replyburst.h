#pragma once
// Gathering one reply burst from the device: the bytes that come until the
// line has been silent for the reply gap.

#include <QByteArray>

class QIODevice;

// Blocks while the burst comes in, then reads and logs it. A device that never
// falls silent cannot hold the caller: once a receive buffer's worth is
// waiting, or limitMs have passed (a trickle of bytes just inside the gap),
// the burst ends there. The gap may be a fraction of a millisecond on a
// serial port; other devices wait in whole milliseconds. The caller keeps the
// device's readyRead from re-entering it while it waits.
QByteArray readReplyBurst(QIODevice *device, double gapMs, qint64 limitMs);
