#pragma once
// Firmware files as toolchains write them: a raw binary image, Intel HEX or
// Motorola S-records. The format is told by content, never by file name.
//
// How a text file is told from a binary that merely starts like one:
//   - The first non-blank line is looked at first. If it is shaped like a
//     record (':' then only hex digits, at least a minimal record's worth, for
//     Intel HEX; 'S', a digit, then only hex digits for S-records), the file
//     is text of that format. The shape test looks at characters only, so a
//     first record with a broken checksum still counts as text.
//   - Otherwise one intact record anywhere (its count and checksum hold) makes
//     the file text of that format: a HEX file whose first line was damaged,
//     or that carries a comment or stray bytes in front, is still a HEX file.
//     A binary holds a whole checksummed record on a line of its own only by
//     design, and stays a raw image otherwise.
//   - A file of printable text alone, in which any line starts as a record
//     (':' and two hex digits, or 'S', a digit and two hex digits), is text of
//     that format too: records run together on one line, records with
//     comments behind them. A firmware image is never all printable text.
//     Text of blank lines only is refused.
//   - A file with a UTF-16 byte order mark whose characters are all ASCII and
//     hold such lines is read as that ASCII text (what some Windows shells
//     save).
//   - Once a file is text, every line must parse and checksum. A bad line
//     anywhere refuses the file with its line number: a HEX file with one
//     damaged record is never flashed as raw bytes.
// An ELF file is refused whatever format is asked for: no device boots the
// container, and the message says how to make a flashable file from it.
//
// Lines may end in LF, CRLF or CR, mixed; a UTF-8 byte order mark, leading
// and trailing whitespace and blank lines are ignored, and 's' is read as 'S'. Intel HEX must close with its end-of-file record and S-records
// with an S7/S8/S9 record or a count record (S5/S6) that holds, and nothing
// but blank lines may follow (and a Ctrl-Z or NULs at the very end): a file
// cut short, or two files run together, is refused rather than half flashed.
//
// An addressed file becomes the bytes from its lowest to its highest address,
// gaps filled with 0xFF, and remembers the lowest address. Records that
// overlap must agree byte for byte. The address span is checked against
// ota::kMaxImageSize as records are read, before anything is allocated.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace firmware {

enum class Format { Auto, Binary, IntelHex, SRecord };

// "auto", "bin", "hex", "srec": the names --format takes.
QString formatName(Format f);
// Reads one of the names above (case and surrounding blanks ignored); false
// and *f untouched for anything else.
bool parseFormatName(const QString &name, Format *f);

struct Image {
    QByteArray bytes;
    Format format = Format::Binary;  // never Auto
    bool hasAddress = false;         // false for a raw binary
    quint32 address = 0;             // of bytes[0], when hasAddress
};

// What kind of refusal: the window words each kind in its own language.
enum class Problem {
    None,
    Elf,         // an ELF container, not an image
    BadLine,     // a line that does not parse or checksum, or data that overlaps
    TooLarge,    // the image or its address span is 16 MiB or more
    Incomplete,  // no data, no end record, or nothing at all
};

struct Parse {
    bool ok = false;
    Problem problem = Problem::None;
    Image image;
    // One clause without a trailing period, "line 7: bad checksum" when a
    // line is at fault.
    QString error;
    int line = 0;  // 1-based line at fault; 0 when the whole file is
};

// forced Auto recognises the format; any other value reads the file as that
// format, refusing it with its first bad line if it is not.
Parse parseImage(const QByteArray &fileBytes, Format forced = Format::Auto);

struct Facts {
    qint64 size = 0;
    bool hasAddress = false;
    quint32 address = 0;
    QString sha256;          // lower-case hex
    quint32 checkValue = 0;  // the value the device checks after the upgrade
};

Facts imageFacts(const Image &image);

}  // namespace firmware
