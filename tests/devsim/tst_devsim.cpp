// The device simulator, driven through its pseudo-terminal by a raw POSIX
// client: the upgrade dialogue built by the protocol core, hand-made frames
// for the faults of a tool, and the faults the simulator plays itself.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

#include "ota/crc32.h"
#include "devsim/devicesim.h"
#include "ota/otaengine.h"
#include "testsupport.h"

using devsim::DeviceSimulator;
using devsim::SimOptions;
using Tweak = std::function<void(SimOptions &)>;
// Drives the device simulator over its pseudo-terminal from a raw POSIX Client, or through feed
// without a line, and checks its reports. runUpgrade plays the protocol core's tick, send and
// reply cycle for real upgrades. Hand-built frames from the cmd helpers exercise flash faults,
// which the simulator answers with a nonzero status byte. SimOptions tweaks inject reply faults
// such as silence, delay, splitting, flooding and unplugging, compared burst by burst. Tweak is
// registered as a metatype so a lambda can be a QTest data column.
Q_DECLARE_METATYPE(Tweak)

namespace {

// Every simulator here uses this base, so expected fault addresses are offsets from it: kBase +
// 0x1000 prints as 0x00009000.
constexpr uint32_t kBase = 0x8000;
constexpr uint32_t kVersion = 0x10203;
constexpr int kLoadedSilenceMs = 40;  // a reply's parts on a busy machine

// The handler replaced in initTestCase; quietDebug forwards to it and cleanupTestCase puts it
// back.
QtMessageHandler previousHandler = nullptr;

// The core logs every frame it builds; keep the test output readable.
void quietDebug(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    // Debug messages are dropped; anything else is printed only if a previous handler exists.
    if (type != QtDebugMsg && previousHandler) {
        previousHandler(type, ctx, msg);
    }
}

// The tool's end of the line, as a plain raw terminal.
class Client {
public:
    explicit Client(const std::string &path) {
        // O_NONBLOCK keeps read from stalling once poll has reported data; O_NOCTTY keeps the
        // pseudo-terminal from becoming the process's controlling terminal.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        // Raw mode stops echo, line buffering and byte translation, which would alter binary
        // frames. If tcgetattr fails the descriptor is used as it is, and a failed open leaves fd
        // at -1 for isOpen to report.
        if (fd >= 0 && ::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
    }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool isOpen() const { return fd >= 0; }

    bool send(const QByteArray &bytes) {
        // True only when a single write takes the whole buffer; a short write or -1 (for instance
        // after an unplug) gives false.
        return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // One burst as the tool takes it: the bytes up to the first silence of
    // silenceMs. Empty when nothing arrives within firstMs or the line is gone.
    QByteArray burst(int firstMs = 400, int *reads = nullptr,
                     int silenceMs = ota::kBurstSilenceMs) {
        // The first poll waits firstMs and each later one only silenceMs, so a reply sent in three
        // parts 1 ms apart with silence 40 ms returns as one burst with reads set to 3. A poll
        // timeout or error ends the burst.
        QByteArray got;
        int count = 0;
        int wait = firstMs;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) {
                break;
            }
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;  // hung up
            }
            got.append(buf, int(n));
            ++count;
            wait = silenceMs;
        }
        if (reads) {
            *reads = count;
        }
        return got;
    }

private:
    int fd = -1;
};

// Low byte first: le16(512) gives 00 02.
QByteArray le16(uint16_t v) {
    QByteArray b;
    b.append(char(v & 0xFF)).append(char(v >> 8));
    return b;
}

// Least significant byte first: le32(0x8000) gives 00 80 00 00.
QByteArray le32(uint32_t v) {
    QByteArray b;
    for (int i = 0; i < 4; ++i) {
        b.append(char((v >> (8 * i)) & 0xFF));
    }
    return b;
}

// The first byte is the command code, which the simulator's reply echoes in its second byte.
QByteArray baseCmd() {
    return QByteArray::fromHex("010000");
}
QByteArray versionCmd() {
    return QByteArray::fromHex("020600");
}
QByteArray eraseCmd(uint32_t addr) {
    return QByteArray::fromHex("030600") + le32(addr);
}
// The length field is capacity + 9, 512 for the default 503, which equals the frame size 1 + 2 + 4
// + 2 + 503. A payload shorter than capacity makes a last packet whose end the simulator finds by
// silence.
QByteArray dataCmd(uint32_t addr, const QByteArray &payload, uint16_t capacity = 503) {
    return QByteArray(1, char(OTA_CMD_DATA)) + le16(capacity + 9) + le32(addr) + le16(capacity) +
           payload;
}
// Carries the image length and its check value, as produced by checkOf.
QByteArray resetCmd(uint32_t len, uint32_t check) {
    return QByteArray::fromHex("090800") + le32(len) + le32(check);
}
// CRC from a zero start over the whole buffer; the tests compare it with the check value the
// simulator received and computed.
uint32_t checkOf(const QByteArray &bytes) {
    return ota::crc32_step(0, reinterpret_cast<const uint8_t *>(bytes.constData()),
                      uint32_t(bytes.size()));
}

// The regular reply of the simulator: lead, code, status, 0, value.
QByteArray reply(int code, uint32_t value, int status = 0) {
    // Always 8 bytes, the size deviceFaultsFound expects from every answered command.
    QByteArray b;
    b.append(char(0xA5)).append(char(code)).append(char(status)).append('\0');
    return b + le32(value);
}

SimOptions baseOptions() {
    SimOptions o;
    o.baseAddress = kBase;
    o.version = kVersion;
    return o;
}

// Runs the whole upgrade dialogue of the protocol core against the line;
// false (with a test failure) if a command goes unanswered.
bool runUpgrade(Client &client, OtaState &s) {
    // Each tick either ends with success or gives one command: prepare_send fills ota_send_buf,
    // the whole frame goes out, and one burst with the tool's default timings is stored and
    // handled. Any other action, a silent device or 100000 rounds without success returns false.
    ota::start(s);
    for (int guard = 0; guard < 100000; ++guard) {
        const ota::TickResult t = ota::decide_tick(s);
        if (t.action == ota::TickAction::StopSuccess) {
            return true;
        }
        if (t.action != ota::TickAction::Send) {
            qWarning("unexpected tick action %d in step %d", int(t.action), s.uart_ota_state);
            return false;
        }
        const ota::SendResult sent = ota::prepare_send(s, t.command);
        client.send(QByteArray(reinterpret_cast<const char *>(s.ota_send_buf), sent.length));
        const QByteArray burst = client.burst();
        if (burst.isEmpty()) {
            qWarning("no reply to command %d", t.command);
            return false;
        }
        const uint16_t kept = ota::store_burst(s, burst);
        ota::handle_reply(s, s.ota_recv_buf, kept);
    }
    return false;
}

}  // namespace

class TestDevSim : public QObject {
    Q_OBJECT

private slots:
    // Replaces the handler for the whole run so the core's per-frame debug logging stays out of
    // the output.
    void initTestCase() { previousHandler = qInstallMessageHandler(quietDebug); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void upgradeVerified_data();
    void upgradeVerified();
    void deviceFaultsFound_data();
    void deviceFaultsFound();
    void replyFaults_data();
    void replyFaults();
    void framing();
    void detachedFraming();
    void portSurvivesReopenAndLink();
    void pacing();
};

void TestDevSim::upgradeVerified_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("packetLen");
    QTest::addColumn<uint>("base");

    // The empty image still needs one erase, one data and the reset; 55 * 20 fills every 64-byte
    // packet exactly, and 4097 spills one byte into a second sector.
    QTest::newRow("empty image") << 0 << 512 << uint(kBase);
    QTest::newRow("10 bytes, 64") << 10 << 64 << uint(kBase);
    QTest::newRow("1000 bytes, 512") << 1000 << 512 << uint(kBase);
    QTest::newRow("exact multiple of 55") << 55 * 20 << 64 << uint(kBase);
    QTest::newRow("4097 bytes, other base") << 4097 << 512 << 0x08010000u;
    QTest::newRow("9000 bytes, 64") << 9000 << 64 << uint(kBase);
}

void TestDevSim::upgradeVerified() {
    QFETCH(int, size);
    QFETCH(int, packetLen);
    QFETCH(uint, base);

    SimOptions o = baseOptions();
    o.baseAddress = base;
    DeviceSimulator sim(o);
    std::string error;
    QVERIFY2(sim.start(&error), error.c_str());
    Client client(sim.slavePath());
    QVERIFY(client.isOpen());

    OtaState s;
    // OTA_LEN_MAX is the full packet length, so the payload per data packet is packetLen - 9, as
    // computed below.
    s.OTA_LEN_MAX = packetLen;
    s.firmwareImage = randomBytes(size, uint(size));
    QVERIFY(runUpgrade(client, s));
    QCOMPARE(s.baseaddr, base);
    QVERIFY(sim.waitForReset(2000));

    const int capacity = packetLen - 9;
    const devsim::SimReport r = sim.report();
    QVERIFY2(r.verified, r.reason.c_str());
    QCOMPARE(r.reason, std::string());
    QCOMPARE(r.commandCount(OTA_CMD_BASEADDR), uint64_t(1));
    QCOMPARE(r.commandCount(OTA_CMD_VERSION), uint64_t(1));
    // One erase per started 4096-byte sector and at least one: 4097 bytes give 2, an empty image
    // 1.
    QCOMPARE(r.commandCount(OTA_CMD_ERASE), uint64_t(std::max(1, (size + 4095) / 4096)));
    // One data packet per started capacity: 9000 bytes at 55 per packet give 164, an empty image
    // still 1.
    QCOMPARE(r.commandCount(OTA_CMD_DATA), uint64_t(std::max(1, (size + capacity - 1) / capacity)));
    QCOMPARE(r.commandCount(OTA_CMD_RESET), uint64_t(1));
    QCOMPARE(r.noiseBytes, uint64_t(0));
    QCOMPARE(r.errorCount, 0u);
    QCOMPARE(r.bytesWritten, uint64_t(size));
    QCOMPARE(r.imageLength, uint32_t(size));
    QCOMPARE(r.checkReceived, checkOf(s.firmwareImage));
    QCOMPARE(r.checkComputed, r.checkReceived);

    // The saved image must equal the sent firmware byte for byte, and the JSON report keys command
    // counts by their code as a string, "9" for reset.
    QTemporaryDir dir;
    const std::string saved = dir.filePath("image.bin").toStdString();
    QVERIFY(sim.saveImage(saved));
    QFile file(QString::fromStdString(saved));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), s.firmwareImage);

    const std::string json = dir.filePath("report.json").toStdString();
    QVERIFY(sim.writeReport(json));
    QFile report(QString::fromStdString(json));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QJsonObject obj = QJsonDocument::fromJson(report.readAll()).object();
    QCOMPARE(obj.value("verified").toBool(), true);
    QCOMPARE(obj.value("image_length").toInt(), size);
    QCOMPARE(obj.value("commands").toObject().value("9").toInt(), 1);
}

void TestDevSim::deviceFaultsFound_data() {
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QString>("reason");

    // Addresses in the reasons follow from kBase: 8 bytes at 0xFFC cross into 0x9000, the 5-byte
    // packet leaves 0x8005 first unwritten, and a second erase clears everything from 0x8000.
    const QByteArray ten = randomBytes(10, 1);
    QTest::newRow("write into an unerased sector")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase + 0x1000, ten),
                             resetCmd(10, checkOf(ten))}
        << "write outside erased sector at 0x00009000";
    QTest::newRow("write running past the erased sector")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase + 0xFFC, randomBytes(8, 2))}
        << "write outside erased sector at 0x00009000";
    QTest::newRow("wrong check value")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten),
                             resetCmd(10, checkOf(ten) + 1)}
        << QString("check value mismatch: received 0x%1, computed 0x%2")
               .arg(checkOf(ten) + 1, 8, 16, QChar('0'))
               .arg(checkOf(ten), 8, 16, QChar('0'));
    QTest::newRow("gap between packets")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten.left(5)),
                             dataCmd(kBase + 10, ten), resetCmd(20, 0)}
        << "image has gaps: first unwritten byte at 0x00008005";
    QTest::newRow("erased again after writing")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten), eraseCmd(kBase),
                             resetCmd(10, checkOf(ten))}
        << "image has gaps: first unwritten byte at 0x00008000";
    QTest::newRow("length shorter than written")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten),
                             resetCmd(5, checkOf(ten.left(5)))}
        << "length mismatch: image length 5, data written up to offset 10";
    QTest::newRow("overwrite") << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten),
                                                    dataCmd(kBase, ten)}
                               << "overwrite of written byte at 0x00008000";
    QTest::newRow("erase below base") << QList<QByteArray>{baseCmd(), eraseCmd(kBase - 0x1000)}
                                      << "erase below base address at 0x00007000";
    QTest::newRow("erase not aligned") << QList<QByteArray>{baseCmd(), eraseCmd(kBase + 0x100)}
                                       << "erase at 0x00008100 not sector-aligned";
    QTest::newRow("erase beyond the flash")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase + 4 * 1024 * 1024)}
        << "erase outside flash at 0x00408000";
    QTest::newRow("packet length field off")
        << QList<QByteArray>{baseCmd(), eraseCmd(kBase),
                             QByteArray::fromHex("054000") + le32(kBase) + le16(503) + ten}
        << "data frame length field 64 does not match capacity 503";
    QTest::newRow("no reset") << QList<QByteArray>{baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten)}
                              << "no reset command received";
}

void TestDevSim::deviceFaultsFound() {
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QString, reason);

    DeviceSimulator sim(baseOptions());
    QVERIFY(sim.start());
    Client client(sim.slavePath());
    QVERIFY(client.isOpen());

    // A faulty command is still answered, byte 2 carrying the device's verdict,
    // unless it addressed no flash at all: then, as on a real device, nothing
    // comes back.
    const bool outsideFlash = reason.contains("below base") || reason.contains("outside flash");
    bool sawComplaint = false;
    for (const QByteArray &f : frames) {
        QVERIFY(client.send(f));
        const QByteArray got = client.burst();
        // The range loop binds f into frames itself, so comparing addresses picks out the last
        // frame.
        if (outsideFlash && &f == &frames.last()) {
            QCOMPARE(got.size(), 0);
            sawComplaint = true;
            continue;
        }
        QCOMPARE(got.size(), 8);
        QCOMPARE(int(got[1]), int(f[0]));
        // Status byte 2 is nonzero on a rejected command; every row except the missing reset must
        // produce at least one such complaint.
        sawComplaint = sawComplaint || got[2] != 0;
    }
    QCOMPARE(sawComplaint, reason != "no reset command received");

    const devsim::SimReport r = sim.report();
    QVERIFY(!r.verified);
    // Only the text before " (command" is compared, so whatever the report appends from there on
    // does not matter.
    QCOMPARE(QString::fromStdString(r.reason).section(" (command", 0, 0), reason);
    // Every frame sent counts, including the one left unanswered.
    QCOMPARE(r.commandsTotal, uint64_t(frames.size()));
}

void TestDevSim::replyFaults_data() {
    QTest::addColumn<Tweak>("tweak");
    QTest::addColumn<QList<QByteArray>>("bursts");
    QTest::addColumn<bool>("inPieces");  // some reply must come in more than one read

    const QByteArray ten = randomBytes(10, 3);
    // Expected replies carry the base address for base and erase, the packet address for data and
    // the image's check value for reset.
    const QByteArray r1 = reply(1, kBase), r3 = reply(3, kBase), r5 = reply(5, kBase);
    const QByteArray r9 = reply(9, checkOf(ten));
    const QByteArray lead(1, char(0xA5));
    const auto withCode = [](QByteArray r, int code) {
        r[1] = char(code);
        return r;
    };

    QTest::newRow("no fault") << Tweak([](SimOptions &) {}) << QList<QByteArray>{r1, r3, r5, r9}
                              << false;
    // Counting from 1, the erase goes unanswered while later commands are answered normally.
    QTest::newRow("no reply to 2nd") << Tweak([](SimOptions &o) { o.noReplyNth = 2; })
                                     << QList<QByteArray>{r1, {}, r5, r9} << false;
    QTest::newRow("reset without answer")
        << Tweak([](SimOptions &o) { o.noReplyCodes = {OTA_CMD_RESET}; })
        << QList<QByteArray>{r1, r3, r5, {}} << false;
    QTest::newRow("no reply to erase or data") << Tweak([](SimOptions &o) {
        o.noReplyCodes = {OTA_CMD_ERASE, OTA_CMD_DATA};
    }) << QList<QByteArray>{r1, {}, {}, r9} << false;
    QTest::newRow("every reply delayed") << Tweak([](SimOptions &o) { o.replyDelayMs = 60; })
                                         << QList<QByteArray>{r1, r3, r5, r9} << false;
    QTest::newRow("3rd reply delayed") << Tweak([](SimOptions &o) {
        o.replyDelayMs = 60;
        o.replyDelayNth = 2;  // the erase below
    }) << QList<QByteArray>{r1, r3, r5, r9}
                                       << false;
    QTest::newRow("split in 3 parts") << Tweak([](SimOptions &o) {
        o.splitParts = 3;
        o.splitGapMs = 1;
    }) << QList<QByteArray>{r1, r3, r5, r9} << true;
    QTest::newRow("extra bytes") << Tweak([](SimOptions &o) { o.extraBytes = 4; })
                                 << QList<QByteArray>{r1 + QByteArray(4, 0), r3 + QByteArray(4, 0),
                                                      r5 + QByteArray(4, 0), r9 + QByteArray(4, 0)}
                                 << false;
    // The first reply shrinks to its lead byte alone.
    QTest::newRow("short reply to 1st") << Tweak([](SimOptions &o) { o.shortReplyNth = 1; })
                                        << QList<QByteArray>{lead, r3, r5, r9} << false;
    QTest::newRow("short replies") << Tweak([](SimOptions &o) { o.shortReplyAll = true; })
                                   << QList<QByteArray>{lead, lead, lead, lead} << false;
    QTest::newRow("next code to 1st") << Tweak([](SimOptions &o) { o.wrongCodeNth = 1; })
                                      << QList<QByteArray>{withCode(r1, 2), r3, r5, r9} << false;
    QTest::newRow("code 7 to 4th") << Tweak([](SimOptions &o) {
        o.wrongCodeNth = 4;
        o.wrongCode = 7;
    }) << QList<QByteArray>{r1, r3, r5, withCode(r9, 7)}
                                   << false;
    QTest::newRow("flood after 2nd reply")
        << Tweak([](SimOptions &o) { o.floodNth = 2; })
        << QList<QByteArray>{r1, r3 + QByteArray(1500, char(devsim::kFloodFill)), r5, r9} << false;
    QTest::newRow("flood instead of 1st reply") << Tweak([](SimOptions &o) {
        o.floodNth = 1;
        o.floodBytes = 1200;
        o.floodReplacesReply = true;
    }) << QList<QByteArray>{QByteArray(1200, char(devsim::kFloodFill)), r3, r5, r9}
                                                << false;
    // After the second reply the line is gone: the data and reset frames get nothing, and send may
    // fail.
    QTest::newRow("unplug after 2nd") << Tweak([](SimOptions &o) { o.unplugAfter = 2; })
                                      << QList<QByteArray>{r1, r3, {}, {}} << false;
}

// Four commands (base, erase, data, reset) under one fault; what the tool
// would see, burst by burst. The flash model is not affected by reply faults.
void TestDevSim::replyFaults() {
    QFETCH(Tweak, tweak);
    QFETCH(QList<QByteArray>, bursts);
    QFETCH(bool, inPieces);

    SimOptions o = baseOptions();
    tweak(o);
    DeviceSimulator sim(o);
    QVERIFY(sim.start());
    Client client(sim.slavePath());
    QVERIFY(client.isOpen());

    const QByteArray ten = randomBytes(10, 3);
    const QList<QByteArray> frames = {baseCmd(), eraseCmd(kBase), dataCmd(kBase, ten),
                                      resetCmd(10, checkOf(ten))};
    int replies = 0, reads = 0;
    for (int i = 0; i < frames.size(); ++i) {
        QElapsedTimer clock;
        clock.start();
        client.send(frames[i]);  // fails once the line is unplugged
        int burstReads = 0;
        // The silence is wider than the tool's: what a fault sends must come
        // whole, and a loaded machine may hold a split part back for more
        // than 5 ms without that being the simulator's doing.
        const QByteArray got =
            client.burst(bursts[i].isEmpty() ? 150 : 1000, &burstReads, kLoadedSilenceMs);
        QCOMPARE(got.toHex(), bursts[i].toHex());
        // replyDelayNth 0 delays every reply; otherwise it counts commands from 1, hence i + 1.
        const bool delayed =
            o.replyDelayMs > 0 && (o.replyDelayNth == 0 || o.replyDelayNth == i + 1);
        if (delayed) {
            QVERIFY2(clock.elapsed() >= o.replyDelayMs, qPrintable(QString::number(i)));
        }
        replies += got.isEmpty() ? 0 : 1;
        reads += burstReads;
    }
    // A reader may be late for one part or another, but not for all of them.
    if (inPieces) {
        QVERIFY2(reads > replies, qPrintable(QString::number(reads)));
    }

    const devsim::SimReport r = sim.report();
    // An unplug is the one fault here that stops the reset from being processed, so the image is
    // verified exactly when no unplug was set.
    QCOMPARE(r.unplugged, o.unplugAfter > 0);
    QCOMPARE(r.verified, o.unplugAfter == 0);
    // The two replies lost to an unplug are not counted as withheld: the unplug row expects 2
    // empty bursts yet 0 withheld, while "no reply to erase or data" expects 2.
    const uint64_t withheld =
        std::count(bursts.begin(), bursts.end(), QByteArray()) - (o.unplugAfter > 0 ? 2 : 0);
    QCOMPARE(r.repliesWithheld, withheld);
}

void TestDevSim::framing() {
    SimOptions o = baseOptions();
    o.dataIdleMs = 100;  // room for the pause inside a packet below
    DeviceSimulator sim(o);
    QVERIFY(sim.start());
    Client client(sim.slavePath());
    QVERIFY(client.isOpen());

    // Bytes that begin no command are skipped.
    client.send(QByteArray::fromHex("0007ff") + baseCmd());
    QCOMPARE(client.burst(), reply(1, kBase));
    // The three leading bytes 00 07 ff begin no command and count as noise.
    QCOMPARE(sim.report().noiseBytes, uint64_t(3));

    // An erase command cut short is dropped once the line stays quiet.
    client.send(QByteArray::fromHex("030600"));
    // Waiting twice the stale time plus 100 ms makes sure the cut frame is dropped; its 3 bytes
    // raise the noise count from 3 to 6.
    QCOMPARE(client.burst(2 * o.staleFrameMs + 100), QByteArray());
    QCOMPARE(sim.report().noiseBytes, uint64_t(6));
    client.send(eraseCmd(kBase));
    QCOMPARE(client.burst(), reply(3, kBase));

    // A full packet arriving in two pieces is one command.
    const QByteArray image = randomBytes(513, 4);
    const QByteArray first = dataCmd(kBase, image.left(503));
    client.send(first.left(200));
    // The 20 ms pause stays below dataIdleMs of 100, so both pieces still form one packet.
    QTest::qWait(20);
    client.send(first.mid(200));
    QCOMPARE(client.burst(), reply(5, kBase));

    // The last packet is shorter than its capacity: the silence ends it.
    client.send(dataCmd(kBase + 503, image.mid(503)));
    // 10 bytes at kBase + 503 in a frame announcing 503; the reply's value is the packet address.
    QCOMPARE(client.burst(), reply(5, kBase + 503));

    client.send(resetCmd(513, checkOf(image)));
    QCOMPARE(client.burst(), reply(9, checkOf(image)));
    const devsim::SimReport r = sim.report();
    QVERIFY2(r.verified, r.reason.c_str());
    // 503 + 10 bytes in two packets, and the noise count is unchanged since the cut erase.
    QCOMPARE(r.commandCount(OTA_CMD_DATA), uint64_t(2));
    QCOMPARE(r.bytesWritten, uint64_t(513));
    QCOMPARE(r.noiseBytes, uint64_t(6));
}

// The same framing without a line: the silences are given, not waited for.
void TestDevSim::detachedFraming() {
    SimOptions o = baseOptions();
    o.replyDelayMs = 30;
    o.replyDelayNth = 2;  // the erase below
    DeviceSimulator sim(o);
    QVERIFY(sim.startDetached());
    QVERIFY(!sim.start());  // one way of running at a time
    // feed takes the silence that follows the bytes and returns whatever the simulator sends in
    // that time, so no real waiting happens.
    const auto feed = [&](const QByteArray &bytes, int silenceMs) {
        const std::vector<uint8_t> out = sim.feed(
            reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()), silenceMs);
        return QByteArray(reinterpret_cast<const char *>(out.data()), int(out.size()));
    };

    // One byte of the base command with only 1 ms of silence is kept as a partial frame, and the
    // rest completes it.
    QCOMPARE(feed(QByteArray::fromHex("0007ff") + baseCmd().left(1), 1), QByteArray());
    QCOMPARE(feed(baseCmd().mid(1), 0), reply(1, kBase));
    QCOMPARE(sim.report().noiseBytes, uint64_t(3));

    // Cut short and left quiet past the stale time: noise, no reply.
    QCOMPARE(feed(QByteArray::fromHex("030600"), o.staleFrameMs), QByteArray());
    QCOMPARE(sim.report().noiseBytes, uint64_t(6));

    // The delayed reply comes only once its delay has passed.
    QCOMPARE(feed(eraseCmd(kBase), o.replyDelayMs - 1), QByteArray());
    QCOMPARE(feed({}, 1), reply(3, kBase));

    const QByteArray image = randomBytes(10, 9);
    // A silence of dataIdleMs ends the 10-byte packet that announced 503 bytes.
    QCOMPARE(feed(dataCmd(kBase, image), o.dataIdleMs), reply(5, kBase));
    QCOMPARE(feed(resetCmd(10, checkOf(image)), 0), reply(9, checkOf(image)));
    QVERIFY2(sim.report().verified, sim.report().reason.c_str());
    // The reset has already been processed, so no wait is needed.
    QVERIFY(sim.waitForReset(0));
}

void TestDevSim::portSurvivesReopenAndLink() {
    QTemporaryDir dir;
    const std::string link = dir.filePath("ttyDEVICE").toStdString();
    // A dangling link at the chosen path must be replaced by one to the slave.
    QVERIFY(::symlink("/nonexistent", link.c_str()) == 0);  // a stale link is replaced

    SimOptions o = baseOptions();
    o.linkPath = link;
    DeviceSimulator sim(o);
    std::string error;
    QVERIFY2(sim.start(&error), error.c_str());
    QCOMPARE(QFile::symLinkTarget(QString::fromStdString(link)),
             QString::fromStdString(sim.slavePath()));

    {
        Client client(link);
        QVERIFY(client.isOpen());
        client.send(baseCmd());
        QCOMPARE(client.burst(), reply(1, kBase));
    }
    {
        Client again(link);
        QVERIFY(again.isOpen());
        again.send(versionCmd());
        QCOMPARE(again.burst(), reply(2, kVersion));
    }

    // Stopping the simulator removes the link, so lstat then fails.
    sim.stop();
    struct stat st {};
    QVERIFY(::lstat(link.c_str(), &st) != 0);

    // Something that is not a link is never replaced.
    QFile plain(QString::fromStdString(link));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    DeviceSimulator other(o);
    QVERIFY(!other.start(&error));
    QVERIFY(QString::fromStdString(error).contains("not a symbolic link"));
    QVERIFY(plain.exists());
}

void TestDevSim::pacing() {
    SimOptions o = baseOptions();
    o.baud = 19200;  // 10 bits per character: 0.52 ms each
    DeviceSimulator sim(o);
    QVERIFY(sim.start());
    Client client(sim.slavePath());
    QVERIFY(client.isOpen());
    client.send(eraseCmd(kBase));
    QCOMPARE(client.burst(), reply(3, kBase));

    // A full packet of 512 characters takes 267 ms on the line before the
    // device can act on it, and the reply's 8 characters 4 ms more; those
    // still follow each other closely enough to make one burst.
    QElapsedTimer clock;
    clock.start();
    client.send(dataCmd(kBase, randomBytes(503, 5)));
    const QByteArray got = client.burst();
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(got, reply(5, kBase));
    // 512 characters at 0.52 ms take about 267 ms, and the 8 reply characters about 4 ms more, so
    // at least 270 ms must pass.
    QVERIFY2(elapsed >= 270, qPrintable(QString::number(elapsed)));
    QCOMPARE(sim.report().bytesWritten, uint64_t(503));
}

// A QCoreApplication without GUI is enough for the test's timers and qWait.
QTEST_GUILESS_MAIN(TestDevSim)
#include "tst_devsim.moc"
