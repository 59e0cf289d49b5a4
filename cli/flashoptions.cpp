/*
 * Turns the argument list into FlashOptions, checking every value before any port is opened, and
 * supplies the help text. parseFlashOptions hands the arguments to QCommandLineParser with the
 * options from flashOptionList, then reads and checks them in a fixed order. It returns at the
 * first fault with a single sentence in FlashParse::error, and sets ok only where parsing ends
 * well. An unknown option gets a suggestion from nearestFlashOption, which scores the same option
 * list by prefix and by edit distance. Ports are checked one by one for syntax, for being a plain
 * file, and for naming a device already given.
 */
#include "cli/flashoptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QVector>
#include <algorithm>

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
    // Trims and lowercases before the lookup, so " EVEN " finds "even"; the choices must therefore
    // be written in lower case. For --stop-bits, "1.5" gives 1, and stopBitsForIndex turns that
    // index into the line setting.
    return choices.indexOf(value.trimmed().toLower());
}

// Every option the parser knows; a mistyped name is matched against the same
// list, so a new option cannot be left out of the suggestions.
QList<QCommandLineOption> flashOptionList() {
    // Entries with a third string take a value, named by that string; the others are flags.
    // flashHelpText lists the options in its own hand-written text, so a new option needs a line
    // there as well as an entry here.
    return {
        {{"p", "port"}, "port", "port"},
        {{"b", "baud"}, "baud", "rate"},
        {"data-bits", "data bits", "bits"},
        {"stop-bits", "stop bits", "bits"},
        {"parity", "parity", "parity"},
        {"packet", "packet length", "bytes"},
        {"reply-gap", "reply gap", "ms"},
        {"format", "file format", "format"},
        {"base-address", "base address", "addr"},
        {"info", "identify"},
        {"watch", "watch"},
        {"count", "count", "n"},
        {"connect-timeout", "connect timeout", "seconds"},
        {"log", "log", "file"},
        {"list", "list ports"},
        {"json", "json"},
        {{"q", "quiet"}, "quiet"},
        {{"v", "verbose"}, "verbose"},
        {"version", "version"},
        {{"h", "help"}, "help"},
    };
}

// Optimal string alignment distance: a swap of two neighbours is one edit,
// the commonest slip in typing an option.
int editDistance(const QString &a, const QString &b) {
    // d[i][j] holds the distance between the first i characters of a and the first j of b, built
    // from insertions, deletions, substitutions and swaps of neighbours. Example: "pakcet" against
    // "packet" comes out as 1 through the swap, where the plain edits alone would give 2.
    const int n = a.size();
    const int m = b.size();
    QVector<QVector<int>> d(n + 1, QVector<int>(m + 1));
    // The first column and the first row are the cost of deleting or inserting everything: turning
    // "abc" into "" takes 3.
    for (int i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (int j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters of each are the same pair crossed over, so the cost two rows
            // and two columns back, plus one swap, is a candidate; in "pakcet" against "packet"
            // this is where "kc" meets "ck".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

QString quoted(const QString &text) {
    return QStringLiteral("'%1'").arg(text);
}

// Two arguments naming the same device (a link and its target, a name and
// its path) would fight over one line.
QString deviceIdentity(const QString &path) {
    // canonicalFilePath follows links and yields an empty string for a path that does not exist.
    // In that case the absolute path with "." and ".." removed is used, so "/dev/./ttyUSB0" and
    // "/dev/ttyUSB0" still meet. A by-id link and the node it points to both come out as the
    // node's path.
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

// Returns the option name at the smallest distance within the limit. Ties go to the earlier name
// in flashOptionList, since only a strictly smaller distance replaces the best. A given name
// shorter than two characters gets no suggestion. Example: "prot" is one swap from "port" and
// gives "--port".
QString nearestFlashOption(const QString &unknown) {
    const QString given = unknown.toLower();
    if (given.size() < 2) {
        return QString();
    }
    // One slip in a short name, two in a longer one: more would suggest
    // options that only share letters.
    const int allowed = given.size() <= 4 ? 1 : 2;
    QString best;
    // Starting one above the limit means a name scores only if it is within it: for a five-letter
    // name, a distance of 3 is refused.
    int bestDistance = allowed + 1;
    for (const QCommandLineOption &option : flashOptionList()) {
        for (const QString &name : option.names()) {
            if (name.size() < 2) {
                continue;  // a single letter is too short to be near anything
            }
            // A known option cut short, or one with something added (--baud-rate).
            const bool prefix = (name.startsWith(given) && given.size() >= 3) ||
                                (given.startsWith(name) && name.size() >= 4);
            // A prefix match counts as one edit whatever its length, so "pack" finds "packet"
            // though two letters are missing, and "baud-rate" finds "baud".
            const int distance = prefix ? 1 : editDistance(given, name);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = name;
            }
        }
    }
    return best.isEmpty() ? QString() : QStringLiteral("--") + best;
}

// Reads and checks in this order: help and version, then the line settings, --list, the run
// options, the ports, and last the firmware file. The first fault ends the parse, so only one
// error is reported. On error, the options read so far stay filled in, json among them.
FlashParse parseFlashOptions(const QStringList &arguments) {
    QCommandLineParser p;
    p.addOptions(flashOptionList());

    FlashParse r;
    FlashOptions &o = r.options;
    // parse() fails on an unknown option and on other faults, such as an option given without its
    // value. Unknown names are handled first, since they can carry a suggestion.
    const bool parsed = p.parse(arguments);
    // Asked for even beside a mistake, so a wrapper gets its error as JSON.
    o.json = p.isSet("json");
    if (!parsed && !p.unknownOptionNames().isEmpty()) {
        const QString name = p.unknownOptionNames().first();
        const QString nearest = nearestFlashOption(name);
        // Only the first unknown name is reported. With no suggestion the middle clause is empty,
        // and the pointer to --help follows the semicolon directly.
        r.error = QStringLiteral("unknown option %1; %2see kelmoro-flash --help")
                      .arg(quoted(name),
                           nearest.isEmpty() ? QString()
                                             : QStringLiteral("did you mean %1? ").arg(nearest));
        return r;
    }
    if (!parsed) {
        // The parser's own sentence is reshaped to match the others. Its full stop is dropped and
        // its first letter lowered, so it can be followed by "; see … --help".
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
    // --help and --version win over everything after them: no value is checked, so a bad --baud
    // beside --help still leads to the help. quiet, verbose and list are read just before, so they
    // are kept as well.
    if (o.help || o.version) {
        r.ok = true;
        return r;
    }

    if (p.isSet("baud")) {
        const QString text = p.value("baud");
        bool ok = false;
        // Base 10 after trimming, so "0x1C200" and "115200.0" are refused, as are 0 and negatives;
        // no upper limit is set here. The error quotes the text as typed, untrimmed.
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
        // The index follows the order of the choices list, the order the window's boxes use, so
        // "7" gives 1.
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
        // Compared as text with the two lengths written in decimal, so only those exact spellings
        // pass once trimmed: "0512" and "512.0" are refused.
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
        // The range test sits inside a negation, so a NaN, for which both comparisons are false,
        // is refused too. The bounds 0.5 and 100 themselves are accepted; 0.4 is not.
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
    // parseFormatName is given o.format to fill in. The && skips the call when --format is absent,
    // leaving Auto.
    if (p.isSet("format") && !firmware::parseFormatName(p.value("format"), &o.format)) {
        r.error = QStringLiteral("bad value %1 for --format: give auto, bin, hex or srec")
                      .arg(quoted(p.value("format")));
        return r;
    }
    if (p.isSet("base-address")) {
        const QString text = p.value("base-address").trimmed();
        bool ok = false;
        // Base 0 lets the text choose its base as in C: "0x08000000" is hex (134217728), a leading
        // 0 means octal so "010" is 8, and anything else is decimal. Values above 0xFFFFFFFF are
        // refused, so the cast to quint32 loses nothing.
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
    // --list stops here, after the line settings are checked but before --info, --watch, the ports
    // and the file, so it needs no -p and no firmware file.
    if (o.list) {
        r.ok = true;
        return r;
    }
    o.info = p.isSet("info");
    o.watch = p.isSet("watch");
    if (p.isSet("count")) {
        bool ok = false;
        // The number is checked before its pairing with --watch, so "--count x" given alone
        // reports the bad number first.
        o.count = p.value("count").trimmed().toInt(&ok, 10);
        if (!ok || o.count <= 0) {
            r.error = QStringLiteral("bad value %1 for --count: give a positive whole number of devices")
                          .arg(quoted(p.value("count")));
            return r;
        }
        if (!o.watch) {
            r.error = QStringLiteral("--count belongs to --watch: it says after how many devices to end");
            return r;
        }
    }
    if (p.isSet("connect-timeout")) {
        bool ok = false;
        const double seconds = p.value("connect-timeout").trimmed().toDouble(&ok);
        if (!ok || !(seconds >= 0.0 && seconds <= 3600.0)) {
            r.error = QStringLiteral("bad value %1 for --connect-timeout: give seconds from 0 to "
                                     "3600, such as 2 or 0.5")
                          .arg(quoted(p.value("connect-timeout")));
            return r;
        }
        // Seconds become rounded milliseconds: 0.5 gives 500, 2 gives 2000, and 0.0004 gives 0.
        // When the option is absent the field keeps -1, so an explicit 0 stays a choice of its
        // own.
        o.connectTimeoutMs = qRound(seconds * 1000.0);
    }
    if (p.isSet("log")) {
        o.logPath = p.value("log");
        // Only a blank name is refused here; the file itself is not looked at.
        if (o.logPath.trimmed().isEmpty()) {
            r.error = QStringLiteral("an empty file name was given to --log");
            return r;
        }
    }

    // Keyed by the device a port leads to, so a second name for the same device is caught. The
    // value is the name as first typed, for the error message.
    QHash<QString, QString> devices;  // the device behind each path -> the name given for it
    // The ports keep their command-line order in o.ports.
    for (const QString &name : p.values("port")) {
        if (name.trimmed().isEmpty()) {
            r.error = QStringLiteral("an empty port name was given");
            return r;
        }
        PortSelector selector;
        QString why;
        // When parsePortSelector refuses the text, the sentence it puts in why is passed on
        // unchanged.
        if (!parsePortSelector(name, &selector, &why)) {
            r.error = why;
            return r;
        }
        // For a USB selector the path is the name as typed; otherwise it is the selector's
        // pattern.
        const FlashPort port{name,
                             selector.kind == PortSelector::Kind::Usb ? name : selector.pattern,
                             selector};
        // Only a plain path is tested. A firmware file placed after -p would otherwise be taken
        // for a port; a glob or USB id is not a single file to test.
        if (selector.kind == PortSelector::Kind::Path && QFileInfo(port.path).isFile()) {
            r.error = QStringLiteral("%1 is a file, not a serial port: give the port with -p and "
                                     "the firmware file last")
                          .arg(name);
            return r;
        }
        // Only a plain path is resolved through links. A pattern or USB id is compared as written,
        // so the same pattern given twice is caught here, but two different patterns that match
        // the same ports are not.
        const QString identity = selector.kind == PortSelector::Kind::Path
                                     ? deviceIdentity(port.path)
                                     : port.path;
        if (const auto first = devices.constFind(identity); first != devices.constEnd()) {
            // Under two names, both are named: the user typed neither as the other.
            r.error = *first == name
                          ? QStringLiteral("the port %1 is given more than once").arg(port.path)
                          : QStringLiteral("%1 and %2 are the same port, given twice")
                                .arg(*first, name);
            return r;
        }
        devices.insert(identity, name);
        o.ports.append(port);
    }
    if (o.ports.isEmpty()) {
        r.error = QStringLiteral("no port given: name one with -p PORT (--list shows them)");
        return r;
    }
    const QStringList files = p.positionalArguments();
    // --info takes no file and ends here, with file left empty.
    if (o.info) {
        if (!files.isEmpty()) {
            r.error = QStringLiteral("--info only asks each device who it is; give no firmware "
                                     "file with it");
            return r;
        }
        r.ok = true;
        return r;
    }
    if (files.isEmpty()) {
        r.error = QStringLiteral("no firmware file given; see kelmoro-flash --help");
        return r;
    }
    // An upgrade needs exactly one positional argument: with two, the error reads "one firmware
    // file is flashed at a time, but 2 were given".
    if (files.size() > 1) {
        r.error = QStringLiteral("one firmware file is flashed at a time, but %1 were given")
                      .arg(files.size());
        return r;
    }
    o.file = files.first();
    r.ok = true;
    return r;
}

// The text is written out by hand. The limits it states, such as 0.5 to 100 ms for --reply-gap and
// 0 to 3600 s for --connect-timeout, repeat the checks in parseFlashOptions, and its exit codes
// repeat FlashExit, so a change to either must be made here too.
QString flashHelpText() {
    return QStringLiteral(
        "Usage: kelmoro-flash [options] -p PORT [-p PORT ...] FILE\n"
        "  or:  kelmoro-flash --watch [options] -p PORT [-p PORT ...] FILE\n"
        "  or:  kelmoro-flash --info [options] -p PORT [-p PORT ...]\n"
        "  or:  kelmoro-flash --list\n"
        "\n"
        "Upgrades the firmware of devices on serial lines with the image in FILE,\n"
        "the same dialogue as the Kelmoro window. Several ports are flashed at once,\n"
        "each with the same image; no device waits for another. Each device's base\n"
        "address and version are shown as it answers, before anything is erased.\n"
        "\n"
        "Ports:\n"
        "  -p, --port PORT      A port as --list shows it (ttyUSB0) or a device path,\n"
        "                       a shell-style pattern of paths ('/dev/ttyUSB*',\n"
        "                       '/dev/serial/by-id/*FT232*'; links to ports count), or\n"
        "                       usb:VID:PID[:SERIAL] with hex ids as --list shows them.\n"
        "                       Repeat for several. A pattern takes only what can be\n"
        "                       a serial line (never /dev/ptmx, /dev/pts/ptmx or\n"
        "                       /dev/tty). A pattern or USB id that matches no port\n"
        "                       present is an error that lists the ports.\n"
        "\n"
        "What to do:\n"
        "      --info           Only ask each device for its base address and version\n"
        "                       and print them; nothing is erased or written, and no\n"
        "                       FILE is given. The version is printed in hex and as\n"
        "                       its four bytes, most significant first: 0x00010000\n"
        "                       is 0.1.0.0.\n"
        "      --watch          Keep running and flash every port that matches -p as\n"
        "                       soon as it appears, several at once, once per\n"
        "                       appearance: a device unplugged and plugged in again\n"
        "                       is flashed again. A device that several names lead\n"
        "                       to (by-id and by-path links) is flashed once, under\n"
        "                       the first name. Ends on Ctrl-C or after --count.\n"
        "      --count N        With --watch: end after N devices; any more that\n"
        "                       appear meanwhile are named, not flashed.\n"
        "      --connect-timeout SECONDS\n"
        "                       Ask a silent device for its base address again until\n"
        "                       this long has passed, for a board still starting\n"
        "                       (default 0: one wait, as every command; 2 with --watch).\n"
        "      --log FILE       Append one JSON line per device to FILE when it ends:\n"
        "                       times, host, tool version, port and USB identity,\n"
        "                       image (name, format, size, SHA-256, check value),\n"
        "                       the device's base address and version, line\n"
        "                       settings, result, phase, reason, duration and bytes\n"
        "                       written. Each line is written whole and synced;\n"
        "                       flashers may share FILE. If FILE cannot be opened,\n"
        "                       is not a regular file (a FIFO, a directory, a\n"
        "                       device) or is the firmware file itself, nothing is\n"
        "                       flashed; if a record cannot be written (another\n"
        "                       program keeps FILE locked for 10 s), the run exits 1.\n"
        "      --list           List the serial ports, with description and USB ids.\n"
        "\n"
        "Line:\n"
        "  -b, --baud N         Baud rate (default 115200).\n"
        "      --data-bits N    8 or 7 (default 8).\n"
        "      --stop-bits N    1, 1.5 or 2 (default 1).\n"
        "      --parity P       none, odd or even (default none).\n"
        "      --packet N       Packet length in bytes, 512 or 64 (default 512).\n"
        "      --format F       How to read FILE: auto (default: told by its content),\n"
        "                       bin (raw image), hex (Intel HEX) or srec (S-records).\n"
        "                       ELF files are refused: make a binary or HEX file\n"
        "                       from them with objcopy.\n"
        "      --base-address ADDR\n"
        "                       The base address each device must report before\n"
        "                       anything is erased (e.g. 0x08000000). A HEX or\n"
        "                       S-record file demands the address it starts at.\n"
        "      --reply-gap MS   Silence that ends a device's reply, in milliseconds,\n"
        "                       0.5 to 100 (default 5, as the window). A shorter gap\n"
        "                       is faster and safe only for a device that sends each\n"
        "                       reply in one unbroken burst and nothing after it;\n"
        "                       a reply that comes in pieces then fails the upgrade.\n"
        "\n"
        "Output:\n"
        "      --json           One JSON object per line on standard output: start,\n"
        "                       phase, progress, info and result of each port, then a\n"
        "                       summary.\n"
        "  -q, --quiet          No progress and no summary; errors only. --info still\n"
        "                       prints each device's base address and version, and\n"
        "                       --json every event.\n"
        "  -v, --verbose        The upgrade engine's debug lines on standard error.\n"
        "      --version        Print the version.\n"
        "  -h, --help           Print this help.\n"
        "\n"
        "\"Upgraded\" means every command up to the check command was answered and the\n"
        "device was handed the image's length and check value for its own check; it\n"
        "may answer that command or reset at once without a word.\n"
        "The device's verdict on that check comes after its reset and does not come\n"
        "back over the line.\n"
        "\n"
        "Exit status:\n"
        "  0    every device was upgraded (or identified, with --info); with --watch\n"
        "       and --count N, all N devices were\n"
        "  1    at least one upgrade failed (no reply within the wait, a port that\n"
        "       failed, a base address other than the image's) or was stopped; with\n"
        "       --watch, a device failed or a port could not be opened\n"
        "  2    usage error or bad input (file missing, unreadable, not a regular file,\n"
        "       empty or 16 MiB and more, an ELF file, a bad HEX or S-record line;\n"
        "       bad option value; --log FILE not writable, not a regular file or the\n"
        "       firmware file itself)\n"
        "  3    a port could not be opened (the other ports are still flashed, and\n"
        "       each of them was upgraded: a failed upgrade makes it 1, the graver\n"
        "       news), or a pattern or USB id matched no port (nothing is flashed)\n"
        "  129  hung up (SIGHUP: its terminal was closed): every running upgrade\n"
        "       was stopped\n"
        "  130  interrupted by Ctrl-C: every running upgrade was stopped\n"
        "  143  terminated (SIGTERM): every running upgrade was stopped\n"
        "\n"
        "When more than one applies, the graver wins: a signal, then 1, then 3.\n"
        "A reader of the output that goes away (head, grep -m1) stops nothing: the\n"
        "upgrades go on to their end and into the --log, the output that could not\n"
        "be written is dropped, and the exit status is theirs as above.\n");
}
