#pragma once
// Reading a firmware file into an image, for the window and the flasher alike.
// Refusals come with their cause, so each caller can say why in its own words.

#include <QByteArray>
#include <QString>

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
