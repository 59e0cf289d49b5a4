#include "firmwarefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "otastate.h"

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

FirmwareLoad loadFirmwareImage(const QString &path, QByteArray *out, QString *reason,
                               FirmwareCause *cause) {
    if (cause) {
        *cause = FirmwareCause::None;
    }
    auto fail = [&](FirmwareLoad result, const QString &why, FirmwareCause kind) {
        out->clear();
        if (reason) {
            *reason = why;
        }
        if (cause) {
            *cause = kind;
        }
        return result;
    };
    if (path.isEmpty()) {
        if (reason) {
            *reason = QStringLiteral("no file was named");
        }
        return FirmwareLoad::NoPath;
    }

    // A directory, a device node that never ends or a pipe must not be read
    // whole, and the check value is defined only for images below 16 MiB.
    const QFileInfo info(path);
    if (info.exists() && info.isDir()) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is a directory"),
                    FirmwareCause::Directory);
    }
    if (info.exists() && !info.isFile()) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is not a regular file"),
                    FirmwareCause::NotRegularFile);
    }
    if (info.exists() && info.size() >= ota::kMaxImageSize) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is 16 MiB or larger"),
                    FirmwareCause::TooLarge);
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!info.exists()) {
            return fail(FirmwareLoad::OpenFailed, QStringLiteral("no such file"),
                        FirmwareCause::Missing);
        }
        return fail(FirmwareLoad::OpenFailed, file.errorString().toLower(),
                    file.error() == QFileDevice::PermissionsError ? FirmwareCause::NoPermission
                                                                  : FirmwareCause::Unreadable);
    }
    // Bounded even if the file grew since it was looked at.
    QByteArray bytes = file.read(ota::kMaxImageSize);
    const bool readFailed = file.error() != QFileDevice::NoError;
    const bool tooLarge = !file.atEnd() || bytes.size() >= ota::kMaxImageSize;
    const QString readError = file.errorString().toLower();
    file.close();
    if (readFailed) {
        return fail(FirmwareLoad::OpenFailed, readError, FirmwareCause::Unreadable);
    }
    if (tooLarge) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is 16 MiB or larger"),
                    FirmwareCause::TooLarge);
    }
    *out = bytes;
    return FirmwareLoad::Loaded;
}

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
