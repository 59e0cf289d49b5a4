#include "serial/serialportlist.h"

#include <QSerialPortInfo>
#include <QTimer>

namespace {
constexpr int kDefaultPollMs = 200;

SerialPortList::Enumerator &defaultEnumerator() {
    static SerialPortList::Enumerator enumerator(&SerialPortList::systemPortNames);
    return enumerator;
}
}  // namespace

SerialPortList::SerialPortList() : SerialPortList(kDefaultPollMs) {}

SerialPortList::SerialPortList(int interval)
    : QObject(nullptr), interval(0), timer(nullptr), enumerate(defaultEnumerator()) {
    timer = new QTimer(nullptr);
    this->interval = static_cast<quint16>(interval);
    portNames.clear();
    connect(timer, SIGNAL(timeout()), this, SLOT(onTimeOut()), Qt::AutoConnection);
}

SerialPortList::~SerialPortList() {
    delete timer;
}

void SerialPortList::start() {
    timer->stop();
    timer->start(interval);
}

void SerialPortList::stop() {
    timer->stop();
}

void SerialPortList::setEnumerator(Enumerator enumerator) {
    enumerate = enumerator ? std::move(enumerator) : Enumerator(&SerialPortList::systemPortNames);
}

void SerialPortList::setDefaultEnumerator(Enumerator enumerator) {
    defaultEnumerator() =
        enumerator ? std::move(enumerator) : Enumerator(&SerialPortList::systemPortNames);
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
    const QStringList names = enumerate();
    // Only the count is compared: a swap of one port for another between two
    // polls goes unannounced until the count changes.
    if (names.size() == portNames.size()) {
        return;
    }
    portNames = names;
    emit onNewSerialPort(portNames);
}
