// The image check value: the byte step with its sign rule, and the walk over
// the image that the reset frame carries.

#include <QTest>
#include <random>
#include <vector>

#include "ota/crc32.h"
#include "ota/otaengine.h"
#include "testsupport.h"

namespace {

QByteArray countingBytes(int n) {
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) {
        b[i] = static_cast<char>(i);
    }
    return b;
}

uint32_t stepOver(uint32_t crc, const QByteArray &data) {
    return ota::crc32_step(crc, reinterpret_cast<const uint8_t *>(data.constData()),
                      static_cast<uint32_t>(data.size()));
}

QString lenLine(int len) {
    return QString("[log] crc32_check len:%1\r\n").arg(len);
}

QString valueLine(uint32_t crc) {
    return QString("[log] crc_data= %1\r\n").arg(crc, 0, 16);
}

}  // namespace

class tst_Crc32 : public QObject {
    Q_OBJECT

private slots:
    void stepMatchesVectors_data() { vectors(); }
    void stepMatchesVectors();
    void checkValueMatchesVectors_data() { vectors(); }
    void checkValueMatchesVectors();
    void stepCarriesAcrossSplits();
    void stepWithoutBytesKeepsStart();
    void longImageEqualsOneStep();
    void lengthIsCutToImage_data();
    void lengthIsCutToImage();

private:
    static void vectors();
};

void tst_Crc32::vectors() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<uint>("expected");

    QTest::newRow("empty") << QByteArray() << 0x00000000u;
    QTest::newRow("00") << QByteArray(1, '\0') << 0x00000000u;
    QTest::newRow("a") << QByteArray("a") << 0x3AB551CEu;
    QTest::newRow("abc") << QByteArray("abc") << 0x137D989Bu;
    // The common CRC-32 of these digits is 0xCBF43926: a plain table CRC fails here.
    QTest::newRow("123456789") << QByteArray("123456789") << 0x6A8517BDu;
    // Bit 31 set with low bits non-zero: without the sign rule this is 0x46B93ECC.
    QTest::newRow("FF FF FF FF") << QByteArray(4, '\xFF') << 0x31BE0E5Au;
    QTest::newRow("00..FF, one block") << countingBytes(256) << 0x3AE408D9u;
    QTest::newRow("two blocks + xyz")
        << countingBytes(256) + countingBytes(256) + "xyz" << 0x3F6FC321u;
}

void tst_Crc32::stepMatchesVectors() {
    QFETCH(QByteArray, data);
    QFETCH(uint, expected);
    QCOMPARE(stepOver(0, data), expected);
}

void tst_Crc32::checkValueMatchesVectors() {
    QFETCH(QByteArray, data);
    QFETCH(uint, expected);
    LogCapture log;
    QCOMPARE(ota::image_check_value(data, static_cast<uint32_t>(data.size())), expected);
    QCOMPARE(log.lines(), QStringList({lenLine(data.size()), valueLine(expected)}));
}

// The walk carries the value from block to block; a split anywhere must not
// change it.
void tst_Crc32::stepCarriesAcrossSplits() {
    const QByteArray data = countingBytes(256) + countingBytes(256) + "xyz";
    const uint32_t whole = stepOver(0, data);
    for (int cut : {1, 3, 255, 256, 257, 512, 514}) {
        const uint32_t carried = stepOver(stepOver(0, data.left(cut)), data.mid(cut));
        QVERIFY2(carried == whole, qPrintable(QString("cut at %1").arg(cut)));
    }
}

void tst_Crc32::stepWithoutBytesKeepsStart() {
    const uint8_t byte = 0x5A;
    QCOMPARE(ota::crc32_step(0xDEADBEEFu, &byte, 0), 0xDEADBEEFu);
    QCOMPARE(ota::crc32_step(0x80000001u, nullptr, 0), 0x80000001u);
}

void tst_Crc32::longImageEqualsOneStep() {
    // Whole blocks and a remainder; the bytes are fixed by the seed.
    const int size = (1 << 20) + 77;
    std::mt19937 gen(20240611u);
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        image[i] = static_cast<char>(gen() & 0xFF);
    }
    LogCapture log;
    const uint32_t expected = stepOver(0, image);
    QCOMPARE(ota::image_check_value(image, static_cast<uint32_t>(size)), expected);
    QCOMPARE(log.lines(), QStringList({lenLine(size), valueLine(expected)}));
}

void tst_Crc32::lengthIsCutToImage_data() {
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<uint>("requested");
    QTest::addColumn<int>("covered");

    QTest::newRow("prefix") << 1000 << 300u << 300;
    QTest::newRow("whole") << 1000 << 1000u << 1000;
    QTest::newRow("one beyond") << 1000 << 1001u << 1000;
    QTest::newRow("far beyond") << 1000 << 70000u << 1000;
    QTest::newRow("largest length") << 1000 << 0xFFFFFFFFu << 1000;
    QTest::newRow("empty image") << 0 << 16u << 0;
}

void tst_Crc32::lengthIsCutToImage() {
    QFETCH(int, imageSize);
    QFETCH(uint, requested);
    QFETCH(int, covered);

    // The bytes live in a heap block of exactly the image's size, so a read
    // past the image is caught by the sanitizer build.
    std::vector<char> store(static_cast<size_t>(imageSize) + (imageSize == 0 ? 1 : 0));
    for (int i = 0; i < imageSize; ++i) {
        store[i] = static_cast<char>(i * 7 + 1);
    }
    const QByteArray image = QByteArray::fromRawData(store.data(), imageSize);

    LogCapture log;
    const uint32_t value = ota::image_check_value(image, requested);
    QCOMPARE(value, stepOver(0, image.left(covered)));
    // The log shows the length as asked for, as a signed number.
    QCOMPARE(log.lines(), QStringList({lenLine(static_cast<int>(requested)), valueLine(value)}));
}

QTEST_GUILESS_MAIN(tst_Crc32)
#include "tst_crc32.moc"
