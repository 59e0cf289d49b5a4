#pragma once
// Helpers shared by the test executables: a debug-log recorder, an answerer
// for modal boxes, and pseudo-terminal lines.

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

#include <QByteArray>

// Reproducible pseudo-random bytes (a firmware image for tests and benchmarks).
QByteArray randomBytes(int size, quint32 seed);

// Runs the event loop until condition holds or timeoutMs pass; true if it
// holds. Unlike QTest::qWaitFor it never sleeps, so 3 ms timers keep their
// pace while a test waits.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

// Records every debug line while it lives (and hides them from the console).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    void clear();
    bool contains(const QString &line) const;  // an exact line
    int count(const QString &line) const;
    int count(const QRegularExpression &pattern) const;
    int indexOf(const QString &line, int from = 0) const;
    bool containsPart(const QString &part) const;  // a line holding part

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg);
    static LogCapture *active;
    QtMessageHandler previous;
    QStringList recorded;
};

struct BoxRecord {
    QString title;
    QString text;
    QString informativeText;
};

// Answers every modal message box or file dialog that opens while it lives:
// records a box's title and texts and presses its OK button. Arm it before the
// action that opens a box; tests then compare what was recorded.
class BoxAnswerer : public QObject {
    Q_OBJECT
public:
    explicit BoxAnswerer(QObject *parent = nullptr);

    QList<BoxRecord> boxes() const { return seen; }
    QStringList texts() const;
    QList<BoxRecord> take();

    // The next file dialog is answered with this path ("" cancels it).
    void answerFileDialogWith(const QString &path);
    // The next message box is answered with the button of this text instead
    // of OK.
    void answerBoxWith(const QString &buttonText) { boxAnswer = buttonText; }
    // Boxes of this text are recorded once and left open, for the program
    // to close (or for a box that comes up over them).
    void leaveOpen(const QString &text) { leftOpenText = text; }
    QStringList fileDialogFilters() const { return dialogFilters; }
    QStringList fileDialogDirectories() const { return dialogDirectories; }

private:
    void poll();
    QTimer timer;
    QList<BoxRecord> seen;
    bool haveFileAnswer = false;
    QString fileAnswer;
    QString boxAnswer;
    QString leftOpenText;
    QList<QPointer<QMessageBox>> leftOpen;
    QStringList dialogFilters;
    QStringList dialogDirectories;
};

// A pseudo-terminal: the test (or a simulated device) keeps the master side.
class PtyLine {
public:
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    bool isValid() const { return masterFd >= 0; }
    int master() const { return masterFd; }
    QString slavePath() const { return path; }
    void closeMaster();
    // Bytes the master wrote that the tool has not read yet; -1 on error.
    int unreadByTool() const;

private:
    int masterFd = -1;
    int slaveFd = -1;  // held so the line survives the tool closing its side
    QString path;
};
