// The upgrade slots of the window: thin adapters over the upgrade driver,
// which runs on the process-wide state, the window's port and its timer.

#include <QDebug>
#include <QSerialPort>
#include <QTimer>

#include "ota/otaengine.h"
#include "ota/otastate.h"
#include "serial/otadriver.h"
#include "window/firmwarefile.h"
#include "window/xserialportwidget.h"
#include "form/xserialportwidgetform.h"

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
            [this](OtaDriver::Outcome outcome, const OtaFailure &) {
                showNotice(outcome == OtaDriver::Outcome::Success ? tr("升级成功了")
                                                                  : tr("升级失败"));
            });
    connect(driver, &OtaDriver::finished, this, [this] { showUpgradeIdle(); });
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

// The buttons as they are while no upgrade runs, and the running flag cleared.
void XSerialPortWidget::showUpgradeIdle() {
    otaState.ota_running = 0;
    ui->burnButton->setText(tr("开始升级"));
    ui->burnButton->setStyleSheet(kIdleStyle);
    ui->burnFileButton->setEnabled(true);
    ui->comboBox->setEnabled(true);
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
    // An empty image is either an empty file or one that failed to load:
    // nothing worth flashing either way.
    if (firmware_path.isEmpty() || otaState.firmwareImage.isEmpty()) {
        showNotice(tr("您还没有选择升级文件！"));
        return;
    }
    if (!port_opened) {
        showNotice(tr("您还没有打开串口！"));
        return;
    }
    otaState.ota_running = 1;
    ui->eraseProgressBar->setValue(0);
    ui->writeProgressBar->setValue(0);
    ui->burnButton->setText(tr("停止升级"));
    ui->burnButton->setStyleSheet(kRunningStyle);
    ui->burnFileButton->setEnabled(false);
    // The packet arithmetic holds only while the length stays the same.
    ui->comboBox->setEnabled(false);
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
