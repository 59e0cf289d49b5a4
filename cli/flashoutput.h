#pragma once
// What kelmoro-flash tells its user: a block of in-place lines on a terminal
// (one per port), plain lines in a log, or one JSON object per line for a
// wrapper. Errors are always one sentence on standard error.

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <cstdio>

#include "cli/devicerecord.h"
#include "cli/flashoptions.h"
#include "serial/otasession.h"

class FlashOutput {
public:
    enum class Mode { Terminal, Plain, Json };

    FlashOutput(Mode mode, bool quiet, FILE *out = stdout, FILE *err = stderr);

    // Terminal when out is one (and the debug lines do not share it), else plain.
    static Mode pick(bool json, bool verbose);

    Mode mode() const { return kind; }

    // Watch mode: finished devices leave the terminal block for a line of
    // their own above it, and a count of passed and failed devices ends it.
    void setWatch(bool on, const QString &selectors);

    // One line about the image, before the first device starts.
    void image(const FlashOptions &options, const ImageFacts &image);
    void begin(const FlashOptions &options, const ImageFacts &image);
    void started(const DeviceRecord &device, const FlashOptions &options, const ImageFacts &image);
    void phase(const DeviceRecord &device);
    void progress(const DeviceRecord &device);
    // The device told its base address and version.
    void identified(const DeviceRecord &device);
    void result(const DeviceRecord &device);
    // devices: those whose final lines are shown (all of them unless watching).
    void summary(const QList<DeviceRecord> &devices, const RunTally &tally, int exitCode,
                 qint64 elapsedMs);
    // A usage or input error: one sentence, no port involved.
    void error(const QString &sentence, int exitCode);
    // Why the flasher is waiting, on standard error, also when quiet.
    void note(const QString &sentence);
    // A port that appeared but is not flashed: the note, and an event for --json.
    void skipped(const QString &port, const QString &sentence);
    // Redraws the terminal block from the devices given; a no-op in the
    // other modes.
    void refresh(const QList<DeviceRecord> &devices);

    // The ports the window's box would list, with what the system knows of them.
    void listPorts();

private:
    void json(const QString &event, const QString &port, QList<QPair<QString, QVariant>> fields);
    // At most width characters, dropping whole fields, the least telling first.
    QString terminalLine(const DeviceRecord &device, int nameWidth, int width) const;
    QString counterLine() const;
    void clearBlock();
    // The end of a run on a terminal: each device's last line, as lines.
    void finalLines(const QList<DeviceRecord> &devices);
    void sentence(const QString &text);
    QList<QPair<QString, QVariant>> identityFields(const DeviceRecord &device) const;

    Mode kind;
    bool quiet;
    FILE *out;
    FILE *err;
    int drawnLines = 0;
    bool identifying = false;  // --info: devices are identified, not upgraded
    bool watch = false;
    QString watched;  // the selectors, for the counter line
    int passed = 0;
    int failed = 0;
    int stopped = 0;
    QStringList deferred;              // error sentences held back until the block is final
    QStringList notes;                 // lines for standard output, likewise
    QHash<int, QPair<int, int>> lastShown;  // per device: erase and write decile (plain) or % (json)
};

// The debug lines of the engine: dropped, or written to standard error with
// the port of the thread that wrote them.
void installFlashLogHandler(bool verbose);
void setFlashLogPort(const QString &name);  // for the calling thread
