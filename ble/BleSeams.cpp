/*
 * Implements the discovery, central-controller and GATT-service seams over Qt Bluetooth. Each
 * wrapper forwards calls to its Qt object and re-emits that object's signals, with Qt enums turned
 * into ints and handles into UUIDs. Each wrapper parents its Qt object to itself, so deleting the
 * wrapper deletes the object too. BleBackends::current picks a back end in this order: the
 * installed one, then a simulator loaded once from the library that the environment variable
 * names, then one static QtBackend.
 */
#include "ble/BleSeams.h"

#include "platform/WinGattApi.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QLibrary>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>
#include <QtDebug>

namespace {

class QtDiscoveryAgent final : public BleDiscoveryAgent
{
public:
    explicit QtDiscoveryAgent(QObject *parent)
        : BleDiscoveryAgent(parent)
        , m_agent(new QBluetoothDeviceDiscoveryAgent(this))
    {
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                &BleDiscoveryAgent::deviceDiscovered);
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::finished, this, &BleDiscoveryAgent::finished);
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::canceled, this, &BleDiscoveryAgent::canceled);
        // The Qt error code is dropped. Listeners read errorString for the reason.
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                [this](QBluetoothDeviceDiscoveryAgent::Error) { emit errorOccurred(); });
    }
    void setLowEnergyDiscoveryTimeout(int timeoutMs) override { m_agent->setLowEnergyDiscoveryTimeout(timeoutMs); }
    // Only the low-energy method runs, so classic Bluetooth devices are not searched.
    void start() override { m_agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod); }
    void stop() override { m_agent->stop(); }
    QString errorString() const override { return m_agent->errorString(); }

private:
    QBluetoothDeviceDiscoveryAgent *m_agent;
};

class QtGattService final : public BleGattService
{
public:
    QtGattService(QLowEnergyService *service, QObject *parent)
        : BleGattService(parent)
        , m_service(service)
    {
        // The reparenting makes the service object go with this wrapper.
        service->setParent(this);
        connect(service, &QLowEnergyService::characteristicChanged, this,
                [this](const QLowEnergyCharacteristic &c, const QByteArray &value) {
                    // The characteristic handle is reduced to its UUID, which is how the seam
                    // names characteristics.
                    emit characteristicChanged(c.uuid(), value);
                });
        connect(service, &QLowEnergyService::stateChanged, this,
                [this](QLowEnergyService::ServiceState state) { emit stateChanged(int(state)); });
        connect(service, &QLowEnergyService::errorOccurred, this,
                [this](QLowEnergyService::ServiceError error) { emit errorOccurred(int(error)); });
    }
    void discoverDetails() override { m_service->discoverDetails(QLowEnergyService::FullDiscovery); }
    bool hasCharacteristic(const QBluetoothUuid &uuid) const override
    {
        // An unknown UUID gives an invalid characteristic, so the answer is false rather than an
        // error.
        return m_service->characteristic(uuid).isValid();
    }
    bool writesWithoutResponse(const QBluetoothUuid &uuid) const override
    {
        // Only the WriteNoResponse flag counts here. A characteristic that allows only
        // acknowledged writes gives false.
        return m_service->characteristic(uuid).properties() & QLowEnergyCharacteristic::WriteNoResponse;
    }
    bool hasNotificationDescriptor(const QBluetoothUuid &uuid) const override
    {
        return notificationDescriptor(uuid).isValid();
    }
    void writeNotificationDescriptor(const QBluetoothUuid &uuid, const QByteArray &value) override
    {
        m_service->writeDescriptor(notificationDescriptor(uuid), value);
    }
    void writeCharacteristic(const QBluetoothUuid &uuid, const QByteArray &value, bool withoutResponse) override
    {
        // withoutResponse chooses Qt's write mode. Callers can check writesWithoutResponse first.
        m_service->writeCharacteristic(m_service->characteristic(uuid), value,
                                       withoutResponse ? QLowEnergyService::WriteWithoutResponse
                                                       : QLowEnergyService::WriteWithResponse);
    }

private:
    QLowEnergyDescriptor notificationDescriptor(const QBluetoothUuid &uuid) const
    {
        // The descriptor is looked up through the characteristic on every call and is not cached.
        return m_service->characteristic(uuid).descriptor(
            QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    }
    QLowEnergyService *m_service;
};

class QtCentralController final : public BleCentralController
{
public:
    QtCentralController(const QBluetoothDeviceInfo &device, QObject *parent)
        : BleCentralController(parent)
        , m_controller(QLowEnergyController::createCentral(device, this))
    {
        connect(m_controller, &QLowEnergyController::stateChanged, this,
                [this](QLowEnergyController::ControllerState state) { emit stateChanged(int(state)); });
        connect(m_controller, &QLowEnergyController::connected, this, &BleCentralController::connected);
        connect(m_controller, &QLowEnergyController::disconnected, this, &BleCentralController::disconnected);
        connect(m_controller, &QLowEnergyController::errorOccurred, this,
                [this](QLowEnergyController::Error) { emit errorOccurred(); });
        connect(m_controller, &QLowEnergyController::serviceDiscovered, this,
                &BleCentralController::serviceDiscovered);
        connect(m_controller, &QLowEnergyController::discoveryFinished, this,
                &BleCentralController::discoveryFinished);
    }
    void connectToDevice() override { m_controller->connectToDevice(); }
    void disconnectFromDevice() override { m_controller->disconnectFromDevice(); }
    void discoverServices() override { m_controller->discoverServices(); }
    QString remoteName() const override { return m_controller->remoteName(); }
    QString errorString() const override { return m_controller->errorString(); }
    BleGattService *createServiceObject(const QBluetoothUuid &uuid, QObject *parent) override
    {
        // Qt's null for an unknown service is passed on in place of a wrapper.
        QLowEnergyService *service = m_controller->createServiceObject(uuid);
        return service ? new QtGattService(service, parent) : nullptr;
    }

private:
    QLowEnergyController *m_controller;
};

class QtBackend final : public BleBackend
{
public:
    BleDiscoveryAgent *createDiscoveryAgent(QObject *parent) override { return new QtDiscoveryAgent(parent); }
    BleCentralController *createCentral(const QBluetoothDeviceInfo &device, QObject *parent) override
    {
        return new QtCentralController(device, parent);
    }
    // The Qt back end also hands out the platform's Windows GATT interface, delegating to
    // Platform::windowsGattApi.
    WinGattApi *winGattApi() override { return Platform::windowsGattApi(); }
};

// Set only by install. When set, it wins over both the simulator and Qt in current().
BleBackend *g_installed = nullptr;

BleBackend *loadedSimulator()
{
    // Static initialisation runs the lambda once, on the first call, so the variable is read only
    // then. Its result, null included, is kept for the rest of the process.
    static BleBackend *const loaded = []() -> BleBackend * {
        const QString path = qEnvironmentVariable(BleBackends::kSimLibraryVariable).trimmed();
        if (path.isEmpty())
            return nullptr;
        QLibrary library(path);
        using Factory = BleBackend *(*)();
        auto factory = reinterpret_cast<Factory>(library.resolve("vmxBleSimBackend"));
        // A missing library or a missing export logs a warning and falls back to Qt Bluetooth, and
        // that fallback then holds for the process.
        if (!factory) {
            qWarning("%s names %s, which offers no simulated glove (%s); using Qt Bluetooth",
                     BleBackends::kSimLibraryVariable, qPrintable(path), qPrintable(library.errorString()));
            return nullptr;
        }
        return factory(); // the library stays loaded for the rest of the process
    }();
    return loaded;
}

} // namespace

namespace BleBackends {

BleBackend *qtBackend()
{
    // A function-local static: it is made on first use, shared by every caller, and its address
    // stays valid until the process exits.
    static QtBackend backend;
    return &backend;
}

BleBackend *current()
{
    if (g_installed)
        return g_installed;
    if (BleBackend *simulated = loadedSimulator())
        return simulated;
    return qtBackend();
}

void install(BleBackend *backend)
{
    // No ownership is taken. Passing null restores the simulator-then-Qt order.
    g_installed = backend;
}

BleBackend *installed()
{
    return g_installed;
}

} // namespace BleBackends
