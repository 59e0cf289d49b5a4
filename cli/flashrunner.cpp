#include "cli/flashrunner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <csignal>

namespace {

constexpr int kRedrawMs = 100;

int signalPipe[2] = {-1, -1};

void onSignal(int signalNumber) {
    const int saved = errno;
    const char byte = static_cast<char>(signalNumber);
    // Nothing else is safe here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

QString outcomeSentence(const PortRun &run, const QString &reason) {
    switch (run.outcome) {
        case OtaSession::Outcome::Failed:
            return QStringLiteral("%1: upgrade failed: %2.").arg(run.port.name, reason);
        case OtaSession::Outcome::Stopped:
            return QStringLiteral("%1: upgrade %2 (interrupted).").arg(run.port.name, reason);
        case OtaSession::Outcome::OpenFailed:
            return QStringLiteral("%1: %2.").arg(run.port.name, reason);
        default:
            return QString();
    }
}

}  // namespace

InterruptWatcher::InterruptWatcher(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InterruptWatcher::onReadable);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

InterruptWatcher::~InterruptWatcher() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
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
    if (::read(signalPipe[0], &byte, 1) == 1) {
        // A second Ctrl-C ends the program at once, should stopping hang.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        emit interrupted(byte);
    }
}

FlashRunner::FlashRunner(const FlashOptions &options, const QByteArray &image, FlashOutput *output,
                         QObject *parent)
    : QObject(parent), options(options), image(image), output(output) {
    for (int i = 0; i < options.ports.size(); ++i) {
        PortRun run;
        run.index = i;
        run.port = options.ports.at(i);
        run.progress.imageSize = image.size();
        runs.append(run);
    }
    redraw.setInterval(kRedrawMs);
    connect(&redraw, &QTimer::timeout, this, [this] { this->output->refresh(runs); });
}

FlashRunner::~FlashRunner() {
    for (Device &device : devices) {
        if (device.thread) {
            device.thread->quit();
            device.thread->wait();
        }
        // The thread has ended, so nothing else can touch the session now.
        delete device.session;
        delete device.thread;
    }
}

void FlashRunner::start() {
    clock.start();
    output->begin(runs, options, image.size());
    running = runs.size();
    for (int i = 0; i < runs.size(); ++i) {
        OtaLine line = options.line;
        line.portName = runs.at(i).port.path;
        Device device;
        device.session = new OtaSession(line, image, options.packetLength);
        // A headless run sends each command as soon as the reply before it
        // is handled: with nobody watching, the tick would only add waiting.
        OtaTiming timing;
        timing.replyGapMs = options.replyGapMs;
        timing.sendOnReply = true;
        device.session->setTiming(timing);
        if (options.baseAddressSet) {
            device.session->requireBaseAddress(options.baseAddress);
        }
        device.thread = new QThread();
        device.session->moveToThread(device.thread);

        const QString name = runs.at(i).port.name;
        // Runs in the new thread: its debug lines are marked with this port.
        connect(device.thread, &QThread::started, [name] { setFlashLogPort(name); });
        connect(device.thread, &QThread::started, device.session, &OtaSession::start);
        connect(device.session, &OtaSession::phaseChanged, this,
                [this, i](OtaSession::Phase phase, qint64 elapsedMs) {
                    runs[i].phase = phase;
                    runs[i].progress.elapsedMs = elapsedMs;
                    output->phase(runs[i]);
                });
        connect(device.session, &OtaSession::progressChanged, this,
                [this, i](const OtaSession::Progress &progress) {
                    runs[i].progress = progress;
                    output->progress(runs[i]);
                });
        connect(device.session, &OtaSession::finished, this,
                [this, i](OtaSession::Outcome outcome, const QString &reason) {
                    onFinished(i, outcome, reason);
                });
        devices.append(device);
    }
    if (output->mode() == FlashOutput::Mode::Terminal) {
        redraw.start();
    }
    for (const Device &device : qAsConst(devices)) {
        device.thread->start();
    }
}

void FlashRunner::interrupt(int number) {
    if (signalNumber == 0) {
        signalNumber = number;
    }
    for (int i = 0; i < devices.size(); ++i) {
        if (runs.at(i).outcome == OtaSession::Outcome::Running) {
            QMetaObject::invokeMethod(devices.at(i).session, &OtaSession::stop,
                                      Qt::QueuedConnection);
        }
    }
}

void FlashRunner::onFinished(int index, OtaSession::Outcome outcome, const QString &reason) {
    PortRun &run = runs[index];
    run.outcome = outcome;
    run.message = outcomeSentence(run, reason);
    devices.at(index).thread->quit();
    output->result(run);
    output->refresh(runs);
    if (--running > 0) {
        return;
    }
    redraw.stop();
    for (const Device &device : qAsConst(devices)) {
        device.thread->wait();
    }
    const int code = exitCode();
    output->summary(runs, code, clock.elapsed());
    emit done(code);
}

int FlashRunner::exitCode() const {
    if (signalNumber != 0) {
        return 128 + signalNumber;
    }
    bool notOpened = false;
    bool failed = false;
    for (const PortRun &run : runs) {
        notOpened |= run.outcome == OtaSession::Outcome::OpenFailed;
        failed |= run.outcome == OtaSession::Outcome::Failed ||
                  run.outcome == OtaSession::Outcome::Stopped;
    }
    if (notOpened) {
        return FlashExitPortOpen;
    }
    return failed ? FlashExitFailed : FlashExitOk;
}
