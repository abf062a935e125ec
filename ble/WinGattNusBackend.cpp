/*
 * Connects to a glove by its 48-bit address through the Windows GATT interface that the current
 * seam supplies, synchronously on the calling thread. The steps are: device lookup, NUS service
 * lookup by selector and then by cache, TX and RX lookup, notification enable, and handler
 * registration, each wait bounded by m_operationTimeoutMs. runWinRtConnect wraps these steps so
 * that any thrown error becomes failed plus a release. All of a link's objects live in one
 * WinRtNusLink record; teardownWinRtLink empties it without deleting it, so write and release can
 * still test its members after a failure.
 */
#include "ble/WinGattNusBackend.h"

#include "ble/BleSeams.h"
#include "foundation/NumberText.h"
#include "platform/WinGattApi.h"

#include <QMetaObject>
#include <QUuid>

// The back end's record of one link.
struct WinRtNusLink
{
    std::shared_ptr<WinGattDevice> device;
    std::shared_ptr<WinGattService> service;
    std::shared_ptr<WinGattCharacteristic> tx;
    std::shared_ptr<WinGattCharacteristic> rx;
    // The notification registration: removable even when tx is already gone.
    std::weak_ptr<WinGattCharacteristic> notifyCharacteristic;
    // notifyToken identifies the handler for removeValueChangedHandler and is meaningful only
    // while notifyRegistered is true.
    qint64 notifyToken = 0;
    bool notifyRegistered = false;
};

namespace {

// Upper bound handed to readPlainHex: the largest value that 12 hexadecimal digits can hold.
constexpr quint64 kLargestAddress = 0xFFFFFFFFFFFFull; // 48 bits

// Normalizes an address or a device id for comparison by dropping ":", "-" and blanks and
// lower-casing, so "AA:BB-cc dd" and "aabbccdd" give the same key.
QString addressKey(const QString &address)
{
    QString key = address;
    key.remove(QLatin1Char(':')).remove(QLatin1Char('-')).remove(QLatin1Char(' '));
    return key.toLower();
}

} // namespace

WinGattNusBackend::WinGattNusBackend(QObject *parent)
    : BleNusBackend(parent)
{
}

WinGattNusBackend::~WinGattNusBackend()
{
    release();
}

// Both stay 0 until set and are passed unchanged to every wait.
void WinGattNusBackend::setTimeouts(int operationMs, int writeMs)
{
    m_operationTimeoutMs = operationMs;
    m_writeTimeoutMs = writeMs;
}

quint64 WinGattNusBackend::bluetoothAddressNumber(const QString &address)
{
    const QString key = addressKey(address);
    // Twelve characters, all of them digits: readPlainHex would pass over a
    // blank around them.
    if (key.size() != 12 || key != key.trimmed())
        return 0;
    // A text that readPlainHex rejects becomes 0 through value_or, and connectTo treats 0 as
    // invalid.
    return readPlainHex(key, kLargestAddress, HexPrefix::Refused).value_or(0);
}

void WinGattNusBackend::connectTo(const QString &address, const QVariantMap &)
{
    const quint64 number = bluetoothAddressNumber(address);
    // This stops before any Windows call is made, so nothing needs to be let go.
    if (number == 0) {
        emit failed(QStringLiteral("无效的蓝牙地址：%1").arg(address));
        return;
    }
    runWinRtConnect(number, address);
}

void WinGattNusBackend::runWinRtConnect(quint64 address, const QString &addressText)
{
    try {
        runWinRtConnectSteps(address, addressText);
    } catch (const WinGattError &error) {
        emit failed(QStringLiteral("连接异常：%1")
                        .arg(error.message.isEmpty() ? QStringLiteral("unknown") : error.message));
        release();
    } catch (...) {
        emit failed(QStringLiteral("连接异常：未知错误"));
        release();
    }
}

void WinGattNusBackend::runWinRtConnectSteps(quint64 address, const QString &addressText)
{
    // A missing interface throws, and runWinRtConnect reports it and releases.
    WinGattApi *api = BleBackends::current()->winGattApi();
    if (!api)
        throw WinGattError{QStringLiteral("此平台没有 Windows GATT 接口")};
    api->initComApartment();
    // Made once at the first connect and reused by later connects, which store into its members
    // step by step.
    if (!m_winRt)
        m_winRt = std::make_unique<WinRtNusLink>();
    emit statusChanged(QStringLiteral("正在连接 BLE 设备（WinRT GATT）..."));

    std::shared_ptr<WinGattDevice> device = api->deviceFromBluetoothAddress(address, m_operationTimeoutMs);
    // A missing device ends the attempt with failed and no teardown.
    if (!device) {
        emit failed(QStringLiteral("设备未找到"));
        return;
    }
    m_winRt->device = device;

    const QUuid serviceGuid = QUuid(Nus::serviceUuid());
    std::shared_ptr<WinGattService> service;
    {
        // With a key, only selector ids whose normalized text contains the normalized address are
        // tried; for example, key "a1b2c3d4e5f6" accepts an id whose normalized text contains it.
        // The first id that yields a service wins.
        const QString key = addressKey(addressText);
        const QStringList ids = api->findServiceDeviceIds(serviceGuid, m_operationTimeoutMs);
        for (const QString &id : ids) {
            if (!key.isEmpty() && !addressKey(id).contains(key))
                continue;
            service = api->serviceFromId(id, m_operationTimeoutMs);
            if (service)
                break;
        }
    }
    m_winRt->service = service;
    // The cached service list is searched only when no selector id produced a service.
    if (!m_winRt->service) {
        emit logLine(QStringLiteral("WinRT selector 未发现 NUS，尝试缓存服务列表"));
        const QList<std::shared_ptr<WinGattService>> cached = device->cachedServices();
        for (const std::shared_ptr<WinGattService> &candidate : cached) {
            if (candidate && candidate->uuid() == serviceGuid) {
                m_winRt->service = candidate;
                break;
            }
        }
    }
    if (!m_winRt->service) {
        failAndTearDown(QStringLiteral("未发现 Nordic UART Service"));
        return;
    }
    // Only the first characteristic with each UUID is kept.
    const auto tx = m_winRt->service->characteristics(QUuid(Nus::txUuid()));
    if (tx.isEmpty()) {
        failAndTearDown(QStringLiteral("未发现 NUS TX 特征"));
        return;
    }
    m_winRt->tx = tx.first();
    const auto rx = m_winRt->service->characteristics(QUuid(Nus::rxUuid()));
    if (rx.isEmpty()) {
        failAndTearDown(QStringLiteral("未发现 NUS RX 特征，无法测 RTT"));
        return;
    }
    m_winRt->rx = rx.first();
    // Any status other than Success tears the link down.
    if (m_winRt->tx->enableNotifications(m_operationTimeoutMs) != WinGatt::CommunicationStatus::Success) {
        failAndTearDown(QStringLiteral("订阅通知失败"));
        return;
    }
    // The handler runs on a thread of the system's: it only copies the bytes
    // and posts them to this object's thread, where they are handed on.
    BleNusBackend *receiver = this;
    // The lambda captures only the receiver pointer; the bytes are copied into the queued call, so
    // the emit happens on this object's thread.
    const qint64 token = m_winRt->tx->addValueChangedHandler([receiver](const QByteArray &bytes) {
        QMetaObject::invokeMethod(
            receiver, [receiver, bytes] { emit receiver->bytesReceived(bytes); }, Qt::QueuedConnection);
    });
    // A handler from an earlier connect is removed only after the new one is registered, and only
    // from its own characteristic if that still exists.
    if (m_winRt->notifyRegistered) {
        if (auto previous = m_winRt->notifyCharacteristic.lock())
            previous->removeValueChangedHandler(m_winRt->notifyToken);
    }
    m_winRt->notifyCharacteristic = m_winRt->tx;
    m_winRt->notifyToken = token;
    m_winRt->notifyRegistered = true;

    emit subscribed(QStringLiteral("BLE@%1").arg(addressText),
                    QStringLiteral("已连接 %1，等待数据帧...").arg(addressText));
}

bool WinGattNusBackend::write(const QByteArray &bytes)
{
    if (!m_winRt)
        return false;
    if (!m_winRt->rx) {
        emit logLine(QStringLiteral("RTT: WinRT NUS RX 无效"));
        return false;
    }
    const WinGatt::WriteOption option = m_winRt->rx->writesWithoutResponse()
                                            ? WinGatt::WriteOption::WriteWithoutResponse
                                            : WinGatt::WriteOption::WriteWithResponse;
    try {
        // True only for Success. A thrown error is logged rather than emitted as failed, so a
        // failed write leaves the link as it was.
        return m_winRt->rx->writeValue(bytes, option, m_writeTimeoutMs) == WinGatt::CommunicationStatus::Success;
    } catch (const WinGattError &error) {
        emit logLine(QStringLiteral("RTT 写失败：%1")
                         .arg(error.message.isEmpty() ? QStringLiteral("unknown") : error.message));
    } catch (...) {
        emit logLine(QStringLiteral("RTT 写失败：未知异常"));
    }
    return false;
}

void WinGattNusBackend::release()
{
    if (m_winRt)
        teardownWinRtLink();
}

void WinGattNusBackend::failAndTearDown(const QString &status)
{
    emit failed(status);
    teardownWinRtLink();
}

void WinGattNusBackend::teardownWinRtLink()
{
    // The flag is cleared first, so a second teardown does not remove the same token again.
    if (m_winRt->notifyRegistered) {
        m_winRt->notifyRegistered = false;
        if (auto characteristic = m_winRt->notifyCharacteristic.lock())
            characteristic->removeValueChangedHandler(m_winRt->notifyToken);
        m_winRt->notifyCharacteristic.reset();
    }
    m_winRt->tx.reset();
    m_winRt->rx.reset();
    // Errors from close are swallowed, so one failing close still lets the remaining objects be
    // closed and reset.
    if (m_winRt->service) {
        try {
            m_winRt->service->close();
        } catch (...) {
        }
        m_winRt->service.reset();
    }
    if (m_winRt->device) {
        try {
            m_winRt->device->close();
        } catch (...) {
        }
        m_winRt->device.reset();
    }
}
