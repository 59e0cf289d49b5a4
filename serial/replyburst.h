#pragma once
// Gathering one reply from the device: the bytes that come until the line has
// been silent for 5 ms.

#include <QByteArray>

class QSerialPort;

// Blocks while the reply comes in, then reads and logs it. A device that never
// falls silent cannot hold the caller: once a receive buffer's worth is
// waiting, the burst ends there. The caller keeps the port's readyRead from
// re-entering it while it waits.
QByteArray readReplyBurst(QSerialPort *port);
