#include "platform/Platform.h"

#include <QThread>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shobjidl.h>
#include <timeapi.h>
#endif

namespace Platform {

namespace {
QString &storedAppUserModelId()
{
    static QString id;
    return id;
}
} // namespace

QString forcedPlatformPlugin()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows:darkmode=2");
#else
    return QString();
#endif
}

void applyStartupEnvironment()
{
    const QString plugin = forcedPlatformPlugin();
    if (!plugin.isEmpty())
        qputenv("QT_QPA_PLATFORM", plugin.toUtf8());
    qunsetenv("QML2_IMPORT_PATH");
    qunsetenv("QML_IMPORT_PATH");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    // OpenGL for the scene graph, chosen before any window exists.
    qputenv("QSG_RHI_BACKEND", "opengl");
}

void setAppUserModelId(const QString &id)
{
    storedAppUserModelId() = id;
#ifdef Q_OS_WIN
    SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(id.utf16()));
#endif
}

QString appUserModelId()
{
    return storedAppUserModelId();
}

QString normalizePortName(const QString &name)
{
#ifdef Q_OS_WIN
    return name.trimmed().toUpper();
#else
    return name;
#endif
}

QString serialDeviceFile(const QString &portName)
{
#ifdef Q_OS_WIN
    Q_UNUSED(portName);
    return QString();
#else
    const QString name = portName.trimmed();
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return name;
    return QStringLiteral("/dev/") + name;
#endif
}

QString pcanLibraryFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("PCANBasic.dll");
#else
    return QStringLiteral("libpcanbasic.so");
#endif
}

QString jlinkCommanderFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("JLink.exe");
#else
    return QStringLiteral("JLinkExe");
#endif
}

QString uninstallerFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("unins000.exe");
#else
    return QStringLiteral("uninstall.sh");
#endif
}

void removeWorkingDirectoryFromLibrarySearch()
{
#ifdef Q_OS_WIN
    SetDllDirectoryW(L"");
#endif
}

void beginHighResolutionTimer()
{
#ifdef Q_OS_WIN
    timeBeginPeriod(1);
#endif
}

void endHighResolutionTimer()
{
#ifdef Q_OS_WIN
    timeEndPeriod(1);
#endif
}

void endUnresponsiveThread(QThread *thread)
{
    if (!thread)
        return;
#ifdef Q_OS_WIN
    thread->terminate();
#endif
    thread->wait();
}

} // namespace Platform
