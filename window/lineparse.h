#pragma once
// The line settings as the window's boxes choose them.

#include <QSerialPort>
#include <QString>

struct BaudParse {
    bool ok = false;  // the text begins with a positive rate
    int value = 0;
};

// Reads the baud text as scanf's "%d" would: leading blanks, an optional sign,
// decimal digits; the rest is ignored.
BaudParse parseBaudText(const QString &text);

QSerialPort::DataBits dataBitsForIndex(int index);  // 1: seven, else eight
QSerialPort::StopBits stopBitsForIndex(int index);  // 0: one, 1: one and a half, 2: two
QSerialPort::Parity parityForIndex(int index);      // 0: none, 1: odd, 2: even
