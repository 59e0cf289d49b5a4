#include "serial/serialline.h"

#include <cctype>
#include <climits>

BaudParse parseBaudText(const QString &text) {
    const QByteArray latin = text.toLatin1();
    const char *p = latin.constData();
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    BaudParse result;
    long long value = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        digits = true;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) {
            value = INT_MAX;  // saturate instead of overflowing
        }
        ++p;
    }
    result.value = static_cast<int>(negative ? -value : value);
    // Zero or a negative count is no rate either.
    result.ok = digits && result.value > 0;
    return result;
}

bool openSerialLine(QSerialPort *port, const OtaLine &line) {
    port->setPortName(line.portName);
    port->setBaudRate(line.baudRate, QSerialPort::AllDirections);
    port->setDataBits(line.dataBits);
    port->setStopBits(line.stopBits);
    port->setParity(line.parity);
    return port->open(QIODevice::ReadWrite);
}

QSerialPort::DataBits dataBitsForIndex(int index) {
    return index == 1 ? QSerialPort::Data7 : QSerialPort::Data8;
}

QSerialPort::StopBits stopBitsForIndex(int index) {
    switch (index) {
        case 1:
            return QSerialPort::OneAndHalfStop;
        case 2:
            return QSerialPort::TwoStop;
        default:
            return QSerialPort::OneStop;
    }
}

QSerialPort::Parity parityForIndex(int index) {
    switch (index) {
        case 1:
            return QSerialPort::OddParity;
        case 2:
            return QSerialPort::EvenParity;
        default:
            return QSerialPort::NoParity;
    }
}
