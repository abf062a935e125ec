#include "upgrade/can/GdCanUpgradeService.h"

#include "foundation/FeaturePending.h"

#include <algorithm>

GdCanUpgradeService::GdCanUpgradeService(QObject *parent)
    : ServiceState(parent)
{
}

void GdCanUpgradeService::setProgramTiming(int interFragmentGapMs, int postAckGapMs, int startSettleMs,
                                           bool smallPacketsWithoutBrs)
{
    m_interFragmentGapMs = std::max(0, interFragmentGapMs);
    m_postAckGapMs = std::max(0, postAckGapMs);
    m_startSettleMs = std::max(0, startSettleMs);
    m_smallPacketsWithoutBrs = smallPacketsWithoutBrs;
}

void GdCanUpgradeService::refreshDevices()
{
    // The channel scan comes with the GD CAN loader; the list stays empty.
}

bool GdCanUpgradeService::startUpgrade(const QString &, const QString &, const QString &, const QString &,
                                       const QString &, const QString &, const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

void GdCanUpgradeService::stopUpgrade()
{
    // Nothing runs yet, so there is nothing to stop.
}
