#include "serial/ttyevents.h"

#include <QSocketNotifier>

#ifdef KELMORO_HAVE_UDEV
#include <libudev.h>
#include <unistd.h>
#endif

TtyEvents::TtyEvents(QObject *parent) : QObject(parent) {
#ifdef KELMORO_HAVE_UDEV
    // Without a running udev daemon a monitor can be made but never hears
    // anything (libudev will not pass the kernel's raw events on).
    if (::access("/run/udev/control", F_OK) != 0) {
        return;
    }
    udev *u = udev_new();
    if (!u) {
        return;
    }
    context = u;
    udev_monitor *m = udev_monitor_new_from_netlink(u, "udev");
    if (!m || udev_monitor_filter_add_match_subsystem_devtype(m, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(m) < 0 || udev_monitor_get_fd(m) < 0) {
        if (m) {
            udev_monitor_unref(m);
        }
        return;
    }
    monitor = m;
    notifier = new QSocketNotifier(udev_monitor_get_fd(m), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TtyEvents::drain);
#endif
}

TtyEvents::~TtyEvents() {
    delete notifier;
#ifdef KELMORO_HAVE_UDEV
    if (monitor) {
        udev_monitor_unref(static_cast<udev_monitor *>(monitor));
    }
    if (context) {
        udev_unref(static_cast<udev *>(context));
    }
#endif
}

void TtyEvents::drain() {
#ifdef KELMORO_HAVE_UDEV
    // Drained whole: the notifier fires again while data waits.
    while (udev_device *device =
               udev_monitor_receive_device(static_cast<udev_monitor *>(monitor))) {
        udev_device_unref(device);
    }
#endif
    emit changed();
}
