#include "stream/MagGloveDebugService.h"

MagGloveDebugService::MagGloveDebugService(QObject *parent)
    : QObject(parent)
{
}
