#include "window/textfit.h"

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTimer>

namespace {
constexpr double kStep = 0.5;
}  // namespace

namespace textfit {

double minPointSize(const QWidget *widget) {
    constexpr double kPlainDpi = 96.0;
    return kMinPointSize * kPlainDpi / qMax(kPlainDpi, double(widget->logicalDpiY()));
}

namespace {

// Left and right inset of a combo box's label inside its edit field (Qt's
// common style draws the label one pixel in from each side) and of a line
// edit's text inside its rectangle (two pixels each side).
constexpr int kComboLabelInset = 2;
constexpr int kLineEditInset = 4;

QStyleOptionComboBox comboOption(const QComboBox *box) {
    QStyleOptionComboBox opt;
    opt.initFrom(box);
    opt.editable = box->isEditable();
    opt.frame = box->hasFrame();
    opt.subControls = QStyle::SC_All;
    opt.currentText = box->currentText();
    return opt;
}

// What a push button's style adds around its text: the size hint of a wide
// text minus that text (a wide text keeps Fusion's 80-pixel floor out of it).
int buttonMargins(const QPushButton *button) {
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = QStringLiteral("x");
    const QFontMetrics metrics(button->font());
    const int wide = 10000;
    const QSize content(wide, metrics.height());
    return button->style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, button).width() -
           wide;
}

}  // namespace

QStringList textsOf(const QWidget *widget) {
    if (auto *label = qobject_cast<const QLabel *>(widget)) {
        return {label->text()};
    }
    if (auto *button = qobject_cast<const QPushButton *>(widget)) {
        return {button->text()};
    }
    if (auto *box = qobject_cast<const QComboBox *>(widget)) {
        QStringList items;
        for (int i = 0; i < box->count(); ++i) {
            items << box->itemText(i);
        }
        return items;
    }
    return {};
}

int roomFor(const QWidget *widget) {
    // A label draws inside its contents rectangle (frame and margin removed);
    // the fitted labels have no frame, hence no automatic indent either.
    if (auto *label = qobject_cast<const QLabel *>(widget)) {
        return label->contentsRect().width() - qMax(0, label->indent());
    }
    if (auto *button = qobject_cast<const QPushButton *>(widget)) {
        return button->width() - buttonMargins(button);
    }
    // A combo box shows the chosen item in its edit field, beside the arrow;
    // any item may be chosen, so each must fit there.
    if (auto *box = qobject_cast<const QComboBox *>(widget)) {
        const QStyleOptionComboBox opt = comboOption(box);
        const QRect field =
            box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box);
        return field.width() - (box->isEditable() ? kLineEditInset : kComboLabelInset);
    }
    return widget->width();
}

bool fitsIn(const QWidget *widget, const QFont &font) {
    const QFontMetrics metrics(font);
    const int room = roomFor(widget);
    for (const QString &text : textsOf(widget)) {
        if (metrics.horizontalAdvance(text) > room) {
            return false;
        }
    }
    return true;
}

}  // namespace textfit

TextFitter::TextFitter(QObject *parent) : QObject(parent) {}

void TextFitter::watch(QWidget *widget) {
    widgets.append(widget);
    widget->installEventFilter(this);
    if (!window) {
        window = widget->window();
        window->installEventFilter(this);
    }
}

void TextFitter::fitAllSoon() {
    if (fitPending) {
        return;
    }
    fitPending = true;
    QTimer::singleShot(0, this, [this] {
        fitPending = false;
        fitAll();
    });
}

void TextFitter::resetFont(QWidget *widget) {
    // An empty font inherits everything again, so a language or desktop font
    // change starts from the font the widget would have had anyway.
    if (widget->testAttribute(Qt::WA_SetFont)) {
        widget->setFont(QFont());
    }
}

// One step down; false when the widget already fits or is at the floor.
bool TextFitter::shrink(QWidget *widget) {
    const QFont current = widget->font();
    if (current.pointSizeF() <= 0 || textfit::fitsIn(widget, current)) {
        return false;
    }
    const double next = qMax(textfit::minPointSize(widget), current.pointSizeF() - kStep);
    if (next >= current.pointSizeF()) {
        return false;
    }
    QFont smaller = current;
    smaller.setPointSizeF(next);
    widget->setFont(smaller);
    return true;
}

void TextFitter::settleLayouts() {
    if (!window) {
        return;
    }
    for (QLayout *layout : window->findChildren<QLayout *>()) {
        layout->activate();
    }
}

void TextFitter::finish(QWidget *widget) {
    const QString full = textfit::textsOf(widget).join('\n');
    fittedTexts[widget] = full;
    const bool shrunk = widget->testAttribute(Qt::WA_SetFont);
    const QString mine = ownTips.value(widget);
    const bool tipIsMine = widget->toolTip().isEmpty() || widget->toolTip() == mine;
    if (!tipIsMine) {
        ownTips.remove(widget);
        return;
    }
    const QString tip = shrunk ? full : QString();
    widget->setToolTip(tip);
    ownTips[widget] = tip;
}

void TextFitter::fitAll() {
    for (const QPointer<QWidget> &w : widgets) {
        if (w) {
            resetFont(w);
        }
    }
    settleLayouts();
    // Every widget shrinks by one step per round; a round ends with the
    // layouts settled again, since a label's size hint follows its font.
    bool changed = true;
    while (changed) {
        changed = false;
        for (const QPointer<QWidget> &w : widgets) {
            if (w && shrink(w)) {
                changed = true;
            }
        }
        settleLayouts();
    }
    for (const QPointer<QWidget> &w : widgets) {
        if (w) {
            finish(w);
        }
    }
}

bool TextFitter::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window.data()) {
        if (event->type() == QEvent::Show) {
            fitAllSoon();
        }
        return QObject::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Paint) {
        auto *widget = static_cast<QWidget *>(watched);
        if (fittedTexts.contains(widget) &&
            fittedTexts.value(widget) != textfit::textsOf(widget).join('\n')) {
            resetFont(widget);
            while (shrink(widget)) {
            }
            finish(widget);
            fitAllSoon();
        }
    }
    return QObject::eventFilter(watched, event);
}
