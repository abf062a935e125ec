#pragma once
// The production hardware test of the glove's main board, published to QML
// as "Q9HardwareTest". It drives the board's test firmware with AT command
// lines over the USB serial port (owner key "Q9HardwareTest", 921600 baud),
// reads its one-line "Q9HW," replies, judges each against fixed limits and
// fills the item table; a run ends with "PASS" or "FAIL" and the table can be
// written to a CSV report.
//
// Mode 0 tests the bare board step by step (items A1..A11); mode 1 tests the
// assembled glove: its MAG_HAND stream is collected for collectMs and judged
// (B1..B4), then version, local and finger IMUs and fault code (B6..B8).
// A glove that goes away while the port is open is told once ("ERR: 设备已断开")
// and ends a run at once, its items under way failed, not timed out.
// Everything runs on the GUI thread. Its status, running flag and log are
// the ServiceState's; the log is written newest line first as
// "hh:mm:ss.zzz message" and keeps its first kLogLimit characters.

#include "foundation/ServiceState.h"
#include "link/SerialPortChoice.h"
#include "tools/GloveStreamCheck.h"
#include "tools/HardwareTestItems.h"

#include <QElapsedTimer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QVariantList>

class SerialTransport;

class Q9HardwareTestService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectionChanged)
    // The open port's device has gone (unplugged, hung up): the port stays
    // open but quiet until it is closed or opened again.
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    Q_PROPERTY(QStringList portOptions READ portOptions NOTIFY portOptionsChanged)
    // The port of the page's box: chosen there, or the one the last open used.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
    Q_PROPERTY(QString overallResult READ overallResult NOTIFY overallResultChanged)
    Q_PROPERTY(bool ledVisualConfirmed READ ledVisualConfirmed WRITE setLedVisualConfirmed NOTIFY
                   ledVisualConfirmedChanged)
    Q_PROPERTY(int expectSw READ expectSw WRITE setExpectSw NOTIFY expectChanged)
    Q_PROPERTY(int expectHw READ expectHw WRITE setExpectHw NOTIFY expectChanged)
    Q_PROPERTY(int testMode READ testMode WRITE setTestMode NOTIFY testModeChanged)
    Q_PROPERTY(double fps READ fps NOTIFY statsChanged)
    Q_PROPERTY(QString fingerRateText READ fingerRateText NOTIFY statsChanged)
    Q_PROPERTY(double energyLimitMv READ energyLimitMv WRITE setEnergyLimitMv NOTIFY limitsChanged)
    Q_PROPERTY(double fpsMin READ fpsMin WRITE setFpsMin NOTIFY limitsChanged)
    Q_PROPERTY(double fpsMax READ fpsMax WRITE setFpsMax NOTIFY limitsChanged)
    Q_PROPERTY(int collectMs READ collectMs WRITE setCollectMs NOTIFY limitsChanged)

public:
    static constexpr const char *kOwnerKey = "Q9HardwareTest";
    static constexpr int kBaudRate = 921600;
    static constexpr int kLogLimit = 20000; // characters of the log kept
    // Characters of an item's detail kept: it is the device's line, shown in
    // a cell of the page's table and written to the report.
    static constexpr int kDetailChars = 1024;

    // Waits of the steps, in ms.
    static constexpr int kFirmwareUpMs = 2500;  // before step 1: the test firmware comes up
    static constexpr int kStreamStopMs = 500;   // after the stream stop of step 1
    static constexpr int kPingMs = 2000;
    static constexpr int kReplyMs = 3000;       // clock, version, fault code
    static constexpr int kImuMs = 5000;
    static constexpr int kLedMs = 120000;       // the operator watches the LED
    static constexpr int kTxCanMs = 4000;
    static constexpr int kCollectTailMs = 500;  // after collectMs

    explicit Q9HardwareTestService(QObject *parent = nullptr);
    ~Q9HardwareTestService() override;

    bool connected() const;
    bool deviceGone() const { return m_deviceGone; }
    QStringList portOptions() const;
    SerialPortChoice *portChoice() { return &m_portChoice; }
    QVariantList items() const { return HardwareTestItems::toVariantList(m_items); }
    const QList<HardwareTestItem> &itemList() const { return m_items; }
    QString overallResult() const { return m_overallResult; }
    bool ledVisualConfirmed() const { return m_ledVisualConfirmed; }
    int expectSw() const { return m_expectSw; }
    int expectHw() const { return m_expectHw; }
    int testMode() const { return m_testMode; }
    double fps() const { return m_fps; }
    QString fingerRateText() const { return m_fingerRateText; }
    double energyLimitMv() const { return m_energyLimitMv; }
    double fpsMin() const { return m_fpsMin; }
    double fpsMax() const { return m_fpsMax; }
    int collectMs() const { return m_collectMs; }
    // The step of the active run (0 when none).
    int step() const { return m_step; }

    void setLedVisualConfirmed(bool confirmed);
    void setExpectSw(int value);
    void setExpectHw(int value);
    void setTestMode(int mode);
    void setEnergyLimitMv(double value);
    void setFpsMin(double value);
    void setFpsMax(double value);
    void setCollectMs(int value);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE void openPort(const QString &portName);
    Q_INVOKABLE void closePort();
    Q_INVOKABLE void startTest();
    Q_INVOKABLE void stopTest();
    // Writes the report; the outcome is the log line "导出 <path>" or "导出失败".
    Q_INVOKABLE void exportCsv(const QString &path);
    Q_INVOKABLE QString defaultCsvPath() const;

public slots:
    void onBytesReceived(const QByteArray &payload);
    void onStepTimeout();

signals:
    void connectionChanged();
    void deviceGoneChanged();
    void portOptionsChanged();
    void itemsChanged();
    void overallResultChanged();
    void ledVisualConfirmedChanged();
    void expectChanged();
    void testModeChanged();
    void statsChanged();
    void limitsChanged();

private:
    // Sends one whole line (CR LF included) and logs it.
    void sendLine(const QByteArray &line);
    // Sends the request "AT+Q9HW=<key>" of a step; the run takes replies of
    // that key from now on.
    void ask(const char *key);
    void rebuildItems();
    // The items back to untested, no verdict, no stream figures.
    void forgetResults();
    void setItemState(const QString &id, const QString &status, const QString &detail);
    void setItemVerdict(const QString &id, const HardwareTestVerdict &verdict);
    void startWait(int ms);
    void advanceStep();
    void handleReplyLine(const QString &line);
    void evaluateGloveStream();
    void finishTest();
    void setDeviceGone(bool gone);
    // The port's device has gone (told by the transport's error): a run
    // ends here, its items under way failed with text.
    void takeDeviceGone(const QString &text);

    SerialTransport *m_transport = nullptr;
    QTimer m_stepTimer;
    QByteArray m_lineBuffer;
    GloveStreamCheck m_streamCheck;
    QElapsedTimer m_collectClock;

    QList<HardwareTestItem> m_items;
    int m_step = 0;
    bool m_pingSent = false; // step 2's PING went out in this run
    // The keys this run has asked ("Q9HW,CLK", ...): a reply is taken only
    // for a request of the run's own. One of an earlier run (stopped while
    // it waited, or answered twice) names nothing of this run and decides
    // no step of it.
    QSet<QString> m_asked;
    bool m_deviceGone = false;
    QString m_overallResult;
    bool m_ledVisualConfirmed = false;
    int m_expectSw = 251351;
    int m_expectHw = 800001;
    int m_testMode = 0;
    double m_fps = 0.0;
    QString m_fingerRateText;
    double m_energyLimitMv = 50.0;
    double m_fpsMin = 119.0;
    double m_fpsMax = 121.0;
    int m_collectMs = 10000;
    SerialPortChoice m_portChoice;
};
