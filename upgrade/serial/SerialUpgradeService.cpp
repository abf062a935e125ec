#include "upgrade/serial/SerialUpgradeService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

SerialUpgradeService::SerialUpgradeService(QObject *parent)
    : ServiceState(parent)
{
    setStatusText(QStringLiteral("Idle"));
}

QStringList SerialUpgradeService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

bool SerialUpgradeService::startUpgrade(const QString &, const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

void SerialUpgradeService::stopUpgrade()
{
    // Nothing runs yet, so there is nothing to stop.
}

void SerialUpgradeService::clearVersionText()
{
    setVersionText(QString());
}

bool SerialUpgradeService::queryVersion(const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

void SerialUpgradeService::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

void SerialUpgradeService::setVersionText(const QString &text)
{
    if (assignIfChanged(m_versionText, text))
        emit versionTextChanged();
}
