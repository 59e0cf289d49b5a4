#include <QApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <cstring>

#include "window/portoption.h"
#include "window/xserialportwidget.h"
#include "kelmoroversion.h"

namespace {

const char helpText[] =
    "Usage: kelmoro [options] [Qt options]\n"
    "\n"
    "Upgrades the firmware of a device over a serial (UART) line in a window: pick\n"
    "the port and its line settings, pick the firmware image and press start. The\n"
    "window speaks Russian and English.\n"
    "\n"
    "The last chosen firmware file is kept in Config.ini beside the program when\n"
    "that file exists or the folder is writable (not in the system's program\n"
    "folders such as /usr/bin), otherwise in ~/.config/Kelmoro/Config.ini.\n"
    "\n"
    "Options:\n"
    "      --port PATH  Add PATH to the port box beside the ports the system\n"
    "                   lists, e.g. a simulator's pseudo-terminal; repeatable.\n"
    "      --quiet      Leave out the debug lines (a trace of every frame, on\n"
    "                   standard error); the desktop menu starts the window so.\n"
    "  -h, --help       Print this help and exit.\n"
    "      --version    Print the version and exit.\n"
    "\n"
    "Every other argument goes to Qt, for example -platform NAME or -style NAME.\n"
    "\n"
    "Upgrades without the window: kelmoro-flash. A simulated device for trying\n"
    "both without hardware: kelmoro-devsim.\n";

// Answered before QApplication exists: it needs a display, and these two
// must work in a terminal without one (help2man, ssh, packaging checks).
// Returns -1 when the window is to start.
int answerInformationOptions(int argc, char *argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(helpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kelmoro %s\n", KELMORO_VERSION_STRING);
            return 0;
        }
    }
    return -1;
}

// Without a display the toolkit aborts with a message about reinstalling;
// a user without one needs to hear what is missing and what to do instead.
// Only the desktop platforms need one; offscreen, VNC and the like do not.
bool displayMissing(int argc, char *argv[]) {
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0) {
            platform = argv[i + 1];
        }
    }
    if (!platform.isEmpty() && platform != "xcb" && !platform.startsWith("wayland")) {
        return false;
    }
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Removes every copy of flag from argv (before "--"); true if there was one.
bool takeFlag(int &argc, char *argv[], const char *flag) {
    bool found = false;
    int kept = argc > 0 ? 1 : 0;
    bool literal = false;
    for (int i = kept; i < argc; ++i) {
        literal = literal || std::strcmp(argv[i], "--") == 0;
        if (!literal && std::strcmp(argv[i], flag) == 0) {
            found = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    if (kept < argc) {
        argv[kept] = nullptr;
    }
    argc = kept;
    return found;
}

}  // namespace

int main(int argc, char *argv[]) {
    const int answered = answerInformationOptions(argc, argv);
    if (answered >= 0) {
        return answered;
    }
    // Taken out before the toolkit reads the command line, so its own options
    // still reach it and it never sees ours.
    QString portError;
    const QStringList extraPorts = takePortOptions(argc, argv, &portError);
    // Started from a menu, the trace would only fill the session's log.
    if (takeFlag(argc, argv, "--quiet")) {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
    if (!portError.isEmpty()) {
        std::fprintf(stderr, "kelmoro: %s\n", qPrintable(portError));
        return 2;
    }
    if (displayMissing(argc, argv)) {
        std::fprintf(stderr,
                     "kelmoro: no display to show the window on (DISPLAY is not set).\n"
                     "Start it under a virtual X server instead:\n"
                     "    xvfb-run -a %s\n"
                     "Without the window: kelmoro-flash.\n",
                     argv[0]);
        return 1;
    }
    QApplication app(argc, argv);
    XSerialPortWidget window;
    window.setExtraPorts(extraPorts);
    window.show();
    return app.exec();
}
