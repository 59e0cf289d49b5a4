// kelmoro-flash: upgrades devices from the command line, several at once, on
// the same protocol core as the window.

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

#include "firmware/firmwareload.h"
#include "cli/flashoptions.h"
#include "cli/flashoutput.h"
#include "cli/flashrunner.h"
#include "kelmoroversion.h"

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelmoro-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELMORO_VERSION_STRING));

    const FlashParse parsed = parseFlashOptions(QCoreApplication::arguments());
    const FlashOptions &options = parsed.options;
    installFlashLogHandler(options.verbose);
    FlashOutput output(FlashOutput::pick(options.json, options.verbose), options.quiet);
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

    const FirmwareFile file = loadFirmwareFile(options.file, options.format);
    if (file.result != FirmwareLoad::Loaded) {
        output.error(QStringLiteral("cannot flash %1: %2.").arg(options.file, file.reason),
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
    FlashOptions run = options;
    if (file.image.hasAddress) {
        if (options.baseAddressSet && options.baseAddress != file.image.address) {
            output.error(QStringLiteral("cannot flash %1: it starts at 0x%2 but --base-address "
                                        "says 0x%3.")
                             .arg(options.file)
                             .arg(file.image.address, 8, 16, QLatin1Char('0'))
                             .arg(options.baseAddress, 8, 16, QLatin1Char('0')),
                         FlashExitUsage);
            return FlashExitUsage;
        }
        run.baseAddressSet = true;
        run.baseAddress = file.image.address;
    }
    const QByteArray image = file.image.bytes;
    output.image(run, firmware::imageFacts(file.image), file.image.format);

    InterruptWatcher interrupts;
    FlashRunner runner(run, image, &output);
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &runner, &FlashRunner::interrupt);
    QObject::connect(&runner, &FlashRunner::done, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    runner.start();
    return app.exec();
}
