#pragma once
// The one upgrade loop. On each tick it asks the protocol core what to send
// and writes it to the device; on each reply burst it hands the bytes to the
// core; it reports progress, phase and the end by signals. The window drives
// it with its own timer and its process-wide state and shows what it emits; a
// headless session gives it a state and a port of its own. The driver never
// opens or closes the device it is given.
//
// Replies are gathered as the device's line gives them: a burst ends after a
// silence of the reply gap. A reply that comes in pieces is put together
// before it is read, so one late fragment cannot shift every later reply:
//  - a burst shorter than its code needs (2 bytes, 8 for codes 1 and 2) waits
//    for the rest;
//  - once the device's reply length is known (from its first reply), a
//    shorter burst waits a little for the rest too, and is read as it is if
//    nothing more comes (a device whose replies differ in length pays that
//    wait once per command code);
//  - bytes still waiting when the next command is about to go out belong to
//    an earlier reply and are dropped;
//  - a burst whose byte 1 is not the awaited code, but that holds a whole
//    reply of the device's length with that code behind fewer bytes than a
//    reply, is a late tail followed by the reply: the tail is dropped.
// With a reply gap below the default the device has promised whole replies
// and nothing after them: a reply in pieces, or bytes waiting before a
// command, end the upgrade as a broken reply instead.

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>

#include "ota/otaengine.h"
#include "ota/otastate.h"

class QIODevice;
class QTimer;

struct OtaTiming {
    int tickMs = ota::kTickMs;
    double replyGapMs = ota::kBurstSilenceMs;  // silence that ends a reply burst
    // Send the next command as soon as a reply has been handled instead of
    // on the next tick; the tick then only counts the wait.
    bool sendOnReply = false;
};

// Why an upgrade ended, as facts; each surface words it in its own language.
struct OtaFailure {
    enum class Kind {
        None,          // success
        NoReply,       // a command went unanswered through the whole wait
        Stopped,       // stopped by the user or the program
        PortClosed,    // the line went away (end of file, device unplugged)
        PortError,     // the port reported an error, or a write failed
        BaseMismatch,  // the device's base address is not where the image starts
        BrokenReply,   // a short reply gap was asked for, but the device's reply came in pieces
    };
    Kind kind = Kind::None;
    uint8_t step = 0;        // step at the end
    // The step's command had left whole and was not answered. When false,
    // the command named could not be sent: the line failed while it was
    // being written, or before it was due.
    bool awaited = false;
    quint32 index = 0;       // that command's sector or packet, 1-based (erase and write steps)
    quint32 total = 0;       // sectors or packets of the image
    qint64 waitedMs = 0;     // since the unanswered command was written
    int ignoredReplies = 0;  // unexpected replies since that command
    QString portError;       // the port's own words, if any
    quint32 deviceBase = 0;  // BaseMismatch: what the device reported
    quint32 imageBase = 0;   // BaseMismatch: where the image starts
};

class OtaDriver : public QObject {
    Q_OBJECT
public:
    enum class Phase { Idle, BaseAddress, Version, Erase, Write, Check, Ended };
    Q_ENUM(Phase)
    enum class Outcome { Success, Failed, Stopped };
    Q_ENUM(Outcome)

    explicit OtaDriver(OtaState &state, QObject *parent = nullptr);
    ~OtaDriver() override;

    // The open line; replies are read from it and commands written to it.
    void setDevice(QIODevice *device);
    // The timer whose ticks the owner delivers to tick(); the driver starts
    // and stops it. Without one the driver ticks itself.
    void setTimer(QTimer *timer);
    void setTiming(const OtaTiming &timing);
    OtaTiming timing() const { return times; }
    // When set, an upgrade whose device reports another base address ends
    // before anything is erased.
    void requireBaseAddress(bool required, quint32 address = 0);
    // Ask only for the base address and the version, then end as a success:
    // nothing is erased or written.
    void setIdentifyOnly(bool only) { identifyOnly = only; }
    // For a board still starting: the base-address command is asked again
    // after each unanswered wait until this long has passed since start().
    // Only that command is ever repeated. 0: one wait, as for every command.
    void setConnectTimeout(int ms) { connectTimeoutMs = ms; }

    bool isRunning() const { return running; }
    // Between ending() and finished(): the notices of the end are on screen.
    bool isEnding() const { return endingNow; }
    Phase phase() const { return currentPhase; }
    bool hasVersion() const { return versionKnown; }
    quint32 deviceVersion() const { return version; }
    // The last successful upgrade's device answered the check command; a
    // device that resets at once may end in silence instead.
    bool checkAnswered() const { return checkWasAnswered; }
    // Bytes of late replies dropped so far in this upgrade.
    qint64 staleBytesDropped() const { return staleDropped; }

    static Phase phaseOfStep(uint8_t step);

public slots:
    // Starts an upgrade at step 1 and the timer.
    void start();
    // One timer tick: counts the wait, or sends the step's command.
    void tick();
    // Gathers the burst waiting on the device and handles it.
    void readReply();
    // Builds and writes one command.
    void send(int command);
    // Reads len bytes at data as one reply.
    void handleReply(const uint8_t *data, uint16_t len);
    // Ends the upgrade; Success and Failed as the dialogue decided, Stopped
    // by request. Ignored while an end is already under way.
    void end(OtaDriver::Outcome outcome);
    // Nothing once the upgrade has ended: a stop that comes late (a second
    // press, a signal already queued) must not end it again as stopped.
    void stop() {
        if (running) {
            end(Outcome::Stopped);
        }
    }

signals:
    void eraseProgress(int percent);
    void writeProgress(int percent);
    void phaseChanged(OtaDriver::Phase phase);
    void commandSent(int command);
    // The device answered the base-address command; before the phase moves on.
    void baseAddressAnswered(quint32 baseAddress);
    // The device answered the base-address and version commands.
    void identified(quint32 baseAddress, quint32 version);
    // The end is decided but the state is not final yet: where the window
    // shows its notice.
    void ending(OtaDriver::Outcome outcome, const OtaFailure &failure);
    // The state is final and the timer stopped.
    void finished(OtaDriver::Outcome outcome, const OtaFailure &failure);

private:
    bool processPending(bool force);
    void acceptReply(const QByteArray &reply);
    void updatePhase();
    void noteDeviceError();
    void noteLineClosed();
    bool lineGone() const;
    bool failIfLineGone();  // a hang-up noted as the cause; true if the line is gone
    QString ownErrorText() const;
    void failLater(OtaFailure::Kind kind, const QString &portError = QString());
    bool endIfFailed();
    OtaFailure describe(OtaFailure::Kind kind) const;
    bool shortGap() const;

    OtaState &s;
    QIODevice *device = nullptr;
    QTimer *timer = nullptr;
    QTimer *ownTimer = nullptr;
    OtaTiming times;
    bool baseRequired = false;
    quint32 requiredBase = 0;
    bool identifyOnly = false;
    int connectTimeoutMs = 0;

    bool running = false;
    bool busy = false;  // reading or writing: keeps ticks and reads from re-entering
    bool endingNow = false;
    Phase currentPhase = Phase::Idle;

    QByteArray pending;    // reply bytes gathered so far
    int replyLength = 0;   // the device's reply length, from its first reply
    QSet<int> shortCodes;  // codes whose replies are shorter than that
    qint64 lastBytesMs = 0;
    QElapsedTimer clock;
    qint64 sentAtMs = 0;
    int lineTicks = 0;  // ticks the last frame still spends on the line
    int ignoredReplies = 0;
    // Bytes that answer nothing make a step ask again, but a device that
    // keeps talking (an application still running, a wrong rate) must not
    // keep the wait open: the ticks waited before each such repeat count on.
    int carriedTicks = 0;
    bool askAgain = false;  // the next command repeats the step's question
    qint64 staleDropped = 0;
    bool versionKnown = false;
    quint32 version = 0;
    bool identifiedOnly = false;  // identify-only: the version came, the run is done
    bool commandOut = false;      // the command last built went out whole
    bool checkWasAnswered = false;

    OtaFailure::Kind deferredKind = OtaFailure::Kind::None;  // found while busy
    QString portErrorText;
};

Q_DECLARE_METATYPE(OtaFailure)
