#include "diag/CanUdsService.h"

#include "foundation/FeaturePending.h"

CanUdsService::CanUdsService(QObject *parent)
    : ServiceState(parent)
{
}

void CanUdsService::setLibraryPath(const QString &path)
{
    m_libraryPath = path.trimmed();
}

void CanUdsService::refreshDevices()
{
    // The channel scan comes with the UDS worker; the list stays empty.
}

bool CanUdsService::connectDevice(const QString &, const QString &, const QString &, const QString &,
                                  const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

bool CanUdsService::readStructSlice(const QString &, int, int, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}
