#pragma once
// Group/key access to Config.ini (where: settingsFilePath): the one setting the
// tool keeps between runs is the path of the last chosen firmware file.

#include <QString>
#include <QVariant>

class QSettings;

// Where Config.ini lives: beside the executable (in executableDir) when the
// file is already there or the folder is writable, so a portable copy keeps
// its settings with it; otherwise in the user's configuration folder
// (Kelmoro/Config.ini), which is created. An installed program lands there.
QString settingsFilePath(const QString &executableDir);

class SettingsStore {
public:
    explicit SettingsStore(const QString &fileName = QString());
    ~SettingsStore();
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    void setValue(const QString &group, const QString &key, const QVariant &value);
    QVariant value(const QString &group, const QString &key) const;
    bool contains(const QString &group, const QString &key) const;

private:
    static QString composeKey(const QString &group, const QString &key);

    QString fileName;
    QSettings *iniSettings;
};
