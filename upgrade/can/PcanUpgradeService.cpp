#include "upgrade/can/PcanUpgradeService.h"

#include "foundation/FeaturePending.h"
#include "foundation/PropertyAssign.h"

PcanUpgradeService::PcanUpgradeService(const PcanUpgradeProfile &profile, QObject *parent)
    : ServiceState(parent)
    , m_profile(profile)
{
    setStatusText(QStringLiteral("等待开始"));
}

void PcanUpgradeService::setLibraryPath(const QString &path)
{
    if (assignIfChanged(m_libraryPath, path.trimmed()))
        emit libraryPathChanged();
}

void PcanUpgradeService::refreshDevices()
{
    // The channel scan comes with the PCAN-Basic loader; the list stays empty.
}

bool PcanUpgradeService::startUpgrade(const QString &, const QString &, const QString &, const QString &,
                                      const QString &, const QString &, bool)
{
    setStatusText(featureNotAvailableText());
    return false;
}

void PcanUpgradeService::stopUpgrade()
{
    // Nothing runs yet, so there is nothing to stop.
}
