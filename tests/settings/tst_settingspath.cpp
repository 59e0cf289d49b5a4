// Where Config.ini goes: beside the executable when it may, else the user's
// configuration folder.

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>

#include "window/settingsstore.h"

namespace {
const char probeOption[] = "--settings-path-of";
}

class tst_SettingsPath : public QObject {
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
    void installedProgram();

private:
    QString ask(const QString &executableDir, const QString &configHome, QString *why);
};

// Root may write into any folder, so as root the question goes to this same
// program run as nobody, for whom the permissions mean what they say.
QString tst_SettingsPath::ask(const QString &executableDir, const QString &configHome,
                              QString *why) {
    if (geteuid() != 0) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        return settingsFilePath(executableDir);
    }
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        *why = QStringLiteral("running as root and setpriv is missing: cannot drop privileges");
        return QString();
    }
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    probe.setProcessEnvironment(env);
    probe.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          QCoreApplication::applicationFilePath(), probeOption, executableDir});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
        *why = QStringLiteral("the probe as nobody failed: ") +
               QString::fromLocal8Bit(probe.readAllStandardError());
        return QString();
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// Installed in /usr/bin, the window keeps its settings in the user's folder
// even when it may write beside itself, as root may.
void tst_SettingsPath::installedProgram() {
    if (QFile::exists(QStringLiteral("/usr/bin/Config.ini"))) {
        QSKIP("this machine has a /usr/bin/Config.ini, which the window would keep using");
    }
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    QCOMPARE(settingsFilePath(QStringLiteral("/usr/bin")), home.path() + "/Kelmoro/Config.ini");
    QVERIFY(QFileInfo(home.path() + "/Kelmoro").isDir());
}

void tst_SettingsPath::choice_data() {
    QTest::addColumn<QString>("folder");  // writable, read-only, missing
    QTest::addColumn<bool>("fileThere");
    QTest::addColumn<bool>("beside");

    QTest::newRow("writable folder") << "writable" << false << true;
    QTest::newRow("read-only folder holding Config.ini") << "read-only" << true << true;
    QTest::newRow("read-only folder") << "read-only" << false << false;
    QTest::newRow("missing folder") << "missing" << false << false;
}

void tst_SettingsPath::choice() {
    QFETCH(QString, folder);
    QFETCH(bool, fileThere);
    QFETCH(bool, beside);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Open to nobody (see ask()); each folder below sets its own mode.
    QVERIFY(QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::ExeOther));
    const QString exeDir = tmp.filePath(QStringLiteral("bin"));
    const QString configHome = tmp.filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(configHome));
    QCOMPARE(chmod(QFile::encodeName(configHome).constData(), 0777), 0);
    if (folder != "missing") {
        QVERIFY(QDir().mkpath(exeDir));
        if (fileThere) {
            QFile ini(exeDir + "/Config.ini");
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[setting]\nburnFile=/old.bin\n");
        }
        QCOMPARE(chmod(QFile::encodeName(exeDir).constData(), folder == "writable" ? 0777 : 0555),
                 0);
    }

    QString why;
    const QString path = ask(exeDir, configHome, &why);
    chmod(QFile::encodeName(exeDir).constData(), 0755);  // so QTemporaryDir can clean up
    if (path.isEmpty()) {
        QSKIP(qPrintable(why));
    }

    const QString userFolder = configHome + "/Kelmoro";
    if (beside) {
        QCOMPARE(path, exeDir + "/Config.ini");
        QVERIFY2(!QFileInfo::exists(userFolder), "a folder was made that is not used");
        return;
    }
    QCOMPARE(path, userFolder + "/Config.ini");
    QVERIFY(QFileInfo(userFolder).isDir());
    QVERIFY(!QFileInfo::exists(exeDir + "/Config.ini"));

    // The settings work there, in the same format as beside the executable.
    const QString value = QStringLiteral("/home/пользователь/прошивка/app.bin");
    { SettingsStore(path).setValue("setting", "burnFile", value); }
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    QVERIFY2(text.contains("[setting]\nburnFile=" + value.toUtf8()), text.constData());
}

int main(int argc, char *argv[]) {
    // The probe for ask(): prints the choice for one folder.
    if (argc == 3 && qstrcmp(argv[1], probeOption) == 0) {
        std::printf("%s\n", settingsFilePath(QString::fromLocal8Bit(argv[2])).toUtf8().constData());
        return 0;
    }
    QCoreApplication app(argc, argv);
    tst_SettingsPath test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingspath.moc"
