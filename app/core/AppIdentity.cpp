/*
 * Gives the process its identity at start-up: the user-model ID, organisation and application
 * names, and version. For a GUI application it also sets the window icon and makes the program
 * quit when its last window closes.
 */
#include "app/core/AppIdentity.h"

#include "platform/Platform.h"

#include <QGuiApplication>
#include <QIcon>

namespace AppIdentity {

void apply(QCoreApplication &app)
{
    Platform::setAppUserModelId(QString::fromLatin1(kAppUserModelId));
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
    // qobject_cast fails for a plain QCoreApplication, so a console process skips the GUI-only
    // settings.
    if (qobject_cast<QGuiApplication *>(&app)) {
        QGuiApplication::setApplicationDisplayName(QString());
        QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(kWindowIcon)));
        QGuiApplication::setQuitOnLastWindowClosed(true);
    }
}

} // namespace AppIdentity
