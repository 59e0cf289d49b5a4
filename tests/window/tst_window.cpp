// The window: its form, its texts in both languages, its start and its end.

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

#include "window/firmwarefile.h"
#include "ota/otastate.h"
#include "serial/serialportlist.h"
#include "window/portoption.h"
#include "testsupport.h"
#include "window/xserialportwidget.h"

// Exercises the serial-port upgrade window end to end. The table-driven tests each build a fresh
// XSerialPortWidget and check its object tree, properties, combo items and slot table against
// fixed tables. The other tests drive language switching, the log at construction and destruction,
// the end of the event loop, the port box's refresh from the port enumerator, and the --port
// option parser. Before each test, init deletes Config.ini and installs a BoxAnswerer; after it,
// cleanup resets the shared port_opened and otaState.ota_running globals and fails if any message
// box opened. Tests that install their own enumerator put the empty one back before they end.
class tst_Window : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void objectTree_data();
    void objectTree();
    void properties_data();
    void properties();
    void comboItems_data();
    void comboItems();
    void slotTable();

    void constructedInRussian();
    void languageSwitch();
    void constructionAndDestructionLog();
    void closingEndsEventLoop();
    void portBoxFollowsTheWatcher();
    void portOption_data();
    void portOption();
    void extraPortsStayThroughAnnouncements();

private:
    // Created in init and destroyed in cleanup after its recorded boxes are checked, so each test
    // starts with no boxes counted.
    std::unique_ptr<BoxAnswerer> boxes;

    // Finds a named descendant of type T and returns null when there is none, so each caller that
    // dereferences the result at once relies on the form having that child.
    template <typename T>
    static T *child(XSerialPortWidget &w, const char *name) {
        return w.findChild<T *>(QString::fromLatin1(name));
    }
};

// The machine's own ports stay out of these windows: their enumeration runs
// on the GUI thread every 200 ms and would refill the port box mid-test.
void tst_Window::initTestCase() {
    // Installed once for the whole run; the port-box tests replace it for their own length and
    // restore this empty one before returning.
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
}

void tst_Window::init() {
    // Deleting saved settings makes every window start from its defaults; constructedInRussian
    // relies on this when it checks that no file appears.
    QFile::remove(QCoreApplication::applicationDirPath() + "/Config.ini");
    boxes.reset(new BoxAnswerer);
}

// No test here expects a box: any that opened is a fault.
void tst_Window::cleanup() {
    // These globals outlive each window, so the open-port and running-upgrade state that
    // languageSwitch sets would leak into the next test without this reset.
    port_opened = false;
    otaState.ota_running = 0;
    // The failure message joins the text of every box with " | ", so the report shows which box
    // opened.
    QVERIFY2(boxes->boxes().isEmpty(), qPrintable(boxes->texts().join(" | ")));
    boxes.reset();
}

// Name, class, parent widget, geometry (null for layout-placed objects), the
// layout that places it and where: "r,c" in a grid, the index in a box.
void tst_Window::objectTree_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("place");

    // A default QRect is invalid, which objectTree reads as "no geometry to check" for widgets
    // placed by a layout.
    const QRect none;
    // The object name doubles as the row tag, so each name may appear only once in the table.
    auto row = [](const char *name, const char *cls, const char *parent, QRect g,
                  const char *layout, const char *place) {
        QTest::newRow(name) << QString(name) << QString(cls) << QString(parent) << g
                            << QString(layout) << QString(place);
    };
    row("OpenClose_Icon", "QLabel", "XSerialPortWidget", QRect(380, 10, 91, 91), "", "");
    row("burnButton", "QPushButton", "XSerialPortWidget", QRect(350, 290, 181, 28), "", "");
    row("fileLabel", "QLabel", "XSerialPortWidget", QRect(20, 330, 511, 28), "", "");
    row("burnFileButton", "QPushButton", "XSerialPortWidget", QRect(20, 290, 141, 28), "", "");
    row("layoutWidget", "QWidget", "XSerialPortWidget", QRect(10, 10, 281, 261), "", "");
    // Layout rows carry no geometry and no place; their owner is the widget the layout is
    // installed on.
    row("verticalLayout_2", "QVBoxLayout", "layoutWidget", none, "", "");
    row("languageComboBox", "QComboBox", "layoutWidget", none, "verticalLayout_2", "0");
    row("OpenClose_Bt", "QPushButton", "layoutWidget", none, "verticalLayout_2", "1");
    row("serialBox", "QGroupBox", "layoutWidget", none, "verticalLayout_2", "2");
    // layoutWidget1 sits inside the group box by fixed geometry, not through a layout of the group
    // box.
    row("layoutWidget1", "QWidget", "serialBox", QRect(10, 10, 261, 181), "", "");
    row("gridLayout", "QGridLayout", "layoutWidget1", none, "", "");
    row("Stop_Cb", "QComboBox", "layoutWidget1", none, "gridLayout", "3,1");
    row("Date_Cb", "QComboBox", "layoutWidget1", none, "gridLayout", "2,1");
    row("Serial_Lb", "QLabel", "layoutWidget1", none, "gridLayout", "0,0");
    row("Date_Lb", "QLabel", "layoutWidget1", none, "gridLayout", "2,0");
    row("Serial_Cb", "QComboBox", "layoutWidget1", none, "gridLayout", "0,1");
    row("Baud_Cb", "QComboBox", "layoutWidget1", none, "gridLayout", "1,1");
    row("Stop_Lb", "QLabel", "layoutWidget1", none, "gridLayout", "3,0");
    row("Parity_Cb", "QComboBox", "layoutWidget1", none, "gridLayout", "4,1");
    row("Parity_Lb", "QLabel", "layoutWidget1", none, "gridLayout", "4,0");
    row("Baud_Lb", "QLabel", "layoutWidget1", none, "gridLayout", "1,0");
    row("layoutWidget2", "QWidget", "XSerialPortWidget", QRect(310, 100, 231, 121), "", "");
    row("verticalLayout", "QVBoxLayout", "layoutWidget2", none, "", "");
    row("horizontalLayout_3", "QHBoxLayout", "layoutWidget2", none, "verticalLayout", "0");
    row("Serial_Lb_2", "QLabel", "layoutWidget2", none, "horizontalLayout_3", "0");
    row("comboBox", "QComboBox", "layoutWidget2", none, "horizontalLayout_3", "1");
    row("horizontalLayout", "QHBoxLayout", "layoutWidget2", none, "verticalLayout", "1");
    row("label_earse", "QLabel", "layoutWidget2", none, "horizontalLayout", "0");
    row("eraseProgressBar", "QProgressBar", "layoutWidget2", none, "horizontalLayout", "1");
    row("horizontalLayout_2", "QHBoxLayout", "layoutWidget2", none, "verticalLayout", "2");
    row("label_write", "QLabel", "layoutWidget2", none, "horizontalLayout_2", "0");
    row("writeProgressBar", "QProgressBar", "layoutWidget2", none, "horizontalLayout_2", "1");
}

// A nested layout's QObject parent is another layout, so layouts are resolved to the widget they
// manage, while widgets use their parent widget. Either way a widget comes back whose name can be
// compared. Every row in objectTree_data names either a widget or a layout, the two kinds handled
// here.
static QWidget *owningWidget(QObject *o) {
    if (auto *layout = qobject_cast<QLayout *>(o)) {
        return layout->parentWidget();
    }
    return qobject_cast<QWidget *>(o)->parentWidget();
}

void tst_Window::objectTree() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, layout);
    QFETCH(QString, place);

    XSerialPortWidget w;
    // findChildren searches the whole tree, so a duplicate object name anywhere fails the count of
    // one.
    const QList<QObject *> matches = w.findChildren<QObject *>(name);
    QCOMPARE(matches.size(), 1);
    QObject *o = matches.first();
    QCOMPARE(QString(o->metaObject()->className()), className);
    QWidget *owner = owningWidget(o);
    QVERIFY(owner);
    QCOMPARE(owner->objectName(), parentName);
    // Only rows with a real rectangle check geometry; widgets placed by a layout take theirs from
    // the layout and are not compared.
    if (geometry.isValid()) {
        QCOMPARE(qobject_cast<QWidget *>(o)->geometry(), geometry);
    }
    if (!layout.isEmpty()) {
        auto *box = w.findChild<QLayout *>(layout);
        QVERIFY(box);
        // Scans every item and keeps the last match. An item matches as a widget or as a nested
        // layout, so horizontalLayout_3 is found as item 0 of verticalLayout.
        int index = -1;
        for (int i = 0; i < box->count(); ++i) {
            QLayoutItem *item = box->itemAt(i);
            if (item->widget() == o || item->layout() == o) {
                index = i;
            }
        }
        QVERIFY2(index >= 0, "not placed in its layout");
        // In a grid the item index is turned into row and column, so Stop_Cb must report "3,1"
        // with a one-by-one span. In a box layout the index itself is compared.
        if (auto *grid = qobject_cast<QGridLayout *>(box)) {
            int r, c, rs, cs;
            grid->getItemPosition(index, &r, &c, &rs, &cs);
            QCOMPARE(QString("%1,%2").arg(r).arg(c), place);
            QCOMPARE(rs, 1);
            QCOMPARE(cs, 1);
        } else {
            QCOMPARE(QString::number(index), place);
        }
    }
}

void tst_Window::properties_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");

    auto row = [](const char *name, const char *prop, const QVariant &v) {
        // The tag is "object.property", for example "Baud_Cb.maxCount", which keeps tags unique
        // when one object has several rows.
        QTest::newRow(qPrintable(QString("%1.%2").arg(name, prop)))
            << QString(name) << QString(prop) << v;
    };
    // Minimum, maximum and current size are all 550 by 367, so the window cannot be resized.
    row("XSerialPortWidget", "minimumSize", QSize(550, 367));
    row("XSerialPortWidget", "maximumSize", QSize(550, 367));
    row("XSerialPortWidget", "size", QSize(550, 367));
    row("OpenClose_Icon", "enabled", false);
    row("OpenClose_Icon", "minimumSize", QSize(31, 31));
    row("OpenClose_Icon", "autoFillBackground", false);
    row("OpenClose_Icon", "scaledContents", true);
    row("OpenClose_Icon", "wordWrap", false);
    row("fileLabel", "frameShape", int(QFrame::Box));
    row("fileLabel", "frameShadow", int(QFrame::Plain));
    row("fileLabel", "lineWidth", 1);
    row("fileLabel", "margin", 6);
    // 16777215 is Qt's QWIDGETSIZE_MAX, so only the width is limited.
    row("languageComboBox", "maximumSize", QSize(150, 16777215));
    row("OpenClose_Bt", "checkable", true);
    row("OpenClose_Bt", "checked", false);
    row("OpenClose_Bt", "enabled", true);
    row("OpenClose_Bt", "tabletTracking", false);
    row("OpenClose_Bt", "autoFillBackground", false);
    row("OpenClose_Bt", "autoExclusive", false);
    row("OpenClose_Bt", "autoDefault", false);
    row("OpenClose_Bt", "flat", false);
    row("OpenClose_Bt", "default", false);
    row("serialBox", "layoutDirection", int(Qt::LeftToRight));
    row("serialBox", "alignment", int(Qt::AlignLeft | Qt::AlignVCenter));
    row("serialBox", "title", QString());
    row("serialBox", "enabled", true);
    row("Baud_Cb", "editable", true);
    row("Baud_Cb", "maxVisibleItems", 5);
    row("Baud_Cb", "maxCount", 2147483645);
    row("Baud_Cb", "currentText", QString("115200"));
    row("Serial_Lb", "alignment", int(Qt::AlignCenter));
    row("Date_Lb", "alignment", int(Qt::AlignCenter));
    row("Stop_Lb", "alignment", int(Qt::AlignCenter));
    row("Parity_Lb", "alignment", int(Qt::AlignCenter));
    row("Baud_Lb", "alignment", int(Qt::AlignCenter));
    row("Serial_Lb_2", "alignment", int(Qt::AlignCenter));
    row("eraseProgressBar", "value", 0);
    row("eraseProgressBar", "minimum", 0);
    row("eraseProgressBar", "maximum", 100);
    row("eraseProgressBar", "alignment", int(Qt::AlignCenter));
    row("writeProgressBar", "value", 0);
    row("writeProgressBar", "alignment", int(Qt::AlignCenter));
    row("fileLabel", "text", QString());
    row("Stop_Cb", "editable", false);
}

void tst_Window::properties() {
    QFETCH(QString, name);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);

    XSerialPortWidget w;
    // The window is not its own child, so its rows go to &w instead of through findChild.
    QObject *o =
        name == "XSerialPortWidget" ? static_cast<QObject *>(&w) : w.findChild<QObject *>(name);
    QVERIFY(o);
    QVariant actual = o->property(qPrintable(property));
    // An invalid QVariant means the object has no property by that name, which is reported apart
    // from a value mismatch.
    QVERIFY2(actual.isValid(), "no such property");
    // The table stores enums and flags as plain int, but property() returns them as their enum
    // type, so frameShape is turned to int before it is compared with int(QFrame::Box).
    if (expected.type() == QVariant::Int && actual.type() != QVariant::Int) {
        actual = actual.toInt();  // enums and flags
    }
    QCOMPARE(actual, expected);
}

void tst_Window::comboItems_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("items");

    // As shown after construction, with the Russian catalogue in force.
    QTest::newRow("languageComboBox") << "languageComboBox" << QStringList{"Русский", "English"};
    // Empty because initTestCase's enumerator announces no ports.
    QTest::newRow("Serial_Cb") << "Serial_Cb" << QStringList{};
    QTest::newRow("Baud_Cb") << "Baud_Cb" << QStringList{"115200", "921600"};
    QTest::newRow("Date_Cb") << "Date_Cb" << QStringList{"8", "7"};
    QTest::newRow("Stop_Cb") << "Stop_Cb" << QStringList{"1", "1.5", "2"};
    QTest::newRow("Parity_Cb") << "Parity_Cb"
                               << QStringList{"Без проверки", "Нечётная проверка",
                                              "Чётная проверка"};
    QTest::newRow("comboBox") << "comboBox" << QStringList{"512 байт", "64 байта"};
}

void tst_Window::comboItems() {
    QFETCH(QString, name);
    QFETCH(QStringList, items);

    XSerialPortWidget w;
    auto *box = w.findChild<QComboBox *>(name);
    QVERIFY(box);
    QStringList actual;
    for (int i = 0; i < box->count(); ++i) {
        actual << box->itemText(i);
        // Items must carry text only: no user data and no icon.
        QVERIFY(!box->itemData(i, Qt::UserRole).isValid());
        QVERIFY(box->itemIcon(i).isNull());
    }
    QCOMPARE(actual, items);
    // An empty box reports index -1; a filled one starts on its first item.
    QCOMPARE(box->currentIndex(), items.isEmpty() ? -1 : 0);
}

// The meta-object is what the form's auto-connection and the timer and port
// connections are wired through, so its slot table is fixed.
void tst_Window::slotTable() {
    // Compared position by position from methodOffset, so adding, removing or reordering any of
    // the class's own slots fails this test.
    const QStringList expected{
        "ota_recv_cmd(uint8_t*,uint16_t)",
        "ota_send_cmd(cmd_type)",
        "ota_start()",
        "ota_stop(uint8_t)",
        "app_otas_crc_cal(uint32_t)",
        "otatimer_timeout()",
        "onNewPortList(QStringList)",
        "serialPortReadReady()",
        "on_OpenClose_Bt_clicked(bool)",
        "on_burnFileButton_clicked()",
        "on_burnButton_clicked()",
        "on_languageComboBox_currentTextChanged(QString)",
        "on_comboBox_currentIndexChanged(int)",
    };
    const QMetaObject &mo = XSerialPortWidget::staticMetaObject;
    QCOMPARE(QString(mo.className()), QString("XSerialPortWidget"));
    // Counts only the methods the class itself declares, because inherited QWidget methods sit
    // below methodOffset. Each of them must be a private slot, so a new signal or invokable also
    // fails.
    QCOMPARE(mo.methodCount() - mo.methodOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod m = mo.method(mo.methodOffset() + i);
        QCOMPARE(QString(m.methodSignature()), expected.at(i));
        QCOMPARE(m.methodType(), QMetaMethod::Slot);
        QCOMPARE(m.access(), QMetaMethod::Private);
    }
    // The parameter names recorded by moc are pinned for this slot, and the return type name for
    // the next.
    QCOMPARE(mo.method(mo.indexOfMethod("ota_recv_cmd(uint8_t*,uint16_t)")).parameterNames(),
             (QList<QByteArray>{"data", "len"}));
    QCOMPARE(mo.method(mo.indexOfMethod("app_otas_crc_cal(uint32_t)")).typeName(),
             QByteArray("uint32_t"));
    // Equal count and offset mean the class adds no properties or enumerators of its own.
    QCOMPARE(mo.propertyCount(), mo.propertyOffset());
    QCOMPARE(mo.enumeratorCount(), mo.enumeratorOffset());
}

// A fresh window with no Config.ini must show the Russian texts, hold the 512-byte packet length
// that matches the first comboBox item, and hold no firmware bytes.
void tst_Window::constructedInRussian() {
    LogCapture log;
    XSerialPortWidget w;
    QCOMPARE(w.windowTitle(), QString("Kelmoro"));
    QVERIFY(!w.windowIcon().isNull());
    QCOMPARE(child<QPushButton>(w, "burnButton")->text(), QString("Начать обновление"));
    QCOMPARE(child<QPushButton>(w, "burnFileButton")->text(), QString("Загрузить файл"));
    QCOMPARE(child<QPushButton>(w, "OpenClose_Bt")->text(), QString("Открыть порт"));
    QCOMPARE(child<QLabel>(w, "Serial_Lb")->text(), QString("Номер порта"));
    QCOMPARE(child<QLabel>(w, "Baud_Lb")->text(), QString("Скорость передачи"));
    QCOMPARE(child<QLabel>(w, "Date_Lb")->text(), QString("Бит данных"));
    QCOMPARE(child<QLabel>(w, "Stop_Lb")->text(), QString("Стоп-бит"));
    QCOMPARE(child<QLabel>(w, "Parity_Lb")->text(), QString("Бит чётности"));
    QCOMPARE(child<QLabel>(w, "Serial_Lb_2")->text(), QString("Длина одного пакета"));
    QCOMPARE(child<QLabel>(w, "label_earse")->text(), QString("Стереть"));
    QCOMPARE(child<QLabel>(w, "label_write")->text(), QString("Записать"));
    QVERIFY(!child<QLabel>(w, "OpenClose_Icon")->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(otaState.OTA_LEN_MAX, 512);
    QCOMPARE(otaState.firmwareImage.size(), 0);
    // Nothing is written by starting: Config.ini appears only with a choice.
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/Config.ini"));
    // Unlike a language switch, construction logs no catalogue "Loaded" line.
    QVERIFY(!log.containsPart("Loaded"));
}

void tst_Window::languageSwitch() {
    XSerialPortWidget w;
    auto *language = child<QComboBox>(w, "languageComboBox");
    auto *baud = child<QComboBox>(w, "Baud_Cb");
    auto *openClose = child<QPushButton>(w, "OpenClose_Bt");
    auto *burn = child<QPushButton>(w, "burnButton");
    auto *file = child<QLabel>(w, "fileLabel");
    auto *parity = child<QComboBox>(w, "Parity_Cb");

    // State the switch must reset (form texts), keep (indexes, enabled
    // states) or speak of in the new language (an open port, an upgrade).
    file->setText("app.bin");
    baud->setEditText("9600");
    parity->setCurrentIndex(2);
    child<QGroupBox>(w, "serialBox")->setEnabled(false);
    child<QProgressBar>(w, "writeProgressBar")->setValue(42);
    port_opened = true;
    otaState.ota_running = 1;

    // The spy counts emissions. Exactly one per switch shows that retranslating and refilling the
    // items does not emit currentTextChanged again.
    QSignalSpy textChanged(language, &QComboBox::currentTextChanged);
    LogCapture log;
    language->setCurrentIndex(1);
    QCOMPARE(textChanged.count(), 1);  // no re-entry from retranslateUi
    // Each switch loads its catalogue exactly once.
    QCOMPARE(log.count("\"Loaded :/translations/qt_en.qm translation\""), 1);

    // With port_opened and ota_running set, the buttons describe the open port and the running
    // upgrade rather than the form's idle texts, and the upgrade button's style sheet turns its
    // text blue.
    QCOMPARE(openClose->text(), QString("Close Port"));
    QCOMPARE(burn->text(), QString("Stop Upgrade"));
    QCOMPARE(burn->styleSheet(), QString("color:rgb(0,0,255);"));
    QCOMPARE(child<QPushButton>(w, "burnFileButton")->text(), QString("Load File"));
    // The file label is form text, so the switch empties it again.
    QCOMPARE(file->text(), QString());
    // The baud text edited to 9600 goes back to the form's 115200.
    QCOMPARE(baud->currentText(), QString("115200"));
    // Parity keeps its index 2 while its text is translated.
    QCOMPARE(parity->currentIndex(), 2);
    QCOMPARE(parity->currentText(), QString("Even Parity"));
    // Language names stay in their own language whichever catalogue is active.
    QCOMPARE(language->itemText(0), QString("Русский"));
    QCOMPARE(language->itemText(1), QString("English"));
    QVERIFY(!child<QGroupBox>(w, "serialBox")->isEnabled());
    QCOMPARE(child<QProgressBar>(w, "writeProgressBar")->value(), 42);
    QCOMPARE(w.windowTitle(), QString("Kelmoro"));

    log.clear();
    language->setCurrentIndex(0);
    QCOMPARE(textChanged.count(), 2);
    QCOMPARE(log.count("\"Loaded :/translations/qt_ru.qm translation\""), 1);
    QCOMPARE(openClose->text(), QString("Закрыть порт"));
    QCOMPARE(burn->text(), QString("Остановить обновление"));

    // Idle and closed, the form's own texts are the true ones.
    port_opened = false;
    otaState.ota_running = 0;
    // With both flags clear, each switch shows the idle button texts of the chosen language.
    language->setCurrentIndex(1);
    QCOMPARE(openClose->text(), QString("Open Port"));
    QCOMPARE(burn->text(), QString("Start Upgrade"));
    language->setCurrentIndex(0);
    QCOMPARE(openClose->text(), QString("Открыть порт"));
    QCOMPARE(burn->text(), QString("Начать обновление"));
    QCOMPARE(parity->currentText(), QString("Чётная проверка"));
    QCOMPARE(w.windowTitle(), QString("Kelmoro"));
}

// Checks the log at construction and destruction. The read-firmware marker comes before the
// init-UI marker, and "filePath is null" appears twice; that is the text both getFilePathName and
// openFileAndRead log for an empty path. The exit marker appears only after destruction.
void tst_Window::constructionAndDestructionLog() {
    LogCapture log;
    {
        XSerialPortWidget w;
        const int read = log.indexOf("读取固件信息");
        const int init = log.indexOf("初始化界面");
        QVERIFY(read >= 0);
        QVERIFY(init > read);
        QCOMPARE(log.count("filePath is null"), 2);
        QVERIFY(!log.contains("退出界面"));
    }
    QCOMPARE(log.count("退出界面"), 1);
    // The exit marker is the very last line, so nothing logs after the window is gone.
    QCOMPARE(log.lines().last(), QString("退出界面"));
}

// The window is the last one shown, so closing it by timer after 50 ms makes QApplication::exec
// return 0. The exit marker may appear only when the scope ends and the window is destroyed.
void tst_Window::closingEndsEventLoop() {
    LogCapture log;
    int exitCode = -1;
    int linesAtReturn = -1;
    {
        XSerialPortWidget w;
        w.show();
        QTimer::singleShot(50, &w, &QWidget::close);
        exitCode = QApplication::exec();
        linesAtReturn = log.lines().size();
        QVERIFY(!log.contains("退出界面"));
    }
    QCOMPARE(exitCode, 0);
    // A search that starts at linesAtReturn must hit exactly that line, which makes the marker the
    // first line logged after exec returned.
    QCOMPARE(log.indexOf("退出界面", linesAtReturn), linesAtReturn);
}

void tst_Window::portBoxFollowsTheWatcher() {
    QStringList ports;
    // The lambda reads ports by reference, so the changes below are seen at the next poll. It must
    // be replaced before ports goes out of scope, which the last line of this test does.
    SerialPortList::setDefaultEnumerator([&] { return ports; });
    XSerialPortWidget w;
    auto *box = child<QComboBox>(w, "Serial_Cb");
    ports = QStringList{"ttyUSB0", "ttyACM0"};
    // The box changes only after the watcher's next poll, so the test waits instead of checking at
    // once.
    QVERIFY(waitUntil([&] { return box->count() == 2; }, 5000));
    QCOMPARE(box->itemText(0), QString("ttyUSB0"));
    // A newly filled list selects its first entry.
    QCOMPARE(box->currentText(), QString("ttyUSB0"));
    ports.clear();
    QVERIFY(waitUntil([&] { return box->count() == 0; }, 5000));
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
}

// Each row gives argv, the paths takePortOptions must return, the argv left after removal, and
// whether a message is expected. Both "--port PATH" and "--port=PATH" are taken in order and Qt's
// own options stay. Nothing after "--" is parsed. A trailing "--port" or an empty "--port=" yields
// no path and sets the message.
void tst_Window::portOption_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("rest");
    QTest::addColumn<bool>("error");

    QTest::newRow("none") << QStringList{"kelmoro"} << QStringList{} << QStringList{"kelmoro"}
                          << false;
    QTest::newRow("repeated, both spellings, Qt's own kept")
        << QStringList{"kelmoro", "-platform", "offscreen", "--port", "/tmp/ttyA",
                       "--port=/dev/pts/7", "-style", "fusion"}
        << QStringList{"/tmp/ttyA", "/dev/pts/7"}
        << QStringList{"kelmoro", "-platform", "offscreen", "-style", "fusion"} << false;
    QTest::newRow("after --") << QStringList{"kelmoro", "--", "--port", "x"} << QStringList{}
                              << QStringList{"kelmoro", "--", "--port", "x"} << false;
    QTest::newRow("no path at the end") << QStringList{"kelmoro", "--port"} << QStringList{}
                                        << QStringList{"kelmoro"} << true;
    QTest::newRow("empty path") << QStringList{"kelmoro", "--port="} << QStringList{}
                                << QStringList{"kelmoro"} << true;
}

void tst_Window::portOption() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, rest);
    QFETCH(bool, error);

    // storage owns the bytes that argv points into and keeps them alive through the call.
    QList<QByteArray> storage;
    std::vector<char *> argv;
    for (const QString &a : args) {
        storage << a.toLocal8Bit();
    }
    for (QByteArray &b : storage) {
        argv.push_back(b.data());
    }
    // The null entry ends argv as in a real one; the check below requires it to sit at the new
    // argc after options are removed.
    argv.push_back(nullptr);
    int argc = int(args.size());
    QString message;
    // takePortOptions shrinks argc and packs argv in place, which is why only the first argc
    // entries are read back.
    QCOMPARE(takePortOptions(argc, argv.data(), &message), paths);
    QStringList left;
    for (int i = 0; i < argc; ++i) {
        left << QString::fromLocal8Bit(argv[size_t(i)]);
    }
    QCOMPARE(left, rest);
    QCOMPARE(argv[size_t(argc)], static_cast<char *>(nullptr));
    // Only whether a message was set is compared, not its text.
    QCOMPARE(!message.isEmpty(), error);
}

// Paths given with --port come after the announced names, at once and after
// every later announcement; a path also announced is listed once.
void tst_Window::extraPortsStayThroughAnnouncements() {
    QStringList ports;
    SerialPortList::setDefaultEnumerator([&] { return ports; });
    XSerialPortWidget w;
    auto *box = child<QComboBox>(w, "Serial_Cb");
    auto items = [box] {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) {
            out << box->itemText(i);
        }
        return out;
    };
    // The repeated path is listed once, and the first path becomes the choice.
    w.setExtraPorts({"/tmp/ttyKELMORO", "/dev/pts/3", "/tmp/ttyKELMORO"});
    QCOMPARE(items(), (QStringList{"/tmp/ttyKELMORO", "/dev/pts/3"}));
    QCOMPARE(box->currentText(), QString("/tmp/ttyKELMORO"));

    box->setCurrentIndex(1);  // the user's choice

    // An adapter plugged in elsewhere neither drops the extra ports nor
    // moves the choice to another port.
    ports = QStringList{"ttyUSB0", "/dev/pts/3"};
    // The count is three, not four: /dev/pts/3 is both announced and extra, so it is listed once
    // among the announced names, and only /tmp/ttyKELMORO follows.
    QVERIFY(waitUntil([&] { return box->count() == 3; }, 5000));
    QCOMPARE(items(), (QStringList{"ttyUSB0", "/dev/pts/3", "/tmp/ttyKELMORO"}));
    // The choice is kept by port name across the refresh.
    QCOMPARE(box->currentText(), QString("/dev/pts/3"));
    box->setCurrentIndex(0);
    ports.clear();
    QVERIFY(waitUntil([&] { return box->count() == 2; }, 5000));
    // With nothing announced, the extra paths are back in their given order.
    QCOMPARE(items(), (QStringList{"/tmp/ttyKELMORO", "/dev/pts/3"}));
    // A chosen port that went away leaves the first one chosen.
    QCOMPARE(box->currentText(), QString("/tmp/ttyKELMORO"));

    // A by-id name is told from its neighbours by its end: the box keeps its
    // font, names the chosen port whole in its tool tip, and its list is as
    // wide as the longest name.
    const QString byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // The font is taken before the long name is added, to show that the box does not change its
    // font for it.
    const QFont font = box->font();
    w.setExtraPorts({"/tmp/ttyKELMORO", byId});
    box->setCurrentIndex(box->findText(byId));
    QCOMPARE(box->toolTip(), byId);
    QCOMPARE(box->font(), font);
    // The popup list must be at least as wide as the name's width in the view's font, so the whole
    // name shows.
    QVERIFY(box->view()->minimumWidth() >= box->view()->fontMetrics().horizontalAdvance(byId));
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
}

QTEST_MAIN(tst_Window)
#include "tst_window.moc"
