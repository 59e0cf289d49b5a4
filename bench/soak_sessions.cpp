// Many upgrades back to back in one process: one headless session after
// another, as the flasher makes them, against one simulated device that stays
// plugged in. Every upgrade must be verified by the device, and once warmed
// up the process must not grow: its open descriptors not at all, its
// resident memory by no more than a bound far below what one image kept per
// upgrade would add. Run by `make soak` (scripts/soak.sh).
//
//   soak_sessions [UPGRADES [IMAGE_BYTES]]     defaults 200 and 16384
//
// Separate flasher processes cannot show such growth, since each starts
// afresh; here the port, the session, its driver and its timer are made and
// dropped 200 times in a process that lives on.

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "devsim/devicesim.h"
#include "serial/otasession.h"
#include "testsupport.h"

namespace {

constexpr int kWarmUp = 20;             // upgrades before the baseline is taken
constexpr qint64 kRssSlackKb = 1024;    // allocator noise; one 16 KiB image kept per upgrade is 2.8 MiB

void quiet(QtMsgType type, const QMessageLogContext &, const QString &msg) {
    if (type != QtDebugMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(msg));
    }
}

qint64 statusKb(const char *field) {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

int openFiles() {
    return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

struct Sample {
    qint64 rssKb;
    qint64 hwmKb;
    int fds;
};

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const int upgrades = argc > 1 ? std::max(kWarmUp + 1, atoi(argv[1])) : 200;
    const int imageSize = argc > 2 ? std::max(1, atoi(argv[2])) : 16 * 1024;

    devsim::DeviceSimulator sim;
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "soak_sessions: simulator: %s\n", error.c_str());
        return 2;
    }
    const QByteArray image = randomBytes(imageSize, 2026);
    OtaLine line;
    line.portName = QString::fromStdString(sim.slavePath());

    std::vector<Sample> samples;
    int failures = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= upgrades; ++i) {
        OtaSession session(line, image, ota::kPacketLenLong);
        OtaTiming timing;
        timing.sendOnReply = true;  // as the flasher runs it
        session.setTiming(timing);
        QEventLoop loop;
        OtaSession::Outcome outcome = OtaSession::Outcome::Running;
        QString reason;
        QObject::connect(&session, &OtaSession::finished, &loop,
                         [&](OtaSession::Outcome o, const QString &why) {
                             outcome = o;
                             reason = why;
                             loop.quit();
                         });
        QTimer::singleShot(0, &session, &OtaSession::start);
        loop.exec();

        const bool reset = sim.waitForReset(2000);
        const devsim::SimReport r = sim.report();
        if (outcome != OtaSession::Outcome::Success || !reset || !r.verified ||
            r.sessions != uint32_t(i)) {
            ++failures;
            std::fprintf(stderr, "upgrade %d: %s %s; device: session %u, %s\n", i,
                         qPrintable(OtaSession::outcomeName(outcome)), qPrintable(reason), r.sessions,
                         r.verified ? "verified" : r.reason.c_str());
        }
        samples.push_back({statusKb("VmRSS:"), statusKb("VmHWM:"), openFiles()});
    }

    const Sample &base = samples[kWarmUp - 1];
    qint64 rssMax = 0;
    int fdMin = base.fds, fdMax = base.fds;
    for (size_t k = kWarmUp; k < samples.size(); ++k) {
        rssMax = std::max(rssMax, samples[k].rssKb);
        fdMin = std::min(fdMin, samples[k].fds);
        fdMax = std::max(fdMax, samples[k].fds);
    }
    const Sample &last = samples.back();
    std::printf("%d upgrades of %d bytes in one process in %.1f s, %d not verified\n", upgrades,
                imageSize, clock.elapsed() / 1000.0, failures);
    std::printf("  after upgrade %4d: resident %6lld KiB, peak %6lld KiB, open files %d\n", 1,
                static_cast<long long>(samples[0].rssKb), static_cast<long long>(samples[0].hwmKb),
                samples[0].fds);
    std::printf("  after upgrade %4d: resident %6lld KiB, peak %6lld KiB, open files %d (baseline)\n",
                kWarmUp, static_cast<long long>(base.rssKb), static_cast<long long>(base.hwmKb),
                base.fds);
    std::printf("  after upgrade %4d: resident %6lld KiB, peak %6lld KiB, open files %d\n", upgrades,
                static_cast<long long>(last.rssKb), static_cast<long long>(last.hwmKb), last.fds);
    std::printf("  after the warm-up: resident at most %lld KiB (%+lld KiB), peak %+lld KiB, open "
                "files %d to %d\n",
                static_cast<long long>(rssMax), static_cast<long long>(rssMax - base.rssKb),
                static_cast<long long>(last.hwmKb - base.hwmKb), fdMin, fdMax);

    bool ok = failures == 0;
    if (fdMin != base.fds || fdMax != base.fds) {
        std::printf("FAIL: the open file count changed after the warm-up\n");
        ok = false;
    }
    if (rssMax - base.rssKb > kRssSlackKb || last.hwmKb - base.hwmKb > kRssSlackKb) {
        std::printf("FAIL: resident memory grew by more than %lld KiB after the warm-up\n",
                    static_cast<long long>(kRssSlackKb));
        ok = false;
    }
    return ok ? 0 : 1;
}
