#pragma once
// The window's chosen firmware file: its path, its display name and its
// loading into the process-wide upgrade state's image.

#include <QByteArray>
#include <QString>

#include "firmware/firmwareload.h"

// Path of the chosen firmware file; empty while none is chosen.
extern QString firmware_path;

// The part of path after its last '/' or '\'; null when path is empty or has
// no separator.
QString getFilePathName(const QString &path);

// The cause as a source text of the window's catalogues (context
// "XSerialPortWidget"); translate it when it is shown. Empty for None.
const char *firmwareCauseSource(FirmwareCause cause);

// Source text (see firmwareCauseSource) of why the last file handed to
// openFileAndRead was not loaded; empty after a load and after an empty path.
extern QString firmware_refusal;

// What the window knows of the loaded image beside its bytes.
struct FirmwareDetails {
    firmware::Format format = firmware::Format::Binary;
    bool hasAddress = false;  // a HEX or S-record file says where the image starts
    quint32 address = 0;
    int refusalLine = 0;      // the line at fault of a refused HEX or S-record file
};
extern FirmwareDetails firmware_details;

// Reads the whole file at path into otaState.firmwareImage. Whatever the
// outcome, the image never keeps bytes of another file under this path.
FirmwareLoad openFileAndRead(const QString &path);
