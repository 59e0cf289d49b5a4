#include "serial/replyburst.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSerialPort>
#include <cmath>

#include "ota/otaprotocol.h"

#ifdef Q_OS_UNIX
#include <poll.h>
#include <time.h>
#endif

namespace {

// True when more bytes arrived within gapMs (and are now in the device's buffer).
bool waitForMore(QIODevice *device, double gapMs) {
#ifdef Q_OS_UNIX
    // A serial port's own wait counts whole milliseconds; its descriptor is
    // watched directly for a finer gap, then the port takes the bytes in.
    auto *port = qobject_cast<QSerialPort *>(device);
    if (port && port->handle() >= 0) {
        const auto ns = static_cast<long long>(gapMs * 1e6);
        timespec limit{static_cast<time_t>(ns / 1000000000LL),
                       static_cast<long>(ns % 1000000000LL)};
        pollfd fd{port->handle(), POLLIN, 0};
        int ready;
        do {
            ready = ::ppoll(&fd, 1, &limit, nullptr);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            return false;
        }
        return port->waitForReadyRead(0);
    }
#endif
    return device->waitForReadyRead(static_cast<int>(std::ceil(gapMs)));
}

}  // namespace

QByteArray readReplyBurst(QIODevice *device, double gapMs, qint64 limitMs) {
    QElapsedTimer since;
    since.start();
    while (waitForMore(device, gapMs)) {
        if (device->bytesAvailable() >= ota::kRecvBufSize || since.elapsed() >= limitMs) {
            break;
        }
    }
    const QByteArray burst = device->readAll();
    qDebug() << burst << burst.size();
    return burst;
}
