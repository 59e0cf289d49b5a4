// The frames the tool puts on the line: their bytes, the counters they
// advance, the progress they report and the phases they make up.

#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <limits>

#include "ota/crc32.h"
#include "ota/otaengine.h"
#include "otatestutil.h"
#include "testsupport.h"

using namespace otatest;

namespace {

// Text logged ahead of each frame's hex dump. The dump itself arrives as the next log line, which
// hexLineAfterLen picks up.
QString sendLenLine(int len) {
    return QString("[log] send len:%1 data: ").arg(len);
}

// The debug message that follows the length line and carries the frame as hex.
QString hexLineAfterLen(const LogCapture &log, int len) {
    // Finds the length line for this frame size. The next line is taken as the hex dump; when
    // there is no length line or no line after it, a fixed placeholder is returned so that the
    // caller's contains checks fail.
    const int at = log.indexOf(sendLenLine(len));
    if (at < 0 || at + 1 >= log.lines().size()) {
        return QStringLiteral("<missing>");
    }
    return log.lines().at(at + 1);
}

}  // namespace

// Each slot drives ota::prepare_send or the progress helpers against a state built by makeState,
// then compares the frame bytes, the counters in the state and the logged lines. The phase tests
// also feed replies back through deliver, so the state steps forward as it would in a real
// exchange.
class tst_OtaFrames : public QObject {
    Q_OBJECT

private slots:
    void fixedFrames_data();
    void fixedFrames();
    void dataPacket_data();
    void dataPacket();
    void resetFrame_data();
    void resetFrame();
    void erasePhase_data();
    void erasePhase();
    void dataPhase_data();
    void dataPhase();
    void progressAtTheLimits_data();
    void progressAtTheLimits();
    void exchangeOf10Bytes();
};

// Rows give a command code, a starting base address and erase sector, and what should result: the
// frame bytes, the sector counter afterwards, the erase progress (-1 means the bar is left alone)
// and an erase log line that must appear.
void tst_OtaFrames::fixedFrames_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<uint>("baseaddr");
    QTest::addColumn<uint>("sector");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<uint>("sectorAfter");
    QTest::addColumn<int>("eraseProgress");
    QTest::addColumn<QString>("eraseLine");

    // The image is 20000 bytes throughout.
    QTest::newRow("base address") << 1 << 0x8000u << 2u << QByteArray::fromHex("010000") << 2u << -1
                                  << QString();
    QTest::newRow("version") << 2 << 0x8000u << 2u << QByteArray::fromHex("020600") << 2u << -1
                             << QString();
    // The erased address is 0x8000 + 2 × 0x1000 = 0xa000, so sectors are 4 KiB. The counter then
    // moves to 3, and progress is 3 × 4096 × 100 / 20000 = 61.44, truncated to 61.
    QTest::newRow("erase 0x8000 sector 2")
        << 3 << 0x8000u << 2u << QByteArray::fromHex("03060000a00000") << 3u << 61
        << QString("[log] earse_sector:0x2 addr:0xa000\r\n");
    // 0xFFFFF000 + 1 × 0x1000 overflows 32 bits to 0. Progress uses the advanced counter 2: 8192 ×
    // 100 / 20000 = 40.96, giving 40.
    QTest::newRow("erase address wraps")
        << 3 << 0xFFFFF000u << 1u << QByteArray::fromHex("03060000000000") << 2u << 40
        << QString("[log] earse_sector:0x1 addr:0x0\r\n");
    // Codes outside the handled set give an empty frame and change no counters.
    QTest::newRow("unknown 0") << 0 << 0x8000u << 2u << QByteArray() << 2u << -1 << QString();
    QTest::newRow("unknown 4") << 4 << 0x8000u << 2u << QByteArray() << 2u << -1 << QString();
    QTest::newRow("unknown 255") << 255 << 0x8000u << 2u << QByteArray() << 2u << -1 << QString();
}

// The state is primed with values no command should touch (data index 7, a buffer full of 0xAA).
// Any field the command does not own must come out unchanged.
void tst_OtaFrames::fixedFrames() {
    QFETCH(int, command);
    QFETCH(uint, baseaddr);
    QFETCH(uint, sector);
    QFETCH(QByteArray, expected);
    QFETCH(uint, sectorAfter);
    QFETCH(int, eraseProgress);
    QFETCH(QString, eraseLine);

    auto s = makeState(20000);
    // The first log line must echo this value, 0x11, whatever the command is. This shows the log
    // reports the state word and not the command code.
    s->uart_ota_state = 0x11;
    s->baseaddr = baseaddr;
    s->earse_sector = sector;
    s->ota_send_data_index = 7;
    // Filler that makes any stray write past the end of the frame show up in the loop below.
    std::fill(std::begin(s->ota_send_buf), std::end(s->ota_send_buf), uint8_t(0xAA));

    LogCapture log;
    const ota::SendResult r = ota::prepare_send(*s, command);

    QCOMPARE(r.length, expected.size());
    QCOMPARE(frameOf(*s, r), expected);
    QCOMPARE(s->earse_sector, sectorAfter);
    QCOMPARE(s->ota_send_data_index, 7u);
    QCOMPARE(s->baseaddr, baseaddr);
    QCOMPARE(r.eraseProgress, eraseProgress);
    QCOMPARE(r.writeProgress, -1);
    // Nothing beyond the frame is written; an unknown command leaves it all.
    for (int i = expected.size(); i < ota::kSendBufSize; ++i) {
        QCOMPARE(s->ota_send_buf[i], uint8_t(0xAA));
    }

    QCOMPARE(log.lines().value(0), QString("[log] send cmd:0x11\r\n"));
    if (!eraseLine.isEmpty()) {
        QVERIFY(log.contains(eraseLine));
    }
    // The hex dump must contain the expected bytes. For an empty frame, the dump must also contain
    // no hex digits at all.
    const QString hexLine = hexLineAfterLen(log, expected.size());
    QVERIFY2(hexLine.contains(QString::fromLatin1(expected.toHex())), qPrintable(hexLine));
    if (expected.isEmpty()) {
        QVERIFY2(!hexLine.contains(QRegularExpression("[0-9a-f]")), qPrintable(hexLine));
    }
}

// payloadOffset is index × capacity, where capacity is the packet length minus the 9-byte header.
// remaining is the image size minus that offset, exactly as the code logs it, so it can be
// negative.
void tst_OtaFrames::dataPacket_data() {
    QTest::addColumn<int>("packetLen");
    QTest::addColumn<uint>("baseaddr");
    QTest::addColumn<uint>("index");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("payloadOffset");
    QTest::addColumn<int>("payloadLen");
    QTest::addColumn<uint>("indexAfter");
    QTest::addColumn<int>("writeProgress");
    QTest::addColumn<int>("remaining");

    // Capacity 512 − 9 = 503, offset 3 × 503 = 1509, remaining 4000 − 1509 = 2491. A full 503
    // bytes go, the index becomes 4, and progress is 4 × 503 × 100 / 4000 = 50.3, giving 50.
    QTest::newRow("512 at index 3")
        << 512 << 0x8000u << 3u << 4000 << QByteArray::fromHex("050002e5850000f701") << 1509 << 503
        << 4u << 50 << 2491;
    // Capacity 55, offset 165, remaining 3835. Progress is 4 × 55 × 100 / 4000 = 5.5, truncated to
    // 5.
    QTest::newRow("64 at index 3")
        << 64 << 0x8000u << 3u << 4000 << QByteArray::fromHex("054000a580000037 00") << 165 << 55
        << 4u << 5 << 3835;
    // The last packet keeps the full length and capacity in its header.
    QTest::newRow("512 last, partial")
        << 512 << 0x8000u << 1u << 1000 << QByteArray::fromHex("050002f7810000f701") << 503 << 497
        << 2u << 100 << 497;
    QTest::newRow("64 last, exactly full")
        << 64 << 0x100u << 1u << 110 << QByteArray::fromHex("054000370100003700") << 55 << 55 << 2u
        << 100 << 55;
    // Offset 2 × 503 = 1006 is past the 1000-byte image, so the remaining count is logged as −6.
    // No payload is sent and the index stays at 2.
    QTest::newRow("no bytes left: header only")
        << 512 << 0x8000u << 2u << 1000 << QByteArray::fromHex("050002ee830000f701") << 1006 << 0
        << 2u << 100 << -6;
    // With no image, the index does not advance and the progress bar is left alone (-1).
    QTest::newRow("empty image: header only")
        << 512 << 0x8000u << 0u << 0 << QByteArray::fromHex("0500020080 0000f701") << 0 << 0 << 0u
        << -1 << 0;
    // The packet address 0xFFFFFF00 + 503 wraps past 32 bits, while the payload offset and
    // progress match the unwrapped row above.
    QTest::newRow("address wraps")
        << 512 << 0xFFFFFF00u << 1u << 1000 << QByteArray::fromHex("050002f7000000f701") << 503
        << 497 << 2u << 100 << 497;
}

void tst_OtaFrames::dataPacket() {
    QFETCH(int, packetLen);
    QFETCH(uint, baseaddr);
    QFETCH(uint, index);
    QFETCH(int, imageSize);
    QFETCH(QByteArray, header);
    QFETCH(int, payloadOffset);
    QFETCH(int, payloadLen);
    QFETCH(uint, indexAfter);
    QFETCH(int, writeProgress);
    QFETCH(int, remaining);

    // The erase sector is set to 9 so the test can show that data packets never touch it.
    auto s = makeState(imageSize, packetLen);
    s->uart_ota_state = 0x15;
    s->baseaddr = baseaddr;
    s->ota_send_data_index = index;
    s->earse_sector = 9;

    LogCapture log;
    const ota::SendResult r = ota::prepare_send(*s, OTA_CMD_DATA);

    // The frame length is the header plus however many image bytes remain, limited to the
    // capacity.
    QCOMPARE(r.length, ota::kDataHeaderLen + payloadLen);
    QCOMPARE(frameOf(*s, r), header + s->firmwareImage.mid(payloadOffset, payloadLen));
    QCOMPARE(s->ota_send_data_index, indexAfter);
    QCOMPARE(s->earse_sector, 9u);
    QCOMPARE(r.writeProgress, writeProgress);
    QCOMPARE(r.eraseProgress, -1);
    QVERIFY(log.contains(
        QString("[log] firmware_length:%1 ota_send_data_index:%2\r\n").arg(remaining).arg(index)));
}

// Reset frames carry the image length in bytes 3 to 6 and a checksum in bytes 7 to 10. Both are
// little-endian; the test reads the checksum back with le32.
void tst_OtaFrames::resetFrame_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray::fromHex("090800 00000000 00000000");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray::fromHex("090800 03000000 9b987d13");
    QTest::newRow("123456789") << QByteArray("123456789")
                               << QByteArray::fromHex("090800 09000000 bd17856a");
}

// A reset must leave both counters and both progress values as they were. Only the frame and three
// log lines are produced.
void tst_OtaFrames::resetFrame() {
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, expected);

    auto s = makeState();
    s->firmwareImage = image;
    s->uart_ota_state = 0x16;
    s->earse_sector = 1;
    s->ota_send_data_index = 1;

    LogCapture log;
    const ota::SendResult r = ota::prepare_send(*s, OTA_CMD_RESET);

    QCOMPARE(frameOf(*s, r), expected);
    QCOMPARE(r.eraseProgress, -1);
    QCOMPARE(r.writeProgress, -1);
    QCOMPARE(s->earse_sector, 1u);
    QCOMPARE(s->ota_send_data_index, 1u);
    // The two checksum lines must come directly after the reset line, in this order. The checksum
    // is logged in lowercase hex without padding.
    const int at = log.indexOf("[log] rest_device\r\n");
    QVERIFY(at >= 0);
    const uint32_t check = le32(expected, 7);
    QCOMPARE(log.lines().mid(at + 1, 2),
             QStringList({QString("[log] crc32_check len:%1\r\n").arg(image.size()),
                          QString("[log] crc_data= %1\r\n").arg(check, 0, 16)}));
}

// One erase phase: commands are built until their replies say the image is
// covered.
void tst_OtaFrames::erasePhase_data() {
    // One entry per erase command sent. The phase ends on the reply to the last entry.
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QList<int>>("progress");  // per erase command; -1 leaves the bar

    QTest::newRow("0 bytes") << 0 << QList<int>{-1};
    QTest::newRow("1000 bytes") << 1000 << QList<int>{-1};
    QTest::newRow("4096 bytes") << 4096 << QList<int>{100};
    QTest::newRow("4097 bytes") << 4097 << QList<int>{99, -1};
    QTest::newRow("8193 bytes") << 8193 << QList<int>{49, 99, -1};
    QTest::newRow("12288 bytes") << 12288 << QList<int>{33, 66, 100};
}

// Each pass sets the awaited bit by hand, as a tick would, before building the command. It then
// answers with an accepted erase reply.
void tst_OtaFrames::erasePhase() {
    QFETCH(int, imageSize);
    QFETCH(QList<int>, progress);

    const uint32_t base = 0x08004000u;
    auto s = makeState(imageSize);
    s->baseaddr = base;
    s->uart_ota_state = ota::StepErase;
    LogCapture log;
    for (int k = 0; k < progress.size(); ++k) {
        s->uart_ota_state |= ota::kAwaitingBit;
        const ota::SendResult r = ota::prepare_send(*s, OTA_CMD_ERASE);
        const QByteArray f = frameOf(*s, r);
        QCOMPARE(f.size(), ota::kEraseFrameLen);
        QCOMPARE(f.left(3), QByteArray::fromHex("030600"));
        // Command k erases base + k × 0x1000, so each one covers one 4 KiB sector.
        QCOMPARE(le32(f, 3), base + uint32_t(k) * 0x1000u);
        QCOMPARE(r.eraseProgress, progress.at(k));

        const bool last = k == progress.size() - 1;
        const ota::ReplyResult reply = deliver(*s, replyBytes(OTA_CMD_ERASE, 0, 2));
        QVERIFY(reply.accepted);
        QCOMPARE(reply.eraseDone, last);
        // Only the reply to the final command moves the state from the erase step to the write
        // step. Earlier replies keep it erasing.
        QCOMPARE(int(s->uart_ota_state), last ? int(ota::StepWrite) : int(ota::StepErase));
    }
    // The sector counter equals the number of erase commands sent.
    QCOMPARE(s->earse_sector, uint32_t(progress.size()));
}

// One data phase: packets are built until their replies say the image is
// covered.
void tst_OtaFrames::dataPhase_data() {
    // count is the number of packets in the phase and lastLen is the length of the final frame.
    // progressTail holds the progress values of the last packets, in order.
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("packetLen");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("lastLen");
    QTest::addColumn<QList<int>>("progressTail");  // progress of the last packets, in order

    // 1000 bytes in packets of 503: the second packet carries 497 bytes, so its frame is 9 + 497 =
    // 506 long.
    QTest::newRow("1000 @512") << 1000 << 512 << 2 << 506 << QList<int>{50, 100};
    // 18 × 55 = 990 bytes give 99; the last computes 104, limited to 100.
    QTest::newRow("1000 @64") << 1000 << 64 << 19 << 19 << QList<int>{99, 100};
    QTest::newRow("1006 @512, exact") << 1006 << 512 << 2 << 512 << QList<int>{50, 100};
    QTest::newRow("110 @64, exact") << 110 << 64 << 2 << 64 << QList<int>{50, 100};
    // A single 1-byte packet gives a 10-byte frame, and 1 × 55 × 100 / 1 caps at 100.
    QTest::newRow("1 @64") << 1 << 64 << 1 << 10 << QList<int>{100};
    // An empty image still sends one header-only frame with no progress. That one reply ends the
    // phase.
    QTest::newRow("0 @512, header only") << 0 << 512 << 1 << 9 << QList<int>{-1};
}

void tst_OtaFrames::dataPhase() {
    QFETCH(int, imageSize);
    QFETCH(int, packetLen);
    QFETCH(int, count);
    QFETCH(int, lastLen);
    QFETCH(QList<int>, progressTail);

    const uint32_t base = 0x8000u;
    // Payload bytes per packet: for example 512 − 9 = 503, or 64 − 9 = 55.
    const int cap = packetLen - ota::kDataHeaderLen;
    auto s = makeState(imageSize, packetLen, 7);
    s->baseaddr = base;
    s->uart_ota_state = ota::StepWrite;

    LogCapture log;
    QList<int> lens;
    QList<int> progress;
    QByteArray payloads;
    // A bound well past the expected count, so a phase that never ends fails.
    for (int k = 0; k < count + 3 && (s->uart_ota_state & ota::kStepMask) == ota::StepWrite; ++k) {
        s->uart_ota_state |= ota::kAwaitingBit;
        const ota::SendResult r = ota::prepare_send(*s, OTA_CMD_DATA);
        const QByteArray f = frameOf(*s, r);
        QCOMPARE(f.at(0), '\x05');
        QCOMPARE(int(le16(f, 1)), packetLen);
        // Packet k targets base + k × capacity, so the addresses run contiguously over the image.
        QCOMPARE(le32(f, 3), base + uint32_t(k) * uint32_t(cap));
        QCOMPARE(int(le16(f, 7)), cap);
        lens << r.length;
        progress << r.writeProgress;
        payloads += f.mid(ota::kDataHeaderLen);
        QVERIFY(deliver(*s, replyBytes(OTA_CMD_DATA, 0, 2)).accepted);
    }

    // The phase must have ended in the reset step, not merely hit the loop bound.
    QCOMPARE(int(s->uart_ota_state), int(ota::StepReset));
    QCOMPARE(lens.size(), count);
    for (int k = 0; k + 1 < count; ++k) {
        QCOMPARE(lens.at(k), packetLen);
    }
    QCOMPARE(lens.last(), lastLen);
    QCOMPARE(progress.mid(count - progressTail.size()), progressTail);
    // All the payloads put together must reproduce the image exactly, with no gaps, overlaps or
    // padding.
    QCOMPARE(payloads, s->firmwareImage);
    // The index counts packets that carried data, so it stays at 0 for the empty image.
    QCOMPARE(s->ota_send_data_index, uint32_t(imageSize == 0 ? 0 : count));
}

// Counts no upgrade reaches, as a caller out of step with its image could
// pass them: defined, never a wrapped product passed off as progress.
void tst_OtaFrames::progressAtTheLimits_data() {
    // The erase rows pass sectors sent and image length; capacity is not used for them.
    QTest::addColumn<bool>("erase");  // erase_progress, else write_progress
    QTest::addColumn<uint>("count");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("imageLen");
    QTest::addColumn<int>("expected");

    const uint most = std::numeric_limits<uint32_t>::max();
    const int biggest = std::numeric_limits<int>::max();
    QTest::newRow("erase: none sent") << true << 0u << 0 << 100 << 0;
    QTest::newRow("erase: one sector, whole") << true << 1u << 0 << 4096 << 100;
    // 6000 × 4096 far exceeds a 1-byte image. Erase never caps an overshoot at 100 in these rows;
    // it leaves the bar at -1.
    QTest::newRow("erase: 6000 sectors of 1 byte") << true << 6000u << 0 << 1 << -1;
    // 2^20 × 4096 is 2^32, which is 0 in 32 bits. The result must still be -1, not 0.
    QTest::newRow("erase: 2^20 sectors, product wraps to 0") << true << (1u << 20) << 0 << 100 << -1;
    QTest::newRow("erase: most sectors") << true << most << 0 << 1 << -1;
    QTest::newRow("erase: most sectors, largest image") << true << most << 0 << biggest << -1;
    QTest::newRow("erase: empty image") << true << 1u << 0 << 0 << -1;
    QTest::newRow("erase: negative length") << true << 1u << 0 << -4096 << -1;

    // The write rows pass packets sent, the payload capacity and the image length.
    QTest::newRow("write: none sent") << false << 0u << 503 << 1000 << 0;
    QTest::newRow("write: last packet") << false << 2u << 503 << 1000 << 100;
    // The last packet, 2 × 503 = 1006 ≥ 1000, caps to 100. A third packet starts beyond the image
    // and gives -1.
    QTest::newRow("write: one past the last") << false << 3u << 503 << 1000 << -1;
    QTest::newRow("write: 50000 packets of 1 byte") << false << 50000u << 503 << 1 << -1;
    QTest::newRow("write: most packets") << false << most << 503 << 1000 << -1;
    QTest::newRow("write: most packets, largest both") << false << most << biggest << biggest << -1;
    QTest::newRow("write: one packet, largest both") << false << 1u << biggest << biggest << 100;
    // A capacity of zero or below never yields progress.
    QTest::newRow("write: capacity 0") << false << 1u << 0 << 1000 << -1;
    QTest::newRow("write: negative capacity") << false << 1u << -9 << 1000 << -1;
    QTest::newRow("write: empty image") << false << 0u << 503 << 0 << -1;
}

// Calls the progress helpers directly, with no state, so the rows can reach counts that no real
// phase produces.
void tst_OtaFrames::progressAtTheLimits() {
    QFETCH(bool, erase);
    QFETCH(uint, count);
    QFETCH(int, capacity);
    QFETCH(int, imageLen);
    QFETCH(int, expected);

    const int value = erase ? ota::erase_progress(count, imageLen)
                            : ota::write_progress(count, capacity, imageLen);
    QCOMPARE(value, expected);
}

// Ten bytes with 64-byte packets against a device at 0x8000, tick by tick.
void tst_OtaFrames::exchangeOf10Bytes() {
    // The 10-byte image fits in a single packet of capacity 55. That gives one data exchange and a
    // 19-byte frame.
    auto s = makeState(10, 64, 3);
    const QByteArray image = s->firmwareImage;
    // The checksum is computed here from seed 0 over the image. It is then laid out little-endian
    // to match the tail of the reset frame.
    const uint32_t check = ota::crc32_step(0, reinterpret_cast<const uint8_t *>(image.constData()), 10);
    QByteArray checkBytes;
    for (int i = 0; i < 4; ++i) {
        checkBytes.append(static_cast<char>(check >> (8 * i)));
    }

    // One round: the command the tick must choose, the exact frame built for it, the reply
    // delivered, and the step the state must reach afterwards.
    struct Exchange {
        int command;
        QByteArray sent;
        QByteArray reply;
        int stepAfter;
    };
    // Each accepted reply advances the step by one, from 3 to 7. The ten image bytes follow the
    // data header directly, and the reset frame's length field reads 0x0a.
    const QList<Exchange> script = {
        {1, QByteArray::fromHex("010000"), QByteArray::fromHex("ee01eeee00800000"), 3},
        {2, QByteArray::fromHex("020600"), QByteArray::fromHex("ee02eeee01000200"), 4},
        {3, QByteArray::fromHex("03060000800000"), QByteArray::fromHex("ee03eeeeeeeeeeeeee"), 5},
        {5, QByteArray::fromHex("054000008000003700") + image, QByteArray::fromHex("ee05"), 6},
        {9, QByteArray::fromHex("0908000a000000") + checkBytes, QByteArray::fromHex("ee09"), 7},
    };

    LogCapture log;
    ota::start(*s);
    for (const Exchange &e : script) {
        // Each tick must ask for a send, and it chooses the command. prepare_send is always called
        // with that choice.
        const ota::TickResult tick = ota::decide_tick(*s);
        QCOMPARE(int(tick.action), int(ota::TickAction::Send));
        QCOMPARE(tick.command, e.command);
        const ota::SendResult r = ota::prepare_send(*s, tick.command);
        QCOMPARE(frameOf(*s, r), e.sent);
        QVERIFY(deliver(*s, e.reply).accepted);
        QCOMPARE(int(s->uart_ota_state), e.stepAfter);
    }
    // Only the base address is checked; the sector and index counters are not.
    QCOMPARE(s->baseaddr, 0x8000u);
    // Once the reset reply is accepted, the next tick ends the run successfully instead of
    // sending.
    QCOMPARE(int(ota::decide_tick(*s).action), int(ota::TickAction::StopSuccess));

    // The first send shows the awaited mark set by its tick.
    QVERIFY(log.contains("[log] send cmd:0x11\r\n"));
    QVERIFY(log.contains("[log] version:20001\r\n"));
    // The one data frame: 9 header bytes plus 10 image bytes.
    QVERIFY(log.contains(sendLenLine(19)));
    // Base address and version frames are both 3 bytes; the second is the version.
    const int first = log.indexOf(sendLenLine(3));
    const int second = log.indexOf(sendLenLine(3), first + 1);
    QVERIFY(first >= 0 && second > first);
    QVERIFY2(log.lines().at(first + 1).contains("010000"), qPrintable(log.lines().at(first + 1)));
    QVERIFY2(log.lines().at(second + 1).contains("020600"), qPrintable(log.lines().at(second + 1)));
}

// Runs the slots without a GUI application, since only QObject and the test framework are needed.
QTEST_GUILESS_MAIN(tst_OtaFrames)
#include "tst_otaframes.moc"
