#include "stream/GloveAdcWireStatusService.h"

GloveAdcWireStatusService::GloveAdcWireStatusService(QObject *parent)
    : QObject(parent)
{
}
