// The upgrade slots of the window: thin adapters over the upgrade driver,
// which runs on the process-wide state, the window's port and its timer.

#include <QDebug>
#include <QMessageBox>
#include <QSerialPort>
#include <QTimer>

#include "form/xserialportwidgetform.h"
#include "ota/otaengine.h"
#include "ota/otastate.h"
#include "serial/otadriver.h"
#include "window/firmwarefile.h"
#include "window/xserialportwidget.h"

OtaState otaState;

namespace {
const char kIdleStyle[] = "color:rgb(0,0,0);";
const char kRunningStyle[] = "color:rgb(0,0,255);";
}  // namespace

void XSerialPortWidget::setUpDriver() {
    driver = new OtaDriver(otaState, this);
    driver->setDevice(serialPort);
    driver->setTimer(otatimer);
    connect(driver, &OtaDriver::eraseProgress, ui->eraseProgressBar, &QProgressBar::setValue);
    connect(driver, &OtaDriver::writeProgress, ui->writeProgressBar, &QProgressBar::setValue);
    connect(driver, &OtaDriver::ending, this,
            [this](OtaDriver::Outcome outcome, const OtaFailure &failure) {
                if (quietEnd) {
                    return;
                }
                // Whether to stop the upgrade is no longer a question: the
                // notice of its end stands alone.
                if (closeQuestion) {
                    closeQuestion->reject();
                }
                // The line is gone: closed before the notice, or the port
                // would wake without end while the notice waits.
                if (failure.kind == OtaFailure::Kind::PortClosed && port_opened) {
                    closeLostPort();
                }
                if (outcome == OtaDriver::Outcome::Success) {
                    showNotice(tr("升级成功了"));
                } else {
                    showNotice(tr("升级失败"), failureText(failure));
                }
            });
    connect(driver, &OtaDriver::finished, this,
            [this](OtaDriver::Outcome outcome, const OtaFailure &) {
                showUpgradeIdle();
                if (outcome == OtaDriver::Outcome::Success) {
                    upgradedAt.start();
                } else {
                    upgradedAt.invalidate();
                }
            });
}

void XSerialPortWidget::tearDownDriver() {
    // A window closed under a running upgrade ends it without a word: no
    // notice for a window that is gone, and nothing may reach its controls
    // once they are deleted, not even the port's close as it is destroyed.
    if (!driver) {
        return;
    }
    driver->disconnect();
    QObject::disconnect(serialPort, nullptr, driver, nullptr);
    driver->stop();
}

void XSerialPortWidget::stopUpgradeQuietly() {
    quietEnd = true;
    driver->stop();
    quietEnd = false;
}

void XSerialPortWidget::ota_send_cmd(cmd_type command) {
    driver->send(command);
}

void XSerialPortWidget::serialPortReadReady() {
    driver->readReply();
}

void XSerialPortWidget::ota_recv_cmd(uint8_t *data, uint16_t len) {
    driver->handleReply(data, len);
}

uint32_t XSerialPortWidget::app_otas_crc_cal(uint32_t firmware_length) {
    return ota::image_check_value(otaState.firmwareImage, firmware_length);
}

void XSerialPortWidget::ota_start() {
    driver->start();
}

void XSerialPortWidget::otatimer_timeout() {
    driver->tick();
}

QString XSerialPortWidget::failureText(const OtaFailure &f) const {
    QString command;
    switch (f.step) {
        case ota::StepAskBase:
            command = tr("基地址命令");
            break;
        case ota::StepAskVersion:
            command = tr("版本命令");
            break;
        case ota::StepErase:
            command = tr("第%1个扇区（共%2个）的擦除命令").arg(f.index).arg(f.total);
            break;
        case ota::StepWrite:
            command = tr("第%1个数据包（共%2个）").arg(f.index).arg(f.total);
            break;
        default:
            command = tr("最后一个命令");
            break;
    }
    switch (f.kind) {
        case OtaFailure::Kind::Stopped:
            return tr("升级已被用户停止。");
        case OtaFailure::Kind::PortClosed:
            return tr("串口已关闭：设备被拔出了吗？");
        case OtaFailure::Kind::PortError:
            return tr("串口报告错误：%1").arg(f.portError);
        case OtaFailure::Kind::BaseMismatch:
            return tr("映像从0x%1开始，但设备的基地址是0x%2。")
                .arg(f.imageBase, 8, 16, QLatin1Char('0'))
                .arg(f.deviceBase, 8, 16, QLatin1Char('0'));
        default:
            break;
    }
    QString text = tr("设备在%2毫秒内没有回应%1。").arg(command).arg(f.waitedMs);
    // A device that answered with the wrong code did answer: a wiring or
    // protocol fault, not a silent board.
    if (f.ignoredReplies > 0) {
        text += QLatin1Char('\n') + tr("其间忽略的意外回复：%1个。").arg(f.ignoredReplies);
        // Talk before the first answer: most often not the boot loader at all.
        if (f.step == ota::StepAskBase) {
            text += QLatin1Char('\n') + tr("设备发送的是别的数据：它是否仍在运行应用程序，或者波特率不同？");
        }
    }
    return text;
}

// The buttons as they are while no upgrade runs, and the running flag cleared.
void XSerialPortWidget::showUpgradeIdle() {
    otaState.ota_running = 0;
    ui->burnButton->setText(tr("开始升级"));
    ui->burnButton->setStyleSheet(kIdleStyle);
    ui->burnFileButton->setEnabled(true);
    ui->comboBox->setEnabled(true);
    // Closing the port under a running upgrade would end it as if the device had failed.
    ui->OpenClose_Bt->setEnabled(true);
}

void XSerialPortWidget::ota_stop(uint8_t status) {
    driver->end(status == ota::kStopSuccess ? OtaDriver::Outcome::Success
                                            : OtaDriver::Outcome::Failed);
}

void XSerialPortWidget::on_burnButton_clicked() {
    if (otaState.ota_running) {
        showUpgradeIdle();
        driver->stop();
        return;
    }
    // The file rebuilt since it was chosen is what the user means to flash,
    // not the bytes read back then.
    if (!firmware_path.isEmpty() && fileStamp(firmware_path) != firmware_details.fileStamp) {
        qDebug("file:%s changed since it was read; reading it again",
               qUtf8Printable(firmware_path));
        openFileAndRead(firmware_path);
        applyStateTexts();
    }
    // An empty image is either an empty file or one that failed to load:
    // nothing worth flashing either way.
    if (firmware_path.isEmpty() || otaState.firmwareImage.isEmpty()) {
        // A chosen file that gave no image says why, not that none was chosen.
        if (!explainMissingImage()) {
            showNotice(tr("您还没有选择升级文件！"));
        }
        return;
    }
    if (!port_opened) {
        showNotice(tr("您还没有打开串口！"));
        return;
    }
    otaState.ota_running = 1;
    upgradedAt.invalidate();
    ui->eraseProgressBar->setValue(0);
    ui->writeProgressBar->setValue(0);
    ui->burnButton->setText(tr("停止升级"));
    ui->burnButton->setStyleSheet(kRunningStyle);
    ui->burnFileButton->setEnabled(false);
    // The packet arithmetic holds only while the length stays the same.
    ui->comboBox->setEnabled(false);
    ui->OpenClose_Bt->setEnabled(false);
    // An image that says where it starts goes nowhere else.
    driver->requireBaseAddress(firmware_details.hasAddress, firmware_details.address);
    ota_start();
}

void XSerialPortWidget::on_comboBox_currentIndexChanged(int index) {
    if (index == 0) {
        otaState.OTA_LEN_MAX = ota::kPacketLenLong;
    } else if (index == 1) {
        otaState.OTA_LEN_MAX = ota::kPacketLenShort;
    }
    qDebug("OTA_LEN_MAX %d", otaState.OTA_LEN_MAX);
}
