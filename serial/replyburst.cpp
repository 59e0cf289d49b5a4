#include "replyburst.h"

#include <QDebug>
#include <QSerialPort>

#include "otaprotocol.h"

QByteArray readReplyBurst(QSerialPort *port) {
    while (port->waitForReadyRead(ota::kBurstSilenceMs)) {
        if (port->bytesAvailable() >= ota::kRecvBufSize) {
            break;
        }
    }
    const QByteArray burst = port->readAll();
    qDebug() << burst << burst.size();
    return burst;
}
