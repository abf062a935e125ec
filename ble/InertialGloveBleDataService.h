#pragma once
// The Bluetooth LE data service, published to QML as "InertialGloveBleData".
// Connects to one glove, subscribes to its Nordic UART service (NUS), cuts
// the notifications into data frames with the BLE data stream parser and
// publishes the newest frame (at most every 200 ms) and the running
// statistics. It pauses and resumes the glove's 100 Hz stream, asks for raw
// IMU output, measures the link's round trip and records it to CSV.
//
// Where its members live: this file keeps the properties, the status texts,
// the device list, the statistics, the stream control and the round trip
// with its recording; the glove chosen is a BleDeviceChoice, so that a page
// made anew shows and connects to the glove the service chose or connected. The connect step and the writes to the glove are a
// GATT back end's, behind BleNusBackend.h: Qt Bluetooth's low-energy
// controller by default (QtNusBackend.*), the Windows GATT interface after
// setUseWinRtBackend(true) (WinGattNusBackend.*). Everything runs on the GUI
// thread; the Windows back end blocks it during its connect and writes, each
// wait bounded.

#include "ble/BleDeviceChoice.h"
#include "ble/BleNusBackend.h"
#include "ble/InertialGloveBleScanService.h"
#include "stream/AdcWireCsv.h"
#include "stream/BleDataStreamParser.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class QtNusBackend;
class WinGattNusBackend;

class InertialGloveBleDataService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    // The glove of the last link has gone (out of range, powered off): its
    // link dropped without being let go. Everything live about that link
    // (round trip, stream state) has fallen with it; true until the next
    // connect or disconnect.
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    // True from connectByAddress until the link is subscribed or the attempt
    // has failed; a page waits on this rather than on the status texts, which
    // repeat unchanged (and so unannounced) when an attempt fails again.
    Q_PROPERTY(bool connecting READ connecting NOTIFY connectingChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool bleModuleAvailable READ bleModuleAvailable CONSTANT)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    // The glove chosen, proposed or connected (BleDeviceChoice.h): what the
    // page shows in its box and title and what its "连接" connects to.
    Q_PROPERTY(BleDeviceChoice *deviceChoice READ deviceChoice CONSTANT)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    Q_PROPERTY(QString connectedDeviceName READ connectedDeviceName NOTIFY connectedDeviceNameChanged)
    Q_PROPERTY(double rttMs READ rttMs NOTIFY rttChanged)
    Q_PROPERTY(bool rttValid READ rttValid NOTIFY rttChanged)
    Q_PROPERTY(bool streamMuted READ streamMuted NOTIFY streamMutedChanged)
    Q_PROPERTY(QString rttCsvPath READ rttCsvPath NOTIFY rttCsvChanged)
    Q_PROPERTY(QString rttCsvFileName READ rttCsvFileName NOTIFY rttCsvChanged)
    Q_PROPERTY(QString rttCsvStatusText READ rttCsvStatusText NOTIFY rttCsvChanged)
    Q_PROPERTY(bool rttCsvSaving READ rttCsvSaving NOTIFY rttCsvChanged)

public:
    static constexpr int kSnapshotMs = 200;       // newest frame published at most this often
    static constexpr int kTickMs = 1000;          // statistics and RTT ping while streaming
    static constexpr int kMutedTickMs = 200;      // the same while the stream is paused
    static constexpr int kRawImuRequests = 10;    // 0x6D written this many times after subscribing
    // The longest the Windows back end waits for one Windows operation, ms.
    static constexpr int kWinRtOperationTimeoutMs = 10000;
    // The longest it waits for one write to the glove, ms.
    static constexpr int kWinRtWriteTimeoutMs = 2000;

    explicit InertialGloveBleDataService(QObject *parent = nullptr);
    ~InertialGloveBleDataService() override;

    void setScanService(InertialGloveBleScanService *scanService);
    InertialGloveBleScanService *scanService() const { return m_scanService; }
    void setUseWinRtBackend(bool useWinRt) { m_useWinRt = useWinRt; }
    // The Windows back end's waits (ms, at least 1 each); tests shorten them.
    void setWinRtTimeouts(int operationMs, int writeMs);
    bool useWinRtBackend() const { return m_useWinRt; }
    bool writeNus(const QByteArray &bytes);

    bool connected() const { return m_connected; }
    bool connecting() const { return m_connecting; }
    bool deviceGone() const { return m_deviceGone; }
    QString statusText() const { return m_statusText; }
    bool bleModuleAvailable() const { return true; }
    QVariantList devices() const { return m_devices; }
    BleDeviceChoice *deviceChoice() { return &m_choice; }
    bool scanning() const { return m_scanning; }
    QString connectedDeviceName() const { return m_connectedDeviceName; }
    double rttMs() const { return m_rttMs; }
    bool rttValid() const { return m_rttValid; }
    bool streamMuted() const { return m_streamMuted; }
    QString rttCsvPath() const { return m_rttCsvPath; }
    QString rttCsvFileName() const;
    QString rttCsvStatusText() const { return m_rttCsvStatusText; }
    bool rttCsvSaving() const { return m_rttCsvSaving; }
    int tickIntervalMs() const { return m_tickTimer.interval(); }
    bool tickActive() const { return m_tickTimer.isActive(); }

    // A BleFrameSnapshot and a BleStreamStats.
    static QVariantMap frameToVariantMap(const BleDataFrame &frame);
    QVariantMap statsToVariantMap() const;
    static QString defaultRttCsvPath();

    // The RTT ping: "RTTP" and the host time in microseconds, little-endian.
    static QByteArray rttPing(quint64 timeUs);

signals:
    void connectedChanged();
    void connectingChanged();
    void deviceGoneChanged();
    void statusTextChanged();
    void devicesChanged();
    void scanningChanged();
    void connectedDeviceNameChanged();
    void frameUpdated(const QVariantMap &frame);
    void statsUpdated(const QVariantMap &stats);
    void logLineAdded(const QString &line);
    void rttChanged();
    void streamMutedChanged();
    void rttCsvChanged();

public slots:
    void onGattBytes(const QByteArray &bytes);
    void onScanDevicesChanged();
    void emitUiSnapshot(bool force = false);
    void emitStats();
    void sendRttPing();

public:
    Q_INVOKABLE void startScan();
    Q_INVOKABLE void stopScan();
    Q_INVOKABLE void connectByAddress(const QString &address);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE void resetStats();
    Q_INVOKABLE bool setStreamMuted(bool muted);
    Q_INVOKABLE bool chooseRttCsvFile();
    Q_INVOKABLE bool startRttCsvSave();
    Q_INVOKABLE void stopRttCsvSave();
    // What the service holds of the last link: the newest frame (empty
    // before the first) and the statistics, as frameUpdated and
    // statsUpdated last carried them or will carry them next. A page made
    // anew shows these until the next of those signals.
    Q_INVOKABLE QVariantMap latestFrame() const { return m_snapshot; }
    Q_INVOKABLE QVariantMap latestStats() const { return statsToVariantMap(); }

private:
    // The first entry of the list whose "address" equals the text, ignoring
    // case; empty when there is none.
    QVariantMap findDeviceEntry(const QString &address) const;
    void connectBackend(BleNusBackend *backend);
    // The back ends' ends of a connect and of a link.
    void onSubscribed(const QString &deviceName, const QString &status);
    void onLinkLost();

    void requestRawImuMode();
    void applyStreamMuted(bool muted);
    void publishSnapshot();
    void resetRttState();
    void handleRttEcho(const QByteArray &bytes);
    void appendRttCsvRow(double rttMs, quint64 arrivalUs);
    // A write failed (the file is closed): the recording ends and says so.
    void failRttCsv();

    void setConnected(bool connected);
    void setConnecting(bool connecting);
    // The choice is locked while a link is held or being made.
    void lockChoiceToTheLink();
    void setDeviceGone(bool gone);
    void failConnect(const QString &status);
    void setStatusText(const QString &text);
    void setConnectedDeviceName(const QString &name);
    void setRttCsvStatusText(const QString &text);

    QPointer<InertialGloveBleScanService> m_scanService;
    QMetaObject::Connection m_scanDevicesConnection;
    QMetaObject::Connection m_scanScanningConnection;

    bool m_useWinRt = false;
    std::unique_ptr<QtNusBackend> m_qtBackend;
    std::unique_ptr<WinGattNusBackend> m_winGattBackend;
    BleNusBackend *m_backend = nullptr; // the one of the last connect

    bool m_connected = false;
    bool m_connecting = false;
    bool m_deviceGone = false;
    bool m_releasingForNewAttempt = false;
    bool m_scanning = false;
    QString m_statusText;
    QString m_connectedDeviceName;
    QVariantList m_devices;
    BleDeviceChoice m_choice;

    BleDataStreamParser m_parser;
    QVariantMap m_snapshot;
    bool m_publishPending = false;
    QTimer m_snapshotTimer;
    QTimer m_tickTimer;
    quint64 m_frameCounter = 0;

    bool m_rttValid = false;
    double m_rttMs = 0.0;
    quint64 m_pingValue = 0;
    bool m_pingOutstanding = false;
    quint64 m_rttSuccessCount = 0;
    quint64 m_rttTimeoutCount = 0;
    bool m_streamMuted = false;

    AdcCsvFile m_rttCsvFile;
    QString m_rttCsvPath;
    QString m_rttCsvStatusText;
    bool m_rttCsvSaving = false;
    quint64 m_rttCsvStartUs = 0;
};
