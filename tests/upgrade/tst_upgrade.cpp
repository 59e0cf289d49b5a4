// Whole upgrades through the window, over real pseudo-terminals, against the
// device simulator.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "devsim/devicesim.h"
#include "ota/otastate.h"
#include "serial/serialportlist.h"
#include "testsupport.h"
#include "window/firmwarefile.h"
#include "window/xserialportwidget.h"

namespace {
const QString kSuccess = QStringLiteral("Обновление прошло успешно");
const QString kFailure = QStringLiteral("Ошибка при обновлении");
const QString kNoFile = QStringLiteral("Вы не выбрали файл обновления!");
const QString kNoPort = QStringLiteral("Вы ещё не открыли порт!");
const QString kRefused =
    QStringLiteral("Недопустимый файл прошивки: не обычный файл или размер 16 МиБ и больше!");
constexpr int kUpgradeTimeoutMs = 120000;
}  // namespace

class tst_Upgrade : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void upgrade_data();
    void upgrade();
    void faultyDevice_data();
    void faultyDevice();
    void silentResetCountsAsSuccess();
    void rebuiltFileIsReadAgain();
    void stopByUser();
    void windowClosedMidUpgrade();
    void closeAsksWhileUpgrading();
    void upgradeEndsWhileAskingToClose();
    void failureReasons_data();
    void failureReasons();
    void addressedFiles_data();
    void addressedFiles();
    void unplugThenReopen();
    void deviceLeavesAtItsReset();
    void unplugWhileIdle();
    void startRefused_data();
    void startRefused();
    void packetLengthLog();

private:
    QByteArray makeImage(int size);
    bool openPort(const QString &name);
    QString runUpgrade();  // presses start, returns the notice's text
    // Starts a device that takes 5 ms over each reply, loads 40000 bytes,
    // opens its port, presses start and waits until the write step is under
    // way: an upgrade that lasts long enough to act on. Null on failure.
    std::unique_ptr<devsim::DeviceSimulator> startPacedUpgrade();
    // After an end: once the device has read what was already sent, nothing
    // more goes out.
    bool lineFallsQuiet(const devsim::DeviceSimulator &sim);
    QPushButton *button(const char *name) { return window->findChild<QPushButton *>(name); }
    QProgressBar *bar(const char *name) { return window->findChild<QProgressBar *>(name); }

    QTemporaryDir dir;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<BoxAnswerer> boxes;
    std::unique_ptr<XSerialPortWidget> window;
};

// The machine's own ports stay out of these windows: their enumeration runs
// on the GUI thread every 200 ms and would refill the port box mid-test.
void tst_Upgrade::initTestCase() {
    SerialPortList::setDefaultEnumerator([] { return QStringList(); });
}

void tst_Upgrade::init() {
    QFile::remove(QCoreApplication::applicationDirPath() + "/Config.ini");
    port_opened = false;
    otaState = OtaState();
    firmware_path.clear();
    log.reset(new LogCapture);
    boxes.reset(new BoxAnswerer);
    window.reset(new XSerialPortWidget);
}

void tst_Upgrade::cleanup() {
    window.reset();
    QVERIFY2(boxes->boxes().isEmpty(), qPrintable(boxes->texts().join(" | ")));
    boxes.reset();
    log.reset();
}

QByteArray tst_Upgrade::makeImage(int size) {
    const QByteArray image = randomBytes(size, quint32(size));
    const QString path = dir.filePath(QString("fw-%1.bin").arg(size));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(image) != size) {
        return QByteArray();
    }
    f.close();
    firmware_path = path;
    openFileAndRead(path);
    return image;
}

bool tst_Upgrade::openPort(const QString &name) {
    QMetaObject::invokeMethod(window.get(), "onNewPortList", Q_ARG(QStringList, {name}));
    button("OpenClose_Bt")->click();
    return port_opened;
}

QString tst_Upgrade::runUpgrade() {
    button("burnButton")->click();
    if (!waitUntil([&] { return !boxes->boxes().isEmpty(); }, kUpgradeTimeoutMs)) {
        return QStringLiteral("<no notice>");
    }
    const BoxRecord box = boxes->take().first();
    return box.title == QStringLiteral("Подсказка") ? box.text : "<bad title> " + box.title;
}

std::unique_ptr<devsim::DeviceSimulator> tst_Upgrade::startPacedUpgrade() {
    devsim::SimOptions options;
    options.replyDelayMs = 5;
    auto sim = std::make_unique<devsim::DeviceSimulator>(options);
    makeImage(40000);
    if (!sim->start() || !openPort(QString::fromStdString(sim->slavePath()))) {
        return nullptr;
    }
    button("burnButton")->click();
    if (!waitUntil([&] { return bar("writeProgressBar")->value() >= 5; }, 60000)) {
        return nullptr;
    }
    return sim;
}

bool tst_Upgrade::lineFallsQuiet(const devsim::DeviceSimulator &sim) {
    QTest::qWait(100);
    const uint64_t commands = sim.report().commandsTotal;
    QTest::qWait(100);
    return sim.report().commandsTotal == commands;
}

void tst_Upgrade::upgrade_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("packetIndex");
    for (int size : {1, 10, 503, 1000, 4096, 4097, 65537}) {
        QTest::addRow("%d bytes, 512", size) << size << 0;
        QTest::addRow("%d bytes, 64", size) << size << 1;
    }
}

void tst_Upgrade::upgrade() {
    QFETCH(int, size);
    QFETCH(int, packetIndex);

    devsim::DeviceSimulator sim;
    QVERIFY(sim.start());
    const QByteArray image = makeImage(size);
    QCOMPARE(otaState.firmwareImage.size(), size);
    window->findChild<QComboBox *>("comboBox")->setCurrentIndex(packetIndex);
    const int packetLen = packetIndex == 0 ? 512 : 64;
    QCOMPARE(otaState.OTA_LEN_MAX, packetLen);
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));

    QCOMPARE(runUpgrade(), kSuccess);
    QCOMPARE(otaState.uart_ota_state, uint8_t(2));
    QCOMPARE(bar("eraseProgressBar")->value(), 100);
    QCOMPARE(bar("writeProgressBar")->value(), 100);
    QCOMPARE(button("burnButton")->text(), QString("Начать обновление"));
    QCOMPARE(button("burnButton")->styleSheet(), QString("color:rgb(0,0,0);"));
    QVERIFY(button("burnFileButton")->isEnabled());
    QVERIFY(window->findChild<QComboBox *>("comboBox")->isEnabled());

    QVERIFY(sim.waitForReset(5000));
    const devsim::SimReport report = sim.report();
    QVERIFY2(report.verified, report.reason.c_str());
    QCOMPARE(report.imageLength, uint32_t(size));
    QCOMPARE(report.eraseCount, uint32_t((size + 4095) / 4096));
    const int capacity = packetLen - 9;
    QCOMPARE(report.dataPackets, uint32_t((size + capacity - 1) / capacity));
    const std::vector<uint8_t> flashed = sim.image();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flashed.data()), int(flashed.size())),
             image);
}

void tst_Upgrade::faultyDevice_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("notice");

    QTest::newRow("silent device") << "silent" << kFailure;
    QTest::newRow("split replies") << "split" << kSuccess;
    QTest::newRow("split replies with late parts") << "split-late" << kSuccess;
    QTest::newRow("late tail after every reply") << "late-tail" << kSuccess;
    QTest::newRow("extra bytes") << "extra" << kSuccess;
    QTest::newRow("delayed reply within the wait") << "delay" << kSuccess;
    QTest::newRow("short reply") << "short" << kFailure;
    QTest::newRow("another code while writing") << "othercode" << kFailure;
    QTest::newRow("flood after a reply") << "flood-after" << kSuccess;
    QTest::newRow("flood instead of a reply") << "flood-instead" << kFailure;
}

void tst_Upgrade::faultyDevice() {
    QFETCH(QString, fault);
    QFETCH(QString, notice);

    devsim::SimOptions options;
    // With 10 kB at 512: commands 1-2 ask, 3-5 erase, 6-26 write, 27 resets.
    const int writingCommand = 8;
    if (fault == "silent") {
        options.noReplyCodes = {1};
    } else if (fault == "split") {
        options.splitParts = 3;
        options.splitGapMs = 2;
    } else if (fault == "split-late") {
        // Every part is a burst of its own: a reply comes in pieces.
        options.splitParts = 4;
        options.splitGapMs = 9;
    } else if (fault == "late-tail") {
        // Arrives after the next command has gone out, in front of its reply.
        options.lateTailBytes = 3;
        options.lateTailMs = 6;
    } else if (fault == "extra") {
        options.extraBytes = 40;
    } else if (fault == "delay") {
        options.replyDelayMs = 60;
        options.replyDelayNth = writingCommand;
    } else if (fault == "short") {
        options.shortReplyNth = writingCommand;
    } else if (fault == "othercode") {
        options.wrongCodeNth = writingCommand;
        options.wrongCode = 1;
    } else if (fault == "flood-after") {
        options.floodNth = writingCommand;
        options.floodBytes = 1500;
    } else if (fault == "flood-instead") {
        options.floodNth = writingCommand;
        options.floodBytes = 1500;
        options.floodReplacesReply = true;
    }
    devsim::DeviceSimulator sim(options);
    QVERIFY(sim.start());
    makeImage(10 * 1024);
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));

    QCOMPARE(runUpgrade(), notice);
    const devsim::SimReport report = sim.report();
    if (notice == kSuccess) {
        QCOMPARE(otaState.uart_ota_state, uint8_t(2));
        QVERIFY(sim.waitForReset(5000));
        QVERIFY2(sim.report().verified, sim.report().reason.c_str());
    } else {
        QCOMPARE(otaState.uart_ota_state, uint8_t(8));
        QVERIFY(log->containsPart("[log] fail ota stop 8"));
        // Nothing beyond the image was ever addressed.
        QVERIFY2(report.firstError.empty(), report.firstError.c_str());
        QVERIFY(!report.resetReceived);
    }
    if (fault == "silent") {
        QVERIFY(log->contains("[log] uart_ota_state 11\r\n"));
        QCOMPARE(report.commandsTotal, uint64_t(1));
    }
}

// An engineer rebuilds the firmware and presses start again: the new build
// goes to the device, not the bytes read when the file was chosen.
void tst_Upgrade::rebuiltFileIsReadAgain() {
    devsim::DeviceSimulator sim;
    QVERIFY(sim.start());
    const QByteArray first = makeImage(20000);
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
    QCOMPARE(runUpgrade(), kSuccess);
    QVERIFY(sim.waitForReset(5000));
    QCOMPARE(sim.report().imageLength, uint32_t(first.size()));
    QVERIFY(!log->containsPart("changed since it was read"));

    const QByteArray rebuilt = randomBytes(30000, 99);
    QFile f(firmware_path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(rebuilt) == 30000);
    f.close();
    QCOMPARE(runUpgrade(), kSuccess);
    QTRY_COMPARE(sim.report().imageLength, uint32_t(rebuilt.size()));
    QVERIFY2(sim.report().verified, sim.report().reason.c_str());
    const std::vector<uint8_t> flashed = sim.image();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flashed.data()), int(flashed.size())),
             rebuilt);
    QVERIFY(log->containsPart("changed since it was read"));
    QVERIFY(button("burnFileButton")->toolTip().contains("30000"));
}

void tst_Upgrade::silentResetCountsAsSuccess() {
    devsim::SimOptions options;
    options.noReplyCodes = {9};
    devsim::DeviceSimulator sim(options);
    QVERIFY(sim.start());
    makeImage(3000);
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
    QCOMPARE(runUpgrade(), kSuccess);
    QVERIFY(log->contains("[log] uart_ota_state 16\r\n"));
    QCOMPARE(otaState.uart_ota_state, uint8_t(2));
    QVERIFY(sim.report().verified);
}

void tst_Upgrade::stopByUser() {
    devsim::SimOptions options;
    options.replyDelayMs = 5;  // slow enough to press stop mid-way
    devsim::DeviceSimulator sim(options);
    QVERIFY(sim.start());
    makeImage(40000);
    window->findChild<QComboBox *>("comboBox")->setCurrentIndex(1);
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));

    button("burnButton")->click();
    QCOMPARE(button("burnButton")->text(), QString("Остановить обновление"));
    QCOMPARE(button("burnButton")->styleSheet(), QString("color:rgb(0,0,255);"));
    QVERIFY(!button("burnFileButton")->isEnabled());
    QVERIFY(!window->findChild<QComboBox *>("comboBox")->isEnabled());
    // Closing the port now would end the upgrade as if the device had failed.
    QVERIFY(!button("OpenClose_Bt")->isEnabled());
    QVERIFY(waitUntil([&] { return bar("writeProgressBar")->value() >= 10; }, 60000));

    button("burnButton")->click();  // now the stop button
    const int erase = bar("eraseProgressBar")->value();
    const int write = bar("writeProgressBar")->value();
    QTRY_COMPARE_WITH_TIMEOUT(boxes->texts(), QStringList{kFailure}, 5000);
    QCOMPARE(boxes->take().first().informativeText,
             QString("Обновление остановлено пользователем."));
    QVERIFY(button("OpenClose_Bt")->isEnabled());
    QCOMPARE(otaState.uart_ota_state, uint8_t(8));
    QVERIFY(!otaState.ota_running);
    QCOMPARE(bar("eraseProgressBar")->value(), erase);
    QCOMPARE(bar("writeProgressBar")->value(), write);
    QCOMPARE(button("burnButton")->text(), QString("Начать обновление"));
    QVERIFY(button("burnFileButton")->isEnabled());
    QVERIFY(lineFallsQuiet(sim));  // the timer is stopped
}

// The window goes while the device is being written: the upgrade ends with
// no notice, the port is released, and a new window starts from scratch.
void tst_Upgrade::windowClosedMidUpgrade() {
    const auto paced = startPacedUpgrade();
    QVERIFY(paced);
    const devsim::DeviceSimulator &sim = *paced;

    window.reset();
    QVERIFY(lineFallsQuiet(sim));  // a notice would come now, and a tick would crash
    QVERIFY2(boxes->boxes().isEmpty(), qPrintable(boxes->texts().join(" | ")));
    QVERIFY(!otaState.ota_running);

    window.reset(new XSerialPortWidget);
    port_opened = false;
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
}

// Closing mid-upgrade would leave the device half-written: the user is asked,
// may keep the upgrade going, or stop it and close with no further notice.
void tst_Upgrade::closeAsksWhileUpgrading() {
    window->show();
    const auto paced = startPacedUpgrade();
    QVERIFY(paced);
    const devsim::DeviceSimulator &sim = *paced;

    boxes->answerBoxWith("Продолжить обновление");
    QVERIFY(!window->close());
    const QList<BoxRecord> asked = boxes->take();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().title, QString("Подсказка"));
    QCOMPARE(asked.first().text, QString("Идёт обновление."));
    QCOMPARE(asked.first().informativeText,
             QString("Закрытие окна остановит его, и прошивка устройства останется записанной "
                     "лишь частично."));
    QVERIFY(window->isVisible());
    QVERIFY(otaState.ota_running);

    boxes->answerBoxWith("Остановить и закрыть");
    QVERIFY(window->close());
    QCOMPARE(boxes->take().size(), 1);
    QVERIFY(!otaState.ota_running);
    QVERIFY(!window->isVisible());
    QVERIFY(lineFallsQuiet(sim));
    QVERIFY2(boxes->boxes().isEmpty(), qPrintable(boxes->texts().join(" | ")));

    // Idle, the window closes without asking.
    window->show();
    QVERIFY(window->close());
    QVERIFY(boxes->boxes().isEmpty());
}

// The upgrade ends while the user is still asked whether to stop it: its
// notice comes up over the question, the question goes, and the window
// closes as the user asked.
void tst_Upgrade::upgradeEndsWhileAskingToClose() {
    window->show();
    const auto paced = startPacedUpgrade();
    QVERIFY(paced);
    const devsim::DeviceSimulator &sim = *paced;
    boxes->leaveOpen("Идёт обновление.");
    bool questionBehindNotice = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        int shown = 0;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            shown += qobject_cast<QMessageBox *>(w) && w->isVisible() ? 1 : 0;
        }
        questionBehindNotice = questionBehindNotice || shown > 1;
    });
    watch.start(1);
    // A question left standing would hold close() for ever.
    QTimer::singleShot(kUpgradeTimeoutMs, window.get(), [] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                box->reject();
            }
        }
    });
    QVERIFY(window->close());
    QCOMPARE(boxes->texts(), QStringList({"Идёт обновление.", kSuccess}));
    boxes->take();
    // The question went before the notice came: it stood alone.
    QVERIFY(!questionBehindNotice);
    QVERIFY(!window->isVisible());
    QVERIFY(sim.waitForReset(5000));
    QVERIFY2(sim.report().verified, sim.report().reason.c_str());
}

void tst_Upgrade::failureReasons_data() {
    // > 0: the device leaves commands with this code unanswered; < 0: its
    // reply to command number -n carries the code of another command; 0: it
    // runs its application, which talks and answers nothing.
    QTest::addColumn<int>("silentCode");
    QTest::addColumn<int>("language");    // item of the language box: 0 Russian, 1 English
    QTest::addColumn<QString>("reason");  // the informative text, up to the waited time
    QTest::addColumn<QString>("tail");    // ... and its end

    QTest::newRow("base address, Russian")
        << 1 << 0 << "Устройство не ответило на команду базового адреса за "
        << " мс.";
    QTest::newRow("base address, English")
        << 1 << 1 << "The device did not answer the base-address command within "
        << " ms.";
    QTest::newRow("version, English")
        << 2 << 1 << "The device did not answer the version command within "
        << " ms.";
    QTest::newRow("erase, Russian")
        << 3 << 0 << "Устройство не ответило на команду стирания сектора 1 из 3 за "
        << " мс.";
    QTest::newRow("data, English")
        << 5 << 1 << "The device did not answer data packet 1 of 21 within "
        << " ms.";
    QTest::newRow("data, Russian")
        << 5 << 0 << "Устройство не ответило на пакет данных 1 из 21 за "
        << " мс.";
    // Answered with a code of another command: ignored, and said so.
    QTest::newRow("foreign code, English")
        << -3 << 1 << "The device did not answer the erase command for sector 1 of 3 within "
        << " ms.\nUnexpected replies ignored meanwhile: 1.";
    QTest::newRow("application running, English")
        << 0 << 1 << "The device did not answer the base-address command within "
        << "\nThe device sends something else: is it still running its application, or set to "
           "another baud rate?";
    QTest::newRow("application running, Russian")
        << 0 << 0 << "Устройство не ответило на команду базового адреса за "
        << "\nУстройство присылает что-то другое: может быть, на нём ещё работает приложение "
           "или задана другая скорость передачи?";
}

// The failure notice keeps its text and says in its informative text which
// command went unanswered, in the window's language.
void tst_Upgrade::failureReasons() {
    QFETCH(int, silentCode);
    QFETCH(int, language);
    QFETCH(QString, reason);
    QFETCH(QString, tail);

    devsim::SimOptions options;
    if (silentCode > 0) {
        options.noReplyCodes = {silentCode};
    } else if (silentCode < 0) {
        options.wrongCodeNth = -silentCode;
    } else {
        options.chatterMs = 20;
    }
    devsim::DeviceSimulator sim(options);
    QVERIFY(sim.start());
    makeImage(10 * 1024);
    window->findChild<QComboBox *>("languageComboBox")->setCurrentIndex(language);
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
    button("burnButton")->click();
    QVERIFY(waitUntil([&] { return !boxes->boxes().isEmpty(); }, kUpgradeTimeoutMs));
    const BoxRecord box = boxes->take().first();
    QCOMPARE(box.text, language == 0 ? kFailure : QString("Upgrade Failed"));
    QVERIFY2(box.informativeText.startsWith(reason), qPrintable(box.informativeText));
    QVERIFY2(box.informativeText.endsWith(tail), qPrintable(box.informativeText));
}

void tst_Upgrade::addressedFiles_data() {
    QTest::addColumn<QString>("format");   // objcopy's output format
    QTest::addColumn<QString>("address");  // where the file says the image starts
    QTest::addColumn<bool>("success");

    QTest::newRow("Intel HEX at the device's base") << "ihex"
                                                    << "0x8000" << true;
    QTest::newRow("S-record at the device's base") << "srec"
                                                   << "0x8000" << true;
    QTest::newRow("Intel HEX elsewhere") << "ihex"
                                         << "0x08004000" << false;
}

// A HEX or S-record file as a toolchain writes it is flashed as the image it
// describes, and only at the address it names.
void tst_Upgrade::addressedFiles() {
    QFETCH(QString, format);
    QFETCH(QString, address);
    QFETCH(bool, success);

    const QByteArray image = randomBytes(9000, 77);
    const QString bin = dir.filePath("addressed.bin");
    const QString text = dir.filePath("addressed." + format);
    {
        QFile f(bin);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
    }
    QFile::remove(text);
    const int made = QProcess::execute(
        "objcopy", {"-I", "binary", "-O", format, "--change-addresses", address, bin, text});
    if (made < 0) {
        QSKIP("objcopy (binutils) is not installed");
    }
    QCOMPARE(made, 0);

    devsim::DeviceSimulator sim;
    QVERIFY(sim.start());
    firmware_path = text;
    QCOMPARE(openFileAndRead(text), FirmwareLoad::Loaded);
    QCOMPARE(otaState.firmwareImage, image);
    // The file button's details name the format and where the image starts.
    QMetaObject::invokeMethod(window.get(), "on_languageComboBox_currentTextChanged",
                              Q_ARG(QString, QStringLiteral("Русский")));
    const QString where = QString::number(address.toUInt(nullptr, 16), 16).rightJustified(8, '0');
    QVERIFY2(button("burnFileButton")
                 ->toolTip()
                 .contains((format == "ihex" ? "Intel HEX" : "S-record") +
                           QString(", начальный адрес 0x") + where.toUpper()),
             qPrintable(button("burnFileButton")->toolTip()));
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
    button("burnButton")->click();
    QVERIFY(waitUntil([&] { return !boxes->boxes().isEmpty(); }, kUpgradeTimeoutMs));
    const BoxRecord box = boxes->take().first();
    if (success) {
        QCOMPARE(box.text, kSuccess);
        QVERIFY(sim.waitForReset(5000));
        QVERIFY2(sim.report().verified, sim.report().reason.c_str());
        const std::vector<uint8_t> flashed = sim.image();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(flashed.data()), int(flashed.size())),
                 image);
    } else {
        QCOMPARE(box.text, kFailure);
        QCOMPARE(box.informativeText,
                 QString("Образ начинается с 0x08004000, но базовый адрес устройства 0x00008000."));
        QCOMPARE(sim.report().commandCount(OTA_CMD_ERASE), uint64_t(0));
    }
}

void tst_Upgrade::unplugThenReopen() {
    const QString link = dir.filePath("ttyKELMORO");
    const QByteArray image = makeImage(20000);
    {
        devsim::SimOptions options;
        options.linkPath = link.toStdString();
        options.unplugAfter = 12;  // mid-write
        devsim::DeviceSimulator sim(options);
        QVERIFY(sim.start());
        QVERIFY(openPort(link));
        QSignalSpy portErrors(window->findChild<QSerialPort *>(), &QSerialPort::errorOccurred);
        QCOMPARE(runUpgrade(), kFailure);
        QVERIFY(sim.report().unplugged);
        // Closed before the notice: a port left open on a line that is gone
        // raises an error on every turn of the notice's event loop.
        QVERIFY2(portErrors.count() < 100, qPrintable(QString::number(portErrors.count())));
        QCOMPARE(otaState.uart_ota_state, uint8_t(8));
        // Ended by the hang-up itself: a wait run out logs its state first.
        QVERIFY(!log->containsPart("[log] uart_ota_state"));
        QVERIFY(log->containsPart("[log] fail ota stop 8"));
    }
    // The window closed the port that went away; the user plugs the device
    // back in and opens it again.
    QVERIFY(!port_opened);
    QCOMPARE(button("OpenClose_Bt")->text(), QString("Открыть порт"));
    QVERIFY(!button("OpenClose_Bt")->isChecked());
    devsim::SimOptions options;
    options.linkPath = link.toStdString();
    devsim::DeviceSimulator sim(options);
    QVERIFY(sim.start());
    // The machine's own ports may have been announced meanwhile: pick it again.
    QVERIFY(openPort(link));
    QCOMPARE(runUpgrade(), kSuccess);
    QVERIFY(sim.waitForReset(5000));
    QVERIFY2(sim.report().verified, sim.report().reason.c_str());
    const std::vector<uint8_t> flashed = sim.image();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flashed.data()), int(flashed.size())),
             image);
}

// A board with its own USB port leaves with its reset: the upgrade succeeded,
// and the port that went with it is closed without a second notice.
void tst_Upgrade::deviceLeavesAtItsReset() {
    const QByteArray image = makeImage(20000);  // 5 erases, 40 packets
    devsim::SimOptions options;
    options.unplugAfter = 48;  // the check command
    devsim::DeviceSimulator sim(options);
    QVERIFY(sim.start());
    QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
    QSignalSpy portErrors(window->findChild<QSerialPort *>(), &QSerialPort::errorOccurred);
    QCOMPARE(runUpgrade(), kSuccess);
    QVERIFY2(sim.report().verified, sim.report().reason.c_str());
    QTRY_VERIFY(sim.report().unplugged);
    QTRY_VERIFY(!port_opened);
    QVERIFY2(portErrors.count() < 100, qPrintable(QString::number(portErrors.count())));
    QCOMPARE(button("OpenClose_Bt")->text(), QString("Открыть порт"));
    QCOMPARE(button("burnButton")->text(), QString("Начать обновление"));
    QVERIFY(!waitUntil([&] { return !boxes->boxes().isEmpty(); }, 300));
}

// A port that goes away while nothing runs is closed, and the user is told:
// left open it would keep the window busy with a line that is gone.
void tst_Upgrade::unplugWhileIdle() {
    auto sim = std::make_unique<devsim::DeviceSimulator>();
    QVERIFY(sim->start());
    QVERIFY(openPort(QString::fromStdString(sim->slavePath())));
    sim.reset();
    QTRY_COMPARE_WITH_TIMEOUT(boxes->texts(), QStringList{"Порт закрылся: устройство отключено?"},
                              5000);
    boxes->take();
    QVERIFY(!port_opened);
    QCOMPARE(button("OpenClose_Bt")->text(), QString("Открыть порт"));
    QVERIFY(!button("OpenClose_Bt")->isChecked());
    QVERIFY(window->findChild<QWidget *>("serialBox")->isEnabled());
}

void tst_Upgrade::startRefused_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("cause");  // first line of the informative text

    QTest::newRow("neither file nor port") << "none" << false << kNoFile << "";
    QTest::newRow("file but no port") << "good" << false << kNoPort << "";
    // A chosen file that gave nothing to flash is named as refused, with why.
    QTest::newRow("empty file") << "empty" << true << kRefused << "Файл пуст.";
    QTest::newRow("named file failed to load")
        << "missing" << true << kRefused << "Файл не существует.";
    QTest::newRow("ELF file") << "elf" << true << kRefused
                              << "Это файл ELF, а не образ прошивки. "
                                 "Сделайте двоичный файл командой "
                                 "objcopy -O binary или файл HEX "
                                 "командой objcopy -O ihex.";
    QTest::newRow("HEX file with a bad line")
        << "badhex" << true << kRefused
        << "Строка 2 не является правильной записью, или её данные перекрывают предыдущие.";
}

void tst_Upgrade::startRefused() {
    QFETCH(QString, file);
    QFETCH(bool, portOpen);
    QFETCH(QString, notice);
    QFETCH(QString, cause);

    devsim::DeviceSimulator sim;
    QVERIFY(sim.start());
    const auto load = [&](const QString &name, const QByteArray &bytes) {
        firmware_path = dir.filePath(name);
        QFile f(firmware_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        openFileAndRead(firmware_path);
    };
    if (file == "elf") {
        load("fw.elf", QByteArray("\x7f"
                                  "ELF\x01\x01\x01",
                                  7) +
                           QByteArray(100, '\0'));
    } else if (file == "badhex") {
        load("fw.hex", ":0400000001020304F2\n:04000400AABBCCDD00\n:00000001FF\n");
    } else if (file == "good") {
        makeImage(100);
    } else if (file == "empty") {
        makeImage(0);
    } else if (file == "missing") {
        makeImage(100);
        firmware_path = dir.filePath("gone.bin");
        openFileAndRead(firmware_path);
    }
    if (portOpen) {
        QVERIFY(openPort(QString::fromStdString(sim.slavePath())));
    }
    button("burnButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes->texts(), QStringList{notice}, 5000);
    QCOMPARE(boxes->take().first().informativeText.section('\n', 0, 0), cause);
    QVERIFY(!otaState.ota_running);
    QCOMPARE(otaState.uart_ota_state, uint8_t(0));
    QCOMPARE(button("burnButton")->text(), QString("Начать обновление"));
    QTest::qWait(50);
    QCOMPARE(sim.report().commandsTotal, uint64_t(0));
}

void tst_Upgrade::packetLengthLog() {
    auto *box = window->findChild<QComboBox *>("comboBox");
    box->setCurrentIndex(1);
    QVERIFY(log->contains("OTA_LEN_MAX 64"));
    QCOMPARE(otaState.OTA_LEN_MAX, 64);
    box->setCurrentIndex(0);
    QVERIFY(log->contains("OTA_LEN_MAX 512"));
    QCOMPARE(otaState.OTA_LEN_MAX, 512);
}

QTEST_MAIN(tst_Upgrade)
#include "tst_upgrade.moc"
