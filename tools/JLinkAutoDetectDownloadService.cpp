#include "tools/JLinkAutoDetectDownloadService.h"

JLinkAutoDetectDownloadService::JLinkAutoDetectDownloadService(QObject *parent)
    : QObject(parent)
{
}
