// kelmoro-flash: upgrades devices from the command line, several at once, on
// the same protocol core as the window.

#include <QCoreApplication>
#include <QFileInfo>
#include <csignal>
#include <cstdio>

#include "firmware/firmwareload.h"
#include "firmware/imageformat.h"
#include "cli/devicelog.h"
#include "cli/flashoptions.h"
#include "cli/flashoutput.h"
#include "cli/flashrunner.h"
#include "kelmoroversion.h"

int main(int argc, char *argv[]) {
    // A reader of our output that goes away (head, grep -m1, a closed tee)
    // must not kill an upgrade half-way: the write fails instead, the output
    // is dropped, and the boards are finished and recorded.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelmoro-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELMORO_VERSION_STRING));

    const FlashParse parsed = parseFlashOptions(QCoreApplication::arguments());
    const FlashOptions &options = parsed.options;
    installFlashLogHandler(options.verbose);
    FlashOutput::Mode mode = FlashOutput::pick(options.json, options.verbose);
    // An identification is over in a blink: lines, not a live block.
    if (options.info && mode == FlashOutput::Mode::Terminal) {
        mode = FlashOutput::Mode::Plain;
    }
    FlashOutput output(mode, options.quiet);
    if (!parsed.ok) {
        output.error(parsed.error, FlashExitUsage);
        return FlashExitUsage;
    }
    if (options.help) {
        std::fputs(qUtf8Printable(flashHelpText()), stdout);
        return FlashExitOk;
    }
    if (options.version) {
        std::printf("kelmoro-flash %s\n", KELMORO_VERSION_STRING);
        return FlashExitOk;
    }
    if (options.list) {
        output.listPorts();
        return FlashExitOk;
    }

    QByteArray image;
    ImageFacts facts;
    FlashOptions run = options;
    if (!options.info) {
        const FirmwareFile file = loadFirmwareFile(options.file, options.format);
        if (file.result != FirmwareLoad::Loaded) {
            // A serial port in the file's place is most likely -p and FILE swapped.
            QString hint = file.cause == FirmwareCause::NotRegularFile
                                   && QFileInfo(options.file).canonicalFilePath().startsWith(
                                       QLatin1String("/dev/"))
                               ? QStringLiteral("; to flash a device, give its port with "
                                                "-p and the firmware file last")
                               : QString();
            // Read as records for what it holds; a raw image that merely
            // looks so can still be flashed, on the user's word.
            if (options.format == firmware::Format::Auto &&
                (file.cause == FirmwareCause::BadRecord ||
                 file.cause == FirmwareCause::Incomplete)) {
                hint = QStringLiteral(" (if it is a raw binary image, give --format bin)");
            }
            output.error(QStringLiteral("cannot flash %1: %2%3.")
                             .arg(options.file, file.reason, hint),
                         FlashExitUsage);
            return FlashExitUsage;
        }
        // The window refuses an empty image too: nothing worth flashing.
        if (file.image.bytes.isEmpty()) {
            output.error(QStringLiteral("cannot flash %1: the file is empty.").arg(options.file),
                         FlashExitUsage);
            return FlashExitUsage;
        }
        // An image that says where it starts goes nowhere else; --base-address
        // asks the same of a raw binary.
        if (file.image.hasAddress) {
            if (options.baseAddressSet && options.baseAddress != file.image.address) {
                output.error(QStringLiteral("cannot flash %1: it starts at 0x%2 but "
                                            "--base-address says 0x%3.")
                                 .arg(options.file)
                                 .arg(file.image.address, 8, 16, QLatin1Char('0'))
                                 .arg(options.baseAddress, 8, 16, QLatin1Char('0')),
                             FlashExitUsage);
                return FlashExitUsage;
            }
            run.baseAddressSet = true;
            run.baseAddress = file.image.address;
        }
        image = file.image.bytes;
        const firmware::Facts f = firmware::imageFacts(file.image);
        facts.file = QFileInfo(options.file).absoluteFilePath();
        facts.size = f.size;
        facts.sha256 = f.sha256;
        facts.checkValue = f.checkValue;
        facts.format = firmware::formatName(file.image.format);
        facts.hasAddress = file.image.hasAddress;
        facts.address = file.image.address;
    }

    // Without its record a device must not be flashed: the log is opened first.
    DeviceLog log;
    if (!options.logPath.isEmpty()) {
        QString why;
        if (!log.open(options.logPath, &why)) {
            output.error(QStringLiteral("cannot open the log %1 for appending (%2), so nothing was "
                                        "flashed.")
                             .arg(options.logPath, why),
                         FlashExitUsage);
            return FlashExitUsage;
        }
        // Records appended to the firmware would spoil it for the next run;
        // a link or another spelling of its name is the same file.
        if (!options.info && log.isFile(options.file)) {
            output.error(QStringLiteral("cannot append to the log %1: it is the same file as the "
                                        "firmware %2, so nothing was flashed.")
                             .arg(options.logPath, options.file),
                         FlashExitUsage);
            return FlashExitUsage;
        }
    }

    QList<FlashPort> ports;
    QList<PortFacts> portFacts;
    if (!options.watch) {
        QString why;
        if (!resolveFlashPorts(options, &ports, &portFacts, &why)) {
            output.error(why + QLatin1Char('.'), FlashExitPortOpen);
            return FlashExitPortOpen;
        }
    }

    if (!options.info) {
        output.image(run, facts);
    }
    InterruptWatcher interrupts;
    FlashRunner runner(run, image, facts, &output, log.isOpen() ? &log : nullptr,
                       QStringLiteral(KELMORO_VERSION_STRING));
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &runner, &FlashRunner::interrupt);
    QObject::connect(&runner, &FlashRunner::done, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    if (options.watch) {
        runner.watch();
    } else {
        runner.start(ports, portFacts);
    }
    return app.exec();
}
