#include "cli/devicelog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <cerrno>
#include <cstring>

DeviceLog::~DeviceLog() {
    if (fd >= 0) {
        ::close(fd);
    }
}

namespace {

// Why a path that is there cannot take records, or empty for a regular file.
QString notRegularFile(mode_t mode) {
    if (S_ISREG(mode)) {
        return QString();
    }
    if (S_ISDIR(mode)) {
        return QStringLiteral("it is a directory");
    }
    if (S_ISFIFO(mode)) {
        return QStringLiteral("it is a FIFO, not a regular file");
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return QStringLiteral("it is a device, not a regular file");
    }
    return QStringLiteral("it is not a regular file");
}

}  // namespace

bool DeviceLog::open(const QString &path, QString *error) {
    const QByteArray name = QFile::encodeName(path);
    // Opening a FIFO for writing waits for a reader, beyond the reach of
    // Ctrl-C, and a device or a pipe cannot hold a record whole or be cut
    // back: such a path is refused before it is ever opened.
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        const QString why = notRegularFile(st.st_mode);
        if (!why.isEmpty()) {
            *error = why;
            return false;
        }
    }
    // Something put in the file's place since the look above must not block
    // either, nor become the flasher's controlling terminal.
    const int opened = ::open(name.constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (opened < 0) {
        const int openErrno = errno;
        // A FIFO without a reader fails with ENXIO, which says nothing of it.
        *error = ::stat(name.constData(), &st) == 0 ? notRegularFile(st.st_mode) : QString();
        if (error->isEmpty()) {
            *error = QString::fromLocal8Bit(std::strerror(openErrno));
        }
        return false;
    }
    struct stat got {};
    QString why = ::fstat(opened, &got) == 0 ? notRegularFile(got.st_mode)
                                             : QString::fromLocal8Bit(std::strerror(errno));
    // Only the open had to be kept from blocking; a write to the file must
    // wait its turn, not come back with EAGAIN.
    if (why.isEmpty() && ::fcntl(opened, F_SETFL, O_APPEND) != 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!why.isEmpty()) {
        *error = why;
        ::close(opened);
        return false;
    }
    fd = opened;
    return true;
}

bool DeviceLog::isFile(const QString &path) const {
    struct stat log {};
    struct stat other {};
    return fd >= 0 && ::fstat(fd, &log) == 0 &&
           ::stat(QFile::encodeName(path).constData(), &other) == 0 &&
           log.st_dev == other.st_dev && log.st_ino == other.st_ino;
}

bool DeviceLog::append(const QJsonObject &record, QString *error,
                       const std::function<bool(qint64 waitedMs)> &keepWaiting) {
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // Another process appending at once waits for the whole line; O_APPEND
    // alone would not keep a write cut short by a signal from tearing it.
    // Flashers hold the lock for one write; a program that holds it longer
    // must not freeze this one beyond what the caller accepts.
    constexpr int kLockPollMs = 20;
    qint64 waitedMs = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        if (keepWaiting && !keepWaiting(waitedMs)) {
            *error = QStringLiteral("another program kept the log locked");
            return false;
        }
        ::usleep(kLockPollMs * 1000);
        waitedMs += kLockPollMs;
    }
    // A write cut short (a full disk, a file size limit) is cut back to the
    // size the file had under this lock, so no torn line is left. Without
    // that size a short write could not be taken back: nothing is written.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        const int statErrno = errno;
        *error = QStringLiteral("the log's size could not be read (%1), so nothing was written")
                     .arg(QString::fromLocal8Bit(std::strerror(statErrno)));
        ::flock(fd, LOCK_UN);
        return false;
    }
    ssize_t written = -1;
    do {
        written = ::write(fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    const int writeErrno = errno;
    QString notCutBack;
    if (written > 0 && written != line.size()) {
        int cut;
        do {
            cut = ::ftruncate(fd, before.st_size);
        } while (cut != 0 && errno == EINTR);
        if (cut != 0) {
            notCutBack = QString::fromLocal8Bit(std::strerror(errno));
        } else {
            ::fsync(fd);  // a power cut must not bring the piece back
        }
    }
    const bool synced = written == line.size() && ::fsync(fd) == 0;
    const int syncErrno = errno;
    ::flock(fd, LOCK_UN);
    if (written != line.size()) {
        if (written < 0) {
            *error = QString::fromLocal8Bit(std::strerror(writeErrno));
        } else if (notCutBack.isEmpty()) {
            *error = QStringLiteral("only part of the record was written");
        } else {
            *error = QStringLiteral("only part of the record was written, and cutting it off "
                                    "failed: %1; the log may end in a torn record")
                         .arg(notCutBack);
        }
        return false;
    }
    if (!synced) {
        *error = QString::fromLocal8Bit(std::strerror(syncErrno));
        return false;
    }
    return true;
}
