#include "window/firmwarefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "ota/otastate.h"
#include "window/xserialportwidget.h"

QString firmware_path;
QString firmware_refusal;

const char *firmwareCauseSource(FirmwareCause cause) {
    switch (cause) {
        case FirmwareCause::Directory:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "它是一个目录。");
        case FirmwareCause::NotRegularFile:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "它不是普通文件（管道、设备或套接字）。");
        case FirmwareCause::TooLarge:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "文件大小达到16 MiB。");
        case FirmwareCause::Missing:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "文件不存在。");
        case FirmwareCause::NoPermission:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "没有读取该文件的权限。");
        case FirmwareCause::Unreadable:
            return QT_TRANSLATE_NOOP("XSerialPortWidget", "无法读取该文件。");
        case FirmwareCause::None:
            break;
    }
    return "";
}

QString getFilePathName(const QString &path) {
    qDebug("FUNC[%s]: %d", "getFilePathName", __LINE__);
    QString name;
    if (path.isEmpty()) {
        qDebug("filePath is null");
        return name;
    }
    const int cut = qMax(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    if (cut < 0) {
        qDebug("get file name error");
        return name;
    }
    name = path.mid(cut + 1);
    qDebug() << "file name:" << name;
    return name;
}

namespace {

QString byteText(const QByteArray &image, int index) {
    if (index >= image.size()) {
        return QStringLiteral("--");
    }
    return QString::asprintf("%02x", static_cast<unsigned char>(image.at(index)));
}

}  // namespace

FirmwareLoad openFileAndRead(const QString &path) {
    qDebug("FUNC[%s]: %d", "openFileAndRead", __LINE__);
    firmware_refusal.clear();
    if (path.isEmpty()) {
        qDebug("filePath is null");
        return FirmwareLoad::NoPath;
    }
    // Never flash the previous file's bytes under this file's name: the loader
    // empties the image on any failure.
    FirmwareCause cause = FirmwareCause::None;
    const FirmwareLoad result =
        loadFirmwareImage(path, &otaState.firmwareImage, nullptr, &cause);
    firmware_refusal = QString::fromUtf8(firmwareCauseSource(cause));
    switch (result) {
        case FirmwareLoad::Loaded:
            qDebug("bin length:%d. read[0,10]:%s %s", otaState.firmwareImage.size(),
                   qUtf8Printable(byteText(otaState.firmwareImage, 0)),
                   qUtf8Printable(byteText(otaState.firmwareImage, 10)));
            break;
        case FirmwareLoad::OpenFailed:
            qDebug("file:%s.open wrong!", qUtf8Printable(path));
            break;
        case FirmwareLoad::Refused:
            qDebug("file:%s.refused: not a regular file below 16 MiB", qUtf8Printable(path));
            break;
        case FirmwareLoad::NoPath:
            break;
    }
    return result;
}
