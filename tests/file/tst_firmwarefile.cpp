// Choosing and loading the firmware file, and remembering it in Config.ini.

#include <sys/stat.h>
#include <unistd.h>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "window/firmwarefile.h"
#include "ota/otastate.h"
#include "serial/serialportlist.h"
#include "window/settingsstore.h"
#include "ota/otaengine.h"
#include "testsupport.h"
#include "window/xserialportwidget.h"

// Tests the firmware-file path of the window: getting a display name from a path, loading a file
// into otaState.firmwareImage with openFileAndRead, refusing files that are not regular or are 16
// MiB or larger, keeping the chosen path through SettingsStore in Config.ini beside the
// executable, and the XSerialPortWidget button, label, tooltip and notices built on these. The
// image, firmware_path and Config.ini are shared by every test, and a widget loads the remembered
// file when it is built, so init resets all three before each test. BoxAnswerer records dialogs
// and answers them in place of a user, and LogCapture collects log lines for the checks. Files
// made by the tests live in the one QTemporaryDir member, which lasts for the whole run.
class tst_FirmwareFile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void displayName_data();
    void displayName();
    void loadLine_data();
    void loadLine();
    void failedLoadDropsPreviousBytes();
    void refusedFiles_data();
    void refusedFiles();
    void settingsRoundTrip_data();
    void settingsRoundTrip();
    void settingsDefaultFile();
    void chooseFileAndRestart();
    void cancelKeepsBytesAndConfig();
    void refusedChoiceShowsNotice();
    void refusedRememberedFileExplained_data();
    void refusedRememberedFileExplained();
    void loadedOrNoneExplainsNothing();

private:
    // Config.ini is looked up beside the executable, not in the working directory;
    // chooseFileAndRestart changes the working directory to prove the widget finds it there too.
    QString configPath() const { return QCoreApplication::applicationDirPath() + "/Config.ini"; }
    // Returns the path on success and a null QString if the file cannot be opened or is written
    // short, so callers check it with QVERIFY(!path.isEmpty()).
    static QString writeFile(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
            return QString();
        }
        return path;
    }
    // One directory serves all tests and all data rows, so names such as good.bin are rewritten by
    // later tests, and a FIFO left by an earlier row must be removed before mkfifo runs again.
    QTemporaryDir dir;
};

// The machine's own ports stay out of these windows: their enumeration runs
// on the GUI thread every 200 ms and would refill the port box mid-test.
void tst_FirmwareFile::initTestCase() {
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
}

void tst_FirmwareFile::init() {
    // Without this, a widget built later would load a file remembered by an earlier test and
    // change the image, the label and the tooltip.
    QFile::remove(configPath());
    otaState.firmwareImage.clear();
    firmware_path.clear();
}

// The last separator of either kind ends the directory part, so "D:\\fw/sub\\x/app.bin" gives
// "app.bin". A path ending in a separator gives an empty but non-null name, while a path with no
// separator at all or an empty path gives a null QString and its own log line.
void tst_FirmwareFile::displayName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<QString>("line");

    QTest::newRow("slashes") << "D:/fw/app.bin"
                             << "app.bin" << false << "file name: \"app.bin\"";
    QTest::newRow("backslashes") << "D:\\fw\\app.bin"
                                 << "app.bin" << false << "file name: \"app.bin\"";
    QTest::newRow("mixed, backslash last") << "D:/fw\\app.bin"
                                           << "app.bin" << false << "file name: \"app.bin\"";
    QTest::newRow("mixed, slash last") << "D:\\fw/sub\\x/app.bin"
                                       << "app.bin" << false << "file name: \"app.bin\"";
    QTest::newRow("ends with separator") << "/home/fw/"
                                         << "" << false << "file name: \"\"";
    QTest::newRow("bare name") << "app.bin"
                               << "" << true << "get file name error";
    QTest::newRow("empty") << ""
                           << "" << true << "filePath is null";
}

void tst_FirmwareFile::displayName() {
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(bool, isNull);
    QFETCH(QString, line);

    LogCapture log;
    const QString result = getFilePathName(path);
    QCOMPARE(result, name);
    // Null marks the error cases; the empty name after a trailing separator must stay non-null.
    QCOMPARE(result.isNull(), isNull);
    // Every call logs under this function prefix, whatever the outcome.
    QVERIFY(log.containsPart("FUNC[getFilePathName]: "));
    QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
    if (!isNull) {
        QVERIFY(!log.contains("get file name error"));
    }
}

void tst_FirmwareFile::loadLine_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");

    // Bytes 0xA0 to 0xAB, so offset 0 holds a0 and offset 10 holds aa; the log line shows the
    // bytes at offsets 0 and 10, and the 11-byte row still has offset 10.
    QByteArray counting;
    for (int i = 0; i < 12; ++i) {
        counting.append(char(0xA0 + i));
    }
    QTest::newRow("12 bytes") << counting << "bin length:12. read[0,10]:a0 aa";
    QTest::newRow("11 bytes") << counting.left(11) << "bin length:11. read[0,10]:a0 aa";
    // No byte outside the image is read: a missing one shows as "--".
    QTest::newRow("3 bytes") << QByteArray("\x01\x02\x03") << "bin length:3. read[0,10]:01 --";
    QTest::newRow("empty") << QByteArray() << "bin length:0. read[0,10]:-- --";
}

void tst_FirmwareFile::loadLine() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);

    const QString path = writeFile(dir.filePath("image.bin"), bytes);
    QVERIFY(!path.isEmpty());
    // A stale value first, so the comparison proves the load replaces the image rather than
    // keeping or appending to it.
    otaState.firmwareImage = "stale";
    LogCapture log;
    QCOMPARE(openFileAndRead(path), FirmwareLoad::Loaded);
    QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
    QCOMPARE(otaState.firmwareImage, bytes);
}

void tst_FirmwareFile::failedLoadDropsPreviousBytes() {
    const QString good = writeFile(dir.filePath("good.bin"), QByteArray(100, 'g'));
    QCOMPARE(openFileAndRead(good), FirmwareLoad::Loaded);
    QCOMPARE(otaState.firmwareImage.size(), 100);

    const QString missing = dir.filePath("missing.bin");
    LogCapture log;
    // A failed open clears the image loaded before it, so a later upgrade cannot send the bytes of
    // an earlier file.
    QCOMPARE(openFileAndRead(missing), FirmwareLoad::OpenFailed);
    QVERIFY(log.contains(QString("file:%1.open wrong!").arg(missing)));
    QVERIFY(otaState.firmwareImage.isEmpty());

    QCOMPARE(openFileAndRead(good), FirmwareLoad::Loaded);
    // An empty path is NoPath, not a failure, and leaves the loaded bytes in place.
    QCOMPARE(openFileAndRead(QString()), FirmwareLoad::NoPath);
    QCOMPARE(otaState.firmwareImage.size(), 100);  // nothing named, nothing dropped
}

// Every row names something that is not a regular file or is at least 16 MiB; the 16 MiB row sits
// exactly on the limit, so the limit itself is refused.
void tst_FirmwareFile::refusedFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory") << "directory";
    QTest::newRow("endless device") << "/dev/zero";
    QTest::newRow("pipe") << "fifo";
    QTest::newRow("16 MiB") << "16MiB";
}

void tst_FirmwareFile::refusedFiles() {
    QFETCH(QString, kind);

    QString path;
    if (kind == "directory") {
        path = dir.path();
    } else if (kind == "fifo") {
        path = dir.filePath("pipe");
        QFile::remove(path);
        // Nothing ever opens the pipe for writing, so a blocking open for reading would hang this
        // row.
        QCOMPARE(mkfifo(qPrintable(path), 0600), 0);
    } else if (kind == "16MiB") {
        path = dir.filePath("big.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Resize extends the new file to exactly 16 * 1024 * 1024 bytes without writing them one
        // by one.
        QVERIFY(f.resize(16 * 1024 * 1024));
    } else {
        // The /dev/zero row uses its name as the path: a device that never ends.
        path = kind;
    }
    otaState.firmwareImage = "previous";
    QCOMPARE(openFileAndRead(path), FirmwareLoad::Refused);
    // A refusal drops the previous bytes just as a failed open does.
    QVERIFY(otaState.firmwareImage.isEmpty());
}

void tst_FirmwareFile::settingsRoundTrip_data() {
    QTest::addColumn<QString>("value");
    // Paths outside ASCII must come back unchanged, and the raw file must hold their UTF-8 bytes
    // as they are, not escaped.
    QTest::newRow("chinese") << "/home/用户/固件/app.bin";
    QTest::newRow("cyrillic") << "/home/пользователь/прошивка/app.bin";
}

void tst_FirmwareFile::settingsRoundTrip() {
    QFETCH(QString, value);
    const QString file = dir.filePath("settings.ini");
    QFile::remove(file);
    {
        SettingsStore store(file);
        QVERIFY(!store.contains("setting", "burnFile"));
        QVERIFY(!store.value("setting", "burnFile").isValid());
        QVERIFY(!QFile::exists(file));  // reading creates nothing
        store.setValue("setting", "burnFile", value);
        QVERIFY(store.contains("setting", "burnFile"));
    }
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    QVERIFY(text.contains("[setting]"));
    QVERIFY2(text.contains("burnFile=" + value.toUtf8()), text.constData());

    SettingsStore again(file);
    QCOMPARE(again.value("setting", "burnFile").toString(), value);
}

void tst_FirmwareFile::settingsDefaultFile() {
    {
        // A store built with no file name writes to configPath().
        SettingsStore store;
        store.setValue("setting", "burnFile", "/x/y.bin");
    }
    QSettings ini(configPath(), QSettings::IniFormat);
    QCOMPARE(ini.value("setting/burnFile").toString(), QString("/x/y.bin"));
}

void tst_FirmwareFile::chooseFileAndRestart() {
    const QByteArray bytes = QByteArray::fromHex("00112233445566778899aabbcc");
    const QString path = writeFile(dir.filePath("app.bin"), bytes);
    BoxAnswerer boxes;
    {
        XSerialPortWidget w;
        // The answer is used by the next file dialog, which opens when the button is clicked.
        boxes.answerFileDialogWith(path);
        LogCapture log;
        w.findChild<QPushButton *>("burnFileButton")->click();
        // Only the file dialog appears; a good file brings no notice.
        QCOMPARE(boxes.texts(), QStringList{"<file dialog>"});
        QCOMPARE(boxes.take().first().title, QString("Выбрать файл прошивки"));
        // The first entry as it always was, then the text formats and everything.
        QCOMPARE(boxes.fileDialogFilters(),
                 QStringList({"Документ(*.bin *dat)",
                              "Файлы HEX и S-record (*.hex *.ihex *.srec *.s19 *.mot)",
                              "Все файлы (*)"}));
        // With nothing remembered, the first dialog starts in the working directory.
        QCOMPARE(QDir(boxes.fileDialogDirectories().first()), QDir::current());
        QCOMPARE(w.findChild<QLabel *>("fileLabel")->text(), QString("app.bin"));
        QCOMPARE(otaState.firmwareImage, bytes);
        QVERIFY(log.contains(QString("this is the file name  \"%1\"").arg(path)));
        // On the first choice there is no previous path to log.
        QVERIFY(!log.containsPart("old file path:"));

        // The next dialog opens at the chosen file.
        boxes.answerFileDialogWith(path);
        w.findChild<QPushButton *>("burnFileButton")->click();
        // The second dialog opens in the directory of the file chosen first.
        QCOMPARE(QDir(boxes.fileDialogDirectories().last()), QDir(dir.path()));
        QVERIFY(log.contains(QString("old file path: \"%1\"").arg(path)));
        boxes.take();
    }
    QSettings ini(configPath(), QSettings::IniFormat);
    QCOMPARE(ini.value("setting/burnFile").toString(), path);

    // A restart, from another working directory, loads the same file again.
    otaState.firmwareImage.clear();
    const QString cwd = QDir::currentPath();
    // The working directory moves before the widget is built, so it must reach Config.ini through
    // the executable's directory; it is put back at once so later tests see the usual directory.
    QDir::setCurrent(QDir::tempPath());
    XSerialPortWidget restarted;
    QDir::setCurrent(cwd);
    QCOMPARE(firmware_path, path);
    QCOMPARE(restarted.findChild<QLabel *>("fileLabel")->text(), QString("app.bin"));
    QCOMPARE(otaState.firmwareImage, bytes);
    // A remembered file that loads at start-up shows no box.
    QVERIFY(boxes.boxes().isEmpty());
}

void tst_FirmwareFile::cancelKeepsBytesAndConfig() {
    const QString path = writeFile(dir.filePath("keep.bin"), QByteArray(20, 'k'));
    {
        SettingsStore store;
        store.setValue("setting", "burnFile", path);
    }
    BoxAnswerer boxes;
    XSerialPortWidget w;
    QCOMPARE(otaState.firmwareImage.size(), 20);
    // A null answer stands for a cancelled dialog.
    boxes.answerFileDialogWith(QString());
    w.findChild<QPushButton *>("burnFileButton")->click();
    const QList<BoxRecord> seen = boxes.take();
    // Two records: the file dialog, then the notice that no firmware was chosen.
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(1).title, QString("Подсказка"));
    QCOMPARE(seen.at(1).text, QString("Прошивка не выбрана"));
    // Cancelling clears the path and the label, yet keeps the image bytes loaded at start-up and
    // the path in Config.ini.
    QVERIFY(firmware_path.isEmpty());
    QCOMPARE(w.findChild<QLabel *>("fileLabel")->text(), QString());
    QCOMPARE(otaState.firmwareImage.size(), 20);
    QSettings ini(configPath(), QSettings::IniFormat);
    QCOMPARE(ini.value("setting/burnFile").toString(), path);
}

void tst_FirmwareFile::refusedChoiceShowsNotice() {
    const QString fifo = dir.filePath("chosen-pipe.bin");
    QFile::remove(fifo);
    QCOMPARE(mkfifo(qPrintable(fifo), 0600), 0);
    BoxAnswerer boxes;
    XSerialPortWidget w;
    // Set after the widget is built, which loads nothing here, so the check below shows the
    // refusal cleared it.
    otaState.firmwareImage = "previous";
    boxes.answerFileDialogWith(fifo);
    w.findChild<QPushButton *>("burnFileButton")->click();
    const QList<BoxRecord> seen = boxes.take();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(1).title, QString("Подсказка"));
    QCOMPARE(seen.at(1).text,
             QString("Недопустимый файл прошивки: не обычный файл или размер 16 МиБ и больше!"));
    // The notice's details give the cause on one line and the path on the next.
    QCOMPARE(seen.at(1).informativeText,
             "Это не обычный файл (канал, устройство или сокет).\n" + fifo);
    QVERIFY(otaState.firmwareImage.isEmpty());
}

// A remembered file that was not loaded keeps its name in the window; the
// start button then names the refusal and its cause, not a missing choice.
void tst_FirmwareFile::refusedRememberedFileExplained_data() {
    // The language column is the index in languageComboBox: 0 for Russian, 1 for English, as the
    // expected texts show.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("cause");

    QTest::newRow("directory") << "directory" << 0 << "Это каталог.";
    QTest::newRow("pipe, English")
        << "fifo" << 1 << "It is not a regular file (a pipe, a device or a socket).";
    QTest::newRow("missing") << "missing" << 0 << "Файл не существует.";
    QTest::newRow("no permission, English")
        << "unreadable" << 1 << "There is no permission to read the file.";
    // On Linux this file opens, but reading it at offset 0 fails.
    QTest::newRow("read error") << "/proc/self/mem" << 0 << "Файл не удаётся прочитать.";
    QTest::newRow("empty, English") << "empty" << 1 << "The file is empty.";
    QTest::newRow("16 MiB") << "16MiB" << 0 << "Его размер 16 МиБ или больше.";
}

void tst_FirmwareFile::refusedRememberedFileExplained() {
    QFETCH(QString, kind);
    QFETCH(int, language);
    QFETCH(QString, cause);

    QString path = kind;
    if (kind == "directory") {
        path = dir.filePath("firmware.d");
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "fifo") {
        path = dir.filePath("remembered-pipe.bin");
        QFile::remove(path);
        QCOMPARE(mkfifo(qPrintable(path), 0600), 0);
    } else if (kind == "missing") {
        path = dir.filePath("gone.bin");
    } else if (kind == "unreadable") {
        // Permission bits do not stop root, so this row cannot fail a read when run as root.
        if (geteuid() == 0) {
            QSKIP("permissions do not bind root");
        }
        path = writeFile(dir.filePath("locked.bin"), "abc");
        // Only the owner's write bit is left, so the file cannot be read.
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    } else if (kind == "empty") {
        path = writeFile(dir.filePath("empty.bin"), QByteArray());
    } else if (kind == "16MiB") {
        path = dir.filePath("huge.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(16 * 1024 * 1024));
    }
    // Every row must end with a path; the /proc row uses its kind as the path.
    QVERIFY(!path.isEmpty());
    {
        SettingsStore store;
        store.setValue("setting", "burnFile", path);
    }
    BoxAnswerer boxes;
    XSerialPortWidget w;
    // The language changes after the widget is built, so the tooltip must be redone in the new
    // language.
    w.findChild<QComboBox *>("languageComboBox")->setCurrentIndex(language);
    // A refused file at start-up shows no box; its cause appears only in the tooltip until
    // explainMissingImage is called.
    QVERIFY(boxes.boxes().isEmpty());
    QVERIFY(w.findChild<QPushButton *>("burnFileButton")->toolTip().contains(cause));

    // It returns true when it has shown a notice about the image.
    QVERIFY(w.explainMissingImage());
    const QList<BoxRecord> seen = boxes.take();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.at(0).title, language ? QString("Notice") : QString("Подсказка"));
    QCOMPARE(seen.at(0).text,
             language
                 ? QString("Invalid firmware file: not a regular file, or 16 MiB or larger!")
                 : QString("Недопустимый файл прошивки: не обычный файл или размер 16 МиБ и "
                           "больше!"));
    QCOMPARE(seen.at(0).informativeText, cause + "\n" + path);
}

void tst_FirmwareFile::loadedOrNoneExplainsNothing() {
    BoxAnswerer boxes;
    {
        XSerialPortWidget none;
        // With nothing remembered there is nothing to explain, so no notice and false.
        QVERIFY(!none.explainMissingImage());
        // No details; at most the button's own text, when it had to shrink.
        auto *button = none.findChild<QPushButton *>("burnFileButton");
        QVERIFY(button->toolTip().isEmpty() || button->toolTip() == button->text());
    }
    // A seeded helper from the support code, so the same 5000 bytes every run.
    const QByteArray bytes = randomBytes(5000, 7);
    const QString path = writeFile(dir.filePath("good.bin"), bytes);
    {
        SettingsStore store;
        store.setValue("setting", "burnFile", path);
    }
    XSerialPortWidget w;
    QVERIFY(!w.explainMissingImage());
    QVERIFY(boxes.boxes().isEmpty());

    LogCapture log;  // the check value logs its length
    // The same check value the upgrade computes, as 0x followed by eight upper-case hex digits.
    const QString check = QString::asprintf("0x%08X", ota::image_check_value(bytes, 5000));
    auto *button = w.findChild<QPushButton *>("burnFileButton");
    QCOMPARE(button->toolTip(), QString("%1\nРазмер: 5000 байт\nФормат: двоичный\n"
                                        "Контрольное значение: %2")
                                    .arg(path, check));
    // Switching to English redoes the tooltip with the same path and check value.
    w.findChild<QComboBox *>("languageComboBox")->setCurrentIndex(1);
    QCOMPARE(button->toolTip(),
             QString("%1\nSize: 5000 bytes\nFormat: binary\nCheck value: %2").arg(path, check));
}

QTEST_MAIN(tst_FirmwareFile)
#include "tst_firmwarefile.moc"
