#pragma once
// One device's upgrade over a serial port of its own, with an OtaState of its
// own, headless: it opens the port, runs the upgrade driver on it, keeps the
// timing figures and words the sentence that explains a failure. The dialogue
// and its timing are the driver's (a 3 ms tick, the 61-tick wait, success
// after the reset step); the reply gap and whether the next command waits for
// a tick are the caller's choice.
//
// A session works in whatever thread it lives in. The reply gap is waited for
// with a blocking wait, so a session blocks its thread while a reply comes
// in: give every session a thread of its own when several devices are
// flashed at once, or they would wait for each other.

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include "ota/otastate.h"
#include "serial/otadriver.h"
#include "serial/serialline.h"

class QTimer;

class OtaSession : public QObject {
    Q_OBJECT
public:
    // Idle is the phase while the port is being opened.
    using Phase = OtaDriver::Phase;

    enum class Outcome {
        Running,
        Success,     // the device answered the reset step, or reset without answering
        Failed,      // a command went unanswered through the whole wait
        Stopped,     // stop() was called while the upgrade ran
        OpenFailed,  // the port could not be opened; nothing was sent
    };
    Q_ENUM(Outcome)

    struct Progress {
        int erasePercent = 0;  // as the window's bars show them
        int writePercent = 0;
        quint32 sectorsSent = 0;
        quint32 sectorsTotal = 0;
        quint32 packetsSent = 0;
        quint32 packetsTotal = 0;
        // Image bytes sent in data packets; once the upgrade has ended, only
        // those the device answered for.
        qint64 bytesWritten = 0;
        qint64 imageSize = 0;
        qint64 elapsedMs = 0;         // since the port was opened
        double bytesPerSecond = 0.0;  // over the write phase; 0 before it
        qint64 remainingMs = -1;      // estimate; -1 while unknown
    };

    // image must not be empty; packetLength is 512 or 64.
    OtaSession(const OtaLine &settings, const QByteArray &image, int packetLength,
               QObject *parent = nullptr);
    ~OtaSession() override;

    // Before start(): how replies are gathered and when the next command goes.
    void setTiming(const OtaTiming &timing);
    // Before start(): the base address the device must report (image start).
    void requireBaseAddress(quint32 address);
    // Before start(): see OtaDriver.
    void setIdentifyOnly(bool only);
    void setConnectTimeout(int ms);
    // The device's answers, once it gave them.
    bool hasIdentity() const { return driver->hasVersion(); }
    quint32 deviceBaseAddress() const { return state.baseaddr; }
    quint32 deviceVersion() const { return driver->deviceVersion(); }
    // After a success: the device answered the check command (see OtaDriver).
    bool checkAnswered() const { return driver->checkAnswered(); }

    static QString phaseName(Phase phase);        // "opening", "base-address", ...
    static QString outcomeName(Outcome outcome);  // "success", "failed", ...

    Phase phase() const { return currentPhase; }
    Outcome outcome() const { return result; }
    Progress progress() const;

public slots:
    // Opens the port and starts the ticks; finished(OpenFailed, ...) at once
    // when the port cannot be opened.
    void start();
    // Ends a running upgrade as Stopped; nothing more is sent.
    void stop();

signals:
    void phaseChanged(OtaSession::Phase phase, qint64 elapsedMs);
    // The device answered the base-address command; before the phase moves on.
    void baseAddressAnswered(quint32 baseAddress);
    // The device answered the base-address and version commands; before any erase.
    void identified(quint32 baseAddress, quint32 version);
    // At every change of a percentage, and at most every 100 ms in between.
    void progressChanged(const OtaSession::Progress &progress);
    // Once per session. reason is a clause saying what went wrong, without
    // the port's name ("the device did not answer ..."); empty on success.
    void finished(OtaSession::Outcome outcome, const QString &reason);

public:
    // The clause for a failure, as finished() gives it.
    static QString reasonText(const OtaFailure &failure);

private:
    void onPhase(Phase phase);
    void onDriverFinished(OtaDriver::Outcome outcome, const OtaFailure &failure);
    void reportProgress(bool force);
    void end(Outcome outcome, const QString &reason);
    double lineMsPerByte() const;

    OtaLine line;
    OtaState state;
    QSerialPort *port;
    OtaDriver *driver;
    Phase currentPhase = Phase::Idle;
    Outcome result = Outcome::Running;
    int erasePercent = 0;
    int writePercent = 0;
    quint32 unansweredPackets = 0;  // the data packet out when the upgrade ended

    QElapsedTimer clock;  // runs from the open on
    qint64 eraseStartMs = -1;
    qint64 writeStartMs = -1;
    qint64 lastProgressMs = -1;
};

Q_DECLARE_METATYPE(OtaSession::Progress)
