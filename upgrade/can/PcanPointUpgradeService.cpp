#include "upgrade/can/PcanPointUpgradeService.h"

PcanPointUpgradeService::PcanPointUpgradeService(QObject *parent)
    : ServiceState(parent)
{
}
