#include "serial/otadriver.h"

#include <QDebug>
#include <QSerialPort>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "serial/replyburst.h"
#include "serial/serialline.h"

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

namespace {

// How long a reply shorter than the device's usual length may wait for the
// rest of it before it is read as it is. Far inside the 61-tick wait, and
// far above the gaps a loaded machine or a USB adapter puts into a reply.
constexpr qint64 kIncompleteReplyGraceMs = 40;

int registerTypes() {
    qRegisterMetaType<OtaDriver::Phase>("OtaDriver::Phase");
    qRegisterMetaType<OtaDriver::Outcome>("OtaDriver::Outcome");
    return qRegisterMetaType<OtaFailure>("OtaFailure");
}

uint32_t le32(const QByteArray &b, int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= uint32_t(static_cast<uint8_t>(b.at(at + i))) << (8 * i);
    }
    return v;
}

// Whole ticks a frame of `length` bytes takes to leave a serial port;
// nothing for a device that is no serial port.
int frameTicks(QIODevice *device, int length, int tickMs) {
    const auto *port = qobject_cast<QSerialPort *>(device);
    if (!port || tickMs <= 0) {
        return 0;
    }
    const double lineMs = length * lineMsPerByte(port->baudRate(), port->dataBits(),
                                                 port->parity(), port->stopBits());
    return int(lineMs / tickMs);
}

}  // namespace

OtaDriver::OtaDriver(OtaState &state, QObject *parent) : QObject(parent), s(state) {
    static const int registered = registerTypes();
    Q_UNUSED(registered);
}

OtaDriver::~OtaDriver() = default;

void OtaDriver::setDevice(QIODevice *d) {
    if (device == d) {
        return;
    }
    if (device) {
        disconnect(device, nullptr, this, nullptr);
    }
    device = d;
    if (!device) {
        return;
    }
    // Sockets and pipes say so when their far end goes; anyone closing the
    // device under a running upgrade takes the line away just the same.
    connect(device, &QIODevice::readChannelFinished, this, &OtaDriver::noteLineClosed);
    connect(device, &QIODevice::aboutToClose, this, &OtaDriver::noteLineClosed);
    if (auto *port = qobject_cast<QSerialPort *>(device)) {
        connect(port, &QSerialPort::errorOccurred, this, &OtaDriver::noteDeviceError);
    }
}

bool OtaDriver::lineGone() const {
    if (!device) {
        return false;
    }
    if (!device->isOpen()) {
        return true;
    }
#ifdef Q_OS_UNIX
    // A terminal whose far end went (an unplugged adapter, a closed
    // pseudo-terminal master) is hung up for good: reads give end of file,
    // writes fail, and a serial port may say nothing of it while no read is
    // under way, or word it with whatever errno an earlier call left.
    auto *port = qobject_cast<QSerialPort *>(device);
    if (port && port->handle() >= 0) {
        pollfd fd{port->handle(), 0, 0};
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLNVAL)) != 0;
    }
#endif
    return false;
}

bool OtaDriver::failIfLineGone() {
    if (!running || !lineGone()) {
        return false;
    }
    failLater(OtaFailure::Kind::PortClosed);
    return true;
}

void OtaDriver::setTimer(QTimer *t) {
    timer = t;
}

void OtaDriver::setTiming(const OtaTiming &timing) {
    times = timing;
}

void OtaDriver::requireBaseAddress(bool required, quint32 address) {
    baseRequired = required;
    requiredBase = address;
}

bool OtaDriver::shortGap() const {
    return times.replyGapMs < ota::kBurstSilenceMs;
}

OtaDriver::Phase OtaDriver::phaseOfStep(uint8_t step) {
    switch (step) {
        case ota::StepAskBase:
            return Phase::BaseAddress;
        case ota::StepAskVersion:
            return Phase::Version;
        case ota::StepErase:
            return Phase::Erase;
        case ota::StepWrite:
            return Phase::Write;
        case ota::StepReset:
        case ota::StepResetAnswered:
            return Phase::Check;
        default:
            return Phase::Ended;
    }
}

void OtaDriver::start() {
    if (running) {
        return;
    }
    if (!timer) {
        if (!ownTimer) {
            ownTimer = new QTimer(this);
            connect(ownTimer, &QTimer::timeout, this, &OtaDriver::tick);
        }
        timer = ownTimer;
    }
    running = true;
    s.ota_running = 1;
    pending.clear();
    replyLength = 0;
    shortCodes.clear();
    ignoredReplies = 0;
    carriedTicks = 0;
    askAgain = false;
    staleDropped = 0;
    versionKnown = false;
    version = 0;
    identifiedOnly = false;
    commandOut = false;
    checkWasAnswered = false;
    deferredKind = OtaFailure::Kind::None;
    portErrorText.clear();
    clock.start();
    ota::start(s);
    timer->start(times.tickMs);
    updatePhase();
}

void OtaDriver::tick() {
    // A tick after the end (one already queued, or a caller's own) would
    // count a wait nobody is in and end the finished upgrade a second time.
    if (busy || endingNow || !running) {
        return;
    }
    const bool awaiting = (s.uart_ota_state & ota::kWaitMask) != 0;
    // An unplug while a reply is awaited ends the wait now, not after it.
    if (running && awaiting && failIfLineGone() && endIfFailed()) {
        return;
    }
    if (running && awaiting && !pending.isEmpty()) {
        // A reply shorter than the device's usual one is read once nothing
        // more came for a while, and at the latest instead of giving up.
        const bool lastTick = s.ota_tick > ota::kLastWaitTick;
        const bool quiet = clock.elapsed() - lastBytesMs >= kIncompleteReplyGraceMs;
        if ((quiet || lastTick) && processPending(lastTick)) {
            if (endIfFailed()) {
                return;
            }
            if (!times.sendOnReply) {
                return;
            }
        }
    }
    // The device cannot answer a frame before the frame has reached it; at a
    // slow line a data packet alone takes longer than the whole wait.
    if ((s.uart_ota_state & ota::kWaitMask) && lineTicks > 0) {
        --lineTicks;
        return;
    }
    if ((s.uart_ota_state & ota::kWaitMask) && carriedTicks > 0 &&
        carriedTicks + s.ota_tick > ota::kLastWaitTick) {
        s.ota_tick = std::max<uint16_t>(s.ota_tick, ota::kLastWaitTick + 1);
    }
    const ota::TickResult t = ota::decide_tick(s);
    switch (t.action) {
        case ota::TickAction::Send:
            send(t.command);
            break;
        case ota::TickAction::StopSuccess:
            end(Outcome::Success);
            break;
        case ota::TickAction::StopFailure:
            if ((s.uart_ota_state & ota::kStepMask) == ota::StepAskBase &&
                clock.elapsed() < connectTimeoutMs) {
                qDebug("[log] no answer to the base-address command yet, asking again\r\n");
                s.uart_ota_state = ota::StepAskBase;
                carriedTicks = 0;
                askAgain = false;
                break;
            }
            if (deferredKind == OtaFailure::Kind::None) {
                deferredKind = shortGap() && (ignoredReplies > 0 || staleDropped > 0)
                                   ? OtaFailure::Kind::BrokenReply
                                   : OtaFailure::Kind::NoReply;
            }
            end(Outcome::Failed);
            break;
        case ota::TickAction::None:
            break;
    }
}

void OtaDriver::send(int command) {
    if (busy) {
        return;
    }
    busy = true;
    // Whatever is still waiting is the tail of an earlier reply: left there,
    // it would stand in front of this command's reply.
    if (device) {
        if (auto *port = qobject_cast<QSerialPort *>(device); port && port->isOpen()) {
            port->waitForReadyRead(0);
        }
        const qint64 stale = device->bytesAvailable() + pending.size();
        if (stale > 0) {
            device->readAll();
            pending.clear();
            staleDropped += stale;
            qDebug("[log] dropped %lld late bytes before the command\r\n",
                   static_cast<long long>(stale));
            if (running && shortGap()) {
                failLater(OtaFailure::Kind::BrokenReply);
            }
        }
    }
    commandOut = false;
    const ota::SendResult sent = ota::prepare_send(s, command);
    if (sent.eraseProgress >= 0) {
        emit eraseProgress(sent.eraseProgress);
    }
    if (sent.writeProgress >= 0) {
        emit writeProgress(sent.writeProgress);
    }
    if (sent.length > 0 && device && deferredKind == OtaFailure::Kind::None && !failIfLineGone()) {
        const qint64 written =
            device->write(reinterpret_cast<const char *>(s.ota_send_buf), sent.length);
        commandOut = written == sent.length;
        if (!commandOut && running && !failIfLineGone()) {
            failLater(OtaFailure::Kind::PortError, ownErrorText());
        }
    }
    lineTicks = sent.length > 0 ? frameTicks(device, sent.length, times.tickMs) : 0;
    // A question asked again is still the same wait.
    if (!askAgain) {
        sentAtMs = clock.isValid() ? clock.elapsed() : 0;
        ignoredReplies = 0;
        carriedTicks = 0;
    }
    askAgain = false;
    busy = false;
    if (endIfFailed()) {
        return;
    }
    emit commandSent(command);
}

void OtaDriver::readReply() {
    if (busy || !device) {
        return;
    }
    busy = true;
    // A burst is cut where the wait for the reply would end, and the ticks it
    // kept from coming count as waited: a device that trickles bytes just
    // inside the gap can neither hold the loop nor stretch the wait.
    const bool awaiting = running && (s.uart_ota_state & ota::kWaitMask) != 0;
    const int ticksLeft =
        awaiting ? std::max(1, ota::kLastWaitTick + 1 + lineTicks - carriedTicks - s.ota_tick)
                 : ota::kLastWaitTick + 1;
    const qint64 readStartMs = clock.isValid() ? clock.elapsed() : 0;
    const QByteArray burst =
        readReplyBurst(device, times.replyGapMs, qint64(ticksLeft) * times.tickMs);
    const int ticksReading =
        clock.isValid() ? int((clock.elapsed() - readStartMs) / std::max(1, times.tickMs)) : 0;
    busy = false;
    if (burst.isEmpty()) {
        // Woken with nothing to read: on a terminal that is how a hang-up shows.
        failIfLineGone();
        endIfFailed();
        return;
    }
    lastBytesMs = clock.isValid() ? clock.elapsed() : 0;
    pending += burst;
    const bool handled = processPending(false);
    // One tick would have come in the read anyway; the others would first
    // have counted down the frame's own line time, then the wait.
    if (running && ticksReading > 1 &&
        ((s.uart_ota_state & ota::kWaitMask) != 0 || askAgain)) {
        const int missed = ticksReading - 1;
        const int onLine = std::min(missed, lineTicks);
        lineTicks -= onLine;
        carriedTicks += missed - onLine;
    }
    if (endIfFailed()) {
        return;
    }
    // A headless run wastes no tick: the next command goes out now.
    if (handled && running && times.sendOnReply && (s.uart_ota_state & ota::kWaitMask) == 0) {
        tick();
    }
}

bool OtaDriver::processPending(bool force) {
    if (pending.isEmpty()) {
        return false;
    }
    const bool awaiting = (s.uart_ota_state & ota::kWaitMask) != 0;
    const int expected =
        running && awaiting ? ota::expected_reply(s.uart_ota_state & ota::kStepMask) : 0;
    const bool flooded = pending.size() >= ota::kRecvBufSize;
    if (expected != 0 && !force && !flooded) {
        const bool shorter = replyLength > 0 && pending.size() < replyLength;
        // Bytes in front of a whole reply: the tail of an earlier one.
        const bool tailFirst = replyLength > 0 && pending.size() > replyLength &&
                               static_cast<uint8_t>(pending.at(ota::kReplyCodeOffset)) != expected;
        if (shortGap() && (shorter || tailFirst || pending.size() < ota::min_reply_len(expected))) {
            // The device was taken at its word that a reply comes whole.
            failLater(OtaFailure::Kind::BrokenReply);
            pending.clear();
            return false;
        }
        if (pending.size() < ota::min_reply_len(expected)) {
            return false;  // the rest of the reply is still on its way
        }
        if (shorter && !shortCodes.contains(expected)) {
            if (clock.elapsed() - lastBytesMs < kIncompleteReplyGraceMs) {
                return false;  // most likely split: wait a little for the rest
            }
            shortCodes.insert(expected);
        }
    }
    // A burst read as it is at the end of the wait may be too short to hold
    // a code at all.
    if (expected != 0 && replyLength > 0 && pending.size() > ota::kReplyCodeOffset &&
        static_cast<uint8_t>(pending.at(ota::kReplyCodeOffset)) != expected) {
        // A late tail in front of the reply: it is shorter than a reply, and
        // a whole reply of the device's length follows it. A tail alone can
        // never pass for a reply this way.
        for (int tail = 1; tail < replyLength && pending.size() - tail >= replyLength; ++tail) {
            if (static_cast<uint8_t>(pending.at(tail + ota::kReplyCodeOffset)) == expected) {
                qDebug("[log] dropped %d late bytes in front of the reply\r\n", tail);
                staleDropped += tail;
                pending.remove(0, tail);
                break;
            }
        }
    }
    const QByteArray reply = pending;
    pending.clear();
    acceptReply(reply);
    return true;
}

void OtaDriver::acceptReply(const QByteArray &reply) {
    const uint16_t count = ota::store_burst(s, reply);
    handleReply(s.ota_recv_buf, count);
}

void OtaDriver::handleReply(const uint8_t *data, uint16_t len) {
    const uint8_t stepBefore = s.uart_ota_state & ota::kStepMask;
    const ota::ReplyResult r = ota::handle_reply(s, data, len);
    if (!running) {
        return;
    }
    if (!r.accepted) {
        ++ignoredReplies;
        return;
    }
    if (r.noise) {
        ++ignoredReplies;
        carriedTicks += s.ota_tick;
        askAgain = true;
    } else if (replyLength == 0) {
        replyLength = len;
    }
    if (r.eraseDone) {
        emit eraseProgress(100);
    }
    const uint8_t step = s.uart_ota_state & ota::kStepMask;
    if (stepBefore == ota::StepAskBase && step == ota::StepAskVersion) {
        emit baseAddressAnswered(s.baseaddr);
        if (baseRequired && s.baseaddr != requiredBase) {
            failLater(OtaFailure::Kind::BaseMismatch);
        }
    }
    if (stepBefore == ota::StepAskVersion && step == ota::StepErase &&
        len >= ota::kMinValueReplyLen) {
        versionKnown = true;
        version =
            le32(QByteArray(reinterpret_cast<const char *>(data), len), ota::kReplyValueOffset);
        emit identified(s.baseaddr, version);
        if (identifyOnly) {
            identifiedOnly = true;
        }
    }
    // A device found at the wrong address is not asked anything more.
    if (deferredKind == OtaFailure::Kind::None) {
        updatePhase();
    }
    if (!busy) {
        endIfFailed();
    }
    if (identifiedOnly && running && !endingNow && deferredKind == OtaFailure::Kind::None) {
        end(Outcome::Success);
    }
}

void OtaDriver::updatePhase() {
    const Phase now = running ? phaseOfStep(s.uart_ota_state & ota::kStepMask) : Phase::Ended;
    if (now == currentPhase) {
        return;
    }
    currentPhase = now;
    emit phaseChanged(now);
}

void OtaDriver::noteDeviceError() {
    auto *port = qobject_cast<QSerialPort *>(device);
    if (!port || !running) {
        return;
    }
    const QSerialPort::SerialPortError error = port->error();
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError) {
        return;  // the latter is how every wait for a burst ends
    }
    // A serial port writes from its own buffer once the event loop runs; a
    // command still in it when the port fails never reached the device whole.
    if (port->bytesToWrite() > 0) {
        commandOut = false;
    }
    switch (error) {
        case QSerialPort::ResourceError:
        case QSerialPort::ReadError:
            // A read that gives end of file is reported with whatever errno
            // was left over: the text says nothing about this line.
            failLater(OtaFailure::Kind::PortClosed);
            break;
        default:
            // A write to a hung-up line fails too; the hang-up is the cause.
            if (!failIfLineGone()) {
                failLater(OtaFailure::Kind::PortError, port->errorString());
            }
            break;
    }
    if (!busy) {
        endIfFailed();
    }
}

void OtaDriver::noteLineClosed() {
    if (!running || endingNow) {
        return;
    }
    failLater(OtaFailure::Kind::PortClosed);
    if (!busy) {
        endIfFailed();
    }
}

QString OtaDriver::ownErrorText() const {
    // A serial port keeps its last error text after the error is cleared;
    // only a standing error is this write's.
    if (auto *port = qobject_cast<QSerialPort *>(device)) {
        return port->error() != QSerialPort::NoError ? port->errorString() : QString();
    }
    return device ? device->errorString() : QString();
}

void OtaDriver::failLater(OtaFailure::Kind kind, const QString &portError) {
    if (deferredKind != OtaFailure::Kind::None) {
        return;  // the first cause is the true one
    }
    deferredKind = kind;
    portErrorText = portError;
}

bool OtaDriver::endIfFailed() {
    if (deferredKind == OtaFailure::Kind::None || !running || endingNow) {
        return false;
    }
    end(Outcome::Failed);
    return true;
}

OtaFailure OtaDriver::describe(OtaFailure::Kind kind) const {
    OtaFailure f;
    f.kind = kind;
    f.step = s.uart_ota_state & ota::kStepMask;
    // The tick marks the reply awaited just before the command is built and
    // its sector or packet counted; until then the command named is the one
    // due next.
    const bool built = (s.uart_ota_state & ota::kWaitMask) != 0;
    const quint32 due = built ? 0 : 1;
    f.awaited = built && commandOut;
    const qint64 size = s.firmwareImage.size();
    if (f.step == ota::StepErase) {
        f.index = s.earse_sector + due;
        f.total = static_cast<quint32>(
            std::max<qint64>(1, (size + ota::kSectorSize - 1) / ota::kSectorSize));
    } else if (f.step == ota::StepWrite) {
        const int capacity = ota::packet_capacity(s.OTA_LEN_MAX);
        f.index = std::max<quint32>(1, s.ota_send_data_index + due);
        f.total = capacity > 0 ? static_cast<quint32>((size + capacity - 1) / capacity) : 0;
    }
    f.waitedMs = clock.isValid() ? clock.elapsed() - sentAtMs : 0;
    // Asked again and again while the board starts: the wait is all of that.
    if (f.step == ota::StepAskBase && connectTimeoutMs > 0 && clock.isValid()) {
        f.waitedMs = clock.elapsed();
    }
    f.ignoredReplies = ignoredReplies;
    f.portError = portErrorText;
    f.deviceBase = s.baseaddr;
    f.imageBase = requiredBase;
    return f;
}

void OtaDriver::end(Outcome outcome) {
    if (endingNow) {
        return;
    }
    endingNow = true;
    // A device that answered the check command may reset at once and take
    // its line with it (a board with its own USB port): the upgrade is done.
    // Without that answer a line gone is no proof: the command may never
    // have reached the device.
    const bool answered = (s.uart_ota_state & ota::kStepMask) == ota::StepResetAnswered;
    if (outcome == Outcome::Failed && deferredKind == OtaFailure::Kind::PortClosed && answered) {
        outcome = Outcome::Success;
        deferredKind = OtaFailure::Kind::None;
    }
    checkWasAnswered = outcome == Outcome::Success && answered;
    OtaFailure::Kind kind = OtaFailure::Kind::None;
    if (outcome == Outcome::Stopped) {
        kind = OtaFailure::Kind::Stopped;
    } else if (outcome == Outcome::Failed) {
        kind = deferredKind != OtaFailure::Kind::None ? deferredKind : OtaFailure::Kind::NoReply;
    }
    const OtaFailure failure = describe(kind);
    const uint8_t status = outcome == Outcome::Success ? ota::kStopSuccess : ota::kStopFailure;

    // The success line comes before the notice, the failure line after it,
    // and a failed upgrade's ticks stop before anyone is told.
    if (outcome == Outcome::Success) {
        qDebug("[log] success ota stop  %d\r\n", status);
    } else if (timer) {
        timer->stop();
    }
    emit ending(outcome, failure);
    if (outcome != Outcome::Success) {
        qDebug("[log] fail ota stop %d\r\n", status);
    }
    ota::finish(s, status);
    if (timer) {
        timer->stop();
    }
    running = false;
    pending.clear();
    deferredKind = OtaFailure::Kind::None;
    updatePhase();
    endingNow = false;
    emit finished(outcome, failure);
}
