#include "cli/flashoptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "serial/serialline.h"
#include "ota/otaprotocol.h"

namespace {

// Below half a millisecond a reply's own bytes could be taken for two
// replies; above 100 ms the 61-tick wait would no longer hold a reply.
constexpr double kMinReplyGapMs = 0.5;
constexpr double kMaxReplyGapMs = 100.0;

// The index of value among choices, as the window's boxes number their items;
// -1 when it is none of them.
int choiceIndex(const QString &value, const QStringList &choices) {
    return choices.indexOf(value.trimmed().toLower());
}

QString quoted(const QString &text) {
    return QStringLiteral("'%1'").arg(text);
}

// Two arguments naming the same device (a link and its target, a name and
// its path) would fight over one line.
QString deviceIdentity(const QString &path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

QString resolvePortPath(const QString &name) {
    if (name.startsWith('/')) {
        return QDir::cleanPath(name);
    }
    if (name.contains('/')) {
        return QDir::cleanPath(QFileInfo(name).absoluteFilePath());
    }
    return QStringLiteral("/dev/") + name;
}

FlashParse parseFlashOptions(const QStringList &arguments) {
    QCommandLineParser p;
    p.addOptions({
        {{"p", "port"}, "port", "port"},
        {{"b", "baud"}, "baud", "rate"},
        {"data-bits", "data bits", "bits"},
        {"stop-bits", "stop bits", "bits"},
        {"parity", "parity", "parity"},
        {"packet", "packet length", "bytes"},
        {"reply-gap", "reply gap", "ms"},
        {"format", "file format", "format"},
        {"base-address", "base address", "addr"},
        {"list", "list ports"},
        {"json", "json"},
        {{"q", "quiet"}, "quiet"},
        {{"v", "verbose"}, "verbose"},
        {"version", "version"},
        {{"h", "help"}, "help"},
    });

    FlashParse r;
    FlashOptions &o = r.options;
    const bool parsed = p.parse(arguments);
    // Asked for even beside a mistake, so a wrapper gets its error as JSON.
    o.json = p.isSet("json");
    if (!parsed) {
        QString text = p.errorText();
        if (text.endsWith('.')) {
            text.chop(1);
        }
        if (!text.isEmpty()) {
            text[0] = text[0].toLower();
        }
        r.error = text + "; see kelmoro-flash --help";
        return r;
    }
    o.help = p.isSet("help");
    o.version = p.isSet("version");
    o.list = p.isSet("list");
    o.quiet = p.isSet("quiet");
    o.verbose = p.isSet("verbose");
    if (o.help || o.version) {
        r.ok = true;
        return r;
    }

    if (p.isSet("baud")) {
        const QString text = p.value("baud");
        bool ok = false;
        const int baud = text.trimmed().toInt(&ok, 10);
        if (!ok || baud <= 0) {
            r.error =
                QStringLiteral("bad baud rate %1: give a positive whole number such as 115200")
                    .arg(quoted(text));
            return r;
        }
        o.line.baudRate = baud;
    }
    if (p.isSet("data-bits")) {
        const int index = choiceIndex(p.value("data-bits"), {"8", "7"});
        if (index < 0) {
            r.error = QStringLiteral("bad value %1 for --data-bits: give 8 or 7")
                          .arg(quoted(p.value("data-bits")));
            return r;
        }
        o.line.dataBits = dataBitsForIndex(index);
    }
    if (p.isSet("stop-bits")) {
        const int index = choiceIndex(p.value("stop-bits"), {"1", "1.5", "2"});
        if (index < 0) {
            r.error = QStringLiteral("bad value %1 for --stop-bits: give 1, 1.5 or 2")
                          .arg(quoted(p.value("stop-bits")));
            return r;
        }
        o.line.stopBits = stopBitsForIndex(index);
    }
    if (p.isSet("parity")) {
        const int index = choiceIndex(p.value("parity"), {"none", "odd", "even"});
        if (index < 0) {
            r.error = QStringLiteral("bad value %1 for --parity: give none, odd or even")
                          .arg(quoted(p.value("parity")));
            return r;
        }
        o.line.parity = parityForIndex(index);
    }
    if (p.isSet("packet")) {
        const QString text = p.value("packet").trimmed();
        if (text == QString::number(ota::kPacketLenLong)) {
            o.packetLength = ota::kPacketLenLong;
        } else if (text == QString::number(ota::kPacketLenShort)) {
            o.packetLength = ota::kPacketLenShort;
        } else {
            r.error = QStringLiteral("bad value %1 for --packet: give 512 or 64")
                          .arg(quoted(p.value("packet")));
            return r;
        }
    }
    if (p.isSet("reply-gap")) {
        const QString text = p.value("reply-gap");
        bool ok = false;
        const double gap = text.trimmed().toDouble(&ok);
        if (!ok || !(gap >= kMinReplyGapMs && gap <= kMaxReplyGapMs)) {
            r.error = QStringLiteral("bad value %1 for --reply-gap: give milliseconds from %2 to %3, "
                                     "such as 5 or 0.5")
                          .arg(quoted(text))
                          .arg(kMinReplyGapMs)
                          .arg(kMaxReplyGapMs);
            return r;
        }
        o.replyGapMs = gap;
    }
    if (p.isSet("format") && !firmware::parseFormatName(p.value("format"), &o.format)) {
        r.error = QStringLiteral("bad value %1 for --format: give auto, bin, hex or srec")
                      .arg(quoted(p.value("format")));
        return r;
    }
    if (p.isSet("base-address")) {
        const QString text = p.value("base-address").trimmed();
        bool ok = false;
        const qulonglong address = text.toULongLong(&ok, 0);  // 0x... accepted
        if (!ok || address > 0xFFFFFFFFULL) {
            r.error = QStringLiteral("bad value %1 for --base-address: give an address such as "
                                     "0x08000000")
                          .arg(quoted(p.value("base-address")));
            return r;
        }
        o.baseAddressSet = true;
        o.baseAddress = static_cast<quint32>(address);
    }
    if (o.list) {
        r.ok = true;
        return r;
    }

    QSet<QString> devices;
    for (const QString &name : p.values("port")) {
        if (name.trimmed().isEmpty()) {
            r.error = QStringLiteral("an empty port name was given");
            return r;
        }
        const FlashPort port{name, resolvePortPath(name)};
        const QString identity = deviceIdentity(port.path);
        if (devices.contains(identity)) {
            r.error = QStringLiteral("the port %1 is given more than once").arg(port.path);
            return r;
        }
        devices.insert(identity);
        o.ports.append(port);
    }
    if (o.ports.isEmpty()) {
        r.error = QStringLiteral("no port given: name one with -p PORT (--list shows them)");
        return r;
    }
    const QStringList files = p.positionalArguments();
    if (files.isEmpty()) {
        r.error = QStringLiteral("no firmware file given; see kelmoro-flash --help");
        return r;
    }
    if (files.size() > 1) {
        r.error = QStringLiteral("one firmware file is flashed at a time, but %1 were given")
                      .arg(files.size());
        return r;
    }
    o.file = files.first();
    r.ok = true;
    return r;
}

QString flashHelpText() {
    return QStringLiteral(
        "Usage: kelmoro-flash [options] -p PORT [-p PORT ...] FILE\n"
        "  or:  kelmoro-flash --list\n"
        "\n"
        "Upgrades the firmware of devices on serial lines with the image in FILE,\n"
        "the same dialogue as the Kelmoro window. Several ports are flashed at once,\n"
        "each with the same image; no device waits for another.\n"
        "\n"
        "Options:\n"
        "  -p, --port PORT      A port as --list shows it (ttyUSB0) or a device path;\n"
        "                       repeat for several devices.\n"
        "  -b, --baud N         Baud rate (default 115200).\n"
        "      --data-bits N    8 or 7 (default 8).\n"
        "      --stop-bits N    1, 1.5 or 2 (default 1).\n"
        "      --parity P       none, odd or even (default none).\n"
        "      --packet N       Packet length in bytes, 512 or 64 (default 512).\n"
        "      --format F       How to read FILE: auto (default: told by its content),\n"
        "                       bin (raw image), hex (Intel HEX) or srec (S-records).\n"
        "                       ELF files are refused: make a binary or HEX file\n"
        "                       from them with objcopy.\n"
        "      --base-address A The base address each device must report before\n"
        "                       anything is erased (e.g. 0x08000000). A HEX or\n"
        "                       S-record file demands the address it starts at.\n"
        "      --reply-gap MS   Silence that ends a device's reply, in milliseconds,\n"
        "                       0.5 to 100 (default 5, as the window). A shorter gap\n"
        "                       is faster and safe only for a device that sends each\n"
        "                       reply in one unbroken burst and nothing after it;\n"
        "                       a reply that comes in pieces then fails the upgrade.\n"
        "      --list           List the serial ports, with description and USB ids.\n"
        "      --json           One JSON object per line on standard output: start,\n"
        "                       phase, progress and result of each port, then a summary.\n"
        "  -q, --quiet          No progress and no summary; errors only.\n"
        "  -v, --verbose        The upgrade engine's debug lines on standard error.\n"
        "      --version        Print the version.\n"
        "  -h, --help           Print this help.\n"
        "\n"
        "\"Upgraded\" means every command was answered and the device took the image's\n"
        "length and check value for its own check. The device's verdict on that check\n"
        "comes after its reset and does not come back over the line.\n"
        "\n"
        "Exit status:\n"
        "  0    every device was upgraded\n"
        "  1    at least one upgrade failed (no reply within the wait, a port that\n"
        "       failed, a base address other than the image's) or was stopped\n"
        "  2    usage error or bad input (file missing, unreadable, not a regular file,\n"
        "       empty or 16 MiB and more, an ELF file, a bad HEX or S-record line;\n"
        "       bad option value)\n"
        "  3    a port could not be opened (the other ports are still flashed)\n"
        "  130  interrupted by Ctrl-C: every running upgrade was stopped\n");
}
