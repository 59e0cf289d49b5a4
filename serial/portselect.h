#pragma once
// Choosing serial ports by what they are: a path, a shell-style glob of paths
// (/dev/ttyUSB*, a folder of links) or a USB identity (usb:VID:PID[:SERIAL],
// hex ids as --list shows them), matched against the ports present now; and
// the sentence that says why a port could not be opened and what to do.
// Shared by the flasher and, later, the window's port box.

#include <QList>
#include <QSerialPort>
#include <QString>
#include <QStringList>

// What the system knows of a port; the USB fields are empty when it is none.
struct PortFacts {
    QString path;  // the device path it was found under (a link stays a link)
    QString vid;   // four lower-case hex digits, as --list shows them
    QString pid;
    QString serialNumber;
    QString description;
    QString manufacturer;
    bool isUsb() const { return !vid.isEmpty(); }
};

struct PortSelector {
    enum class Kind { Path, Glob, Usb };
    Kind kind = Kind::Path;
    QString text;     // as given
    QString pattern;  // Path: the device path; Glob: the absolute pattern
    quint16 vid = 0;
    quint16 pid = 0;
    QString serialNumber;  // Usb: empty matches any
};

// False with a clause in *error for a usb: selector that is not
// usb:VID:PID[:SERIAL]; a bare name is a port under /dev as the window lists it,
// or the current folder's entry of that name when /dev has none.
bool parsePortSelector(const QString &text, PortSelector *selector, QString *error);

// The ports the system enumerates (QSerialPortInfo), with their facts.
QList<PortFacts> systemPorts();
// The facts of one path: the USB identity of the device a link points to.
PortFacts portFacts(const QString &path, const QList<PortFacts> &system);
// The paths a selector matches now, in a stable order. A glob matches
// character devices in the file system that can be serial lines (ttys and
// pseudo-terminals, links to them included; never /dev/ptmx, /dev/pts/ptmx,
// /dev/tty, /dev/console or a virtual console) and system ports by their
// path; a path matches itself if it exists.
QStringList matchPorts(const PortSelector &selector, const QList<PortFacts> &system);

// "/dev/ttyS0, /dev/ttyUSB0" or "none"; for sentences that list the ports present.
QString presentPortsText(const QList<PortFacts> &system);

// Why a port could not be opened, as facts; each surface words them in its
// own language. Reads the device node's owner, group and the caller's access.
struct OpenFailure {
    enum class Kind {
        NoSuchPort,
        RegularFile,      // a file named where the port belongs
        InUse,            // locked by another program
        GroupPermission,  // the node's group may open it; the user is not in it
        OwnerOnly,        // only the node's owner may open it
        Other,            // the port's own words tell
    };
    Kind kind = Kind::Other;
    QString group;  // GroupPermission
    QString owner;  // OwnerOnly
    int mode = 0;   // OwnerOnly: the node's permission bits
};
OpenFailure classifyOpenFailure(const QString &path, QSerialPort::SerialPortError error);

// The clause for a failed open, without the port's name: what happened and
// what to do.
QString openFailureReason(const QString &path, QSerialPort::SerialPortError error,
                          const QString &errorString);

// A key that tells one appearance of a device from the next: the path, the
// node it leads to and the link's own inode. Empty when the path is gone.
QString portAppearanceKey(const QString &path);

// The device a path leads to, the same for every name of it (two links, a
// link and its target, a by-id and a by-path name): the node's device number
// for a character device, else the canonical path (or the path when gone).
QString portDeviceKey(const QString &path);
