#include "upgrade/serial/InertialGloveUpgradeService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

InertialGloveUpgradeService::InertialGloveUpgradeService(QObject *parent)
    : ServiceState(parent)
    , m_serialStatusText(QStringLiteral("Serial disconnected"))
{
    setStatusText(QStringLiteral("Idle"));
}

QStringList InertialGloveUpgradeService::baudRates() const
{
    return {QStringLiteral("115200"), QStringLiteral("230400"), QStringLiteral("460800"), QStringLiteral("921600"),
            QStringLiteral("1000000")};
}

void InertialGloveUpgradeService::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

bool InertialGloveUpgradeService::openSerial(const QString &, const QString &)
{
    if (assignIfChanged(m_serialStatusText, featureNotAvailableText()))
        emit serialStatusTextChanged();
    return false;
}

void InertialGloveUpgradeService::closeSerial()
{
    // No connection can be open yet.
}

bool InertialGloveUpgradeService::startUpgrade(const QString &, const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

bool InertialGloveUpgradeService::queryVersion(const QString &portName, const QString &baudRateText)
{
    return openSerial(portName, baudRateText);
}

void InertialGloveUpgradeService::stopUpgrade()
{
    // Nothing runs yet, so there is nothing to stop.
}
