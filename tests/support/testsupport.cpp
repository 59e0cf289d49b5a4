/*
 * Shared test helpers: seeded random data, an event-loop wait on a condition, capture of Qt log
 * messages, an answerer that clicks through message boxes and file dialogs, and a pseudo-terminal
 * pair. waitUntil runs the event loop, so queued signals, timers and the answerer's poll all run
 * while a test waits. LogCapture records through one global message handler and a static pointer
 * to the one active capture. PtyLine makes the master raw and non-blocking so a test can play the
 * device without stalling.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QRandomGenerator>

QByteArray randomBytes(int size, quint32 seed) {
    // A fixed seed gives the same bytes on every run, so a failing image can be produced again;
    // each byte is drawn from 0 to 255.
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) {
        c = char(random.bounded(256));
    }
    return bytes;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs) {
    // A condition that already holds returns at once without entering the event loop.
    if (condition()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    // The condition is checked every millisecond; the single-shot quits at the deadline, and the
    // final check decides the result, so a condition that turns true on the last tick still
    // counts.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start(1);
    loop.exec();
    return condition();
}

LogCapture *LogCapture::active = nullptr;

LogCapture::LogCapture() {
    // The destructor sets active to null, so with two captures alive the inner one's end stops
    // recording for the outer one too.
    active = this;
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previous);
    active = nullptr;
}

// Every message type is recorded and none is passed on to the previous handler, which keeps them
// off the console.
void LogCapture::handler(QtMsgType, const QMessageLogContext &, const QString &msg) {
    if (active) {
        active->recorded.append(msg);
    }
}

QStringList LogCapture::lines() const {
    return recorded;
}
void LogCapture::clear() {
    recorded.clear();
}
bool LogCapture::contains(const QString &line) const {
    return recorded.contains(line);
}
int LogCapture::count(const QString &line) const {
    return recorded.count(line);
}
// A line counts when the pattern matches anywhere in it.
int LogCapture::count(const QRegularExpression &pattern) const {
    int n = 0;
    for (const QString &line : recorded) {
        n += line.contains(pattern) ? 1 : 0;
    }
    return n;
}
int LogCapture::indexOf(const QString &line, int from) const {
    return recorded.indexOf(line, from);
}
bool LogCapture::containsPart(const QString &part) const {
    for (const QString &line : recorded) {
        if (line.contains(part)) {
            return true;
        }
    }
    return false;
}

BoxAnswerer::BoxAnswerer(QObject *parent) : QObject(parent) {
    connect(&timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    // Every 10 ms the top-level widgets are scanned, and at most one box or dialog is handled per
    // tick.
    timer.start(10);
}

QStringList BoxAnswerer::texts() const {
    QStringList out;
    for (const BoxRecord &b : seen) {
        out << b.text;
    }
    return out;
}

QList<BoxRecord> BoxAnswerer::take() {
    QList<BoxRecord> out = seen;
    seen.clear();
    return out;
}

void BoxAnswerer::answerFileDialogWith(const QString &path) {
    haveFileAnswer = true;
    fileAnswer = path;
}

void BoxAnswerer::poll() {
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *w : widgets) {
        if (!w->isVisible()) {
            continue;
        }
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            // Boxes left open are skipped on later ticks, so each is recorded only once.
            if (leftOpen.contains(box)) {
                continue;
            }
            seen.append({box->windowTitle(), box->text(), box->informativeText()});
            if (!leftOpenText.isEmpty() && box->text() == leftOpenText) {
                leftOpen.append(box);
                continue;
            }
            // boxAnswer is cleared before the search, so it answers one box only; with no button
            // of that text, a note is added to the recorded text and the box takes Ok or is
            // rejected.
            if (!boxAnswer.isEmpty()) {
                const QString wanted = boxAnswer;
                boxAnswer.clear();
                for (QAbstractButton *b : box->buttons()) {
                    if (b->text() == wanted) {
                        b->click();
                        return;
                    }
                }
                seen.last().text += QStringLiteral(" <no button '%1'>").arg(wanted);
            }
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            if (ok) {
                ok->click();
            } else {
                box->reject();
            }
            return;
        }
        if (auto *dialog = qobject_cast<QFileDialog *>(w)) {
            dialogFilters << dialog->nameFilters();
            dialogDirectories << dialog->directory().absolutePath();
            seen.append({dialog->windowTitle(), QStringLiteral("<file dialog>"), QString()});
            if (haveFileAnswer && !fileAnswer.isEmpty()) {
                // The name field wins over a selection the file model has not
                // caught up with yet.
                dialog->selectFile(fileAnswer);
                if (auto *edit = dialog->findChild<QLineEdit *>("fileNameEdit")) {
                    edit->setText(fileAnswer);
                }
                QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
            } else {
                dialog->reject();
            }
            // The file answer is cleared whether the dialog was accepted or rejected, so it serves
            // one dialog only.
            haveFileAnswer = false;
            return;
        }
    }
}

PtyLine::PtyLine() {
    char name[256] = {};
    if (openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        masterFd = slaveFd = -1;
        return;
    }
    termios tio{};
    tcgetattr(masterFd, &tio);
    // Raw mode stops line editing and echo on the master, so bytes pass through unchanged; with
    // O_NONBLOCK, a read with nothing queued returns instead of blocking.
    cfmakeraw(&tio);
    tcsetattr(masterFd, TCSANOW, &tio);
    fcntl(masterFd, F_SETFL, fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    path = QString::fromLocal8Bit(name);
}

PtyLine::~PtyLine() {
    closeMaster();
    if (slaveFd >= 0) {
        ::close(slaveFd);
    }
}

int PtyLine::unreadByTool() const {
    int queued = 0;
    // TIOCINQ on the slave counts bytes queued for the tool that it has not read yet; a failed
    // ioctl gives -1.
    return ::ioctl(slaveFd, TIOCINQ, &queued) == 0 ? queued : -1;
}

void PtyLine::closeMaster() {
    if (masterFd >= 0) {
        ::close(masterFd);
        // Setting -1 makes a second close do nothing and lets callers test master() >= 0 to see
        // the line is gone.
        masterFd = -1;
    }
}
