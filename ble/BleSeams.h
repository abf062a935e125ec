#pragma once
// The two thin seams in front of Qt Bluetooth that the scan and data services
// talk through: the device discovery agent and the low-energy central
// controller (with the GATT service objects it creates). Each seam has the
// Qt implementation, used by default, and a simulated glove (sim/ble/) that
// tests install in-process or that the program loads at run time from the
// shared library named by "VELMARIX_BLE_SIM_LIBRARY".
//
// The seams carry only what the services use; a characteristic or descriptor
// is named by its UUID, since Qt's handle types cannot be made outside it.

#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QByteArray>
#include <QObject>
#include <QString>

class WinGattApi;

// Qt's QBluetoothDeviceDiscoveryAgent, low-energy method only.
class BleDiscoveryAgent : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void setLowEnergyDiscoveryTimeout(int timeoutMs) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual QString errorString() const = 0;

signals:
    void deviceDiscovered(const QBluetoothDeviceInfo &info);
    void finished();
    void canceled();
    void errorOccurred();
};

// Qt's QLowEnergyService of one remote service.
class BleGattService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Values of QLowEnergyService::ServiceState.
    enum State { InvalidService = 0, RemoteService, RemoteServiceDiscovering, RemoteServiceDiscovered, LocalService };

    // Discovers characteristics and descriptors, reading their values.
    virtual void discoverDetails() = 0;
    virtual bool hasCharacteristic(const QBluetoothUuid &characteristic) const = 0;
    // The characteristic's properties include WriteNoResponse.
    virtual bool writesWithoutResponse(const QBluetoothUuid &characteristic) const = 0;
    // Its Client Characteristic Configuration descriptor (0x2902) is valid.
    virtual bool hasNotificationDescriptor(const QBluetoothUuid &characteristic) const = 0;
    // Completion is not reported; a failure shows as errorOccurred.
    virtual void writeNotificationDescriptor(const QBluetoothUuid &characteristic, const QByteArray &value) = 0;
    virtual void writeCharacteristic(const QBluetoothUuid &characteristic, const QByteArray &value,
                                     bool withoutResponse) = 0;

signals:
    void characteristicChanged(const QBluetoothUuid &characteristic, const QByteArray &value);
    void stateChanged(int state);
    void errorOccurred(int error); // QLowEnergyService::ServiceError
};

// Qt's QLowEnergyController in the central role, for one remote device.
class BleCentralController : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void connectToDevice() = 0;
    virtual void disconnectFromDevice() = 0;
    virtual void discoverServices() = 0;
    virtual QString remoteName() const = 0;
    virtual QString errorString() const = 0;
    // Null when the service is not known to the controller.
    virtual BleGattService *createServiceObject(const QBluetoothUuid &service, QObject *parent) = 0;

signals:
    void stateChanged(int state); // QLowEnergyController::ControllerState
    void connected();
    void disconnected();
    void errorOccurred();
    void serviceDiscovered(const QBluetoothUuid &service);
    void discoveryFinished();
};

// Makes the seams' objects: Qt Bluetooth, or a simulated glove.
class BleBackend
{
public:
    virtual ~BleBackend() = default;
    virtual BleDiscoveryAgent *createDiscoveryAgent(QObject *parent) = 0;
    virtual BleCentralController *createCentral(const QBluetoothDeviceInfo &device, QObject *parent) = 0;
    // The Windows GATT interface of the second back end: the Windows Runtime
    // under Windows; with a simulated glove, the glove behind it; null where
    // there is neither.
    virtual WinGattApi *winGattApi() = 0;
};

namespace BleBackends {

// The environment variable naming a simulated glove's shared library. It
// exports "vmxBleSimBackend", a function returning the BleBackend.
inline constexpr const char *kSimLibraryVariable = "VELMARIX_BLE_SIM_LIBRARY";

// The back end the services use: the one installed, else the one loaded from
// the library named by the variable (once), else Qt Bluetooth.
BleBackend *current();
// Tests install a simulated glove in-process; null goes back to the default.
// The caller keeps ownership and uninstalls before destroying it.
void install(BleBackend *backend);
// The one installed, or null.
BleBackend *installed();

BleBackend *qtBackend();

} // namespace BleBackends
