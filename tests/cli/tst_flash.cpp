// kelmoro-flash, run as a program against simulated devices on real
// pseudo-terminals: what reaches the devices, what the user is told, and the
// exit code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "flashtestutil.h"
#include "devsim/devicesim.h"
#include "ota/otaprotocol.h"
#include "kelmoroversion.h"
#include "testsupport.h"

using devsim::DeviceSimulator;
using flashtest::events;
using flashtest::jsonLines;
using flashtest::simImage;
using flashtest::simPort;
using flashtest::startSimulator;
using devsim::SimOptions;

namespace {

QtMessageHandler previousHandler = nullptr;

// The simulators log through the core; keep the test output readable.
void quietDebug(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (type != QtDebugMsg && previousHandler) {
        previousHandler(type, ctx, msg);
    }
}

struct Run {
    bool finished = false;
    int code = -1;
    QByteArray out;
    QByteArray err;
};

}  // namespace

class tst_Flash : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void singleUpgrade_data();
    void singleUpgrade();
    void fourPortsOneFaulty();
    void moreDevicesThanRows();
    void unplugged();
    void checkCommandEnds_data();
    void checkCommandEnds();
    void portNotOpened_data();
    void portNotOpened();
    void replyGap_data();
    void replyGap();
    void addressedFiles_data();
    void addressedFiles();
    void imageLargerThanFlash();
    void slowLine();
    void badInputs_data();
    void badInputs();
    void interrupted();
    void outputReaderGone();
    void informationOptions_data();
    void informationOptions();

private:
    // Runs the flasher to its end. With outputFd, stdout is read from there
    // while it runs (a terminal's master side), so the flasher never blocks.
    // term is its TERM, unset when empty: whoever runs the tests may have none.
    Run flash(const QStringList &args, const QString &cwd = QString(), int outputFd = -1,
              const QString &stdoutPath = QString(), const QString &term = QStringLiteral("xterm"));
    QString writeFile(const QString &name, const QByteArray &bytes);

    QTemporaryDir dir;
};

void tst_Flash::initTestCase() {
    previousHandler = qInstallMessageHandler(quietDebug);
    QVERIFY2(QFileInfo(KELMORO_FLASH_PATH).isExecutable(), KELMORO_FLASH_PATH);
    QVERIFY(dir.isValid());
}

Run tst_Flash::flash(const QStringList &args, const QString &cwd, int outputFd,
                     const QString &stdoutPath, const QString &term) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (term.isEmpty()) {
        env.remove(QStringLiteral("TERM"));
    } else {
        env.insert(QStringLiteral("TERM"), term);
    }
    process.setProcessEnvironment(env);
    if (!cwd.isEmpty()) {
        process.setWorkingDirectory(cwd);
    }
    if (!stdoutPath.isEmpty()) {
        process.setStandardOutputFile(stdoutPath);
    }
    process.start(KELMORO_FLASH_PATH, args);
    Run run;
    if (!process.waitForStarted(10000)) {
        return run;
    }
    QElapsedTimer clock;
    clock.start();
    const auto drain = [&] {
        char buf[4096];
        ssize_t n = 0;
        while (outputFd >= 0 && (n = ::read(outputFd, buf, sizeof buf)) > 0) {
            run.out.append(buf, int(n));
        }
    };
    while (!process.waitForFinished(20)) {
        drain();
        if (clock.elapsed() > 120000) {
            process.kill();
            process.waitForFinished();
            return run;
        }
    }
    // What the flasher wrote last may still be on its way through the
    // terminal when it has exited.
    pollfd pending{outputFd, POLLIN, 0};
    while (outputFd >= 0 && ::poll(&pending, 1, 200) > 0) {
        const int before = run.out.size();
        drain();
        if (run.out.size() == before) {
            break;
        }
    }
    run.finished = process.exitStatus() == QProcess::NormalExit;
    run.code = process.exitCode();
    if (stdoutPath.isEmpty()) {
        run.out += process.readAllStandardOutput();
    }
    run.err = process.readAllStandardError();
    return run;
}

QString tst_Flash::writeFile(const QString &name, const QByteArray &bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        return QString();
    }
    return path;
}

void tst_Flash::singleUpgrade_data() {
    QTest::addColumn<QString>("output");  // how the flasher talks
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("packet");

    QTest::newRow("plain lines, 512") << "plain" << QStringList() << 512;
    QTest::newRow("quiet, 64") << "quiet" << QStringList{"-q", "--packet", "64"} << 64;
    QTest::newRow("verbose, 7E2 at 57600")
        << "verbose" << QStringList{"-v",   "-b",          "57600", "--data-bits", "7", "--parity",
                                    "even", "--stop-bits", "2"}
        << 512;
    QTest::newRow("terminal") << "terminal" << QStringList() << 512;
    QTest::newRow("narrow terminal") << "narrow" << QStringList() << 512;
    QTest::newRow("40 columns, a name of 15") << "40" << QStringList() << 512;
    QTest::newRow("dumb terminal") << "dumb" << QStringList() << 512;
    QTest::newRow("terminal without TERM") << "no TERM" << QStringList() << 512;
    QTest::newRow("by-id name, 80 columns") << "by-id" << QStringList() << 512;
    QTest::newRow("deep folder, 60 columns") << "deep" << QStringList() << 512;
    QTest::newRow("relative link path") << "link" << QStringList() << 512;
    QTest::newRow("bare link name") << "bare" << QStringList() << 512;
}

// The image arrives byte for byte, and the user hears of it in the form asked for.
void tst_Flash::singleUpgrade() {
    QFETCH(QString, output);
    QFETCH(QStringList, options);
    QFETCH(int, packet);

    const QByteArray image = randomBytes(9000, 7);  // three sectors, a short last packet
    const QString file = writeFile("single.bin", image);
    QVERIFY(!file.isEmpty());
    SimOptions simOptions;
    const QString byId = dir.filePath("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    if (output == "link" || output == "bare") {
        QFile::remove(dir.filePath("board0"));
        simOptions.linkPath = dir.filePath("board0").toStdString();
    } else if (output == "40") {
        QVERIFY(QDir(dir.path()).mkpath("bay7"));
        QFile::remove(dir.filePath("bay7/board-01"));
        simOptions.linkPath = dir.filePath("bay7/board-01").toStdString();
    } else if (output == "by-id") {
        QFile::remove(byId);
        simOptions.linkPath = byId.toStdString();
    } else if (output == "deep") {
        QVERIFY(QDir(dir.path()).mkpath("fixture-bay-number-07"));
        QFile::remove(dir.filePath("fixture-bay-number-07/board"));
        simOptions.linkPath = dir.filePath("fixture-bay-number-07/board").toStdString();
    }
    auto sim = startSimulator(simOptions);
    QVERIFY(sim);

    const QString port = output == "link"    ? QStringLiteral("./board0")
                         : output == "bare"  ? QStringLiteral("board0")
                         : output == "40"    ? QStringLiteral("./bay7/board-01")
                         : output == "by-id" ? byId
                         : output == "deep"  ? dir.filePath("fixture-bay-number-07/board")
                                             : simPort(*sim);
    const QStringList args = options + QStringList{"-p", port, file};
    const QString cwd = output == "link" || output == "bare" || output == "40" ? dir.path() : QString();
    Run run;
    if (QStringList{"terminal", "narrow", "40", "by-id", "deep", "dumb", "no TERM"}.contains(output)) {
        PtyLine screen;
        QVERIFY(screen.isValid());
        if (output == "narrow" || output == "40" || output == "by-id" || output == "deep") {
            winsize size{};
            size.ws_col = output == "narrow" || output == "deep" ? 60 : output == "40" ? 40 : 80;
            size.ws_row = 24;
            QCOMPARE(::ioctl(screen.master(), TIOCSWINSZ, &size), 0);
        }
        const QString term = output == "dumb" ? QStringLiteral("dumb")
                             : output == "no TERM" ? QString()
                                                   : QStringLiteral("xterm");
        run = flash(args, cwd, screen.master(), screen.slavePath(), term);
    } else {
        run = flash(args, cwd);
    }
    QVERIFY(run.finished);
    QVERIFY2(run.code == 0, run.err.constData());

    const devsim::SimReport report = sim->report();
    QVERIFY2(report.verified, report.reason.c_str());
    QCOMPARE(simImage(*sim), image);
    QCOMPARE(report.eraseCount, 3u);
    QCOMPARE(report.dataPackets, uint32_t((image.size() + packet - 10) / (packet - 9)));
    QCOMPARE(report.sessions, 1u);

    const QString out = QString::fromUtf8(run.out);
    const QString err = QString::fromUtf8(run.err);
    if (output == "quiet") {
        QCOMPARE(out, QString());
        QCOMPARE(err, QString());
    } else if (output == "verbose") {
        // The engine's lines, marked with the port that wrote them.
        QVERIFY2(err.contains(QStringLiteral("[%1] [log] send cmd:0x11").arg(port)),
                 qPrintable(err.left(2000)));
        QVERIFY(err.contains(QStringLiteral("[%1] [log] success ota stop  2").arg(port)));
        QVERIFY(!out.contains("\x1b["));
    } else if (output == "terminal") {
        // One line per port, rewritten in place, ending on the result.
        QVERIFY2(out.contains("\x1b[1A\r\x1b[2K"), qPrintable(out.left(2000)));
        const QString last = out.section("\x1b[1A", -1);
        QVERIFY2(last.contains(QRegularExpression(port + " +done +0x00008000 v0\\.1\\.0\\.0 +erase "
                                                         "100%  write 100%  +9000/9000 B")),
                 qPrintable(last));
        QVERIFY(out.contains("kelmoro-flash: 1 of 1 device upgraded in "));
        QCOMPARE(err, QString());
    } else if (output == "narrow" || output == "by-id" || output == "deep") {
        // Fields that do not fit are left out whole, no number cut short, and
        // the least telling first: who the device is and how far it got stay.
        // A long name keeps its end, which tells one adapter from another,
        // and one bay's "board" from the next one's.
        const QString last = out.section("\x1b[1A", -1).section('\n', 0, 0);
        const QString name = output == "narrow"  ? QRegularExpression::escape(port)
                             : output == "deep" ? QStringLiteral("…[a-z-]*number-07/board")
                                                : QStringLiteral("…[^ /]*_A50285BI-if00-port0");
        QVERIFY2(last.contains(QRegularExpression(name +
                                                  " +done +0x00008000 v0\\.1\\.0\\.0 +write "
                                                  "100%(  after [0-9.]+ s)?\\r?$")),
                 qPrintable(last));
        QVERIFY(!last.contains(QRegularExpression("erase +\\d+%")));
        QVERIFY(!out.contains(" B "));
    } else if (output == "40") {
        // Too narrow for the padded columns: the padding gives way, and the
        // step's own progress stays beside its name, while running and at the end.
        QVERIFY2(out.contains(QRegularExpression("\\./bay7/board-01  write  write +\\d+%")),
                 qPrintable(out.left(3000)));
        const QString last = out.section("\x1b[1A", -1).section('\n', 0, 0);
        QVERIFY2(last.contains(QRegularExpression("\\./bay7/board-01  done  write 100%\\r?$")),
                 qPrintable(last));
    } else {
        QVERIFY2(out.contains(port + ": write 100% (9000 of 9000 bytes"), qPrintable(out));
        // No time left before there is a rate to reckon it from.
        QVERIFY2(!out.contains("bytes, -, "), qPrintable(out));
        QVERIFY(out.contains(port + ": upgraded in "));
        QVERIFY(out.contains("kelmoro-flash: 1 of 1 device upgraded in "));
        QVERIFY(!out.contains("\x1b["));
        QCOMPARE(err, QString());
    }
}

// Every device gets its image; the silent one fails alone, and the JSON says
// which and why.
// A block taller than the terminal would scroll and smear on every redraw:
// it keeps to the rows there are and says how many it leaves out. Once the
// run is over nothing is redrawn, so every device's last line is written out.
void tst_Flash::moreDevicesThanRows() {
    const QString file = writeFile("rows.bin", randomBytes(10000, 12));
    std::vector<std::unique_ptr<DeviceSimulator>> sims;
    QStringList args;
    for (int i = 0; i < 4; ++i) {
        sims.push_back(startSimulator());
        QVERIFY(sims.back());
        args << "-p" << simPort(*sims.back());
    }
    PtyLine screen;
    QVERIFY(screen.isValid());
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 4;  // room for three lines below the cursor's row
    QCOMPARE(::ioctl(screen.master(), TIOCSWINSZ, &size), 0);
    const Run run = flash(args << file, QString(), screen.master(), screen.slavePath());
    QVERIFY(run.finished);
    QVERIFY2(run.code == 0, run.err.constData());
    const QString out = QString::fromUtf8(run.out);
    QVERIFY2(out.contains(QStringLiteral("… and 2 more")), qPrintable(out.left(2000)));
    QVERIFY2(!out.contains(QRegularExpression("\\x1b\\[([4-9]|\\d\\d+)A")), qPrintable(out.left(2000)));
    const QString end = out.section(QRegularExpression("\\x1b\\[\\d+A"), -1);
    for (const auto &sim : sims) {
        QVERIFY2(end.contains(QRegularExpression(QRegularExpression::escape(simPort(*sim)) +
                                                 " +done +0x00008000 ")),
                 qPrintable(end));
    }
    QVERIFY2(!end.contains("more"), qPrintable(end));
}

void tst_Flash::fourPortsOneFaulty() {
    const QByteArray image = randomBytes(10000, 11);
    const QString file = writeFile("four.bin", image);
    std::vector<std::unique_ptr<DeviceSimulator>> sims;
    QStringList args{"--json"};
    for (int i = 0; i < 4; ++i) {
        SimOptions options;
        if (i == 2) {
            options.noReplyNth = 4;  // base, version, erase 1, erase 2: silent
        }
        sims.push_back(startSimulator(options));
        QVERIFY(sims.back());
        args << "-p" << simPort(*sims.back());
    }
    const Run run = flash(args << file);
    QVERIFY(run.finished);
    QCOMPARE(run.code, 1);

    for (int i = 0; i < 4; ++i) {
        const devsim::SimReport report = sims[i]->report();
        if (i == 2) {
            QVERIFY(!report.verified);
            QCOMPARE(report.commandsTotal, uint64_t(4));  // nothing after the silence
        } else {
            QVERIFY2(report.verified, report.reason.c_str());
            QCOMPARE(simImage(*sims[i]), image);
        }
    }

    QString bad;
    const QList<QJsonObject> all = jsonLines(run.out, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(events(all, "start").size(), 4);
    const QList<QJsonObject> results = events(all, "result");
    QCOMPARE(results.size(), 4);
    const QString faulty = simPort(*sims[2]);
    for (const QJsonObject &r : results) {
        const QString port = r.value("port").toString();
        if (port == faulty) {
            QCOMPARE(r.value("result").toString(), QString("failed"));
            QCOMPARE(r.value("phase").toString(), QString("erase"));
            const QString message = r.value("message").toString();
            QVERIFY2(message.startsWith(faulty + ": upgrade failed: the device did not answer the "
                                                 "erase command for sector 2 of 3 within "),
                     qPrintable(message));
        } else {
            QCOMPARE(r.value("result").toString(), QString("success"));
            QCOMPARE(r.value("write").toInt(), 100);
            QCOMPARE(r.value("bytes").toInt(), image.size());
        }
    }
    // A time left needs a pace to reckon it from; until the write has one it is unknown.
    for (const QJsonObject &p : events(all, "progress")) {
        if (p.value("phase").toString() == "write" && p.value("bytes_per_second").toInt() == 0) {
            QVERIFY2(p.value("remaining_ms").isNull(), QJsonDocument(p).toJson().constData());
        }
    }
    const QList<QJsonObject> summary = events(all, "summary");
    QCOMPARE(summary.size(), 1);
    QCOMPARE(summary.first().value("success").toInt(), 3);
    QCOMPARE(summary.first().value("failed").toInt(), 1);
    QCOMPARE(summary.first().value("exit_code").toInt(), 1);
    QCOMPARE(all.last(), summary.first());
    // The sentence goes to standard error as well, and nothing else does.
    QCOMPARE(QString::fromUtf8(run.err).trimmed().split('\n').size(), 1);
    QVERIFY(run.err.contains(faulty.toUtf8() + ": upgrade failed"));
}

// A device unplugged mid-write ends its upgrade at once with the true cause,
// and the device beside it is not held up.
void tst_Flash::unplugged() {
    const QByteArray image = randomBytes(9000, 13);  // 3 erases and 18 packets
    const QString file = writeFile("unplug.bin", image);
    SimOptions gone;
    gone.unplugAfter = 8;  // answers data packet 3, then goes
    auto faulty = startSimulator(gone);
    auto healthy = startSimulator();
    QVERIFY(faulty && healthy);
    const Run run = flash({"--json", "-p", simPort(*faulty), "-p", simPort(*healthy), file});
    QVERIFY(run.finished);
    QCOMPARE(run.code, 1);
    QVERIFY(faulty->report().unplugged);
    QVERIFY2(healthy->report().verified, healthy->report().reason.c_str());

    QString bad;
    QList<QJsonObject> all = jsonLines(run.out, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    const QString port = simPort(*faulty);
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const QJsonObject &o) { return o.value("port").toString() != port; }),
              all.end());
    const QList<QJsonObject> results = events(all, "result");
    QCOMPARE(results.size(), 1);
    const QJsonObject result = results.first();
    QCOMPARE(result.value("result").toString(), QString("failed"));
    QCOMPARE(result.value("phase").toString(), QString("write"));
    const QString message = result.value("message").toString();
    // Whether the next packet went out before the line went is the machine's
    // timing; the sentence says which, and both name the packet.
    const QRegularExpression said(
        "^" + QRegularExpression::escape(port) +
        R"(: upgrade failed: the port closed: device unplugged\? \((while waiting for the answer )"
        R"(to data packet 4 of 18|data packet 4 of 18 could not be sent)\))");
    QVERIFY2(said.match(message).hasMatch(), qPrintable(message));
    QVERIFY2(!run.err.contains("No such file"), run.err.constData());
    // The flasher's own clock: from the last packet it sent to the end, less
    // than the 61 ticks of 3 ms that waiting the wait out takes at the least.
    const QList<QJsonObject> progress = events(all, "progress");
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().value("bytes").toInt(), 4 * 503);
    const int noticedMs =
        result.value("elapsed_ms").toInt() - progress.last().value("elapsed_ms").toInt();
    QVERIFY2(noticedMs < 61 * 3, qPrintable(QString("noticed after %1 ms").arg(noticedMs)));
}

// How a device may end after the check command: an answer or silence is an
// upgrade, and so is an answer followed by its line going with its reset (a
// board with its own USB port); the output says whether it answered.
void tst_Flash::checkCommandEnds_data() {
    QTest::addColumn<bool>("answers");
    QTest::addColumn<int>("leavesAfter");  // commands; the check command is the 15th
    QTest::addColumn<bool>("upgraded");
    QTest::addColumn<bool>("terminal");  // the live block; the note follows it
    QTest::newRow("answers") << true << 0 << true << false;
    QTest::newRow("silent") << false << 0 << true << false;
    QTest::newRow("silent, on a terminal") << false << 0 << true << true;
    QTest::newRow("answers, then its line goes") << true << 15 << true << false;
    // From the flasher's side the same as a line gone before the command
    // reached the device: no proof that the image was handed over.
    QTest::newRow("silent, and its line goes") << false << 15 << false << false;
    QTest::newRow("line gone after the last packet") << true << 14 << false << false;
}

void tst_Flash::checkCommandEnds() {
    QFETCH(bool, answers);
    QFETCH(int, leavesAfter);
    QFETCH(bool, upgraded);
    QFETCH(bool, terminal);
    const bool leaves = leavesAfter > 0;
    const QByteArray image = randomBytes(5000, 21);  // 2 erases, 10 packets
    const QString file = writeFile("check.bin", image);
    const QString log = dir.filePath(QStringLiteral("check-%1.jsonl").arg(QTest::currentDataTag()));
    SimOptions o;
    if (!answers) {
        o.noReplyCodes = {OTA_CMD_RESET};
    }
    o.unplugAfter = leavesAfter;
    auto sim = startSimulator(o);
    QVERIFY(sim);
    const QStringList args{"--log", log, "-p", simPort(*sim), file};
    PtyLine screen;
    const Run run = terminal ? flash(args, QString(), screen.master(), screen.slavePath())
                             : flash(args);
    QVERIFY(run.finished);
    // It goes once its answer has left, which may be after the flasher has.
    QTRY_COMPARE(sim->report().unplugged, leaves);
    QString bad;
    const QList<QJsonObject> records = flashtest::logRecords(log, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(records.size(), 1);
    if (!upgraded) {
        QCOMPARE(run.code, 1);
        QCOMPARE(records.first().value("result").toString(), QString("failed"));
        QVERIFY(records.first().value("check_answered").isNull());
        QVERIFY2(run.err.contains("the port closed: device unplugged?"), run.err.constData());
        return;
    }
    QCOMPARE(run.code, 0);
    QVERIFY2(sim->waitForReset(2000) && sim->report().verified, sim->report().reason.c_str());
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    const QByteArray note = "no answer to the check command (the device may have reset at once)";
    QCOMPARE(run.out.contains((terminal ? simPort(*sim).toUtf8() + ": " : "; ") + note), !answers);
    QCOMPARE(records.first().value("result").toString(), QString("success"));
    QCOMPARE(records.first().value("check_answered"), QJsonValue(answers));
}

void tst_Flash::portNotOpened_data() {
    QTest::addColumn<bool>("otherFails");  // a third device goes silent mid-erase
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("counts");
    QTest::newRow("the others upgraded") << false << 3 << "1 of 2 devices upgraded, 1 not opened";
    // A failed board is the graver news: exit 3 would send someone to the cable.
    QTest::newRow("another failed")
        << true << 1 << "1 of 3 devices upgraded, 1 failed, 1 not opened";
}

// A port that cannot be opened costs the others nothing, but sets exit code 3
// unless an upgrade failed.
void tst_Flash::portNotOpened() {
    QFETCH(bool, otherFails);
    QFETCH(int, code);
    QFETCH(QString, counts);
    const QByteArray image = randomBytes(5000, 3);
    const QString file = writeFile("open.bin", image);
    auto sim = startSimulator();
    QVERIFY(sim);
    QStringList args{"-p", "ttyKelmoroNoSuchPort", "-p", simPort(*sim)};
    SimOptions silent;
    silent.noReplyNth = 3;
    auto faulty = otherFails ? startSimulator(silent) : nullptr;
    if (otherFails) {
        QVERIFY(faulty);
        args << "-p" << simPort(*faulty);
    }
    const Run run = flash(args << file);
    QVERIFY(run.finished);
    QCOMPARE(run.code, code);
    QVERIFY(sim->report().verified);
    QCOMPARE(simImage(*sim), image);
    QStringList present;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        present << info.systemLocation();
    }
    // Each device's news comes when it happens: the failed one may be first.
    const QStringList errors = QString::fromUtf8(run.err).split('\n', Qt::SkipEmptyParts);
    const QString notOpened =
        QString("kelmoro-flash: ttyKelmoroNoSuchPort: no such port; the ports present are: %1.")
            .arg(present.isEmpty() ? "none" : present.join(", "));
    QVERIFY2(errors.contains(notOpened), run.err.constData());
    QCOMPARE(errors.size(), otherFails ? 2 : 1);
    QVERIFY2(run.out.contains(counts.toUtf8()), run.out.constData());
}

void tst_Flash::addressedFiles_data() {
    QTest::addColumn<QString>("format");   // objcopy's output format, or "binary" for the raw file
    QTest::addColumn<QString>("address");  // where the file says the image starts
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");  // part of standard error, for a failure

    QTest::newRow("Intel HEX at the base") << "ihex" << "0x8000" << QStringList() << 0 << "";
    QTest::newRow("S-record at the base") << "srec" << "0x8000" << QStringList() << 0 << "";
    QTest::newRow("Intel HEX elsewhere")
        << "ihex" << "0x08004000" << QStringList() << 1
        << "the image starts at 0x08004000 but the device's base address is 0x00008000";
    QTest::newRow("binary with the right base address")
        << "binary" << "" << QStringList{"--base-address", "0x8000"} << 0 << "";
    QTest::newRow("binary with another base address")
        << "binary" << "" << QStringList{"--base-address", "0x10000"} << 1
        << "the image starts at 0x00010000 but the device's base address is 0x00008000";
    QTest::newRow("HEX forced to be read as S-records")
        << "ihex" << "0x8000" << QStringList{"--format", "srec"} << 2 << "line 1:";
}

// HEX and S-record files as a toolchain writes them are flashed as the image
// they describe, and only onto a device whose base address is where they start.
void tst_Flash::addressedFiles() {
    QFETCH(QString, format);
    QFETCH(QString, address);
    QFETCH(QStringList, extra);
    QFETCH(int, code);
    QFETCH(QString, message);

    const QByteArray image = randomBytes(9000, 21);
    const QString bin = writeFile("addressed.bin", image);
    QString file = bin;
    if (format != "binary") {
        file = dir.filePath("addressed." + format);
        QFile::remove(file);
        const int made = QProcess::execute(
            "objcopy", {"-I", "binary", "-O", format, "--change-addresses", address, bin, file});
        if (made < 0) {
            QSKIP("objcopy (binutils) is not installed");
        }
        QCOMPARE(made, 0);
    }
    auto sim = startSimulator();
    QVERIFY(sim);
    const Run run = flash(QStringList{"--json"} + extra + QStringList{"-p", simPort(*sim), file});
    QVERIFY(run.finished);
    QCOMPARE(run.code, code);
    if (code == 2) {
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        return;
    }
    QString bad;
    const QList<QJsonObject> all = jsonLines(run.out, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    const QJsonObject start = events(all, "start").value(0);
    QCOMPARE(start.value("format").toString(), format == "binary" ? QString("bin")
                                                                  : format == "ihex" ? QString("hex")
                                                                                     : QString("srec"));
    QCOMPARE(start.value("size").toInt(), image.size());
    QCOMPARE(start.value("sha256").toString(),
             QString(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(start.value("start_address").isNull(), format == "binary");
    if (code == 0) {
        QVERIFY(sim->waitForReset(2000));
        QVERIFY2(sim->report().verified, sim->report().reason.c_str());
        QCOMPARE(simImage(*sim), image);
    } else {
        const QJsonObject result = events(all, "result").value(0);
        QVERIFY2(result.value("message").toString().contains(message),
                 qPrintable(result.value("message").toString()));
        QCOMPARE(sim->report().commandCount(OTA_CMD_ERASE), uint64_t(0));
    }
}

// A device gives no answer for flash it does not have, so an image too large
// for it fails instead of being called upgraded.
void tst_Flash::imageLargerThanFlash() {
    SimOptions options;
    options.flashSize = 32768;
    auto sim = startSimulator(options);
    QVERIFY(sim);
    const QString file = writeFile("large.bin", randomBytes(65536, 8));
    const Run run = flash({"-p", simPort(*sim), file});
    QVERIFY(run.finished);
    QCOMPARE(run.code, 1);
    QVERIFY2(run.err.contains("did not answer the erase command for sector 9 of 16"),
             run.err.constData());
    QVERIFY(!sim->report().resetReceived);
}

// At 19200 baud a 512-byte packet alone is 272 ms on the line, longer than
// the whole wait for a reply: the wait starts once the frame is out.
void tst_Flash::slowLine() {
    SimOptions options;
    options.baud = 19200;
    auto sim = startSimulator(options);
    QVERIFY(sim);
    const QByteArray image = randomBytes(1500, 9);
    const QString file = writeFile("slow.bin", image);
    const Run run = flash({"-q", "-b", "19200", "-p", simPort(*sim), file});
    QVERIFY(run.finished);
    QVERIFY2(run.code == 0, run.err.constData());
    QVERIFY(sim->report().verified);
    QCOMPARE(simImage(*sim), image);
}

void tst_Flash::replyGap_data() {
    QTest::addColumn<QString>("gap");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("sentence");  // part of the error, for a failure

    QTest::newRow("short gap, whole replies") << "0.5" << "" << 0 << "";
    QTest::newRow("default gap, split replies") << "5" << "split" << 0 << "";
    QTest::newRow("default gap, late tails") << "5" << "tail" << 0 << "";
    QTest::newRow("short gap, split replies")
        << "0.5" << "split" << 1 << "did not come as one unbroken burst";
    QTest::newRow("short gap, late tails")
        << "0.5" << "tail" << 1 << "use the default --reply-gap 5";
}

// The default gap survives a device that breaks its replies; a short gap
// holds the device to one unbroken reply and says so when it does not.
void tst_Flash::replyGap() {
    QFETCH(QString, gap);
    QFETCH(QString, fault);
    QFETCH(int, code);
    QFETCH(QString, sentence);

    SimOptions options;
    if (fault == "split") {
        options.splitParts = 3;
        options.splitGapMs = 8;
    } else if (fault == "tail") {
        options.lateTailBytes = 2;
        options.lateTailMs = 3;
    }
    const QByteArray image = randomBytes(9000, 11);
    const QString file = writeFile("gap.bin", image);
    auto sim = startSimulator(options);
    QVERIFY(sim);
    const Run run = flash({"--reply-gap", gap, "-p", simPort(*sim), file});
    QVERIFY(run.finished);
    QCOMPARE(run.code, code);
    if (code == 0) {
        QVERIFY(sim->waitForReset(2000));
        QVERIFY2(sim->report().verified, sim->report().reason.c_str());
        QCOMPARE(simImage(*sim), image);
    } else {
        QVERIFY2(run.err.contains(sentence.toUtf8()), run.err.constData());
        QVERIFY(!sim->report().resetReceived);
    }
}

void tst_Flash::badInputs_data() {
    QTest::addColumn<QStringList>("args");  // $PORT, $LINK (to it), $DIR and $IMG are filled in
    QTest::addColumn<QString>("sentence");

    QTest::newRow("missing file") << QStringList{"-p", "$PORT", "$DIR/missing.bin"}
                                  << "cannot flash $DIR/missing.bin: no such file.";
    QTest::newRow("directory") << QStringList{"-p", "$PORT", "$DIR"}
                               << "cannot flash $DIR: it is a directory.";
    QTest::newRow("16 MiB") << QStringList{"-p", "$PORT", "$DIR/big.bin"}
                            << "cannot flash $DIR/big.bin: it is 16 MiB or larger.";
    QTest::newRow("empty file") << QStringList{"-p", "$PORT", "$DIR/empty.bin"}
                                << "cannot flash $DIR/empty.bin: the file is empty.";
    QTest::newRow("unknown option") << QStringList{"--speed", "9600", "-p", "$PORT", "$IMG"}
                                    << "unknown option 'speed'; see kelmoro-flash --help";
    QTest::newRow("bad baud") << QStringList{"-b", "fast", "-p", "$PORT", "$IMG"}
                              << "bad baud rate 'fast': give a positive whole number such as "
                                 "115200";
    QTest::newRow("baud with trailing text")
        << QStringList{"--baud", "9600x", "-p", "$PORT", "$IMG"}
        << "bad baud rate '9600x': give a positive whole number such as 115200";
    QTest::newRow("bad packet") << QStringList{"--packet", "128", "-p", "$PORT", "$IMG"}
                                << "bad value '128' for --packet: give 512 or 64";
    QTest::newRow("bad parity") << QStringList{"--parity", "mark", "-p", "$PORT", "$IMG"}
                                << "bad value 'mark' for --parity: give none, odd or even";
    QTest::newRow("no port") << QStringList{"$IMG"}
                             << "no port given: name one with -p PORT (--list shows them)";
    QTest::newRow("no file") << QStringList{"-p", "$PORT"}
                             << "no firmware file given; see kelmoro-flash --help";
    QTest::newRow("ELF file") << QStringList{"-p", "$PORT", "$DIR/fw.elf"}
                              << "cannot flash $DIR/fw.elf: it is an ELF file; make a binary with "
                                 "'objcopy -O binary FILE.elf FILE.bin' or a HEX file with "
                                 "'objcopy -O ihex FILE.elf FILE.hex'.";
    QTest::newRow("bad base address")
        << QStringList{"--base-address", "0x1FFFFFFFF", "-p", "$PORT", "$IMG"}
        << "bad value '0x1FFFFFFFF' for --base-address: give an address such as 0x08000000";
    QTest::newRow("HEX file starting elsewhere than --base-address")
        << QStringList{"--base-address", "0x9000", "-p", "$PORT", "$DIR/fw.hex"}
        << "cannot flash $DIR/fw.hex: it starts at 0x00008000 but --base-address says "
           "0x00009000.";
    QTest::newRow("bad HEX line")
        << QStringList{"-p", "$PORT", "$DIR/bad.hex"}
        << "cannot flash $DIR/bad.hex: line 2: bad checksum 0x00, expected 0x6E (if it is a raw "
           "binary image, give --format bin).";
    QTest::newRow("bad format") << QStringList{"--format", "elf", "-p", "$PORT", "$IMG"}
                                << "bad value 'elf' for --format: give auto, bin, hex or srec";
    QTest::newRow("reply gap too short") << QStringList{"--reply-gap", "0.2", "-p", "$PORT", "$IMG"}
                                         << "bad value '0.2' for --reply-gap: give milliseconds "
                                            "from 0.5 to 100, such as 5 or 0.5";
    QTest::newRow("same port twice") << QStringList{"-p", "$PORT", "-p", "$PORT", "$IMG"}
                                     << "the port $PORT is given more than once";
    QTest::newRow("same port under two names")
        << QStringList{"-p", "$LINK", "-p", "$PORT", "$IMG"}
        << "$LINK and $PORT are the same port, given twice";
}

// Refused before any port is touched: exit code 2 and one sentence.
void tst_Flash::badInputs() {
    QFETCH(QStringList, args);
    QFETCH(QString, sentence);

    QVERIFY(!writeFile("good.bin", randomBytes(100, 1)).isEmpty());
    QVERIFY(!writeFile("empty.bin", QByteArray()).isEmpty());
    QVERIFY(!writeFile("fw.hex", ":048000000102030472\n:00000001FF\n").isEmpty());
    QVERIFY(!writeFile("bad.hex", ":048000000102030472\n:048004000102030400\n:00000001FF\n")
                 .isEmpty());
    QVERIFY(!writeFile("fw.elf", QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(200, '\0'))
                 .isEmpty());
    {
        QFile big(dir.filePath("big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(16 * 1024 * 1024));
    }
    auto sim = startSimulator();
    QVERIFY(sim);
    const QString link = dir.filePath("ttyLink");
    QFile::remove(link);
    QVERIFY(QFile::link(simPort(*sim), link));
    const auto fill = [&](QString text) {
        return text.replace("$PORT", simPort(*sim))
            .replace("$LINK", link)
            .replace("$DIR", dir.path())
            .replace("$IMG", dir.filePath("good.bin"));
    };
    for (QString &arg : args) {
        arg = fill(arg);
    }

    const Run run = flash(args);
    QFile::remove(link);  // the pty may serve another test next
    QVERIFY(run.finished);
    QCOMPARE(run.code, 2);
    QCOMPARE(QString::fromUtf8(run.err), "kelmoro-flash: " + fill(sentence) + "\n");
    QCOMPARE(run.out, QByteArray());
    QVERIFY(!sim->waitForCommands(1, 50));  // the device heard nothing
}

// Ctrl-C stops every running upgrade at once and reports each as stopped.
void tst_Flash::interrupted() {
    const QString file = writeFile("slow.bin", randomBytes(30000, 5));
    std::vector<std::unique_ptr<DeviceSimulator>> sims;
    QStringList args{"--json"};
    for (int i = 0; i < 2; ++i) {
        SimOptions options;
        options.replyDelayMs = 40;  // well inside the wait, but slow: ~70 replies
        sims.push_back(startSimulator(options));
        QVERIFY(sims.back());
        args << "-p" << simPort(*sims.back());
    }
    QProcess process;
    process.start(KELMORO_FLASH_PATH, args << file);
    QVERIFY(process.waitForStarted(10000));
    for (const auto &sim : sims) {
        QVERIFY(sim->waitForCommands(8, 30000));  // into the erase step
    }
    QVERIFY(flashtest::signalProcess(process, SIGINT));
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);

    // Nothing more reaches the devices once the flasher is gone.
    std::vector<uint64_t> seen;
    for (const auto &sim : sims) {
        QVERIFY(!sim->report().verified);
        seen.push_back(sim->report().commandsTotal);
    }
    QTest::qWait(200);
    for (size_t i = 0; i < sims.size(); ++i) {
        QCOMPARE(sims[i]->report().commandsTotal, seen[i]);
        QVERIFY(seen[i] < 60);
    }

    QString bad;
    const QList<QJsonObject> all = jsonLines(process.readAllStandardOutput(), &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    const QList<QJsonObject> results = events(all, "result");
    QCOMPARE(results.size(), 2);
    for (const QJsonObject &r : results) {
        QCOMPARE(r.value("result").toString(), QString("stopped"));
        QVERIFY2(r.value("message").toString().contains(": upgrade stopped during the "),
                 qPrintable(r.value("message").toString()));
    }
    const QJsonObject summary = events(all, "summary").value(0);
    QCOMPARE(summary.value("stopped").toInt(), 2);
    QCOMPARE(summary.value("exit_code").toInt(), 130);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()).count("(interrupted)"), 2);
}

// A reader of the output that leaves mid-write (grep -m1) stops nothing:
// every upgrade goes to its end and into the log, and the exit code is the
// upgrades' own.
void tst_Flash::outputReaderGone() {
    const QByteArray image = randomBytes(10000, 17);  // 3 erases, 20 packets
    const QString file = writeFile("reader.bin", image);
    const QString log = dir.filePath("reader.jsonl");
    SimOptions paced;
    paced.replyDelayMs = 40;  // the reader is long gone before the end
    auto healthy = startSimulator(paced);
    SimOptions late = paced;
    late.noReplyNth = 15;  // silent at a data packet
    auto failing = startSimulator(late);
    QVERIFY(healthy && failing);
    // A pipe of our own: QProcess would keep reading its end.
    int pipe[2] = {-1, -1};
    QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0);
    QProcess process;
    process.setStandardOutputFile(QStringLiteral("/proc/self/fd/%1").arg(pipe[1]));
    process.start(KELMORO_FLASH_PATH, {"--json", "--log", log, "-p", simPort(*healthy), "-p",
                                       simPort(*failing), file});
    ::close(pipe[1]);
    QVERIFY(process.waitForStarted(10000));
    // Read as grep -m1 '"write":[1-9]' does, then go.
    QByteArray seen;
    const QRegularExpression writing("\"write\":[1-9]");
    pollfd readable{pipe[0], POLLIN, 0};
    char buf[4096];
    while (!writing.match(QString::fromUtf8(seen)).hasMatch() && ::poll(&readable, 1, 30000) > 0) {
        const ssize_t n = ::read(pipe[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        seen.append(buf, int(n));
    }
    ::close(pipe[0]);
    QVERIFY2(writing.match(QString::fromUtf8(seen)).hasMatch(), seen.constData());
    QVERIFY(!healthy->report().resetReceived);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(healthy->waitForReset(2000));
    QVERIFY2(healthy->report().verified, healthy->report().reason.c_str());
    QCOMPARE(simImage(*healthy), image);

    QString bad;
    const QList<QJsonObject> records = flashtest::logRecords(log, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QStringList results;
    for (const QJsonObject &r : records) {
        results << r.value("port").toString() + "=" + r.value("result").toString();
    }
    results.sort();
    QStringList expected{simPort(*healthy) + "=success", simPort(*failing) + "=failed"};
    expected.sort();
    QCOMPARE(results, expected);
    // Standard error still has its reader: the failure is told there.
    QVERIFY(process.readAllStandardError().contains(": upgrade failed: "));
}

void tst_Flash::informationOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");  // a line of stdout

    QTest::newRow("help") << QStringList{"--help"}
                          << "Usage: kelmoro-flash [options] -p PORT [-p PORT ...] FILE";
    QTest::newRow("help beside a file") << QStringList{"-h", "-p", "x", "fw.bin"}
                                        << "  130  interrupted by Ctrl-C: every running upgrade "
                                           "was stopped";
    QTest::newRow("version") << QStringList{"--version"} << "kelmoro-flash " KELMORO_VERSION_STRING;
    QTest::newRow("list as JSON") << QStringList{"--list", "--json"} << "";
}

void tst_Flash::informationOptions() {
    QFETCH(QStringList, args);
    QFETCH(QString, expected);

    const Run run = flash(args);
    QVERIFY(run.finished);
    QCOMPARE(run.code, 0);
    QCOMPARE(run.err, QByteArray());
    if (!expected.isEmpty()) {
        QVERIFY2(QString::fromUtf8(run.out).split('\n').contains(expected), run.out.constData());
        return;
    }
    // Whatever ports this machine has, each is one JSON object with a name.
    QString bad;
    const QList<QJsonObject> ports = jsonLines(run.out, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    for (const QJsonObject &port : ports) {
        QCOMPARE(port.value("event").toString(), QString("port"));
        QVERIFY(!port.value("name").toString().isEmpty());
    }
}

QTEST_GUILESS_MAIN(tst_Flash)
#include "tst_flash.moc"
