#pragma once
// One device's upgrade over a serial port of its own, with an OtaState of its
// own: the window's dialogue and timing (a 3 ms tick, replies ended by 5 ms of
// silence, the 61-tick wait, success after the reset step) without the window.
//
// A session works in whatever thread it lives in. The 5 ms silence is waited
// for with the port's blocking wait, as the window does, so a session blocks
// its thread while a reply comes in: give every session a thread of its own
// when several devices are flashed at once, or they would wait for each other.

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include "lineparse.h"
#include "otastate.h"

class QTimer;

class OtaSession : public QObject {
    Q_OBJECT
public:
    enum class Phase { Opening, BaseAddress, Version, Erase, Write, Check, Ended };
    Q_ENUM(Phase)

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
        qint64 bytesWritten = 0;  // image bytes sent in data packets
        qint64 imageSize = 0;
        qint64 elapsedMs = 0;         // since the port was opened
        double bytesPerSecond = 0.0;  // over the write phase; 0 before it
        qint64 remainingMs = -1;      // estimate; -1 while unknown
    };

    // image must not be empty; packetLength is 512 or 64.
    OtaSession(const OtaLine &settings, const QByteArray &image, int packetLength,
               QObject *parent = nullptr);
    ~OtaSession() override;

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
    // At every change of a percentage, and at most every 100 ms in between.
    void progressChanged(const OtaSession::Progress &progress);
    // Once per session. reason is a clause saying what went wrong, without
    // the port's name ("the device did not answer ..."); empty on success.
    void finished(OtaSession::Outcome outcome, const QString &reason);

private slots:
    void onTick();
    void onReadyRead();
    void onPortError(QSerialPort::SerialPortError error);

private:
    void send(int command);
    void updatePhase();
    void reportProgress(bool force);
    void end(Outcome outcome, const QString &reason);
    QString timeoutReason() const;
    double lineMsPerByte() const;

    OtaLine line;
    OtaState state;
    QSerialPort *port;
    QTimer *timer;
    Phase currentPhase = Phase::Opening;
    Outcome result = Outcome::Running;
    bool inBurst = false;
    int erasePercent = 0;
    int writePercent = 0;

    QElapsedTimer clock;     // runs from the open on
    qint64 sentAtMs = 0;     // when the outstanding command was sent
    int ignoredReplies = 0;  // unexpected replies since that command
    qint64 eraseStartMs = -1;
    qint64 writeStartMs = -1;
    qint64 lastProgressMs = -1;
    QString portError;  // the first error the port reported, if any
};

Q_DECLARE_METATYPE(OtaSession::Progress)
