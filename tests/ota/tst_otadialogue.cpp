// The dialogue of an upgrade: how a reply burst is kept and read, what each
// timer tick decides, how long a reply is waited for, and whole upgrades
// driven by the core against an in-test device.

#include <QTest>
#include <algorithm>

#include "ota/crc32.h"
#include "ota/otaengine.h"
#include "otatestutil.h"
#include "testsupport.h"

using namespace otatest;

namespace {

// The line the core logs when a reply's code belongs to no step; `replies` expects it exactly once
// in rows that name it and never in the others.
const QString kDefaultLine = QStringLiteral("[log] default cmd recb\r\n");

// A device that answers every frame at once and records what it was asked to do.
struct FakeDevice {
    // Clean answers each frame once; StrayReplies wraps every erase and data answer in unrelated
    // bursts; NoisyAsks gives a code-0 reply to the first base-address, version and reset frame.
    enum Mode { Clean, StrayReplies, NoisyAsks };

    // Announced in the base-address answer. `wholeUpgrade` expects it to end up in `baseaddr` and
    // to start every erased sector and written packet address.
    uint32_t base = 0;
    Mode mode = Clean;
    QList<uint32_t> erased;
    // Read from bytes 3 to 6 of each data frame, little-endian, so the order and spacing of packet
    // addresses can be compared.
    QList<uint32_t> packetAddrs;  // packets that carried payload
    // Everything after the header of each data frame, joined in order. It must equal the firmware
    // image byte for byte.
    QByteArray payloads;
    // Data frames no longer than the header. `wholeUpgrade` expects exactly one for an empty image
    // and none otherwise.
    int headerOnly = 0;
    // Questions received per command code, indexed by the first byte of the frame.
    int asks[10] = {};
    // Starts at the largest value so that an upgrade that never sends a reset frame cannot match
    // any image size.
    uint32_t resetLen = 0xFFFFFFFF;
    uint32_t resetCheck = 0;

    // The bursts sent back for one frame, in order.
    QList<QByteArray> answer(const QByteArray &frame) {
        // The first byte of a frame is its command code; reading it through `uint8_t` keeps it in
        // 0..255.
        const int code = static_cast<uint8_t>(frame.at(0));
        // Codes 10 and up are not counted, which keeps the index inside `asks`.
        if (code >= 0 && code < 10) {
            ++asks[code];
        }
        QList<QByteArray> out;
        switch (code) {
            case OTA_CMD_BASEADDR:
            case OTA_CMD_VERSION:
            case OTA_CMD_RESET:
                // A garbled first answer to each question: the tool must ask again.
                if (mode == NoisyAsks && asks[code] == 1) {
                    // Code 0 is no step's code, so the asking step clears its mark and the next
                    // tick sends the same question again. Each question is therefore asked twice
                    // in this mode.
                    return {replyBytes(0, 0, 8)};
                }
                if (code == OTA_CMD_RESET) {
                    // The reset frame carries the image length at offset 3 and the check value at
                    // offset 7, both little-endian.
                    resetLen = le32(frame, 3);
                    resetCheck = le32(frame, 7);
                }
                // Eight bytes, because a value is read from bytes 4 to 7; the `replies` rows show
                // that a 7-byte code-1 or code-2 reply is ignored.
                out << replyBytes(code, code == OTA_CMD_BASEADDR ? base : 0x00010203u, 8);
                break;
            case OTA_CMD_ERASE:
                // The erase frame's sector address sits where the data frame's packet address
                // does.
                erased << le32(frame, 3);
                // Four bytes is enough for an erase answer, which is read by its code alone.
                out << replyBytes(code, 0, 4);
                break;
            case OTA_CMD_DATA:
                // A frame of exactly the header length carries no payload; this happens only for
                // an empty image.
                if (frame.size() == ota::kDataHeaderLen) {
                    ++headerOnly;
                } else {
                    packetAddrs << le32(frame, 3);
                    payloads += frame.mid(ota::kDataHeaderLen);
                }
                // Two bytes, first byte and code, are the shortest reply the core accepts for a
                // data answer.
                out << replyBytes(code, 0, 2);
                break;
            default:
                break;
        }
        // Replies to other commands, and noise, around the real answer while the
        // image is being erased and written: none of it may move the dialogue.
        if (mode == StrayReplies && (code == OTA_CMD_ERASE || code == OTA_CMD_DATA)) {
            // After both prepends the order is: code 4, a base-address reply announcing
            // 0xBAD00000, then the real answer. `wholeUpgrade` then proves that `baseaddr` was
            // never overwritten by these.
            out.prepend(replyBytes(OTA_CMD_BASEADDR, 0xBAD00000u, 8));
            out.prepend(replyBytes(4, 0, 8));
            // Trailing noise: another base address, code 7, and a two-byte reset answer that
            // arrives while the reset step is not outstanding.
            out << replyBytes(OTA_CMD_BASEADDR, 0xBAD00000u, 8) << replyBytes(7, 0, 8)
                << replyBytes(OTA_CMD_RESET, 0, 2);
        }
        return out;
    }
};

}  // namespace

// Registers `Mode` so that it can be used as a QTest data column in `wholeUpgrade_data`.
Q_DECLARE_METATYPE(FakeDevice::Mode)

class tst_OtaDialogue : public QObject {
    Q_OBJECT

private slots:
    void storeBurst_data();
    void storeBurst();
    void replies_data();
    void replies();
    void ticks_data();
    void ticks();
    void waitRunsOut_data();
    void waitRunsOut();
    void replyRestartsWait();
    void wholeUpgrade_data();
    void wholeUpgrade();
};

void tst_OtaDialogue::storeBurst_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("kept");

    // A burst is kept whole up to 1000 bytes, and anything longer is cut to 1000. For example,
    // 70000 bytes in gives 1000 kept.
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("999") << 999 << 999;
    QTest::newRow("1000") << 1000 << 1000;
    QTest::newRow("1001") << 1001 << 1000;
    QTest::newRow("70000") << 70000 << 1000;
}

void tst_OtaDialogue::storeBurst() {
    QFETCH(int, size);
    QFETCH(int, kept);

    auto s = makeState();
    // Prefilling with 0xEE makes the part beyond the kept bytes recognisable afterwards.
    std::fill(std::begin(s->ota_recv_buf), std::end(s->ota_recv_buf), uint8_t(0xEE));
    QByteArray burst(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // Varying byte values, so that a copy landing at the wrong offset would not match.
        burst[i] = static_cast<char>(i % 251);
    }
    QCOMPARE(int(ota::store_burst(*s, burst)), kept);
    // The whole receive buffer is copied so that both the stored prefix and the untouched tail can
    // be checked.
    const QByteArray buf(reinterpret_cast<const char *>(s->ota_recv_buf), ota::kRecvBufSize);
    QCOMPARE(buf.left(kept), burst.left(kept));
    // The buffer is not cleared between replies: the rest is what was there.
    QCOMPARE(buf.mid(kept), QByteArray(ota::kRecvBufSize - kept, '\xEE'));
}

// Every row first leaves in the receive buffer a long burst with the answer
// the step waits for (code 1 announcing 0xDEADBEEF outside the steps that
// send), so a reply read past its own length would act on it.
void tst_OtaDialogue::replies_data() {
    // The low nibble is the step (`kStepMask`). The ticks rows show that 0x10 is the mark a
    // sending tick sets while a reply is awaited.
    QTest::addColumn<uint>("before");  // uart_ota_state
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<uint>("sector");
    QTest::addColumn<uint>("index");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<uint>("after");
    QTest::addColumn<uint>("baseAfter");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("eraseDone");
    QTest::addColumn<QString>("line");  // a line the reply must log, or none

    // Rows that expect `b` back check that the reply left `baseaddr` alone.
    const uint b = 0x1000;  // baseaddr before every row
    // `eraseDone` defaults to false, and `line` to empty, meaning no particular log line is
    // required.
    auto row = [](const char *name, uint before, int size, uint sector, uint index,
                  const QByteArray &reply, uint after, uint baseAfter, bool accepted,
                  bool eraseDone = false, const QString &line = QString()) {
        QTest::newRow(name) << before << size << sector << index << reply << after << baseAfter
                            << accepted << eraseDone << line;
    };

    // Answers to the command outstanding.
    row("1: code 1", 0x11, 1000, 0, 0, replyBytes(1, 0x8000), 3, 0x8000, true, false,
        "[log] baseaddr:8000\r\n");
    row("1: code 1, long burst", 0x11, 1000, 0, 0, replyBytes(1, 0x08004000, 40), 3, 0x08004000,
        true, false, "[log] baseaddr:8004000\r\n");
    row("3: code 2", 0x13, 1000, 0, 0, replyBytes(2, 0x0206), 4, b, true, false,
        "[log] version:206\r\n");
    // 4097 bytes need two 4096-byte sectors. After one erase the step stays 4; once the sector
    // count reaches 2 it moves to 5 and reports `eraseDone`. An empty image counts as covered
    // after one sector.
    row("4: code 3, image not covered", 0x14, 4097, 1, 0, replyBytes(3, 0, 2), 4, b, true);
    row("4: code 3, image covered", 0x14, 4097, 2, 0, replyBytes(3, 0, 2), 5, b, true, true);
    row("4: code 3, empty image", 0x14, 0, 1, 0, replyBytes(3, 0, 2), 5, b, true, true);
    // `index` counts packets already built. With one sent, the 1000-byte image still has bytes
    // left and the step stays 5; with two it is covered and the step moves to 6.
    row("5: code 5, image not covered", 0x15, 1000, 0, 1, replyBytes(5, 0, 2), 5, b, true);
    row("5: code 5, image covered", 0x15, 1000, 0, 2, replyBytes(5, 0, 2), 6, b, true);
    row("5: code 5, empty image", 0x15, 0, 1, 0, replyBytes(5, 0, 2), 6, b, true);
    row("6: code 9", 0x16, 1000, 1, 2, replyBytes(9, 0, 2), 7, b, true);

    // Too short to carry a code, or a value: ignored whatever the buffer holds.
    row("1: empty burst", 0x11, 1000, 0, 0, QByteArray(), 0x11, b, false);
    row("1: one byte", 0x11, 1000, 0, 0, QByteArray("\x01", 1), 0x11, b, false);
    row("1: code 1 in 7 bytes", 0x11, 1000, 0, 0, replyBytes(1, 0x8000, 7), 0x11, b, false);
    row("3: code 2 in 7 bytes", 0x13, 1000, 0, 0, replyBytes(2, 0x0206, 7), 0x13, b, false);
    row("4: one byte", 0x14, 4097, 2, 0, QByteArray("\x03", 1), 0x14, b, false);
    row("5: empty burst", 0x15, 1000, 1, 2, QByteArray(), 0x15, b, false);
    row("6: one byte", 0x16, 1000, 1, 2, QByteArray("\x09", 1), 0x16, b, false);
    row("0: code 1 in 7 bytes", 0x10, 1000, 0, 0, replyBytes(1, 0x8000, 7), 0x10, b, false);
    row("8: one byte", 0x18, 1000, 0, 0, QByteArray("\x01", 1), 0x18, b, false);

    // A code of no step while asking: the mark is cleared so the question is asked again.
    row("1: code 4", 0x11, 1000, 0, 0, replyBytes(4, 0, 2), 1, b, true, false, kDefaultLine);
    row("3: code 0", 0x13, 1000, 0, 0, replyBytes(0, 0, 2), 3, b, true, false, kDefaultLine);
    row("3: code 7 with a value", 0x13, 1000, 0, 0, replyBytes(7, 0x8000, 8), 3, b, true, false,
        kDefaultLine);
    row("6: code 10", 0x16, 1000, 1, 2, replyBytes(10, 0, 2), 6, b, true, false, kDefaultLine);
    row("6: code 255", 0x16, 1000, 1, 2, replyBytes(255, 0, 2), 6, b, true, false, kDefaultLine);

    // ... but not while erasing or writing: a resent command would address a
    // sector or packet past the image.
    row("4: code 4, image covered", 0x14, 4097, 2, 0, replyBytes(4, 0, 2), 0x14, b, false);
    row("4: code 0", 0x14, 4097, 1, 0, replyBytes(0, 0, 8), 0x14, b, false);
    row("5: code 6, image covered", 0x15, 1000, 1, 2, replyBytes(6, 0, 2), 0x15, b, false);
    row("5: code 8", 0x15, 1000, 1, 1, replyBytes(8, 0, 2), 0x15, b, false);
    row("5: code 255", 0x15, 1000, 1, 1, replyBytes(255, 0, 2), 0x15, b, false);

    // Another step's code during an upgrade is ignored.
    row("5: code 1", 0x15, 1000, 1, 1, replyBytes(1, 0x8000), 0x15, b, false);
    row("4: code 5", 0x14, 4097, 1, 0, replyBytes(5, 0, 2), 0x14, b, false);
    row("4: code 2", 0x14, 4097, 1, 0, replyBytes(2, 0x0206), 0x14, b, false);
    row("3: code 9", 0x13, 1000, 0, 0, replyBytes(9, 0, 2), 0x13, b, false);
    row("6: code 1", 0x16, 1000, 1, 2, replyBytes(1, 0x8000), 0x16, b, false);
    row("1: code 3", 0x11, 0, 1, 0, replyBytes(3, 0, 2), 0x11, b, false);
    row("1: code 9", 0x11, 1000, 0, 0, replyBytes(9, 0, 2), 0x11, b, false);

    // Nothing outstanding during an upgrade: even the step's own code is ignored.
    row("1, not awaited: code 1", 0x01, 1000, 0, 0, replyBytes(1, 0x8000), 0x01, b, false);
    row("1, not awaited: code 4", 0x01, 1000, 0, 0, replyBytes(4, 0, 2), 0x01, b, false);
    row("5, not awaited: code 5", 0x05, 1000, 1, 2, replyBytes(5, 0, 2), 0x05, b, false);
    row("7: code 9", 0x17, 1000, 1, 2, replyBytes(9, 0, 2), 0x17, b, false);
    row("7: code 4", 0x17, 1000, 1, 2, replyBytes(4, 0, 2), 0x17, b, false);

    // Idle steps: the reply acts by its code alone.
    row("0: code 1", 0x00, 1000, 0, 0, replyBytes(1, 0x8000), 3, 0x8000, true, false,
        "[log] baseaddr:8000\r\n");
    row("2, marked: code 1", 0x12, 1000, 0, 0, replyBytes(1, 0x8000), 3, 0x8000, true);
    row("8: code 1", 0x08, 1000, 0, 0, replyBytes(1, 0x8000), 3, 0x8000, true);
    row("2: code 2", 0x02, 1000, 0, 0, replyBytes(2, 0x0206), 4, b, true, false,
        "[log] version:206\r\n");
    row("0: code 3, empty image", 0x00, 0, 0, 0, replyBytes(3, 0, 2), 5, b, true, true);
    row("2, marked: code 3, not covered", 0x12, 1000, 0, 0, replyBytes(3, 0, 2), 2, b, true);
    row("8, marked: code 5, covered", 0x18, 1000, 0, 2, replyBytes(5, 0, 2), 6, b, true);
    row("8, marked: code 9", 0x18, 1000, 0, 0, replyBytes(9, 0, 2), 7, b, true);
    row("8, marked: code 4", 0x18, 1000, 0, 0, replyBytes(4, 0, 2), 8, b, true, false,
        kDefaultLine);
    row("0: code 0", 0x00, 1000, 0, 0, replyBytes(0, 0, 2), 0, b, true, false, kDefaultLine);
}

void tst_OtaDialogue::replies() {
    QFETCH(uint, before);
    QFETCH(int, imageSize);
    QFETCH(uint, sector);
    QFETCH(uint, index);
    QFETCH(QByteArray, reply);
    QFETCH(uint, after);
    QFETCH(uint, baseAfter);
    QFETCH(bool, accepted);
    QFETCH(bool, eraseDone);
    QFETCH(QString, line);

    auto s = makeState(imageSize);
    s->uart_ota_state = static_cast<uint8_t>(before);
    s->baseaddr = 0x1000;
    s->earse_sector = sector;
    s->ota_send_data_index = index;
    s->ota_tick = 17;
    // The code each step waits for, indexed by step. Steps that send nothing get code 1, so a
    // stale value would reach `baseaddr`.
    const int awaitedCode[16] = {1, 1, 1, 2, 3, 5, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Sixteen bytes carrying 0xDEADBEEF stay in the buffer. A reply read past its own length would
    // set `baseaddr` to that value, which `baseAfter` catches.
    ota::store_burst(*s, replyBytes(awaitedCode[before & ota::kStepMask], 0xDEADBEEF, 16));

    LogCapture log;
    const ota::ReplyResult r = deliver(*s, reply);

    QCOMPARE(uint(s->uart_ota_state), after);
    QCOMPARE(s->baseaddr, baseAfter);
    QCOMPARE(r.accepted, accepted);
    QCOMPARE(r.eraseDone, eraseDone);
    // Counters move only when frames are built.
    QCOMPARE(s->earse_sector, sector);
    QCOMPARE(s->ota_send_data_index, index);
    QCOMPARE(s->ota_tick, uint16_t(17));

    // The first log line of every reply reports the received length, including 0 for an empty
    // burst.
    QCOMPARE(log.lines().value(0), QString("[log] recv len:%1 data: ").arg(reply.size()));
    if (!line.isEmpty()) {
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('|')));
    }
    // The default line is counted separately so that rows naming another line also prove it was
    // absent.
    QCOMPARE(log.count(kDefaultLine), line == kDefaultLine ? 1 : 0);
}

void tst_OtaDialogue::ticks_data() {
    QTest::addColumn<uint>("before");
    QTest::addColumn<uint>("tickBefore");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("command");
    QTest::addColumn<uint>("after");
    QTest::addColumn<uint>("tickAfter");
    QTest::addColumn<QStringList>("lines");

    // Actions are carried as ints because the data columns are plain ints.
    const int none = int(ota::TickAction::None);
    const int send = int(ota::TickAction::Send);
    const int success = int(ota::TickAction::StopSuccess);
    const int failure = int(ota::TickAction::StopFailure);
    const QString check = QStringLiteral("[log] check cmd 0\r\n");

    // No reply awaited: the mark is set in every step, and the count starts afresh.
    QTest::newRow("step 0") << 0x00u << 5u << none << 0 << 0x10u << 0u << QStringList{check};
    QTest::newRow("step 1") << 0x01u << 37u << send << 1 << 0x11u << 0u << QStringList{check};
    QTest::newRow("step 2") << 0x02u << 5u << none << 0 << 0x12u << 0u
                            << QStringList{check, "[log] ota success\r\n"};
    QTest::newRow("step 3") << 0x03u << 0u << send << 2 << 0x13u << 0u << QStringList{check};
    QTest::newRow("step 4") << 0x04u << 0u << send << 3 << 0x14u << 0u << QStringList{check};
    QTest::newRow("step 5") << 0x05u << 0u << send << 5 << 0x15u << 0u << QStringList{check};
    QTest::newRow("step 6") << 0x06u << 0u << send << 9 << 0x16u << 0u << QStringList{check};
    QTest::newRow("step 7") << 0x07u << 0u << success << 0 << 0x17u << 0u << QStringList{check};
    QTest::newRow("step 8") << 0x08u << 0u << none << 0 << 0x18u << 0u << QStringList{check};
    QTest::newRow("step 9") << 0x09u << 0u << none << 0 << 0x19u << 0u << QStringList{check};
    QTest::newRow("step 15") << 0x0Fu << 0u << none << 0 << 0x1Fu << 0u << QStringList{check};

    // A reply awaited: ticks seeing 0..59 wait, the one seeing 60 gives up.
    QTest::newRow("waiting, sees 0") << 0x11u << 0u << none << 0 << 0x11u << 1u << QStringList{};
    QTest::newRow("waiting, sees 59") << 0x14u << 59u << none << 0 << 0x14u << 60u << QStringList{};
    QTest::newRow("step 1 gives up") << 0x11u << 60u << failure << 0 << 0x11u << 61u
                                     << QStringList{"[log] uart_ota_state 11\r\n"};
    QTest::newRow("step 4 gives up") << 0x14u << 60u << failure << 0 << 0x14u << 61u
                                     << QStringList{"[log] uart_ota_state 14\r\n"};
    QTest::newRow("step 6 gives up: success") << 0x16u << 60u << success << 0 << 0x16u << 61u
                                              << QStringList{"[log] uart_ota_state 16\r\n"};
    QTest::newRow("step 3, long past") << 0x13u << 1000u << failure << 0 << 0x13u << 1001u
                                       << QStringList{"[log] uart_ota_state 13\r\n"};
}

void tst_OtaDialogue::ticks() {
    QFETCH(uint, before);
    QFETCH(uint, tickBefore);
    QFETCH(int, action);
    QFETCH(int, command);
    QFETCH(uint, after);
    QFETCH(uint, tickAfter);
    QFETCH(QStringList, lines);

    auto s = makeState(1000);
    s->uart_ota_state = static_cast<uint8_t>(before);
    s->ota_tick = static_cast<uint16_t>(tickBefore);
    // Counters are set to 1 so that a tick that touched them would fail the checks at the end.
    s->earse_sector = 1;
    s->ota_send_data_index = 1;

    LogCapture log;
    const ota::TickResult r = ota::decide_tick(*s);

    QCOMPARE(int(r.action), action);
    if (action == int(ota::TickAction::Send)) {
        QCOMPARE(r.command, command);
    }
    QCOMPARE(uint(s->uart_ota_state), after);
    QCOMPARE(uint(s->ota_tick), tickAfter);
    QCOMPARE(log.lines(), lines);
    // A tick only decides; frames and counters are the sender's.
    QCOMPARE(s->earse_sector, 1u);
    QCOMPARE(s->ota_send_data_index, 1u);
}

// After the sending tick, 60 ticks wait and the 61st gives up.
void tst_OtaDialogue::waitRunsOut_data() {
    QTest::addColumn<uint>("step");
    QTest::addColumn<int>("outcome");

    const int failure = int(ota::TickAction::StopFailure);
    QTest::newRow("step 1") << 1u << failure;
    QTest::newRow("step 3") << 3u << failure;
    QTest::newRow("step 4") << 4u << failure;
    QTest::newRow("step 5") << 5u << failure;
    // The device may reset without answering the reset command.
    QTest::newRow("step 6") << 6u << int(ota::TickAction::StopSuccess);
}

void tst_OtaDialogue::waitRunsOut() {
    QFETCH(uint, step);
    QFETCH(int, outcome);

    auto s = makeState(1000);
    s->uart_ota_state = static_cast<uint8_t>(step);
    // A stale count of 500 must not cut the wait short: the sending tick resets it to 0, so
    // exactly 60 ticks wait.
    s->ota_tick = 500;  // left over from an earlier wait
    LogCapture log;
    QCOMPARE(int(ota::decide_tick(*s).action), int(ota::TickAction::Send));
    for (int n = 1; n <= 60; ++n) {
        const ota::TickResult r = ota::decide_tick(*s);
        QVERIFY2(r.action == ota::TickAction::None, qPrintable(QString("tick %1").arg(n)));
    }
    QCOMPARE(int(ota::decide_tick(*s).action), outcome);
    // The give-up line names the marked state, such as "15" for step 5, and appears exactly once.
    QCOMPARE(log.count(QString("[log] uart_ota_state %1\r\n").arg(0x10 | step, 0, 16)), 1);
}

// A reply on the last waiting tick is in time, and the next command gets a
// full wait of its own.
void tst_OtaDialogue::replyRestartsWait() {
    // 8193 bytes need three sectors, so the first two erase answers keep the step at `StepErase`.
    auto s = makeState(8193);
    s->uart_ota_state = ota::StepErase;
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        const ota::TickResult sent = ota::decide_tick(*s);
        QCOMPARE(int(sent.action), int(ota::TickAction::Send));
        QCOMPARE(sent.command, int(OTA_CMD_ERASE));
        ota::prepare_send(*s, sent.command);
        for (int n = 1; n <= 60; ++n) {
            // After 60 waiting ticks the count is at its limit, yet a reply arriving now is still
            // accepted and clears the mark.
            QCOMPARE(int(ota::decide_tick(*s).action), int(ota::TickAction::None));
        }
        QVERIFY(deliver(*s, replyBytes(OTA_CMD_ERASE, 0, 2)).accepted);
        QCOMPARE(int(s->uart_ota_state), int(ota::StepErase));
    }
    // The third erase goes unanswered, so its own 60-tick wait runs out and the 61st tick fails.
    const ota::TickResult third = ota::decide_tick(*s);
    QCOMPARE(int(third.action), int(ota::TickAction::Send));
    ota::prepare_send(*s, third.command);
    for (int n = 1; n <= 60; ++n) {
        QCOMPARE(int(ota::decide_tick(*s).action), int(ota::TickAction::None));
    }
    QCOMPARE(int(ota::decide_tick(*s).action), int(ota::TickAction::StopFailure));
    // Three erases were built, and `prepare_send` alone advanced the sector count.
    QCOMPARE(s->earse_sector, 3u);
}

void tst_OtaDialogue::wholeUpgrade_data() {
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("packetLen");
    QTest::addColumn<FakeDevice::Mode>("mode");

    for (int packetLen : {512, 64}) {
        // Sizes straddle packet and sector edges: 0, 1, 4096 against 4097, and several sectors at
        // 20000. Packet length 64 forces many packets.
        for (int size : {0, 1, 55, 503, 1006, 4096, 4097, 20000}) {
            QTest::addRow("%d @%d", size, packetLen) << size << packetLen << FakeDevice::Clean;
        }
    }
    QTest::newRow("4097 @64, stray replies") << 4097 << 64 << FakeDevice::StrayReplies;
    QTest::newRow("20000 @512, stray replies") << 20000 << 512 << FakeDevice::StrayReplies;
    QTest::newRow("0 @512, stray replies") << 0 << 512 << FakeDevice::StrayReplies;
    QTest::newRow("1000 @64, garbled answers") << 1000 << 64 << FakeDevice::NoisyAsks;
}

void tst_OtaDialogue::wholeUpgrade() {
    QFETCH(int, imageSize);
    QFETCH(int, packetLen);
    QFETCH(FakeDevice::Mode, mode);

    FakeDevice device;
    device.base = 0x08004000u;
    device.mode = mode;
    auto s = makeState(imageSize, packetLen, 99);
    // Stale values from a previous run. The checks below expect addresses counted from
    // `device.base` and from zero, so none of these may carry over.
    s->baseaddr = 0x1234;  // left from an earlier device
    s->earse_sector = 77;
    s->ota_send_data_index = 88;

    LogCapture log;
    ota::start(*s);
    int sends = 0;
    bool finished = false;
    // The bound stops a dialogue that never finishes. Falling out of the loop leaves `finished`
    // false, and the check after the loop fails.
    for (int n = 0; n < 100000 && !finished; ++n) {
        const ota::TickResult tick = ota::decide_tick(*s);
        switch (tick.action) {
            case ota::TickAction::Send: {
                ++sends;
                const ota::SendResult r = ota::prepare_send(*s, tick.command);
                QVERIFY(r.length > 0);
                // Every burst is delivered before the next tick, so a tick that waits means a
                // reply was rejected.
                for (const QByteArray &burst : device.answer(frameOf(*s, r))) {
                    deliver(*s, burst);
                }
                break;
            }
            case ota::TickAction::StopSuccess:
                // Success is only expected once the reset answer has moved the step to
                // `StepResetAnswered`.
                QCOMPARE(int(s->uart_ota_state & ota::kStepMask), int(ota::StepResetAnswered));
                ota::finish(*s, ota::kStopSuccess);
                finished = true;
                break;
            case ota::TickAction::StopFailure:
                QFAIL(qPrintable(QString("gave up in state 0x%1").arg(s->uart_ota_state, 0, 16)));
                break;
            case ota::TickAction::None:
                QFAIL("a tick waited although every command was answered at once");
                break;
        }
    }
    QVERIFY(finished);
    QCOMPARE(int(s->uart_ota_state), int(ota::StepSuccess));
    QCOMPARE(s->baseaddr, device.base);

    // Payload bytes per packet once the header is taken off.
    const int cap = packetLen - ota::kDataHeaderLen;
    // At least one sector is always erased: 0 bytes gives max(1, 0) = 1 sector, and 4097 bytes
    // gives 8192 / 4096 = 2 sectors.
    const int sectors = std::max(1, (imageSize + 4095) / 4096);
    // A ceiling division. For example, 55 bytes at a 64-byte packet length fit one packet exactly
    // when `cap` is at least 55.
    const int packets = (imageSize + cap - 1) / cap;
    QList<uint32_t> expectedSectors;
    for (int k = 0; k < sectors; ++k) {
        expectedSectors << device.base + uint32_t(k) * 0x1000u;
    }
    QList<uint32_t> expectedPackets;
    for (int k = 0; k < packets; ++k) {
        expectedPackets << device.base + uint32_t(k) * uint32_t(cap);
    }
    QCOMPARE(device.erased, expectedSectors);
    QCOMPARE(device.packetAddrs, expectedPackets);
    QCOMPARE(device.headerOnly, imageSize == 0 ? 1 : 0);
    QCOMPARE(device.payloads, s->firmwareImage);
    QCOMPARE(device.resetLen, uint32_t(imageSize));
    // The reset frame must carry the check value of the whole image, starting from 0, matching
    // `tst_Crc32`'s step.
    QCOMPARE(device.resetCheck,
             ota::crc32_step(0, reinterpret_cast<const uint8_t *>(s->firmwareImage.constData()),
                        uint32_t(imageSize)));

    // The garbled first answer in NoisyAsks mode makes each of the three questions go out twice.
    const int asksEach = mode == FakeDevice::NoisyAsks ? 2 : 1;
    QCOMPARE(device.asks[OTA_CMD_BASEADDR], asksEach);
    QCOMPARE(device.asks[OTA_CMD_VERSION], asksEach);
    QCOMPARE(device.asks[OTA_CMD_RESET], asksEach);
    // Every send is a question, an erase per sector, a data frame per packet, or the single
    // header-only frame. For example, 20000 bytes needs 5 sectors, so 3 + 5 + packets + 0 sends.
    QCOMPARE(sends, 3 * asksEach + sectors + packets + device.headerOnly);
}

QTEST_GUILESS_MAIN(tst_OtaDialogue)
#include "tst_otadialogue.moc"
