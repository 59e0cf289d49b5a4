// Renders the window to PNG files for the README, in the font the desktop
// gives it (run it under xvfb-run for a plain X desktop's). Each shot named on
// the command line is one picture:
//   ru, en     the window as it starts, in Russian / in English;
//   en-open    switched to English with a port open (a pseudo-terminal).
// Under QT_SCALE_FACTOR=N the file names end in -Nx.
// Refuses to write an image when a text has a character its font cannot draw,
// so no box of missing glyphs ends up in the documentation.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTextStream>
#include <pty.h>
#include <unistd.h>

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
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments().mid(1);
    const QString outDir = args.value(0, QStringLiteral("."));
    QStringList shots = args.mid(1);
    if (shots.isEmpty()) {
        shots = QStringList{"ru", "en"};
    }
    QString suffix;
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    if (scale > 0 && scale != 1) {
        suffix = "-" + QString::number(scale) + "x";
    }
    QDir().mkpath(outDir);

    for (const QString &shot : shots) {
        XSerialPortWidget window;
        int master = -1;
        int slave = -1;
        if (shot == "en-open") {
            char name[256] = {};
            if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
                QTextStream(stderr) << "no pseudo-terminal for the open port\n";
                return 1;
            }
            window.setExtraPorts({QString::fromLocal8Bit(name)});
            window.findChild<QPushButton *>("OpenClose_Bt")->click();
        }
        window.show();
        QApplication::processEvents();
        auto *language = window.findChild<QComboBox *>("languageComboBox");
        language->setCurrentIndex(shot == "ru" ? 0 : 1);
        QApplication::processEvents();
        if (!allGlyphsPresent(&window)) {
            return 1;
        }
        const QString path = outDir + "/window-" + shot + suffix + ".png";
        const bool saved = window.grab().save(path);
        if (port_opened) {
            window.findChild<QPushButton *>("OpenClose_Bt")->click();
        }
        if (master >= 0) {
            ::close(master);
            ::close(slave);
        }
        if (!saved) {
            QTextStream(stderr) << "cannot write " << path << "\n";
            return 1;
        }
        QTextStream(stdout) << path << "\n";
    }
    return 0;
}
