#include "cli/flashrunner.h"

#include "cli/devicelog.h"
#include "serial/portwatch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QDateTime>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

constexpr int kRedrawMs = 100;

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A stop signal this long after the first ends the program at once.
constexpr int kForceQuitAfterMs = 1000;

int signalPipe[2] = {-1, -1};
// Seen also where the event loop cannot look: a wait for the log's lock.
volatile sig_atomic_t signalSeen = 0;
// When the first stop signal came (monotonic ms), or -1.
std::atomic<long long> firstSignalMs{-1};
static_assert(std::atomic<long long>::is_always_lock_free, "read and written in a signal handler");
// How long a record waits for a log that another program keeps locked.
constexpr qint64 kLogLockWaitMs = 10000;
// How soon after its success a silent appearance on the same port is taken
// for the board itself, back after its reset.
constexpr qint64 kBackAfterResetMs = 30000;

void onSignal(int signalNumber) {
    const int saved = errno;
    // A later stop signal ends the program at once, should stopping hang,
    // or the event loop be stuck (an output nobody reads): decided here,
    // where nothing can hold it up. Not one that comes with the first: a
    // closed terminal sends its hang-up twice, and an impatient double press
    // is still one request to stop.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    long long first = -1;
    if (!firstSignalMs.compare_exchange_strong(first, nowMs) &&
        nowMs - first >= kForceQuitAfterMs) {
        ::_exit(128 + signalNumber);
    }
    signalSeen = signalNumber;
    const char byte = static_cast<char>(signalNumber);
    // Nothing else is safe here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

QString outcomeSentence(const DeviceRecord &run, const QString &reason) {
    // --info only asks who the device is: nothing was being upgraded.
    const QString what = run.infoOnly ? QStringLiteral("identification") : QStringLiteral("upgrade");
    // A reason that ends in a question is its own end of the sentence.
    const QString end = reason.endsWith(QLatin1Char('?')) ? QString() : QStringLiteral(".");
    switch (run.outcome) {
        case OtaSession::Outcome::Failed:
            return QStringLiteral("%1: %2 failed: %3%4").arg(run.port.name, what, reason, end);
        case OtaSession::Outcome::Stopped:
            return QStringLiteral("%1: %2 %3%4").arg(run.port.name, what, reason, end);
        case OtaSession::Outcome::OpenFailed:
            return QStringLiteral("%1: %2%3").arg(run.port.name, reason, end);
        default:
            return QString();
    }
}

}  // namespace

InterruptWatcher::InterruptWatcher(QObject *parent) : QObject(parent) {
    signalSeen = 0;
    firstSignalMs = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InterruptWatcher::onReadable);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed terminal window (SIGHUP) is as much an end as Ctrl-C: left to
    // its default it would kill the flasher mid-write without a record.
    for (const int number : kStopSignals) {
        ::sigaction(number, &action, nullptr);
    }
}

InterruptWatcher::~InterruptWatcher() {
    for (const int number : kStopSignals) {
        ::signal(number, SIG_DFL);
    }
    delete notifier;
    for (int &fd : signalPipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void InterruptWatcher::onReadable() {
    char byte = 0;
    if (::read(signalPipe[0], &byte, 1) != 1 || stopping) {
        return;
    }
    stopping = true;
    emit interrupted(byte);
}

bool resolveFlashPorts(const FlashOptions &options, QList<FlashPort> *ports,
                       QList<PortFacts> *facts, QString *error) {
    const QList<PortFacts> system = systemPorts();
    QSet<QString> seen;
    for (const FlashPort &given : options.ports) {
        QList<FlashPort> matched;
        if (given.selector.kind == PortSelector::Kind::Path) {
            matched.append(given);
        } else {
            for (const QString &path : matchPorts(given.selector, system)) {
                matched.append(FlashPort{path, path, given.selector});
            }
            if (matched.isEmpty()) {
                *error = QStringLiteral("no port matches %1; the ports present are: %2")
                             .arg(given.name, presentPortsText(system));
                return false;
            }
        }
        for (const FlashPort &port : qAsConst(matched)) {
            // A port two selectors match is flashed once.
            const QString identity = portDeviceKey(port.path);
            if (seen.contains(identity)) {
                continue;
            }
            seen.insert(identity);
            ports->append(port);
            facts->append(portFacts(port.path, system));
        }
    }
    return true;
}

FlashRunner::FlashRunner(const FlashOptions &options, const QByteArray &image,
                         const ImageFacts &facts, FlashOutput *output, DeviceLog *log,
                         const QString &toolVersion, QObject *parent)
    : QObject(parent),
      options(options),
      // A session needs an image even when it only asks who the device is.
      image(options.info ? QByteArray(1, '\xff') : image),
      imageFacts(facts),
      output(output),
      log(log),
      toolVersion(toolVersion) {
    redraw.setInterval(kRedrawMs);
    connect(&redraw, &QTimer::timeout, this, &FlashRunner::redrawBlock);
}

FlashRunner::~FlashRunner() {
    delete watcher;
    for (Device &device : devices) {
        device.thread->quit();
        device.thread->wait();
        // The thread has ended, so nothing else can touch the session now.
        delete device.session;
        delete device.thread;
    }
}

void FlashRunner::start(const QList<FlashPort> &ports, const QList<PortFacts> &facts) {
    clock.start();
    if (output->mode() == FlashOutput::Mode::Terminal) {
        redraw.start();
    }
    output->begin(options, imageFacts);
    for (int i = 0; i < ports.size(); ++i) {
        launch(ports.at(i), facts.at(i));
    }
    redrawBlock();
}

void FlashRunner::watch() {
    clock.start();
    watching = true;
    QList<PortSelector> selectors;
    QStringList names;
    for (const FlashPort &port : qAsConst(options.ports)) {
        selectors.append(port.selector);
        names.append(port.name);
    }
    output->setWatch(true, names.join(QStringLiteral(", ")));
    output->begin(options, imageFacts);
    if (output->mode() == FlashOutput::Mode::Terminal) {
        redraw.start();
    }
    watcher = new PortWatch(selectors);
    connect(watcher, &PortWatch::appeared, this, &FlashRunner::onAppeared);
    watcher->start();
}

void FlashRunner::onAppeared(const PortFacts &facts) {
    // A port that came back while its last run still ends is taken at its
    // next appearance; the run in hand owns the line, under whichever name.
    const QString key = portDeviceKey(facts.path);
    if (busy.contains(key)) {
        return;
    }
    if (!watching) {
        // A board plugged in once --count boards were under way is not
        // flashed; said plainly, it cannot pass for one that was.
        const bool countReached = options.count > 0 && launched >= options.count;
        if (countReached && signalNumber == 0 && !summarised && !skippedPorts.contains(key)) {
            skippedPorts.insert(key);
            output->skipped(facts.path, QStringLiteral("%1: not flashed: --count %2 reached")
                                            .arg(facts.path)
                                            .arg(options.count));
        }
        return;
    }
    launch(FlashPort{facts.path, facts.path, PortSelector()}, facts);
    // The watch goes on until the last board ends, to name any that come too late.
    if (options.count > 0 && launched >= options.count) {
        watching = false;
    }
    redrawBlock();
}

void FlashRunner::launch(const FlashPort &port, const PortFacts &facts) {
    const int index = launched++;
    DeviceRecord record;
    record.index = index;
    record.port = port;
    record.facts = facts;
    record.infoOnly = options.info;
    record.progress.imageSize = options.info ? 0 : image.size();
    record.started = QDateTime::currentDateTimeUtc();
    records.insert(index, record);

    OtaLine line = options.line;
    line.portName = port.path;
    Device device;
    device.node = portDeviceKey(port.path);
    busy.insert(device.node, index);
    device.session = new OtaSession(line, image, options.packetLength);
    // A headless run sends each command as soon as the reply before it is
    // handled: with nobody watching, the tick would only add waiting.
    OtaTiming timing;
    timing.replyGapMs = options.replyGapMs;
    timing.sendOnReply = true;
    device.session->setTiming(timing);
    device.session->setIdentifyOnly(options.info);
    if (options.baseAddressSet && !options.info) {
        device.session->requireBaseAddress(options.baseAddress);
    }
    device.session->setConnectTimeout(options.connectTimeoutMs >= 0 ? options.connectTimeoutMs
                                      : options.watch             ? kWatchConnectTimeoutMs
                                                                  : 0);
    device.thread = new QThread();
    device.session->moveToThread(device.thread);

    const QString name = port.name;
    // Runs in the new thread: its debug lines are marked with this port.
    connect(device.thread, &QThread::started, [name] { setFlashLogPort(name); });
    connect(device.thread, &QThread::started, device.session, &OtaSession::start);
    connect(device.session, &OtaSession::phaseChanged, this,
            [this, index](OtaSession::Phase phase, qint64 elapsedMs) {
                // An identification ends where the erase would begin.
                if (options.info && (phase == OtaSession::Phase::Erase ||
                                     phase == OtaSession::Phase::Write ||
                                     phase == OtaSession::Phase::Check)) {
                    return;
                }
                const auto run = records.find(index);
                if (run == records.end()) {
                    return;
                }
                run->phase = phase;
                run->progress.elapsedMs = elapsedMs;
                output->phase(*run);
            });
    connect(device.session, &OtaSession::baseAddressAnswered, this,
            [this, index](quint32 base) {
                const auto run = records.find(index);
                if (run != records.end()) {
                    run->baseKnown = true;
                    run->baseAddress = base;
                }
            });
    connect(device.session, &OtaSession::identified, this,
            [this, index](quint32 base, quint32 version) {
                const auto run = records.find(index);
                if (run == records.end()) {
                    return;
                }
                DeviceRecord &r = *run;
                r.identified = true;
                r.baseAddress = base;
                r.version = version;
                output->identified(r);
            });
    connect(device.session, &OtaSession::progressChanged, this,
            [this, index](const OtaSession::Progress &progress) {
                const auto run = records.find(index);
                if (run == records.end()) {
                    return;
                }
                if (options.info) {
                    // No image goes out; its stand-in's size means nothing.
                    run->progress.elapsedMs = progress.elapsedMs;
                    return;
                }
                run->progress = progress;
                output->progress(*run);
            });
    connect(device.session, &OtaSession::finished, this,
            [this, index](OtaSession::Outcome outcome, const QString &reason) {
                onFinished(index, outcome, reason);
            });
    connect(device.thread, &QThread::finished, this, [this, index] { onThreadEnded(index); });
    devices.insert(index, device);
    output->started(records[index], options, imageFacts);
    device.thread->start();
}

void FlashRunner::interrupt(int number) {
    if (signalNumber == 0) {
        signalNumber = number;
    }
    if (watcher) {
        watching = false;
        watcher->stop();
    }
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        const auto run = records.constFind(it.key());
        if (run != records.cend() && run->outcome == OtaSession::Outcome::Running) {
            QMetaObject::invokeMethod(it.value().session, &OtaSession::stop, Qt::QueuedConnection);
        }
    }
    if (devices.isEmpty()) {
        onThreadEnded(-1);
    }
}

// A board with its own USB port leaves at its reset and comes back as a new
// port, running its new firmware: to watch mode a new appearance, which
// answers nothing. Its failure stands, but says what it most likely is.
void FlashRunner::noteReturnAfterReset(DeviceRecord &run) {
    const qint64 now = clock.elapsed();
    if (run.outcome == OtaSession::Outcome::Success) {
        upgradedAtMs.insert(run.port.path, now);
        return;
    }
    const auto last = upgradedAtMs.constFind(run.port.path);
    if (run.outcome != OtaSession::Outcome::Failed || run.identified ||
        run.phase != OtaSession::Phase::BaseAddress || last == upgradedAtMs.constEnd() ||
        now - *last > kBackAfterResetMs) {
        return;
    }
    run.message += QStringLiteral(" It may be the board upgraded on this port %1 s before, back "
                                  "after its reset and running its new firmware.")
                       .arg(double(now - *last) / 1000.0, 0, 'f', 1);
}

void FlashRunner::onFinished(int index, OtaSession::Outcome outcome, const QString &reason) {
    DeviceRecord &run = records[index];
    run.outcome = outcome;
    run.reason = reason;
    if (outcome == OtaSession::Outcome::Stopped) {
        // Only a signal stops a device here; the record read later tells a
        // closed terminal from a deliberate stop.
        run.reason += signalNumber == SIGHUP    ? QStringLiteral(" (hung up)")
                      : signalNumber == SIGTERM ? QStringLiteral(" (terminated)")
                                                : QStringLiteral(" (interrupted)");
    }
    // Read once the session's thread has handed its end over.
    run.checkAnswered = devices.value(index).session->checkAnswered();
    run.message = outcomeSentence(run, run.reason);
    if (options.watch && !options.info) {
        noteReturnAfterReset(run);
    }
    run.ended = QDateTime::currentDateTimeUtc();
    if (!options.info) {
        run.progress.elapsedMs = qMax(run.progress.elapsedMs, run.started.msecsTo(run.ended));
    }
    devices.value(index).thread->quit();
    // The record is on disk before anyone is told the device is done.
    if (log) {
        QString why;
        bool interrupted = false;
        const auto keepWaiting = [this, &interrupted](qint64 waitedMs) {
            if (waitedMs == 0) {
                output->note(QStringLiteral("waiting for %1: another program holds its lock")
                                 .arg(options.logPath));
            }
            interrupted = signalSeen != 0;
            return !interrupted && waitedMs < kLogLockWaitMs;
        };
        if (!log->append(run.logRecord(options, imageFacts, toolVersion), &why, keepWaiting)) {
            logFailed = true;
            run.recordLost = true;
            // The other program only made the record wait; the user ended the wait.
            output->error(interrupted ? QStringLiteral("%1: the record was not added to %2: the "
                                                       "wait for the log's lock was interrupted")
                                            .arg(run.port.name, options.logPath)
                                      : QStringLiteral("%1: the record could not be added to %2 (%3)")
                                            .arg(run.port.name, options.logPath, why),
                          FlashExitFailed);
        }
    }
    output->result(run);
    if (options.watch) {
        // A station runs all week: a board told and recorded is only counted.
        finishedRuns.add(run);
        records.remove(index);
    }
    redrawBlock();
}

void FlashRunner::onThreadEnded(int index) {
    if (index >= 0) {
        const Device device = devices.take(index);
        busy.remove(device.node);
        delete device.session;
        device.thread->deleteLater();
    }
    if (!devices.isEmpty()) {
        return;
    }
    const bool countReached = options.count > 0 && launched >= options.count;
    if (options.watch && signalNumber == 0 && !countReached) {
        return;  // waiting for the next device
    }
    // A signal handled after the last device ended comes here a second time.
    if (summarised) {
        return;
    }
    summarised = true;
    // A Ctrl-C that cut a wait short counts even if its turn in the event
    // loop has not come yet.
    if (signalNumber == 0 && signalSeen != 0) {
        signalNumber = signalSeen;
    }
    redraw.stop();
    const int code = exitCode();
    output->summary(records.values(), tally(), code, clock.elapsed());
    emit done(code);
}

RunTally FlashRunner::tally() const {
    RunTally all = finishedRuns;
    for (const DeviceRecord &run : records) {
        all.add(run);
    }
    return all;
}

QList<DeviceRecord> FlashRunner::active() const {
    if (!options.watch) {
        return records.values();
    }
    QList<DeviceRecord> running;
    for (const DeviceRecord &r : records) {
        if (r.outcome == OtaSession::Outcome::Running) {
            running.append(r);
        }
    }
    return running;
}

void FlashRunner::redrawBlock() {
    output->refresh(active());
}

int FlashRunner::exitCode() const {
    if (signalNumber != 0) {
        return 128 + signalNumber;
    }
    const RunTally all = tally();
    const bool notOpened = all.of(OtaSession::Outcome::OpenFailed) > 0;
    const bool failed = logFailed || all.of(OtaSession::Outcome::Failed) > 0 ||
                        all.of(OtaSession::Outcome::Stopped) > 0;
    // A board that failed or is half-written needs more than a re-seated
    // cable, so it speaks for the run whatever else went wrong; a script that
    // reads 3 must be able to trust that every board it touched is whole.
    if (failed) {
        return FlashExitFailed;
    }
    if (notOpened) {
        return options.watch ? FlashExitFailed : FlashExitPortOpen;
    }
    return FlashExitOk;
}
