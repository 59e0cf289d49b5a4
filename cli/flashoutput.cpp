/*
 * Reports each device run in one of three modes chosen by pick(): compact JSON events one per
 * line, plain lines for a log or pipe, or a live terminal block redrawn in place. The caller feeds
 * it events: image and begin, then started, identified, phase, progress and result for each
 * device, refresh for the block, and summary at the close. lastShown holds what progress last
 * printed for each device index, from started() until result(). drawnLines counts the block's
 * lines on screen, so clearBlock, refresh and finalLines move up over exactly those. The Qt
 * message handler installed here hides toolkit messages unless -v is given and tags each with its
 * thread's port.
 */
#include "cli/flashoutput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>
#include <QVector>
#include <algorithm>
#include <numeric>

#include "serial/serialportlist.h"

namespace {

// Silence after the check command counts as the device's reset; said, since
// an answer is what a device that checked would give.
const char kUnansweredCheck[] =
    "no answer to the check command (the device may have reset at once)";

// Zero or less means no rate yet and shows "-". Below 1024 the rate is shown in whole bytes, above
// it in KiB with one decimal: 800.6 gives "801 B/s", 1536 gives "1.5 KiB/s".
QString rateText(double bytesPerSecond) {
    if (bytesPerSecond <= 0.0) {
        return QStringLiteral("-");
    }
    if (bytesPerSecond < 1024.0) {
        return QStringLiteral("%1 B/s").arg(qRound(bytesPerSecond));
    }
    return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
}

// Under a minute, seconds with one decimal: 4200 gives "4.2 s". From a minute on, whole minutes
// and zero-padded seconds: 125000 gives "2:05 min".
QString durationText(qint64 ms) {
    if (ms < 60000) {
        return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
    }
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2 min").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString remainingText(qint64 ms) {
    // A negative time means none is known yet; the empty text lets fitFields leave the field out.
    return ms < 0 ? QStringLiteral("") : durationText(ms) + QStringLiteral(" left");
}

QString stopBitsText(QSerialPort::StopBits bits) {
    // Any value other than one and a half or two stop bits prints as "1".
    switch (bits) {
        case QSerialPort::OneAndHalfStop:
            return QStringLiteral("1.5");
        case QSerialPort::TwoStop:
            return QStringLiteral("2");
        default:
            return QStringLiteral("1");
    }
}

QString parityText(QSerialPort::Parity parity) {
    switch (parity) {
        case QSerialPort::OddParity:
            return QStringLiteral("odd");
        case QSerialPort::EvenParity:
            return QStringLiteral("even");
        default:
            return QStringLiteral("none");
    }
}

// Asks the terminal behind the stream for its size. When the stream is not a terminal, or the
// terminal reports zero columns, 100 is assumed.
int terminalWidth(FILE *out) {
    winsize size{};
    if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 100;
}

// The same query for rows, with 50 assumed when it gives none.
int terminalHeight(FILE *out) {
    winsize size{};
    if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
    return 50;
}

// A field of a live line; rank 0 is always shown, and of the others the
// lowest rank is the most telling. pad is its column's width, which holds the
// columns still from line to line while there is room for it.
struct Field {
    QString text;
    int rank;
    int pad = 0;
};

// The fields up to this rank say what a technician must see; aligned columns
// matter less than they do, and more than the rest.
constexpr int kPaddingRank = 2;

// The fields in their order, whole or not at all: half a number would read
// as another. The most telling are each shown if they fit, then the padding,
// then the rest as long as they fit: a short field far down the list (a lone
// "-") would not say what it is.
QString fitFields(const QList<Field> &fields, int width) {
    // Fields are tried in rank order, ties in list order, and each is kept only if the line still
    // fits. Rank 0 is kept even when it does not fit, and the first field above kPaddingRank that
    // fails ends the search. Padding is settled once, on reaching the first field above
    // kPaddingRank: padded only if what is taken so far fits padded. Example at width 30:
    // "ttyUSB0" (rank 0, pad 10) and "write  50%" (rank 1) make 22 characters padded; "12 s left"
    // (rank 3) would make 33, so it is dropped and the search stops.
    QVector<bool> shown(fields.size(), false);
    // Joins the shown, non-empty fields with two spaces, each padded to its column when asked.
    // leftJustified only adds spaces, so a field longer than its pad keeps its full length.
    // Trailing spaces are dropped, so the last field's padding does not count against the width.
    const auto line = [&](bool padded) {
        QStringList texts;
        for (int i = 0; i < fields.size(); ++i) {
            const QString text =
                padded ? fields.at(i).text.leftJustified(fields.at(i).pad) : fields.at(i).text;
            if (shown[i] && !text.isEmpty()) {
                texts << text;
            }
        }
        QString joined = texts.join(QStringLiteral("  "));
        while (joined.endsWith(QLatin1Char(' '))) {
            joined.chop(1);
        }
        return joined;
    };
    QVector<int> order(fields.size());
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps fields of equal rank in list order, so the earlier of two ties gets the
    // room first.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return fields.at(a).rank < fields.at(b).rank; });
    bool padded = false;
    bool paddingWeighed = false;
    for (const int i : order) {
        if (fields.at(i).rank > kPaddingRank && !paddingWeighed) {
            paddingWeighed = true;
            padded = line(true).size() <= width;
        }
        shown[i] = true;
        // A rank-0 field stays even past the width: the port and its state are kept in any case.
        if (fields.at(i).rank > 0 && line(padded).size() > width) {
            shown[i] = false;
            // Fields up to kPaddingRank are each tried even after one has failed. Past that rank
            // the first failure ends the search, so a short field further down cannot take the
            // place of a longer, more telling one.
            if (fields.at(i).rank > kPaddingRank) {
                break;
            }
        }
    }
    // When no field lies above kPaddingRank, padding is settled on the whole line.
    if (!paddingWeighed) {
        padded = line(true).size() <= width;
    }
    // left(width) cuts the line when the rank-0 fields alone are wider than the screen.
    return line(padded).left(width);
}

// A long port name (a by-id link) would leave no room for its progress; its
// end tells the devices apart, so the end is kept, marked as cut. Not the
// file name alone: two bays may each hold a "board".
QString shownPortName(const QString &name, int cap) {
    // The cap includes the ellipsis: a 40-character name with a cap of 16 becomes "…" followed by
    // its last 15 characters.
    if (name.size() <= cap) {
        return name;
    }
    return QStringLiteral("…") + name.right(cap - 1);
}

int portNameCap(int width) {
    return std::max(16, width / 3);
}

// Running has no label, because terminalLine shows the phase name while a run is going.
QString outcomeLabel(OtaSession::Outcome outcome) {
    switch (outcome) {
        case OtaSession::Outcome::Success:
            return QStringLiteral("done");
        case OtaSession::Outcome::Failed:
            return QStringLiteral("FAILED");
        case OtaSession::Outcome::Stopped:
            return QStringLiteral("stopped");
        case OtaSession::Outcome::OpenFailed:
            return QStringLiteral("not opened");
        case OtaSession::Outcome::Running:
            break;
    }
    return QString();
}

// Set by installFlashLogHandler and read by the handler whichever thread logs.
bool verboseLog = false;
// Each thread holds its own copy, so a name set with setFlashLogPort tags only the lines logged
// from the thread that set it.
thread_local QString logPort;

// A fatal message is printed and the process aborted whatever the setting. Critical messages
// always pass, and the rest only with -v. Trailing line ends are cut because one is added, and a
// set port gives lines such as "[ttyUSB0] text".
void logHandler(QtMsgType type, const QMessageLogContext &, const QString &msg) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(msg));
        std::abort();
    }
    // Toolkit warnings would tear the progress block apart; -v shows them.
    if (!verboseLog && type != QtCriticalMsg) {
        return;
    }
    QString text = msg;
    while (text.endsWith('\n') || text.endsWith('\r')) {
        text.chop(1);
    }
    if (!logPort.isEmpty()) {
        text = QStringLiteral("[%1] %2").arg(logPort, text);
    }
    std::fprintf(stderr, "%s\n", qUtf8Printable(text));
}

}  // namespace

// The flag is set before the handler is installed, so the first message through it already sees
// the setting.
void installFlashLogHandler(bool verbose) {
    verboseLog = verbose;
    qInstallMessageHandler(logHandler);
}

void setFlashLogPort(const QString &name) {
    logPort = name;
}

FlashOutput::FlashOutput(Mode mode, bool quiet, FILE *out, FILE *err)
    : kind(mode), quiet(quiet), out(out), err(err) {}

// The checks run in order: --json wins, then a standard output that is not a terminal, then a TERM
// that is unset or "dumb", then -v with standard error on a terminal. Only when none applies is
// the live block used.
FlashOutput::Mode FlashOutput::pick(bool json, bool verbose) {
    if (json) {
        return Mode::Json;
    }
    if (!::isatty(STDOUT_FILENO)) {
        return Mode::Plain;
    }
    // A terminal that cannot move its cursor would print the block's codes
    // as text.
    const QByteArray term = qgetenv("TERM");
    if (term.isEmpty() || term == "dumb") {
        return Mode::Plain;
    }
    // Debug lines on the same screen would be overwritten by the block.
    if (verbose && ::isatty(STDERR_FILENO)) {
        return Mode::Plain;
    }
    return Mode::Terminal;
}

// A field holding an invalid QVariant becomes JSON null, which is how unknown values are sent.
// QJsonObject keeps its keys sorted, so the line lists keys by name, not in the order given, and a
// field named "event" or "port" would replace the one set first.
void FlashOutput::json(const QString &event, const QString &port,
                       QList<QPair<QString, QVariant>> fields) {
    QJsonObject object;
    object.insert(QStringLiteral("event"), event);
    if (!port.isEmpty()) {
        object.insert(QStringLiteral("port"), port);
    }
    for (const auto &field : fields) {
        object.insert(field.first, QJsonValue::fromVariant(field.second));
    }
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fprintf(out, "%s\n", line.constData());
    std::fflush(out);  // a line controller reads as it comes
}

// Each error and note goes to standard error with the program's name in front, flushed at once.
void FlashOutput::sentence(const QString &text) {
    std::fprintf(err, "kelmoro-flash: %s\n", qUtf8Printable(text));
    std::fflush(err);
}

// begin() and result() read watch, so this must be set before they are called.
void FlashOutput::setWatch(bool on, const QString &selectors) {
    watch = on;
    watched = selectors;
}

// Left out for JSON and -q. A HEX or S-record image adds " from " and its start address.
void FlashOutput::image(const FlashOptions &options, const ImageFacts &image) {
    if (kind == Mode::Json || quiet) {
        return;
    }
    std::fprintf(
        out, "%s: %s, %lld bytes%s, SHA-256 %s, check value %s\n", qUtf8Printable(options.file),
        qUtf8Printable(image.format), static_cast<long long>(image.size),
        image.hasAddress ? qUtf8Printable(" from " + DeviceRecord::hex32(image.address)) : "",
        qUtf8Printable(image.sha256), qUtf8Printable(DeviceRecord::hex32(image.checkValue)));
    std::fflush(out);
}

void FlashOutput::begin(const FlashOptions &options, const ImageFacts &image) {
    // Kept for summary(), which then says "identified" rather than "upgraded".
    identifying = options.info;
    if (!watch || quiet || kind == Mode::Json) {
        return;
    }
    // In a watch, plain mode states once what is watched and with which image. The terminal gets
    // its block drawn at once, holding only the counter line, since no device is running yet.
    if (kind == Mode::Plain) {
        std::fprintf(out, "kelmoro-flash: watching %s for devices to %s%s; Ctrl-C ends\n",
                     qUtf8Printable(watched), options.info ? "identify" : "flash with ",
                     options.info ? "" : qUtf8Printable(image.file));
        std::fflush(out);
    }
    refresh({});
}

void FlashOutput::started(const DeviceRecord &device, const FlashOptions &options,
                          const ImageFacts &image) {
    // -1 in both slots makes the first progress report print. In JSON any percentage differs from
    // -1; in plain mode the tenth of the first nonzero percentage, 0 for 5%, is above -1.
    lastShown[device.index] = {-1, -1};
    if (kind == Mode::Json) {
        // For --info the start event holds the port and the line only. An upgrade adds the image
        // facts, with start_address and required_base_address null when neither the image nor the
        // options give one.
        QList<QPair<QString, QVariant>> fields{{"path", device.port.path}};
        if (!device.infoOnly) {
            fields << QPair<QString, QVariant>{"file", image.file}
                   << QPair<QString, QVariant>{"size", image.size}
                   << QPair<QString, QVariant>{"format", image.format}
                   << QPair<QString, QVariant>{"start_address",
                                               image.hasAddress
                                                   ? QVariant(DeviceRecord::hex32(image.address))
                                                   : QVariant()}
                   << QPair<QString, QVariant>{"sha256", image.sha256}
                   << QPair<QString, QVariant>{"check_value", DeviceRecord::hex32(image.checkValue)}
                   << QPair<QString, QVariant>{
                          "required_base_address",
                          options.baseAddressSet
                              ? QVariant(DeviceRecord::hex32(options.baseAddress))
                              : QVariant()};
        }
        fields << QPair<QString, QVariant>{"packet", options.packetLength}
               << QPair<QString, QVariant>{"baud", options.line.baudRate}
               << QPair<QString, QVariant>{"data_bits", int(options.line.dataBits)}
               << QPair<QString, QVariant>{"stop_bits", stopBitsText(options.line.stopBits)}
               << QPair<QString, QVariant>{"parity", parityText(options.line.parity)};
        json("start", device.port.name, fields);
    } else if (kind == Mode::Plain && !quiet) {
        if (device.infoOnly) {
            std::fprintf(out, "%s: identifying at %d baud\n", qUtf8Printable(device.port.name),
                         options.line.baudRate);
        } else {
            std::fprintf(out, "%s: flashing %s (%lld bytes) at %d baud, %d-byte packets\n",
                         qUtf8Printable(device.port.name), qUtf8Printable(options.file),
                         static_cast<long long>(image.size), options.line.baudRate,
                         options.packetLength);
        }
        std::fflush(out);
    }
}

// Each value is null until it is known; the version waits for identified, which needs the version
// command answered as well.
QList<QPair<QString, QVariant>> FlashOutput::identityFields(const DeviceRecord &device) const {
    const auto known = [](bool is, quint32 value) {
        return is ? QVariant(DeviceRecord::hex32(value)) : QVariant();
    };
    return {{"base_address", known(device.baseKnown, device.baseAddress)},
            {"version", known(device.identified, device.version)}};
}

void FlashOutput::identified(const DeviceRecord &device) {
    if (kind == Mode::Json) {
        // In JSON an upgrade's identity travels on its phase and result events, and only --info
        // gets an info event. In terminal mode nothing is printed here, because the block line
        // shows the identity.
        if (device.infoOnly) {
            json("info", device.port.name,
                 QList<QPair<QString, QVariant>>{{"path", device.port.path}} +
                     identityFields(device));
        }
        return;
    }
    // For --info the identity is the result, not progress: -q keeps it.
    if (kind == Mode::Plain && (!quiet || device.infoOnly)) {
        std::fprintf(out, "%s: %s\n", qUtf8Printable(device.port.name),
                     qUtf8Printable(device.identityText()));
        std::fflush(out);
    }
}

// The terminal prints nothing here; the phase appears in the block at its next refresh.
void FlashOutput::phase(const DeviceRecord &run) {
    if (kind == Mode::Json) {
        json("phase", run.port.name,
             QList<QPair<QString, QVariant>>{{"phase", OtaSession::phaseName(run.phase)},
                                             {"elapsed_ms", run.progress.elapsedMs}} +
                 identityFields(run));
    } else if (kind == Mode::Plain && !quiet) {
        std::fprintf(out, "%s: %s\n", qUtf8Printable(run.port.name),
                     qUtf8Printable(OtaSession::phaseName(run.phase)));
        std::fflush(out);
    }
}

void FlashOutput::progress(const DeviceRecord &run) {
    const OtaSession::Progress &p = run.progress;
    QPair<int, int> &shown = lastShown[run.index];  // made by started()
    if (kind == Mode::Json) {
        // In JSON the slots hold percentages, and an event is sent only when one changes, so a
        // changed byte count alone makes no new line.
        if (shown.first == p.erasePercent && shown.second == p.writePercent) {
            return;
        }
        shown = {p.erasePercent, p.writePercent};
        json("progress", run.port.name,
             {{"phase", OtaSession::phaseName(run.phase)},
              {"erase", p.erasePercent},
              {"write", p.writePercent},
              {"bytes", p.bytesWritten},
              {"size", p.imageSize},
              {"bytes_per_second", qRound64(p.bytesPerSecond)},
              {"remaining_ms", p.remainingMs < 0 ? QVariant() : QVariant(p.remainingMs)},
              {"elapsed_ms", p.elapsedMs}});
        return;
    }
    if (kind != Mode::Plain || quiet) {
        return;
    }
    // A log gets a line at every tenth of each bar.
    const QString name = run.port.name;
    // In plain mode the slots hold the tenth last printed. Starting from -1, erase at 5% prints
    // (tenth 0), 9% does not, and 10% does. A jump from 15% to 37% prints one line, at 37%, and 0%
    // is not printed.
    if (run.phase == OtaSession::Phase::Erase && p.erasePercent > 0 &&
        p.erasePercent / 10 > shown.first) {
        shown.first = p.erasePercent / 10;
        std::fprintf(out, "%s: erase %3d%% (%u of %u sectors)\n", qUtf8Printable(name),
                     p.erasePercent, p.sectorsSent, p.sectorsTotal);
    } else if (run.phase == OtaSession::Phase::Write && p.writePercent > 0 &&
               p.writePercent / 10 > shown.second) {
        shown.second = p.writePercent / 10;
        // The tail reads as in "12.3 KiB/s, 4.2 s left", with the time left out while it is
        // unknown.
        QString rest = rateText(p.bytesPerSecond);
        if (p.remainingMs >= 0) {
            rest += ", " + remainingText(p.remainingMs);
        }
        std::fprintf(out, "%s: write %3d%% (%lld of %lld bytes, %s)\n", qUtf8Printable(name),
                     p.writePercent, static_cast<long long>(p.bytesWritten),
                     static_cast<long long>(p.imageSize), qUtf8Printable(rest));
    } else {
        return;
    }
    std::fflush(out);
}

void FlashOutput::result(const DeviceRecord &run) {
    const OtaSession::Progress &p = run.progress;
    // For the counter line, a port not opened counts as failed, and a stop as stopped.
    const bool success = run.outcome == OtaSession::Outcome::Success;
    // A board stopped by Ctrl-C is half-written, not found faulty: the
    // count says which, as the summary does.
    (success ? passed : run.outcome == OtaSession::Outcome::Stopped ? stopped : failed) += 1;
    // The device's slot ends with its run; the next started() for that index makes a fresh one.
    lastShown.remove(run.index);
    if (kind == Mode::Json) {
        json("result", run.port.name,
             QList<QPair<QString, QVariant>>{
                 {"path", run.port.path},
                 {"result", OtaSession::outcomeName(run.outcome)},
                 {"check_answered", run.checkAnsweredValue().toVariant()},
                 {"message", run.message.isEmpty() ? QVariant() : QVariant(run.message)},
                 {"phase", OtaSession::phaseName(run.phase)},
                 {"erase", p.erasePercent},
                 {"write", p.writePercent},
                 {"bytes", p.bytesWritten},
                 {"size", p.imageSize},
                 {"elapsed_ms", p.elapsedMs}} +
                 identityFields(run));
    }
    // In a terminal watch the finished device's line is printed once, where the block was, and the
    // block is drawn again below it at the next refresh. The name is sized to itself, since no
    // other line lines up with it, and a failure's sentence follows straight away.
    if (kind == Mode::Terminal && watch) {
        // The finished device leaves the block for a line that stays.
        clearBlock();
        if (!quiet) {
            const int width = terminalWidth(out) - 1;
            std::fprintf(out, "%s\n",
                         qUtf8Printable(terminalLine(
                             run, shownPortName(run.port.name, portNameCap(width)).size(), width)));
            std::fflush(out);
        }
        if (!success) {
            sentence(run.message);
        } else if (!quiet && run.checkUnanswered()) {
            std::fprintf(out, "%s: %s\n", qUtf8Printable(run.port.name), kUnansweredCheck);
            std::fflush(out);
        }
        return;
    }
    // Outside the terminal block, JSON mode included, a failure's sentence goes to standard error
    // at once.
    if (!success) {
        // In the block they would be overwritten; they follow it instead.
        if (kind == Mode::Terminal) {
            deferred.append(run.message);
        } else {
            sentence(run.message);
        }
    } else if (kind == Mode::Terminal && !quiet && run.checkUnanswered()) {
        // A success whose check went unanswered is kept for summary(), which prints it after the
        // block on standard output.
        notes.append(run.port.name + QStringLiteral(": ") + QLatin1String(kUnansweredCheck));
    } else if (kind == Mode::Plain && !quiet && !run.infoOnly) {
        // An identification's line came with identified().
        std::fprintf(out, "%s: upgraded in %s (%lld bytes, %s)%s%s\n",
                     qUtf8Printable(run.port.name), qUtf8Printable(durationText(p.elapsedMs)),
                     static_cast<long long>(p.imageSize), qUtf8Printable(rateText(p.bytesPerSecond)),
                     run.checkUnanswered() ? "; " : "", run.checkUnanswered() ? kUnansweredCheck : "");
    }
    // In a plain watch a running count follows each device, as "3 passed, 1 failed".
    if (kind == Mode::Plain && watch && !quiet) {
        std::fprintf(out, "kelmoro-flash: %s\n", qUtf8Printable(counterLine()));
    }
    std::fflush(out);
}

// Stopped runs are named only when there are some: "3 passed, 1 failed, 2 stopped".
QString FlashOutput::counterLine() const {
    QString text = QStringLiteral("%1 passed, %2 failed").arg(passed).arg(failed);
    if (stopped > 0) {
        text += QStringLiteral(", %1 stopped").arg(stopped);
    }
    return text;
}

// The counts come from the tally, not from this object's counters. In JSON the summary event is
// all that is written.
void FlashOutput::summary(const QList<DeviceRecord> &ports, const RunTally &tally, int exitCode,
                          qint64 elapsedMs) {
    const int ok = tally.of(OtaSession::Outcome::Success);
    const int failed = tally.of(OtaSession::Outcome::Failed);
    const int stopped = tally.of(OtaSession::Outcome::Stopped);
    const int notOpened = tally.of(OtaSession::Outcome::OpenFailed);
    const int unlogged = tally.unlogged;
    if (kind == Mode::Json) {
        json("summary", QString(),
             {{"ports", tally.total},
              {"success", ok},
              {"failed", failed},
              {"stopped", stopped},
              {"open_failed", notOpened},
              {"records_not_logged", unlogged},
              {"exit_code", exitCode},
              {"elapsed_ms", elapsedMs}});
        return;
    }
    // A watch printed each device as it ended, so only the block is cleared; otherwise finalLines
    // writes every device's last line.
    if (watch) {
        clearBlock();
    } else {
        finalLines(ports);
    }
    // Notes go to standard output and deferred failures to standard error, after the device lines,
    // even under -q. -q leaves out only the closing sentence.
    for (const QString &text : qAsConst(notes)) {
        std::fprintf(out, "%s\n", qUtf8Printable(text));
    }
    notes.clear();
    for (const QString &text : qAsConst(deferred)) {
        sentence(text);
    }
    deferred.clear();
    if (quiet) {
        return;
    }
    const bool info = identifying;
    // With 2 of 3 upgraded and one failed in 12 seconds this reads "2 of 3 devices upgraded, 1
    // failed in 12.0 s".
    QString text = QStringLiteral("%1 of %2 %3 %4")
                       .arg(ok)
                       .arg(tally.total)
                       .arg(tally.total == 1 ? "device" : "devices")
                       .arg(info ? "identified" : "upgraded");
    if (failed > 0) {
        text += QStringLiteral(", %1 failed").arg(failed);
    }
    if (stopped > 0) {
        text += QStringLiteral(", %1 stopped").arg(stopped);
    }
    if (notOpened > 0) {
        text += QStringLiteral(", %1 not opened").arg(notOpened);
    }
    text += QStringLiteral(" in %1").arg(durationText(elapsedMs));
    // The reason for exit 1 when every board passed.
    if (unlogged > 0) {
        text += QStringLiteral("; %1 %2 not added to the log")
                    .arg(unlogged)
                    .arg(unlogged == 1 ? "record" : "records");
    }
    std::fprintf(out, "kelmoro-flash: %s.\n", qUtf8Printable(text));
    std::fflush(out);
}

// In JSON mode the error goes out both as an event on standard output and as a sentence on
// standard error.
void FlashOutput::error(const QString &text, int exitCode) {
    if (kind == Mode::Json) {
        json("error", QString(), {{"message", text}, {"exit_code", exitCode}});
    }
    sentence(text);
}

// clearBlock does nothing outside the terminal mode, so there this is only the sentence.
void FlashOutput::note(const QString &text) {
    // The block is drawn again below it on the next redraw.
    clearBlock();
    sentence(text);
}

// The JSON event gives the port's name as both port and path. In every mode the sentence follows
// through note().
void FlashOutput::skipped(const QString &port, const QString &text) {
    if (kind == Mode::Json) {
        json("skipped", port, {{"path", port}, {"message", text}});
    }
    note(text);
}

QString FlashOutput::terminalLine(const DeviceRecord &run, int nameWidth, int width) const {
    const OtaSession::Progress &p = run.progress;
    const bool running = run.outcome == OtaSession::Outcome::Running;
    const QString state = running ? OtaSession::phaseName(run.phase) : outcomeLabel(run.outcome);
    // Who the device is comes first: a wrong board is what a technician must
    // catch, and the end of a line is what a narrow screen cuts off.
    const QString identity = run.identified ? QStringLiteral("%1 v%2.%3.%4.%5")
                                                  .arg(DeviceRecord::hex32(run.baseAddress))
                                                  .arg((run.version >> 24) & 0xff)
                                                  .arg((run.version >> 16) & 0xff)
                                                  .arg((run.version >> 8) & 0xff)
                                                  .arg(run.version & 0xff)
                                            : QString();
    // What matters most stays when the screen is narrow: while running, the
    // step's own progress, then who the device is and the time left; once
    // ended, who the device was, then how far it got.
    const bool writing = run.phase == OtaSession::Phase::Write ||
                         run.phase == OtaSession::Phase::Check ||
                         run.phase == OtaSession::Phase::Ended;
    // The current step's bar ranks 1 while running and 2 once ended, when the identity takes rank
    // 1; the other bar ranks 5. Writing includes the check and end phases, so after the write the
    // write bar stays the current one.
    const int stepRank = running ? 1 : 2;
    // A port never opened has no progress to show, only that it was not.
    if (run.outcome == OtaSession::Outcome::OpenFailed) {
        return fitFields({{shownPortName(run.port.name, portNameCap(width)), 0, nameWidth},
                          {state, 0, 12}},
                         width);
    }
    const QList<Field> fields = {
        {shownPortName(run.port.name, portNameCap(width)), 0, nameWidth},
        {state, 0, 12},
        {identity, running ? 2 : 1, 18},
        {QStringLiteral("erase %1%").arg(p.erasePercent, 3), writing ? 5 : stepRank},
        {QStringLiteral("write %1%").arg(p.writePercent, 3), writing ? stepRank : 5},
        // As wide as the image's size, so the columns hold still.
        {QStringLiteral("%1/%2 B")
             .arg(p.bytesWritten, QString::number(p.imageSize).size())
             .arg(p.imageSize),
         4},
        {rateText(p.bytesPerSecond), 6, 11},
        {running ? remainingText(p.remainingMs)
                 : QStringLiteral("after ") + durationText(p.elapsedMs),
         3}};
    return fitFields(fields, width);
}

// ESC[nA moves up n lines, \r goes to the line's start, and ESC[J erases from there down: the
// block is gone and what follows takes its place. drawnLines is zeroed so the next refresh does
// not climb again.
void FlashOutput::clearBlock() {
    if (kind != Mode::Terminal || drawnLines == 0) {
        return;
    }
    const QByteArray up = "\x1b[" + QByteArray::number(drawnLines) + "A\r\x1b[J";
    std::fwrite(up.constData(), 1, size_t(up.size()), out);
    std::fflush(out);
    drawnLines = 0;
}

void FlashOutput::refresh(const QList<DeviceRecord> &ports) {
    if (kind != Mode::Terminal || quiet) {
        return;
    }
    // A line wider than the screen would wrap, and a block taller than it
    // would scroll: either throws the cursor off and smears the block.
    const int width = terminalWidth(out) - 1;
    // Example: 10 rows in a watch leave 8 for devices; 12 devices then show 7 plus "… and 5 more",
    // and with the counter the block is 9 lines, leaving the cursor on the last row.
    const int rows = std::max(2, terminalHeight(out) - 1 - (watch ? 1 : 0));
    const int shown = ports.size() <= rows ? ports.size() : rows - 1;
    // Names are lined up only over the lines actually shown.
    int nameWidth = 0;
    for (int i = 0; i < shown; ++i) {
        nameWidth = std::max(nameWidth,
                             shownPortName(ports.at(i).port.name, portNameCap(width)).size());
    }
    QByteArray block;
    // Moves up over the previous block so it is overwritten line by line. Each line is wiped first
    // with ESC[2K, so a shorter line leaves nothing of the old one behind.
    if (drawnLines > 0) {
        block += "\x1b[" + QByteArray::number(drawnLines) + "A";
    }
    for (int i = 0; i < shown; ++i) {
        block += "\r\x1b[2K" + terminalLine(ports.at(i), nameWidth, width).toUtf8() + "\n";
    }
    drawnLines = shown;
    if (shown < ports.size()) {
        const QString more = QStringLiteral("… and %1 more").arg(ports.size() - shown);
        block += "\r\x1b[2K" + more.left(width).toUtf8() + "\n";
        drawnLines += 1;
    }
    if (watch) {
        // On a narrow screen the Ctrl-C hint (rank 1) outlasts the watched selectors (rank 2),
        // though it stays last on the line.
        const QString counter = fitFields({{counterLine() + QLatin1Char(';'), 0},
                                           {QStringLiteral("watching ") + watched, 2},
                                           {QStringLiteral("(Ctrl-C ends)"), 1}},
                                          width);
        block += "\r\x1b[2K" + counter.toUtf8() + "\n";
        drawnLines += 1;
    }
    // Lines left over from a taller block.
    block += "\r\x1b[J";
    std::fwrite(block.constData(), 1, size_t(block.size()), out);
    std::fflush(out);
}

void FlashOutput::finalLines(const QList<DeviceRecord> &ports) {
    if (kind != Mode::Terminal || quiet) {
        return;
    }
    // Nothing is redrawn after them, so they may scroll: every device's
    // result stays on the screen or above it, also those the block left out.
    // They are written over the block rather than after clearing it, which
    // some terminals would first push whole into the scrollback.
    const int width = terminalWidth(out) - 1;
    // Every device counts here, not only those the block had room for, so all the names line up.
    int nameWidth = 0;
    for (const DeviceRecord &run : ports) {
        nameWidth = std::max(nameWidth, shownPortName(run.port.name, portNameCap(width)).size());
    }
    QByteArray lines;
    if (drawnLines > 0) {
        lines += "\x1b[" + QByteArray::number(drawnLines) + "A";
    }
    for (const DeviceRecord &run : ports) {
        lines += "\r\x1b[2K" + terminalLine(run, nameWidth, width).toUtf8() + "\n";
    }
    lines += "\r\x1b[J";
    std::fwrite(lines.constData(), 1, size_t(lines.size()), out);
    std::fflush(out);
    // Nothing is left on screen to climb over afterwards.
    drawnLines = 0;
}

void FlashOutput::listPorts() {
    // Each name is matched to a QSerialPortInfo by port name. A name with no match keeps an empty
    // info, so its fields come out null in JSON and only its name shows in plain text.
    const QStringList names = SerialPortList::systemPortNames();
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QString &name : names) {
        QSerialPortInfo info;
        for (const QSerialPortInfo &candidate : infos) {
            if (candidate.portName() == name) {
                info = candidate;
                break;
            }
        }
        const auto hex4 = [](quint16 id) {
            // Four lowercase hex digits, zero-padded: 0x403 gives "0403".
            return QStringLiteral("%1").arg(id, 4, 16, QChar('0'));
        };
        const QVariant vid =
            info.hasVendorIdentifier() ? QVariant(hex4(info.vendorIdentifier())) : QVariant();
        const QVariant pid =
            info.hasProductIdentifier() ? QVariant(hex4(info.productIdentifier())) : QVariant();
        if (kind == Mode::Json) {
            const auto orNull = [](const QString &s) { return s.isEmpty() ? QVariant() : s; };
            json("port", QString(),
                 {{"name", name},
                  {"path", orNull(info.systemLocation())},
                  {"description", orNull(info.description())},
                  {"manufacturer", orNull(info.manufacturer())},
                  {"serial", orNull(info.serialNumber())},
                  {"vid", vid},
                  {"pid", pid}});
            continue;
        }
        QStringList parts{name};
        if (!info.systemLocation().isEmpty()) {
            parts << info.systemLocation();
        }
        QString about = info.description();
        if (!info.manufacturer().isEmpty()) {
            about += QStringLiteral(" (%1)").arg(info.manufacturer());
        }
        if (!about.trimmed().isEmpty()) {
            parts << about.trimmed();
        }
        if (vid.isValid() || pid.isValid()) {
            // Shown as "USB 0403:6001".
            parts << QStringLiteral("USB %1:%2").arg(vid.toString(), pid.toString());
        }
        if (!info.serialNumber().isEmpty()) {
            parts << QStringLiteral("serial %1").arg(info.serialNumber());
        }
        std::fprintf(out, "%s\n", qUtf8Printable(parts.join(QStringLiteral("  "))));
    }
    // With JSON and no ports, nothing is printed at all.
    if (names.isEmpty() && kind != Mode::Json) {
        std::fprintf(out, "No serial ports found.\n");
    }
    std::fflush(out);
}
