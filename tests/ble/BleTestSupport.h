#pragma once
// A simulated glove air installed behind the program's Bluetooth LE seams for
// the length of one test, and the waits the BLE tests share.

#include "ble/BleSeams.h"
#include "sim/ble/SimBleBackend.h"
#include "sim/ble/SimWinGatt.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

namespace BleTest {

inline constexpr const char *kRightAddress = "C0:11:22:33:44:55";

// Installs itself on construction and goes back to the default on
// destruction; the services of a test are made after it and gone before it.
class InstalledAir
{
public:
    InstalledAir() { BleBackends::install(&m_backend); }
    ~InstalledAir() { BleBackends::install(nullptr); }
    InstalledAir(const InstalledAir &) = delete;
    InstalledAir &operator=(const InstalledAir &) = delete;

    SimBleBackend &backend() { return m_backend; }
    SimBleAir &air() { return *m_backend.air(); }
    SimWinGattApi &winGatt() { return *m_backend.simWinGatt(); }
    SimBleGlove *addGlove(const QString &name, const QString &address)
    {
        return m_backend.air()->addGlove(name, address);
    }

private:
    SimBleBackend m_backend;
};

// Processes events until condition holds or timeoutMs pass; the result tells.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(2);
    }
    return true;
}

// Processes events for ms, whatever happens.
inline void pump(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(2);
    }
}

} // namespace BleTest
