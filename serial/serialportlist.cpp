#include "serial/serialportlist.h"

#include <QFileSystemWatcher>
#include <QSerialPortInfo>
#include <QTimer>

#include "serial/ttyevents.h"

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

    SerialPortList::ChangeNews kind = SerialPortList::ChangeNews::Poll;

private:
    bool openUdev(SerialPortList *list) {
        auto *events = new TtyEvents(this);
        if (!events->active()) {
            delete events;
            return false;
        }
        connect(events, &TtyEvents::changed, list, [list] { list->markChanged(); });
        return true;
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
