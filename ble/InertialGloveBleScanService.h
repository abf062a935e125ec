#pragma once
// The Bluetooth LE scan service, published to QML as "InertialGloveBleScan":
// finds devices with the discovery agent (low-energy method, 15 s) and keeps
// the list of what it found, one entry per address in order of first
// appearance. Discoveries are merged at most once per 200 ms, so the list and
// its followers (the data service) change once per burst of advertisements.
// GUI thread only.

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

class BleDiscoveryAgent;

class InertialGloveBleScanService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(bool bleModuleAvailable READ bleModuleAvailable CONSTANT)

public:
    static constexpr int kLowEnergyDiscoveryTimeoutMs = 15000;
    static constexpr int kCoalesceMs = 200;
    // The status of a scan that ended with an error: this, then the agent's text.
    static constexpr const char *kScanErrorPrefix = "扫描错误：";

    explicit InertialGloveBleScanService(QObject *parent = nullptr);
    ~InertialGloveBleScanService() override;

    bool scanning() const { return m_scanning; }
    QString statusText() const { return m_statusText; }
    QVariantList devices() const { return m_devices; }
    // Whether the last scan ended with an error (its status then starts with
    // kScanErrorPrefix); false again once a scan starts.
    bool lastScanFailed() const { return m_lastScanFailed; }
    bool bleModuleAvailable() const { return true; }

    // A BleDeviceEntry: "name" ("(no name)" when empty), "address", "rssi",
    // "_qtDeviceInfo" (the record itself) and "uuids" (braced, ", "-joined).
    static QVariantMap deviceToVariantMap(const QBluetoothDeviceInfo &info);

signals:
    void scanningChanged();
    void statusTextChanged();
    void devicesChanged();

public:
    Q_INVOKABLE void startScan();
    Q_INVOKABLE void stopScan();
    Q_INVOKABLE void clearDevices();

private:
    void queueDiscoveredDevice(const QBluetoothDeviceInfo &info);
    void flushPendingDevices();
    // failed: the scan ended with the agent's error.
    void endScan(const QString &status, bool failed = false);
    void setScanning(bool scanning);
    void setStatusText(const QString &text);

    BleDiscoveryAgent *m_agent = nullptr;
    bool m_scanning = false;
    bool m_lastScanFailed = false;
    QString m_statusText;
    QVariantList m_devices;
    QHash<QString, QVariantMap> m_pending; // address text -> entry, not yet merged
    QTimer m_coalesceTimer;
};
