#pragma once
// The thin layer over what differs between Windows, where the program is
// deployed, and Linux, where it is built and tested. Nothing outside this
// folder tests Q_OS_WIN or calls a Windows API.

#include <QString>
#include <QStringList>
#include <Qt>

class QThread;

namespace Platform {

// Start-up step 2, before the application object exists: the platform plug-in
// string, the QML import variables removed, the "Basic" controls style and
// OpenGL for the scene graph. On Windows the plug-in is forced to
// "windows:darkmode=2"; elsewhere QT_QPA_PLATFORM is left as the user has it.
void applyStartupEnvironment();

// Start-up, before the application object exists, for a process that opens
// no window (an unattended job, help, version or a malformed command line):
// on Linux, when no display is available (neither DISPLAY nor
// WAYLAND_DISPLAY set), the off-screen platform plug-in, so such a run works
// over ssh and in CI. Returns whether it chose the off-screen platform.
bool useOffscreenWithoutDisplay();

// Whether a window can open: on Linux, when DISPLAY or WAYLAND_DISPLAY is
// set, or when QT_QPA_PLATFORM names a platform that needs no display server
// (off-screen, VNC, a frame buffer). Always elsewhere.
bool windowCanOpen();

// A default path of the test bench, written as on Windows ("F:/参数文件").
// On Windows it stays as it is. Elsewhere a drive letter makes a relative
// path (a folder "F:" in the working folder), so such a path lies in the
// per-user data folder instead: the path without its drive, below that
// folder ("<data folder>/参数文件"). Other paths stay as they are.
QString benchDefaultPath(const QString &windowsPath);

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

// Whether the system has a serial port by this name now, found by looking up
// the one name, never by listing the system's ports (a wait for a port asks
// this often): its device file on Linux, its DOS device name ("COM5") on
// Windows. False for an empty name.
bool serialPortExists(const QString &portName);

// Whether the system says the line of an open serial port (its handle) has
// hung up: its device is gone (a USB adapter pulled, a pseudo-terminal whose
// other side closed). On Linux the handle polls as hung up or in error.
// False where this cannot be told from the handle (Windows).
bool serialLineHungUp(qintptr handle);

// Whether an error text a port reports is the system's "try again": a
// non-blocking call that found nothing to do, which leaves the line as it
// was. Qt names a read that found nothing by what the call before it left
// behind, often this. False where the system has no such error (Windows).
bool saysTryAgain(const QString &errorText);

// How the file system compares names: without regard to case on Windows,
// exactly elsewhere.
Qt::CaseSensitivity fileNameCaseSensitivity();

// Whether two paths, each already absolute, clean and with its links
// resolved, are the same place under the rule (the platform's by default).
bool samePathText(const QString &first, const QString &second,
                  Qt::CaseSensitivity rule = fileNameCaseSensitivity());

// File names of outside programs and libraries the program looks for.
QString pcanLibraryFileName();       // "PCANBasic.dll" / "libpcanbasic.so"
QString jlinkCommanderFileName();    // "JLink.exe" / "JLinkExe"
QString uninstallerFileName();       // "unins000.exe" / "uninstall.sh"

// J-Link Commander. The folder it is run from: the folder named by the
// environment variable "VELMARIX_JLINK_DIR" when that is set (a test's
// stand-in, or an installation elsewhere); else the platform's installation
// folder (jlinkInstallFolder); on Linux, when that folder holds no JLinkExe,
// the folder of the JLinkExe found on the PATH (SEGGER's packages link it
// into /usr/bin). Nothing else is searched, the working folder never.
inline constexpr const char *kJLinkDirVariable = "VELMARIX_JLINK_DIR";
QString jlinkInstallFolder();        // "C:/Program Files (x86)/SEGGER/JLink" / "/opt/SEGGER/JLink"
QString jlinkCommanderFolder();
// Where the firmware share of the J-Link download is reached by default: a
// UNC path on Windows, its usual mount point on Linux.
QString jlinkFirmwareRootDefault();

// Where the CAN library is looked for, in order, without empty entries or
// repeats: the path in "PEAK_PCAN_BASIC_DLL"; the application's folder with
// the library's file name; the bare name and the file name, for the system's
// own library search; PEAK's installation folders under "ProgramFiles" when
// that is set. The current working folder is never among them: a file
// planted there must not be run.
QStringList pcanLibrarySearchPaths();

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

// How a downloaded installer is started: a hidden shell, started detached so
// it outlives the program, runs the installer with its arguments, waits for
// it, and then starts the application again if it still exists. Every value
// reaches the shell as data, never as code: on Windows PowerShell gets them
// as single-quoted literals in its command text; elsewhere "/bin/sh" runs a
// fixed script and gets them as its positional parameters.
struct InstallerLaunch
{
    QString shellName;     // for the log: "PowerShell" / "sh"
    QString program;       // "powershell.exe" / "/bin/sh"
    QStringList arguments;
};
InstallerLaunch installerLaunch(const QString &installerPath, const QStringList &installerArguments,
                                const QString &applicationPath);

// The text as one single-quoted PowerShell string: every single quote
// doubled, including the typographic ones PowerShell also reads as single
// quotes (U+2018, U+2019, U+201A, U+201B); O'Brien becomes 'O''Brien'.
QString powerShellQuote(const QString &text);

// One argument as the Windows command line carries it (the rules of
// CommandLineToArgvW and the C runtime): unchanged when it holds no blank,
// tab, line break or double quote and is not empty; otherwise enclosed in
// double quotes, each inner double quote escaped with a backslash and the
// backslashes before it, and before the closing quote, doubled.
// So /LOG=C:\Program Files\x.log becomes "/LOG=C:\Program Files\x.log", quotes
// included, and a\"b becomes "a\\\"b".
QString windowsArgumentQuote(const QString &text);

// The PowerShell command text of installerLaunch on Windows (built on every
// system, so it can be checked anywhere). Start-Process joins the elements of
// its -ArgumentList with blanks and quotes none of them, so each installer
// argument is first quoted for the Windows command line, then put into the
// command text as a PowerShell literal: an argument with a blank reaches the
// installer whole. The application's path is tested with -LiteralPath, so a
// "[" or "]" in it is no wildcard.
QString powerShellInstallerCommand(const QString &installerPath, const QStringList &installerArguments,
                                   const QString &applicationPath);

// The "/bin/sh" script of installerLaunch elsewhere; its positional
// parameters are the installer, the application and the installer's arguments.
QString shellInstallerScript();

} // namespace Platform
