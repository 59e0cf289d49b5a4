// Every text of the fixed-size window fits its control, in both languages, at
// the desktop font sizes people meet (DejaVu Sans 9 pt, as a plain X desktop
// or xvfb-run gives, and 11 pt).
//
// "Fits" is measured here on its own, the way each control draws its text:
// - a label draws inside its contents rectangle (frame and margin removed);
// - a push button draws inside its rectangle less what its style puts around
//   the text (the difference between the style's size for a text and the
//   text's own width);
// - a combo box draws the chosen item in the edit field beside its arrow, less
//   a pixel on each side (two for the line edit of an editable box); any item
//   can be chosen, so every item must fit there. The pop-up list is at least as
//   wide as the box, so an item that fits the field fits the list too.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <memory>

#include "ota/otastate.h"
#include "serial/serialportlist.h"
#include "testsupport.h"
#include "window/xserialportwidget.h"

namespace {

struct Misfit {
    QString widget;
    QString text;
    int need;
    int room;
};

int labelRoom(const QLabel *label) {
    return label->contentsRect().width();
}

int buttonRoom(const QPushButton *button) {
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = button->text();
    // Measured around a wide text: Fusion rounds a narrow button up to 80 px,
    // which is not room for text.
    const int wide = 2000;
    const QSize content(wide, QFontMetrics(button->font()).height());
    const int margins =
        button->style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, button).width() -
        wide;
    return button->width() - margins;
}

int comboRoom(const QComboBox *box) {
    QStyleOptionComboBox opt;
    opt.initFrom(box);
    opt.editable = box->isEditable();
    opt.frame = box->hasFrame();
    const QRect field =
        box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box);
    return field.width() - (box->isEditable() ? 4 : 2);
}

QList<Misfit> misfits(QWidget *window) {
    QList<Misfit> out;
    auto check = [&](QWidget *w, const QString &text, int room) {
        const int need = QFontMetrics(w->font()).horizontalAdvance(text);
        if (need > room) {
            out.append({w->objectName(), text, need, room});
        }
    };
    for (QLabel *label : window->findChildren<QLabel *>()) {
        check(label, label->text(), labelRoom(label));
    }
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        check(button, button->text(), buttonRoom(button));
    }
    for (QComboBox *box : window->findChildren<QComboBox *>()) {
        for (int i = 0; i < box->count(); ++i) {
            check(box, box->itemText(i), comboRoom(box));
        }
    }
    return out;
}

QString describe(const QList<Misfit> &list) {
    QStringList lines;
    for (const Misfit &m : list) {
        lines << QString("%1 \"%2\" needs %3 px, has %4").arg(m.widget, m.text).arg(m.need).arg(m.room);
    }
    return lines.join("; ");
}

}  // namespace

class tst_TextFit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void everyTextFits_data();
    void everyTextFits();
    void languageSwitchRefits();
    void textSetElsewhereFitsWhenDrawn();

private:
    QFont original;
};

void tst_TextFit::initTestCase() {
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
    original = QApplication::font();
}

void tst_TextFit::cleanup() {
    QApplication::setFont(original);
    port_opened = false;
    otaState.ota_running = 0;
}

// Each size, each language, and the texts of an open port and a running
// upgrade (which a language switch must keep).
void tst_TextFit::everyTextFits_data() {
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<int>("language");
    QTest::addColumn<bool>("busy");
    for (int size : {9, 11}) {
        for (int language : {0, 1}) {
            for (bool busy : {false, true}) {
                QTest::addRow("%dpt %s %s", size, language ? "en" : "ru", busy ? "busy" : "idle")
                    << size << language << busy;
            }
        }
    }
}

void tst_TextFit::everyTextFits() {
    QFETCH(int, pointSize);
    QFETCH(int, language);
    QFETCH(bool, busy);

    QApplication::setFont(QFont("DejaVu Sans", pointSize));
    LogCapture log;
    XSerialPortWidget w;
    w.setExtraPorts({"ttyUSB0", "ttyACM1"});
    port_opened = busy;
    otaState.ota_running = busy ? 1 : 0;
    auto *box = w.findChild<QComboBox *>("languageComboBox");
    box->setCurrentIndex(1);  // a switch there and back re-texts everything
    box->setCurrentIndex(language);
    QCOMPARE(w.findChild<QPushButton *>("OpenClose_Bt")->text(),
             busy ? (language ? QString("Close Port") : QString("Закрыть порт"))
                  : (language ? QString("Open Port") : QString("Открыть порт")));
    const QList<Misfit> bad = misfits(&w);
    QVERIFY2(bad.isEmpty(), qPrintable(describe(bad)));

    // Shrunk no further than the floor (7 pt of a plain desktop, in pixels),
    // and a shrunk text can be read whole.
    for (QWidget *child : w.findChildren<QWidget *>()) {
        const double pixels = child->font().pointSizeF() * child->logicalDpiY() / 72.0;
        QVERIFY2(pixels >= 7 * 96 / 72.0 - 0.01, qPrintable(child->objectName()));
    }
    for (QLabel *label : w.findChildren<QLabel *>()) {
        if (label->objectName() != "fileLabel" && label->font().pointSize() < pointSize) {
            QCOMPARE(label->toolTip(), label->text());
        }
    }
    // The fixed geometry is untouched.
    QCOMPARE(w.size(), QSize(550, 367));
    QCOMPARE(w.findChild<QWidget *>("layoutWidget")->geometry(), QRect(10, 10, 281, 261));
    QCOMPARE(w.findChild<QWidget *>("layoutWidget1")->geometry(), QRect(10, 10, 261, 181));
    QCOMPARE(w.findChild<QWidget *>("layoutWidget2")->geometry(), QRect(310, 100, 231, 121));
    QCOMPARE(w.findChild<QWidget *>("burnButton")->geometry(), QRect(350, 290, 181, 28));
    QCOMPARE(w.findChild<QWidget *>("burnFileButton")->geometry(), QRect(20, 290, 141, 28));
}

// A text that fits in one language gets its full size back in the other.
void tst_TextFit::languageSwitchRefits() {
    QApplication::setFont(QFont("DejaVu Sans", 9));
    XSerialPortWidget w;
    auto *baud = w.findChild<QLabel *>("Baud_Lb");
    auto *box = w.findChild<QComboBox *>("languageComboBox");
    QVERIFY(baud->font().pointSizeF() < 9);
    QCOMPARE(baud->toolTip(), QString("Скорость передачи"));
    box->setCurrentIndex(1);
    QCOMPARE(baud->text(), QString("Baud Rate"));
    QCOMPARE(baud->font().pointSizeF(), 9.0);
    QCOMPARE(baud->toolTip(), QString());
    box->setCurrentIndex(0);
    QVERIFY(baud->font().pointSizeF() < 9);
    QCOMPARE(baud->toolTip(), QString("Скорость передачи"));
}

// The upgrade slots set the start button's text themselves; it is fitted
// before it is drawn.
void tst_TextFit::textSetElsewhereFitsWhenDrawn() {
    QApplication::setFont(QFont("DejaVu Sans", 11));
    XSerialPortWidget w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *burn = w.findChild<QPushButton *>("burnButton");
    QCOMPARE(burn->font().pointSizeF(), 11.0);
    burn->setText("Остановить обновление");
    QVERIFY(waitUntil([&] { return misfits(&w).isEmpty(); }, 2000));
    QVERIFY(burn->font().pointSizeF() < 11);
    QCOMPARE(burn->toolTip(), QString("Остановить обновление"));
    burn->setText("Начать обновление");
    QVERIFY(waitUntil([&] { return burn->font().pointSizeF() == 11.0; }, 2000));
    QCOMPARE(burn->toolTip(), QString());
}

QTEST_MAIN(tst_TextFit)
#include "tst_textfit.moc"
