#include "diag/CanDebugService.h"

CanDebugService::CanDebugService(QObject *parent)
    : ServiceState(parent)
{
}
