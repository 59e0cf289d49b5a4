// kelmoro-flash on a production line, run as a program against simulated
// devices on real pseudo-terminals: identification, watching a folder of
// links for devices to come and go, the record of every device, and the
// sentences that tell a technician what to do.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

#include "flashtestutil.h"
#include "devsim/devicesim.h"
#include "ota/otaprotocol.h"
#include "testsupport.h"

using devsim::DeviceSimulator;
using flashtest::events;
using flashtest::jsonLines;
using flashtest::logRecords;
using flashtest::startSimulator;
using flashtest::simImage;
using flashtest::signalProcess;
using flashtest::simPort;
using devsim::SimOptions;
using Sim = std::unique_ptr<DeviceSimulator>;

namespace {

QtMessageHandler previousHandler = nullptr;

void quietDebug(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (type != QtDebugMsg && previousHandler) {
        previousHandler(type, ctx, msg);
    }
}

Sim linkedSim(const QString &link, SimOptions options = SimOptions()) {
    options.linkPath = link.toStdString();
    return startSimulator(options);
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A flasher running in the background whose JSON lines are read as they come.
class Flasher {
public:
    explicit Flasher(const QStringList &args) {
        process.start(KELMORO_FLASH_PATH, args);
    }
    ~Flasher() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool started() { return process.waitForStarted(10000); }
    // Waits until count events of this kind have come.
    bool waitFor(const QString &event, int count, int timeoutMs) {
        return waitUntil(
            [&] {
                out += process.readAllStandardOutput();
                QString bad;
                return events(jsonLines(out, &bad), event).size() >= count;
            },
            timeoutMs);
    }
    bool finish(int timeoutMs = 60000) {
        const bool ended = process.waitForFinished(timeoutMs);
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return ended && process.exitStatus() == QProcess::NormalExit;
    }
    int code() const { return process.exitCode(); }
    QList<QJsonObject> json() const {
        QString bad;
        return jsonLines(out, &bad);
    }

    QProcess process;
    QByteArray out;
    QByteArray err;
};

}  // namespace

class tst_Station : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void info_data();
    void info();
    void globSelectsLinkedPorts();
    void watch_data();
    void watch();
    void countReachedNamesTheRest();
    void boardBackAfterItsReset();
    void watchInterrupted_data();
    void watchInterrupted();
    void secondSignalWithOutputStalled();
    void logRecordsOfAGang();
    void logSurvivesKill();
    void logSharedByTwoFlashers();
    void logHeldByAnotherProgram();
    void logWriteCutShort();
    void errorSentences_data();
    void errorSentences();

private:
    QString writeFile(const QString &name, const QByteArray &bytes);
    QString folder(const QString &name);
    QTemporaryDir dir;
};

void tst_Station::initTestCase() {
    previousHandler = qInstallMessageHandler(quietDebug);
    QVERIFY2(QFileInfo(KELMORO_FLASH_PATH).isExecutable(), KELMORO_FLASH_PATH);
    QVERIFY(dir.isValid());
    // An unprivileged flasher must reach the program and the image.
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup));
}

QString tst_Station::writeFile(const QString &name, const QByteArray &bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        return QString();
    }
    return path;
}

QString tst_Station::folder(const QString &name) {
    QDir(dir.path()).mkpath(name);
    return dir.filePath(name);
}

void tst_Station::info_data() {
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("silent");  // the version command goes unanswered
    QTest::addColumn<bool>("quiet");
    QTest::newRow("plain") << false << false << false;
    QTest::newRow("json") << true << false << false;
    QTest::newRow("silent device") << false << true << false;
    QTest::newRow("silent device, json") << true << true << false;
    QTest::newRow("quiet") << false << false << true;
}

// Only the base address and the version are asked; nothing is erased.
void tst_Station::info() {
    QFETCH(bool, json);
    QFETCH(bool, silent);
    QFETCH(bool, quiet);
    SimOptions options;
    options.baseAddress = 0x00010000;
    options.version = 0x02030405;
    options.noReplyNth = silent ? 2 : 0;
    Sim sim = startSimulator(options);
    QVERIFY(sim);
    const QString port = simPort(*sim);

    Flasher flasher(QStringList{"--info", "-p", port} + (json ? QStringList{"--json"} : QStringList()) +
                    (quiet ? QStringList{"-q"} : QStringList()));
    QVERIFY(flasher.started());
    QVERIFY(flasher.finish());
    if (silent) {
        // Nothing was being upgraded, so no upgrade is said to have failed.
        QCOMPARE(flasher.code(), 1);
        QVERIFY2(flasher.err.startsWith(
                     ("kelmoro-flash: " + port + ": identification failed: the device did not "
                      "answer the version")
                         .toUtf8()),
                 flasher.err.constData());
        QCOMPARE(sim->report().eraseCount, 0u);
        if (json) {
            // What it did answer is kept, and the time is the whole run's.
            const QJsonObject result = events(flasher.json(), "result").value(0);
            QCOMPARE(result.value("base_address").toString(), QString("0x00010000"));
            QVERIFY(result.value("version").isNull());
            const QString message = result.value("message").toString();
            const int waited = message.section(" within ", 1).section(' ', 0, 0).toInt();
            QVERIFY2(waited > 0 && result.value("elapsed_ms").toInt() >= waited,
                     qPrintable(message + " " + QString::number(result.value("elapsed_ms").toInt())));
        }
        return;
    }
    QCOMPARE(flasher.code(), 0);
    QCOMPARE(flasher.err, QByteArray());

    const devsim::SimReport report = sim->report();
    QCOMPARE(report.commandCount(1), uint64_t(1));
    QCOMPARE(report.commandCount(2), uint64_t(1));
    QCOMPARE(report.commandsTotal, uint64_t(2));
    QCOMPARE(report.eraseCount, 0u);
    QCOMPARE(report.bytesWritten, uint64_t(0));

    if (json) {
        const QList<QJsonObject> infos = events(flasher.json(), "info");
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos.first().value("port").toString(), port);
        QCOMPARE(infos.first().value("base_address").toString(), QString("0x00010000"));
        QCOMPARE(infos.first().value("version").toString(), QString("0x02030405"));
        const QJsonObject result = events(flasher.json(), "result").value(0);
        QCOMPARE(result.value("result").toString(), QString("success"));
        QCOMPARE(result.value("phase").toString(), QString("version"));
    } else if (quiet) {
        // The identity is what was asked for: it stays, the summary goes.
        QCOMPARE(QString::fromUtf8(flasher.out),
                 port + ": base address 0x00010000, version 0x02030405 (2.3.4.5)\n");
    } else {
        const QString out = QString::fromUtf8(flasher.out);
        QVERIFY2(out.contains(port + ": base address 0x00010000, version 0x02030405 (2.3.4.5)\n"),
                 qPrintable(out));
        QVERIFY(!out.contains("erase"));
        QVERIFY(out.contains("kelmoro-flash: 1 of 1 device identified in "));
    }
}

// A glob takes links to ports in a folder and leaves other files alone, and
// character devices that are no serial line: the pseudo-terminal
// multiplexer (opening it makes a new terminal) and /dev/null. The upgrade
// names each device's identity.
void tst_Station::globSelectsLinkedPorts() {
    const QString rig = folder("rig");
    const QByteArray image = randomBytes(6000, 21);
    const QString file = writeFile("rig.bin", image);
    QVERIFY(!writeFile("rig/notes.txt", "not a port").isEmpty());
    for (const QString &node : QStringList{"/dev/ptmx", "/dev/pts/ptmx", "/dev/null"}) {
        if (QFileInfo::exists(node)) {
            QVERIFY(QFile::link(node, rig + "/" + QString(node).replace('/', '-')));
        }
    }
    QVERIFY(QFileInfo::exists(rig + "/-dev-ptmx"));
    SimOptions second;
    second.version = 0x00020001;
    Sim a = linkedSim(rig + "/board-a");
    Sim b = linkedSim(rig + "/board-b", second);
    QVERIFY(a && b);

    Flasher flasher({"--json", "-p", rig + "/board-*", "-p", rig + "/*", file});
    QVERIFY(flasher.started());
    QVERIFY(flasher.finish());
    QCOMPARE(flasher.code(), 0);
    QVERIFY(a->waitForReset(2000) && b->waitForReset(2000));
    QCOMPARE(simImage(*a), image);
    QCOMPARE(simImage(*b), image);
    QCOMPARE(a->report().sessions, 1u);  // two selectors, one run per device
    QCOMPARE(b->report().sessions, 1u);

    const QList<QJsonObject> results = events(flasher.json(), "result");
    QCOMPARE(results.size(), 2);
    QStringList seen;
    for (const QJsonObject &r : results) {
        seen << QStringLiteral("%1 %2 %3").arg(QFileInfo(r.value("port").toString()).fileName(),
                                               r.value("base_address").toString(),
                                               r.value("version").toString());
    }
    seen.sort();
    QCOMPARE(seen, QStringList({"board-a 0x00008000 0x00010000", "board-b 0x00008000 0x00020001"}));
}

void tst_Station::watch_data() {
    QTest::addColumn<bool>("secondFails");
    QTest::addColumn<int>("code");
    QTest::newRow("all upgraded") << false << 0;
    QTest::newRow("one failed") << true << 1;
}

// Each appearance is flashed once: a link that goes and comes back is
// flashed again, one that stays is not, nor is a second name of a device
// (another pattern's link to it, appearing with it or later); --count ends
// the watch.
void tst_Station::watch() {
    QFETCH(bool, secondFails);
    QFETCH(int, code);
    const QString bay = folder(QStringLiteral("bay-%1").arg(code));
    const QString alias = folder(QStringLiteral("alias-%1").arg(code));
    const QByteArray image = randomBytes(5000, 31);
    const QString file = writeFile("watch.bin", image);

    // a is there with two names before the watch begins: the name of the
    // first pattern is taken, as without --watch.
    Sim a = linkedSim(bay + "/a");
    QVERIFY(a);
    QVERIFY(QFile::link(simPort(*a), alias + "/a"));
    Flasher flasher({"--watch", "--count", "3", "--json", "-p", bay + "/*", "-p", alias + "/*", file});
    QVERIFY(flasher.started());
    QVERIFY(flasher.waitFor("result", 1, 20000));

    SimOptions faulty;
    if (secondFails) {
        faulty.noReplyNth = 3;  // silent at the first erase
    }
    Sim b = linkedSim(bay + "/b", faulty);
    QVERIFY(b);
    QVERIFY(flasher.waitFor("result", 2, 20000));
    QVERIFY(QFile::link(simPort(*b), alias + "/b"));  // a name of b after its run
    // a stays plugged meanwhile: not flashed again.
    QCOMPARE(a->report().sessions, 1u);

    // A link left behind could lead to another test's device on a reused pty.
    QVERIFY(QFile::remove(alias + "/a"));
    a.reset();  // unplugged ...
    QTest::qWait(700);
    a = linkedSim(bay + "/a");  // ... and plugged in again
    QVERIFY(a);
    QVERIFY(flasher.finish(20000));
    QCOMPARE(flasher.code(), code);

    QVERIFY(a->waitForReset(2000));
    QCOMPARE(simImage(*a), image);
    QCOMPARE(a->report().sessions, 1u);
    QCOMPARE(b->report().sessions, 1u);
    const QList<QJsonObject> results = events(flasher.json(), "result");
    QCOMPARE(results.size(), 3);
    QStringList order;
    for (const QJsonObject &r : results) {
        order << QDir(dir.path()).relativeFilePath(r.value("port").toString()) + "=" +
                     r.value("result").toString();
    }
    const QString in = QFileInfo(bay).fileName() + "/";
    QCOMPARE(order, QStringList({in + "a=success",
                                 in + "b=" + (secondFails ? "failed" : "success"),
                                 in + "a=success"}));
    QCOMPARE(events(flasher.json(), "summary").value(0).value("exit_code").toInt(), code);
}

// Boards beyond --count are not flashed, and each is named, so that none can
// pass for flashed.
void tst_Station::countReachedNamesTheRest() {
    const QString bay = folder("bay-count");
    const QString file = writeFile("count.bin", randomBytes(3000, 32));
    Sim a = linkedSim(bay + "/a");
    Sim b = linkedSim(bay + "/b");
    QVERIFY(a && b);
    Flasher flasher({"--watch", "--count", "1", "--json", "-p", bay + "/*", file});
    QVERIFY(flasher.started());
    QVERIFY(flasher.finish(20000));
    QCOMPARE(flasher.code(), 0);

    const QList<QJsonObject> results = events(flasher.json(), "result");
    const QList<QJsonObject> skipped = events(flasher.json(), "skipped");
    QCOMPARE(results.size(), 1);
    QCOMPARE(skipped.size(), 1);
    const QString flashed = results.first().value("path").toString();
    const QString left = skipped.first().value("path").toString();
    QCOMPARE(QSet<QString>({flashed, left}), QSet<QString>({bay + "/a", bay + "/b"}));
    QCOMPARE((flashed == bay + "/a" ? b : a)->report().sessions, 0u);
    const QString sentence = left + ": not flashed: --count 1 reached";
    QCOMPARE(skipped.first().value("message").toString(), sentence);
    QVERIFY2(flasher.err.contains(sentence.toUtf8()), flasher.err.constData());
}

// A board with its own USB port leaves at its reset and comes back on the same
// port running its new firmware, which answers nothing: a new appearance that
// fails, and says what it most likely is.
void tst_Station::boardBackAfterItsReset() {
    const QString bay = folder("usb-board");
    const QString file = writeFile("back.bin", randomBytes(5000, 51));
    Flasher flasher({"--watch", "--count", "2", "--json", "-p", bay + "/*", file});
    QVERIFY(flasher.started());
    Sim board = linkedSim(bay + "/acm0");
    QVERIFY(board);
    QVERIFY(flasher.waitFor("result", 1, 20000));
    board.reset();  // gone with its reset ...
    QTest::qWait(700);
    SimOptions application;
    application.noReplyCodes = {OTA_CMD_BASEADDR, OTA_CMD_VERSION};
    board = linkedSim(bay + "/acm0", application);  // ... and back, running its new firmware
    QVERIFY(board);
    QVERIFY(flasher.finish(20000));
    QCOMPARE(flasher.code(), 1);
    const QList<QJsonObject> results = events(flasher.json(), "result");
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).value("result").toString(), QString("success"));
    QCOMPARE(results.at(1).value("result").toString(), QString("failed"));
    const QString message = results.at(1).value("message").toString();
    QVERIFY2(message.contains("did not answer the base-address command") &&
                 message.contains(". It may be the board upgraded on this port ") &&
                 message.endsWith(" s before, back after its reset and running its new firmware."),
             qPrintable(message));
}

void tst_Station::watchInterrupted_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("why");  // at the end of the stopped device's sentence
    QTest::addColumn<int>("times");    // sent this many times, a moment apart
    QTest::addColumn<bool>("json");
    QTest::newRow("Ctrl-C") << int(SIGINT) << 130 << "interrupted" << 1 << true;
    QTest::newRow("Ctrl-C pressed twice at once")
        << int(SIGINT) << 130 << "interrupted" << 2 << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143 << "terminated" << 1 << true;
    // The terminal's hang-up and its shell's passing it on.
    QTest::newRow("SIGHUP, its terminal closed") << int(SIGHUP) << 129 << "hung up" << 2 << true;
}

// A signal stops the running upgrade, reports and records it and ends the watch.
void tst_Station::watchInterrupted() {
    QFETCH(int, signalNumber);
    QFETCH(int, code);
    QFETCH(QString, why);
    QFETCH(int, times);
    QFETCH(bool, json);
    const QString bay = folder(QStringLiteral("slow-%1-%2").arg(code).arg(times));
    const QString file = writeFile("slow.bin", randomBytes(30000, 5));
    const QString log = dir.filePath(QStringLiteral("slow-%1-%2.jsonl").arg(code).arg(times));
    Flasher flasher(QStringList{"--watch", "--log", log, "-p", bay + "/*", file} +
                    (json ? QStringList{"--json"} : QStringList()));
    QVERIFY(flasher.started());
    SimOptions slow;
    slow.replyDelayMs = 40;
    Sim sim = linkedSim(bay + "/dut", slow);
    QVERIFY(sim);
    QVERIFY(sim->waitForCommands(5, 20000));
    for (int i = 0; i < times; ++i) {
        if (i > 0) {
            ::usleep(300);
        }
        QVERIFY(signalProcess(flasher.process, signalNumber));
    }
    QVERIFY(flasher.finish(20000));
    QCOMPARE(flasher.code(), code);
    QVERIFY(!sim->report().resetReceived);
    if (json) {
        const QJsonObject result = events(flasher.json(), "result").value(0);
        QCOMPARE(result.value("result").toString(), QString("stopped"));
        QVERIFY2(result.value("message").toString().endsWith(" (" + why + ")."),
                 qPrintable(result.value("message").toString()));
        QCOMPARE(events(flasher.json(), "summary").value(0).value("exit_code").toInt(), code);
    } else {
        // Half-written, not found faulty: counted as the summary counts it.
        QVERIFY2(flasher.out.contains("kelmoro-flash: 0 passed, 0 failed, 1 stopped\n"),
                 flasher.out.constData());
        QVERIFY2(flasher.out.contains("kelmoro-flash: 0 of 1 device upgraded, 1 stopped in "),
                 flasher.out.constData());
    }
    QString bad;
    const QList<QJsonObject> records = logRecords(log, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value("result").toString(), QString("stopped"));
    QVERIFY2(records.first().value("reason").toString().endsWith(" (" + why + ")"),
             qPrintable(records.first().value("reason").toString()));
}

// A line controller that stops reading the output holds the flasher's loop
// in a write; a second stop signal a second after the first still ends it.
void tst_Station::secondSignalWithOutputStalled() {
    Sim sim = startSimulator();
    QVERIFY(sim);
    const QString file = writeFile("stall.bin", randomBytes(200000, 71));
    const QString fifo = dir.filePath("stall.fifo");
    QFile::remove(fifo);
    QCOMPARE(::mkfifo(qPrintable(fifo), 0600), 0);
    // Held open and never read; a small pipe fills with the first events.
    const int reader = ::open(qPrintable(fifo), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const int capacity = ::fcntl(reader, F_SETPIPE_SZ, 4096);
    QVERIFY(capacity > 0);
    QProcess process;
    process.setStandardOutputFile(fifo);
    process.start(KELMORO_FLASH_PATH, {"--json", "-p", simPort(*sim), file});
    QVERIFY(process.waitForStarted(10000));
    const auto queued = [&] {
        int bytes = 0;
        return ::ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    // Held in a write: the pipe nearly full and no progress event (one at
    // least every 100 ms) getting in for 400 ms.
    QElapsedTimer unchanged;
    int last = -1;
    QVERIFY(waitUntil(
        [&] {
            const int now = queued();
            if (now != last || now <= capacity - 512) {
                last = now;
                unchanged.start();
                return false;
            }
            return unchanged.elapsed() >= 400;
        },
        30000));
    QVERIFY(signalProcess(process, SIGTERM));
    QTest::qWait(1200);
    QCOMPARE(process.state(), QProcess::Running);  // the first stop waits for the write
    QVERIFY(signalProcess(process, SIGTERM));
    const bool ended = process.waitForFinished(5000);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    ::close(reader);
    QVERIFY(ended);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 143);
}

// One complete record per device, the failing one included, with facts
// checked against what the devices themselves saw.
void tst_Station::logRecordsOfAGang() {
    const QByteArray image = randomBytes(9000, 41);
    const QString file = writeFile("gang.bin", image);
    const QString log = dir.filePath("gang.log");
    std::vector<Sim> sims;
    QStringList args{"--log", log};
    for (int i = 0; i < 3; ++i) {
        SimOptions options;
        options.version = 0x01000000u + uint32_t(i);
        if (i == 1) {
            options.noReplyNth = 8;  // base, version, 3 erases: the third data packet
        }
        sims.push_back(startSimulator(options));
        QVERIFY(sims.back());
        args << "-p" << simPort(*sims.back());
    }
    Flasher flasher(args << "-b" << "57600" << "--packet" << "64" << file);
    QVERIFY(flasher.started());
    QVERIFY(flasher.finish());
    QCOMPARE(flasher.code(), 1);

    QString bad;
    const QList<QJsonObject> records = logRecords(log, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(records.size(), 3);
    const QString sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    // The program's own word for its version, however it was built.
    QProcess version;
    version.start(KELMORO_FLASH_PATH, {"--version"});
    QVERIFY(version.waitForFinished(10000));
    const QString toolVersion = QString::fromUtf8(version.readAllStandardOutput()).trimmed();
    const QRegularExpression iso("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$");
    for (const QJsonObject &r : records) {
        int i = 0;
        while (i < 3 && simPort(*sims[size_t(i)]) != r.value("port").toString()) {
            ++i;
        }
        QVERIFY2(i < 3, qPrintable(r.value("port").toString()));
        QVERIFY(i == 1 || sims[size_t(i)]->waitForReset(2000));
        const devsim::SimReport report = sims[size_t(i)]->report();
        QVERIFY(iso.match(r.value("start").toString()).hasMatch());
        QVERIFY(iso.match(r.value("end").toString()).hasMatch());
        QVERIFY(r.value("start").toString() <= r.value("end").toString());
        QCOMPARE(r.value("host").toString(), QSysInfo::machineHostName());
        QCOMPARE("kelmoro-flash " + r.value("tool_version").toString(), toolVersion);
        QCOMPARE(r.value("file").toString(), file);
        QCOMPARE(r.value("size").toInt(), image.size());
        QCOMPARE(r.value("sha256").toString(), sha);
        QCOMPARE(r.value("format").toString(), QString("bin"));
        QCOMPARE(r.value("base_address").toString(), QString("0x00008000"));
        QCOMPARE(r.value("version").toString(), QStringLiteral("0x0100000%1").arg(i));
        QCOMPARE(r.value("packet").toInt(), 64);
        QCOMPARE(r.value("baud").toInt(), 57600);
        QCOMPARE(r.value("parity").toString(), QString("none"));
        QVERIFY(r.contains("usb_vid") && r.contains("usb_serial") && r.contains("description"));
        QVERIFY(r.value("duration_ms").toInt() >= 0);
        if (i == 1) {
            QCOMPARE(r.value("result").toString(), QString("failed"));
            QCOMPARE(r.value("phase").toString(), QString("write"));
            QVERIFY2(r.value("reason").toString().startsWith(
                         "the device did not answer data packet 3 of "),
                     qPrintable(r.value("reason").toString()));
            // What the device answered for, not the packet it left unanswered.
            QCOMPARE(r.value("bytes_written").toInt(), 2 * (64 - 9));
            QVERIFY(r.value("check_answered").isNull());
        } else {
            QVERIFY(report.verified);
            QCOMPARE(r.value("result").toString(), QString("success"));
            QVERIFY(r.value("reason").isNull());
            QCOMPARE(r.value("bytes_written").toInt(), image.size());
            QCOMPARE(r.value("check_answered"), QJsonValue(true));
            // The check value the device received is the one recorded.
            QCOMPARE(r.value("check_value").toString(),
                     QStringLiteral("0x%1").arg(report.checkReceived, 8, 16, QLatin1Char('0')));
        }
    }
}

// A flasher killed outright after its first device ended leaves that
// device's record whole, and no piece of another.
void tst_Station::logSurvivesKill() {
    const QString file = writeFile("kill.bin", randomBytes(20000, 51));
    const QString log = dir.filePath("kill.log");
    Sim quick = startSimulator();
    SimOptions slow;
    slow.replyDelayMs = 40;
    Sim lagging = startSimulator(slow);
    QVERIFY(quick && lagging);
    Flasher flasher({"--json", "--log", log, "-p", simPort(*quick), "-p", simPort(*lagging), file});
    QVERIFY(flasher.started());
    QVERIFY(flasher.waitFor("result", 1, 30000));
    QVERIFY(signalProcess(flasher.process, SIGKILL));
    QVERIFY(!flasher.finish(10000) || flasher.process.exitStatus() == QProcess::CrashExit);
    QVERIFY(!lagging->report().resetReceived);

    QString bad;
    const QList<QJsonObject> records = logRecords(log, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value("port").toString(), simPort(*quick));
    QCOMPARE(records.first().value("result").toString(), QString("success"));
}

// A program that keeps the log locked does not freeze the flasher: it says
// what it waits for, and Ctrl-C still ends it, with one summary and a
// sentence that puts the missing record down to the interruption.
void tst_Station::logHeldByAnotherProgram() {
    const QString log = dir.filePath("held.log");
    const int holder = ::open(qPrintable(log), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(holder >= 0);
    QCOMPARE(::flock(holder, LOCK_EX), 0);
    Sim sim = startSimulator();
    QVERIFY(sim);
    const QString file = writeFile("held.bin", randomBytes(2000, 62));

    Flasher flasher({"--log", log, "-p", simPort(*sim), file});
    QVERIFY(flasher.started());
    const QByteArray waiting = "kelmoro-flash: waiting for " + log.toUtf8() +
                               ": another program holds its lock\n";
    QVERIFY(waitUntil(
        [&] {
            flasher.err += flasher.process.readAllStandardError();
            return flasher.err.contains(waiting);
        },
        20000));
    QVERIFY(sim->report().verified);
    QVERIFY(signalProcess(flasher.process, SIGINT));
    QVERIFY(flasher.finish(20000));
    ::close(holder);
    QCOMPARE(flasher.code(), 130);
    QVERIFY2(flasher.err.contains(": the record was not added to " + log.toUtf8() +
                                  ": the wait for the log's lock was interrupted\n"),
             flasher.err.constData());
    QVERIFY2(!flasher.err.contains("another program kept"), flasher.err.constData());
    QCOMPARE(flasher.out.count("kelmoro-flash: 1 of 1 device upgraded"), 1);
    QCOMPARE(readFile(log), QByteArray());
}

// Two stations appending to one file at once: every line is one whole record.
void tst_Station::logSharedByTwoFlashers() {
    const QString file = writeFile("shared.bin", randomBytes(3000, 61));
    const QString log = dir.filePath("shared.log");
    std::vector<Sim> sims;
    QStringList args[2];
    for (int i = 0; i < 8; ++i) {
        sims.push_back(startSimulator());
        QVERIFY(sims.back());
        args[i % 2] << "-p" << simPort(*sims.back());
    }
    Flasher first(QStringList{"-q", "--log", log} + args[0] + QStringList{file});
    Flasher second(QStringList{"-q", "--log", log} + args[1] + QStringList{file});
    QVERIFY(first.started() && second.started());
    QVERIFY(first.finish() && second.finish());
    QCOMPARE(first.code(), 0);
    QCOMPARE(second.code(), 0);

    QString bad;
    const QList<QJsonObject> records = logRecords(log, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(records.size(), 8);
    QSet<QString> ports;
    for (const QJsonObject &r : records) {
        ports.insert(r.value("port").toString());
    }
    QCOMPARE(ports.size(), 8);
}

// A record the file system cuts short (here at a file size limit the
// flasher inherits) is taken back: the log holds what it held before, and
// the run says why its record is missing.
void tst_Station::logWriteCutShort() {
    const QByteArray earlier = "{\"earlier\":true}\n";
    const QString log = writeFile("short.log", earlier);
    const QString file = writeFile("short.bin", randomBytes(2000, 63));
    QVERIFY(!log.isEmpty() && !file.isEmpty());
    Sim sim = startSimulator();
    QVERIFY(sim);

    // Room for a piece of a record only; past the limit a write is cut
    // short instead of ending the process, as the signal is ignored.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = rlim_t(earlier.size() + 100);
    const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Flasher flasher({"--log", log, "-p", simPort(*sim), file});
    const bool started = flasher.started();
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previous);
    QVERIFY(started);

    QVERIFY(flasher.finish());
    QCOMPARE(flasher.code(), 1);
    QVERIFY(sim->report().verified);
    QVERIFY2(flasher.err.contains("the record could not be added to " + log.toUtf8() +
                                  " (only part of the record was written)"),
             flasher.err.constData());
    // The summary gives the exit code's reason too: the board itself passed.
    QVERIFY2(QRegularExpression("kelmoro-flash: 1 of 1 device upgraded in [0-9.]+ m?s; 1 record "
                                "not added to the log\\.\n$")
                 .match(QString::fromUtf8(flasher.out))
                 .hasMatch(),
             flasher.out.constData());
    QCOMPARE(readFile(log), earlier);
}

void tst_Station::errorSentences_data() {
    QTest::addColumn<QString>("setup");  // how the port is made unusable
    QTest::addColumn<QStringList>("args");  // $PORT, $DIR, $IMG and $IMGNAME are filled in
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("sentence");  // a regular expression for all of stderr

    QTest::newRow("permission denied, group") << "group" << QStringList{"-p", "$PORT", "$IMG"} << 3
        << "\\$PORT: permission denied: the port belongs to the group 'dialout'; add your user to "
           "it \\(sudo usermod -aG dialout \\$USER\\) and log in again\\.";
    QTest::newRow("permission denied, owner only") << "owner" << QStringList{"-p", "$PORT", "$IMG"} << 3
        << "\\$PORT: permission denied: only its owner 'root' may open the port \\(mode 0600\\); "
           "give it to a group such as dialout \\(a udev rule\\), add your user to that group and "
           "log in again\\.";
    // A sentence that ends in its question ends there.
    QTest::newRow("talking instead of answering") << "chatter" << QStringList{"-p", "$PORT", "$IMG"}
        << 1
        << "\\$PORT: upgrade failed: the device did not answer the base-address command within "
           "\\d+ ms \\(\\d+ unexpected repl(y was|ies were) ignored\\); it sends something else: "
           "is it still running its application, or set to another baud rate\\?";
    QTest::newRow("in use") << "locked" << QStringList{"-p", "$PORT", "$IMG"} << 3
        << "\\$PORT: the port is in use by another program: close it there and try again\\.";
    QTest::newRow("no such port") << "" << QStringList{"-p", "$DIR/ttyGone", "$IMG"} << 3
        << "\\$DIR/ttyGone: no such port; the ports present are: $PRESENT\\.";
    QTest::newRow("pattern matches nothing") << "" << QStringList{"-p", "$DIR/none-*", "$IMG"} << 3
        << "no port matches \\$DIR/none-\\*; the ports present are: $PRESENT\\.";
    QTest::newRow("swapped arguments") << "" << QStringList{"-p", "$IMG", "$PORT"} << 2
        << "\\$IMG is a file, not a serial port: give the port with -p and the firmware file last";
    QTest::newRow("swapped arguments, bare file name") << "" << QStringList{"-p", "$IMGNAME", "$PORT"} << 2
        << "\\$IMGNAME is a file, not a serial port: give the port with -p and the firmware file last";
    QTest::newRow("a port as the file") << "" << QStringList{"-p", "$DIR/ttyOther", "$PORT"} << 2
        << "cannot flash \\$PORT: it is not a regular file; to flash a device, give its port with "
           "-p and the firmware file last\\.";
    QTest::newRow("unknown option, near one") << "" << QStringList{"--pakcet", "64", "-p", "$PORT", "$IMG"}
        << 2 << "unknown option 'pakcet'; did you mean --packet\\? see kelmoro-flash --help";
    QTest::newRow("unknown option, longer") << "" << QStringList{"--baud-rate", "9600", "-p", "$PORT", "$IMG"}
        << 2 << "unknown option 'baud-rate'; did you mean --baud\\? see kelmoro-flash --help";
    QTest::newRow("unknown option, near --format") << "" << QStringList{"--formt", "hex", "-p", "$PORT", "$IMG"}
        << 2 << "unknown option 'formt'; did you mean --format\\? see kelmoro-flash --help";
    QTest::newRow("unknown option, near --base-address") << ""
        << QStringList{"--base-adress", "0x8000", "-p", "$PORT", "$IMG"}
        << 2 << "unknown option 'base-adress'; did you mean --base-address\\? see kelmoro-flash --help";
    QTest::newRow("unknown option, none near") << "" << QStringList{"--speed", "9600", "-p", "$PORT", "$IMG"}
        << 2 << "unknown option 'speed'; see kelmoro-flash --help";
    QTest::newRow("log not writable") << "" << QStringList{"--log", "$DIR/no/dir.log", "-p", "$PORT", "$IMG"}
        << 2 << "cannot open the log \\$DIR/no/dir.log for appending \\(No such file or directory\\), "
                "so nothing was flashed\\.";
    // Opening a FIFO would wait for a reader for ever: this row ends only if
    // it is refused before that.
    QTest::newRow("log is a FIFO") << "fifo" << QStringList{"--log", "$DIR/fifo", "-p", "$PORT", "$IMG"}
        << 2 << "cannot open the log \\$DIR/fifo for appending \\(it is a FIFO, not a regular "
                "file\\), so nothing was flashed\\.";
    QTest::newRow("log is a directory") << "" << QStringList{"--log", "$DIR", "-p", "$PORT", "$IMG"}
        << 2 << "cannot open the log \\$DIR for appending \\(it is a directory\\), so nothing was "
                "flashed\\.";
    QTest::newRow("log is a device") << "" << QStringList{"--log", "/dev/null", "-p", "$PORT", "$IMG"}
        << 2 << "cannot open the log /dev/null for appending \\(it is a device, not a regular file\\), "
                "so nothing was flashed\\.";
    QTest::newRow("log is the firmware") << "" << QStringList{"--log", "$IMG", "-p", "$PORT", "$IMG"}
        << 2 << "cannot append to the log \\$IMG: it is the same file as the firmware \\$IMG, so "
                "nothing was flashed\\.";
    QTest::newRow("log is the firmware, spelt otherwise") << ""
        << QStringList{"--log", "$DIR/./$IMGNAME", "-p", "$PORT", "$IMGNAME"}
        << 2 << "cannot append to the log \\$DIR/\\./\\$IMGNAME: it is the same file as the firmware "
                "\\$IMGNAME, so nothing was flashed\\.";
    QTest::newRow("log is a hard link to the firmware") << "links"
        << QStringList{"--log", "$DIR/hard.bin", "-p", "$PORT", "$IMG"}
        << 2 << "cannot append to the log \\$DIR/hard\\.bin: it is the same file as the firmware "
                "\\$IMG, so nothing was flashed\\.";
    QTest::newRow("log is a symbolic link to the firmware") << "links"
        << QStringList{"--log", "$DIR/soft.bin", "-p", "$PORT", "$IMG"}
        << 2 << "cannot append to the log \\$DIR/soft\\.bin: it is the same file as the firmware "
                "\\$IMG, so nothing was flashed\\.";
}

// One sentence naming the port, the cause and the remedy; the device hears
// nothing and the firmware file is left as it was.
void tst_Station::errorSentences() {
    QFETCH(QString, setup);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, sentence);

    SimOptions simOptions;
    simOptions.chatterMs = setup == "chatter" ? 20 : 0;
    Sim sim = startSimulator(simOptions);
    QVERIFY(sim);
    const QString port = simPort(*sim);
    const QByteArray imageBytes = randomBytes(100, 1);
    const QString image = writeFile("errors.bin", imageBytes);
    QVERIFY(!image.isEmpty());

    QStringList command{KELMORO_FLASH_PATH};
    QSerialPort holder;
    if (setup == "group" || setup == "owner") {
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (::geteuid() != 0 || setpriv.isEmpty()) {
            QSKIP("dropping to an unprivileged user needs root and setpriv (util-linux)");
        }
        const struct group *dialout = ::getgrnam("dialout");
        if (setup == "group") {
            if (!dialout) {
                QSKIP("this system has no dialout group");
            }
            QCOMPARE(::chown(qPrintable(port), 0, dialout->gr_gid), 0);
            QCOMPARE(::chmod(qPrintable(port), 0660), 0);
        } else {
            QCOMPARE(::chown(qPrintable(port), 0, 0), 0);
            QCOMPARE(::chmod(qPrintable(port), 0600), 0);
        }
        command = QStringList{setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              KELMORO_FLASH_PATH};
    } else if (setup == "locked") {
        holder.setPortName(port);
        QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));
    } else if (setup == "fifo") {
        const QString fifo = dir.filePath("fifo");
        QFile::remove(fifo);
        QCOMPARE(::mkfifo(qPrintable(fifo), 0644), 0);
    } else if (setup == "links") {
        QFile::remove(dir.filePath("hard.bin"));
        QFile::remove(dir.filePath("soft.bin"));
        QCOMPARE(::link(qPrintable(image), qPrintable(dir.filePath("hard.bin"))), 0);
        QVERIFY(QFile::link(image, dir.filePath("soft.bin")));
    }

    QStringList present;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        present << QRegularExpression::escape(info.systemLocation());
    }
    const auto fill = [&](QString text, bool pattern) {
        text.replace("$PRESENT", present.isEmpty() ? "none" : present.join(", "));
        const auto value = [&](const QString &v) {
            return pattern ? QRegularExpression::escape(v) : v;
        };
        const QString mark = pattern ? "\\$" : "$";
        return text.replace(mark + "PORT", value(port))
            .replace(mark + "DIR", value(dir.path()))
            .replace(mark + "IMGNAME", value(QFileInfo(image).fileName()))
            .replace(mark + "IMG", value(image));
    };
    for (QString &arg : args) {
        arg = fill(arg, false);
    }

    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(command.first(), command.mid(1) + args);
    QVERIFY(process.waitForFinished(30000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const QRegularExpression expected("^kelmoro-flash: " + fill(sentence, true) + "\n$");
    QVERIFY2(expected.match(err).hasMatch(), qPrintable(err + " / " + expected.pattern()));
    QCOMPARE(process.exitCode(), code);
    // Only the base-address command, asked again, ever reaches a talking device.
    QCOMPARE(sim->report().commandsTotal, uint64_t(sim->report().commandCount(OTA_CMD_BASEADDR)));
    QVERIFY(setup == "chatter" || !sim->waitForCommands(1, 50));
    QCOMPARE(readFile(image), imageBytes);
}

QTEST_GUILESS_MAIN(tst_Station)
#include "tst_station.moc"
