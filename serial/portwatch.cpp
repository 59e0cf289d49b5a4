#include "serial/portwatch.h"

#include <QSocketNotifier>
#include <algorithm>

#ifdef KELMORO_HAVE_UDEV
#include <libudev.h>
#endif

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
#ifdef KELMORO_HAVE_UDEV
    if (!monitor) {
        udev = udev_new();
        udev_monitor *m = udev ? udev_monitor_new_from_netlink(static_cast<struct udev *>(udev), "udev")
                               : nullptr;
        if (m && udev_monitor_filter_add_match_subsystem_devtype(m, "tty", nullptr) == 0 &&
            udev_monitor_enable_receiving(m) == 0) {
            monitor = m;
            notifier = new QSocketNotifier(udev_monitor_get_fd(m), QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, &PortWatch::onDeviceEvent);
        } else if (m) {
            udev_monitor_unref(m);
        }
    }
#endif
    scan();
    poll.start();
}

void PortWatch::stop() {
    poll.stop();
    if (notifier) {
        // stop() may be called from a slot its own activation led to.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
#ifdef KELMORO_HAVE_UDEV
    if (monitor) {
        udev_monitor_unref(static_cast<udev_monitor *>(monitor));
    }
    if (udev) {
        udev_unref(static_cast<struct udev *>(udev));
    }
#endif
    monitor = nullptr;
    udev = nullptr;
}

void PortWatch::onDeviceEvent() {
#ifdef KELMORO_HAVE_UDEV
    // Drain the events; the scan that follows decides what changed.
    while (udev_device *device = udev_monitor_receive_device(static_cast<udev_monitor *>(monitor))) {
        udev_device_unref(device);
    }
#endif
    scan();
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
