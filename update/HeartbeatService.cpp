/*
 * Posts a periodic JSON heartbeat describing this machine to the update server. The URL, upload
 * token, machine id and station come from settings, each with a fallback. start arms a repeating
 * timer and a separate first beat. Each beat posts body() with the token header through a
 * self-deleting UpdateHttp exchange. setSchedule must come before start, which reads the times
 * only once.
 */
#include "update/HeartbeatService.h"

#include "update/UpdateHttp.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#ifndef VMX_UPDATE_HOST
// The build may define the host; otherwise a fixed default is used.
#define VMX_UPDATE_HOST "127.0.0.1"
#endif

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

QString HeartbeatService::machineIdKey()
{
    return QStringLiteral("heartbeat/machineId");
}

QString HeartbeatService::stationKey()
{
    return QStringLiteral("heartbeat/station");
}

QString HeartbeatService::hardwareTestStationKey()
{
    return QStringLiteral("q9hwtest/station");
}

QString HeartbeatService::defaultUrl()
{
    return QStringLiteral("http://%1/api/heartbeat").arg(QStringLiteral(VMX_UPDATE_HOST));
}

QString HeartbeatService::defaultUploadToken()
{
    // Used only when settings hold no token of their own.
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

QString HeartbeatService::machineId()
{
    QSettings settings;
    // The id is created on first use and stored, so later calls and later runs report the same
    // one.
    QString id = settings.value(machineIdKey()).toString();
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings.setValue(machineIdKey(), id);
    }
    return id;
}

QString HeartbeatService::stationName()
{
    QSettings settings;
    // The heartbeat's own station key wins; otherwise the hardware-test station is used, and the
    // result is empty when neither is set.
    const QString station = settings.value(stationKey()).toString().trimmed();
    if (!station.isEmpty())
        return station;
    return settings.value(hardwareTestStationKey()).toString().trimmed();
}

QStringList HeartbeatService::localIpv4Addresses()
{
    QStringList addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress ip = entry.ip();
            // Loopback and IPv6 addresses are left out; an interface with several IPv4 addresses
            // adds each of them.
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                addresses << ip.toString();
        }
    }
    return addresses;
}

QByteArray HeartbeatService::body()
{
    QJsonObject object; // keeps its members in ascending order of name
    object.insert(QStringLiteral("app"), QStringLiteral("d9udiv"));
    object.insert(QStringLiteral("hostname"), QHostInfo::localHostName());
    object.insert(QStringLiteral("local_ips"), QJsonArray::fromStringList(localIpv4Addresses()));
    object.insert(QStringLiteral("machine_id"), machineId());
    object.insert(QStringLiteral("station"), stationName());
    object.insert(QStringLiteral("version"), QCoreApplication::applicationVersion());
    // The compact form has no whitespace between members.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void HeartbeatService::setSchedule(int firstBeatMs, int intervalMs)
{
    // Takes effect only before start, which copies these values into the timers.
    m_firstBeatMs = firstBeatMs;
    m_intervalMs = intervalMs;
}

void HeartbeatService::start()
{
    // A second start is ignored, so no second timer or first beat is created.
    if (m_started)
        return;
    m_started = true;
    m_timer = new QTimer(this);
    m_timer->setInterval(m_intervalMs);
    connect(m_timer, &QTimer::timeout, this, &HeartbeatService::sendHeartbeat);
    m_timer->start();
    // The first beat does not wait for the interval: setSchedule(5000, 60000) gives beats at about
    // 5 s, 60 s, 120 s and so on.
    QTimer::singleShot(m_firstBeatMs, this, &HeartbeatService::sendHeartbeat);
}

void HeartbeatService::sendHeartbeat()
{
    if (!m_started)
        return;
    UpdateHttp::Request request;
    request.method = "POST";
    request.url = QUrl(url());
    request.headers = {{"Content-Type", "application/json"}, {"X-Upload-Token", uploadToken().toUtf8()}};
    request.body = body();
    // The answer is not used: the exchange ends as soon as the status line
    // has come (nothing after it is read, a redirect is not followed, so the
    // token goes nowhere else), and one still open when the next heartbeat
    // is due is given up then, so a server that never answers, or never
    // ends its answer, holds no connection past its interval.
    UpdateHttp::Options options;
    options.statusOnly = true;
    // After the first beat in that example, about 55000 ms remain, so that becomes the time-out; a
    // value of zero or less falls back to the full interval.
    const int nextDueMs = m_timer->remainingTime();
    options.timeoutMs = nextDueMs > 0 ? nextDueMs : m_intervalMs;
    // The exchange is parented to the service and deletes itself once it finishes.
    auto *exchange = new UpdateHttp::Exchange(request, options, nullptr, this);
    connect(exchange, &UpdateHttp::Exchange::finished, exchange, &QObject::deleteLater);
    exchange->start();
}
