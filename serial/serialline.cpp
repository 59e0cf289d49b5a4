/*
 * Turns the user's line settings into what QSerialPort takes: baud text into a rate, box indexes
 * into data bits, stop bits and parity, and a whole line into an opened port. It also gives the
 * time one character takes on the line.
 */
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
        // The clamp runs after each digit, so value stays at most INT_MAX and value * 10 cannot
        // overflow a long long. For example, "99999999999" gives INT_MAX with ok true.
        if (value > INT_MAX) {
            value = INT_MAX;  // saturate instead of overflowing
        }
        ++p;
    }
    // A minus sign still fills value, so "-9600" gives -9600 with ok false.
    result.value = static_cast<int>(negative ? -value : value);
    // Zero or a negative count is no rate either.
    result.ok = digits && result.value > 0;
    return result;
}

double lineMsPerByte(qint32 baudRate, QSerialPort::DataBits dataBits, QSerialPort::Parity parity,
                     QSerialPort::StopBits stopBits) {
    // For 8N1 the count is 1 start + 8 data + 0 parity + 1 stop = 10 bits, so at 115200 baud a
    // byte takes about 0.087 ms.
    double bits = 1.0 + int(dataBits);
    bits += parity == QSerialPort::NoParity ? 0.0 : 1.0;
    bits += stopBits == QSerialPort::OneStop          ? 1.0
            : stopBits == QSerialPort::OneAndHalfStop ? 1.5
                                                      : 2.0;
    return baudRate > 0 ? bits * 1000.0 / baudRate : 0.0;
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
    // Any index other than those listed, negatives included, falls to the default setting.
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
