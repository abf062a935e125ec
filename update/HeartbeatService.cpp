#include "update/HeartbeatService.h"

#include <QSettings>
#include <QTimer>

#ifndef VMX_UPDATE_HOST
#define VMX_UPDATE_HOST "127.0.0.1"
#endif

namespace {
constexpr int kIntervalMs = 60000;
constexpr int kFirstBeatMs = 10000;
} // namespace

HeartbeatService::HeartbeatService(QObject *parent)
    : QObject(parent)
{
}

HeartbeatService::~HeartbeatService() = default;

QString HeartbeatService::urlKey()
{
    return QStringLiteral("heartbeat/url");
}

QString HeartbeatService::uploadTokenKey()
{
    return QStringLiteral("heartbeat/uploadToken");
}

QString HeartbeatService::defaultUrl()
{
    return QStringLiteral("http://%1/api/heartbeat").arg(QStringLiteral(VMX_UPDATE_HOST));
}

QString HeartbeatService::defaultUploadToken()
{
    return QStringLiteral("Q9U-5e8b2a07c4d19f36b0e7a2c5d8f14b93");
}

QString HeartbeatService::url()
{
    return QSettings().value(urlKey(), defaultUrl()).toString();
}

QString HeartbeatService::uploadToken()
{
    return QSettings().value(uploadTokenKey(), defaultUploadToken()).toString();
}

void HeartbeatService::start()
{
    if (m_started)
        return;
    m_started = true;
    m_timer = new QTimer(this);
    m_timer->setInterval(kIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &HeartbeatService::sendHeartbeat);
    m_timer->start();
    QTimer::singleShot(kFirstBeatMs, this, &HeartbeatService::sendHeartbeat);
}

void HeartbeatService::sendHeartbeat()
{
    if (!m_started)
        return;
    // The request body and the post come with the heartbeat itself.
}
