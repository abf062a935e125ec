#pragma once
// The Windows GATT interface of the BLE data service's second back end: the
// operations it makes on the Windows Runtime's Bluetooth LE, GATT, device
// enumeration and buffer interfaces, and nothing more. Under Windows the
// Windows Runtime projection stands behind it (WinGattWinRt.cpp); elsewhere a
// simulated glove can (sim/ble/).
//
// Every operation that waits for an asynchronous Windows operation takes a
// time-out and never waits longer: a silent device ends in a WinGattError,
// not in a hung window. A Windows error (failed call, failed or cancelled
// operation) is thrown as a WinGattError with the system's message text.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

struct WinGattError
{
    QString message; // may be empty: the caller shows "unknown"
};

// The error of a Windows operation that did not complete in its time; the
// operation has been cancelled.
inline WinGattError winGattTimeout(int timeoutMs)
{
    return WinGattError{QStringLiteral("Windows 操作在 %1 ms 内未完成，已取消").arg(timeoutMs)};
}

namespace WinGatt {
enum class CommunicationStatus { Success, Unreachable, ProtocolError, AccessDenied };
enum class WriteOption { WriteWithResponse, WriteWithoutResponse };
}

class WinGattCharacteristic
{
public:
    virtual ~WinGattCharacteristic() = default;
    // CharacteristicProperties include WriteWithoutResponse.
    virtual bool writesWithoutResponse() const = 0;
    // WriteClientCharacteristicConfigurationDescriptorAsync(Notify), waited for.
    virtual WinGatt::CommunicationStatus enableNotifications(int timeoutMs) = 0;
    // ValueChanged: the handler gets each value's bytes on a thread of the
    // system's; the token removes it again.
    virtual qint64 addValueChangedHandler(std::function<void(const QByteArray &)> handler) = 0;
    virtual void removeValueChangedHandler(qint64 token) = 0;
    // WriteValueWithOptionAsync of a buffer holding the bytes, waited for.
    virtual WinGatt::CommunicationStatus writeValue(const QByteArray &bytes, WinGatt::WriteOption option,
                                                    int timeoutMs) = 0;
};

class WinGattService
{
public:
    virtual ~WinGattService() = default;
    virtual QUuid uuid() const = 0;
    // GetCharacteristics of one characteristic UUID.
    virtual QList<std::shared_ptr<WinGattCharacteristic>> characteristics(const QUuid &uuid) = 0;
    virtual void close() = 0; // IClosable::Close
};

class WinGattDevice
{
public:
    virtual ~WinGattDevice() = default;
    // GattServices: the services the system already knows for the device.
    virtual QList<std::shared_ptr<WinGattService>> cachedServices() = 0;
    virtual void close() = 0; // IClosable::Close
};

class WinGattApi
{
public:
    virtual ~WinGattApi() = default;
    // CoInitializeEx, multi-threaded; a thread already in a single-threaded
    // apartment keeps it.
    virtual void initComApartment() = 0;
    // BluetoothLEDevice::FromBluetoothAddressAsync, waited for; null: none.
    virtual std::shared_ptr<WinGattDevice> deviceFromBluetoothAddress(quint64 address, int timeoutMs) = 0;
    // GattDeviceService::GetDeviceSelectorFromUuid and
    // DeviceInformation::FindAllAsync: the ids of what was found, in order.
    virtual QStringList findServiceDeviceIds(const QUuid &service, int timeoutMs) = 0;
    // GattDeviceService::FromIdAsync, waited for; null: none.
    virtual std::shared_ptr<WinGattService> serviceFromId(const QString &id, int timeoutMs) = 0;
};

namespace Platform {
// The Windows Runtime behind the interface under Windows; null elsewhere.
WinGattApi *windowsGattApi();
}
