#include "firmwarefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "otastate.h"

QString firmware_path;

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
    if (path.isEmpty()) {
        qDebug("filePath is null");
        return FirmwareLoad::NoPath;
    }

    // A directory, a device node that never ends or a pipe must not be read
    // whole, and the check value is defined only for images below 16 MiB.
    const QFileInfo info(path);
    if (info.exists() && (!info.isFile() || info.size() >= ota::kMaxImageSize)) {
        qDebug("file:%s.refused: not a regular file below 16 MiB", qUtf8Printable(path));
        otaState.firmwareImage.clear();
        return FirmwareLoad::Refused;
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug("file:%s.open wrong!", qUtf8Printable(path));
        // Never flash the previous file's bytes under this file's name.
        otaState.firmwareImage.clear();
        return FirmwareLoad::OpenFailed;
    }
    // Bounded even if the file grew since it was looked at.
    QByteArray bytes = file.read(ota::kMaxImageSize);
    const bool readFailed = file.error() != QFileDevice::NoError;
    const bool tooLarge = !file.atEnd() || bytes.size() >= ota::kMaxImageSize;
    file.close();
    if (readFailed) {
        qDebug("file:%s.open wrong!", qUtf8Printable(path));
        otaState.firmwareImage.clear();
        return FirmwareLoad::OpenFailed;
    }
    if (tooLarge) {
        qDebug("file:%s.refused: not a regular file below 16 MiB", qUtf8Printable(path));
        otaState.firmwareImage.clear();
        return FirmwareLoad::Refused;
    }
    otaState.firmwareImage = bytes;
    qDebug("bin length:%d. read[0,10]:%s %s", otaState.firmwareImage.size(),
           qUtf8Printable(byteText(otaState.firmwareImage, 0)),
           qUtf8Printable(byteText(otaState.firmwareImage, 10)));
    return FirmwareLoad::Loaded;
}
