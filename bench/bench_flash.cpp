// kelmoro-flash against eight simulated devices at once and against one
// alone, same image: the ratio of wall times (goal: at most 1.2) and the
// single upgrade's ratio to the protocol's floor.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <memory>
#include <vector>

#include "benchsupport.h"
#include "devsim/devicesim.h"

namespace {

// Image size for the first table; the reply-gap table uses its own larger image.
constexpr int kImageSize = 64 * 1024;
// Sent to the flasher as --packet, and used in the same row's floor, so the time-over-floor ratio
// compares like with like.
constexpr int kPacketLen = 512;

// Result of one flasher process. The default value, returned when a simulator cannot start, has
// exitCode -1 and allVerified false, so its row prints NO.
struct Run {
    double seconds = 0;
    bool allVerified = false;
    int exitCode = -1;
};

// Starts one simulator per device and passes each pseudo-terminal with -p to a single flasher
// process. It times that process from start to finish, then asks every simulator whether it was
// reset with a verified image. An empty gap leaves --reply-gap out, so the flasher's own default
// applies.
Run flash(const QString &image, int devices, int baud, int packetLen = kPacketLen,
          const QString &gap = QString()) {
    std::vector<std::unique_ptr<devsim::DeviceSimulator>> sims;
    QStringList args{"-q", "--packet", QString::number(packetLen)};
    if (!gap.isEmpty()) {
        args << "--reply-gap" << gap;
    }
    for (int i = 0; i < devices; ++i) {
        devsim::SimOptions options;
        options.baud = baud;
        sims.emplace_back(new devsim::DeviceSimulator(options));
        // Simulators already started are released with the vector when this returns early.
        if (!sims.back()->start()) {
            return {};
        }
        args << "-p" << QString::fromStdString(sims.back()->slavePath());
    }
    args << image;

    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(KELMORO_FLASH_PATH), args);
    // The result of the wait is not checked; the row's verdict rests on the exit code and the
    // devices' reports below.
    process.waitForFinished(30 * 60 * 1000);
    Run run;
    run.seconds = clock.nsecsElapsed() / 1e9;
    run.exitCode = process.exitCode();
    run.allVerified = true;
    for (const auto &sim : sims) {
        // The && stops at the first device that fails, so later devices are not waited on. Each
        // device that is checked gets up to 5 s after the flasher ends to report its reset.
        run.allVerified = run.allVerified && sim->waitForReset(5000) && sim->report().verified;
    }
    return run;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString image = dir.filePath("image.bin");
    if (!bench::writeImage(image, kImageSize)) {
        return 2;
    }

    QTextStream out(stdout);
    out << "kelmoro-flash, " << kImageSize / 1024 << " KiB image, " << kPacketLen
        << "-byte packets\n\n";
    out << "| line | 1 device (s) | 8 devices (s) | 8 / 1 | 1 device / floor | all verified |\n";
    out << "|---|---|---|---|---|---|\n";
    out.flush();
    bool ok = true;
    // Baud 0 runs the simulator unpaced. Its floor then has no line time and is only the silence
    // after each exchange.
    for (int baud : {0, 115200}) {
        const Run one = flash(image, 1, baud);
        const Run eight = flash(image, 8, baud);
        const double floor = bench::floorSeconds(kImageSize, kPacketLen, baud);
        // A row is verified only when both runs exited 0 and every device in both reported a
        // verified image.
        const bool verified =
            one.allVerified && eight.allVerified && one.exitCode == 0 && eight.exitCode == 0;
        ok = ok && verified;
        out << "| " << (baud > 0 ? QString("%1 baud").arg(baud) : QString("unpaced")) << " | "
            << QString::number(one.seconds, 'f', 2) << " | "
            << QString::number(eight.seconds, 'f', 2) << " | "
            << QString::number(eight.seconds / one.seconds, 'f', 2) << " | "
            << QString::number(one.seconds / floor, 'f', 2) << " | " << (verified ? "yes" : "NO")
            << " |\n";
        out.flush();
    }

    // The reply gap: a device that answers in one unbroken burst lets the
    // flasher end each reply sooner than the 5 ms the window waits.
    constexpr int kGapImageSize = 256 * 1024;
    const QString gapImage = dir.filePath("gap.bin");
    if (!bench::writeImage(gapImage, kGapImageSize)) {
        return 2;
    }
    out << "\nReply gap, one device, " << kGapImageSize / 1024 << " KiB image\n\n";
    out << "| line | packet | line time (s) | gap 5 ms (s) | gap 0.5 ms (s) | 5 ms / line | 0.5 ms / line |"
           " all verified |\n";
    out << "|---|---|---|---|---|---|---|---|\n";
    out.flush();
    const struct {
        int baud;
        int packet;
    } lines[] = {{0, 512}, {921600, 512}, {115200, 64}};
    for (const auto &l : lines) {
        const Run slow = flash(gapImage, 1, l.baud, l.packet, "5");
        const Run fast = flash(gapImage, 1, l.baud, l.packet, "0.5");
        // The floor with no silence. For the unpaced line it is 0, so the ratios print "-" instead
        // of dividing by zero.
        const double line = bench::lineSeconds(kGapImageSize, l.packet, l.baud);
        const bool verified =
            slow.allVerified && fast.allVerified && slow.exitCode == 0 && fast.exitCode == 0;
        ok = ok && verified;
        const auto ratio = [line](double s) {
            return line > 0 ? QString::number(s / line, 'f', 2) : QStringLiteral("-");
        };
        out << "| " << (l.baud > 0 ? QString("%1 baud").arg(l.baud) : QString("unpaced")) << " | "
            << l.packet << " | " << QString::number(line, 'f', 2) << " | "
            << QString::number(slow.seconds, 'f', 2) << " | "
            << QString::number(fast.seconds, 'f', 2) << " | " << ratio(slow.seconds) << " | "
            << ratio(fast.seconds) << " | " << (verified ? "yes" : "NO") << " |\n";
        out.flush();
    }
    // 1 when any row was not verified; 2 above means an image could not be written.
    return ok ? 0 : 1;
}
