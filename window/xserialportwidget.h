#pragma once
// The tool's one window: owns the serial port, the port watcher, the settings
// store, the translator and the upgrade timer, and carries every behaviour in
// its slots. The upgrade slots (indexes 0-5, 7, 10, 12) are adapters over the
// upgrade driver, in xserialportwidget_ota.cpp.

#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <cstdint>

#include "ota/otaprotocol.h"
#include "ota/otastate.h"

class OtaDriver;
class QSerialPort;
class QTimer;
class SerialPortList;
class SettingsStore;
class XSerialPortWidgetForm;

// True exactly while the window holds its serial port open.
extern bool port_opened;

// The upgrade state the window's slots share, alive from before main to
// process exit.
extern OtaState otaState;

class XSerialPortWidget : public QWidget {
    Q_OBJECT

public:
    explicit XSerialPortWidget(QWidget *parent = nullptr);
    ~XSerialPortWidget() override;

private slots:
    void ota_recv_cmd(uint8_t *data, uint16_t len);
    void ota_send_cmd(cmd_type command);
    void ota_start();
    void ota_stop(uint8_t status);
    uint32_t app_otas_crc_cal(uint32_t firmware_length);
    void otatimer_timeout();
    void onNewPortList(QStringList portName);
    void serialPortReadReady();
    void on_OpenClose_Bt_clicked(bool checked);
    void on_burnFileButton_clicked();
    void on_burnButton_clicked();
    void on_languageComboBox_currentTextChanged(QString arg);
    void on_comboBox_currentIndexChanged(int index);

private:
    QString selectBurnFile(const QString &oldPath, const QString &key);
    void showNotice(const QString &text);
    void showUpgradeIdle();
    void setUpDriver();

    QSerialPort *serialPort;
    SerialPortList *portList;
    SettingsStore *settings;
    QTranslator translator;
    QTimer *otatimer;
    XSerialPortWidgetForm *ui;
    OtaDriver *driver = nullptr;  // the upgrade loop over otaState, serialPort and otatimer
};
