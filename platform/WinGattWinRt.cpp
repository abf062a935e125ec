// The Windows Runtime behind WinGattApi (built under Windows only): the
// Bluetooth LE device, its GATT service and characteristics, device
// enumeration and buffers, through the C++/WinRT projection. Each
// asynchronous operation is waited for at most its time-out and cancelled
// when it has not completed by then.

#include "platform/WinGattApi.h"

#include <objbase.h>
#include <winrt/Windows.Devices.Bluetooth.GenericAttributeProfile.h>
#include <winrt/Windows.Devices.Bluetooth.h>
#include <winrt/Windows.Devices.Enumeration.h>
#include <winrt/Windows.Foundation.Collections.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Storage.Streams.h>
#include <winrt/base.h>

#include <chrono>
#include <cstring>

namespace {

using winrt::Windows::Devices::Bluetooth::BluetoothLEDevice;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristic;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristicProperties;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattClientCharacteristicConfigurationDescriptorValue;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCommunicationStatus;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattDeviceService;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattValueChangedEventArgs;
using winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattWriteOption;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Storage::Streams::Buffer;
using winrt::Windows::Storage::Streams::DataReader;

// Converts a C++/WinRT error into the interface's error, carrying over only the system's message
// text, turned from wide characters into a QString.
WinGattError fromHresult(const winrt::hresult_error &error)
{
    return WinGattError{QString::fromWCharArray(error.message().c_str())};
}

// Copies the fields one for one. QUuid and winrt::guid both hold a 32-bit part, two 16-bit parts
// and eight bytes, so no byte order changes on the way.
winrt::guid toGuid(const QUuid &uuid)
{
    return winrt::guid{uuid.data1, uuid.data2, uuid.data3,
                       {uuid.data4[0], uuid.data4[1], uuid.data4[2], uuid.data4[3], uuid.data4[4], uuid.data4[5],
                        uuid.data4[6], uuid.data4[7]}};
}

// The reverse of toGuid, field for field, so a UUID taken through both comes back equal.
QUuid fromGuid(const winrt::guid &guid)
{
    return QUuid(guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                 guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// Waits for an asynchronous operation at most timeoutMs; an operation still
// running then is cancelled and reported as timed out. A failed or
// cancelled one throws its error from GetResults.
template <typename Operation>
auto await(const Operation &operation, int timeoutMs)
{
    // The whole wait sits in the try. The WinGattError thrown on time-out is no hresult_error, so
    // it passes the catch unchanged. Errors from Cancel or GetResults are turned into WinGattError
    // by the catch.
    try {
        // wait_for returns the status at the moment it gives up or the operation ends. Started
        // means the operation is still running after timeoutMs. Completed, Error and Canceled all
        // go on to GetResults, which throws for the last two.
        if (operation.wait_for(std::chrono::milliseconds(timeoutMs)) == AsyncStatus::Started) {
            operation.Cancel();
            throw winGattTimeout(timeoutMs);
        }
        return operation.GetResults();
    } catch (const winrt::hresult_error &error) {
        throw fromHresult(error);
    }
}

// Every status other than Success, Unreachable and AccessDenied maps to ProtocolError, including
// ProtocolError itself.
WinGatt::CommunicationStatus toStatus(GattCommunicationStatus status)
{
    switch (status) {
    case GattCommunicationStatus::Success: return WinGatt::CommunicationStatus::Success;
    case GattCommunicationStatus::Unreachable: return WinGatt::CommunicationStatus::Unreachable;
    case GattCommunicationStatus::AccessDenied: return WinGatt::CommunicationStatus::AccessDenied;
    default: return WinGatt::CommunicationStatus::ProtocolError;
    }
}

// Wraps one projected characteristic. The projected type is a reference-counted handle to the
// system's object, so the wrapper keeps that object alive as long as it exists.
class WinRtCharacteristic final : public WinGattCharacteristic
{
public:
    explicit WinRtCharacteristic(GattCharacteristic characteristic)
        : m_characteristic(std::move(characteristic))
    {
    }
    bool writesWithoutResponse() const override
    {
        // Masks the one flag out of the property bits, so other properties the characteristic has
        // do not matter.
        return (m_characteristic.CharacteristicProperties() & GattCharacteristicProperties::WriteWithoutResponse)
            == GattCharacteristicProperties::WriteWithoutResponse;
    }
    WinGatt::CommunicationStatus enableNotifications(int timeoutMs) override
    {
        try {
            // The Notify value is written into the client configuration descriptor. await returns
            // the GattCommunicationStatus of that write. The catch covers errors thrown while
            // starting the call, before await runs.
            return toStatus(await(m_characteristic.WriteClientCharacteristicConfigurationDescriptorAsync(
                                      GattClientCharacteristicConfigurationDescriptorValue::Notify),
                                  timeoutMs));
        } catch (const winrt::hresult_error &error) {
            throw fromHresult(error);
        }
    }
    qint64 addValueChangedHandler(std::function<void(const QByteArray &)> handler) override
    {
        try {
            const winrt::event_token token = m_characteristic.ValueChanged(
                [handler](const GattCharacteristic &, const GattValueChangedEventArgs &args) {
                    const DataReader reader = DataReader::FromBuffer(args.CharacteristicValue());
                    // A reader fresh on the buffer has all of it unconsumed, so a 20-byte
                    // notification gives a 20-byte array. Qt::Uninitialized skips zero-filling
                    // because ReadBytes overwrites every byte.
                    QByteArray bytes(int(reader.UnconsumedBufferLength()), Qt::Uninitialized);
                    // The array_view spans the QByteArray's own storage, so the bytes are read
                    // straight into it with no extra copy.
                    reader.ReadBytes(winrt::array_view<uint8_t>(reinterpret_cast<uint8_t *>(bytes.data()),
                                                                 reinterpret_cast<uint8_t *>(bytes.data()) + bytes.size()));
                    handler(bytes);
                });
            // The event token's 64-bit value goes out as the qint64 token.
            // removeValueChangedHandler rebuilds the event_token from that value to revoke the
            // handler.
            return token.value;
        } catch (const winrt::hresult_error &error) {
            throw fromHresult(error);
        }
    }
    void removeValueChangedHandler(qint64 token) override
    {
        // A Windows error while removing is swallowed, so removing a handler never throws a
        // WinGattError.
        try {
            m_characteristic.ValueChanged(winrt::event_token{token});
        } catch (const winrt::hresult_error &) {
        }
    }
    WinGatt::CommunicationStatus writeValue(const QByteArray &bytes, WinGatt::WriteOption option,
                                            int timeoutMs) override
    {
        try {
            // A new Buffer has this capacity but a Length of zero. Length is set after the copy,
            // otherwise the write would send nothing. Empty bytes give a zero-length buffer and
            // copy nothing.
            Buffer buffer(uint32_t(bytes.size()));
            std::memcpy(buffer.data(), bytes.constData(), size_t(bytes.size()));
            buffer.Length(uint32_t(bytes.size()));
            // Any option other than WriteWithoutResponse is written with response.
            const GattWriteOption writeOption = option == WinGatt::WriteOption::WriteWithoutResponse
                                                    ? GattWriteOption::WriteWithoutResponse
                                                    : GattWriteOption::WriteWithResponse;
            return toStatus(await(m_characteristic.WriteValueWithOptionAsync(buffer, writeOption), timeoutMs));
        } catch (const winrt::hresult_error &error) {
            throw fromHresult(error);
        }
    }

private:
    GattCharacteristic m_characteristic;
};

class WinRtService final : public WinGattService
{
public:
    explicit WinRtService(GattDeviceService service)
        : m_service(std::move(service))
    {
    }
    QUuid uuid() const override { return fromGuid(m_service.Uuid()); }
    QList<std::shared_ptr<WinGattCharacteristic>> characteristics(const QUuid &uuid) override
    {
        QList<std::shared_ptr<WinGattCharacteristic>> list;
        try {
            // GetCharacteristics answers without waiting, so this call takes no time-out. An empty
            // result gives an empty list.
            const auto found = m_service.GetCharacteristics(toGuid(uuid));
            for (uint32_t i = 0; i < found.Size(); ++i)
                list.append(std::make_shared<WinRtCharacteristic>(found.GetAt(i)));
        } catch (const winrt::hresult_error &error) {
            throw fromHresult(error);
        }
        return list;
    }
    void close() override { m_service.Close(); }

private:
    GattDeviceService m_service;
};

class WinRtDevice final : public WinGattDevice
{
public:
    explicit WinRtDevice(BluetoothLEDevice device)
        : m_device(std::move(device))
    {
    }
    // Reads the GattServices property, which is only what the system already holds for the device.
    // No service discovery happens here.
    QList<std::shared_ptr<WinGattService>> cachedServices() override
    {
        QList<std::shared_ptr<WinGattService>> list;
        try {
            const auto services = m_device.GattServices();
            for (uint32_t i = 0; i < services.Size(); ++i)
                list.append(std::make_shared<WinRtService>(services.GetAt(i)));
        } catch (const winrt::hresult_error &error) {
            throw fromHresult(error);
        }
        return list;
    }
    void close() override { m_device.Close(); }

private:
    BluetoothLEDevice m_device;
};

class WinRtGattApi final : public WinGattApi
{
public:
    void initComApartment() override
    {
        const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // RPC_E_CHANGED_MODE means the thread is already in a single-threaded apartment, which is
        // accepted. A repeated call returns S_FALSE, which FAILED does not count as failure.
        if (FAILED(result) && result != RPC_E_CHANGED_MODE)
            throw fromHresult(winrt::hresult_error(result));
    }
    std::shared_ptr<WinGattDevice> deviceFromBluetoothAddress(quint64 address, int timeoutMs) override
    {
        BluetoothLEDevice device = await(BluetoothLEDevice::FromBluetoothAddressAsync(address), timeoutMs);
        // The operation's result is null when the system knows no device at the address. The
        // handle's bool test catches that, and the caller then gets nullptr.
        return device ? std::make_shared<WinRtDevice>(device) : nullptr;
    }
    QStringList findServiceDeviceIds(const QUuid &service, int timeoutMs) override
    {
        QStringList ids;
        try {
            // The selector is the query string that the device enumeration uses to find every
            // service instance with this UUID. The ids come back in the collection's order.
            const winrt::hstring selector = GattDeviceService::GetDeviceSelectorFromUuid(toGuid(service));
            const auto found = await(DeviceInformation::FindAllAsync(selector), timeoutMs);
            for (uint32_t i = 0; i < found.Size(); ++i)
                ids << QString::fromWCharArray(found.GetAt(i).Id().c_str());
        } catch (const winrt::hresult_error &error) {
            throw fromHresult(error);
        }
        return ids;
    }
    std::shared_ptr<WinGattService> serviceFromId(const QString &id, int timeoutMs) override
    {
        const std::wstring wide = id.toStdWString();
        // The QString is widened first, because an hstring is built from UTF-16 wide characters. A
        // null service becomes nullptr.
        GattDeviceService service = await(GattDeviceService::FromIdAsync(winrt::hstring(wide)), timeoutMs);
        return service ? std::make_shared<WinRtService>(service) : nullptr;
    }
};

} // namespace

WinGattApi *Platform::windowsGattApi()
{
    // A function-local static is built on the first call, with initialization that C++ makes
    // thread-safe, and is shared by every caller. The class holds no fields, so sharing it carries
    // no state.
    static WinRtGattApi api;
    return &api;
}
