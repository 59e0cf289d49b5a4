#pragma once
// Watches the machine's serial ports and announces their names whenever their
// number changes.

#include <QObject>
#include <QStringList>
#include <functional>

class QTimer;
class PortChangeSource;

class SerialPortList : public QObject {
    Q_OBJECT
public:
    using Enumerator = std::function<QStringList()>;

    // What tells the watcher that the ports may have changed. Enumerating is
    // the costly part of a tick, so it runs only after such news (and once at
    // the first tick after start); Poll enumerates on every tick.
    enum class ChangeNews {
        Udev,          // the udev daemon's tty add/remove events
        DevDirectory,  // an entry appeared in or left /dev
        Poll,          // no news source: every tick enumerates
    };

    SerialPortList();
    explicit SerialPortList(int interval);
    ~SerialPortList() override;

    void start();
    void stop();

    // Replaces the enumeration of the system's ports (tests feed name lists).
    // An injected enumeration runs on every tick unless onNews is true, in
    // which case it waits for news like the system's.
    void setEnumerator(Enumerator enumerator, bool onNews = false);
    // The enumeration given to watchers made from now on; an empty one
    // restores the system's. Injected ones run on every tick.
    static void setDefaultEnumerator(Enumerator enumerator);

    // The names the system lists, in its order.
    static QStringList systemPortNames();

    ChangeNews changeNews() const { return news; }

    // The ports may have changed: the next tick enumerates.
    void markChanged() { dirty = true; }

signals:
    void onNewSerialPort(QStringList);

public slots:
    void onTimeOut();

private:
    quint16 interval;
    QTimer *timer;
    QStringList portNames;
    Enumerator enumerate;
    bool alwaysEnumerate = false;
    bool dirty = true;
    ChangeNews news = ChangeNews::Poll;
    PortChangeSource *source = nullptr;
};
