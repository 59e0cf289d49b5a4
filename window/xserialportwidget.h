#pragma once
// The tool's one window: owns the serial port, the port watcher, the settings
// store, the translator and the upgrade timer, and carries every behaviour in
// its slots. The upgrade slots (indexes 0-5, 7, 10, 12) are adapters over the
// upgrade driver, in xserialportwidget_ota.cpp.

#include <QElapsedTimer>
#include <QSerialPort>
#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <cstdint>

#include "ota/otaprotocol.h"
#include "ota/otastate.h"

class OtaDriver;
struct OpenFailure;
class QMessageBox;
struct OtaFailure;
class QSerialPort;
class QTimer;
class SerialPortList;
class SettingsStore;
class TextFitter;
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

    // Port paths the system's enumeration does not list (pseudo-terminals,
    // links to them). They follow the announced names in the port box and
    // stay there through every announcement.
    void setExtraPorts(const QStringList &paths);

    // For the start button, when no image is ready to flash: shows why, if
    // the chosen file was refused, could not be read or is empty, and returns
    // true; returns false (showing nothing) when no file was chosen at all.
    bool explainMissingImage();

protected:
    // Asks first while an upgrade runs: closing stops it half-written.
    void closeEvent(QCloseEvent *event) override;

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
    void showNotice(const QString &text, const QString &informative = QString());
    // A cause (a source text) in the current language, its line filled in.
    QString causeText(const QString &cause) const;
    // The loaded image's format for the file button's details.
    QString formatText() const;
    // Why an upgrade ended, in the current language.
    QString failureText(const OtaFailure &failure) const;
    QString openFailureText(const OpenFailure &failure, const QString &portError) const;
    // The refusal notice, with the cause (a source text, translated here) and
    // the file's path as its informative text.
    void showRefusal(const QString &cause);
    // Source text of why no image from firmware_path is ready; empty when one
    // is, or when no file is chosen.
    QString imageCause() const;
    void showUpgradeIdle();
    void setUpDriver();
    void tearDownDriver();
    // Ends a running upgrade without its notice: the user chose to close.
    void stopUpgradeQuietly();
    // The port closed and the controls as they are with no port open.
    void showPortClosed();
    void closeLostPort();  // the line went away under the open port
    void onPortLost(QSerialPort::SerialPortError error);
    // Texts that follow the state rather than the form: the open/close and
    // start buttons, the file button's details. Run after every retranslation.
    void applyStateTexts();
    void fillPortBox();

    QSerialPort *serialPort;
    SerialPortList *portList;
    SettingsStore *settings;
    QTranslator translator;
    QTimer *otatimer;
    XSerialPortWidgetForm *ui;
    OtaDriver *driver = nullptr;  // the upgrade loop over otaState, serialPort and otatimer
    bool quietEnd = false;        // the upgrade is being ended with no notice
    QMessageBox *closeQuestion = nullptr;  // asked on closing during an upgrade
    // Since the last upgrade's success notice was closed; not valid after a
    // failure, a start or a press of the open/close button. A device with its
    // own USB port leaves at its reset, soon after.
    QElapsedTimer upgradedAt;
    QStringList announcedPorts;
    QStringList extraPorts;
    TextFitter *fitter;
};
