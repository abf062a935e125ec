#pragma once
// The BLE data service's second back end: the Windows GATT interface of
// platform/WinGattApi.h (the Windows Runtime under Windows, a simulated
// glove elsewhere). It needs no scan, only the address: it gets the device
// from its 48-bit address, finds its NUS service (by the service selector,
// else in the system's cache of the device's services), takes TX and RX,
// enables TX notifications and forwards them from the system's thread to
// the GUI thread. The whole connect and every write run on the GUI thread
// and block it, each wait bounded by its time-out. Link loss is not
// watched.

#include "ble/BleNusBackend.h"

#include <memory>

struct WinRtNusLink;

class WinGattNusBackend final : public BleNusBackend
{
    Q_OBJECT
public:
    explicit WinGattNusBackend(QObject *parent = nullptr);
    ~WinGattNusBackend() override;

    // The longest wait for one Windows operation and for one write, ms.
    void setTimeouts(int operationMs, int writeMs);

    // The address text as a 48-bit number: separators ":", "-" and blanks
    // removed, exactly 12 hexadecimal digits, not zero. 0 when it is not one.
    static quint64 bluetoothAddressNumber(const QString &address);

    // The entry is not needed: the address alone connects.
    void connectTo(const QString &address, const QVariantMap &entry) override;
    // A new connect reuses the link record and replaces its objects.
    bool holdsLink() const override { return false; }
    bool write(const QByteArray &bytes) override;
    // teardownWinRtLink; the record stays, empty, for the next connect.
    // Nothing to do before the first connect has made the record.
    void release() override;

private:
    // The connect's steps; one that throws fails the attempt, and what the
    // earlier steps got is let go.
    void runWinRtConnect(quint64 address, const QString &addressText);
    void runWinRtConnectSteps(quint64 address, const QString &addressText);
    // A connect that got part of the way: it fails, and what it got is let go.
    void failAndTearDown(const QString &status);
    void teardownWinRtLink();

    int m_operationTimeoutMs = 0;
    int m_writeTimeoutMs = 0;
    std::unique_ptr<WinRtNusLink> m_winRt; // made at the first connect
};
