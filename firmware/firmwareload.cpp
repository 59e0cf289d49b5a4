#include "firmware/firmwareload.h"

#include <QFile>
#include <QFileInfo>

#include "ota/otaprotocol.h"

namespace {

// A HEX or S-record file spells every byte in two characters plus each
// record's framing: three times the image with 16-byte records, four with
// 8-byte S3 records and CRLF. Eight times leaves room for short records;
// anything larger cannot hold an image below the limit and is not read whole.
constexpr qint64 kMaxFileSize = 8 * ota::kMaxImageSize;

FirmwareCause causeOf(firmware::Problem problem) {
    switch (problem) {
        case firmware::Problem::Elf:
            return FirmwareCause::Elf;
        case firmware::Problem::BadLine:
            return FirmwareCause::BadRecord;
        case firmware::Problem::TooLarge:
            return FirmwareCause::TooLarge;
        case firmware::Problem::Incomplete:
        case firmware::Problem::None:
            break;
    }
    return FirmwareCause::Incomplete;
}

}  // namespace

FirmwareFile loadFirmwareFile(const QString &path, firmware::Format forced) {
    FirmwareFile f;
    auto fail = [&](FirmwareLoad result, FirmwareCause cause, const QString &why) {
        f.result = result;
        f.cause = cause;
        f.reason = why;
        return f;
    };
    if (path.isEmpty()) {
        f.reason = QStringLiteral("no file was named");
        return f;
    }

    // A directory, a device node that never ends or a pipe must not be read
    // whole, and the check value is defined only for images below 16 MiB.
    const QFileInfo info(path);
    if (info.exists() && info.isDir()) {
        return fail(FirmwareLoad::Refused, FirmwareCause::Directory,
                    QStringLiteral("it is a directory"));
    }
    if (info.exists() && !info.isFile()) {
        return fail(FirmwareLoad::Refused, FirmwareCause::NotRegularFile,
                    QStringLiteral("it is not a regular file"));
    }
    const QString tooLargeText = QStringLiteral(
        "it is 128 MiB or larger: too large for an image below 16 MiB, even as a HEX or "
        "S-record file");
    if (info.exists() && info.size() >= kMaxFileSize) {
        return fail(FirmwareLoad::Refused, FirmwareCause::TooLarge, tooLargeText);
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!info.exists()) {
            return fail(FirmwareLoad::OpenFailed, FirmwareCause::Missing,
                        QStringLiteral("no such file"));
        }
        return fail(FirmwareLoad::OpenFailed,
                    file.error() == QFileDevice::PermissionsError ? FirmwareCause::NoPermission
                                                                  : FirmwareCause::Unreadable,
                    file.errorString().toLower());
    }
    // Bounded even if the file grew since it was looked at.
    const QByteArray bytes = file.read(kMaxFileSize);
    const bool readFailed = file.error() != QFileDevice::NoError;
    const bool tooLarge = !file.atEnd() || bytes.size() >= kMaxFileSize;
    const QString readError = file.errorString().toLower();
    file.close();
    if (readFailed) {
        return fail(FirmwareLoad::OpenFailed, FirmwareCause::Unreadable, readError);
    }
    if (tooLarge) {
        return fail(FirmwareLoad::Refused, FirmwareCause::TooLarge, tooLargeText);
    }
    // Empty is empty whatever the format: the callers say so in their words.
    if (bytes.isEmpty()) {
        f.result = FirmwareLoad::Loaded;
        return f;
    }
    const firmware::Parse parsed = firmware::parseImage(bytes, forced);
    if (!parsed.ok) {
        f = fail(FirmwareLoad::Refused, causeOf(parsed.problem), parsed.error);
        f.line = parsed.line;
        return f;
    }
    f.result = FirmwareLoad::Loaded;
    f.image = parsed.image;
    return f;
}
