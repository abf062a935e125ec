#include "upgrade/can/HiddenPcanBlUpgradeService.h"

HiddenPcanBlUpgradeService::HiddenPcanBlUpgradeService(QObject *parent)
    : ServiceState(parent)
{
}
