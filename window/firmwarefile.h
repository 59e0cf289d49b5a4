#pragma once
// The chosen firmware file: its path, its display name and its loading into
// the upgrade state's image.

#include <QByteArray>
#include <QString>

// Path of the chosen firmware file; empty while none is chosen.
extern QString firmware_path;

// The part of path after its last '/' or '\'; null when path is empty or has
// no separator.
QString getFilePathName(const QString &path);

enum class FirmwareLoad {
    Loaded,      // the image holds the file's bytes
    NoPath,      // nothing to load; the image is left alone
    OpenFailed,  // the file could not be read; the image is now empty
    Refused,     // not a regular file, or too large; the image is now empty
};

// Reads the whole file at path into *out, without logging. Loaded fills *out;
// OpenFailed and Refused clear it; NoPath (an empty path) leaves it alone.
// On failure, *reason (if given) receives the cause in a few words.
FirmwareLoad loadFirmwareImage(const QString &path, QByteArray *out, QString *reason = nullptr);

// Reads the whole file at path into otaState.firmwareImage. Whatever the
// outcome, the image never keeps bytes of another file under this path.
FirmwareLoad openFileAndRead(const QString &path);
