// The port watcher announces the whole list, and only when the count changes.

#include <QFile>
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
    void enumeratesOnlyOnNews();
    void pollingWhenAsked();
    void devNodeIsNews();
};

using Polls = QList<QStringList>;
using Announcements = QList<QStringList>;

// Each row gives the enumerator one list per tick and the lists that must be announced, in order.
// Only a change of count is news, so "swap with the same count" announces ab once and never ac. A
// first empty list announces nothing, as in "no port ever", and "all removed" announces the empty
// list because the count fell from two to zero.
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

    // onTimeOut is called by hand here, once for each entry in polls, so next never runs past the
    // end of the list and the period never fires.
    SerialPortList watcher(200);
    int next = 0;
    watcher.setEnumerator([&] { return polls.at(next++); });
    QSignalSpy spy(&watcher, &SerialPortList::onNewSerialPort);
    for (int i = 0; i < polls.size(); ++i) {
        watcher.onTimeOut();
    }
    Announcements got;
    // Each emission carries the whole list as its first argument, not only the ports that came or
    // went.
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
    // start only arms the timer, so the enumerator has not run yet; the first and only poll comes
    // with the first announcement, after the 200 ms period.
    watcher.start();
    watcher.start();  // restarts the period; never polls at once
    QCOMPARE(polls, 0);
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.first().at(0).toStringList(), QStringList{"ttyS9"});
    QCOMPARE(polls, 1);
    watcher.stop();
}

// A 10 ms period gives several ticks in the 100 ms wait. The list after the restart matches the
// one announced before the stop, so the count stays at 1.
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

// Enumerating costs milliseconds of the GUI thread; with a news source it
// runs at the first tick after each start and after news, never otherwise.
void tst_SerialPortList::enumeratesOnlyOnNews() {
    SerialPortList watcher(200);
    // Without a news source every tick enumerates, and the poll counts below would not hold.
    if (watcher.changeNews() == SerialPortList::ChangeNews::Poll) {
        QSKIP("no news source on this machine: every tick enumerates");
    }
    int polls = 0;
    QStringList ports{"ttyS0"};
    watcher.setEnumerator(
        [&] {
            ++polls;
            return ports;
        },
        true);
    QSignalSpy spy(&watcher, &SerialPortList::onNewSerialPort);
    // Three ticks without news enumerate once, at the first tick, and announce once.
    watcher.onTimeOut();
    watcher.onTimeOut();
    watcher.onTimeOut();
    QCOMPARE(polls, 1);
    QCOMPARE(spy.count(), 1);

    ports << "ttyUSB0";
    watcher.onTimeOut();  // no news yet: the new port waits
    QCOMPARE(spy.count(), 1);
    // markChanged records news; the next tick enumerates and announces the two-port list, and the
    // tick after it, with no news, does not enumerate again.
    watcher.markChanged();
    watcher.onTimeOut();
    watcher.onTimeOut();
    QCOMPARE(polls, 2);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.last().at(0).toStringList(), ports);

    watcher.stop();
    watcher.start();  // a restart looks once more
    // The restart leads to a third enumeration, but the list is unchanged, so nothing new is
    // announced.
    watcher.onTimeOut();
    QCOMPARE(polls, 3);
    QCOMPARE(spy.count(), 2);
}

void tst_SerialPortList::pollingWhenAsked() {
    // The variable is only needed while the watcher is built; unset right after, the watcher still
    // reports Poll.
    qputenv("KELMORO_POLL_PORTS", "1");
    SerialPortList watcher(200);
    qunsetenv("KELMORO_POLL_PORTS");
    QCOMPARE(watcher.changeNews(), SerialPortList::ChangeNews::Poll);
    int polls = 0;
    watcher.setEnumerator(
        [&] {
            ++polls;
            return QStringList();
        },
        true);
    // In Poll mode each of the four ticks enumerates.
    for (int i = 0; i < 4; ++i) {
        watcher.onTimeOut();
    }
    QCOMPARE(polls, 4);
}

// Where /dev itself is watched, a node appearing there is news.
void tst_SerialPortList::devNodeIsNews() {
    SerialPortList watcher(200);
    // A node can only be made in /dev as root, so the test runs only when /dev is the news source
    // and the variable opts in.
    if (watcher.changeNews() != SerialPortList::ChangeNews::DevDirectory ||
        qEnvironmentVariableIsEmpty("KELMORO_TEST_DEV_NODES")) {
        QSKIP("set KELMORO_TEST_DEV_NODES=1 (as root, /dev watched) to create a node in /dev");
    }
    int polls = 0;
    watcher.setEnumerator(
        [&] {
            ++polls;
            return QStringList();
        },
        true);
    // Two ticks without news give one poll, from the first tick.
    watcher.onTimeOut();
    watcher.onTimeOut();
    QCOMPARE(polls, 1);
    // The process id keeps runs at the same time from using the same node name.
    const QString node = QString("/dev/kelmoro-test-%1").arg(QCoreApplication::applicationPid());
    {
        QFile f(node);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QTest::qWait(100);  // the watcher hears of it through the event loop
    QFile::remove(node);
    // The node is already gone, but its creation was heard during the wait, so this tick
    // enumerates and polls becomes 2.
    watcher.onTimeOut();
    QCOMPARE(polls, 2);
}

QTEST_MAIN(tst_SerialPortList)
#include "tst_serialportlist.moc"
