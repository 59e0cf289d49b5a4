// kelmoro-devsim: a simulated device on a pseudo-terminal, for trying the
// upgrade tool without hardware. The first line on stdout is the port to open.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "devsim/devicesim.h"
#include "ota/otaprotocol.h"
#include "kelmoroversion.h"

namespace {

enum ExitCode { ExitVerified = 0, ExitNotVerified = 1, ExitUsage = 2 };

// Returns true and leaves *value untouched when the option is absent, so the caller's preset
// default survives; false only for a given value that fails to parse or falls outside [min, max].
bool parseNumber(const QCommandLineParser &p, const QString &name, qint64 min, qint64 max,
                 qint64 *value) {
    if (!p.isSet(name)) {
        return true;
    }
    bool ok = false;
    // Base 0 also reads a leading zero as octal, so "--split 010" gives 8, not 10.
    const qint64 v = p.value(name).toLongLong(&ok, 0);  // 0x... and 0... accepted
    // Both bounds are inclusive: with min 1, "--bits-per-char 0" is refused and "--bits-per-char
    // 64" accepted.
    if (!ok || v < min || v > max) {
        std::cerr << "kelmoro-devsim: bad value for --" << name.toStdString() << ": "
                  << p.value(name).toStdString() << "\n";
        return false;
    }
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    // The event loop is never run; the application object is there for arguments(), the name and
    // the version the parser prints.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kelmoro-devsim");
    QCoreApplication::setApplicationVersion(KELMORO_VERSION_STRING);

    QCommandLineParser p;
    p.setApplicationDescription(
        "Simulated upgrade target on a pseudo-terminal. Prints the port to open (the slave\n"
        "of the pseudo-terminal) as the first line on stdout, answers the upgrade dialogue,\n"
        "models a flash of 4096-byte sectors from the base address on and checks the image\n"
        "handed over by the reset command (length and check value).\n"
        "A summary goes to stderr on exit.\n"
        "\n"
        "Every base-address command begins a new upgrade session; the result is that of\n"
        "the last session. Commands are counted from 1 over the whole run (for the --*-nth\n"
        "options).\n"
        "\n"
        "Exit status: 0 when the image was verified, or when no command was received and\n"
        "--once was not given; 1 when commands were received but the image was not\n"
        "verified (or --once was given and no upgrade came); 2 on bad options, when the\n"
        "pseudo-terminal cannot be set up, or when the report or image cannot be written.");
    p.addHelpOption();
    // Not addVersionOption(): its -v means --verbose to the flasher beside it.
    p.addOption(QCommandLineOption(QStringLiteral("version"),
                                   QStringLiteral("Displays version information.")));

    // Entries with two strings are flags; a third string names the value, so the parser requires
    // one.
    const QList<QCommandLineOption> options = {
        {"base", "Flash base address answered to code 1 (default 0x8000, sector-aligned).", "addr"},
        {"device-version", "Version number answered to code 2 (default 0x10000).", "n"},
        {"flash-size", "Flash size in bytes from the base address (default 4194304).", "bytes"},
        {"link",
         "Make a symbolic link to the port at PATH (an existing link is replaced; "
         "removed on exit).",
         "path"},
        {"once", "Exit once the reset command has been handled (after a short grace)."},
        {"grace-ms",
         "Grace after the reset command with --once, and after an unplug "
         "(default 200).",
         "ms"},
        {"timeout", "Exit after S seconds (default: run until SIGINT/SIGTERM).", "s"},
        {"report",
         "Write a JSON report to FILE on exit, and after each reset command handled "
         "(each upgrade's verdict, for a simulator that outlives many upgrades).",
         "file"},
        {"save", "Save the received image to FILE on exit.", "file"},
        {"quiet", "No summary on stderr."},
        {"baud",
         "Pace the line at this baud rate: frames take their line time before they "
         "are handled, replies are written at the line's pace (default: no pacing).",
         "rate"},
        {"bits-per-char", "Bits per character for pacing (default 10, 8N1).", "n"},
        {"data-idle-ms", "Silence that ends a data frame shorter than its capacity (default 2).",
         "ms"},
        {"no-reply-nth", "Fault: leave the N-th command unanswered.", "n"},
        {"no-reply-code", "Fault: leave every command with this code unanswered (repeatable).",
         "code"},
        {"silent-reset", "Fault: reset without answering the reset command (code 9)."},
        {"delay-ms", "Fault: delay replies by this many milliseconds.", "ms"},
        {"delay-nth", "With --delay-ms: delay only the reply to the N-th command.", "n"},
        {"split", "Fault: send each reply in K parts.", "k"},
        {"split-gap-ms", "Silence between the parts of a split reply (default 2).", "ms"},
        {"extra-bytes", "Fault: append N zero bytes to every reply.", "n"},
        {"late-tail", "Fault: send N zero bytes after every reply, apart from it.", "n"},
        {"late-tail-ms", "Silence before the late tail (default 8).", "ms"},
        {"short-reply-nth", "Fault: answer the N-th command with one byte only.", "n"},
        {"short-reply-all", "Fault: answer every command with one byte only."},
        {"wrong-code-nth", "Fault: answer the N-th command with another code.", "n"},
        {"wrong-code", "The code for --wrong-code-nth (default: the command's code + 1).", "code"},
        {"flood-nth",
         "Fault: send a flood of filler bytes (0xEE) right after the reply to "
         "the N-th command.",
         "n"},
        {"flood-bytes", "Size of the flood (default 1500).", "n"},
        {"flood-replace", "The flood goes in place of the reply instead of after it."},
        {"unplug-after",
         "Fault: close the line (and remove the link) once the N-th command has been "
         "answered and the reply read; the program then exits.",
         "n"},
        {"chatter-ms",
         "Fault: a board still running its application (or a line at another rate): "
         "answer no command, and send a line of text every this many ms.",
         "ms"},
    };
    p.addOptions(options);
    // Not process(): it ends a bad option with 1, which here means "not
    // verified".
    if (!p.parse(app.arguments())) {
        // Qt's error text ends in a period, which is chopped so the hint can follow after a
        // semicolon.
        QString why = p.errorText();
        if (why.endsWith(QLatin1Char('.'))) {
            why.chop(1);
        }
        std::cerr << "kelmoro-devsim: " << why.toStdString() << "; see kelmoro-devsim --help\n";
        return ExitUsage;
    }
    if (p.isSet(QStringLiteral("help"))) {
        // showHelp and showVersion both exit the program, so nothing after them runs when either
        // option is set.
        p.showHelp(0);
    }
    if (p.isSet(QStringLiteral("version"))) {
        p.showVersion();
    }

    // No positional arguments are declared, so any leftover word is a mistake and only the first
    // is named.
    if (!p.positionalArguments().isEmpty()) {
        std::cerr << "kelmoro-devsim: unexpected argument "
                  << p.positionalArguments().first().toStdString() << "\n";
        return ExitUsage;
    }

    devsim::SimOptions o;
    // The numeric defaults come from SimOptions itself, so an option left unset hands the
    // simulator back its own value.
    qint64 base = o.baseAddress, version = o.version, flash = o.flashSize;
    qint64 grace = 200, timeout = 0, baud = 0, bits = o.bitsPerChar, idle = o.dataIdleMs;
    qint64 noReplyNth = 0, delayMs = 0, delayNth = 0, split = 1, gap = o.splitGapMs;
    // wrongCode stays -1 unless --wrong-code is given, and that -1 is what the simulator receives.
    qint64 extra = 0, shortNth = 0, wrongNth = 0, wrongCode = -1, floodNth = 0;
    qint64 floodBytes = o.floodBytes, unplug = 0, tail = 0, tailMs = o.lateTailMs, chatter = 0;
    // Capping at INT_MAX lets every later int(...) conversion keep its value.
    const qint64 big = 0x7fffffff;
    // The && chain stops at the first bad option, so only that one is reported; the
    // --no-reply-code loop below still checks each of its values.
    bool ok =
        parseNumber(p, "base", 0, 0xffffffffLL, &base) &&
        parseNumber(p, "device-version", 0, 0xffffffffLL, &version) &&
        parseNumber(p, "flash-size", 1, 0xffffffffLL, &flash) &&
        parseNumber(p, "grace-ms", 0, big, &grace) && parseNumber(p, "timeout", 1, big, &timeout) &&
        parseNumber(p, "baud", 1, big, &baud) && parseNumber(p, "bits-per-char", 1, 64, &bits) &&
        parseNumber(p, "data-idle-ms", 0, big, &idle) &&
        parseNumber(p, "no-reply-nth", 1, big, &noReplyNth) &&
        parseNumber(p, "delay-ms", 0, big, &delayMs) &&
        parseNumber(p, "delay-nth", 1, big, &delayNth) &&
        parseNumber(p, "split", 1, 4096, &split) && parseNumber(p, "split-gap-ms", 0, big, &gap) &&
        parseNumber(p, "extra-bytes", 0, 1 << 20, &extra) &&
        parseNumber(p, "late-tail", 0, 1 << 20, &tail) &&
        parseNumber(p, "late-tail-ms", 0, big, &tailMs) &&
        parseNumber(p, "short-reply-nth", 1, big, &shortNth) &&
        parseNumber(p, "wrong-code-nth", 1, big, &wrongNth) &&
        parseNumber(p, "wrong-code", 0, 255, &wrongCode) &&
        parseNumber(p, "flood-nth", 1, big, &floodNth) &&
        parseNumber(p, "flood-bytes", 0, 1 << 24, &floodBytes) &&
        parseNumber(p, "unplug-after", 1, big, &unplug) &&
        parseNumber(p, "chatter-ms", 1, big, &chatter);
    // Each repeated --no-reply-code is checked on its own, and every bad one gets its own message
    // before the run ends with ExitUsage.
    for (const QString &c : p.values("no-reply-code")) {
        bool good = false;
        const int code = c.toInt(&good, 0);
        if (!good || code < 0 || code > 255) {
            std::cerr << "kelmoro-devsim: bad value for --no-reply-code: " << c.toStdString()
                      << "\n";
            ok = false;
        }
        o.noReplyCodes.insert(code);
    }
    if (!ok) {
        return ExitUsage;
    }
    // These values were range-checked to at most 0xffffffff, so the narrowing to uint32_t loses
    // nothing.
    o.baseAddress = uint32_t(base);
    o.version = uint32_t(version);
    o.flashSize = uint32_t(flash);
    o.linkPath = p.value("link").toStdString();
    o.baud = int(baud);
    o.bitsPerChar = int(bits);
    o.dataIdleMs = int(idle);
    o.noReplyNth = int(noReplyNth);
    // Equivalent to passing the reset command's code to --no-reply-code: the reset still happens,
    // but no reply goes out.
    if (p.isSet("silent-reset")) {
        o.noReplyCodes.insert(OTA_CMD_RESET);
    }
    o.replyDelayMs = int(delayMs);
    o.replyDelayNth = int(delayNth);
    o.splitParts = int(split);
    o.splitGapMs = int(gap);
    o.extraBytes = int(extra);
    o.lateTailBytes = int(tail);
    o.lateTailMs = int(tailMs);
    o.shortReplyNth = int(shortNth);
    o.shortReplyAll = p.isSet("short-reply-all");
    o.wrongCodeNth = int(wrongNth);
    o.wrongCode = int(wrongCode);
    o.floodNth = int(floodNth);
    o.floodBytes = int(floodBytes);
    o.floodReplacesReply = p.isSet("flood-replace");
    o.unplugAfter = int(unplug);
    o.chatterMs = int(chatter);

    // Signals are taken synchronously below; blocked before the simulator's
    // thread exists, so that thread inherits the mask and never sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // SIGHUP joins SIGINT and SIGTERM, so closing the terminal also ends the run through the same
    // path and still yields the summary and report.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devsim::DeviceSimulator sim(o);
    std::string error;
    if (!sim.start(&error)) {
        std::cerr << "kelmoro-devsim: " << error << "\n";
        return ExitUsage;
    }
    // std::endl flushes, so a tool reading this through a pipe gets the port before any upgrade
    // dialogue starts.
    std::cout << sim.slavePath() << std::endl;

    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the timeout and grace immune to wall-clock changes.
    const Clock::time_point started = Clock::now();
    // A time_point of max means no deadline; only a signal, --once or an unplug ends the run then.
    Clock::time_point endAt = Clock::time_point::max();
    if (timeout > 0) {
        endAt = started + std::chrono::seconds(timeout);
    }
    bool ending = false;
    // The session whose verdict the report file holds; 0 for none yet.
    uint32_t reportedSession = 0;
    for (;;) {
        if (p.isSet("report")) {
            const devsim::SimReport r = sim.report();
            // A session is written once: reportedSession advances only after a successful rename,
            // so a failed write is retried on the next 20 ms tick and its error is not shown here.
            if (r.resetReceived && r.sessions != reportedSession && sim.waitForReset(0)) {
                // Whole or not at all: a reader may look at any moment.
                const std::string path = p.value("report").toStdString();
                if (sim.writeReport(path + ".part", &error) &&
                    std::rename((path + ".part").c_str(), path.c_str()) == 0) {
                    reportedSession = r.sessions;
                }
            }
        }
        const Clock::time_point now = Clock::now();
        // The deadline is tested after the report step, so a verdict reached in the last tick
        // still reaches the file.
        if (now >= endAt) {
            break;
        }
        // ending is latched, so the grace is computed only once and a second trigger cannot push
        // the end further out.
        if (!ending) {
            const bool resetSeen = p.isSet("once") && sim.waitForReset(0);
            if (resetSeen || sim.waitForUnplug(0)) {
                ending = true;
                // min keeps an earlier --timeout: with a 10 s timeout and a reset at 1.5 s, grace
                // 200 gives an end at 1.7 s; with a timeout due at 1.6 s the end stays at 1.6 s.
                endAt = std::min(endAt, now + std::chrono::milliseconds(grace));
                // continue skips the signal wait so the loop goes straight back to the report step
                // and the deadline check.
                continue;
            }
        }
        timespec tick{0, 20 * 1000 * 1000};
        // sigtimedwait returns the signal number when one of the blocked signals arrives, and -1
        // on timeout or interruption, which just starts the next tick.
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            break;
        }
    }
    // The simulator is stopped before the final report, summary and save, so they see no further
    // traffic.
    sim.stop();

    const devsim::SimReport r = sim.report();
    if (!p.isSet("quiet")) {
        std::cerr << sim.summary();
    }
    int code = ExitVerified;
    // A run with no commands and no --once exits 0, so starting the simulator and never connecting
    // counts as success; with --once it counts as not verified.
    if (r.commandsTotal > 0 || p.isSet("once")) {
        code = r.verified ? ExitVerified : ExitNotVerified;
    }
    // The final report is written straight to the path, not through the .part file, and a failure
    // here overrides exit 1 with 2.
    if (p.isSet("report") && !sim.writeReport(p.value("report").toStdString(), &error)) {
        std::cerr << "kelmoro-devsim: " << error << "\n";
        code = ExitUsage;
    }
    // Saving runs even when the report failed, and either failure gives ExitUsage.
    if (p.isSet("save") && !sim.saveImage(p.value("save").toStdString(), &error)) {
        std::cerr << "kelmoro-devsim: " << error << "\n";
        code = ExitUsage;
    }
    return code;
}
