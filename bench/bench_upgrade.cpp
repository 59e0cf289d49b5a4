// A whole upgrade of a 256 KiB image through the window's engine against the
// device simulator, unpaced and paced at real line rates, at both packet
// lengths. Prints time, effective throughput and the ratio to the protocol's
// floor: the line time of every frame and reply plus the 5 ms of silence that
// ends each reply.

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>

#include "benchsupport.h"
#include "devsim/devicesim.h"
#include "window/firmwarefile.h"
#include "ota/otaprotocol.h"
#include "ota/otastate.h"
#include "serial/serialportlist.h"
#include "testsupport.h"
#include "window/xserialportwidget.h"

namespace {

constexpr int kImageSize = 256 * 1024;

struct Result {
    bool ok = false;
    double seconds = 0;
};

Result runOnce(const QString &imagePath, int packetIndex, int baud) {
    devsim::SimOptions options;
    options.baud = baud;
    devsim::DeviceSimulator sim(options);
    if (!sim.start()) {
        return {};
    }
    port_opened = false;
    otaState = OtaState();
    LogCapture log;
    BoxAnswerer boxes;
    XSerialPortWidget window;  // loads the remembered file: set ours afterwards
    firmware_path = imagePath;
    openFileAndRead(imagePath);
    window.findChild<QComboBox *>("comboBox")->setCurrentIndex(packetIndex);
    window.findChild<QComboBox *>("Baud_Cb")->setEditText(
        QString::number(baud > 0 ? baud : 921600));
    QMetaObject::invokeMethod(&window, "onNewPortList",
                              Q_ARG(QStringList, {QString::fromStdString(sim.slavePath())}));
    window.findChild<QPushButton *>("OpenClose_Bt")->click();
    if (!port_opened) {
        return {};
    }
    QElapsedTimer clock;
    clock.start();
    window.findChild<QPushButton *>("burnButton")->click();
    const bool done = waitUntil([&] { return !boxes.boxes().isEmpty(); }, 15 * 60 * 1000);
    Result r;
    r.seconds = clock.nsecsElapsed() / 1e9;
    r.ok = done && otaState.uart_ota_state == ota::StepSuccess && sim.waitForReset(5000) &&
           sim.report().verified;
    if (!r.ok) {  // show why: the last lines of the dialogue and the device's view
        std::fprintf(stderr, "%s\n%s\n",
                     qPrintable(log.lines().mid(log.lines().size() - 20).join("")),
                     sim.summary().c_str());
    }
    return r;
}

}  // namespace

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // The machine's own ports are enumerated on the GUI thread every 200 ms;
    // keep that cost out of the figures.
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });

    QTemporaryDir dir;
    const QString imagePath = dir.filePath("image.bin");
    if (!bench::writeImage(imagePath, kImageSize)) {
        return 2;
    }

    QTextStream out(stdout);
    out << "Whole upgrade of " << kImageSize / 1024 << " KiB through the window's engine\n\n";
    out << "| line | packet | time (s) | throughput (KiB/s) | floor (s) | time / floor | verified "
           "|\n";
    out << "|---|---|---|---|---|---|---|\n";
    out.flush();
    bool allOk = true;
    for (int baud : {0, 921600, 115200}) {
        for (int packetIndex : {0, 1}) {
            const int packetLen = packetIndex == 0 ? ota::kPacketLenLong : ota::kPacketLenShort;
            const Result r = runOnce(imagePath, packetIndex, baud);
            const double floor = bench::floorSeconds(kImageSize, packetLen, baud);
            allOk = allOk && r.ok;
            out << "| " << (baud > 0 ? QString("%1 baud").arg(baud) : QString("unpaced")) << " | "
                << packetLen << " | " << QString::number(r.seconds, 'f', 2) << " | "
                << QString::number(kImageSize / 1024.0 / r.seconds, 'f', 1) << " | "
                << QString::number(floor, 'f', 2) << " | "
                << QString::number(r.seconds / floor, 'f', 2) << " | " << (r.ok ? "yes" : "NO")
                << " |\n";
            out.flush();
        }
    }
    return allOk ? 0 : 1;
}
