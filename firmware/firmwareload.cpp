#include "firmware/firmwareload.h"

#include <QFile>
#include <QFileInfo>

#include "ota/otaprotocol.h"

FirmwareLoad loadFirmwareImage(const QString &path, QByteArray *out, QString *reason) {
    auto fail = [&](FirmwareLoad result, const QString &why) {
        out->clear();
        if (reason) {
            *reason = why;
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
        return fail(FirmwareLoad::Refused, QStringLiteral("it is a directory"));
    }
    if (info.exists() && !info.isFile()) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is not a regular file"));
    }
    if (info.exists() && info.size() >= ota::kMaxImageSize) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is 16 MiB or larger"));
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(FirmwareLoad::OpenFailed,
                    info.exists() ? file.errorString().toLower() : QStringLiteral("no such file"));
    }
    // Bounded even if the file grew since it was looked at.
    QByteArray bytes = file.read(ota::kMaxImageSize);
    const bool readFailed = file.error() != QFileDevice::NoError;
    const bool tooLarge = !file.atEnd() || bytes.size() >= ota::kMaxImageSize;
    const QString readError = file.errorString().toLower();
    file.close();
    if (readFailed) {
        return fail(FirmwareLoad::OpenFailed, readError);
    }
    if (tooLarge) {
        return fail(FirmwareLoad::Refused, QStringLiteral("it is 16 MiB or larger"));
    }
    *out = bytes;
    return FirmwareLoad::Loaded;
}
