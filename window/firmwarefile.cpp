#include "window/firmwarefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "ota/otastate.h"
#include "window/xserialportwidget.h"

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
    // Never flash the previous file's bytes under this file's name: the loader
    // empties the image on any failure.
    const FirmwareLoad result = loadFirmwareImage(path, &otaState.firmwareImage);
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
