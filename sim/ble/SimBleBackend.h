#pragma once
// The simulated air and the seam objects in front of it: a discovery agent
// that hears the gloves' advertisements, a central controller and its NUS
// service object, and (SimWinGatt.h) the Windows GATT interface, all reaching
// the same SimBleGlove objects. Tests install a SimBleBackend with
// BleBackends::install; the program loads one from the shared library of
// this folder when "VELMARIX_BLE_SIM_LIBRARY" names it.

#include "SimBleGlove.h"
#include "ble/BleSeams.h"

#include <QList>
#include <QPair>
#include <QPointer>

#include <functional>
#include <memory>

class SimWinGattApi;

class SimBleAir : public QObject
{
    Q_OBJECT
public:
    explicit SimBleAir(QObject *parent = nullptr);

    // The gloves belong to the air (their parent).
    SimBleGlove *addGlove(const QString &name, const QString &address);
    QList<SimBleGlove *> gloves() const;
    SimBleGlove *glove(const QBluetoothAddress &address) const;

    // Discovery: every advertising glove is heard once per interval.
    int advertisingIntervalMs = 100;
    // A discovery ends at once with this error when not empty: on the next
    // turn of the event loop, or, with discoveryErrorInsideStart, inside
    // start() itself, as Qt reports a missing or switched-off adapter.
    QString discoveryErrorText;
    bool discoveryErrorInsideStart = false;
    // Delay of each answer of a controller (connect, discovery, details).
    int answerDelayMs = 20;
    int discoveryStarts = 0;

    // While held, the answer to a connect waits until releaseConnectAnswers()
    // and then comes after answerDelayMs as usual: a test looks at a host
    // that is waiting for its glove, however long the test's own steps take.
    void holdConnectAnswers();
    void releaseConnectAnswers();
    // Runs a controller's answer to a connect after answerDelayMs, or once
    // released; not when the controller is gone by then.
    void answerConnect(QObject *controller, const std::function<void()> &answer);

private:
    QList<QPointer<SimBleGlove>> m_gloves;
    bool m_connectAnswersHeld = false;
    QList<QPair<QPointer<QObject>, std::function<void()>>> m_heldConnectAnswers;
};

class SimBleBackend : public BleBackend
{
public:
    SimBleBackend();
    ~SimBleBackend() override;

    SimBleAir *air() { return m_air.get(); }
    SimWinGattApi *simWinGatt() { return m_winGatt.get(); }

    BleDiscoveryAgent *createDiscoveryAgent(QObject *parent) override;
    BleCentralController *createCentral(const QBluetoothDeviceInfo &device, QObject *parent) override;
    WinGattApi *winGattApi() override;

private:
    std::unique_ptr<SimBleAir> m_air;
    std::unique_ptr<SimWinGattApi> m_winGatt;
};

// The device record a scan reports for a glove.
QBluetoothDeviceInfo simDeviceInfo(const SimBleGlove &glove);
