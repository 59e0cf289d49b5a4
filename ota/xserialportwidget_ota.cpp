// The upgrade slots of the window: thin adapters that apply the protocol core
// to the process-wide state, the form and the serial port.

#include <QDebug>
#include <QSerialPort>
#include <QTimer>

#include "firmwarefile.h"
#include "otaengine.h"
#include "otastate.h"
#include "replyburst.h"
#include "xserialportwidget.h"
#include "xserialportwidgetform.h"

namespace {
// Text colour of the burn button: black while idle, blue while an upgrade runs.
const char kIdleStyle[] = "color:rgb(0,0,0);";
const char kRunningStyle[] = "color:rgb(0,0,255);";
}  // namespace

// Same preparation as a session's send, but percentages go straight to the bars and no send time
// or reply count is kept.
void XSerialPortWidget::ota_send_cmd(cmd_type command) {
    const ota::SendResult sent = ota::prepare_send(otaState, command);
    if (sent.eraseProgress >= 0) {
        ui->eraseProgressBar->setValue(sent.eraseProgress);
    }
    if (sent.writeProgress >= 0) {
        ui->writeProgressBar->setValue(sent.writeProgress);
    }
    if (sent.length > 0) {
        serialPort->write(reinterpret_cast<const char *>(otaState.ota_send_buf), sent.length);
    }
}

void XSerialPortWidget::serialPortReadReady() {
    // readyRead is disconnected during the blocking burst read so bytes arriving in the wait do
    // not re-enter this slot; it is connected again before the reply is handled.
    disconnect(serialPort, SIGNAL(readyRead()), this, SLOT(serialPortReadReady()));
    const QByteArray burst = readReplyBurst(serialPort);
    connect(serialPort, SIGNAL(readyRead()), this, SLOT(serialPortReadReady()), Qt::AutoConnection);
    const uint16_t count = ota::store_burst(otaState, burst);
    ota_recv_cmd(otaState.ota_recv_buf, count);
}

void XSerialPortWidget::ota_recv_cmd(uint8_t *data, uint16_t len) {
    const ota::ReplyResult reply = ota::handle_reply(otaState, data, len);
    // Only a finished erase shows here, as a full erase bar; the write bar moves only when packets
    // are sent.
    if (reply.eraseDone) {
        ui->eraseProgressBar->setValue(100);
    }
}

// The check value is computed by the engine from the loaded image and the given length.
uint32_t XSerialPortWidget::app_otas_crc_cal(uint32_t firmware_length) {
    return ota::image_check_value(otaState.firmwareImage, firmware_length);
}

void XSerialPortWidget::ota_start() {
    ota::start(otaState);
    otatimer->start(ota::kTickMs);
}

// The same tick decision as a headless session, with both stop actions routed through ota_stop.
void XSerialPortWidget::otatimer_timeout() {
    const ota::TickResult tick = ota::decide_tick(otaState);
    switch (tick.action) {
        case ota::TickAction::Send:
            ota_send_cmd(static_cast<cmd_type>(tick.command));
            break;
        case ota::TickAction::StopSuccess:
            ota_stop(ota::kStopSuccess);
            break;
        case ota::TickAction::StopFailure:
            ota_stop(ota::kStopFailure);
            break;
        case ota::TickAction::None:
            break;
    }
}

// The buttons as they are while no upgrade runs, and the running flag cleared.
void XSerialPortWidget::showUpgradeIdle() {
    otaState.ota_running = 0;
    ui->burnButton->setText(tr("开始升级"));
    ui->burnButton->setStyleSheet(kIdleStyle);
    ui->burnFileButton->setEnabled(true);
    ui->comboBox->setEnabled(true);
}

// Shows the outcome in a notice and the log, returns the buttons to idle and lets the engine close
// the upgrade with the given status.
void XSerialPortWidget::ota_stop(uint8_t status) {
    if (status == ota::kStopSuccess) {
        qDebug("[log] success ota stop  %d\r\n", status);
        showNotice(tr("升级成功了"));
        showUpgradeIdle();
        ota::finish(otaState, status);
        otatimer->stop();
        return;
    }
    otatimer->stop();
    showNotice(tr("升级失败"));
    qDebug("[log] fail ota stop %d\r\n", status);
    showUpgradeIdle();
    ota::finish(otaState, status);
    otatimer->stop();
}

void XSerialPortWidget::on_burnButton_clicked() {
    // While an upgrade runs, the same button stops it, and the stop counts as a failure.
    if (otaState.ota_running) {
        showUpgradeIdle();
        ota_stop(ota::kStopFailure);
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
    // The running flag is set and both bars are zeroed before ota_start sets the timer going.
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
    // Index 0 selects the long packet length and index 1 the short one; any other index leaves the
    // length as it was.
    if (index == 0) {
        otaState.OTA_LEN_MAX = ota::kPacketLenLong;
    } else if (index == 1) {
        otaState.OTA_LEN_MAX = ota::kPacketLenShort;
    }
    qDebug("OTA_LEN_MAX %d", otaState.OTA_LEN_MAX);
}
