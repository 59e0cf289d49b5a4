#include "window/settingsstore.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

QString settingsFilePath(const QString &executableDir) {
    const QString beside = QDir(executableDir).filePath(QStringLiteral("Config.ini"));
    // An installed program never writes beside itself, even run as root
    // (sudo kelmoro, for a port the user may not open): the system's program
    // folders belong to the package manager and the administrator.
    static const QStringList kProgramFolders = {"/usr/bin",       "/usr/sbin", "/usr/local/bin",
                                                "/usr/local/sbin", "/bin",      "/sbin"};
    const bool packaged =
        kProgramFolders.contains(QDir::cleanPath(QDir(executableDir).absolutePath()));
    // access() asks the kernel, which knows ACLs, read-only mounts and root.
    if (QFile::exists(beside) ||
        (!packaged && access(QFile::encodeName(executableDir).constData(), W_OK | X_OK) == 0)) {
        return beside;
    }
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/Kelmoro");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/Config.ini");
}

SettingsStore::SettingsStore(const QString &fileName) : iniSettings(nullptr) {
    // Found from the executable, whatever the working directory.
    this->fileName = fileName.isEmpty()
                         ? settingsFilePath(QCoreApplication::applicationDirPath())
                         : fileName;
    iniSettings = new QSettings(this->fileName, QSettings::IniFormat);
    // Folder names in Chinese or Russian are stored as UTF-8 text.
    iniSettings->setIniCodec("UTF-8");
}

SettingsStore::~SettingsStore() {
    delete iniSettings;
}

QString SettingsStore::composeKey(const QString &group, const QString &key) {
    return QString("/%1/%2").arg(group).arg(key);
}

void SettingsStore::setValue(const QString &group, const QString &key, const QVariant &value) {
    iniSettings->setValue(composeKey(group, key), value);
}

QVariant SettingsStore::value(const QString &group, const QString &key) const {
    return iniSettings->value(composeKey(group, key), QVariant());
}

bool SettingsStore::contains(const QString &group, const QString &key) const {
    return iniSettings->contains(composeKey(group, key));
}
