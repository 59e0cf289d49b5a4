#pragma once
// The line settings of one port and their mapping from the window's boxes,
// and opening a line with them: shared by the window and the flasher.

#include <QSerialPort>
#include <QString>

struct BaudParse {
    bool ok = false;  // the text begins with a positive rate
    int value = 0;
};

// Reads the baud text as scanf's "%d" would: leading blanks, an optional sign,
// decimal digits; the rest is ignored.
BaudParse parseBaudText(const QString &text);

// The line settings of one port.
struct OtaLine {
    QString portName;  // a name as the window lists it, or a device path
    qint32 baudRate = 115200;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::Parity parity = QSerialPort::NoParity;
};

// How long one character takes on the line, in milliseconds: a start bit,
// the data bits, the parity bit and the stop bits. 0 for no baud rate.
double lineMsPerByte(qint32 baudRate, QSerialPort::DataBits dataBits, QSerialPort::Parity parity,
                     QSerialPort::StopBits stopBits);

// Applies line to port (name, baud rate for both directions, data bits, stop
// bits, parity, in this order) and opens it for reading and writing. A setting
// the port refuses before the open does not stop it: the open decides.
bool openSerialLine(QSerialPort *port, const OtaLine &line);

QSerialPort::DataBits dataBitsForIndex(int index);  // 1: seven, else eight
QSerialPort::StopBits stopBitsForIndex(int index);  // 0: one, 1: one and a half, 2: two
QSerialPort::Parity parityForIndex(int index);      // 0: none, 1: odd, 2: even
