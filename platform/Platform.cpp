/*
 * Gathers the operating-system choices of the program behind plain functions. They cover startup
 * environment variables and whether a window can open, serial port naming and probing, where the
 * CAN library and J-Link tools are found, process-wide timer and library-search settings, and the
 * quoting that builds the command to run an installer and then relaunch the application. The
 * functions branch on Q_OS_WIN or Q_OS_LINUX at compile time. The only state kept is the stored
 * application user model id.
 */
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>

#ifndef Q_OS_WIN
#include <poll.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#include <shobjidl.h>
#include <timeapi.h>
#endif

namespace Platform {

namespace {
// Function-local static, built on first use.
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
    // Set only when a plugin is forced, so elsewhere a QT_QPA_PLATFORM given by the user stays as
    // it is.
    if (!plugin.isEmpty())
        qputenv("QT_QPA_PLATFORM", plugin.toUtf8());
    // Clearing both variables keeps QML module folders named in the environment out of the import
    // search.
    qunsetenv("QML2_IMPORT_PATH");
    qunsetenv("QML_IMPORT_PATH");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    // OpenGL for the scene graph, chosen before any window exists.
    qputenv("QSG_RHI_BACKEND", "opengl");
}

bool useOffscreenWithoutDisplay()
{
#ifdef Q_OS_LINUX
    // Only when neither an X11 nor a Wayland display is named; offscreen then replaces any
    // platform already chosen, including one set by applyStartupEnvironment.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }
#endif
    return false;
}

bool windowCanOpen()
{
#ifdef Q_OS_LINUX
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    // "xcb", "wayland", "wayland-egl" need a display server; a list
    // ("wayland;xcb") is tried in order, so one other entry is enough.
    const QStringList platforms =
        qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &platform : platforms) {
        const QString name = platform.section(QLatin1Char(':'), 0, 0).trimmed();
        // Example with no display: "wayland;offscreen" skips wayland and returns true at
        // offscreen; "xcb" alone, or an unset variable, gives false.
        if (!name.isEmpty() && name != QLatin1String("xcb") && !name.startsWith(QLatin1String("wayland")))
            return true;
    }
    return false;
#else
    return true;
#endif
}

QString benchDefaultPath(const QString &windowsPath)
{
#ifdef Q_OS_WIN
    return windowsPath;
#else
    // A drive path is an ASCII letter, a colon and a forward slash, so backslash paths do not
    // qualify; "D:/bench/log" becomes the app-local data folder plus "/bench/log".
    const bool drivePath = windowsPath.size() >= 3 && windowsPath.at(0).isLetter() && windowsPath.at(0).unicode() < 0x80
        && windowsPath.at(1) == QLatin1Char(':') && windowsPath.at(2) == QLatin1Char('/');
    if (!drivePath)
        return windowsPath;
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + windowsPath.mid(2);
#endif
}

void setAppUserModelId(const QString &id)
{
    storedAppUserModelId() = id;
#ifdef Q_OS_WIN
    // The id is stored on every platform, so appUserModelId reads it back anywhere; only Windows
    // also hands it to the shell.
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
    // On Windows, " com3 " becomes "COM3"; elsewhere the name comes back untouched, spaces and
    // case included.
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
    // Absolute paths pass through and bare names get "/dev/", e.g. "ttyUSB0" gives "/dev/ttyUSB0";
    // an empty name stays empty, and on Windows the result is always empty.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return name;
    return QStringLiteral("/dev/") + name;
#endif
}

bool serialPortExists(const QString &portName)
{
    const QString name = portName.trimmed();
    if (name.isEmpty())
        return false;
#ifdef Q_OS_WIN
    // A port is a DOS device name; asking for its target looks up that one
    // name. A target longer than the buffer still means the name exists.
    wchar_t target[512];
    if (QueryDosDeviceW(reinterpret_cast<LPCWSTR>(name.utf16()), target, DWORD(sizeof(target) / sizeof(target[0]))))
        return true;
    // Any other failure means there is no such device.
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
#else
    return QFileInfo::exists(serialDeviceFile(name));
#endif
}

bool serialLineHungUp(qintptr handle)
{
#ifdef Q_OS_WIN
    Q_UNUSED(handle);
    return false;
#else
    if (handle < 0)
        return false;
    // A zero timeout makes the poll a non-blocking check; no events or a failed poll read as still
    // connected.
    pollfd line{int(handle), POLLIN, 0};
    if (::poll(&line, 1, 0) <= 0)
        return false;
    // Hangup, error or an invalid descriptor each count as hung up; readable data alone does not.
    return (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

bool saysTryAgain(const QString &errorText)
{
#ifdef Q_OS_WIN
    Q_UNUSED(errorText);
    return false;
#else
    // Matches only an error text that is exactly the system's message for EAGAIN.
    return errorText == qt_error_string(EAGAIN);
#endif
}

Qt::CaseSensitivity fileNameCaseSensitivity()
{
#ifdef Q_OS_WIN
    return Qt::CaseInsensitive;
#else
    return Qt::CaseSensitive;
#endif
}

bool samePathText(const QString &first, const QString &second, Qt::CaseSensitivity rule)
{
    // Example: "A.txt" and "a.txt" are the same only under Qt::CaseInsensitive.
    return first.compare(second, rule) == 0;
}

QString pcanLibraryFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("PCANBasic.dll");
#else
    return QStringLiteral("libpcanbasic.so");
#endif
}

QStringList pcanLibrarySearchPaths()
{
    const QString fileName = pcanLibraryFileName();
    QStringList candidates;
    // The order is the search order: the environment override, the application's folder, the bare
    // base name and file name left to the loader, then the install folders when ProgramFiles is
    // set.
    candidates.append(qEnvironmentVariable("PEAK_PCAN_BASIC_DLL"));
    candidates.append(QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName);
    candidates.append(QFileInfo(fileName).completeBaseName());
    candidates.append(fileName);
    const QString programFiles = qEnvironmentVariable("ProgramFiles");
    if (!programFiles.isEmpty()) {
        candidates.append(programFiles + QStringLiteral("/PEAK-System/PCAN-Basic/Win64/") + fileName);
        candidates.append(programFiles + QStringLiteral("/PEAK-System/PCAN-Basic/") + fileName);
        candidates.append(programFiles + QStringLiteral("/PEAK-System/PCAN-Developer/PCAN-Basic/Win64/") + fileName);
    }
    QStringList result;
    // Empty entries, such as an unset variable, and repeats are dropped; each candidate keeps its
    // first position.
    for (const QString &candidate : candidates) {
        if (!candidate.isEmpty() && !result.contains(candidate))
            result.append(candidate);
    }
    return result;
}

QString jlinkCommanderFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("JLink.exe");
#else
    return QStringLiteral("JLinkExe");
#endif
}

QString jlinkInstallFolder()
{
#ifdef Q_OS_WIN
    return QStringLiteral("C:/Program Files (x86)/SEGGER/JLink");
#else
    return QStringLiteral("/opt/SEGGER/JLink");
#endif
}

QString jlinkCommanderFolder()
{
    // A folder named in the environment wins; a relative one is resolved against the current
    // working directory.
    const QString chosen = qEnvironmentVariable(kJLinkDirVariable).trimmed();
    if (!chosen.isEmpty())
        return QFileInfo(chosen).absoluteFilePath();
    const QString installed = jlinkInstallFolder();
#ifndef Q_OS_WIN
    // PATH is searched only when the install folder lacks the commander; if PATH has none either,
    // the install folder is still returned.
    if (!QFileInfo::exists(installed + QLatin1Char('/') + jlinkCommanderFileName())) {
        // Only absolute PATH entries: a relative one would be the working folder.
        QStringList folders = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        folders.removeIf([](const QString &folder) { return !QFileInfo(folder).isAbsolute(); });
        const QString onPath = QStandardPaths::findExecutable(jlinkCommanderFileName(), folders);
        if (!onPath.isEmpty())
            return QFileInfo(onPath).absolutePath();
    }
#endif
    return installed;
}

QString jlinkFirmwareRootDefault()
{
#ifdef Q_OS_WIN
    return QStringLiteral("//fileserver/firmware/gen1_mag");
#else
    return QStringLiteral("/mnt/fileserver/firmware/gen1_mag");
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
    // An empty string removes the current directory from the DLL search order for later library
    // loads.
    SetDllDirectoryW(L"");
#endif
}

void beginHighResolutionTimer()
{
#ifdef Q_OS_WIN
    // Asks for 1 ms timer resolution for the whole process; each call needs a matching
    // endHighResolutionTimer with the same period.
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
    // Only Windows terminates the thread; elsewhere wait blocks until the thread ends by itself.
    thread->terminate();
#endif
    thread->wait();
}

QString powerShellQuote(const QString &text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(QLatin1Char('\''));
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Single quotes, including the typographic ones, are doubled inside the literal, e.g. it's
        // gives 'it''s'.
        if (u == u'\'' || u == u'\u2018' || u == u'\u2019' || u == u'\u201A' || u == u'\u201B')
            quoted.append(c);
        quoted.append(c);
    }
    quoted.append(QLatin1Char('\''));
    return quoted;
}

QString windowsArgumentQuote(const QString &text)
{
    const auto needsQuotes = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\v')
            || c == QLatin1Char('"');
    };
    // Returned as it is only when non-empty and free of blanks and quotes; an empty argument
    // becomes "".
    if (!text.isEmpty() && std::none_of(text.cbegin(), text.cend(), needsQuotes))
        return text;
    QString quoted(QLatin1Char('"'));
    qsizetype backslashes = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\')) {
            // Backslashes are counted, not copied, until it is known whether a quote follows them.
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            // Backslashes before a quote stand for half their number: double them, then escape the quote.
            quoted.append(QString(backslashes * 2 + 1, QLatin1Char('\\')));
            quoted.append(c);
        } else {
            // Backslashes that do not precede a quote are literal and are copied as counted.
            quoted.append(QString(backslashes, QLatin1Char('\\')));
            quoted.append(c);
        }
        backslashes = 0;
    }
    // Those before the closing quote likewise.
    quoted.append(QString(backslashes * 2, QLatin1Char('\\')));
    quoted.append(QLatin1Char('"'));
    return quoted;
}

QString powerShellInstallerCommand(const QString &installerPath, const QStringList &installerArguments,
                                   const QString &applicationPath)
{
    QStringList quotedArguments;
    for (const QString &argument : installerArguments)
        quotedArguments << powerShellQuote(windowsArgumentQuote(argument));
    // The script waits for the installer to finish, then starts the application only if its file
    // still exists.
    return QStringLiteral("$installer=%1; $app=%2; $args=@(%3); Start-Process -FilePath $installer -ArgumentList "
                          "$args -Wait; if (Test-Path -LiteralPath $app) { Start-Process -FilePath $app }")
        .arg(powerShellQuote(installerPath), powerShellQuote(applicationPath),
             quotedArguments.join(QStringLiteral(", ")));
}

QString shellInstallerScript()
{
    // $1 and $2 are the installer and the application; shift 2 leaves the installer's own
    // arguments in "$@", and exec replaces the shell with the application.
    return QStringLiteral("installer=$1; app=$2; shift 2; \"$installer\" \"$@\"; "
                          "if [ -e \"$app\" ]; then exec \"$app\"; fi");
}

InstallerLaunch installerLaunch(const QString &installerPath, const QStringList &installerArguments,
                                const QString &applicationPath)
{
    InstallerLaunch launch;
#ifdef Q_OS_WIN
    launch.shellName = QStringLiteral("PowerShell");
    launch.program = QStringLiteral("powershell.exe");
    // The whole script travels as the single argument after -Command.
    launch.arguments = {QStringLiteral("-NoProfile"),   QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                        QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"),           QStringLiteral("-Command"),
                        powerShellInstallerCommand(installerPath, installerArguments, applicationPath)};
#else
    launch.shellName = QStringLiteral("sh");
    launch.program = QStringLiteral("/bin/sh");
    // The argument after the script becomes $0, so the installer path lands in $1 and the
    // application in $2, as the script expects.
    launch.arguments = QStringList{QStringLiteral("-c"), shellInstallerScript(), QStringLiteral("velmarix-installer"),
                                   installerPath, applicationPath}
                     + installerArguments;
#endif
    return launch;
}

} // namespace Platform
