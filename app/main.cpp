#include <QApplication>

#include "window/xserialportwidget.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    XSerialPortWidget window;
    window.show();
    return app.exec();
}
