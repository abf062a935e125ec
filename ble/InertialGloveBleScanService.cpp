#include "ble/InertialGloveBleScanService.h"

InertialGloveBleScanService::InertialGloveBleScanService(QObject *parent)
    : QObject(parent)
{
}
