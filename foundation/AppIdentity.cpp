/*
 * Applies the fixed identity constants to the platform layer and to QCoreApplication, so it must
 * run after the application object exists.
 */
#include "foundation/AppIdentity.h"

#include "platform/Platform.h"

#include <QCoreApplication>

namespace AppIdentity {

void apply()
{
    Platform::setAppUserModelId(QString::fromLatin1(kAppUserModelId));
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
}

} // namespace AppIdentity
