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

    QByteArray image;
    QString why;
    if (loadFirmwareImage(options.file, &image, &why) != FirmwareLoad::Loaded) {
        output.error(QStringLiteral("cannot flash %1: %2.").arg(options.file, why), FlashExitUsage);
        return FlashExitUsage;
    }
    // The window refuses an empty image too: nothing worth flashing.
    if (image.isEmpty()) {
        output.error(QStringLiteral("cannot flash %1: the file is empty.").arg(options.file),
                     FlashExitUsage);
        return FlashExitUsage;
    }

    InterruptWatcher interrupts;
    FlashRunner runner(options, image, &output);
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &runner, &FlashRunner::interrupt);
    QObject::connect(&runner, &FlashRunner::done, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    runner.start();
    return app.exec();
}
