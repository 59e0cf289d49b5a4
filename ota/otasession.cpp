/*
 * Runs one device's upgrade as a Qt object that owns its port, its timer and its own OtaState.
 * start() opens the port, zeroes the counters and starts a timer whose ticks ask the ota engine
 * whether to send, wait or stop, while readyRead gathers a reply burst and hands it to the same
 * engine. The engine keeps the step and the wait count in the state. updatePhase maps that step
 * onto a Phase and records when erase and write began, which progress() uses for its rate and
 * time-left estimates. Every ending goes through end(), which stops the timer, closes the port,
 * lets the engine finish and then emits finished.
 */
#include "otasession.h"

#include <QDebug>
#include <QTimer>
#include <algorithm>

#include "otaengine.h"
#include "replyburst.h"

namespace {

// Least gap between unforced progress signals; forced reports, at percentage changes and at start
// and end, ignore it.
constexpr int kProgressEveryMs = 100;

// Both reset steps count as Check, and any step value not listed here maps to Ended.
OtaSession::Phase phaseOfStep(uint8_t step) {
    switch (step) {
        case ota::StepAskBase:
            return OtaSession::Phase::BaseAddress;
        case ota::StepAskVersion:
            return OtaSession::Phase::Version;
        case ota::StepErase:
            return OtaSession::Phase::Erase;
        case ota::StepWrite:
            return OtaSession::Phase::Write;
        case ota::StepReset:
        case ota::StepResetAnswered:
            return OtaSession::Phase::Check;
        default:
            return OtaSession::Phase::Ended;
    }
}

// Returns a value only so that a function-local static can run the registration once for all
// sessions.
int registerTypes() {
    qRegisterMetaType<OtaSession::Phase>("OtaSession::Phase");
    qRegisterMetaType<OtaSession::Outcome>("OtaSession::Outcome");
    return qRegisterMetaType<OtaSession::Progress>("OtaSession::Progress");
}

}  // namespace

OtaSession::OtaSession(const OtaLine &settings, const QByteArray &image, int packetLength,
                       QObject *parent)
    : QObject(parent), line(settings), port(new QSerialPort(this)), timer(new QTimer(this)) {
    // Signals of sessions in other threads carry these types across.
    static const int registered = registerTypes();
    Q_UNUSED(registered);
    // The engine's packet arithmetic and packet_capacity read the packet length from the state, so
    // it is stored there and not changed afterwards.
    state.firmwareImage = image;
    state.OTA_LEN_MAX = packetLength;
    connect(timer, &QTimer::timeout, this, &OtaSession::onTick);
    connect(port, &QSerialPort::readyRead, this, &OtaSession::onReadyRead);
    connect(port, &QSerialPort::errorOccurred, this, &OtaSession::onPortError);
}

OtaSession::~OtaSession() = default;

QString OtaSession::phaseName(Phase phase) {
    switch (phase) {
        case Phase::Opening:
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
    // Only a fresh session starts: after an ending result is no longer Running, and an open port
    // means it already runs, so a second start() does nothing.
    if (result != Outcome::Running || port->isOpen()) {
        return;
    }
    // On failure nothing has been sent and no timer runs; end() reports OpenFailed with the port's
    // own error text.
    if (!openSerialLine(port, line)) {
        end(Outcome::OpenFailed,
            QStringLiteral("the port could not be opened (%1)").arg(port->errorString()));
        return;
    }
    portError.clear();  // what the failed settings left behind is no fault of the line
    // The clock starts only after a successful open, so every elapsed time counts from the open
    // and an OpenFailed session never has a valid clock.
    clock.start();
    state.ota_running = 1;
    erasePercent = 0;
    writePercent = 0;
    ota::start(state);
    timer->start(ota::kTickMs);
    updatePhase();
    // Forced, so listeners see the zeroed bars and the totals at once.
    reportProgress(true);
}

void OtaSession::stop() {
    // Stopping needs a running session with an open port; otherwise nothing is emitted.
    if (result != Outcome::Running || !port->isOpen()) {
        return;
    }
    end(Outcome::Stopped,
        QStringLiteral("stopped during the %1 step").arg(phaseName(currentPhase)));
}

void OtaSession::onTick() {
    // Each tick decides from the step and wait count in the state; both stop actions return at
    // once because end() has already closed the port.
    const ota::TickResult tick = ota::decide_tick(state);
    switch (tick.action) {
        case ota::TickAction::Send:
            send(tick.command);
            break;
        case ota::TickAction::StopSuccess:
            end(Outcome::Success, QString());
            return;
        case ota::TickAction::StopFailure:
            end(Outcome::Failed, timeoutReason());
            return;
        case ota::TickAction::None:
            break;
    }
}

void OtaSession::send(int command) {
    const ota::SendResult sent = ota::prepare_send(state, command);
    // A negative percentage means this command did not change it, so the last value is kept.
    if (sent.eraseProgress >= 0) {
        erasePercent = sent.eraseProgress;
    }
    if (sent.writeProgress >= 0) {
        writePercent = sent.writeProgress;
    }
    // Resetting the send time and the ignored-reply count here makes timeoutReason describe only
    // the command now outstanding.
    sentAtMs = clock.elapsed();
    ignoredReplies = 0;
    if (sent.length > 0) {
        port->write(reinterpret_cast<const char *>(state.ota_send_buf), sent.length);
    }
    // Forced only when a percentage moved; otherwise throttled to one report per 100 ms.
    reportProgress(sent.eraseProgress >= 0 || sent.writeProgress >= 0);
}

void OtaSession::onReadyRead() {
    // The blocking wait below announces new bytes itself; they belong to the
    // burst being gathered.
    if (inBurst || result != Outcome::Running) {
        return;
    }
    inBurst = true;
    const QByteArray burst = readReplyBurst(port);
    inBurst = false;
    // The returned count, not the burst's size, is how many bytes handle_reply reads from the
    // receive buffer.
    const uint16_t count = ota::store_burst(state, burst);
    const ota::ReplyResult reply = ota::handle_reply(state, state.ota_recv_buf, count);
    // Unaccepted replies are only counted, so that a timeout message can mention them.
    if (!reply.accepted) {
        ++ignoredReplies;
    }
    if (reply.eraseDone) {
        erasePercent = 100;
    }
    // A reply can move the step on, so the phase is rechecked after every burst.
    updatePhase();
    reportProgress(reply.eraseDone);
}

void OtaSession::onPortError(QSerialPort::SerialPortError error) {
    // Every 5 ms wait that ends in silence reports a timeout: that is how a
    // burst ends, not a fault of the line.
    if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError &&
        portError.isEmpty()) {
        portError = port->errorString();
    }
}

void OtaSession::updatePhase() {
    // Only the low bits hold the step; masking off the reply-awaited bit keeps a wait from looking
    // like another phase.
    const Phase now = phaseOfStep(state.uart_ota_state & ota::kStepMask);
    if (now == currentPhase) {
        return;
    }
    // Start times are taken when the phase first switches to Erase or Write; progress() measures
    // its paces from them.
    if (now == Phase::Erase) {
        eraseStartMs = clock.elapsed();
    } else if (now == Phase::Write) {
        writeStartMs = clock.elapsed();
    }
    currentPhase = now;
    emit phaseChanged(now, clock.elapsed());
}

OtaSession::Progress OtaSession::progress() const {
    Progress p;
    const qint64 size = state.firmwareImage.size();
    const int capacity = ota::packet_capacity(state.OTA_LEN_MAX);
    p.erasePercent = erasePercent;
    p.writePercent = writePercent;
    p.imageSize = size;
    p.sectorsSent = state.earse_sector;
    // Sectors round up, with at least one: were the sector size 4096, a 10000-byte image would
    // give (10000 + 4095) / 4096 = 3.
    p.sectorsTotal =
        static_cast<quint32>(std::max<qint64>(1, (size + ota::kSectorSize - 1) / ota::kSectorSize));
    p.packetsSent = state.ota_send_data_index;
    // Packets round up the same way, by the payload each data frame carries at the chosen packet
    // length.
    p.packetsTotal = static_cast<quint32>((size + capacity - 1) / capacity);
    // The last packet may be partial, so the byte count is capped at the image size.
    p.bytesWritten = std::min<qint64>(size, qint64(p.packetsSent) * capacity);
    // Before start() the clock is invalid: only counts are filled, and elapsedMs, rate and
    // remainingMs keep their defaults.
    if (!clock.isValid()) {
        return p;
    }
    const qint64 now = clock.elapsed();
    p.elapsedMs = now;

    const bool writing = currentPhase == Phase::Write;
    const bool pastWrite = currentPhase == Phase::Check || currentPhase == Phase::Ended;
    // The rate is computed once writing has begun and is still reported after it ends, over the
    // time since the write phase started.
    if (writeStartMs >= 0 && (writing || pastWrite) && now > writeStartMs) {
        p.bytesPerSecond = p.bytesWritten * 1000.0 / double(now - writeStartMs);
    }

    // Time left from the pace so far. Before the first packet, a packet is
    // taken to cost an erase command plus the line time of its extra bytes.
    if (currentPhase == Phase::Erase && p.sectorsSent > 0) {
        // With 2 of 10 sectors erased in 400 ms, perSector is 200; each packet is then taken as
        // 200 ms plus the line time of the bytes a data frame has beyond an erase frame.
        const double perSector = double(now - eraseStartMs) / p.sectorsSent;
        const double perPacket =
            perSector + lineMsPerByte() * (state.OTA_LEN_MAX - ota::kEraseFrameLen);
        p.remainingMs =
            qint64((p.sectorsTotal - p.sectorsSent) * perSector + p.packetsTotal * perPacket);
    } else if (writing && p.packetsSent > 0) {
        const double perPacket = double(now - writeStartMs) / p.packetsSent;
        p.remainingMs = qint64((p.packetsTotal - p.packetsSent) * perPacket);
    } else if (pastWrite) {
        p.remainingMs = 0;
    }
    return p;
}

double OtaSession::lineMsPerByte() const {
    // Start bit, data bits, parity bit, stop bits.
    double bits = 1.0 + int(line.dataBits);
    bits += line.parity == QSerialPort::NoParity ? 0.0 : 1.0;
    // Worked: 8 data bits, no parity and one stop bit make 10 bits, so at 115200 baud a byte takes
    // about 0.087 ms; a zero baud rate yields 0.
    bits += line.stopBits == QSerialPort::OneStop          ? 1.0
            : line.stopBits == QSerialPort::OneAndHalfStop ? 1.5
                                                           : 2.0;
    return line.baudRate > 0 ? bits * 1000.0 / line.baudRate : 0.0;
}

void OtaSession::reportProgress(bool force) {
    const qint64 now = clock.isValid() ? clock.elapsed() : 0;
    // The first report always passes, since lastProgressMs starts at -1.
    if (!force && lastProgressMs >= 0 && now - lastProgressMs < kProgressEveryMs) {
        return;
    }
    lastProgressMs = now;
    emit progressChanged(progress());
}

QString OtaSession::timeoutReason() const {
    const Progress p = progress();
    QString command;
    // The command is named by the engine's current step; the write case shows at least packet 1
    // because the counter is still 0 while the first packet is outstanding.
    switch (state.uart_ota_state & ota::kStepMask) {
        case ota::StepAskBase:
            command = QStringLiteral("the base-address command");
            break;
        case ota::StepAskVersion:
            command = QStringLiteral("the version command");
            break;
        case ota::StepErase:
            command = QStringLiteral("the erase command for sector %1 of %2")
                          .arg(p.sectorsSent)
                          .arg(p.sectorsTotal);
            break;
        case ota::StepWrite:
            command = QStringLiteral("data packet %1 of %2")
                          .arg(std::max<quint32>(1, p.packetsSent))
                          .arg(p.packetsTotal);
            break;
        default:
            command = QStringLiteral("the last command");
            break;
    }
    QString reason = QStringLiteral("the device did not answer %1 within %2 ms")
                         .arg(command)
                         .arg(clock.elapsed() - sentAtMs);
    if (ignoredReplies > 0) {
        reason += QStringLiteral(" (%1 unexpected %2 ignored)")
                      .arg(ignoredReplies)
                      .arg(ignoredReplies == 1 ? "reply was" : "replies were");
    }
    if (!portError.isEmpty()) {
        reason += QStringLiteral("; the port reported: %1").arg(portError);
    }
    return reason;
}

void OtaSession::end(Outcome outcome, const QString &reason) {
    // The timer stops first so that no tick can send after the port closes.
    timer->stop();
    if (port->isOpen()) {
        port->close();
    }
    state.ota_running = 0;
    ota::finish(state, outcome == Outcome::Success ? ota::kStopSuccess : ota::kStopFailure);
    // Set before finished is emitted, so start() and stop() called from a listener already see the
    // session as ended.
    result = outcome;
    if (outcome == Outcome::Success) {
        qDebug("[log] success ota stop  %d\r\n", ota::kStopSuccess);
    } else if (outcome != Outcome::OpenFailed) {
        qDebug("[log] fail ota stop %d\r\n", ota::kStopFailure);
    }
    // No closing report for OpenFailed, whose clock never started.
    if (outcome != Outcome::OpenFailed) {
        reportProgress(true);
    }
    // The outcome says how it ended; no phase change is announced for it.
    currentPhase = Phase::Ended;
    emit finished(outcome, reason);
}
