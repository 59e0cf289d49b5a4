#pragma once
// Watches the machine's serial ports and announces their names whenever their
// number changes.

#include <QObject>
#include <QStringList>
#include <functional>

class QTimer;

class SerialPortList : public QObject {
    Q_OBJECT
public:
    using Enumerator = std::function<QStringList()>;

    SerialPortList();
    explicit SerialPortList(int interval);
    ~SerialPortList() override;

    void start();
    void stop();

    // Replaces the enumeration of the system's ports (tests feed name lists).
    void setEnumerator(Enumerator enumerator);
    // The enumeration given to watchers made from now on; an empty one
    // restores the system's.
    static void setDefaultEnumerator(Enumerator enumerator);

    // The names the system lists, in its order.
    static QStringList systemPortNames();

signals:
    void onNewSerialPort(QStringList);

public slots:
    void onTimeOut();

private:
    quint16 interval;
    QTimer *timer;
    QStringList portNames;
    Enumerator enumerate;
};
