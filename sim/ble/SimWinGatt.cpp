/*
 * Puts the Windows GATT interface in front of the simulated air. A device is got by address, which
 * links the glove; its cached services include NUS, and that service gives TX and RX
 * characteristics acting on the same SimBleGlove. RX writes go to the glove's receiveRx. Values
 * the glove emits on TX pass through a relay object on the API's notification thread to the
 * handlers registered on that characteristic. Operations on a silent glove block for their
 * time-out and then throw, and handler changes and closes are logged in events for the tests.
 */
#include "SimWinGatt.h"

#include "SimBleBackend.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <map>

namespace {

QString addressHex(const QBluetoothAddress &address)
{
    // Gives twelve zero-padded hex digits: C0:11:22:33:44:55 gives c01122334455.
    return QStringLiteral("%1").arg(address.toUInt64(), 12, 16, QLatin1Char('0'));
}

// The handlers of one characteristic, shared with the notifications' thread,
// which may still hold a value when the characteristic is gone.
struct SimHandlers
{
    // The relay lambda holds its own shared_ptr, so the map and the mutex stay valid for a
    // delivery still queued after the characteristic is destroyed.
    QMutex mutex;
    std::map<qint64, std::function<void(const QByteArray &)>> map;
};

class SimWinCharacteristic final : public WinGattCharacteristic
{
public:
    SimWinCharacteristic(SimWinGattApi *api, SimBleGlove *glove, bool isTx)
        : m_api(api)
        , m_glove(glove)
        , m_isTx(isTx)
        , m_handlers(std::make_shared<SimHandlers>())
        , m_relay(new QObject)
    {
        // The relay has no parent so it can move. As the connection's context, it makes each
        // notified value queue to the notification thread, where the handlers run under the mutex.
        m_relay->moveToThread(api->notificationThread());
        if (isTx) {
            // The glove notifies on its own thread; the value is handed on from
            // the notifications' thread, as Windows does.
            std::shared_ptr<SimHandlers> handlers = m_handlers;
            m_connection =
                QObject::connect(glove, &SimBleGlove::notified, m_relay, [handlers](const QByteArray &value) {
                    QMutexLocker lock(&handlers->mutex);
                    for (const auto &handler : handlers->map)
                        handler.second(value);
                });
        }
    }
    ~SimWinCharacteristic() override
    {
        // Disconnecting first stops new values being queued. The relay is deleted through its own
        // thread's event loop because it does not live on this thread.
        QObject::disconnect(m_connection);
        m_relay->deleteLater();
    }
    bool writesWithoutResponse() const override { return m_glove && m_glove->rxWritesWithoutResponse; }
    WinGatt::CommunicationStatus enableNotifications(int timeoutMs) override
    {
        m_api->noteWait(timeoutMs);
        // timeOut never returns, so past this point the glove exists.
        if (!m_glove || m_glove->silent)
            m_api->timeOut(timeoutMs);
        // The throw comes before any status check, so it happens even for RX or an unlinked glove.
        if (m_api->notificationsThrow)
            throw WinGattError{QStringLiteral("WriteClientCharacteristicConfigurationDescriptorAsync failed (simulated)")};
        // Enabling on RX, a refused descriptor write and an unlinked glove all give ProtocolError
        // and leave notifications off.
        if (!m_isTx || m_glove->notificationWriteFails || !m_glove->linked())
            return WinGatt::CommunicationStatus::ProtocolError;
        m_glove->setNotificationsOn(true);
        return WinGatt::CommunicationStatus::Success;
    }
    qint64 addValueChangedHandler(std::function<void(const QByteArray &)> handler) override
    {
        QMutexLocker lock(&m_handlers->mutex);
        // Tokens start at 1 and grow per characteristic, so 0 is never given out.
        const qint64 token = ++m_nextToken;
        m_handlers->map.emplace(token, std::move(handler));
        m_api->events << QStringLiteral("add handler");
        return token;
    }
    void removeValueChangedHandler(qint64 token) override
    {
        QMutexLocker lock(&m_handlers->mutex);
        // An unknown token erases nothing but is still logged.
        m_handlers->map.erase(token);
        m_api->events << QStringLiteral("remove handler");
    }
    WinGatt::CommunicationStatus writeValue(const QByteArray &bytes, WinGatt::WriteOption option,
                                            int timeoutMs) override
    {
        m_api->noteWait(timeoutMs);
        if (!m_glove || m_glove->silent)
            m_api->timeOut(timeoutMs);
        // TX cannot be written; a refused RX write (unlinked, or rxWriteFails) reports
        // Unreachable.
        if (m_isTx)
            return WinGatt::CommunicationStatus::ProtocolError;
        const bool withoutResponse = option == WinGatt::WriteOption::WriteWithoutResponse;
        return m_glove->receiveRx(bytes, withoutResponse) ? WinGatt::CommunicationStatus::Success
                                                          : WinGatt::CommunicationStatus::Unreachable;
    }

private:
    SimWinGattApi *m_api;
    QPointer<SimBleGlove> m_glove;
    bool m_isTx;
    std::shared_ptr<SimHandlers> m_handlers;
    QObject *m_relay;
    QMetaObject::Connection m_connection;
    qint64 m_nextToken = 0;
};

class SimWinService final : public WinGattService
{
public:
    SimWinService(SimWinGattApi *api, SimBleGlove *glove, const QUuid &uuid)
        : m_api(api)
        , m_glove(glove)
        , m_uuid(uuid)
    {
    }
    QUuid uuid() const override { return m_uuid; }
    QList<std::shared_ptr<WinGattCharacteristic>> characteristics(const QUuid &uuid) override
    {
        QList<std::shared_ptr<WinGattCharacteristic>> list;
        // Only the NUS service has characteristics; Generic Access and an unknown UUID both answer
        // an empty list. Each call makes fresh objects, each with its own handlers and relay.
        if (!m_glove || m_uuid != QUuid(SimNus::service()))
            return list;
        if (uuid == QUuid(SimNus::tx()) && m_glove->hasTx)
            list.append(std::make_shared<SimWinCharacteristic>(m_api, m_glove, true));
        if (uuid == QUuid(SimNus::rx()) && m_glove->hasRx)
            list.append(std::make_shared<SimWinCharacteristic>(m_api, m_glove, false));
        return list;
    }
    void close() override { m_api->events << QStringLiteral("close service"); }

private:
    SimWinGattApi *m_api;
    QPointer<SimBleGlove> m_glove;
    QUuid m_uuid;
};

class SimWinDevice final : public WinGattDevice
{
public:
    SimWinDevice(SimWinGattApi *api, SimBleGlove *glove)
        : m_api(api)
        , m_glove(glove)
    {
    }
    QList<std::shared_ptr<WinGattService>> cachedServices() override
    {
        QList<std::shared_ptr<WinGattService>> list;
        if (!m_glove)
            return list;
        // Generic Access always comes first. NUS follows when the glove has it, even with
        // nusOnlyInServiceCache, which hides it only from findServiceDeviceIds.
        list.append(std::make_shared<SimWinService>(
            m_api, m_glove, QUuid(QBluetoothUuid(QBluetoothUuid::ServiceClassUuid::GenericAccess))));
        if (m_glove->hasNus)
            list.append(std::make_shared<SimWinService>(m_api, m_glove, QUuid(SimNus::service())));
        return list;
    }
    void close() override
    {
        m_api->events << QStringLiteral("close device");
        // Closing the device ends the link, which stops the glove's stream.
        if (m_glove)
            m_glove->unlink();
    }

private:
    SimWinGattApi *m_api;
    QPointer<SimBleGlove> m_glove;
};

} // namespace

SimWinGattApi::SimWinGattApi(SimBleAir *air)
    : m_air(air)
{
    m_thread.setObjectName(QStringLiteral("sim WinRT notifications"));
    // The thread starts at once, so a relay moved there can take queued values from the first
    // notification.
    m_thread.start();
}

SimWinGattApi::~SimWinGattApi()
{
    m_thread.quit();
    m_thread.wait();
}

void SimWinGattApi::initComApartment()
{
    // The count rises before the failure check, so failed calls are counted too.
    ++comInitCount;
    if (comInitFails)
        throw WinGattError{QStringLiteral("CoInitializeEx failed (simulated)")};
}

void SimWinGattApi::noteWait(int timeoutMs)
{
    longestWaitMs = qMax(longestWaitMs, timeoutMs);
}

void SimWinGattApi::timeOut(int timeoutMs)
{
    // Blocks the calling thread for the whole time-out (a negative one counts as 0), then throws
    // what winGattTimeout returns.
    QThread::msleep(ulong(qMax(0, timeoutMs)));
    throw winGattTimeout(timeoutMs);
}

QString SimWinGattApi::serviceId(const SimBleGlove &glove)
{
    // The address's uppercase hex is set into fixed text. The result is the same for a glove on
    // every call, which lets serviceFromId find the glove by comparing strings.
    return QStringLiteral("\\\\?\\BTHLEDevice#{6e400001-b5a3-f393-e0a9-e50e24dcca9e}_Dev_VID&01005a_PID&0001_REV&0001_%1"
                          "#8&2d8f9a1&0&0010#{6e0bb8b8-0f3c-4a91-b5e3-a5e0f1dcb8ad}")
        .arg(addressHex(glove.address).toUpper());
}

std::shared_ptr<WinGattDevice> SimWinGattApi::deviceFromBluetoothAddress(quint64 address, int timeoutMs)
{
    noteWait(timeoutMs);
    SimBleGlove *glove = m_air->glove(QBluetoothAddress(address));
    // A silent glove times out before any link attempt. An unknown address or a refused link
    // returns nullptr, and success leaves the glove linked.
    if (glove && glove->silent)
        timeOut(timeoutMs);
    if (!glove || !glove->link())
        return nullptr;
    return std::make_shared<SimWinDevice>(this, glove);
}

QStringList SimWinGattApi::findServiceDeviceIds(const QUuid &service, int timeoutMs)
{
    noteWait(timeoutMs);
    QStringList ids;
    // Only a search for NUS finds anything, and neither advertising nor link state is checked.
    if (service != QUuid(SimNus::service()))
        return ids;
    const QList<SimBleGlove *> gloves = m_air->gloves();
    for (SimBleGlove *glove : gloves) {
        if (glove->hasNus && !glove->nusOnlyInServiceCache)
            ids << serviceId(*glove);
    }
    return ids;
}

std::shared_ptr<WinGattService> SimWinGattApi::serviceFromId(const QString &id, int timeoutMs)
{
    noteWait(timeoutMs);
    const QList<SimBleGlove *> gloves = m_air->gloves();
    for (SimBleGlove *glove : gloves) {
        // The first glove whose id matches wins. hasNus and the link are not checked here, and an
        // unmatched id gives nullptr.
        if (serviceId(*glove) != id)
            continue;
        if (glove->silent)
            timeOut(timeoutMs);
        return std::make_shared<SimWinService>(this, glove, QUuid(SimNus::service()));
    }
    return nullptr;
}
