#pragma once
// The command line of kelmoro-flash: what it asks for, checked before any
// port is touched.

#include <QString>
#include <QStringList>

#include "firmware/imageformat.h"
#include "ota/otaprotocol.h"
#include "serial/otasession.h"
#include "serial/portselect.h"

// Exit codes, also printed by --help. When both happen, a failed upgrade (1)
// wins over a port not opened (3).
enum FlashExit {
    FlashExitOk = 0,          // every device upgraded
    FlashExitFailed = 1,      // at least one upgrade failed or was stopped
    FlashExitUsage = 2,       // usage error or bad input
    FlashExitPortOpen = 3,    // a port could not be opened, or a selector matched none
    FlashExitHangup = 129,    // 128 + SIGHUP
    FlashExitInterrupt = 130, // 128 + SIGINT
    FlashExitTerminated = 143 // 128 + SIGTERM
};

struct FlashPort {
    QString name;  // as given on the command line (or the path a selector matched); names the port in all output
    QString path;  // the device it opens; for a glob or USB selector, the selector itself
    PortSelector selector;
};

struct FlashOptions {
    QList<FlashPort> ports;
    OtaLine line;  // port name left empty: each port fills in its own
    int packetLength = ota::kPacketLenLong;
    double replyGapMs = ota::kBurstSilenceMs;  // silence that ends a reply
    firmware::Format format = firmware::Format::Auto;
    bool baseAddressSet = false;  // the device must report this base address
    quint32 baseAddress = 0;
    QString file;
    bool info = false;          // identify each device; nothing erased or written
    bool watch = false;         // flash every matching port as it appears
    int count = 0;              // watch: end after this many devices; 0: until Ctrl-C
    int connectTimeoutMs = -1;  // -1: not given (watch then uses kWatchConnectTimeoutMs)
    QString logPath;
    bool list = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// An adapter appears before the board's boot loader listens.
constexpr int kWatchConnectTimeoutMs = 2000;

struct FlashParse {
    bool ok = false;
    QString error;  // one sentence, without the program's name
    FlashOptions options;
};

// arguments include the program name first, as QCoreApplication::arguments().
FlashParse parseFlashOptions(const QStringList &arguments);

QString flashHelpText();

// The known long option nearest to an unknown one, as "--packet"; empty when
// none is close enough to be what was meant.
QString nearestFlashOption(const QString &unknown);
