#include "window/settingsstore.h"

#include <QCoreApplication>
#include <QSettings>

SettingsStore::SettingsStore(const QString &fileName) : iniSettings(nullptr) {
    // Beside the executable, whatever the working directory.
    this->fileName =
        fileName.isEmpty() ? QCoreApplication::applicationDirPath() + "/Config.ini" : fileName;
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
