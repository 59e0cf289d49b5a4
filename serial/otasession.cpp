/*
 * Runs one device's upgrade. The constructor connects the port's incoming bytes to the driver and
 * the driver's signals to this session. start() opens the line and starts the driver.
 * onDriverFinished() turns the driver's outcome into the session's through end(), which closes the
 * port, records the outcome and emits finished once. progress() reads the shared OtaState counters
 * together with the session's own timestamps to give counts, a write rate and a time-left
 * estimate. reportProgress() sends these out at every percentage change and otherwise at most once
 * per interval.
 */
#include "serial/otasession.h"

#include <QDebug>
#include <algorithm>

#include "ota/otaengine.h"
#include "ota/otaprotocol.h"
#include "serial/portselect.h"

namespace {

// Unforced reports, one per command sent, are dropped unless at least this many milliseconds have
// passed since the last report.
constexpr int kProgressEveryMs = 100;

// Registers the types by the names the signal signatures use, so queued connections across threads
// can carry them. The int returned exists only to initialise a function-local static, so
// registration runs once per process.
int registerTypes() {
    qRegisterMetaType<OtaSession::Phase>("OtaSession::Phase");
    qRegisterMetaType<OtaSession::Outcome>("OtaSession::Outcome");
    return qRegisterMetaType<OtaSession::Progress>("OtaSession::Progress");
}

}  // namespace

// state is declared before port and driver, so it is already constructed when driver is given it.
// The image and packet length are stored in state after that.
OtaSession::OtaSession(const OtaLine &settings, const QByteArray &image, int packetLength,
                       QObject *parent)
    : QObject(parent),
      line(settings),
      port(new QSerialPort(this)),
      driver(new OtaDriver(state, this)) {
    // Signals of sessions in other threads carry these types across.
    static const int registered = registerTypes();
    Q_UNUSED(registered);
    state.firmwareImage = image;
    state.OTA_LEN_MAX = packetLength;
    driver->setDevice(port);
    connect(port, &QSerialPort::readyRead, driver, &OtaDriver::readReply);
    connect(driver, &OtaDriver::phaseChanged, this, &OtaSession::onPhase);
    // A percentage change forces a report, so every step of the bars reaches listeners; only
    // commandSent goes through the time throttle.
    connect(driver, &OtaDriver::eraseProgress, this, [this](int percent) {
        erasePercent = percent;
        reportProgress(true);
    });
    connect(driver, &OtaDriver::writeProgress, this, [this](int percent) {
        writePercent = percent;
        reportProgress(true);
    });
    connect(driver, &OtaDriver::commandSent, this, [this] { reportProgress(false); });
    connect(driver, &OtaDriver::finished, this, &OtaSession::onDriverFinished);
    connect(driver, &OtaDriver::baseAddressAnswered, this, &OtaSession::baseAddressAnswered);
    connect(driver, &OtaDriver::identified, this, &OtaSession::identified);
}

OtaSession::~OtaSession() = default;

void OtaSession::setTiming(const OtaTiming &timing) {
    driver->setTiming(timing);
}

void OtaSession::requireBaseAddress(quint32 address) {
    driver->requireBaseAddress(true, address);
}

void OtaSession::setIdentifyOnly(bool only) {
    driver->setIdentifyOnly(only);
}

void OtaSession::setConnectTimeout(int ms) {
    driver->setConnectTimeout(ms);
}

QString OtaSession::phaseName(Phase phase) {
    switch (phase) {
        case Phase::Idle:
            return QStringLiteral("opening");
        case Phase::BaseAddress:
            return QStringLiteral("base-address");
        case Phase::Version:
            return QStringLiteral("version");
        case Phase::Erase:
            return QStringLiteral("erase");
        case Phase::Write:
            return QStringLiteral("write");
        case Phase::Check:
            return QStringLiteral("check");
        case Phase::Ended:
            break;
    }
    return QStringLiteral("ended");
}

QString OtaSession::outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success:
            return QStringLiteral("success");
        case Outcome::Failed:
            return QStringLiteral("failed");
        case Outcome::Stopped:
            return QStringLiteral("stopped");
        case Outcome::OpenFailed:
            return QStringLiteral("open-failed");
        case Outcome::Running:
            break;
    }
    return QStringLiteral("running");
}

void OtaSession::start() {
    // A session runs once: after end() the outcome is no longer Running, and an open port means
    // start() already ran.
    if (result != Outcome::Running || port->isOpen()) {
        return;
    }
    if (!openSerialLine(port, line)) {
        // end() skips the progress report for OpenFailed, since no clock was started and nothing
        // was sent.
        end(Outcome::OpenFailed, openFailureReason(line.portName, port->error(), port->errorString()));
        return;
    }
    // What the failed settings left behind is no fault of the line.
    port->clearError();
    // The clock starts only after a successful open, so every elapsed figure counts from the open.
    // Before this, progress() returns counts without times.
    clock.start();
    // The counters are reset before driver->start(), so the forced report below starts from zero.
    erasePercent = 0;
    writePercent = 0;
    unansweredPackets = 0;
    driver->start();
    reportProgress(true);
}

void OtaSession::stop() {
    // Nothing to stop once ended, or while the driver is not running; the driver's finished signal
    // then ends the session as Stopped.
    if (result != Outcome::Running || !driver->isRunning()) {
        return;
    }
    driver->stop();
}

void OtaSession::onPhase(Phase now) {
    // end() sets Ended itself after its last report, and a repeated phase would announce nothing
    // new.
    if (now == Phase::Ended || now == currentPhase) {
        return;  // the outcome says how it ended; no phase change is announced for it
    }
    if (now == Phase::Erase) {
        // These start times anchor the erase estimate and the write rate in progress().
        eraseStartMs = clock.elapsed();
    } else if (now == Phase::Write) {
        writeStartMs = clock.elapsed();
    }
    currentPhase = now;
    emit phaseChanged(now, clock.elapsed());
}

void OtaSession::onDriverFinished(OtaDriver::Outcome outcome, const OtaFailure &failure) {
    // The packets before the one named were answered; the one named was
    // counted once it was built, answered or not, sent or not.
    unansweredPackets =
        failure.step == ota::StepWrite && failure.index == state.ota_send_data_index ? 1 : 0;
    switch (outcome) {
        case OtaDriver::Outcome::Success:
            end(Outcome::Success, QString());
            break;
        case OtaDriver::Outcome::Stopped:
            end(Outcome::Stopped,
                QStringLiteral("stopped during the %1 step").arg(phaseName(currentPhase)));
            break;
        case OtaDriver::Outcome::Failed:
            end(Outcome::Failed, reasonText(failure));
            break;
    }
}

// Example with a capacity of 500 and an image of 10000 bytes: packetsTotal = (10000+499)/500 = 20.
// After 8 packets, one of them unanswered, bytesWritten = min(10000, 7*500) = 3500.
OtaSession::Progress OtaSession::progress() const {
    Progress p;
    const qint64 size = state.firmwareImage.size();
    const int capacity = ota::packet_capacity(state.OTA_LEN_MAX);
    p.erasePercent = erasePercent;
    p.writePercent = writePercent;
    p.imageSize = size;
    p.sectorsSent = state.earse_sector;
    p.sectorsTotal =
        static_cast<quint32>(std::max<qint64>(1, (size + ota::kSectorSize - 1) / ota::kSectorSize));
    p.packetsSent = state.ota_send_data_index;
    p.packetsTotal = static_cast<quint32>((size + capacity - 1) / capacity);
    p.bytesWritten =
        std::min<qint64>(size, qint64(p.packetsSent - unansweredPackets) * capacity);
    if (!clock.isValid()) {
        return p;
    }
    const qint64 now = clock.elapsed();
    p.elapsedMs = now;

    const bool writing = currentPhase == Phase::Write;
    const bool pastWrite = currentPhase == Phase::Check || currentPhase == Phase::Ended;
    // The rate is measured only from the start of the write phase. It keeps being reported through
    // Check and Ended, and needs some time gone to avoid dividing by zero.
    if (writeStartMs >= 0 && (writing || pastWrite) && now > writeStartMs) {
        p.bytesPerSecond = p.bytesWritten * 1000.0 / double(now - writeStartMs);
    }

    // Time left from the pace so far. Before the first packet, a packet is
    // taken to cost an erase command plus the line time of its extra bytes.
    // No time gone is no pace, and an estimate from it would read "0.0 s
    // left": the time left stays unknown until there is a pace (a rate, once
    // writing).
    if (currentPhase == Phase::Erase && p.sectorsSent > 0 && now > eraseStartMs) {
        // Example: 4 sectors erased in 400 ms gives 100 ms per sector. Each packet is then priced
        // at 100 ms plus the line time of OTA_LEN_MAX minus kEraseFrameLen bytes, and all packets
        // are still to come.
        const double perSector = double(now - eraseStartMs) / p.sectorsSent;
        const double perPacket =
            perSector + lineMsPerByte() * (state.OTA_LEN_MAX - ota::kEraseFrameLen);
        p.remainingMs =
            qint64((p.sectorsTotal - p.sectorsSent) * perSector + p.packetsTotal * perPacket);
    } else if (writing && p.packetsSent > 0 && p.bytesPerSecond > 0.0) {
        // Example: 10 packets in 2000 ms is 200 ms each; with 30 packets left, remainingMs is
        // 6000.
        const double perPacket = double(now - writeStartMs) / p.packetsSent;
        p.remainingMs = qint64((p.packetsTotal - p.packetsSent) * perPacket);
    } else if (pastWrite) {
        // After the write phase, nothing is left to estimate.
        p.remainingMs = 0;
    }
    return p;
}

double OtaSession::lineMsPerByte() const {
    return ::lineMsPerByte(line.baudRate, line.dataBits, line.parity, line.stopBits);
}

void OtaSession::reportProgress(bool force) {
    // Before start() the clock is invalid and now is 0; the first report always goes, because
    // lastProgressMs is still -1.
    const qint64 now = clock.isValid() ? clock.elapsed() : 0;
    // Example: last report at 250 ms, now 320 ms: 70 < 100, so an unforced report is dropped.
    if (!force && lastProgressMs >= 0 && now - lastProgressMs < kProgressEveryMs) {
        return;
    }
    lastProgressMs = now;
    emit progressChanged(progress());
}

// First turns the failed step into a noun phrase, then wraps it in a sentence for the failure
// kind. NoReply breaks out to the timeout sentence after the switch. awaited chooses between
// "while waiting for the answer" and "could not be sent".
QString OtaSession::reasonText(const OtaFailure &f) {
    QString command;
    switch (f.step) {
        case ota::StepAskBase:
            command = QStringLiteral("the base-address command");
            break;
        case ota::StepAskVersion:
            command = QStringLiteral("the version command");
            break;
        case ota::StepErase:
            command = QStringLiteral("the erase command for sector %1 of %2").arg(f.index).arg(f.total);
            break;
        case ota::StepWrite:
            command = QStringLiteral("data packet %1 of %2").arg(f.index).arg(f.total);
            break;
        default:
            command = QStringLiteral("the last command");
            break;
    }
    switch (f.kind) {
        case OtaFailure::Kind::None:
            return QString();
        case OtaFailure::Kind::Stopped:
            return QStringLiteral("stopped while waiting for the answer to %1").arg(command);
        case OtaFailure::Kind::PortClosed:
            return f.awaited ? QStringLiteral("the port closed: device unplugged? (while waiting "
                                              "for the answer to %1)")
                                   .arg(command)
                             : QStringLiteral("the port closed: device unplugged? (%1 could not "
                                              "be sent)")
                                   .arg(command);
        case OtaFailure::Kind::PortError:
            if (f.awaited) {
                return QStringLiteral("the port reported: %1 (while waiting for the answer to %2)")
                    .arg(f.portError.isEmpty() ? QStringLiteral("an error") : f.portError, command);
            }
            return QStringLiteral("the port reported: %1 (while sending %2)")
                .arg(f.portError.isEmpty() ? QStringLiteral("a failed write") : f.portError, command);
        case OtaFailure::Kind::BaseMismatch:
            return QStringLiteral("the image starts at 0x%1 but the device's base address is 0x%2")
                .arg(f.imageBase, 8, 16, QLatin1Char('0'))
                .arg(f.deviceBase, 8, 16, QLatin1Char('0'));
        case OtaFailure::Kind::BrokenReply:
            if (!f.awaited) {
                // Found in bytes still waiting as the next command was to go.
                return QStringLiteral("late bytes of an earlier answer came in before %1 could be "
                                      "sent, which a reply gap below %2 ms does not allow; use the "
                                      "default --reply-gap %2")
                    .arg(command, QString::number(ota::kBurstSilenceMs));
            }
            return QStringLiteral("the device's answer to %1 did not come as one unbroken burst, which "
                                  "a reply gap below %2 ms needs; use the default --reply-gap %2")
                .arg(command, QString::number(ota::kBurstSilenceMs));
        case OtaFailure::Kind::NoReply:
            break;
    }
    QString reason = QStringLiteral("the device did not answer %1 within %2 ms")
                         .arg(command)
                         .arg(f.waitedMs);
    // Replies that came but did not fit the command are counted in the timeout sentence, singular
    // or plural.
    if (f.ignoredReplies > 0) {
        reason += QStringLiteral(" (%1 unexpected %2 ignored)")
                      .arg(f.ignoredReplies)
                      .arg(f.ignoredReplies == 1 ? "reply was" : "replies were");
        // Talk before the first answer: most often not the boot loader at all.
        if (f.step == ota::StepAskBase) {
            reason += QStringLiteral("; it sends something else: is it still running its "
                                     "application, or set to another baud rate?");
        }
    }
    return reason;
}

void OtaSession::end(Outcome outcome, const QString &reason) {
    // The port is closed first, so no more bytes reach the driver after the outcome is set.
    if (port->isOpen()) {
        port->close();
    }
    result = outcome;
    if (outcome != Outcome::OpenFailed) {
        // The last report is made while currentPhase is still the phase the upgrade ended in, and
        // after onDriverFinished set unansweredPackets, so bytesWritten leaves out the unanswered
        // packet.
        reportProgress(true);
    }
    // Set after the report and without phaseChanged; onPhase never announces Ended either.
    currentPhase = Phase::Ended;
    emit finished(outcome, reason);
}
