#include "upgrade/serial/FingerUpgradeService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

FingerUpgradeService::FingerUpgradeService(QObject *parent)
    : ServiceState(parent)
    , m_serialStatusText(QStringLiteral("串口未连接"))
{
    setStatusText(QStringLiteral("待命"));
}

QString FingerUpgradeService::targetName(int index)
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"), QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕")};
    return index >= 0 && index < names.size() ? names.at(index) : QStringLiteral("未知");
}

QStringList FingerUpgradeService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

void FingerUpgradeService::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

bool FingerUpgradeService::startUpgrade(const QString &, const QString &, const QString &, int)
{
    setStatusText(featureNotAvailableText());
    return false;
}

bool FingerUpgradeService::openSerial(const QString &, const QString &, int)
{
    if (assignIfChanged(m_serialStatusText, featureNotAvailableText()))
        emit serialStatusTextChanged();
    return false;
}

void FingerUpgradeService::closeSerial()
{
    // No connection can be open yet.
}

bool FingerUpgradeService::queryVersion(const QString &, const QString &, int)
{
    if (assignIfChanged(m_serialStatusText, featureNotAvailableText()))
        emit serialStatusTextChanged();
    return false;
}

bool FingerUpgradeService::startUpgradeAll(const QString &, const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

void FingerUpgradeService::stopUpgrade()
{
    // Nothing runs yet, so there is nothing to stop.
}
