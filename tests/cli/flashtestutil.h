#pragma once
// What the flasher's tests share: the simulator's flash as bytes, and the
// flasher's JSON output taken apart.

#include <signal.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QFile>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <string>
#include <vector>

#include "devsim/devicesim.h"

namespace flashtest {

// Signals a flasher that still runs. One that has ended has no id, and
// kill(0, ...) would signal the whole process group: the test runner too.
inline bool signalProcess(const QProcess &process, int signalNumber) {
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signalNumber) == 0;
}

// A started simulator, or null with the reason in the test's log.
inline std::unique_ptr<devsim::DeviceSimulator> startSimulator(
    const devsim::SimOptions &options = devsim::SimOptions()) {
    auto sim = std::make_unique<devsim::DeviceSimulator>(options);
    std::string error;
    if (!sim->start(&error)) {
        qWarning("simulator: %s", error.c_str());
        return nullptr;
    }
    return sim;
}

inline QByteArray simImage(const devsim::DeviceSimulator &sim) {
    const std::vector<uint8_t> bytes = sim.image();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// The port a tool opens to reach the simulator.
inline QString simPort(const devsim::DeviceSimulator &sim) {
    return QString::fromStdString(sim.slavePath());
}

// Every line a JSON object; *bad gets the first that is not, and the list is
// then empty.
inline QList<QJsonObject> jsonLines(const QByteArray &text, QString *bad) {
    QList<QJsonObject> objects;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            *bad = QString::fromUtf8(line);
            return {};
        }
        objects.append(doc.object());
    }
    return objects;
}

// The records of a --log file, which must end in a whole line; *bad names
// what is wrong (a torn last line, a line that is not JSON), else empty.
inline QList<QJsonObject> logRecords(const QString &path, QString *bad) {
    QFile f(path);
    const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    if (!text.isEmpty() && !text.endsWith('\n')) {
        *bad = QStringLiteral("the last line is not whole");
        return {};
    }
    return jsonLines(text, bad);
}

inline QList<QJsonObject> events(const QList<QJsonObject> &all, const QString &name) {
    QList<QJsonObject> picked;
    for (const QJsonObject &o : all) {
        if (o.value("event").toString() == name) {
            picked.append(o);
        }
    }
    return picked;
}

}  // namespace flashtest
