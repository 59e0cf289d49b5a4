#pragma once
// Runs one upgrade (or identification) per port, each session in a thread of
// its own so that no device waits for another, and turns Ctrl-C into a stop
// of every upgrade. In watch mode it starts a session for every matching
// port as it appears, until Ctrl-C or --count devices.

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>

#include "cli/devicerecord.h"
#include "cli/flashoptions.h"
#include "cli/flashoutput.h"

class DeviceLog;
class PortWatch;
class QSocketNotifier;
class QThread;

// Turns SIGINT, SIGTERM and SIGHUP into a signal of the event loop.
class InterruptWatcher : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    ~InterruptWatcher() override;

signals:
    void interrupted(int signalNumber);

private:
    void onReadable();
    QSocketNotifier *notifier = nullptr;
    bool stopping = false;
};

// The ports the selectors of the command line match now. A plain path is
// kept even when absent (its open then says why); a pattern or USB id that
// matches nothing makes it false with the sentence in *error.
bool resolveFlashPorts(const FlashOptions &options, QList<FlashPort> *ports,
                       QList<PortFacts> *facts, QString *error);

class FlashRunner : public QObject {
    Q_OBJECT
public:
    // image is what every device gets (unused with --info); log may be null.
    FlashRunner(const FlashOptions &options, const QByteArray &image, const ImageFacts &facts,
                FlashOutput *output, DeviceLog *log, const QString &toolVersion,
                QObject *parent = nullptr);
    ~FlashRunner() override;

    // Flashes these ports, then emits done().
    void start(const QList<FlashPort> &ports, const QList<PortFacts> &facts);
    // Flashes every port that matches the options' selectors as it appears.
    void watch();
    // Stops every running upgrade; the exit code becomes 128 + signalNumber.
    void interrupt(int signalNumber);

signals:
    void done(int exitCode);

private:
    struct Device {
        OtaSession *session = nullptr;
        QThread *thread = nullptr;
        QString node;  // the device it holds, as busy knows it
    };
    void launch(const FlashPort &port, const PortFacts &facts);
    void onAppeared(const PortFacts &facts);
    void onFinished(int index, OtaSession::Outcome outcome, const QString &reason);
    void noteReturnAfterReset(DeviceRecord &run);
    void onThreadEnded(int index);
    QList<DeviceRecord> active() const;
    RunTally tally() const;
    void redrawBlock();
    int exitCode() const;

    FlashOptions options;
    QByteArray image;
    ImageFacts imageFacts;
    FlashOutput *output;
    DeviceLog *log;
    QString toolVersion;
    // The device runs held, by the order they began: every one, except that a
    // watch lets go of a run once it is told and recorded, and only counts it.
    QMap<int, DeviceRecord> records;
    RunTally finishedRuns;
    int launched = 0;
    QHash<int, Device> devices;   // those whose thread still runs
    QHash<QString, int> busy;     // device (portDeviceKey) -> index of the run on it
    QHash<QString, qint64> upgradedAtMs;  // watch mode: port path -> its last success
    QSet<QString> skippedPorts;  // watch mode: appeared after --count, told once
    PortWatch *watcher = nullptr;
    bool watching = false;
    bool logFailed = false;
    bool summarised = false;
    QTimer redraw;
    QElapsedTimer clock;
    int signalNumber = 0;
};
