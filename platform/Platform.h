#pragma once
// The thin layer over what differs between Windows, where the program is
// deployed, and Linux, where it is built and tested. Nothing outside this
// folder tests Q_OS_WIN or calls a Windows API.

#include <QString>
#include <QStringList>

class QThread;

namespace Platform {

// Start-up step 2, before the application object exists: the platform plug-in
// string, the QML import variables removed, the "Basic" controls style and
// OpenGL for the scene graph. On Windows the plug-in is forced to
// "windows:darkmode=2"; elsewhere QT_QPA_PLATFORM is left as the user has it.
void applyStartupEnvironment();

// The explicit application user-model identity (groups the taskbar button on
// Windows). Elsewhere it is only remembered, so it can be read back.
void setAppUserModelId(const QString &id);
QString appUserModelId();

// The platform plug-in value forced at start-up, or empty where none is forced.
QString forcedPlatformPlugin();

// Serial port names are case-insensitive on Windows only.
QString normalizePortName(const QString &name);

// The device file a serial port name stands for, where one can be looked at
// without listing the system's ports: "/dev/ttyUSB0" for "ttyUSB0" (an
// absolute path stays as it is). Empty where ports are not files (Windows).
QString serialDeviceFile(const QString &portName);

// File names of outside programs and libraries the program looks for.
QString pcanLibraryFileName();       // "PCANBasic.dll" / "libpcanbasic.so"
QString jlinkCommanderFileName();    // "JLink.exe" / "JLinkExe"
QString uninstallerFileName();       // "unins000.exe" / "uninstall.sh"

// Takes the current working folder out of the search for libraries loaded by
// bare name (Windows searches it by default; dlopen never does), so a file
// planted there is never loaded in place of an outside library.
void removeWorkingDirectoryFromLibrarySearch();

// Raises the system timer resolution to 1 ms while a broadcast CAN upgrade
// runs (Windows multimedia timers). A no-op where timers are already fine.
void beginHighResolutionTimer();
void endHighResolutionTimer();

// Ends a thread that did not stop within its wait after its work was
// cancelled, and returns once it has ended. On Windows the thread is
// terminated. Elsewhere terminating a thread is POSIX cancellation, which
// unwinds the thread's C++ stack and aborts the whole program when it meets a
// function that may not throw; there the thread is waited for instead, and
// ends at the cancelled work's next check.
void endUnresponsiveThread(QThread *thread);

} // namespace Platform
