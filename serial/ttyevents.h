#pragma once
// The system's news of serial devices coming and going: a udev monitor for
// the tty subsystem, read through the event loop. The window's port watcher
// and the flasher's watch mode both listen to it, and both fall back to
// looking for themselves where it cannot run (no libudev at build time, or
// no udev daemon, as in most containers).

#include <QObject>

class QSocketNotifier;

class TtyEvents : public QObject {
    Q_OBJECT
public:
    explicit TtyEvents(QObject *parent = nullptr);
    ~TtyEvents() override;

    // Whether news will come; false means the caller must look for itself.
    bool active() const { return monitor != nullptr; }

signals:
    // Some tty device was added, removed or changed; what changed is the
    // listener's to find out.
    void changed();

private:
    void drain();

    void *context = nullptr;  // struct udev *
    void *monitor = nullptr;  // struct udev_monitor *
    QSocketNotifier *notifier = nullptr;
};
