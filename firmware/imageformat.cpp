#include "firmware/imageformat.h"

#include <QCryptographicHash>
#include <algorithm>
#include <vector>

#include "ota/crc32.h"
#include "ota/otaprotocol.h"

namespace firmware {

namespace {

constexpr quint64 kMaxSpan = quint64(ota::kMaxImageSize);
constexpr quint64 kAddressSpace = quint64(1) << 32;
// The longest record either format can carry: a count byte of 255 plus what
// precedes it. Longer lines are refused before they are decoded.
constexpr int kMaxRecordBytes = 1 + 4 + 255 + 1;

// Shortest records, in hex digits after the lead-in: Intel's count, address,
// type and checksum; an S-record's count, 16-bit address and checksum.
constexpr int kMinHexDigits = 10;
constexpr int kMinSrecDigits = 8;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool allHex(const char *p, const char *end) {
    return std::all_of(p, end, [](char c) { return hexValue(c) >= 0; });
}

QString hex32(quint64 v) {
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(8, '0');
}

QString hexByte(int v) {
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(2, '0');
}

// One line of the file, without its line break and surrounding whitespace.
struct Line {
    const char *begin = nullptr;
    const char *end = nullptr;
    int number = 0;
    int indent = 0;  // blanks dropped in front, for columns as an editor counts them
    bool blank() const { return begin == end; }
    int size() const { return int(end - begin); }
};

// Lines end in LF, CRLF or a lone CR (old Mac tools), mixed; a UTF-8 byte
// order mark that an editor put in front is not part of the first line.
class LineReader {
public:
    explicit LineReader(const QByteArray &bytes)
        : pos(bytes.constData()), stop(bytes.constData() + bytes.size()) {
        if (bytes.startsWith("\xEF\xBB\xBF")) {
            pos += 3;
        }
    }

    bool next(Line *line) {
        if (pos >= stop) {
            return false;
        }
        const char *brk = std::find_if(pos, stop, [](char c) { return c == '\n' || c == '\r'; });
        const char *begin = pos;
        while (begin < brk && isBlank(*begin)) {
            ++begin;
        }
        const char *end = brk;
        while (end > begin && isBlank(end[-1])) {
            --end;
        }
        *line = Line{begin, end, ++number, int(begin - pos)};
        pos = brk;
        if (pos < stop && *pos == '\r') {
            ++pos;
        }
        if (pos < stop && *pos == '\n' && (pos == brk || pos[-1] == '\r')) {
            ++pos;
        }
        return true;
    }

private:
    const char *pos;
    const char *stop;
    int number = 0;
};

// 'S' (some tools write 's') and the record type's digit.
bool startsLikeSRecord(const Line &line) {
    return line.size() >= 2 && (line.begin[0] == 'S' || line.begin[0] == 's') &&
           line.begin[1] >= '0' && line.begin[1] <= '9';
}

// The data records of a file, kept in file order so that an overlap is
// blamed on the later line.
class Collector {
public:
    // False with *error set when the record leaves the address space or makes
    // the image too large; nothing the size of the span is allocated here.
    bool add(quint64 address, const uchar *bytes, int length, int line, QString *error) {
        if (length == 0) {
            return true;
        }
        const quint64 end = address + quint64(length);
        if (end > kAddressSpace) {
            *error = QStringLiteral("data runs past the 32-bit address space");
            return false;
        }
        const quint64 lo = std::min(low, address);
        const quint64 hi = std::max(high, end);
        if (hi - lo >= kMaxSpan) {
            *error = QStringLiteral(
                         "data at %1 makes the image span %2 to %3, "
                         "16 MiB or more")
                         .arg(hex32(address), hex32(lo), hex32(hi - 1));
            return false;
        }
        low = lo;
        high = hi;
        records.push_back({address, data.size(), length, line});
        data.append(reinterpret_cast<const char *>(bytes), length);
        return true;
    }

    Parse finish(Format format) const {
        Parse r;
        if (records.empty()) {
            r.error = QStringLiteral("it holds no data");
            r.problem = Problem::Incomplete;
            return r;
        }
        const int span = int(high - low);
        QByteArray image(span, char(0xFF));
        char *out = image.data();
        std::vector<bool> filled(size_t(span), false);
        for (const Record &rec : records) {
            const int at = int(rec.address - low);
            for (int i = 0; i < rec.length; ++i) {
                const char b = data[rec.offset + i];
                if (filled[size_t(at + i)] && out[at + i] != b) {
                    r.line = rec.line;
                    r.problem = Problem::BadLine;
                    r.error = QStringLiteral(
                                  "line %1: data at %2 overlaps earlier data "
                                  "that differs")
                                  .arg(rec.line)
                                  .arg(hex32(rec.address + quint64(i)));
                    return r;
                }
                filled[size_t(at + i)] = true;
                out[at + i] = b;
            }
        }
        r.ok = true;
        r.image.bytes = image;
        r.image.format = format;
        r.image.hasAddress = true;
        r.image.address = quint32(low);
        return r;
    }

private:
    struct Record {
        quint64 address;
        int offset;
        int length;
        int line;
    };
    std::vector<Record> records;
    QByteArray data;
    quint64 low = kAddressSpace;
    quint64 high = 0;
};

// Decodes the hex digits of [p, end) into out; the clause on failure names
// the 1-based column of the first fault.
bool decodeHex(const char *p, const char *end, int firstColumn, std::vector<uchar> *out,
               QString *error) {
    out->clear();
    for (const char *q = p; q < end; ++q) {
        if (hexValue(*q) < 0) {
            *error = QStringLiteral("column %1 is not a hex digit").arg(firstColumn + int(q - p));
            return false;
        }
    }
    if ((end - p) % 2 != 0) {
        *error = QStringLiteral("odd number of hex digits");
        return false;
    }
    if ((end - p) / 2 > kMaxRecordBytes) {
        *error = QStringLiteral("line too long for a record");
        return false;
    }
    for (const char *q = p; q < end; q += 2) {
        out->push_back(uchar(hexValue(q[0]) << 4 | hexValue(q[1])));
    }
    return true;
}

Parse refuse(int line, const QString &clause) {
    Parse r;
    r.line = line;
    // The span and size limits are named in their clauses; every other fault
    // at a line is the line's.
    r.problem = clause.contains(QLatin1String("16 MiB")) ? Problem::TooLarge
                : line > 0                              ? Problem::BadLine
                                                        : Problem::Incomplete;
    r.error = line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(clause) : clause;
    return r;
}

// A record's length against the bytes on its line: the line is cut short or
// carries more than the record says.
QString lengthMismatch(int expected, int actual) {
    return actual < expected
               ? QStringLiteral("line cut short: the record needs %1 bytes, the line holds %2")
                     .arg(expected)
                     .arg(actual)
               : QStringLiteral("line too long: the record needs %1 bytes, the line holds %2")
                     .arg(expected)
                     .arg(actual);
}

Parse parseIntelHex(const QByteArray &file) {
    enum : int {
        Data = 0,
        EndOfFile = 1,
        SegmentBase = 2,
        SegmentStart = 3,
        LinearBase = 4,
        LinearStart = 5
    };
    Collector collector;
    LineReader reader(file);
    std::vector<uchar> rec;
    rec.reserve(kMaxRecordBytes);
    QString error;
    quint64 segmentBase = 0;
    quint64 linearBase = 0;
    bool segmented = false;
    int endLine = 0;
    Line line;
    while (reader.next(&line)) {
        if (line.blank()) {
            continue;
        }
        const int n = line.number;
        if (endLine > 0) {
            return refuse(
                n, QStringLiteral("record after the end-of-file record of line %1").arg(endLine));
        }
        if (*line.begin != ':') {
            return refuse(n, QStringLiteral("does not begin with ':'"));
        }
        if (!decodeHex(line.begin + 1, line.end, 2 + line.indent, &rec, &error)) {
            return refuse(n, error);
        }
        if (rec.size() < size_t(kMinHexDigits / 2)) {
            return refuse(n, lengthMismatch(kMinHexDigits / 2, int(rec.size())));
        }
        const int count = rec[0];
        if (int(rec.size()) != count + 5) {
            return refuse(n, lengthMismatch(count + 5, int(rec.size())));
        }
        int sum = 0;
        for (const uchar b : rec) {
            sum += b;
        }
        if ((sum & 0xFF) != 0) {
            const int stated = rec.back();
            const int expected = (stated - sum) & 0xFF;
            return refuse(n, QStringLiteral("bad checksum %1, expected %2")
                                 .arg(hexByte(stated), hexByte(expected)));
        }
        const quint32 offset = quint32(rec[1]) << 8 | rec[2];
        const int type = rec[3];
        const uchar *payload = rec.data() + 4;
        const auto needCount = [&](int wanted) {
            return count == wanted ? QString()
                                   : QStringLiteral("record type %1 must carry %2 bytes, not %3")
                                         .arg(hexByte(type))
                                         .arg(wanted)
                                         .arg(count);
        };
        QString bad;
        switch (type) {
            case Data:
                if (segmented) {
                    // Real-mode addressing: the offset wraps inside its segment.
                    const quint32 wrapAt = 0x10000 - offset;
                    const int first = int(std::min<quint32>(quint32(count), wrapAt));
                    if (!collector.add(segmentBase + offset, payload, first, n, &error) ||
                        !collector.add(segmentBase, payload + first, count - first, n, &error)) {
                        return refuse(n, error);
                    }
                } else if (!collector.add(linearBase + offset, payload, count, n, &error)) {
                    return refuse(n, error);
                }
                break;
            case EndOfFile:
                bad = needCount(0);
                endLine = n;
                break;
            case SegmentBase:
                bad = needCount(2);
                segmented = true;
                segmentBase = (quint64(payload[0]) << 8 | payload[1]) << 4;
                break;
            case LinearBase:
                bad = needCount(2);
                segmented = false;
                linearBase = (quint64(payload[0]) << 8 | payload[1]) << 16;
                break;
            case SegmentStart:
            case LinearStart:
                // The entry point is the device's business; the image starts
                // at its lowest address.
                bad = needCount(4);
                break;
            default:
                bad = QStringLiteral("bad record type %1").arg(hexByte(type));
                break;
        }
        if (!bad.isEmpty()) {
            return refuse(n, bad);
        }
    }
    if (endLine == 0) {
        return refuse(0, QStringLiteral("it has no end-of-file record; it may be cut short"));
    }
    return collector.finish(Format::IntelHex);
}

Parse parseSRecord(const QByteArray &file) {
    Collector collector;
    LineReader reader(file);
    std::vector<uchar> rec;
    rec.reserve(kMaxRecordBytes);
    QString error;
    quint64 dataRecords = 0;
    int endLine = 0;
    int countLine = 0;  // a count record that held, while it is the last record
    Line line;
    while (reader.next(&line)) {
        if (line.blank()) {
            continue;
        }
        const int n = line.number;
        if (endLine > 0) {
            return refuse(n, QStringLiteral("record after the end record of line %1").arg(endLine));
        }
        countLine = 0;
        if (!startsLikeSRecord(line)) {
            return refuse(n, QStringLiteral("does not begin with 'S' and a record type"));
        }
        const int type = line.begin[1] - '0';
        // Address bytes by type; 0 marks the reserved S4.
        static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const int addressBytes = kAddressBytes[type];
        if (addressBytes == 0) {
            return refuse(n, QStringLiteral("bad record type S%1").arg(type));
        }
        if (!decodeHex(line.begin + 2, line.end, 3 + line.indent, &rec, &error)) {
            return refuse(n, error);
        }
        if (rec.empty()) {
            return refuse(n, lengthMismatch(kMinSrecDigits / 2, 0));
        }
        const int count = rec[0];
        if (int(rec.size()) != count + 1) {
            return refuse(n, lengthMismatch(count + 1, int(rec.size())));
        }
        if (count < addressBytes + 1) {
            return refuse(
                n, QStringLiteral("count %1 is too small for an S%2 record").arg(count).arg(type));
        }
        int sum = 0;
        for (const uchar b : rec) {
            sum += b;
        }
        if ((sum & 0xFF) != 0xFF) {
            const int stated = rec.back();
            const int expected = ~(sum - stated) & 0xFF;
            return refuse(n, QStringLiteral("bad checksum %1, expected %2")
                                 .arg(hexByte(stated), hexByte(expected)));
        }
        quint64 address = 0;
        for (int i = 0; i < addressBytes; ++i) {
            address = address << 8 | rec[size_t(1 + i)];
        }
        const uchar *payload = rec.data() + 1 + addressBytes;
        const int length = count - addressBytes - 1;
        switch (type) {
            case 0:  // header: a name or a comment
                break;
            case 1:
            case 2:
            case 3:
                if (!collector.add(address, payload, length, n, &error)) {
                    return refuse(n, error);
                }
                ++dataRecords;
                break;
            case 5:
            case 6:
                if (length != 0) {
                    return refuse(n, QStringLiteral("S%1 record carries data").arg(type));
                }
                if (address != dataRecords) {
                    return refuse(n, QStringLiteral("record count %1, but %2 data records "
                                                    "come before it")
                                         .arg(address)
                                         .arg(dataRecords));
                }
                countLine = n;
                break;
            default:  // 7, 8, 9: start address, which closes the file
                if (length != 0) {
                    return refuse(n, QStringLiteral("S%1 record carries data").arg(type));
                }
                endLine = n;
                break;
        }
    }
    // Without a start address some tools end on the count record instead; a
    // count that holds proves the file whole just as well.
    if (endLine == 0 && countLine == 0) {
        return refuse(0, QStringLiteral("it has no end record (S7, S8 or S9) and does not end on a "
                                        "count record (S5 or S6) that holds; it may be cut short"));
    }
    return collector.finish(Format::SRecord);
}

Parse parseBinary(const QByteArray &file) {
    if (file.isEmpty()) {
        return refuse(0, QStringLiteral("it is empty"));
    }
    if (quint64(file.size()) >= kMaxSpan) {
        return refuse(0, QStringLiteral("it is 16 MiB or larger"));
    }
    Parse r;
    r.ok = true;
    r.image.bytes = file;
    r.image.format = Format::Binary;
    return r;
}

// A record that would pass its parser on its own: hex digits, a count that
// matches the line, and a checksum that holds.
bool intactRecord(const Line &line, Format format) {
    const int lead = format == Format::IntelHex ? 1 : 2;
    if (format == Format::IntelHex ? *line.begin != ':' : !startsLikeSRecord(line)) {
        return false;
    }
    if (line.size() - lead < (format == Format::IntelHex ? kMinHexDigits : kMinSrecDigits)) {
        return false;
    }
    std::vector<uchar> rec;
    QString ignored;
    if (!decodeHex(line.begin + lead, line.end, 0, &rec, &ignored)) {
        return false;
    }
    int sum = 0;
    for (const uchar b : rec) {
        sum += b;
    }
    return format == Format::IntelHex
               ? int(rec.size()) == rec[0] + 5 && (sum & 0xFF) == 0
               : line.begin[1] != '4' && int(rec.size()) == rec[0] + 1 && (sum & 0xFF) == 0xFF;
}

// See the header: the first non-blank line by its shape, then any intact
// record anywhere.
Format recognise(const QByteArray &file) {
    LineReader reader(file);
    Line line;
    bool first = true;
    while (reader.next(&line)) {
        if (line.blank()) {
            continue;
        }
        const char *p = line.begin;
        if (first && *p == ':' && line.size() - 1 >= kMinHexDigits && allHex(p + 1, line.end)) {
            return Format::IntelHex;
        }
        if (first && startsLikeSRecord(line) && line.size() - 2 >= kMinSrecDigits &&
            allHex(p + 2, line.end)) {
            return Format::SRecord;
        }
        first = false;
        for (const Format f : {Format::IntelHex, Format::SRecord}) {
            if (intactRecord(line, f)) {
                return f;
            }
        }
    }
    return Format::Binary;
}

// Printable ASCII and line layout only, after a UTF-8 byte order mark: what
// an editor or a toolchain writes, and no firmware image of any size.
bool isText(const QByteArray &file) {
    const int from = file.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    return std::all_of(file.cbegin() + from, file.cend(), [](char c) {
        return (c >= 0x20 && c <= 0x7E) || c == '\n' || isBlank(c);
    });
}

// A text file in which some line starts as a record would: ':' and two hex
// digits, or 'S', a digit and two hex digits. Records run together on one
// line, records with comments behind them, a comment line in front of
// damaged records: meant as HEX or S-records, never to be flashed as text.
Format recordsMeant(const QByteArray &file) {
    if (!isText(file)) {
        return Format::Binary;
    }
    LineReader reader(file);
    Line line;
    while (reader.next(&line)) {
        const char *p = line.begin;
        if (line.size() >= 3 && *p == ':' && allHex(p + 1, p + 3)) {
            return Format::IntelHex;
        }
        if (line.size() >= 4 && startsLikeSRecord(line) && allHex(p + 2, p + 4)) {
            return Format::SRecord;
        }
    }
    return Format::Binary;
}

// Only blank lines (and perhaps a byte order mark): a HEX file saved empty.
bool onlyBlankLines(const QByteArray &file) {
    if (!isText(file) || !file.contains('\n') && !file.contains('\r')) {
        return false;
    }
    LineReader reader(file);
    Line line;
    while (reader.next(&line)) {
        if (!line.blank()) {
            return false;
        }
    }
    return true;
}

// The ASCII text of a UTF-16 file with its byte order mark (what some
// Windows shells write), or a null array when the file is not one.
QByteArray asciiFromUtf16(const QByteArray &file) {
    const bool little = file.startsWith("\xFF\xFE");
    if ((!little && !file.startsWith("\xFE\xFF")) || file.size() % 2 != 0) {
        return QByteArray();
    }
    QByteArray ascii;
    ascii.reserve(file.size() / 2);
    for (int i = 2; i < file.size(); i += 2) {
        const uchar lo = uchar(file[little ? i : i + 1]);
        const uchar hi = uchar(file[little ? i + 1 : i]);
        if (hi != 0 || lo > 0x7E) {
            return QByteArray();
        }
        ascii.append(char(lo));
    }
    return ascii;
}

// Old DOS tools end a text file with Ctrl-Z, some programmers pad it with
// NULs: neither is a line of the file.
QByteArray withoutEndPadding(QByteArray text) {
    while (!text.isEmpty() && (text.back() == '\x1A' || text.back() == '\0')) {
        text.chop(1);
    }
    return text;
}

bool isElf(const QByteArray &file) {
    return file.startsWith(
        QByteArrayLiteral("\x7f"
                          "ELF"));
}

}  // namespace

QString formatName(Format f) {
    switch (f) {
        case Format::Auto:
            return QStringLiteral("auto");
        case Format::Binary:
            return QStringLiteral("bin");
        case Format::IntelHex:
            return QStringLiteral("hex");
        case Format::SRecord:
            return QStringLiteral("srec");
    }
    return {};
}

bool parseFormatName(const QString &name, Format *f) {
    const QString key = name.trimmed().toLower();
    for (const Format candidate :
         {Format::Auto, Format::Binary, Format::IntelHex, Format::SRecord}) {
        if (key == formatName(candidate)) {
            *f = candidate;
            return true;
        }
    }
    return false;
}

Parse parseImage(const QByteArray &fileBytes, Format forced) {
    if (isElf(fileBytes)) {
        Parse r = refuse(
            0, QStringLiteral("it is an ELF file; make a binary with 'objcopy -O binary FILE.elf "
                              "FILE.bin' or a HEX file with 'objcopy -O ihex FILE.elf FILE.hex'"));
        r.problem = Problem::Elf;
        return r;
    }
    // A text file saved as UTF-16 is read as the ASCII it holds.
    const QByteArray wide = asciiFromUtf16(fileBytes);
    const QByteArray &source =
        !wide.isNull() && (forced != Format::Auto || recordsMeant(wide) != Format::Binary)
            ? wide
            : fileBytes;
    Format format = forced;
    if (forced == Format::Auto) {
        format = recognise(source);
        if (format == Format::Binary) {
            format = recordsMeant(withoutEndPadding(source));
        }
        if (format == Format::Binary && onlyBlankLines(source)) {
            return refuse(0, QStringLiteral("it holds only blank lines"));
        }
    }
    switch (format) {
        case Format::IntelHex:
            return parseIntelHex(withoutEndPadding(source));
        case Format::SRecord:
            return parseSRecord(withoutEndPadding(source));
        case Format::Auto:
        case Format::Binary:
            break;
    }
    return parseBinary(fileBytes);
}

Facts imageFacts(const Image &image) {
    Facts f;
    f.size = image.bytes.size();
    f.hasAddress = image.hasAddress;
    f.address = image.address;
    f.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(image.bytes, QCryptographicHash::Sha256).toHex());
    // The device walks the image in blocks; the step gives the same value
    // over the whole image at once.
    f.checkValue = ota::crc32_step(0, reinterpret_cast<const uint8_t *>(image.bytes.constData()),
                              uint32_t(image.bytes.size()));
    return f;
}

}  // namespace firmware
