// Renders the window in Russian and English to PNG files for the README.
// Refuses to write an image when a text has a character its font cannot draw,
// so no box of missing glyphs ends up in the documentation.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QTextStream>

#include "window/xserialportwidget.h"

namespace {

QStringList textsOf(QWidget *root) {
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (auto *label = qobject_cast<QLabel *>(w)) {
            texts << label->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            texts << button->text();
        } else if (auto *box = qobject_cast<QComboBox *>(w)) {
            for (int i = 0; i < box->count(); ++i) {
                texts << box->itemText(i);
            }
        }
    }
    return texts;
}

bool allGlyphsPresent(QWidget *root) {
    bool ok = true;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        const QFontMetrics metrics(w->font());
        for (const QString &text : textsOf(w)) {
            for (const uint c : text.toUcs4()) {
                if (!QChar::isSpace(c) && !metrics.inFontUcs4(c)) {
                    QTextStream(stderr) << "missing glyph U+" << QString::number(c, 16) << " in \""
                                        << text << "\"\n";
                    ok = false;
                }
            }
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // The window's geometry is fixed; with the offscreen platform's default
    // 9-point font the longest Russian labels do not fit their cells, so the
    // pictures use the compact 8-point face a desktop of that era would.
    if (argc > 2) {
        QFont font(QString::fromLocal8Bit(argv[2]));
        font.setPointSize(argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 8);
        QApplication::setFont(font);
    }
    QDir().mkpath(outDir);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    XSerialPortWidget window;
    window.show();
    QApplication::processEvents();
    auto *language = window.findChild<QComboBox *>("languageComboBox");

    const struct {
        int index;
        const char *file;
    } shots[] = {{0, "window-ru.png"}, {1, "window-en.png"}};
    for (const auto &shot : shots) {
        language->setCurrentIndex(shot.index);
        QApplication::processEvents();
        if (!allGlyphsPresent(&window)) {
            return 1;
        }
        const QString path = outDir + "/" + shot.file;
        if (!window.grab().save(path)) {
            QTextStream(stderr) << "cannot write " << path << "\n";
            return 1;
        }
        QTextStream(stdout) << path << "\n";
    }
    return 0;
}
