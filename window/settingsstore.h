#pragma once
// Group/key access to Config.ini beside the executable: the one setting the
// tool keeps between runs is the path of the last chosen firmware file.

#include <QString>
#include <QVariant>

class QSettings;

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
