#pragma once
// The facts about one device run (an upgrade or an identification), as they
// travel from its session to every output: the terminal line, the JSON
// events and the --log record are all drawn from this one record.

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include "cli/flashoptions.h"
#include "serial/otasession.h"
#include "serial/portselect.h"

// The image every device of a run gets; empty for --info.
struct ImageFacts {
    QString file;  // absolute path
    qint64 size = 0;
    QString sha256;
    quint32 checkValue = 0;
    QString format = QStringLiteral("bin");
    bool hasAddress = false;  // a HEX or S-record file says where the image starts
    quint32 address = 0;
};

struct DeviceRecord {
    int index = 0;  // position among the runs
    FlashPort port;
    PortFacts facts;  // USB identity where known
    bool infoOnly = false;

    OtaSession::Phase phase = OtaSession::Phase::Idle;
    OtaSession::Progress progress;
    OtaSession::Outcome outcome = OtaSession::Outcome::Running;
    QString reason;   // the clause from the session; empty on success
    QString message;  // the sentence for a device that did not succeed
    // An upgraded device answered the check command, rather than resetting
    // in silence or taking its line with it.
    bool checkAnswered = false;
    bool recordLost = false;  // its --log record could not be added

    bool baseKnown = false;   // answered the base-address command
    bool identified = false;  // answered the version command too
    quint32 baseAddress = 0;
    quint32 version = 0;

    QDateTime started;  // UTC
    QDateTime ended;

    // "0x00008000"
    static QString hex32(quint32 value);
    // "0x00010000 (0.1.0.0)": the four bytes most significant first.
    static QString versionText(quint32 version);
    // "base address 0x00008000, version 0x00010000 (0.1.0.0)"
    QString identityText() const;
    // Upgraded, but the check command went unanswered (the device reset in silence).
    bool checkUnanswered() const {
        return !infoOnly && outcome == OtaSession::Outcome::Success && !checkAnswered;
    }
    // check_answered for the JSON result and the record: null unless upgraded.
    QJsonValue checkAnsweredValue() const;

    // One line of the --log file: the run, the host, the tool, the port, the
    // image, the device and the line, complete.
    QJsonObject logRecord(const FlashOptions &options, const ImageFacts &image,
                          const QString &toolVersion) const;
};

// How the runs ended, counted as they end: what the summary and the exit code
// need once a watch has let go of the records themselves.
struct RunTally {
    int total = 0;
    int counts[5] = {};  // by OtaSession::Outcome
    int unlogged = 0;    // records not added to the --log
    void add(const DeviceRecord &run) {
        ++total;
        ++counts[int(run.outcome)];
        unlogged += run.recordLost ? 1 : 0;
    }
    int of(OtaSession::Outcome outcome) const { return counts[int(outcome)]; }
};

// A result for the JSON events: the string, or null when not known.
QJsonValue orNull(const QString &text);
