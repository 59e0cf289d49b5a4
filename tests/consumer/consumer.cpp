// One upgrade through Kelmoro's headless session against its simulator, as a
// program outside the project would run it. Exit 0 when the simulator
// verified the image.

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "devsim/devicesim.h"
#include "serial/otasession.h"

// Runs one full upgrade through OtaSession against a DeviceSimulator on its pseudo-terminal and
// turns the result into an exit status. The session gets the simulator's slave path, a 20000-byte
// patterned image and packet length 512; it is started from a zero timer, so it runs only once
// exec has begun. The finished signal stores 0 or 1 and leaves the loop, and a 60-second timer
// ends a run that never finishes, leaving code at 1. Afterwards main waits up to 2 s for the
// simulated reset and returns 0 only for a session success, a verified report and a byte-identical
// flash image; a simulator that cannot start gives 2.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    devsim::DeviceSimulator device;
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "consumer: simulator: %s\n", error.c_str());
        return 2;
    }
    QByteArray image(20000, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    OtaLine line;
    line.portName = QString::fromStdString(device.slavePath());
    OtaSession session(line, image, 512);
    int code = 1;
    QObject::connect(&session, &OtaSession::finished, &app,
                     [&](OtaSession::Outcome outcome, const QString &reason) {
                         code = outcome == OtaSession::Outcome::Success ? 0 : 1;
                         if (code != 0) {
                             std::fprintf(stderr, "consumer: %s\n", qUtf8Printable(reason));
                         }
                         app.quit();
                     });
    QTimer::singleShot(0, &session, &OtaSession::start);
    QTimer::singleShot(60000, &app, [&] { app.exit(); });
    app.exec();
    device.waitForReset(2000);
    const devsim::SimReport report = device.report();
    const bool same = device.image() == std::vector<uint8_t>(image.begin(), image.end());
    std::printf("consumer: upgrade %s, simulator %s, image %s\n", code == 0 ? "succeeded" : "failed",
                report.verified ? "verified" : "did not verify", same ? "identical" : "different");
    return code == 0 && report.verified && same ? 0 : 1;
}
