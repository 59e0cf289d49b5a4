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

// Why a file was not loaded.
enum class FirmwareCause {
    None,            // loaded, or no path
    Directory,
    NotRegularFile,  // a pipe, a device node, a socket
    TooLarge,        // 16 MiB or more
    Missing,
    NoPermission,
    Unreadable,      // any other open or read error
};

// The cause as a source text of the window's catalogues (context
// "XSerialPortWidget"); translate it when it is shown. Empty for None.
const char *firmwareCauseSource(FirmwareCause cause);

// Source text (see firmwareCauseSource) of why the last file handed to
// openFileAndRead was not loaded; empty after a load and after an empty path.
extern QString firmware_refusal;

// Reads the whole file at path into *out, without logging. Loaded fills *out;
// OpenFailed and Refused clear it; NoPath (an empty path) leaves it alone.
// On failure, *reason (if given) receives the cause in a few words.
// *cause (if given) receives the same as a kind.
FirmwareLoad loadFirmwareImage(const QString &path, QByteArray *out, QString *reason = nullptr,
                               FirmwareCause *cause = nullptr);

// Reads the whole file at path into otaState.firmwareImage. Whatever the
// outcome, the image never keeps bytes of another file under this path.
FirmwareLoad openFileAndRead(const QString &path);
