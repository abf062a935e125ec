#pragma once
// The touch-sensor debug service, published to QML as "TouchSensorDebug".
// Its worker thread, port and frame statistics come with the stream parsers.

#include <QObject>

class TouchSensorDebugService : public QObject
{
    Q_OBJECT
public:
    explicit TouchSensorDebugService(QObject *parent = nullptr);
};
