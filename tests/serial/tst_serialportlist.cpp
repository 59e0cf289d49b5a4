// The port watcher announces the whole list, and only when the count changes.

#include <QSignalSpy>
#include <QTest>

#include "serial/serialportlist.h"

class tst_SerialPortList : public QObject {
    Q_OBJECT

private slots:
    void announcements_data();
    void announcements();
    void firstTickComesAfterThePeriod();
    void restartKeepsTheLastAnnouncement();
};

using Polls = QList<QStringList>;
using Announcements = QList<QStringList>;

void tst_SerialPortList::announcements_data() {
    QTest::addColumn<Polls>("polls");
    QTest::addColumn<Announcements>("expected");

    const QStringList none;
    const QStringList a{"ttyUSB0"};
    const QStringList ab{"ttyUSB0", "ttyUSB1"};
    const QStringList ac{"ttyUSB0", "ttyACM0"};

    QTest::newRow("no port ever") << Polls{none, none} << Announcements{};
    QTest::newRow("ports at the first tick") << Polls{ab, ab} << Announcements{ab};
    QTest::newRow("one added") << Polls{a, a, ab, ab} << Announcements{a, ab};
    QTest::newRow("swap with the same count") << Polls{ab, ac, ac} << Announcements{ab};
    QTest::newRow("all removed") << Polls{ab, none, none} << Announcements{ab, none};
    QTest::newRow("order kept") << Polls{QStringList{"b", "a", "c"}}
                                << Announcements{QStringList{"b", "a", "c"}};
}

void tst_SerialPortList::announcements() {
    QFETCH(Polls, polls);
    QFETCH(Announcements, expected);

    SerialPortList watcher(200);
    int next = 0;
    watcher.setEnumerator([&] { return polls.at(next++); });
    QSignalSpy spy(&watcher, &SerialPortList::onNewSerialPort);
    for (int i = 0; i < polls.size(); ++i) {
        watcher.onTimeOut();
    }
    Announcements got;
    for (const QList<QVariant> &args : spy) {
        got << args.at(0).toStringList();
    }
    QCOMPARE(got, expected);
}

void tst_SerialPortList::firstTickComesAfterThePeriod() {
    SerialPortList watcher(200);
    int polls = 0;
    watcher.setEnumerator([&] {
        ++polls;
        return QStringList{"ttyS9"};
    });
    QSignalSpy spy(&watcher, &SerialPortList::onNewSerialPort);
    watcher.start();
    watcher.start();  // restarts the period; never polls at once
    QCOMPARE(polls, 0);
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.first().at(0).toStringList(), QStringList{"ttyS9"});
    QCOMPARE(polls, 1);
    watcher.stop();
}

void tst_SerialPortList::restartKeepsTheLastAnnouncement() {
    SerialPortList watcher(10);
    watcher.setEnumerator([] { return QStringList{"ttyS1", "ttyS2"}; });
    QSignalSpy spy(&watcher, &SerialPortList::onNewSerialPort);
    watcher.start();
    QVERIFY(spy.wait(2000));
    watcher.stop();
    watcher.start();
    QTest::qWait(100);  // many ticks of an unchanged list
    QCOMPARE(spy.count(), 1);
}

QTEST_MAIN(tst_SerialPortList)
#include "tst_serialportlist.moc"
