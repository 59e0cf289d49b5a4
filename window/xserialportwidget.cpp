#include "window/xserialportwidget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QSerialPort>
#include <QTimer>
#include <cctype>
#include <climits>

#include "form/xserialportwidgetform.h"
#include "serial/serialline.h"
#include "serial/serialportlist.h"
#include "window/firmwarefile.h"
#include "window/settingsstore.h"

bool port_opened = false;

namespace {
constexpr int kPortPollMs = 200;
const char kRussianCatalogue[] = ":/translations/qt_ru.qm";
const char kEnglishCatalogue[] = ":/translations/qt_en.qm";
const char kSettingsGroup[] = "setting";
const char kBurnFileKey[] = "burnFile";
}  // namespace

XSerialPortWidget::XSerialPortWidget(QWidget *parent)
    : QWidget(parent),
      serialPort(nullptr),
      portList(nullptr),
      settings(nullptr),
      translator(),
      otatimer(nullptr),
      ui(nullptr) {
    ui = new XSerialPortWidgetForm;
    ui->setupUi(this);
    setWindowTitle("Kelmoro");

    serialPort = new QSerialPort(this);
    connect(serialPort, SIGNAL(readyRead()), this, SLOT(serialPortReadReady()), Qt::AutoConnection);

    portList = new SerialPortList(kPortPollMs);
    portList->start();
    connect(portList, SIGNAL(onNewSerialPort(QStringList)), this, SLOT(onNewPortList(QStringList)),
            Qt::AutoConnection);

    settings = new SettingsStore(QString());
    firmware_path = settings->value(kSettingsGroup, kBurnFileKey).toString();
    const QString displayName = getFilePathName(firmware_path);
    qDebug("读取固件信息");
    openFileAndRead(firmware_path);

    otatimer = new QTimer(this);
    connect(otatimer, SIGNAL(timeout()), this, SLOT(otatimer_timeout()), Qt::AutoConnection);
    setUpDriver();

    qDebug() << "初始化界面";

    if (translator.load(kRussianCatalogue, QString(), QString(), QString())) {
        QCoreApplication::installTranslator(&translator);
    }
    ui->retranslateUi(this);
    ui->fileLabel->setText(displayName);
}

XSerialPortWidget::~XSerialPortWidget() {
    qDebug() << "退出界面";
    // The watcher and the settings store have no parent: they go with the
    // window, so a window that is gone polls no ports.
    delete portList;
    delete settings;
    delete ui;
}

void XSerialPortWidget::showNotice(const QString &text) {
    QMessageBox::information(this, tr("提示"), text, QMessageBox::Ok);
}

void XSerialPortWidget::onNewPortList(QStringList portName) {
    ui->Serial_Cb->clear();
    ui->Serial_Cb->addItems(portName);
}

void XSerialPortWidget::on_OpenClose_Bt_clicked(bool checked) {
    Q_UNUSED(checked);
    qDebug("FUNC[%s]: %d checked :%d", "on_OpenClose_Bt_clicked", __LINE__, port_opened ? 1 : 0);
    if (port_opened) {
        port_opened = false;
        serialPort->close();
        ui->OpenClose_Bt->setText(tr("打开串口"));
        ui->OpenClose_Icon->setEnabled(false);
        ui->serialBox->setEnabled(true);
        return;
    }

    const BaudParse baud = parseBaudText(ui->Baud_Cb->currentText());
    qDebug("myBaudRate %d", baud.value);
    const int dataIndex = ui->Date_Cb->currentIndex();
    const int stopIndex = ui->Stop_Cb->currentIndex();
    const int parityIndex = ui->Parity_Cb->currentIndex();

    // A text that names no rate must not open the line at some other rate.
    const OtaLine line{ui->Serial_Cb->currentText(), baud.value, dataBitsForIndex(dataIndex),
                       stopBitsForIndex(stopIndex), parityForIndex(parityIndex)};
    const bool opened = baud.ok && openSerialLine(serialPort, line);

    if (opened) {
        port_opened = true;
        ui->OpenClose_Bt->setText(tr("关闭串口"));
        ui->OpenClose_Icon->setEnabled(true);
        ui->serialBox->setEnabled(false);
        return;
    }
    port_opened = false;
    ui->OpenClose_Icon->setEnabled(false);
    showNotice(tr("打开串口失败！"));
}

QString XSerialPortWidget::selectBurnFile(const QString &oldPath, const QString &key) {
    QString start = "./";
    if (!oldPath.isEmpty()) {
        qDebug() << "old file path:" << oldPath;
        start = oldPath;
    }
    const QString filter = tr("文档") + "(*.bin *dat);";
    const QString caption = tr("选择烧录文件");
    const QString path = QFileDialog::getOpenFileName(this, caption, start, filter);
    if (!path.isEmpty()) {
        settings->setValue(kSettingsGroup, key, path);
        qDebug() << "this is the file name " << path;
    } else {
        showNotice(tr("没有选择固件"));
    }
    return path;
}

void XSerialPortWidget::on_burnFileButton_clicked() {
    firmware_path = selectBurnFile(firmware_path, kBurnFileKey);
    ui->fileLabel->setText(getFilePathName(firmware_path));
    if (openFileAndRead(firmware_path) == FirmwareLoad::Refused) {
        showNotice(tr("固件文件无效：不是普通文件，或大小达到16 MiB！"));
    }
}

void XSerialPortWidget::on_languageComboBox_currentTextChanged(QString arg) {
    const QString path = arg == "English" ? kEnglishCatalogue : kRussianCatalogue;
    if (!QFile(path).exists()) {
        qDebug() << "ERROR: Translation file not exists !";
        return;
    }
    if (translator.load(path, QString(), QString(), QString())) {
        if (QCoreApplication::installTranslator(&translator)) {
            qDebug() << QString("Loaded " + path + " translation");
        }
    }
    ui->retranslateUi(this);
}
