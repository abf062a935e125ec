/*
 * Simulates the Bluetooth LE stack for tests. A SimBleAir holds the simulated gloves and the
 * settings they share: the answer delay, the advertising interval, a discovery error and held
 * connect answers. The discovery agent, central controller and GATT service made by SimBleBackend
 * read those settings and each glove's flags. They answer with QLowEnergyController states and
 * QLowEnergyService errors, mostly through timers, so most signals come after the call that caused
 * them. A controller links to the glove at its address, discovers its services, and only then
 * hands out a service that relays the glove's notifications and writes. The backend also owns a
 * SimWinGattApi over the same air, so the Windows GATT path sees the same gloves.
 */
#include "SimBleBackend.h"

#include "SimWinGatt.h"

#include <QTimer>

#include <utility>

namespace {

// QLowEnergyController::ControllerState and QLowEnergyService::ServiceError values.
enum ControllerState { Unconnected = 0, Connecting, Connected, Discovering, Discovered, Closing };
constexpr int kCharacteristicWriteError = 2;
constexpr int kDescriptorWriteError = 3;

class SimDiscoveryAgent final : public BleDiscoveryAgent
{
public:
    SimDiscoveryAgent(SimBleAir *air, QObject *parent)
        : BleDiscoveryAgent(parent)
        , m_air(air)
    {
        // The end timer finishes discovery after the time-out. It stops the advertising timer
        // first, so no glove is reported after finished.
        m_endTimer.setSingleShot(true);
        m_endTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_endTimer, &QTimer::timeout, this, [this] {
            m_advertTimer.stop();
            emit finished();
        });
        connect(&m_advertTimer, &QTimer::timeout, this, &SimDiscoveryAgent::hearAdvertisements);
    }
    void setLowEnergyDiscoveryTimeout(int timeoutMs) override { m_timeoutMs = timeoutMs; }
    void start() override
    {
        // Every start is counted on the air, including starts that fail, so a test can check how
        // often discovery ran.
        ++m_air->discoveryStarts;
        m_error.clear();
        // On error no timer starts, so a later stop finds the advertising timer idle and emits no
        // canceled. The error comes either inside start or on the next turn of the event loop.
        if (!m_air->discoveryErrorText.isEmpty()) {
            m_error = m_air->discoveryErrorText;
            if (m_air->discoveryErrorInsideStart)
                emit errorOccurred();
            else
                QTimer::singleShot(0, this, [this] { emit errorOccurred(); });
            return;
        }
        // An interval of zero or less becomes 1 ms. For example, advertisingIntervalMs 0 repeats
        // every millisecond.
        m_advertTimer.start(qMax(1, m_air->advertisingIntervalMs));
        // A time-out of 0 sets no end, so discovery runs until stop.
        if (m_timeoutMs > 0)
            m_endTimer.start(m_timeoutMs);
        // The first hearing comes after at most 10 ms instead of a whole interval. For example, an
        // interval of 500 hears at 10, 500, 1000 ms and so on, and an interval of 0 hears on the
        // next loop turn.
        QTimer::singleShot(qMin(10, m_air->advertisingIntervalMs), this, &SimDiscoveryAgent::hearAdvertisements);
    }
    void stop() override
    {
        // A stop after the time-out or after an error finds the advertising timer inactive, so
        // canceled is only emitted for a running discovery.
        if (!m_advertTimer.isActive())
            return;
        m_advertTimer.stop();
        m_endTimer.stop();
        emit canceled();
    }
    QString errorString() const override { return m_error; }

private:
    void hearAdvertisements()
    {
        // The single-shot hearing scheduled by start can fire after stop or after the end, and
        // must then report nothing.
        if (!m_advertTimer.isActive())
            return;
        const QList<SimBleGlove *> gloves = m_air->gloves();
        for (SimBleGlove *glove : gloves) {
            // Each advertising glove is reported again on every interval, not just once.
            if (glove->advertising)
                emit deviceDiscovered(simDeviceInfo(*glove));
        }
    }

    SimBleAir *m_air;
    int m_timeoutMs = 0;
    QString m_error;
    QTimer m_advertTimer;
    QTimer m_endTimer;
};

class SimGattService final : public BleGattService
{
public:
    SimGattService(SimBleGlove *glove, int delayMs, QObject *parent)
        : BleGattService(parent)
        , m_glove(glove)
        , m_delayMs(delayMs)
    {
        // Every notification of the glove reaches the service's user as a change of the TX
        // characteristic.
        connect(glove, &SimBleGlove::notified, this,
                [this](const QByteArray &value) { emit characteristicChanged(SimNus::tx(), value); });
    }
    void discoverDetails() override
    {
        // Discovering comes on the next loop turn and Discovered after the delay, but only while
        // the glove is still linked. Otherwise the state stays at Discovering.
        QTimer::singleShot(0, this, [this] { emit stateChanged(RemoteServiceDiscovering); });
        QTimer::singleShot(m_delayMs, this, [this] {
            if (m_glove && m_glove->linked())
                emit stateChanged(RemoteServiceDiscovered);
        });
    }
    bool hasCharacteristic(const QBluetoothUuid &uuid) const override
    {
        if (!m_glove)
            return false;
        return (uuid == SimNus::tx() && m_glove->hasTx) || (uuid == SimNus::rx() && m_glove->hasRx);
    }
    bool writesWithoutResponse(const QBluetoothUuid &uuid) const override
    {
        return m_glove && uuid == SimNus::rx() && m_glove->rxWritesWithoutResponse;
    }
    bool hasNotificationDescriptor(const QBluetoothUuid &uuid) const override
    {
        return m_glove && uuid == SimNus::tx() && m_glove->hasTx && m_glove->txHasNotificationDescriptor;
    }
    void writeNotificationDescriptor(const QBluetoothUuid &uuid, const QByteArray &value) override
    {
        if (!m_glove || uuid != SimNus::tx() || m_glove->notificationWriteFails || !m_glove->linked()) {
            QTimer::singleShot(0, this, [this] { emit errorOccurred(kDescriptorWriteError); });
            return;
        }
        // "0100" is the standard client configuration value that turns notifications on. Any other
        // value, such as "0000", turns them off. A successful write emits nothing.
        m_glove->setNotificationsOn(value == QByteArray::fromHex("0100"));
    }
    void writeCharacteristic(const QBluetoothUuid &uuid, const QByteArray &value, bool withoutResponse) override
    {
        // The glove's receiveRx decides whether the write succeeds. A failure emits the error on
        // the next loop turn.
        if (!m_glove || uuid != SimNus::rx() || !m_glove->receiveRx(value, withoutResponse))
            QTimer::singleShot(0, this, [this] { emit errorOccurred(kCharacteristicWriteError); });
    }

private:
    QPointer<SimBleGlove> m_glove;
    int m_delayMs;
};

class SimCentralController final : public BleCentralController
{
public:
    SimCentralController(SimBleAir *air, const QBluetoothAddress &address, QObject *parent)
        : BleCentralController(parent)
        , m_air(air)
        , m_address(address)
    {
    }
    ~SimCentralController() override
    {
        // A controller destroyed while still linked ends its link with the glove.
        if (m_glove && m_linked)
            m_glove->unlink();
    }
    void connectToDevice() override
    {
        setState(Connecting);
        // The air delays the answer or holds it. Because the controller is the timer's context,
        // the answer is dropped once the controller is gone.
        m_air->answerConnect(this, [this] {
            SimBleGlove *glove = m_air->glove(m_address);
            // A silent glove leaves the state at Connecting with no signal, so a caller's own
            // connect time-out can be tested.
            if (glove && glove->silent)
                return; // no answer at all
            if (!glove || !glove->link()) {
                m_error = glove ? glove->connectionErrorText : QStringLiteral("Remote device not found");
                setState(Unconnected);
                emit errorOccurred();
                return;
            }
            m_glove = glove;
            m_linked = true;
            // disconnectFromDevice cuts this connection before it unlinks, so a disconnect it
            // makes itself emits disconnected once, not twice.
            connect(glove, &SimBleGlove::linkLost, this, [this] {
                m_linked = false;
                setState(Unconnected);
                emit disconnected();
            });
            setState(Connected);
            emit connected();
        });
    }
    void disconnectFromDevice() override
    {
        if (!m_glove || !m_linked) {
            setState(Unconnected);
            return;
        }
        m_glove->disconnect(this);
        m_glove->unlink();
        m_linked = false;
        // Passes through Closing to Unconnected, emitting each change as a real close does.
        setState(Closing);
        setState(Unconnected);
        emit disconnected();
    }
    void discoverServices() override
    {
        setState(Discovering);
        // If the link is lost before the delay ends, discovery stops silently and
        // discoveryFinished is never emitted.
        QTimer::singleShot(m_air->answerDelayMs, this, [this] {
            if (!m_glove || !m_linked)
                return;
            emit serviceDiscovered(QBluetoothUuid(QBluetoothUuid::ServiceClassUuid::GenericAccess));
            emit serviceDiscovered(QBluetoothUuid(QBluetoothUuid::ServiceClassUuid::GenericAttribute));
            if (m_glove->hasNus)
                emit serviceDiscovered(SimNus::service());
            // createServiceObject needs this flag, so a service object is only handed out after
            // discovery has finished.
            m_servicesKnown = true;
            setState(Discovered);
            emit discoveryFinished();
        });
    }
    QString remoteName() const override { return m_glove ? m_glove->name : QString(); }
    QString errorString() const override { return m_error; }
    BleGattService *createServiceObject(const QBluetoothUuid &uuid, QObject *parent) override
    {
        if (!m_glove || !m_servicesKnown || uuid != SimNus::service() || !m_glove->hasNus)
            return nullptr;
        // The new service belongs to the given parent.
        return new SimGattService(m_glove, m_air->answerDelayMs, parent);
    }

private:
    void setState(int state)
    {
        // A repeated state is not emitted again. A disconnect while already unconnected emits
        // nothing.
        if (m_state == state)
            return;
        m_state = state;
        emit stateChanged(state);
    }

    SimBleAir *m_air;
    QBluetoothAddress m_address;
    QPointer<SimBleGlove> m_glove;
    bool m_linked = false;
    bool m_servicesKnown = false;
    int m_state = Unconnected;
    QString m_error;
};

} // namespace

SimBleAir::SimBleAir(QObject *parent)
    : QObject(parent)
{
}

SimBleGlove *SimBleAir::addGlove(const QString &name, const QString &address)
{
    // The glove is a child of the air, so it is deleted with the air. The list keeps a guarded
    // pointer, so a glove deleted earlier is skipped.
    auto *glove = new SimBleGlove(name, address, this);
    m_gloves.append(glove);
    return glove;
}

void SimBleAir::holdConnectAnswers()
{
    m_connectAnswersHeld = true;
}

void SimBleAir::releaseConnectAnswers()
{
    m_connectAnswersHeld = false;
    // The held answers are taken out before they are scheduled, so the list is empty again for a
    // later hold. Each answer then waits answerDelayMs from the release.
    const auto held = std::exchange(m_heldConnectAnswers, {});
    for (const auto &answer : held) {
        // An answer whose controller has been deleted meanwhile is dropped.
        if (answer.first)
            QTimer::singleShot(answerDelayMs, answer.first, answer.second);
    }
}

void SimBleAir::answerConnect(QObject *controller, const std::function<void()> &answer)
{
    if (m_connectAnswersHeld)
        m_heldConnectAnswers.append(qMakePair(QPointer<QObject>(controller), answer));
    else
        QTimer::singleShot(answerDelayMs, controller, answer);
}

QList<SimBleGlove *> SimBleAir::gloves() const
{
    QList<SimBleGlove *> list;
    for (const QPointer<SimBleGlove> &glove : m_gloves) {
        if (glove)
            list.append(glove);
    }
    return list;
}

SimBleGlove *SimBleAir::glove(const QBluetoothAddress &address) const
{
    for (const QPointer<SimBleGlove> &glove : m_gloves) {
        // When two gloves share an address, the one added first is found.
        if (glove && glove->address == address)
            return glove;
    }
    return nullptr;
}

QBluetoothDeviceInfo simDeviceInfo(const SimBleGlove &glove)
{
    // The class of device is 0 and the device is marked as Low Energy only. RSSI and advertised
    // service UUIDs come from the glove, so a scan's filters can act on them.
    QBluetoothDeviceInfo info(glove.address, glove.name, 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    info.setRssi(glove.rssi);
    info.setServiceUuids(glove.advertisedServices);
    return info;
}

SimBleBackend::SimBleBackend()
    : m_air(std::make_unique<SimBleAir>())
    , m_winGatt(std::make_unique<SimWinGattApi>(m_air.get()))
{
}

SimBleBackend::~SimBleBackend() = default;

BleDiscoveryAgent *SimBleBackend::createDiscoveryAgent(QObject *parent)
{
    return new SimDiscoveryAgent(m_air.get(), parent);
}

BleCentralController *SimBleBackend::createCentral(const QBluetoothDeviceInfo &device, QObject *parent)
{
    // The controller keeps only the device's address and looks the glove up again when the connect
    // is answered.
    return new SimCentralController(m_air.get(), device.address(), parent);
}

WinGattApi *SimBleBackend::winGattApi()
{
    // The backend keeps ownership, so the pointer is valid only while the backend exists.
    return m_winGatt.get();
}
