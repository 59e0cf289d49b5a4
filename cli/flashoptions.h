#pragma once
// The command line of kelmoro-flash: what it asks for, checked before any
// port is touched.

#include <QString>
#include <QStringList>

#include "firmware/imageformat.h"
#include "ota/otaprotocol.h"
#include "serial/otasession.h"

// Exit codes, also printed by --help.
enum FlashExit {
    FlashExitOk = 0,          // every device upgraded
    FlashExitFailed = 1,      // at least one upgrade failed or was stopped
    FlashExitUsage = 2,       // usage error or bad input
    FlashExitPortOpen = 3,    // a port could not be opened
    FlashExitInterrupt = 130  // 128 + SIGINT
};

struct FlashPort {
    QString name;  // as given on the command line; names the port in all output
    QString path;  // the device it opens
};

struct FlashOptions {
    QList<FlashPort> ports;
    OtaLine line;  // port name left empty: each port fills in its own
    int packetLength = 512;
    double replyGapMs = ota::kBurstSilenceMs;  // silence that ends a reply
    firmware::Format format = firmware::Format::Auto;
    bool baseAddressSet = false;  // the device must report this base address
    quint32 baseAddress = 0;
    QString file;
    bool list = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

struct FlashParse {
    bool ok = false;
    QString error;  // one sentence, without the program's name
    FlashOptions options;
};

// arguments include the program name first, as QCoreApplication::arguments().
FlashParse parseFlashOptions(const QStringList &arguments);

QString flashHelpText();

// The device a port argument opens: a full or relative path as it is, a bare
// name as the window lists it under /dev (what QSerialPort does with one).
QString resolvePortPath(const QString &name);
