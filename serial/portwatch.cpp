#include "serial/portwatch.h"

#include <algorithm>

#include "serial/ttyevents.h"

PortWatch::PortWatch(const QList<PortSelector> &selectors, int pollMs, QObject *parent)
    : QObject(parent), selectors(selectors) {
    for (const PortSelector &s : selectors) {
        needSystem |= s.kind == PortSelector::Kind::Usb;
    }
    poll.setInterval(pollMs);
    connect(&poll, &QTimer::timeout, this, &PortWatch::scan);
}

PortWatch::~PortWatch() {
    stop();
}

void PortWatch::start() {
    if (!events) {
        events = new TtyEvents(this);
        if (events->active()) {
            connect(events, &TtyEvents::changed, this, &PortWatch::scan);
        }
    }
    scan();
    poll.start();
}

void PortWatch::stop() {
    poll.stop();
    if (events) {
        // stop() may be called from a slot its own news led to.
        events->disconnect(this);
        events->deleteLater();
        events = nullptr;
    }
}

void PortWatch::scan() {
    const QList<PortFacts> system = needSystem ? systemPorts() : QList<PortFacts>();
    QHash<QString, QString> now;
    QHash<QString, QString> deviceOf;  // path -> the device it leads to
    QStringList order;                 // as the selectors list them, first selector first
    for (const PortSelector &s : qAsConst(selectors)) {
        for (const QString &path : matchPorts(s, system)) {
            const QString key = now.contains(path) ? QString() : portAppearanceKey(path);
            if (!key.isEmpty()) {
                now.insert(path, key);
                deviceOf.insert(path, portDeviceKey(path));
                order.append(path);
            }
        }
    }
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        if (now.value(it.key()) != it.value()) {
            emit disappeared(it.key());
        }
    }
    // Appearances are counted per device, not per name: a second link to a
    // board already here (by-id beside by-path) is no new board, and two
    // sessions on one line would fight over it. A device stays while any
    // name it had at the last scan still leads to it unchanged.
    QSet<QString> taken;  // devices already here, and those named in this scan
    for (const QString &path : qAsConst(order)) {
        if (present.value(path) == now.value(path)) {
            taken.insert(deviceOf.value(path));
        }
    }
    QStringList fresh;
    for (const QString &path : qAsConst(order)) {
        const QString device = deviceOf.value(path);
        // The first name wins, as when ports are given without --watch.
        if (!taken.contains(device)) {
            taken.insert(device);
            fresh.append(path);
        }
    }
    present = now;
    if (fresh.isEmpty()) {
        return;
    }
    std::sort(fresh.begin(), fresh.end());
    // Only new ports pay for the system's list, for their USB identity.
    const QList<PortFacts> facts = needSystem ? system : systemPorts();
    for (const QString &path : qAsConst(fresh)) {
        emit appeared(portFacts(path, facts));
    }
}
