#pragma once
// The --log file: one JSON line per device run, appended when the device's
// run ends. A line is written whole with one write() under an exclusive
// flock and fsync'ed before the call returns, so a record is complete or
// absent even if the flasher is killed, and flashers sharing the file never
// interleave their lines.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>

class DeviceLog {
public:
    DeviceLog() = default;
    ~DeviceLog();
    DeviceLog(const DeviceLog &) = delete;
    DeviceLog &operator=(const DeviceLog &) = delete;

    // Opens path for appending (created when missing); false with the
    // reason in *error, also for a path that is there but not a regular file
    // (a directory, a FIFO, a device), which is refused without blocking.
    bool open(const QString &path, QString *error);
    bool isOpen() const { return fd >= 0; }
    // Whether the open log is the file at path, under any name or link.
    bool isFile(const QString &path) const;
    // False with the reason in *error when the record could not be written
    // whole. While another program holds the file's lock, keepWaiting is
    // asked every few milliseconds with the time waited so far (0 the first
    // time); when it says no, the record is not written. Without it the wait
    // has no end.
    bool append(const QJsonObject &record, QString *error,
                const std::function<bool(qint64 waitedMs)> &keepWaiting = {});

private:
    int fd = -1;
};
