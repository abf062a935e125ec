#pragma once
// The Bluetooth LE scan service, published to QML as "InertialGloveBleScan".
// Discovery and the device list come with the Bluetooth LE back ends.

#include <QObject>

class InertialGloveBleScanService : public QObject
{
    Q_OBJECT
public:
    explicit InertialGloveBleScanService(QObject *parent = nullptr);
};
