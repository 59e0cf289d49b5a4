/*
 * Turns one device's run into the JSON object that the --log file stores as a line. Numbers are
 * written as hex text, line settings as short names, and anything unknown or empty as null, so
 * every record has the same keys. In info mode the image keys are null. The base address and
 * version are null unless the record says they are known.
 */
#include "cli/devicerecord.h"

#include <QSysInfo>

namespace {

// Any value other than 1.5 or 2 stops is written as "1".
QString stopBitsName(QSerialPort::StopBits bits) {
    return bits == QSerialPort::OneAndHalfStop ? QStringLiteral("1.5")
           : bits == QSerialPort::TwoStop      ? QStringLiteral("2")
                                               : QStringLiteral("1");
}

// Any parity other than odd or even is written as "none".
QString parityName(QSerialPort::Parity parity) {
    return parity == QSerialPort::OddParity    ? QStringLiteral("odd")
           : parity == QSerialPort::EvenParity ? QStringLiteral("even")
                                               : QStringLiteral("none");
}

// An invalid time becomes null. A valid one is written in UTC with milliseconds.
QJsonValue timeValue(const QDateTime &t) {
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

}  // namespace

// Empty text becomes null, so missing USB facts appear as null rather than "".
QJsonValue orNull(const QString &text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// Padded to eight hex digits, e.g. 0x1234 gives "0x00001234".
QString DeviceRecord::hex32(quint32 value) {
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

QString DeviceRecord::versionText(quint32 v) {
    return QStringLiteral("%1 (%2.%3.%4.%5)")
        .arg(hex32(v))
        .arg((v >> 24) & 0xff)
        .arg((v >> 16) & 0xff)
        .arg((v >> 8) & 0xff)
        .arg(v & 0xff);
}

QString DeviceRecord::identityText() const {
    return QStringLiteral("base address %1, version %2").arg(hex32(baseAddress), versionText(version));
}

QJsonObject DeviceRecord::logRecord(const FlashOptions &options, const ImageFacts &image,
                                    const QString &toolVersion) const {
    QJsonObject o;
    o.insert("start", timeValue(started));
    o.insert("end", timeValue(ended));
    o.insert("host", QSysInfo::machineHostName());
    o.insert("tool", QStringLiteral("kelmoro-flash"));
    o.insert("tool_version", toolVersion);
    o.insert("mode", infoOnly ? QStringLiteral("info") : QStringLiteral("upgrade"));
    o.insert("port", port.name);
    o.insert("path", port.path);
    o.insert("usb_vid", orNull(facts.vid));
    o.insert("usb_pid", orNull(facts.pid));
    o.insert("usb_serial", orNull(facts.serialNumber));
    o.insert("description", orNull(facts.description));
    if (infoOnly) {
        for (const char *key : {"file", "size", "sha256", "check_value", "format"}) {
            o.insert(key, QJsonValue());
        }
    } else {
        o.insert("file", image.file);
        o.insert("size", image.size);
        o.insert("sha256", image.sha256);
        o.insert("check_value", hex32(image.checkValue));
        o.insert("format", image.format);
    }
    o.insert("base_address", baseKnown ? QJsonValue(hex32(baseAddress)) : QJsonValue());
    o.insert("version", identified ? QJsonValue(hex32(version)) : QJsonValue());
    o.insert("packet", options.packetLength);
    o.insert("baud", options.line.baudRate);
    o.insert("data_bits", int(options.line.dataBits));
    o.insert("stop_bits", stopBitsName(options.line.stopBits));
    o.insert("parity", parityName(options.line.parity));
    o.insert("result", OtaSession::outcomeName(outcome));
    o.insert("check_answered", checkAnsweredValue());
    o.insert("phase", OtaSession::phaseName(phase));
    o.insert("reason", orNull(reason));
    // 0 unless both the start and the end time are valid.
    o.insert("duration_ms", started.isValid() && ended.isValid() ? started.msecsTo(ended) : 0);
    o.insert("bytes_written", progress.bytesWritten);
    return o;
}

// Null in info mode and for any outcome other than success.
QJsonValue DeviceRecord::checkAnsweredValue() const {
    return !infoOnly && outcome == OtaSession::Outcome::Success ? QJsonValue(checkAnswered)
                                                                : QJsonValue();
}
