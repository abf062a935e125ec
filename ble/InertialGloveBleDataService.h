#pragma once
// The Bluetooth LE data service, published to QML as "InertialGloveBleData".
// The connection and the data stream come with the Bluetooth LE back ends.

#include <QObject>
#include <QPointer>

class InertialGloveBleScanService;

class InertialGloveBleDataService : public QObject
{
    Q_OBJECT
public:
    explicit InertialGloveBleDataService(QObject *parent = nullptr);

    // Called once by the window road right after both services exist: the data
    // service follows that scan service's device list and scanning state.
    void setScanService(InertialGloveBleScanService *scanService);
    InertialGloveBleScanService *scanService() const { return m_scanService; }

private:
    QPointer<InertialGloveBleScanService> m_scanService;
};
