/*
 * Walks argv once, collecting --port paths in order and shifting every other argument down over
 * the removed ones, so the rest stay in their original order.
 */
#include "window/portoption.h"

#include <cstring>

QStringList takePortOptions(int &argc, char **argv, QString *error) {
    QStringList paths;
    // The program name in argv[0] is never scanned, so it always stays first.
    int kept = argc > 0 ? 1 : 0;
    bool literal = false;
    for (int i = kept; i < argc; ++i) {
        const char *arg = argv[i];
        if (!literal && std::strcmp(arg, "--") == 0) {
            literal = true;
        } else if (!literal && std::strcmp(arg, "--port") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                if (error) {
                    *error = QStringLiteral("--port needs the path of a port");
                }
                // An empty path after --port is consumed as well, so it is not kept as an
                // argument.
                ++i;
                continue;
            }
            paths << QString::fromLocal8Bit(argv[++i]);
            continue;
        } else if (!literal && std::strncmp(arg, "--port=", 7) == 0) {
            if (arg[7] == '\0') {
                if (error) {
                    *error = QStringLiteral("--port needs the path of a port");
                }
                continue;
            }
            paths << QString::fromLocal8Bit(arg + 7);
            continue;
        }
        argv[kept++] = argv[i];
    }
    if (kept < argc) {
        // Keeps argv[argc] null after the shortened list, as argv is at start.
        argv[kept] = nullptr;
    }
    argc = kept;
    return paths;
}
