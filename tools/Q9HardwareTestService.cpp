#include "tools/Q9HardwareTestService.h"

Q9HardwareTestService::Q9HardwareTestService(QObject *parent)
    : QObject(parent)
{
}
