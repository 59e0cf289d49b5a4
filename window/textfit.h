#pragma once
// The window's geometry is fixed, but its texts come in two languages and in
// whatever font the desktop gives. A label, button or combo box whose text
// would be cut gets a smaller point size (down to a floor) and, while smaller,
// its full text as a tool tip.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

class QFont;
class QWidget;

namespace textfit {

constexpr double kMinPointSize = 7.0;

// The floor for this widget: 7 pt as a plain 96-dpi desktop draws it. A
// desktop that enlarges its fonts through a higher font resolution gets its
// larger text everywhere else; where the fixed window has no room, a text
// as small as on a plain desktop is still better than one cut at both ends.
double minPointSize(const QWidget *widget);

// Every text the widget can show at once or on choice: a label's or button's
// text, each item of a combo box.
QStringList textsOf(const QWidget *widget);

// Width in pixels the widget gives one line of its text.
int roomFor(const QWidget *widget);

// Whether each of the widget's texts, drawn in font, fits roomFor(widget).
bool fitsIn(const QWidget *widget, const QFont &font);

}  // namespace textfit

class TextFitter : public QObject {
    Q_OBJECT
public:
    explicit TextFitter(QObject *parent = nullptr);

    void watch(QWidget *widget);

    // Fits every watched widget from its inherited font down, with the
    // layouts of the window settled between steps (a smaller label can leave
    // its neighbour more room).
    void fitAll();

protected:
    // Texts set by code the window does not see (the upgrade slots, the port
    // list) are fitted when the widget next paints, and the whole window
    // again right after, since a combo box's new items can narrow a label's
    // cell. Showing the window settles its layouts anew: fitted again too.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitAllSoon();

    void resetFont(QWidget *widget);
    bool shrink(QWidget *widget);
    void settleLayouts();
    void finish(QWidget *widget);

    QList<QPointer<QWidget>> widgets;
    QHash<QWidget *, QString> fittedTexts;
    // The tool tip this fitter set; another owner's tip is never touched.
    QHash<QWidget *, QString> ownTips;
    QPointer<QWidget> window;
    bool fitPending = false;
};
