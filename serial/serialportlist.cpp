#include "serial/serialportlist.h"

#include <QFileSystemWatcher>
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <QTimer>

#ifdef KELMORO_HAVE_UDEV
#include <libudev.h>
#include <unistd.h>
#endif

namespace {
constexpr int kDefaultPollMs = 200;

// Set to enumerate on every tick whatever news sources exist (the behaviour
// before there were any; the idle benchmark measures both).
const char kPollEnv[] = "KELMORO_POLL_PORTS";

struct DefaultEnumerator {
    SerialPortList::Enumerator enumerate{&SerialPortList::systemPortNames};
    bool injected = false;
};

DefaultEnumerator &defaultEnumerator() {
    static DefaultEnumerator enumerator;
    return enumerator;
}
}  // namespace

// Owns whichever news source could be set up and calls markChanged on news.
class PortChangeSource : public QObject {
public:
    explicit PortChangeSource(SerialPortList *list) : QObject(list) {
        if (qEnvironmentVariableIntValue(kPollEnv) != 0) {
            return;
        }
        if (openUdev(list)) {
            kind = SerialPortList::ChangeNews::Udev;
            return;
        }
        if (watchDev(list)) {
            kind = SerialPortList::ChangeNews::DevDirectory;
        }
    }

    ~PortChangeSource() override {
#ifdef KELMORO_HAVE_UDEV
        delete notifier;
        if (monitor) {
            udev_monitor_unref(monitor);
        }
        if (context) {
            udev_unref(context);
        }
#endif
    }

    SerialPortList::ChangeNews kind = SerialPortList::ChangeNews::Poll;

private:
    bool openUdev(SerialPortList *list) {
#ifdef KELMORO_HAVE_UDEV
        // Without a running udev daemon a monitor can be made but never hears
        // anything (libudev will not pass the kernel's raw events on).
        if (::access("/run/udev/control", F_OK) != 0) {
            return false;
        }
        context = udev_new();
        if (!context) {
            return false;
        }
        monitor = udev_monitor_new_from_netlink(context, "udev");
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            return false;
        }
        const int fd = udev_monitor_get_fd(monitor);
        if (fd < 0) {
            return false;
        }
        notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        connect(notifier, &QSocketNotifier::activated, this, [this, list] {
            // Drained whole: the notifier fires again while data waits.
            while (udev_device *device = udev_monitor_receive_device(monitor)) {
                udev_device_unref(device);
            }
            list->markChanged();
        });
        return true;
#else
        Q_UNUSED(list);
        return false;
#endif
    }

    // A tty node coming or going changes the /dev directory (inotify); other
    // changes there only cost one needless enumeration.
    bool watchDev(SerialPortList *list) {
        auto *watcher = new QFileSystemWatcher(this);
        if (!watcher->addPath(QStringLiteral("/dev"))) {
            delete watcher;
            return false;
        }
        connect(watcher, &QFileSystemWatcher::directoryChanged, list,
                [list] { list->markChanged(); });
        return true;
    }

#ifdef KELMORO_HAVE_UDEV
    udev *context = nullptr;
    udev_monitor *monitor = nullptr;
    QSocketNotifier *notifier = nullptr;
#endif
};

SerialPortList::SerialPortList() : SerialPortList(kDefaultPollMs) {}

SerialPortList::SerialPortList(int interval)
    : QObject(nullptr),
      interval(0),
      timer(nullptr),
      enumerate(defaultEnumerator().enumerate),
      alwaysEnumerate(defaultEnumerator().injected) {
    timer = new QTimer(nullptr);
    this->interval = static_cast<quint16>(interval);
    portNames.clear();
    connect(timer, SIGNAL(timeout()), this, SLOT(onTimeOut()), Qt::AutoConnection);
    source = new PortChangeSource(this);
    news = source->kind;
}

SerialPortList::~SerialPortList() {
    delete timer;
}

void SerialPortList::start() {
    timer->stop();
    dirty = true;
    timer->start(interval);
}

void SerialPortList::stop() {
    timer->stop();
}

void SerialPortList::setEnumerator(Enumerator enumerator, bool onNews) {
    alwaysEnumerate = enumerator && !onNews;
    enumerate = enumerator ? std::move(enumerator) : Enumerator(&SerialPortList::systemPortNames);
}

void SerialPortList::setDefaultEnumerator(Enumerator enumerator) {
    DefaultEnumerator &d = defaultEnumerator();
    d.injected = static_cast<bool>(enumerator);
    d.enumerate = enumerator ? std::move(enumerator) : Enumerator(&SerialPortList::systemPortNames);
}

QStringList SerialPortList::systemPortNames() {
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        names.append(info.portName());
    }
    return names;
}

void SerialPortList::onTimeOut() {
    if (!dirty && !alwaysEnumerate && news != ChangeNews::Poll) {
        return;
    }
    dirty = false;
    const QStringList names = enumerate();
    // Only the count is compared: a swap of one port for another between two
    // polls goes unannounced until the count changes.
    if (names.size() == portNames.size()) {
        return;
    }
    portNames = names;
    emit onNewSerialPort(portNames);
}
