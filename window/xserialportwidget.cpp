#include "window/xserialportwidget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QStyle>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPort>
#include <QSpacerItem>
#include <QTimer>
#include <cctype>
#include <climits>

#include "form/xserialportwidgetform.h"
#include "serial/otadriver.h"
#include "serial/portselect.h"
#include "serial/serialline.h"
#include "serial/serialportlist.h"
#include "window/firmwarefile.h"
#include "window/settingsstore.h"
#include "window/textfit.h"

bool port_opened = false;

namespace {
constexpr int kPortPollMs = 200;
// How long after an upgrade's success its device may still go with its reset.
constexpr qint64 kDeviceResetMs = 10000;
// A notice with a cause is at least this many average characters wide.
constexpr int kNoticeMinChars = 44;
const char kRussianCatalogue[] = ":/translations/qt_ru.qm";
const char kEnglishCatalogue[] = ":/translations/qt_en.qm";
const char kSettingsGroup[] = "setting";
const char kBurnFileKey[] = "burnFile";
const char kRunningStyle[] = "color:rgb(0,0,255);";
const char kEmptyFileCause[] = QT_TRANSLATE_NOOP("XSerialPortWidget", "文件是空的。");
}  // namespace

XSerialPortWidget::XSerialPortWidget(QWidget *parent)
    : QWidget(parent),
      serialPort(nullptr),
      portList(nullptr),
      settings(nullptr),
      translator(),
      otatimer(nullptr),
      ui(nullptr),
      fitter(nullptr) {
    ui = new XSerialPortWidgetForm;
    ui->setupUi(this);
    setWindowTitle("Kelmoro");

    serialPort = new QSerialPort(this);
    connect(serialPort, SIGNAL(readyRead()), this, SLOT(serialPortReadReady()), Qt::AutoConnection);
    connect(serialPort, &QSerialPort::errorOccurred, this, &XSerialPortWidget::onPortLost);
    connect(ui->Serial_Cb, &QComboBox::currentTextChanged, ui->Serial_Cb,
            &QWidget::setToolTip);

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
    // Every text the user reads, the file name and the port names excepted:
    // fileLabel is 7 pt already and holds whatever name the user picked, and
    // a port's name is as long as the system makes it (a by-id path would
    // shrink every name in the box and still not fit); it gets a list as wide
    // as its longest name and its whole name as the box's tool tip.
    fitter = new TextFitter(this);
    const QList<QWidget *> fitted{
        ui->burnButton, ui->burnFileButton, ui->languageComboBox, ui->OpenClose_Bt, ui->Stop_Cb,
        ui->Date_Cb,    ui->Serial_Lb,      ui->Date_Lb,          ui->Baud_Cb,      ui->Stop_Lb,
        ui->Parity_Cb,  ui->Parity_Lb,      ui->Baud_Lb,          ui->Serial_Lb_2,  ui->comboBox,
        ui->label_earse, ui->label_write};
    for (QWidget *w : fitted) {
        fitter->watch(w);
    }

    ui->retranslateUi(this);
    ui->fileLabel->setText(displayName);
    applyStateTexts();
}

XSerialPortWidget::~XSerialPortWidget() {
    qDebug() << "退出界面";
    tearDownDriver();
    // The watcher and the settings store have no parent: they go with the
    // window, so a window that is gone polls no ports.
    delete portList;
    delete settings;
    delete ui;
}

void XSerialPortWidget::closeEvent(QCloseEvent *event) {
    if (!otaState.ota_running) {
        QWidget::closeEvent(event);
        return;
    }
    QMessageBox box(QMessageBox::Warning, tr("提示"), tr("升级正在进行。"), QMessageBox::NoButton,
                    this);
    box.setInformativeText(tr("关闭窗口会停止升级，设备上的固件只写入了一部分。"));
    QPushButton *close = box.addButton(tr("停止并关闭"), QMessageBox::DestructiveRole);
    QPushButton *keep = box.addButton(tr("继续升级"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    closeQuestion = &box;
    box.exec();
    closeQuestion = nullptr;
    // An upgrade that ended while the question was open took it away: its
    // notice has been read, and the window closes as the user asked.
    if (box.clickedButton() != close && otaState.ota_running) {
        event->ignore();
        return;
    }
    if (otaState.ota_running) {
        stopUpgradeQuietly();
    }
    QWidget::closeEvent(event);
}

void XSerialPortWidget::applyStateTexts() {
    if (port_opened) {
        ui->OpenClose_Bt->setText(tr("关闭串口"));
    }
    if (otaState.ota_running) {
        ui->burnButton->setText(tr("停止升级"));
        ui->burnButton->setStyleSheet(kRunningStyle);
    }

    QString details;
    if (!firmware_path.isEmpty()) {
        const QString path = QDir::toNativeSeparators(QFileInfo(firmware_path).absoluteFilePath());
        const QString cause = imageCause();
        if (!cause.isEmpty()) {
            details = tr("%1\n未加载：%2").arg(path, causeText(cause));
        } else {
            details = tr("%1\n大小：%2 字节\n格式：%3\n校验值：%4")
                          .arg(path)
                          .arg(otaState.firmwareImage.size())
                          .arg(formatText())
                          .arg(QString::asprintf("0x%08X", firmware_details.checkValue));
        }
    }
    ui->burnFileButton->setToolTip(details);

    fitter->fitAll();
}

void XSerialPortWidget::showRefusal(const QString &cause) {
    QMessageBox box(QMessageBox::Information, tr("提示"),
                    tr("固件文件无效：不是普通文件，或大小达到16 MiB！"), QMessageBox::Ok, this);
    box.setInformativeText(causeText(cause) + "\n" + QDir::toNativeSeparators(firmware_path));
    box.exec();
}

QString XSerialPortWidget::causeText(const QString &cause) const {
    QString text = tr(cause.toUtf8().constData());
    // Only the bad-record cause names a line.
    return text.contains(QLatin1String("%1")) ? text.arg(firmware_details.refusalLine) : text;
}

QString XSerialPortWidget::formatText() const {
    QString name;
    switch (firmware_details.format) {
        case firmware::Format::IntelHex:
            name = QStringLiteral("Intel HEX");
            break;
        case firmware::Format::SRecord:
            name = QStringLiteral("S-record");
            break;
        default:
            return tr("二进制");
    }
    return tr("%1，起始地址 %2").arg(name, QString::asprintf("0x%08X", firmware_details.address));
}

QString XSerialPortWidget::imageCause() const {
    if (firmware_path.isEmpty()) {
        return QString();
    }
    if (firmware_details.cause != FirmwareCause::None) {
        return QString::fromUtf8(firmwareCauseSource(firmware_details.cause));
    }
    // Loaded, but there is nothing to flash.
    return otaState.firmwareImage.isEmpty() ? QString(kEmptyFileCause) : QString();
}

bool XSerialPortWidget::explainMissingImage() {
    const QString cause = imageCause();
    if (cause.isEmpty()) {
        return false;
    }
    showRefusal(cause);
    return true;
}

void XSerialPortWidget::setExtraPorts(const QStringList &paths) {
    extraPorts = paths;
    extraPorts.removeDuplicates();
    fillPortBox();
}

void XSerialPortWidget::fillPortBox() {
    // A box that jumped to its first port whenever an adapter was plugged in
    // elsewhere would have the user open, and flash, another device: the
    // chosen port stays chosen while it is listed.
    const QString chosen = ui->Serial_Cb->currentText();
    ui->Serial_Cb->clear();
    ui->Serial_Cb->addItems(announcedPorts);
    for (const QString &path : extraPorts) {
        if (!announcedPorts.contains(path)) {
            ui->Serial_Cb->addItem(path);
        }
    }
    const int again = chosen.isEmpty() ? -1 : ui->Serial_Cb->findText(chosen);
    if (again > 0) {
        ui->Serial_Cb->setCurrentIndex(again);
    }
    // Measured from the names: a list never shown has no size hints yet.
    QAbstractItemView *list = ui->Serial_Cb->view();
    int widest = 0;
    for (int i = 0; i < ui->Serial_Cb->count(); ++i) {
        widest = qMax(widest, list->fontMetrics().horizontalAdvance(ui->Serial_Cb->itemText(i)));
    }
    const QStyle *style = list->style();
    list->setMinimumWidth(widest + 2 * list->frameWidth() +
                          4 * style->pixelMetric(QStyle::PM_FocusFrameHMargin) +
                          style->pixelMetric(QStyle::PM_ScrollBarExtent));
}

void XSerialPortWidget::showNotice(const QString &text, const QString &informative) {
    if (!informative.isEmpty()) {
        QMessageBox box(QMessageBox::Information, tr("提示"), text, QMessageBox::Ok, this);
        box.setInformativeText(informative);
        // The box takes its width from the short headline, and a cause of a
        // line or two would wrap into a narrow column of four.
        if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
            const int width = box.fontMetrics().averageCharWidth() * kNoticeMinChars;
            grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                          grid->rowCount(), 0, 1, grid->columnCount());
        }
        box.exec();
        return;
    }
    QMessageBox::information(this, tr("提示"), text, QMessageBox::Ok);
}

void XSerialPortWidget::onNewPortList(QStringList portName) {
    announcedPorts = portName;
    fillPortBox();
}

void XSerialPortWidget::showPortClosed() {
    port_opened = false;
    serialPort->close();
    ui->OpenClose_Bt->setText(tr("打开串口"));
    ui->OpenClose_Icon->setEnabled(false);
    ui->serialBox->setEnabled(true);
}

void XSerialPortWidget::onPortLost(QSerialPort::SerialPortError error) {
    // A line that went away (an adapter pulled, a simulator ended) keeps
    // waking the port with nothing to read: close it, as the user would, and
    // say so. A running upgrade ends first, by the driver, with its own notice;
    // while that notice waits (a device that left at its reset, after the
    // success notice came up), the port is closed without a second one.
    if ((error != QSerialPort::ResourceError && error != QSerialPort::ReadError) || !port_opened) {
        return;
    }
    if (otaState.ota_running && !driver->isEnding()) {
        return;
    }
    closeLostPort();
    // A board with its own USB port leaves with the reset that ends its
    // upgrade: that is no news, whether or not the success notice is still up.
    const bool leftAtItsReset = upgradedAt.isValid() && upgradedAt.elapsed() < kDeviceResetMs;
    if (!otaState.ota_running && !leftAtItsReset) {
        showNotice(tr("串口已关闭：设备被拔出了吗？"));
    }
}

void XSerialPortWidget::closeLostPort() {
    showPortClosed();
    // Nobody pressed the button: its pressed look goes with the port.
    ui->OpenClose_Bt->setChecked(false);
}

void XSerialPortWidget::on_OpenClose_Bt_clicked(bool checked) {
    Q_UNUSED(checked);
    qDebug("FUNC[%s]: %d checked :%d", "on_OpenClose_Bt_clicked", __LINE__, port_opened ? 1 : 0);
    upgradedAt.invalidate();
    if (port_opened) {
        showPortClosed();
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
    // The click pressed it in; left so, the look would read "open" now and
    // the wrong way round after the next open.
    ui->OpenClose_Bt->setChecked(false);
    // The notice says why, as the flasher does: a technician can act on
    // "in use" or "no permission", not on "failed".
    QString why;
    if (!baud.ok) {
        why = tr("“%1”不是有效的波特率。").arg(ui->Baud_Cb->currentText());
    } else if (line.portName.isEmpty()) {
        why = tr("没有选择串口。");
    } else {
        why = openFailureText(classifyOpenFailure(line.portName, serialPort->error()),
                              serialPort->errorString());
    }
    showNotice(tr("打开串口失败！"), why);
}

QString XSerialPortWidget::openFailureText(const OpenFailure &f, const QString &portError) const {
    switch (f.kind) {
        case OpenFailure::Kind::NoSuchPort:
            return tr("该串口不存在。");
        case OpenFailure::Kind::RegularFile:
            return tr("这是一个文件，不是串口。");
        case OpenFailure::Kind::InUse:
            return tr("该串口正被另一个程序使用：请先在那里关闭它。");
        case OpenFailure::Kind::GroupPermission:
            return tr("没有打开该串口的权限：它属于“%1”组。请把您的用户加入该组，然后重新登录。")
                .arg(f.group);
        case OpenFailure::Kind::OwnerOnly:
            return tr("没有打开该串口的权限：只有其所有者“%1”可以打开它。").arg(f.owner);
        case OpenFailure::Kind::Other:
            break;
    }
    return tr("串口报告错误：%1").arg(portError);
}

QString XSerialPortWidget::selectBurnFile(const QString &oldPath, const QString &key) {
    QString start = "./";
    if (!oldPath.isEmpty()) {
        qDebug() << "old file path:" << oldPath;
        start = oldPath;
    }
    // The first entry as it always was; text formats and everything else after it.
    const QString filter = tr("文档") + "(*.bin *dat);;" + tr("HEX 与 S-record 文件") +
                           " (*.hex *.ihex *.srec *.s19 *.mot);;" + tr("所有文件") + " (*)";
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
    const FirmwareLoad result = openFileAndRead(firmware_path);
    applyStateTexts();
    if (result == FirmwareLoad::Refused) {
        showRefusal(imageCause());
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
    applyStateTexts();
}
