#include "stream/TouchSensorDebugService.h"

TouchSensorDebugService::TouchSensorDebugService(QObject *parent)
    : QObject(parent)
{
}
