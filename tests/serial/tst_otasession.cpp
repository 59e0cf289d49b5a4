// One device's headless upgrade against the simulator on a real
// pseudo-terminal: what the driver's options change about the dialogue, and
// a line that goes away under it.

#include <unistd.h>

#include <QSignalSpy>
#include <QtTest>

#include "devsim/devicesim.h"
#include "serial/otasession.h"
#include "testsupport.h"

namespace {

// Long enough for a loaded kernel to pass bytes from one end of a
// pseudo-terminal to the other, well inside the reply gap set below.
constexpr int kAnswerSettleMs = 30;

struct Ended {
    OtaSession::Outcome outcome = OtaSession::Outcome::Running;
    QString reason;
};

// A device played by the test on the master side of a pseudo-terminal.
void takeWhatArrived(const PtyLine &pty, QByteArray *heard) {
    char buf[1024];
    ssize_t n;
    while (pty.master() >= 0 && (n = ::read(pty.master(), buf, sizeof buf)) > 0) {
        heard->append(buf, int(n));
    }
}

// The device's whole reply to a command: at 0x8000, version 0.
bool answer(const PtyLine &pty, int code) {
    const QByteArray reply =
        QByteArray::fromHex("a5") + char(code) + QByteArray::fromHex("000000800000");
    return ::write(pty.master(), reply.constData(), reply.size()) == reply.size();
}

}  // namespace

class tst_OtaSession : public QObject {
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void lineGoneMidWrite();
    void lineGoneWithTheCheckAnswer();
    void talkingDevice_data();
    void talkingDevice();
    void reasonText_data();
    void reasonText();

private:
    LogCapture *log = nullptr;
};

void tst_OtaSession::options_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("silentFirst");  // the board misses the first command: still starting
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("erases");  // erase commands the device saw
    QTest::addColumn<int>("bytes");   // image bytes the device answered for
    QTest::addColumn<QString>("reason");

    QTest::newRow("identify only") << "identify" << false << true << 0 << 0 << "";
    QTest::newRow("base address as required") << "base-ok" << false << true << 3 << 9000 << "";
    QTest::newRow("base address elsewhere")
        << "base-wrong" << false << false << 0 << 0
        << "the image starts at 0x08004000 but the device's base address is 0x00008000";
    QTest::newRow("board starting, connect timeout") << "connect" << true << true << 3 << 9000 << "";
    QTest::newRow("board never answering, connect timeout")
        << "connect-short" << true << false << 0 << 0
        << "the device did not answer the base-address command within ";
    QTest::newRow("board starting, no connect timeout")
        << "" << true << false << 0 << 0 << "the device did not answer the base-address command";
    // Bytes just inside the reply gap, without a pause: no burst ever ends by
    // silence, and still the wait ends on time.
    QTest::newRow("talking without a pause")
        << "trickle" << false << false << 0 << 0
        << "the device did not answer the base-address command within ";
    // Packet 2 answered, the line gone while the session still waits out the
    // reply gap: packet 3 was never sent, so no answer to it was awaited.
    QTest::newRow("line gone before the next packet")
        << "unplug" << false << false << 3 << 2 * 503
        << "the port closed: device unplugged? (data packet 3 of 18 could not be sent)";
}

void tst_OtaSession::options() {
    QFETCH(QString, option);
    QFETCH(bool, silentFirst);
    QFETCH(bool, success);
    QFETCH(int, erases);
    QFETCH(int, bytes);
    QFETCH(QString, reason);

    LogCapture capture;  // keeps the engine's lines off the console
    devsim::SimOptions simOptions;
    simOptions.noReplyNth = silentFirst ? 1 : 0;
    if (option == "connect-short") {
        simOptions.noReplyCodes = {OTA_CMD_BASEADDR};
    } else if (option == "unplug") {
        simOptions.unplugAfter = 7;  // base, version, 3 erases, packets 1 and 2
    } else if (option == "trickle") {
        simOptions.chatterMs = 3;
    }
    devsim::DeviceSimulator sim(simOptions);
    QVERIFY(sim.start());
    const QByteArray image = randomBytes(9000, 4);
    OtaLine line;
    line.portName = QString::fromStdString(sim.slavePath());
    OtaSession session(line, image, 512);
    if (option == "identify") {
        session.setIdentifyOnly(true);
    } else if (option == "base-ok") {
        session.requireBaseAddress(0x8000);
    } else if (option == "base-wrong") {
        session.requireBaseAddress(0x08004000);
    } else if (option == "connect") {
        session.setConnectTimeout(2000);
    } else if (option == "connect-short") {
        session.setConnectTimeout(400);
    } else if (option == "unplug") {
        // The simulator goes 10 ms after its answer was read; the session
        // is then still waiting for the answer's end.
        OtaTiming timing;
        timing.replyGapMs = 100;
        session.setTiming(timing);
    }
    Ended ended;
    connect(&session, &OtaSession::finished, this,
            [&](OtaSession::Outcome outcome, const QString &why) {
                ended.outcome = outcome;
                ended.reason = why;
            });
    session.start();
    QVERIFY(waitUntil([&] { return ended.outcome != OtaSession::Outcome::Running; }, 10000));

    QCOMPARE(ended.outcome == OtaSession::Outcome::Success, success);
    QVERIFY2(reason.isEmpty() ? ended.reason.isEmpty() : ended.reason.startsWith(reason),
             qPrintable(ended.reason));
    if (option == "connect-short") {
        // The wait named is the whole time spent asking, not the last ask.
        const int waited = ended.reason.mid(reason.size()).section(' ', 0, 0).toInt();
        QVERIFY2(waited >= 400, qPrintable(ended.reason));
    }
    QCOMPARE(session.progress().bytesWritten, qint64(bytes));
    const devsim::SimReport report = sim.report();
    QCOMPARE(int(report.commandCount(OTA_CMD_ERASE)), erases);
    if (option == "identify") {
        QVERIFY(session.hasIdentity());
        QCOMPARE(session.deviceBaseAddress(), quint32(0x8000));
        QCOMPARE(session.deviceVersion(), simOptions.version);
        QCOMPARE(int(report.commandsTotal), 2);
    }
    if (success && option != "identify") {
        QVERIFY(sim.waitForReset(2000));
        QVERIFY2(sim.report().verified, sim.report().reason.c_str());
    }
}

// The far end of the line closes as the first data packet arrives, with the
// session's own descriptor still open: the session must see the hang-up while
// it waits for the reply, not wait out the 61 ticks and blame the device.
void tst_OtaSession::lineGoneMidWrite() {
    LogCapture capture;
    PtyLine pty;
    QVERIFY(pty.isValid());
    const QByteArray image = randomBytes(5000, 9);
    OtaLine line;
    line.portName = pty.slavePath();
    OtaSession session(line, image, 512);
    Ended ended;
    qint64 endedAtMs = -1;
    connect(&session, &OtaSession::finished, this,
            [&](OtaSession::Outcome outcome, const QString &why) {
                ended.outcome = outcome;
                ended.reason = why;
                endedAtMs = session.progress().elapsedMs;
            });
    session.start();

    // The device: answers codes 1, 2 and 3 whole, and goes at code 5.
    QByteArray heard;
    qint64 goneAtMs = -1;
    const auto device = [&] {
        takeWhatArrived(pty, &heard);
        while (!heard.isEmpty() && pty.master() >= 0) {
            const int code = heard.at(0);
            if (code == OTA_CMD_DATA) {
                goneAtMs = session.progress().elapsedMs;
                pty.closeMaster();
                break;
            }
            const int length = code == OTA_CMD_ERASE ? ota::kEraseFrameLen : ota::kBaseAddrFrameLen;
            if (heard.size() < length) {
                break;
            }
            heard.remove(0, length);
            if (!answer(pty, code)) {
                return false;
            }
        }
        return ended.outcome != OtaSession::Outcome::Running;
    };
    QVERIFY(waitUntil(device, 10000));

    QVERIFY(goneAtMs >= 0);
    QCOMPARE(ended.outcome, OtaSession::Outcome::Failed);
    QCOMPARE(ended.reason, QString("the port closed: device unplugged? (while waiting for the "
                                   "answer to data packet 1 of 10)"));
    // Waiting the wait out takes 61 ticks of 3 ms at the least.
    QVERIFY2(endedAtMs - goneAtMs < 61 * ota::kTickMs,
             qPrintable(QString("noticed after %1 ms").arg(endedAtMs - goneAtMs)));
}

// A board with its own USB port answers the check command and resets at
// once: the hang-up comes while the session still waits out the reply's
// gap. That is an upgrade. The session runs in a thread of its own, as in
// the flasher, so the line can go during that wait.
void tst_OtaSession::lineGoneWithTheCheckAnswer() {
    PtyLine pty;
    QVERIFY(pty.isValid());
    const QByteArray image = randomBytes(100, 4);  // one sector, one packet
    OtaLine line;
    line.portName = pty.slavePath();
    QThread thread;
    auto *session = new OtaSession(line, image, 512);
    // A long reply gap keeps the session reading the answer well after the
    // line goes below, however late the kernel hands the answer over.
    OtaTiming timing;
    timing.replyGapMs = 100;
    session->setTiming(timing);
    session->moveToThread(&thread);
    connect(&thread, &QThread::finished, session, &QObject::deleteLater);
    Ended ended;
    connect(session, &OtaSession::finished, this,
            [&](OtaSession::Outcome outcome, const QString &why) {
                ended.outcome = outcome;
                ended.reason = why;
            });
    thread.start();
    QMetaObject::invokeMethod(session, &OtaSession::start, Qt::QueuedConnection);

    QByteArray heard;
    bool resetAnswered = false;
    bool answerQueued = false;
    QElapsedTimer sinceAnswer;
    const auto device = [&] {
        if (resetAnswered) {
            // Gone the moment the tool has taken the answer. An empty queue
            // right after the write may only mean the kernel has not passed
            // the answer on yet: seen queued, or given time.
            const int unread = pty.unreadByTool();
            answerQueued = answerQueued || unread > 0;
            if (pty.master() >= 0 && unread == 0 &&
                (answerQueued || sinceAnswer.elapsed() >= kAnswerSettleMs)) {
                pty.closeMaster();
            }
            return ended.outcome != OtaSession::Outcome::Running;
        }
        takeWhatArrived(pty, &heard);
        while (!heard.isEmpty()) {
            const int code = heard.at(0);
            const int length = code == OTA_CMD_ERASE   ? ota::kEraseFrameLen
                               : code == OTA_CMD_DATA  ? ota::kDataHeaderLen + image.size()
                               : code == OTA_CMD_RESET ? ota::kResetFrameLen
                                                       : ota::kBaseAddrFrameLen;
            if (heard.size() < length) {
                break;
            }
            heard.remove(0, length);
            if (!answer(pty, code)) {
                return true;
            }
            resetAnswered = code == OTA_CMD_RESET;
            if (resetAnswered) {
                sinceAnswer.start();
            }
        }
        return ended.outcome != OtaSession::Outcome::Running;
    };
    const bool done = waitUntil(device, 10000);
    thread.quit();
    thread.wait();
    QVERIFY(done);
    QVERIFY(resetAnswered);
    QVERIFY2(ended.reason.isEmpty(), qPrintable(ended.reason));
    QCOMPARE(ended.outcome, OtaSession::Outcome::Success);
}

void tst_OtaSession::talkingDevice_data() {
    QTest::addColumn<int>("talksFrom");  // the command code from which it talks instead of answering
    QTest::addColumn<int>("connectMs");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("reason");

    // A board still running its application, or a line at the wrong rate:
    // its bytes answer nothing, and the question asked again each time must
    // not keep the wait open for ever.
    QTest::newRow("application still running")
        << int(OTA_CMD_BASEADDR) << 0 << false
        << "the device did not answer the base-address command within ";
    QTest::newRow("application still running, connect timeout")
        << int(OTA_CMD_BASEADDR) << 600 << false
        << "the device did not answer the base-address command within ";
    // The new firmware greets its line at once instead of answering.
    QTest::newRow("new firmware talking after the check") << int(OTA_CMD_RESET) << 0 << true << "";
}

void tst_OtaSession::talkingDevice() {
    QFETCH(int, talksFrom);
    QFETCH(int, connectMs);
    QFETCH(bool, success);
    QFETCH(QString, reason);

    LogCapture capture;
    PtyLine pty;
    QVERIFY(pty.isValid());
    const QByteArray image = randomBytes(100, 5);  // one sector, one packet
    OtaLine line;
    line.portName = pty.slavePath();
    OtaSession session(line, image, 512);
    session.setConnectTimeout(connectMs);
    Ended ended;
    connect(&session, &OtaSession::finished, this,
            [&](OtaSession::Outcome outcome, const QString &why) {
                ended.outcome = outcome;
                ended.reason = why;
            });
    session.start();

    QByteArray heard;
    QMap<int, int> asked;
    bool talking = false;
    QElapsedTimer sinceLine;
    const auto device = [&] {
        takeWhatArrived(pty, &heard);
        while (!heard.isEmpty()) {
            const int code = heard.at(0);
            const int length = code == OTA_CMD_ERASE   ? ota::kEraseFrameLen
                               : code == OTA_CMD_DATA  ? ota::kDataHeaderLen + image.size()
                               : code == OTA_CMD_RESET ? ota::kResetFrameLen
                                                       : ota::kBaseAddrFrameLen;
            if (heard.size() < length) {
                break;
            }
            heard.remove(0, length);
            ++asked[code];
            talking = talking || code == talksFrom;
            if (!talking && !answer(pty, code)) {
                return true;
            }
        }
        if (talking && (!sinceLine.isValid() || sinceLine.elapsed() >= 20)) {
            const QByteArray text = "app v1 running\r\n";
            if (::write(pty.master(), text.constData(), text.size()) != text.size()) {
                return true;
            }
            sinceLine.start();
        }
        return ended.outcome != OtaSession::Outcome::Running;
    };
    QVERIFY2(waitUntil(device, 10000), "still waiting on a device that never answers");

    QCOMPARE(ended.outcome == OtaSession::Outcome::Success, success);
    QVERIFY2(reason.isEmpty() ? ended.reason.isEmpty() : ended.reason.startsWith(reason),
             qPrintable(ended.reason));
    // Its talk made the step ask again, as any answer to nothing does.
    QVERIFY2(asked.value(talksFrom) > 1, qPrintable(QString::number(asked.value(talksFrom))));
    if (!success) {
        QVERIFY2(ended.reason.contains("unexpected replies were ignored); it sends something else: "
                                       "is it still running its application, or set to another "
                                       "baud rate?"),
                 qPrintable(ended.reason));
        // The wait named is the whole wait, not the last question's.
        const int waited = ended.reason.mid(reason.size()).section(' ', 0, 0).toInt();
        QVERIFY2(waited >= std::max(connectMs, 61 * ota::kTickMs), qPrintable(ended.reason));
    }
}

void tst_OtaSession::reasonText_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("awaited");
    QTest::addColumn<QString>("portError");
    QTest::addColumn<QString>("reason");

    const auto kind = [](OtaFailure::Kind k) { return int(k); };
    QTest::newRow("port error while waiting")
        << kind(OtaFailure::Kind::PortError) << true << "Input/output error"
        << "the port reported: Input/output error (while waiting for the answer to data packet 4 "
           "of 18)";
    QTest::newRow("port error while sending")
        << kind(OtaFailure::Kind::PortError) << false << ""
        << "the port reported: a failed write (while sending data packet 4 of 18)";
    QTest::newRow("answer in pieces")
        << kind(OtaFailure::Kind::BrokenReply) << true << ""
        << "the device's answer to data packet 4 of 18 did not come as one unbroken burst, which a "
           "reply gap below 5 ms needs; use the default --reply-gap 5";
    QTest::newRow("late bytes before sending")
        << kind(OtaFailure::Kind::BrokenReply) << false << ""
        << "late bytes of an earlier answer came in before data packet 4 of 18 could be sent, "
           "which a reply gap below 5 ms does not allow; use the default --reply-gap 5";
}

// The failures no device on a pseudo-terminal can bring about on demand:
// the sentence says whether the packet went out.
void tst_OtaSession::reasonText() {
    QFETCH(int, kind);
    QFETCH(bool, awaited);
    QFETCH(QString, portError);
    QFETCH(QString, reason);

    OtaFailure failure;
    failure.kind = OtaFailure::Kind(kind);
    failure.step = ota::StepWrite;
    failure.awaited = awaited;
    failure.index = 4;
    failure.total = 18;
    failure.portError = portError;
    QCOMPARE(OtaSession::reasonText(failure), reason);
}

QTEST_GUILESS_MAIN(tst_OtaSession)
#include "tst_otasession.moc"
