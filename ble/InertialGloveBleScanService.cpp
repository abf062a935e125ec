/*
 * Scans for Bluetooth LE devices through a discovery agent made by the current back end and keeps
 * the devices found as a list of QVariantMaps. Each discovery becomes a map and is queued by
 * address; a single-shot timer later merges the whole queue into the list, so a burst of
 * discoveries costs one devicesChanged. A scan ends when the agent finishes, is canceled or
 * reports an error, and each of these flushes the queue, sets the status and only then clears
 * scanning.
 */
#include "ble/InertialGloveBleScanService.h"

#include "ble/BleSeams.h"

#include <QStringList>
#include <QUuid>

InertialGloveBleScanService::InertialGloveBleScanService(QObject *parent)
    : QObject(parent)
    , m_statusText(QStringLiteral("就绪，点击开始扫描"))
{
    // Lets the device info travel inside the entries' QVariant and through signal arguments.
    qRegisterMetaType<QBluetoothDeviceInfo>();
    // Single-shot: started by the first queued discovery, it fires once kCoalesceMs later however
    // many discoveries follow.
    m_coalesceTimer.setSingleShot(true);
    m_coalesceTimer.setInterval(kCoalesceMs);
    connect(&m_coalesceTimer, &QTimer::timeout, this, &InertialGloveBleScanService::flushPendingDevices);

    m_agent = BleBackends::current()->createDiscoveryAgent(this);
    m_agent->setLowEnergyDiscoveryTimeout(kLowEnergyDiscoveryTimeoutMs);
    connect(m_agent, &BleDiscoveryAgent::deviceDiscovered, this,
            &InertialGloveBleScanService::queueDiscoveredDevice);
    connect(m_agent, &BleDiscoveryAgent::finished, this, [this] { endScan(QStringLiteral("扫描已结束")); });
    connect(m_agent, &BleDiscoveryAgent::canceled, this, [this] { endScan(QStringLiteral("扫描已取消")); });
    connect(m_agent, &BleDiscoveryAgent::errorOccurred, this,
            [this] { endScan(QString::fromUtf8(kScanErrorPrefix) + m_agent->errorString(), true); });
}

InertialGloveBleScanService::~InertialGloveBleScanService() = default;

QVariantMap InertialGloveBleScanService::deviceToVariantMap(const QBluetoothDeviceInfo &info)
{
    QStringList uuids;
    const QList<QBluetoothUuid> serviceUuids = info.serviceUuids();
    for (const QBluetoothUuid &uuid : serviceUuids)
        uuids << uuid.toString();
    QVariantMap entry;
    entry.insert(QStringLiteral("name"), info.name().isEmpty() ? QStringLiteral("(no name)") : info.name());
    entry.insert(QStringLiteral("address"), info.address().toString());
    entry.insert(QStringLiteral("rssi"), int(info.rssi()));
    entry.insert(QStringLiteral("_qtDeviceInfo"), QVariant::fromValue(info));
    entry.insert(QStringLiteral("uuids"), uuids.join(QStringLiteral(", ")));
    return entry;
}

void InertialGloveBleScanService::startScan()
{
    if (m_scanning)
        m_agent->stop();
    // The queue is dropped too, so discoveries left over from an earlier scan never reach the
    // fresh list.
    m_coalesceTimer.stop();
    m_pending.clear();
    m_devices.clear();
    emit devicesChanged();
    m_lastScanFailed = false;
    setStatusText(QStringLiteral("正在扫描 BLE 设备..."));
    // Scanning before the agent starts: without an adapter, or with one
    // switched off, Qt reports the error inside start(), and that error must
    // end this scan rather than be overwritten by it.
    setScanning(true);
    m_agent->start();
}

void InertialGloveBleScanService::stopScan()
{
    if (m_agent && m_scanning)
        m_agent->stop();
}

void InertialGloveBleScanService::clearDevices()
{
    m_coalesceTimer.stop();
    m_pending.clear();
    // On an empty list the queue is still dropped, but no signal or status change follows.
    if (m_devices.isEmpty())
        return;
    m_devices.clear();
    emit devicesChanged();
    setStatusText(QStringLiteral("列表已清空"));
}

void InertialGloveBleScanService::queueDiscoveredDevice(const QBluetoothDeviceInfo &info)
{
    const QVariantMap entry = deviceToVariantMap(info);
    const QString address = entry.value(QStringLiteral("address")).toString();
    // The address is the merge key, so an entry without one can't be placed.
    if (address.isEmpty())
        return;
    // A device seen twice before the flush keeps only its newest entry, e.g. its latest rssi.
    m_pending.insert(address, entry);
    // Not restarted while running, so later discoveries don't push the flush back.
    if (!m_coalesceTimer.isActive())
        m_coalesceTimer.start();
}

void InertialGloveBleScanService::flushPendingDevices()
{
    bool merged = false;
    // With list [A] and queue {A', B}, A' replaces A at its position and B is appended: one
    // devicesChanged.
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        merged = true;
        bool replaced = false;
        for (QVariant &existing : m_devices) {
            if (existing.toMap().value(QStringLiteral("address")).toString() == it.key()) {
                existing = it.value();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            m_devices.append(it.value());
    }
    m_pending.clear();
    if (merged)
        emit devicesChanged();
}

void InertialGloveBleScanService::endScan(const QString &status, bool failed)
{
    // Devices queued just before the end reach the list before scanning turns false.
    flushPendingDevices();
    m_lastScanFailed = failed;
    // The status first: whoever follows `scanning` reads why the scan ended.
    setStatusText(status);
    setScanning(false);
}

void InertialGloveBleScanService::setScanning(bool scanning)
{
    if (m_scanning == scanning)
        return;
    m_scanning = scanning;
    emit scanningChanged();
}

void InertialGloveBleScanService::setStatusText(const QString &text)
{
    if (m_statusText == text)
        return;
    m_statusText = text;
    emit statusTextChanged();
}
