/*
 * Connects to a scanned glove through the central controller that the current seam makes, and is
 * driven by that controller's signals. A connection starts service discovery, each discovered
 * service is checked against NUS, and the end of discovery creates the NUS service object; that
 * object's detail discovery then leads to the TX subscription. Notifications go out as
 * bytesReceived, controller disconnects go out as linkLost, and controller or service errors go
 * out as failed. m_nusSeen carries the NUS sighting from serviceDiscovered to discoveryFinished,
 * and release clears it together with both objects.
 */
#include "ble/QtNusBackend.h"

#include "ble/BleSeams.h"

#include <QBluetoothDeviceInfo>

// Indexes a fixed table by the state number: 0..6 give the seven names in order (2 gives
// "Connected"), and any other value, negatives included, gives "Unknown".
QString QtNusBackend::controllerStateText(int state)
{
    static const char *const names[] = {"Unconnected", "Connecting", "Connected", "Discovering",
                                        "Discovered",  "Closing",    "Advertising"};
    return state >= 0 && state <= 6 ? QString::fromLatin1(names[state]) : QStringLiteral("Unknown");
}

// Same scheme with five names for 0..4, so 3 gives "Discovered" and 5 gives "Unknown".
QString QtNusBackend::serviceStateText(int state)
{
    static const char *const names[] = {"Invalid", "RemoteService", "Discovering", "Discovered", "LocalService"};
    return state >= 0 && state <= 4 ? QString::fromLatin1(names[state]) : QStringLiteral("Unknown");
}

void QtNusBackend::connectTo(const QString &address, const QVariantMap &entry)
{
    // An empty entry means nothing was chosen from the scan, so failed is emitted and no
    // controller is made.
    if (entry.isEmpty()) {
        emit failed(QStringLiteral("请先扫描并选择 BLE 设备"));
        return;
    }
    // The record is taken only when the variant converts; otherwise a default-constructed record
    // is used, and its isValid check ends the attempt below.
    const QVariant record = entry.value(QStringLiteral("_qtDeviceInfo"));
    const QBluetoothDeviceInfo info =
        record.canConvert<QBluetoothDeviceInfo>() ? record.value<QBluetoothDeviceInfo>() : QBluetoothDeviceInfo();
    if (!info.isValid()) {
        emit failed(QStringLiteral("设备信息无效，请重新扫描"));
        return;
    }
    // Reset before the new controller reports any service, so a sighting from an earlier link
    // cannot satisfy this discovery.
    m_nusSeen = false;
    m_controller = BleBackends::current()->createCentral(info, this);
    BleCentralController *controller = m_controller;
    // The handlers read m_controller rather than the local pointer, so once release has cleared it
    // they skip service discovery and report an empty error text.
    connect(controller, &BleCentralController::stateChanged, this, [this](int state) {
        emit logLine(QStringLiteral("Qt BLE 控制器状态：%1").arg(controllerStateText(state)));
    });
    connect(controller, &BleCentralController::connected, this, [this] {
        emit statusChanged(QStringLiteral("已连接，正在发现服务..."));
        if (m_controller)
            m_controller->discoverServices();
    });
    connect(controller, &BleCentralController::disconnected, this, &BleNusBackend::linkLost);
    connect(controller, &BleCentralController::errorOccurred, this, [this] {
        emit failed(QStringLiteral("BLE 连接错误：%1").arg(m_controller ? m_controller->errorString() : QString()));
    });
    connect(controller, &BleCentralController::serviceDiscovered, this, [this](const QBluetoothUuid &uuid) {
        emit logLine(QStringLiteral("发现 GATT 服务：%1").arg(uuid.toString()));
        if (uuid == Nus::serviceUuid())
            m_nusSeen = true;
    });
    // address is captured by value, so the service steps and the subscribed name carry the address
    // this connect was asked for.
    connect(controller, &BleCentralController::discoveryFinished, this, [this, address] {
        if (m_nusSeen)
            createNusService(address);
        else
            emit failed(QStringLiteral("未发现 Nordic UART Service"));
    });
    emit statusChanged(QStringLiteral("正在连接 BLE 设备..."));
    // Connecting starts only after every handler is attached, so the first state change is already
    // logged.
    controller->connectToDevice();
}

void QtNusBackend::createNusService(const QString &address)
{
    if (!m_controller) {
        emit failed(QStringLiteral("BLE 控制器未创建"));
        return;
    }
    // A service object from an earlier discovery is deleted before the new one replaces it;
    // deleting a null pointer does nothing.
    delete m_nusService;
    m_nusService = m_controller->createServiceObject(Nus::serviceUuid(), this);
    if (!m_nusService) {
        emit failed(QStringLiteral("创建 NUS 服务失败"));
        return;
    }
    connect(m_nusService, &BleGattService::characteristicChanged, this,
            [this](const QBluetoothUuid &, const QByteArray &value) { emit bytesReceived(value); });
    connect(m_nusService, &BleGattService::stateChanged, this,
            [this, address](int state) { onNusServiceStateChanged(address, state); });
    connect(m_nusService, &BleGattService::errorOccurred, this,
            [this](int error) { emit failed(QStringLiteral("NUS 服务错误：%1").arg(error)); });
    // Detail discovery reports through stateChanged, and onNusServiceStateChanged acts only once
    // the state reaches RemoteServiceDiscovered.
    m_nusService->discoverDetails();
    emit statusChanged(QStringLiteral("正在发现 NUS 特征..."));
}

void QtNusBackend::onNusServiceStateChanged(const QString &address, int state)
{
    emit logLine(QStringLiteral("NUS 服务状态：%1").arg(serviceStateText(state)));
    // Every other state is only logged, and a state that arrives after release has cleared the
    // service object is ignored.
    if (state != BleGattService::RemoteServiceDiscovered || !m_nusService)
        return;
    if (!m_nusService->hasCharacteristic(Nus::txUuid())) {
        emit failed(QStringLiteral("未发现 NUS TX 特征"));
        return;
    }
    if (!m_nusService->hasNotificationDescriptor(Nus::txUuid())) {
        emit failed(QStringLiteral("NUS TX 通知描述符无效"));
        return;
    }
    m_nusService->writeNotificationDescriptor(Nus::txUuid(), QByteArray::fromHex("0100"));
    const QString remote = m_controller ? m_controller->remoteName() : QString();
    // The descriptor write is not awaited: subscribed follows at once. Its name is the remote
    // name, or "BLE" when none is given, then "@" and the address, so an unnamed device at address
    // A becomes "BLE@A".
    emit subscribed(QStringLiteral("%1@%2").arg(remote.isEmpty() ? QStringLiteral("BLE") : remote, address),
                    QStringLiteral("已订阅蓝牙数据，等待 ZA_RODIRA_VIDA 帧..."));
}

bool QtNusBackend::write(const QByteArray &bytes)
{
    if (!m_nusService)
        return false;
    if (!m_nusService->hasCharacteristic(Nus::rxUuid())) {
        emit logLine(QStringLiteral("RTT: 未找到 NUS RX 特征"));
        return false;
    }
    // Writes without response when the characteristic reports that it allows it, else with
    // response; true only means the write was issued.
    m_nusService->writeCharacteristic(Nus::rxUuid(), bytes, m_nusService->writesWithoutResponse(Nus::rxUuid()));
    return true;
}

void QtNusBackend::release()
{
    if (m_nusService) {
        // Disconnected first, so its later signals no longer reach this back end while it waits
        // for deferred deletion.
        m_nusService->disconnect(this);
        m_nusService->deleteLater();
        m_nusService = nullptr;
    }
    if (m_controller) {
        // The controller's last signals (its disconnect) no longer reach a
        // link that has been let go.
        m_controller->disconnect(this);
        m_controller->disconnectFromDevice();
        m_controller->deleteLater();
        m_controller = nullptr;
    }
    m_nusSeen = false;
}
