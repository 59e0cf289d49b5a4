#pragma once
// What kelmoro-flash tells its user: a block of in-place lines on a terminal
// (one per port), plain lines in a log, or one JSON object per line for a
// wrapper. Errors are always one sentence on standard error.

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <cstdio>

#include "cli/flashoptions.h"
#include "serial/otasession.h"

struct PortRun {
    int index = 0;  // position on the command line
    FlashPort port;
    OtaSession::Phase phase = OtaSession::Phase::Idle;
    OtaSession::Progress progress;
    OtaSession::Outcome outcome = OtaSession::Outcome::Running;
    QString message;  // the sentence for a port that did not succeed
};

class FlashOutput {
public:
    enum class Mode { Terminal, Plain, Json };

    FlashOutput(Mode mode, bool quiet, FILE *out = stdout, FILE *err = stderr);

    // Terminal when out is one (and the debug lines do not share it), else plain.
    static Mode pick(bool json, bool verbose);

    Mode mode() const { return kind; }

    // One line about the image, before the first device starts.
    void image(const FlashOptions &options, const firmware::Facts &facts, firmware::Format format);
    void begin(const QList<PortRun> &ports, const FlashOptions &options, qint64 imageSize);
    void phase(const PortRun &port);
    void progress(const PortRun &port);
    void result(const PortRun &port);
    void summary(const QList<PortRun> &ports, int exitCode, qint64 elapsedMs);
    // A usage or input error: one sentence, no port involved.
    void error(const QString &sentence, int exitCode);
    // Redraws the terminal block; a no-op in the other modes.
    void refresh(const QList<PortRun> &ports);

    // The ports the window's box would list, with what the system knows of them.
    void listPorts();

private:
    void json(const QString &event, const QString &port, QList<QPair<QString, QVariant>> fields);
    QString terminalLine(const PortRun &port, int nameWidth) const;
    void sentence(const QString &text);

    Mode kind;
    bool quiet;
    FILE *out;
    FILE *err;
    int drawnLines = 0;
    QStringList deferred;              // error sentences held back until the block is final
    QList<QPair<int, int>> lastShown;
    QList<QPair<QString, QVariant>> imageFields;  // carried by every start event  // per port: erase and write decile (plain) or % (json)
};

// The debug lines of the engine: dropped, or written to standard error with
// the port of the thread that wrote them.
void installFlashLogHandler(bool verbose);
void setFlashLogPort(const QString &name);  // for the calling thread
