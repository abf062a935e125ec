#include "update/LanUpdateService.h"

#include "foundation/FeaturePending.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#ifndef VMX_UPDATE_HOST
#define VMX_UPDATE_HOST "127.0.0.1"
#endif

namespace {
constexpr int kCheckDelayMs = 1000;
} // namespace

LanUpdateService::LanUpdateService(QObject *parent)
    : QObject(parent)
{
}

LanUpdateService::~LanUpdateService() = default;

QString LanUpdateService::baseUrlKey()
{
    return QStringLiteral("update/baseUrl");
}

QString LanUpdateService::defaultBaseUrl()
{
    return QStringLiteral("http://%1/updates/d9udiv").arg(QStringLiteral(VMX_UPDATE_HOST));
}

QString LanUpdateService::baseUrl()
{
    return QSettings().value(baseUrlKey(), defaultBaseUrl()).toString();
}

QString LanUpdateService::currentVersion() const
{
    return QCoreApplication::applicationVersion();
}

void LanUpdateService::start()
{
    if (m_started)
        return;
    m_started = true;
    QTimer::singleShot(kCheckDelayMs, this, &LanUpdateService::runCheck);
}

void LanUpdateService::runCheck()
{
    // The manifest download comes with the update check; until then a run
    // offers nothing, like a check that found no newer version.
}

void LanUpdateService::offerUpdate(const UpdateManifest &manifest)
{
    m_pending = manifest;
    m_remoteVersion = manifest.version;
    m_releaseNotes = manifest.releaseNotes;
    m_updateStatusText = QStringLiteral("发现新版本，等待用户确认");
    emit updateInfoChanged();
    emit updateStateChanged();
    emit updateAvailable(m_remoteVersion, m_releaseNotes);
}

bool LanUpdateService::acceptUpdate()
{
    if (m_updateBusy || m_pending.version.isEmpty())
        return false;
    // Downloading and starting the installer comes with the installer
    // preparation; the offer stays pending so a later build can take it.
    setUpdateState(false, featureNotAvailableText());
    return false;
}

void LanUpdateService::declineUpdate()
{
    if (m_pending.version.isEmpty())
        return;
    setUpdateState(m_updateBusy, QStringLiteral("用户已取消本次更新"));
}

void LanUpdateService::setUpdateState(bool busy, const QString &text)
{
    if (m_updateBusy == busy && m_updateStatusText == text)
        return;
    m_updateBusy = busy;
    m_updateStatusText = text;
    emit updateStateChanged();
}
