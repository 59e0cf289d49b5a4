#pragma once
// Reading a firmware file into an image, for the window and the flasher
// alike: a raw binary, Intel HEX or S-records, told by content. Refusals come
// with their kind and a clause, so each caller can say why in its own words.

#include <QByteArray>
#include <QString>

#include "firmware/imageformat.h"

enum class FirmwareLoad {
    Loaded,      // the image holds the file's bytes
    NoPath,      // nothing to load; the image is left alone
    OpenFailed,  // the file could not be read; the image is now empty
    Refused,     // not a regular file, too large or not a usable image; the image is now empty
};

// Why a file was not loaded.
enum class FirmwareCause {
    None,  // loaded, or no path
    Directory,
    NotRegularFile,  // a pipe, a device node, a socket
    TooLarge,        // the image, or a HEX file's address span, is 16 MiB or more
    Missing,
    NoPermission,
    Unreadable,  // any other open or read error
    Elf,         // an ELF file: the toolchain's container, not an image
    BadRecord,   // a HEX or S-record line that does not parse, or overlapping data
    Incomplete,  // a HEX or S-record file without data or without its end record
};

struct FirmwareFile {
    FirmwareLoad result = FirmwareLoad::NoPath;
    FirmwareCause cause = FirmwareCause::None;
    QString reason;         // the cause in a few words, for a sentence; empty when loaded
    int line = 0;           // the line at fault for BadRecord
    firmware::Image image;  // the bytes, format and start address when loaded
};

// Reads the file at path. forced reads it as that format instead of telling
// the format from the content. An empty file loads as an empty binary image:
// the caller decides whether that is worth flashing.
FirmwareFile loadFirmwareFile(const QString &path,
                              firmware::Format forced = firmware::Format::Auto);
