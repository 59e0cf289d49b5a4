#pragma once
// Runs one upgrade per port, each session in a thread of its own so that no
// device waits for another, and turns Ctrl-C into a stop of every upgrade.

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include "cli/flashoptions.h"
#include "cli/flashoutput.h"

class QSocketNotifier;
class QThread;

// Turns SIGINT and SIGTERM into a signal of the event loop.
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
};

class FlashRunner : public QObject {
    Q_OBJECT
public:
    FlashRunner(const FlashOptions &options, const QByteArray &image, FlashOutput *output,
                QObject *parent = nullptr);
    ~FlashRunner() override;

    void start();
    // Stops every running upgrade; the exit code becomes 128 + signalNumber.
    void interrupt(int signalNumber);

signals:
    void done(int exitCode);

private:
    struct Device {
        OtaSession *session = nullptr;
        QThread *thread = nullptr;
    };
    void onFinished(int index, OtaSession::Outcome outcome, const QString &reason);
    int exitCode() const;

    FlashOptions options;
    QByteArray image;
    FlashOutput *output;
    QList<PortRun> runs;
    QList<Device> devices;
    QTimer redraw;
    QElapsedTimer clock;
    int running = 0;
    int signalNumber = 0;
};
