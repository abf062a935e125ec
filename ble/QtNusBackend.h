#pragma once
// The BLE data service's default back end: Qt Bluetooth's low-energy
// controller in the central role, reached through the seams of BleSeams.h.
// It connects to a glove found by the scan, discovers its services, creates
// the NUS service object, enables TX notifications (01 00 to the Client
// Characteristic Configuration descriptor), hands every notification on and
// reports link loss. Driven by the controller's and the service object's
// signals; nothing waits or blocks.

#include "ble/BleNusBackend.h"

class BleCentralController;
class BleGattService;

class QtNusBackend final : public BleNusBackend
{
    Q_OBJECT
public:
    using BleNusBackend::BleNusBackend;

    // entry's "_qtDeviceInfo" is the device record the controller is made for.
    void connectTo(const QString &address, const QVariantMap &entry) override;
    // A controller exists (also after link loss, until released).
    bool holdsLink() const override { return m_controller != nullptr; }
    bool write(const QByteArray &bytes) override;
    // Deletes the service object and the controller (later: this may run
    // inside one of their signals) after disconnecting from the device.
    void release() override;

    // The texts logged for QLowEnergyController::ControllerState and
    // QLowEnergyService::ServiceState values.
    static QString controllerStateText(int state);
    static QString serviceStateText(int state);

private:
    void createNusService(const QString &address);
    void onNusServiceStateChanged(const QString &address, int state);

    BleCentralController *m_controller = nullptr;
    BleGattService *m_nusService = nullptr;
    bool m_nusSeen = false; // service discovery has reported NUS
};
