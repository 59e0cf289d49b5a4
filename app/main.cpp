#include <QApplication>
#include <cstdio>

#include "window/portoption.h"
#include "xserialportwidget.h"

int main(int argc, char *argv[]) {
    // Taken out before the toolkit reads the command line, so its own options
    // still reach it and it never sees ours.
    QString portError;
    const QStringList extraPorts = takePortOptions(argc, argv, &portError);
    if (!portError.isEmpty()) {
        std::fprintf(stderr, "kelmoro: %s\n", qPrintable(portError));
        return 2;
    }
    QApplication app(argc, argv);
    XSerialPortWidget window;
    window.setExtraPorts(extraPorts);
    window.show();
    return app.exec();
}
