#include "tools/SixFaceCalibService.h"

SixFaceCalibService::SixFaceCalibService(QObject *parent)
    : QObject(parent)
{
}
