#include "update/HeartbeatService.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QUuid>

#ifndef VMX_UPDATE_HOST
#define VMX_UPDATE_HOST "127.0.0.1"
#endif

namespace {

// What a reply may take in before it is ended (bytes).
constexpr qint64 kReplyBufferBytes = 4096;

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
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void HeartbeatService::setSchedule(int firstBeatMs, int intervalMs)
{
    m_firstBeatMs = firstBeatMs;
    m_intervalMs = intervalMs;
}

void HeartbeatService::start()
{
    if (m_started)
        return;
    m_started = true;
    m_manager = new QNetworkAccessManager(this);
    m_timer = new QTimer(this);
    m_timer->setInterval(m_intervalMs);
    connect(m_timer, &QTimer::timeout, this, &HeartbeatService::sendHeartbeat);
    m_timer->start();
    QTimer::singleShot(m_firstBeatMs, this, &HeartbeatService::sendHeartbeat);
}

void HeartbeatService::sendHeartbeat()
{
    if (!m_manager)
        return;
    QNetworkRequest request{QUrl(url())};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Upload-Token", uploadToken().toUtf8());
    // A redirect would carry the token to wherever it points; the answer is
    // not used, so none is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_manager->post(request, body());
    // The answer is not used, so none of it is read: the reply is ended as
    // soon as its status has come (a body of any size or pace is never
    // taken in), holds at most a little of what came with the status, and is
    // ended anyway when it still runs at the next heartbeat's time (a server
    // that never answers takes no connection for good).
    reply->setReadBufferSize(kReplyBufferBytes);
    connect(reply, &QNetworkReply::metaDataChanged, reply, &QNetworkReply::abort);
    QTimer::singleShot(m_intervalMs, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}
