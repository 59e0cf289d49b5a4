// Firmware files as toolchains write them: Intel HEX and S-records into one
// image, refusals with the line at fault, raw binaries left alone, and files
// made by objcopy read back byte for byte.

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "firmware/imageformat.h"
#include "ota/otaengine.h"

using firmware::Format;
using firmware::parseImage;
// Tests firmware::parseImage, which turns a file's bytes into an Image of bytes, format and an
// optional start address, or into a refusal that gives the line at fault and an error text. The
// ihex and srec helpers build records with correct checksums so rows can be written as addresses
// and data, while a few literal rows check the reader apart from those helpers. Rows cover gap
// filling with 0xFF, the extended address records, line endings, UTF-16 text, the 16 MiB span
// limit and how the format is told from the content; files made by objcopy are read back only when
// objcopy is on the PATH. Q_DECLARE_METATYPE lets Format be a QTest column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(firmware::Format)

namespace {

// Masks to the low byte before printing, so negative sums work: -1 gives "FF".
QByteArray hexByte(int v) {
    return QByteArray::number(v & 0xFF, 16).rightJustified(2, '0').toUpper();
}

// One Intel HEX record with its checksum.
QByteArray ihex(int type, quint16 address, const QByteArray &data = {}) {
    // Layout is count, 16-bit address high byte first, type, data; the checksum makes all bytes
    // sum to 0 mod 256. For the end record the bytes 00 00 00 01 sum to 1, and -1 gives FF,
    // matching kEof. The count is one byte, so data must stay under 256 bytes.
    QByteArray raw;
    raw.append(char(data.size()));
    raw.append(char(address >> 8));
    raw.append(char(address));
    raw.append(char(type));
    raw.append(data);
    int sum = 0;
    for (const char c : raw) {
        sum += uchar(c);
    }
    return ":" + raw.toHex().toUpper() + hexByte(-sum) + "\n";
}

// One S-record with its checksum; the address takes the width its type gives.
QByteArray srec(int type, quint32 address, const QByteArray &data = {}) {
    // Indexed by the type digit, which must be 0 to 9; type 3 gives four address bytes, type 1
    // gives two.
    static const int widths[10] = {2, 2, 3, 4, 2, 2, 3, 4, 3, 2};
    const int width = widths[type];
    QByteArray raw;
    // The count covers address, data and checksum: type 1 with two data bytes gives 2 + 2 + 1 = 5.
    raw.append(char(width + data.size() + 1));
    for (int i = width - 1; i >= 0; --i) {
        raw.append(char(address >> (8 * i)));
    }
    raw.append(data);
    int sum = 0;
    for (const char c : raw) {
        sum += uchar(c);
    }
    // The one's complement of the sum; for kS9 the bytes 03 00 00 sum to 3, and ~3 gives FC.
    return "S" + QByteArray::number(type) + raw.toHex().toUpper() + hexByte(~sum) + "\n";
}

// The same records ihex(1, 0) and srec(9, 0) would build.
const QByteArray kEof = ":00000001FF\n";
const QByteArray kS9 = "S9030000FC\n";

// Expected images: size bytes of 0xFF with each piece written at its offset from the lowest
// address.
QByteArray filled(int size, const QList<QPair<int, QByteArray>> &pieces) {
    QByteArray b(size, char(0xFF));
    for (const auto &[at, bytes] : pieces) {
        b.replace(at, bytes.size(), bytes);
    }
    return b;
}

// A fixed seed, so every call gives the same bytes, and a shorter call gives a prefix of a longer
// one.
QByteArray randomBytes(int size) {
    QByteArray b(size, 0);
    QRandomGenerator gen(0x5EED);
    for (char &c : b) {
        c = char(gen.bounded(256));
    }
    return b;
}

}  // namespace

class tst_ImageFormat : public QObject {
    Q_OBJECT

private slots:
    void addressedFiles_data();
    void addressedFiles();
    void refusals_data();
    void refusals();
    void spanJustBelowLimit();
    void recognition_data();
    void recognition();
    void elfRefused();
    void objcopyRoundTrip_data();
    void objcopyRoundTrip();
    void facts();
    void formatNames();

private:
    QString objcopy() const { return QStandardPaths::findExecutable("objcopy"); }
    QByteArray runObjcopy(const QStringList &args, const QByteArray &input);
};

// Each row gives the file, its format as an int, the image starting at its lowest address and that
// address.
void tst_ImageFormat::addressedFiles_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("address");

    const QByteArray abcd("\x01\x02\x03\x04", 4);
    const auto hex = int(Format::IntelHex);
    const auto sr = int(Format::SRecord);

    // Written out by hand, so a checksum slip in the helpers cannot hide one
    // in the reader.
    QTest::newRow("hex literal") << QByteArray(
                                        ":10010000214601360121470136007EFE09D2190140\n"
                                        ":00000001FF\n")
                                 << hex << QByteArray::fromHex("214601360121470136007EFE09D21901")
                                 << quint32(0x0100);
    QTest::newRow("srec literal")
        << QByteArray(
               "S00600004844521B\n"
               "S11F00007C0802A6900100049421FFF07C6C1B787C8C23783C6000003863000026\n"
               "S9030000FC\n")
        << sr << QByteArray::fromHex("7C0802A6900100049421FFF07C6C1B787C8C23783C60000038630000")
        << quint32(0);

    // Data at 0x1000-0x1001 and 0x1008-0x1009 makes a 10-byte image whose bytes 2 to 7 are 0xFF.
    QTest::newRow("gap filled with 0xFF")
        << ihex(0, 0x1000, "AB") + ihex(0, 0x1008, "CD") + kEof << hex
        << filled(10, {{0, "AB"}, {8, "CD"}}) << quint32(0x1000);
    QTest::newRow("lowest address first in image, last in file")
        << ihex(0, 0x2004, "yz") + ihex(0, 0x2000, "wx") + kEof << hex
        << filled(6, {{0, "wx"}, {4, "yz"}}) << quint32(0x2000);
    // Both records put "cd" at 0x12-0x13; equal bytes may overlap.
    QTest::newRow("same data overlapping") << ihex(0, 0x10, "abcd") + ihex(0, 0x12, "cdef") + kEof
                                           << hex << QByteArray("abcdef") << quint32(0x10);
    // The 04 record sets the upper 16 bits: 0x0800 << 16 plus 0x0010 gives 0x08000010.
    QTest::newRow("extended linear 04")
        << ihex(4, 0, QByteArray("\x08\x00", 2)) + ihex(0, 0x0010, abcd) + kEof << hex << abcd
        << quint32(0x08000010);
    // Linear addresses carry past the 64 KiB boundary: 0x10000 + 0xFFFE = 0x1FFFE, and the four
    // bytes end at 0x20001.
    QTest::newRow("linear record runs across 64 KiB")
        << ihex(4, 0, QByteArray("\x00\x01", 2)) + ihex(0, 0xFFFE, abcd) + kEof << hex << abcd
        << quint32(0x1FFFE);
    // A segment address counts in 16-byte units: 0x1200 * 16 + 0x34 = 0x12034.
    QTest::newRow("extended segment 02")
        << ihex(2, 0, QByteArray("\x12\x00", 2)) + ihex(0, 0x0034, abcd) + kEof << hex << abcd
        << quint32(0x12034);
    // Segment base 0x10000; 01 02 land at 0x1FFFE-0x1FFFF, then the offset wraps to 0, so 03 04
    // land at 0x10000-0x10001 and the 0x10000-byte image starts there.
    QTest::newRow("segment offset wraps inside its segment")
        << ihex(2, 0, QByteArray("\x10\x00", 2)) + ihex(0, 0xFFFE, abcd) + kEof << hex
        << filled(0x10000, {{0, "\x03\x04"}, {0xFFFE, "\x01\x02"}}) << quint32(0x10000);
    // After the 04 record, 0x0002 << 16 + 1 = 0x20001; the segment base no longer applies.
    QTest::newRow("04 after 02 returns to linear")
        << ihex(2, 0, QByteArray("\x10\x00", 2)) + ihex(4, 0, QByteArray("\x00\x02", 2)) +
               ihex(0, 0x0001, abcd) + kEof
        << hex << abcd << quint32(0x20001);
    QTest::newRow("start address records 03 and 05 ignored")
        << ihex(3, 0, abcd) + ihex(0, 0x40, abcd) + ihex(5, 0, abcd) + kEof << hex << abcd
        << quint32(0x40);
    QTest::newRow("CRLF, mixed endings, trailing blanks and lines")
        << ihex(0, 0, "ab").replace("\n", "\r\n") + ihex(0, 2, "cd").replace("\n", " \t\n") + "\n" +
               kEof.trimmed() + "\r\n\r\n  \n"
        << hex << QByteArray("abcd") << quint32(0);
    QTest::newRow("lower-case digits, no final line break")
        << ihex(0, 0x0A0B, "q").toLower() + kEof.trimmed() << hex << QByteArray("q")
        << quint32(0x0A0B);
    // The UTF-8 byte order mark is skipped, CR alone ends a line, and leading blanks are allowed.
    QTest::newRow("byte order mark, CR-only endings, indented lines")
        << "\xEF\xBB\xBF" + ihex(0, 0, "ab").replace("\n", "\r") + "  " +
               ihex(0, 2, "cd").replace("\n", "\r") + "\t" + kEof.trimmed() + "\r"
        << hex << QByteArray("abcd") << quint32(0);
    QTest::newRow("S-records in lower case")
        << (srec(1, 0x20, abcd) + kS9).toLower() << sr << abcd << quint32(0x20);
    QTest::newRow("blank lines before the first record")
        << "\n\r\n" + ihex(0, 5, "x") + kEof << hex << QByteArray("x") << quint32(5);

    // The S5 count of 2 matches the two data records, and the header's data is not part of the
    // image.
    QTest::newRow("S1 with header and S5 count")
        << srec(0, 0, "hdr") + srec(1, 0x1234, "ab") + srec(1, 0x1236, "cd") + srec(5, 2) +
               srec(9, 0x1234)
        << sr << QByteArray("abcd") << quint32(0x1234);
    QTest::newRow("S2 with S8") << srec(2, 0x123456, abcd) + srec(8, 0x123456) << sr << abcd
                                << quint32(0x123456);
    QTest::newRow("S3 with gap and S7, CRLF")
        << QByteArray(srec(3, 0x08000000, "A") + srec(3, 0x08000003, "B") + srec(7, 0x08000000))
               .replace("\n", "\r\n")
        << sr << filled(4, {{0, "A"}, {3, "B"}}) << quint32(0x08000000);
    // 0xFFFFFFFE plus two bytes ends exactly at 2^32, which is allowed; the "S past 32 bits"
    // refusal starts one byte later.
    QTest::newRow("S3 ending at the top of the address space")
        << srec(3, 0xFFFFFFFE, "zz") + srec(7, 0) << sr << QByteArray("zz") << quint32(0xFFFFFFFE);
    // Without a start address some tools end on the count record.
    QTest::newRow("S-records ending on a count that holds")
        << srec(0, 0, "h") + srec(1, 0x8000, abcd) + srec(5, 1) << sr << abcd << quint32(0x8000);
    // Ctrl-Z and NUL bytes after the end record are ignored.
    QTest::newRow("Ctrl-Z and NUL padding after the end record")
        << ihex(0, 0x30, abcd) + kEof + QByteArray("\x1A\0\0", 3) << hex << abcd << quint32(0x30);
    // What a Windows shell writes when it saves text.
    const auto utf16 = [](const QByteArray &ascii, bool little) {
        // A byte order mark, then each ASCII byte with a zero byte after it (little-endian) or
        // before it (big-endian).
        QByteArray wide = little ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
        for (const char c : ascii) {
            wide += little ? QByteArray(1, c) + '\0' : '\0' + QByteArray(1, c);
        }
        return wide;
    };
    QTest::newRow("UTF-16 HEX, CRLF")
        << utf16(QByteArray(ihex(0, 0x40, abcd) + kEof).replace("\n", "\r\n"), true) << hex << abcd
        << quint32(0x40);
    QTest::newRow("UTF-16 big-endian S-records")
        << utf16(srec(1, 0x40, abcd) + kS9, false) << sr << abcd << quint32(0x40);
}

void tst_ImageFormat::addressedFiles() {
    QFETCH(QByteArray, file);
    QFETCH(int, format);
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, address);

    // Every row here must parse with an address; raw binaries are covered by recognition.
    const firmware::Parse p = parseImage(file);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(int(p.image.format), format);
    QVERIFY(p.image.hasAddress);
    QCOMPARE(p.image.address, address);
    QCOMPARE(p.image.bytes, bytes);
    // Asking for the format it has changes nothing.
    const firmware::Parse forced = parseImage(file, Format(format));
    QVERIFY(forced.ok);
    QCOMPARE(forced.image.bytes, bytes);
}

// Each row gives the line at fault, 0 for faults of the whole file, and a part the error text must
// contain.
void tst_ImageFormat::refusals_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("clause");

    const QByteArray rec = ihex(0, 0x100, "abcd");
    QByteArray badSum = rec;
    // The second-to-last character is the last checksum digit, before the line break; swapping 0
    // and 1 always changes it and keeps it a hex digit.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';

    QTest::newRow("bad checksum") << rec + badSum + kEof << 2 << "bad checksum";
    QTest::newRow("bad checksum on the first line is still HEX")
        << badSum + rec + kEof << 1 << "bad checksum";
    QTest::newRow("bad record type")
        << rec + ihex(6, 0, "xy") + kEof << 2 << "bad record type 0x06";
    QTest::newRow("overlap with different data")
        << ihex(0, 0x10, "abcd") + rec + ihex(0, 0x12, "cX") + kEof << 3 << "overlaps";
    QTest::newRow("huge gap 0x08000000 to 0x20000000")
        << ihex(4, 0, QByteArray("\x08\x00", 2)) + ihex(0, 0, "a") +
               ihex(4, 0, QByteArray("\x20\x00", 2)) + ihex(0, 0, "b") + kEof
        << 4 << "16 MiB or more";
    // Bytes at 0x00FFFFFF and 0x0 span exactly 0x1000000 bytes, 16 MiB, which is refused;
    // spanJustBelowLimit shows one byte less is accepted.
    QTest::newRow("span of exactly 16 MiB")
        << ihex(4, 0, QByteArray("\x00\xFF", 2)) + ihex(0, 0xFFFF, "b") +
               ihex(4, 0, QByteArray("\x00\x00", 2)) + ihex(0, 0, "a") + kEof
        << 4 << "16 MiB or more";
    QTest::newRow("truncated line") << rec + rec.left(15) + "\n" + kEof << 2 << "cut short";
    QTest::newRow("record longer than its count")
        << rec + ":0100000041BE00\n" + kEof << 2 << "too long";
    // The colon plus 17 digits, so the digits cannot pair into bytes.
    QTest::newRow("odd hex digits") << rec + rec.left(18) + "\n" + kEof << 2 << "odd number";
    QTest::newRow("not a hex digit") << rec + ":01000000G1BE\n" + kEof << 2 << "column 10";
    QTest::newRow("line without colon") << rec + "01000000411E\n" + kEof << 2 << "':'";
    QTest::newRow("binary junk in a HEX file")
        << rec + QByteArray("\x00\xFF\x10", 3) + "\n" + kEof << 2 << "':'";
    QTest::newRow("EOF record with data") << rec + ihex(1, 0, "x") << 2 << "must carry 0 bytes";
    QTest::newRow("04 record of wrong length")
        << ihex(4, 0, "\x01") + rec + kEof << 1 << "must carry 2 bytes";
    QTest::newRow("no end-of-file record") << rec + rec << 0 << "no end-of-file record";
    QTest::newRow("record after end-of-file") << rec + kEof + rec << 3 << "after the end-of-file";
    QTest::newRow("no data records")
        << ihex(4, 0, QByteArray("\x00\x01", 2)) + kEof << 0 << "holds no data";
    // Upper 0xFFFF and offset 0xFFFF put the second byte at 0x100000000, past 32 bits.
    QTest::newRow("data past 32 bits")
        << ihex(4, 0, "\xFF\xFF") + ihex(0, 0xFFFF, "ab") + kEof << 2 << "32-bit";

    const QByteArray s1 = srec(1, 0x100, "abcd");
    QByteArray s1Bad = s1;
    s1Bad[s1Bad.size() - 2] = s1Bad[s1Bad.size() - 2] == '0' ? '1' : '0';
    QTest::newRow("S bad checksum") << s1 + s1Bad + kS9 << 2 << "bad checksum";
    QTest::newRow("S4 reserved") << s1 + "S4030000FC\n" + kS9 << 2 << "bad record type S4";
    // An S1 record needs a count of at least 3: two address bytes and the checksum.
    QTest::newRow("S count too small") << s1 + "S10200FD\n" + kS9 << 2 << "too small";
    QTest::newRow("S truncated") << s1 + s1.left(10) + "\n" + kS9 << 2 << "cut short";
    // The S5 count says 3, but only two data records come before it.
    QTest::newRow("S5 count wrong") << s1 + s1 + srec(5, 3) + kS9 << 3 << "record count 3";
    QTest::newRow("S no end record") << srec(0, 0, "h") + s1 << 0 << "no end record";
    QTest::newRow("S record after end") << s1 + kS9 + s1 << 3 << "after the end record";
    QTest::newRow("S overlap") << s1 + srec(1, 0x101, "X") + kS9 << 2 << "overlaps";
    QTest::newRow("S header only") << srec(0, 0, "h") + kS9 << 0 << "holds no data";
    QTest::newRow("S past 32 bits") << srec(3, 0xFFFFFFFF, "ab") + kS9 << 1 << "32-bit";
    QTest::newRow("S huge gap") << srec(3, 0x08000000, "a") + srec(3, 0x20000000, "b") + kS9 << 2
                                << "16 MiB or more";
    // A damaged or foreign first line must not turn a HEX file into a raw
    // image: the intact records after it say what the file is.
    QByteArray typo = rec;
    // Index 3 is column 4, a count digit, replaced by a letter.
    typo[3] = 'O';
    QTest::newRow("first record with a letter O for a zero") << typo + rec + kEof << 1 << "column 4";
    QTest::newRow("first record cut short") << ":0000\n" + rec + kEof << 1 << "cut short";
    QTest::newRow("comment line in front") << "; built by make\n" + rec + kEof << 1 << "':'";
    QTest::newRow("NUL in the first record")
        << QByteArray(":\0", 2) + rec.mid(1) + rec + kEof << 1 << "column 2";
    QTest::newRow("S-records behind a bad first line")
        << "S1 header\n" + s1 + kS9 << 1 << "column 3";
    // Text meant as records, with no intact record to tell: never a raw image.
    QTest::newRow("records run together on one line")
        << QByteArray(rec + rec + kEof).replace("\n", "") << 1 << "column 20 is not a hex digit";
    QTest::newRow("a comment behind each record")
        << QByteArray(rec + kEof).replace("\n", " ; note\n") << 1 << "column";
    // The last record becomes ":00000001FE", so no record in the file is intact.
    QTest::newRow("comment first, every checksum off")
        << "# image\n" + badSum + badSum + kEof.left(10) + "E\n" << 1 << "':'";
    // A colon and nine digits: an odd count.
    QTest::newRow("end record cut to ten characters") << QByteArray(":00000001F") << 1 << "odd";
    QTest::newRow("S end record cut short") << QByteArray("S9030000F") << 1 << "odd";
    QTest::newRow("blank lines only") << QByteArray("\n\r\n  \t\n") << 0 << "only blank lines";
    QTest::newRow("byte order mark and a line break only")
        << QByteArray("\xEF\xBB\xBF\r\n") << 0 << "only blank lines";
    QTest::newRow("UTF-16 HEX with a bad checksum")
        << [&] {
               QByteArray wide("\xFF\xFE");
               for (const char c : rec + badSum + kEof) {
                   wide += QByteArray(1, c) + '\0';
               }
               return wide;
           }()
        << 2 << "bad checksum";
    QTest::newRow("S ends on a count that is wrong")
        << s1 + srec(5, 2) << 2 << "record count 2";
}

// Every refusal starts with "line N: " when it names a line, has no final full stop and leaves the
// image empty.
void tst_ImageFormat::refusals() {
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, clause);

    const firmware::Parse p = parseImage(file);
    QVERIFY(!p.ok);
    QCOMPARE(p.line, line);
    QVERIFY2(p.error.contains(clause), qPrintable(p.error));
    if (line > 0) {
        QVERIFY2(p.error.startsWith(QStringLiteral("line %1: ").arg(line)), qPrintable(p.error));
    }
    QVERIFY2(!p.error.endsWith('.'), qPrintable(p.error));
    QVERIFY(p.image.bytes.isEmpty());
}

void tst_ImageFormat::spanJustBelowLimit() {
    // One byte short of 16 MiB from the lowest to the highest address.
    const QByteArray file = srec(3, 0x100, "a") + srec(3, 0x100 + 0xFFFFFE, "b") + kS9;
    const firmware::Parse p = parseImage(file);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.image.bytes.size(), 0xFFFFFF);
    QCOMPARE(p.image.bytes.front(), 'a');
    QCOMPARE(p.image.bytes.back(), 'b');
    QCOMPARE(p.image.bytes.at(1), char(0xFF));
}

// Rows accepted here are raw binaries: no address, and the bytes left exactly as in the file. A
// forced text format refuses a first line of the wrong kind, while forcing Binary takes even a HEX
// file as raw bytes.
void tst_ImageFormat::recognition_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Format>("forced");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<Format>("format");
    QTest::addColumn<QString>("error");

    const QByteArray hexFile = ihex(0, 0x10, "abc") + kEof;
    QTest::newRow("colon then NUL bytes") << QByteArray(":\x00\x01\x02\n:00", 7) << Format::Auto
                                          << true << Format::Binary << QString();
    QTest::newRow("text that starts like no record")
        << QByteArray("Status: S1 ok :) 0x10\n") << Format::Auto << true << Format::Binary
        << QString();
    QTest::newRow("S then a digit then binary")
        << QByteArray("S1\xE0\x10\x00\x00\x00\x00\x00\x00\x00\n", 12) << Format::Auto << true
        << Format::Binary << QString();
    QTest::newRow("plain binary") << randomBytes(300) << Format::Auto << true << Format::Binary
                                  << QString();
    // An empty file is refused even with Auto; the format column is not checked on refusal.
    QTest::newRow("empty") << QByteArray() << Format::Auto << false << Format::Binary
                           << "it is empty";
    QTest::newRow("binary with a byte order mark of UTF-16")
        << QByteArray("\xFF\xFE\x3A\x00\x10\x80\x00\x20", 8) << Format::Auto << true
        << Format::Binary << QString();
    QTest::newRow("HEX forced on a binary")
        << QByteArray("\x00\x01\x02\n", 4) << Format::IntelHex << false << Format::IntelHex
        << "line 1: does not begin with ':'";
    QTest::newRow("S-records forced on a HEX file")
        << hexFile << Format::SRecord << false << Format::SRecord
        << "line 1: does not begin with 'S'";
    QTest::newRow("HEX forced on S-records")
        << srec(1, 0, "a") + kS9 << Format::IntelHex << false << Format::IntelHex
        << "line 1: does not begin with ':'";
    QTest::newRow("binary forced on a HEX file")
        << hexFile << Format::Binary << true << Format::Binary << QString();
}

void tst_ImageFormat::recognition() {
    QFETCH(QByteArray, file);
    QFETCH(Format, forced);
    QFETCH(bool, ok);
    QFETCH(Format, format);
    QFETCH(QString, error);

    const firmware::Parse p = parseImage(file, forced);
    QCOMPARE(p.ok, ok);
    if (ok) {
        QCOMPARE(p.image.format, format);
        QCOMPARE(p.image.hasAddress, false);
        QCOMPARE(p.image.bytes, file);
    } else {
        QVERIFY2(p.error.startsWith(error), qPrintable(p.error));
    }
}

// Writes the input to a temporary file, runs objcopy with args followed by the input and output
// paths, and returns the output. On any failure, including a run longer than 30 s or a nonzero
// exit, it returns an empty array, which callers check for.
QByteArray tst_ImageFormat::runObjcopy(const QStringList &args, const QByteArray &input) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in");
    const QString out = dir.filePath("out");
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly) || f.write(input) != input.size()) {
        return {};
    }
    f.close();
    QProcess p;
    p.start(objcopy(), args + QStringList{in, out});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning("objcopy failed: %s", p.readAllStandardError().constData());
        return {};
    }
    QFile o(out);
    return o.open(QIODevice::ReadOnly) ? o.readAll() : QByteArray();
}

void tst_ImageFormat::elfRefused() {
    // The ELF magic and three header bytes, then random bytes; no real ELF structure follows.
    const QByteArray fake = QByteArray(
                                "\x7f"
                                "ELF\x01\x01\x01",
                                7) +
                            randomBytes(60);
    // Forcing Binary or IntelHex still gives the ELF message, not a raw image or a HEX error.
    for (const Format f : {Format::Auto, Format::Binary, Format::IntelHex}) {
        const firmware::Parse p = parseImage(fake, f);
        QVERIFY(!p.ok);
        QVERIFY2(p.error.startsWith("it is an ELF file; make a binary with 'objcopy -O binary"),
                 qPrintable(p.error));
        QVERIFY(p.error.contains("objcopy -O ihex"));
    }
    if (objcopy().isEmpty()) {
        QSKIP("objcopy is not installed (binutils): no real ELF file to try");
    }
    // objcopy wraps the bytes into a real ELF object.
    const QByteArray elf = runObjcopy({"-I", "binary", "-O", "elf32-little"}, randomBytes(200));
    QVERIFY(
        elf.startsWith("\x7f"
                       "ELF"));
    const firmware::Parse p = parseImage(elf);
    QVERIFY(!p.ok);
    QVERIFY(p.error.startsWith("it is an ELF file"));
}

// --change-addresses sets where the bytes load; 70000 bytes from 0x0800F000 cross 0x08010000, so
// the file needs an extended linear record.
void tst_ImageFormat::objcopyRoundTrip_data() {
    QTest::addColumn<QStringList>("outputArgs");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("size");
    QTest::addColumn<Format>("format");

    QTest::newRow("ihex at 0x8000")
        << QStringList{"-O", "ihex"} << quint32(0x8000) << 5000 << Format::IntelHex;
    QTest::newRow("srec at 0x8000")
        << QStringList{"-O", "srec"} << quint32(0x8000) << 5000 << Format::SRecord;
    // Beyond 64 KiB: extended linear records, and S3 records.
    QTest::newRow("ihex across 64 KiB at 0x0800F000")
        << QStringList{"-O", "ihex"} << quint32(0x0800F000) << 70000 << Format::IntelHex;
    QTest::newRow("srec at 0x08000000")
        << QStringList{"-O", "srec"} << quint32(0x08000000) << 3000 << Format::SRecord;
}

void tst_ImageFormat::objcopyRoundTrip() {
    QFETCH(QStringList, outputArgs);
    QFETCH(quint32, address);
    QFETCH(int, size);
    QFETCH(Format, format);
    if (objcopy().isEmpty()) {
        QSKIP("objcopy is not installed (binutils): no toolchain-made files to read");
    }
    const QByteArray image = randomBytes(size);
    const QByteArray file = runObjcopy(
        QStringList{"-I", "binary"} + outputArgs +
            QStringList{"--change-addresses", QStringLiteral("0x%1").arg(address, 0, 16)},
        image);
    QVERIFY(!file.isEmpty());

    // The file comes from objcopy, so Auto must find the format, the address and the exact bytes.
    const firmware::Parse p = parseImage(file);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.image.format, format);
    QVERIFY(p.image.hasAddress);
    QCOMPARE(p.image.address, address);
    QCOMPARE(p.image.bytes.size(), image.size());
    QVERIFY(p.image.bytes == image);
}

// The size, the address and the check value are computed from the image; the SHA-256 is given as
// lower-case hex.
void tst_ImageFormat::facts() {
    firmware::Image image;
    image.bytes = randomBytes(1000);
    image.hasAddress = true;
    image.address = 0x8000;
    const firmware::Facts f = firmware::imageFacts(image);
    QCOMPARE(f.size, qint64(1000));
    QVERIFY(f.hasAddress);
    QCOMPARE(f.address, quint32(0x8000));
    // The value the upgrade sends to the device for the same bytes.
    QCOMPARE(f.checkValue, ota::image_check_value(image.bytes, uint32_t(image.bytes.size())));
    QVERIFY(f.checkValue != 0);

    image.bytes = "abc";
    QCOMPARE(firmware::imageFacts(image).sha256,
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// A leading blank and upper case are accepted. Each output starts at a value other than the one
// expected, so the comparison proves it was written. Names that fail, "ihex" and the empty string,
// leave it unchanged.
void tst_ImageFormat::formatNames() {
    for (const Format f : {Format::Auto, Format::Binary, Format::IntelHex, Format::SRecord}) {
        Format back = f == Format::Auto ? Format::Binary : Format::Auto;
        QVERIFY(firmware::parseFormatName(" " + firmware::formatName(f).toUpper(), &back));
        QCOMPARE(back, f);
    }
    QCOMPARE(firmware::formatName(Format::IntelHex), QStringLiteral("hex"));
    QCOMPARE(firmware::formatName(Format::SRecord), QStringLiteral("srec"));
    Format untouched = Format::SRecord;
    QVERIFY(!firmware::parseFormatName("ihex", &untouched));
    QVERIFY(!firmware::parseFormatName("", &untouched));
    QCOMPARE(untouched, Format::SRecord);
}

QTEST_GUILESS_MAIN(tst_ImageFormat)
#include "tst_imageformat.moc"
