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

// What the window knows of the last file handed to openFileAndRead beside
// the image's bytes.
struct FirmwareDetails {
    FirmwareCause cause = FirmwareCause::None;  // why it was not loaded; None after a load
    int refusalLine = 0;  // the line at fault of a refused HEX or S-record file
    firmware::Format format = firmware::Format::Binary;
    bool hasAddress = false;  // a HEX or S-record file says where the image starts
    quint32 address = 0;
    quint32 checkValue = 0;  // of the loaded image, taken once at load
    QByteArray fileStamp;    // the file as it was when read (see fileStamp())
};
extern FirmwareDetails firmware_details;

// What tells one version of a file from the next: its node, size and time
// of change; empty when there is no such file.
QByteArray fileStamp(const QString &path);

// Reads the whole file at path into otaState.firmwareImage. Whatever the
// outcome, the image never keeps bytes of another file under this path.
FirmwareLoad openFileAndRead(const QString &path);
