#include "ble/InertialGloveBleDataService.h"

#include "ble/InertialGloveBleScanService.h"

InertialGloveBleDataService::InertialGloveBleDataService(QObject *parent)
    : QObject(parent)
{
}

void InertialGloveBleDataService::setScanService(InertialGloveBleScanService *scanService)
{
    m_scanService = scanService;
}
