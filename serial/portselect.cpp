#include "serial/portselect.h"

#include <fnmatch.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

QString hex4(quint16 id) {
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

bool isGlob(const QString &text) {
    return text.contains('*') || text.contains('?') || text.contains('[');
}

// Device majors of Linux (Documentation/admin-guide/devices.txt).
constexpr unsigned kPtyMasterMajor = 2;       // BSD pty masters
constexpr unsigned kTtyMajor = 4;             // virtual consoles below minor 64, ttyS above
constexpr unsigned kFirstSerialTtyMinor = 64;
constexpr unsigned kTtyAuxMajor = 5;          // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned kPtsFirstMajor = 136;      // Unix98 pty slaves, /dev/pts/N
constexpr unsigned kPtsLastMajor = 143;

// Whether a path a pattern found can be a serial line. A glob is wide (a
// folder of links, '/dev/pts/*'), and what it takes gets opened and written
// to: the multiplexer /dev/ptmx (also as /dev/pts/ptmx) would hand out a new
// pseudo-terminal, /dev/tty and /dev/console are whoever runs us, a virtual
// console is a screen, /dev/null is nothing. A pseudo-terminal's far end is
// what a simulated device offers; other lines are what sysfs files as ttys.
bool canBeSerialPort(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    if (maj == kTtyAuxMajor || maj == kPtyMasterMajor ||
        (maj == kTtyMajor && min < kFirstSerialTtyMinor)) {
        return false;
    }
    if (maj >= kPtsFirstMajor && maj <= kPtsLastMajor) {
        return true;
    }
    // Without sysfs (a bare container) there is nothing to ask: take it.
    if (!QFileInfo::exists(QStringLiteral("/sys/dev/char"))) {
        return true;
    }
    const QString subsystem = QStringLiteral("/sys/dev/char/%1:%2/subsystem").arg(maj).arg(min);
    return QFileInfo(subsystem).canonicalFilePath() == QLatin1String("/sys/class/tty");
}

// Far beyond any real group's member list; a lookup that still wants more
// gives the number instead of growing without end.
constexpr size_t kMaxEntryBuffer = 1 << 20;

// The name of a group or user, or its number when it has none. Sessions of a
// gang run word their failures each in its own thread at once, so the
// lookups must not share the static buffers of getgrgid() and getpwuid().
template <typename Entry, typename Id, typename Lookup>
QString entryName(Id id, Lookup lookup, char *Entry::*name, int sizeName) {
    const long hint = ::sysconf(sizeName);
    std::vector<char> buffer(hint > 0 ? size_t(hint) : size_t(1024));
    Entry entry {};
    Entry *found = nullptr;
    int rc = 0;
    while ((rc = lookup(id, &entry, buffer.data(), buffer.size(), &found)) == ERANGE ||
           rc == EINTR) {
        // The size sysconf suggests is no limit: a group with many members
        // needs more.
        if (rc == ERANGE) {
            if (buffer.size() >= kMaxEntryBuffer) {
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
    }
    return rc == 0 && found ? QString::fromLocal8Bit(found->*name) : QString::number(id);
}

QString groupName(gid_t gid) {
    return entryName<struct group>(gid, ::getgrgid_r, &group::gr_name, _SC_GETGR_R_SIZE_MAX);
}

QString userName(uid_t uid) {
    return entryName<struct passwd>(uid, ::getpwuid_r, &passwd::pw_name, _SC_GETPW_R_SIZE_MAX);
}

QString canonical(const QString &path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

}  // namespace

bool parsePortSelector(const QString &text, PortSelector *selector, QString *error) {
    PortSelector s;
    s.text = text;
    if (text.startsWith(QLatin1String("usb:"), Qt::CaseInsensitive)) {
        s.kind = PortSelector::Kind::Usb;
        const QStringList parts = text.mid(4).split(':');
        bool vidOk = false;
        bool pidOk = false;
        if (parts.size() >= 2) {
            const uint vid = parts.at(0).toUInt(&vidOk, 16);
            const uint pid = parts.at(1).toUInt(&pidOk, 16);
            vidOk = vidOk && parts.at(0).size() <= 4 && vid <= 0xffff;
            pidOk = pidOk && parts.at(1).size() <= 4 && pid <= 0xffff;
            s.vid = quint16(vid);
            s.pid = quint16(pid);
        }
        // A serial number may hold colons of its own.
        if (!vidOk || !pidOk || parts.size() < 2 || (parts.size() > 2 && parts.mid(2).join(':').isEmpty())) {
            *error = QStringLiteral("bad USB selector '%1': give usb:VID:PID or usb:VID:PID:SERIAL "
                                    "with hex ids as --list shows them, such as usb:0403:6001")
                         .arg(text);
            return false;
        }
        s.serialNumber = parts.mid(2).join(':');
    } else {
        QString path;
        if (text.startsWith('/')) {
            path = QDir::cleanPath(text);
        } else if (text.contains('/')) {
            path = QDir::cleanPath(QFileInfo(text).absoluteFilePath());
        } else {
            // A bare name is a node in /dev, unless only the current folder
            // has it (a link to a simulated device, or a file given by mistake).
            path = QStringLiteral("/dev/") + text;
            if (!isGlob(text) && !QFileInfo::exists(path) && QFileInfo::exists(text)) {
                path = QDir::cleanPath(QFileInfo(text).absoluteFilePath());
            }
        }
        s.kind = isGlob(text) ? PortSelector::Kind::Glob : PortSelector::Kind::Path;
        s.pattern = path;
    }
    *selector = s;
    return true;
}

QList<PortFacts> systemPorts() {
    QList<PortFacts> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        PortFacts f;
        f.path = info.systemLocation();
        if (info.hasVendorIdentifier()) {
            f.vid = hex4(info.vendorIdentifier());
        }
        if (info.hasProductIdentifier()) {
            f.pid = hex4(info.productIdentifier());
        }
        f.serialNumber = info.serialNumber();
        f.description = info.description();
        f.manufacturer = info.manufacturer();
        ports.append(f);
    }
    return ports;
}

PortFacts portFacts(const QString &path, const QList<PortFacts> &system) {
    const QString target = canonical(path);
    for (const PortFacts &f : system) {
        if (f.path == path || canonical(f.path) == target) {
            PortFacts found = f;
            found.path = path;
            return found;
        }
    }
    PortFacts none;
    none.path = path;
    return none;
}

QStringList matchPorts(const PortSelector &selector, const QList<PortFacts> &system) {
    QStringList paths;
    switch (selector.kind) {
        case PortSelector::Kind::Path:
            if (QFileInfo::exists(selector.pattern)) {
                paths.append(selector.pattern);
            }
            return paths;
        case PortSelector::Kind::Usb:
            for (const PortFacts &f : system) {
                if (f.vid == hex4(selector.vid) && f.pid == hex4(selector.pid) &&
                    (selector.serialNumber.isEmpty() || f.serialNumber == selector.serialNumber)) {
                    paths.append(f.path);
                }
            }
            break;
        case PortSelector::Kind::Glob: {
            glob_t found{};
            // The file system holds links a folder of test rigs is made of;
            // the system's list holds ports udev knows but a glob of /dev
            // would find as well.
            if (::glob(QFile::encodeName(selector.pattern).constData(), 0, nullptr, &found) == 0) {
                for (size_t i = 0; i < found.gl_pathc; ++i) {
                    const QString path = QFile::decodeName(found.gl_pathv[i]);
                    if (canBeSerialPort(path)) {
                        paths.append(path);
                    }
                }
            }
            ::globfree(&found);
            const QByteArray pattern = QFile::encodeName(selector.pattern);
            for (const PortFacts &f : system) {
                if (::fnmatch(pattern.constData(), QFile::encodeName(f.path).constData(),
                              FNM_PATHNAME) == 0 &&
                    !paths.contains(f.path)) {
                    paths.append(f.path);
                }
            }
            break;
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

QString presentPortsText(const QList<PortFacts> &system) {
    QStringList paths;
    for (const PortFacts &f : system) {
        paths.append(f.path);
    }
    return paths.isEmpty() ? QStringLiteral("none") : paths.join(QStringLiteral(", "));
}

OpenFailure classifyOpenFailure(const QString &path, QSerialPort::SerialPortError error) {
    const QByteArray node = QFile::encodeName(path);
    struct stat st {};
    OpenFailure f;
    if (error == QSerialPort::DeviceNotFoundError || ::stat(node.constData(), &st) != 0) {
        f.kind = OpenFailure::Kind::NoSuchPort;
    } else if (S_ISREG(st.st_mode)) {
        f.kind = OpenFailure::Kind::RegularFile;
    } else if (error == QSerialPort::PermissionError) {
        // QSerialPort says "permission error" for its lock as well: a node the
        // caller may open is held by someone else.
        if (::access(node.constData(), R_OK | W_OK) == 0) {
            f.kind = OpenFailure::Kind::InUse;
        } else if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
            f.kind = OpenFailure::Kind::GroupPermission;
            f.group = groupName(st.st_gid);
        } else {
            // Joining the node's group would not help: it grants the group nothing.
            f.kind = OpenFailure::Kind::OwnerOnly;
            f.owner = userName(st.st_uid);
            f.mode = int(st.st_mode & 0777);
        }
    }
    return f;
}

QString openFailureReason(const QString &path, QSerialPort::SerialPortError error,
                          const QString &errorString) {
    const OpenFailure f = classifyOpenFailure(path, error);
    switch (f.kind) {
        case OpenFailure::Kind::NoSuchPort:
            return QStringLiteral("no such port; the ports present are: %1")
                .arg(presentPortsText(systemPorts()));
        case OpenFailure::Kind::RegularFile:
            return QStringLiteral("is a file, not a serial port: give the port with -p and the "
                                  "firmware file last");
        case OpenFailure::Kind::InUse:
            return QStringLiteral("the port is in use by another program: close it there "
                                  "and try again");
        case OpenFailure::Kind::GroupPermission:
            return QStringLiteral("permission denied: the port belongs to the group '%1'; add "
                                  "your user to it (sudo usermod -aG %1 $USER) and log in again")
                .arg(f.group);
        case OpenFailure::Kind::OwnerOnly:
            return QStringLiteral("permission denied: only its owner '%1' may open the port (mode "
                                  "%2); give it to a group such as dialout (a udev rule), add your "
                                  "user to that group and log in again")
                .arg(f.owner)
                .arg(f.mode, 4, 8, QLatin1Char('0'));
        case OpenFailure::Kind::Other:
            break;
    }
    return QStringLiteral("the port could not be opened (%1)").arg(errorString);
}

QString portAppearanceKey(const QString &path) {
    const QByteArray node = QFile::encodeName(path);
    struct stat target {};
    struct stat link {};
    if (::stat(node.constData(), &target) != 0 || ::lstat(node.constData(), &link) != 0) {
        return QString();
    }
    return QStringLiteral("%1|%2|%3|%4")
        .arg(path)
        .arg(quint64(target.st_rdev))
        .arg(quint64(link.st_ino))
        .arg(qint64(link.st_ctim.tv_sec) * 1000000000 + link.st_ctim.tv_nsec);
}

QString portDeviceKey(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode)) {
        return QStringLiteral("dev:%1").arg(quint64(st.st_rdev));
    }
    return canonical(path);
}
