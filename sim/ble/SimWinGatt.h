#pragma once
// The Windows GATT interface in front of the simulated air, for the data
// service's second back end where there is no Windows Runtime. It behaves as
// the Windows operations do towards a glove: a silent glove lets an
// operation run until its time-out, which then cancels it; TX notifications
// come from a thread of their own, as the system's thread pool delivers them.

#include "platform/WinGattApi.h"

#include <QThread>

class SimBleAir;
class SimBleGlove;

class SimWinGattApi : public WinGattApi
{
public:
    explicit SimWinGattApi(SimBleAir *air);
    ~SimWinGattApi() override;

    void initComApartment() override;
    std::shared_ptr<WinGattDevice> deviceFromBluetoothAddress(quint64 address, int timeoutMs) override;
    QStringList findServiceDeviceIds(const QUuid &service, int timeoutMs) override;
    std::shared_ptr<WinGattService> serviceFromId(const QString &id, int timeoutMs) override;

    // What the back end did, for the tests.
    int comInitCount = 0;
    int longestWaitMs = 0;     // the longest time-out an operation was given
    // "add handler", "remove handler", "close service", "close device", in order.
    QStringList events;
    bool comInitFails = false; // CoInitializeEx fails
    // Enabling TX notifications throws a Windows error, after the device,
    // the service and both characteristics have been got.
    bool notificationsThrow = false;

    // The notifications' thread.
    QThread *notificationThread() { return &m_thread; }

    // The id the system gives a glove's NUS service.
    static QString serviceId(const SimBleGlove &glove);

    // Waits out an operation that never completes, then reports its time-out.
    [[noreturn]] void timeOut(int timeoutMs);
    void noteWait(int timeoutMs);
    SimBleAir *air() { return m_air; }

private:
    SimBleAir *m_air;
    QThread m_thread;
};
