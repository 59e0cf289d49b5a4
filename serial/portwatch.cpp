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
    for (const PortSelector &s : qAsConst(selectors)) {
        for (const QString &path : matchPorts(s, system)) {
            const QString key = portAppearanceKey(path);
            if (!key.isEmpty()) {
                now.insert(path, key);
            }
        }
    }
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        if (now.value(it.key()) != it.value()) {
            emit disappeared(it.key());
        }
    }
    QStringList fresh;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (present.value(it.key()) != it.value()) {
            fresh.append(it.key());
        }
    }
    present = now;
    if (fresh.isEmpty()) {
        return;
    }
    std::sort(fresh.begin(), fresh.end());
    // Only new ports pay for the system's list, for their USB identity.
    const QList<PortFacts> facts = needSystem ? system : systemPorts();
    for (const QString &path : fresh) {
        emit appeared(portFacts(path, facts));
    }
}
