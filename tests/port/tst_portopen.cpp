// Opening and closing a real pseudo-terminal through the window, with the
// line settings of the five boxes.

#include <termios.h>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>

#include "serial/serialportlist.h"
#include "testsupport.h"
#include "window/xserialportwidget.h"

// Drives XSerialPortWidget only through its child widgets, found by object name, and checks the
// real line settings of a pseudo-terminal that the widget opens.
class tst_PortOpen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void appliedSettings_data();
    void appliedSettings();
    void refusedOpen_data();
    void refusedOpen();
    void newListWhileOpen();
    void languageSwitchWhileOpen();

private:
    // Holds pointers from findChild, which returns null when no child has that name, so a renamed
    // widget shows up as a crash at its first use here.
    struct Controls {
        QComboBox *port, *baud, *data, *stop, *parity;
        QPushButton *button;
        QLabel *icon;
        QGroupBox *group;
    };
    // The initializer follows the field order of Controls, so the third lookup fills data and the
    // sixth fills button; swapping two lookups would quietly hand the test the wrong box.
    static Controls controls(XSerialPortWidget &w) {
        return {w.findChild<QComboBox *>("Serial_Cb"),   w.findChild<QComboBox *>("Baud_Cb"),
                w.findChild<QComboBox *>("Date_Cb"),     w.findChild<QComboBox *>("Stop_Cb"),
                w.findChild<QComboBox *>("Parity_Cb"),   w.findChild<QPushButton *>("OpenClose_Bt"),
                w.findChild<QLabel *>("OpenClose_Icon"), w.findChild<QGroupBox *>("serialBox")};
    }
    // Calls the slot by name through the meta-object, so onNewPortList must stay a slot or
    // invokable with a QStringList argument for the call to report success.
    static void announce(XSerialPortWidget &w, const QStringList &names) {
        QVERIFY(QMetaObject::invokeMethod(&w, "onNewPortList", Q_ARG(QStringList, names)));
    }
};

// The machine's own ports stay out of these windows: their enumeration runs
// on the GUI thread every 200 ms and would refill the port box mid-test.
void tst_PortOpen::initTestCase() {
    // With an empty list from the enumerator, the port box holds only what announce() puts into
    // it.
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
}

// Reset before each test function so a flag left true by an earlier row cannot satisfy the next
// row's checks that the port opened.
void tst_PortOpen::init() {
    port_opened = false;
}

void tst_PortOpen::cleanup() {
    port_opened = false;
}

// Each row gives the inputs as typed or chosen in the boxes, then the results expected from the
// port object and from the terminal; speed and charSize hold termios constants as ints.
void tst_PortOpen::appliedSettings_data() {
    QTest::addColumn<QString>("baudText");
    QTest::addColumn<int>("dataIndex");
    QTest::addColumn<int>("stopIndex");
    QTest::addColumn<int>("parityIndex");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("charSize");
    QTest::addColumn<bool>("twoStop");
    QTest::addColumn<bool>("parityOn");
    QTest::addColumn<bool>("odd");
    QTest::addColumn<int>("stopGetter");

    QTest::newRow("115200 8N1") << "115200" << 0 << 0 << 0 << 115200 << int(B115200) << int(CS8)
                                << false << false << false << int(QSerialPort::OneStop);
    QTest::newRow("921600") << "921600" << 0 << 0 << 0 << 921600 << int(B921600) << int(CS8)
                            << false << false << false << int(QSerialPort::OneStop);
    // These two rows expect the widget to read the number past a leading blank and in front of
    // trailing letters.
    QTest::newRow("blank then 57600") << " 57600" << 0 << 0 << 0 << 57600 << int(B57600) << int(CS8)
                                      << false << false << false << int(QSerialPort::OneStop);
    QTest::newRow("9600 then letters")
        << "9600baud" << 0 << 0 << 0 << 9600 << int(B9600) << int(CS8) << false << false << false
        << int(QSerialPort::OneStop);
    QTest::newRow("seven data bits")
        << "115200" << 1 << 0 << 0 << 115200 << int(B115200) << int(CS7) << false << false << false
        << int(QSerialPort::OneStop);
    // In the parity box, item 0 is none, 1 is odd and 2 is even.
    QTest::newRow("odd parity is item 1")
        << "115200" << 0 << 0 << 1 << 115200 << int(B115200) << int(CS8) << false << true << true
        << int(QSerialPort::OneStop);
    QTest::newRow("even parity is item 2")
        << "115200" << 0 << 0 << 2 << 115200 << int(B115200) << int(CS8) << false << true << false
        << int(QSerialPort::OneStop);
    // In the stop box, item 1 is one and a half (see the next row) and item 2 is two.
    QTest::newRow("two stop bits") << "115200" << 0 << 2 << 0 << 115200 << int(B115200) << int(CS8)
                                   << true << false << false << int(QSerialPort::TwoStop);
    // The terminal has no setting for one and a half: the port object holds it.
    QTest::newRow("1.5 stop bits") << "115200" << 0 << 1 << 0 << 115200 << int(B115200) << int(CS8)
                                   << false << false << false << int(QSerialPort::OneAndHalfStop);
}

void tst_PortOpen::appliedSettings() {
    QFETCH(QString, baudText);
    QFETCH(int, dataIndex);
    QFETCH(int, stopIndex);
    QFETCH(int, parityIndex);
    QFETCH(int, baud);
    QFETCH(int, speed);
    QFETCH(int, charSize);
    QFETCH(bool, twoStop);
    QFETCH(bool, parityOn);
    QFETCH(bool, odd);
    QFETCH(int, stopGetter);

    // The widget opens slavePath(), while master() gives the descriptor that tcgetattr reads
    // below.
    PtyLine line;
    QVERIFY(line.isValid());
    // Records any message box; a successful open and close must show none, as the last check
    // requires.
    BoxAnswerer boxes;
    // Declared after line and boxes, so it is destroyed before them and its port goes away while
    // the pseudo-terminal still exists.
    XSerialPortWidget w;
    Controls c = controls(w);
    // A single announced path must become the current item without further selection.
    announce(w, {line.slavePath()});
    QCOMPARE(c.port->currentText(), line.slavePath());
    c.baud->setEditText(baudText);
    c.data->setCurrentIndex(dataIndex);
    c.stop->setCurrentIndex(stopIndex);
    c.parity->setCurrentIndex(parityIndex);

    // Only output logged from here on is searched; "checked :0" marks the click that opens.
    LogCapture log;
    c.button->click();
    QVERIFY(port_opened);
    auto *port = w.findChild<QSerialPort *>();
    QVERIFY(port && port->isOpen());
    // The logged rate is tied to the port object's rate, so the log and the port must agree.
    QVERIFY(log.contains(QString("myBaudRate %1").arg(port->baudRate())));
    QVERIFY(log.containsPart("checked :0"));
    // The interface starts in Russian; once open, the button names the closing action.
    QCOMPARE(c.button->text(), QString("Закрыть порт"));
    QVERIFY(c.icon->isEnabled());
    // The settings group stays disabled while the port is open, so its values cannot change under
    // an open line.
    QVERIFY(!c.group->isEnabled());

    // Zero-initialized so that a failed tcgetattr cannot leave random flags to compare.
    termios tio{};
    QCOMPARE(tcgetattr(line.master(), &tio), 0);
    QCOMPARE(port->baudRate(), baud);
    // Speeds compare as termios constants, such as B115200, not as the plain number 115200.
    QCOMPARE(int(cfgetospeed(&tio)), speed);
    QCOMPARE(int(cfgetispeed(&tio)), speed);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStop);
    QCOMPARE(bool(tio.c_cflag & PARODD), odd);
    // A pseudo-terminal always reports eight bits without parity, so the
    // port object's own settings stand in for the character size and parity.
    QCOMPARE(port->dataBits(), charSize == int(CS7) ? QSerialPort::Data7 : QSerialPort::Data8);
    QCOMPARE(port->parity(), !parityOn ? QSerialPort::NoParity
                                       : (odd ? QSerialPort::OddParity : QSerialPort::EvenParity));
    QCOMPARE(int(port->stopBits()), stopGetter);
    // The window has no flow-control box, so every row expects none.
    QCOMPARE(port->flowControl(), QSerialPort::NoFlowControl);

    // Cleared so that the close click's "checked :1" is found only in output logged after the
    // open.
    log.clear();
    c.button->click();
    QVERIFY(log.containsPart("checked :1"));
    QVERIFY(!port_opened);
    QVERIFY(!port->isOpen());
    QCOMPARE(c.button->text(), QString("Открыть порт"));
    QVERIFY(!c.icon->isEnabled());
    QVERIFY(c.group->isEnabled());
    QVERIFY(boxes.boxes().isEmpty());
}

void tst_PortOpen::refusedOpen_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("baudText");
    QTest::addColumn<QString>("cause");  // the notice's informative text

    QTest::newRow("no port in the box") << QString() << "115200" << "Порт не выбран.";
    QTest::newRow("missing device") << "/dev/kelmoro-no-such-port"
                                    << "115200" << "Такого порта нет.";
    QTest::newRow("baud without a number") << "<pty>"
                                           << "fast" << "«fast» — недопустимая скорость передачи.";
    QTest::newRow("baud of zero") << "<pty>"
                                  << "0" << "«0» — недопустимая скорость передачи.";
    QTest::newRow("a file") << "<file>"
                            << "115200" << "Это файл, а не последовательный порт.";
    QTest::newRow("held by another program") << "<held>"
                                             << "115200"
                                             << "Порт занят другой программой: сначала "
                                                "закройте его там.";
}

void tst_PortOpen::refusedOpen() {
    QFETCH(QString, portName);
    QFETCH(QString, baudText);
    QFETCH(QString, cause);

    // Declared before w, together with dir and holder, so the widget is destroyed first and the
    // held port and temporary file outlive it.
    PtyLine line;
    QTemporaryDir dir;
    QSerialPort holder;
    // An eight-byte file in a temporary directory gives a path that exists but is not a device.
    if (portName == "<file>") {
        portName = dir.filePath("fw.bin");
        QFile file(portName);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("firmware") == 8);
    } else if (portName == "<held>") {
        holder.setPortName(line.slavePath());
        QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));
    }
    BoxAnswerer boxes;
    XSerialPortWidget w;
    Controls c = controls(w);
    // With nothing announced, the port box stays empty because the enumerator set in initTestCase
    // returns no ports.
    if (!portName.isEmpty()) {
        const bool pty = portName == "<pty>" || portName == "<held>";
        announce(w, {pty ? line.slavePath() : portName});
    }
    c.baud->setEditText(baudText);

    LogCapture log;
    // Two attempts show that a refusal leaves the widget ready to try again and that each try
    // brings its own notice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        c.button->click();
        QVERIFY(!port_opened);
        QVERIFY(!c.icon->isEnabled());
        QVERIFY(c.group->isEnabled());
        QCOMPARE(c.button->text(), QString("Открыть порт"));
        // The checkable button is left unpressed after a refusal, as it is for a closed port.
        QVERIFY(!c.button->isChecked());
    }
    // Both clicks tried to open.
    QCOMPARE(log.count(QRegularExpression("checked :0$")), 2);
    const QList<BoxRecord> seen = boxes.take();
    QCOMPARE(seen.size(), 2);
    for (const BoxRecord &box : seen) {
        QCOMPARE(box.title, QString("Подсказка"));
        QCOMPARE(box.text, QString("Не удалось открыть порт!"));
        QCOMPARE(box.informativeText, cause);
    }
    // The widget's port object exists even after both refusals and is still closed.
    QVERIFY(!w.findChild<QSerialPort *>()->isOpen());
    // After holder lets go, the same widget opens and closes, so a refusal leaves nothing that
    // blocks a later open.
    if (portName == "<held>") {
        // Let go there, opened here: the button looks pressed, as an open port's does.
        holder.close();
        c.button->click();
        QVERIFY(port_opened);
        QVERIFY(c.button->isChecked());
        c.button->click();
        QVERIFY(!port_opened);
        QVERIFY(!c.button->isChecked());
    }
}

void tst_PortOpen::newListWhileOpen() {
    PtyLine line;
    BoxAnswerer boxes;
    XSerialPortWidget w;
    Controls c = controls(w);
    announce(w, {line.slavePath()});
    c.button->click();
    QVERIFY(port_opened);
    // These names are only put in the box; they are never opened.
    announce(w, {"ttyS7", "ttyS8"});
    // The new list replaces the items in the port box, yet the line that is already open stays
    // open.
    QCOMPARE(c.port->count(), 2);
    QCOMPARE(c.port->itemText(0), QString("ttyS7"));
    QVERIFY(port_opened);
    QVERIFY(w.findChild<QSerialPort *>()->isOpen());
    c.button->click();
    QVERIFY(!port_opened);
    QVERIFY(boxes.boxes().isEmpty());
}

// After the switch the button still names what a click will do (close), the
// port and the flag stay as they were, and the next click closes.
void tst_PortOpen::languageSwitchWhileOpen() {
    PtyLine line;
    BoxAnswerer boxes;
    XSerialPortWidget w;
    Controls c = controls(w);
    announce(w, {line.slavePath()});
    c.button->click();
    QVERIFY(port_opened);
    // Item 1 of the language box switches the interface to English, as the next check shows.
    w.findChild<QComboBox *>("languageComboBox")->setCurrentIndex(1);
    QCOMPARE(c.button->text(), QString("Close Port"));
    QVERIFY(port_opened);
    QVERIFY(w.findChild<QSerialPort *>()->isOpen());
    QVERIFY(!c.group->isEnabled());
    c.button->click();
    QVERIFY(!port_opened);
    QVERIFY(!w.findChild<QSerialPort *>()->isOpen());
    QCOMPARE(c.button->text(), QString("Open Port"));
    // Closed, a switch shows the opening text again.
    w.findChild<QComboBox *>("languageComboBox")->setCurrentIndex(0);
    QCOMPARE(c.button->text(), QString("Открыть порт"));
    QVERIFY(boxes.boxes().isEmpty());
}

// The widgets under test need a full application object, which QTEST_MAIN creates when QtWidgets
// is included.
QTEST_MAIN(tst_PortOpen)
#include "tst_portopen.moc"
