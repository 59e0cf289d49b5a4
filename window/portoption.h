#pragma once
// The window's own command-line option: --port PATH (or --port=PATH), which
// may be repeated, names a port the system's enumeration does not list.

#include <QString>
#include <QStringList>

// Removes every --port option from argv (so the toolkit, and any later parser,
// sees only the rest) and returns the paths in the order given. Options after
// a bare "--" are left alone. A --port without a path sets *error.
QStringList takePortOptions(int &argc, char **argv, QString *error);
