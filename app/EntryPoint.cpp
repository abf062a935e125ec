#include "app/EntryPoint.h"

#include "app/CommandLine.h"
#include "app/WindowRoad.h"
#include "foundation/AppIdentity.h"
#include "foundation/SettingsHelper.h"
#include "foundation/StartupLog.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QProcess>

#include <cstdio>
#include <memory>

QStringList restartArguments(const QStringList &applicationArguments)
{
    return applicationArguments.mid(1);
}

int velmarixMain(int argc, char *argv[])
{
    // 1. Capture every Qt message from here on, when the file can be written.
    StartupLog::open(QDir::currentPath());

    // 2. Platform environment, before the application object exists. A run
    //    that opens no window needs no display.
    Platform::applyStartupEnvironment();
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    if (!CommandLine::opensWindow(rawArguments)) {
        Platform::useOffscreenWithoutDisplay();
    } else if (!Platform::windowCanOpen()) {
        // Qt's platform plug-in would abort: say what the command line lacks.
        const QByteArray text = CommandLine::noWindowText(rawArguments).toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
        StartupLog::close();
        return kNoWindowExitCode;
    }

    int exitCode = 0;
    {
        // 3. and 4. The application object and the identity of the process.
        auto app = std::make_unique<QApplication>(argc, argv);
        AppIdentity::apply();
        QGuiApplication::setApplicationDisplayName(QString());
        QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(AppIdentity::kWindowIcon)));
        QGuiApplication::setQuitOnLastWindowClosed(true);

        // 5. The command line; help, version and errors end the process here.
        auto commandLine = std::make_unique<CommandLine>();
        commandLine->process(QCoreApplication::arguments());

        // 6. Settings.
        auto settings = std::make_unique<SettingsHelper>();
        settings->init();

        // 7. The window test harnesses' settings, read on every start.
        const HarnessConfigs harnessConfigs = readHarnessConfigs();

        // 8. The first unattended job whose option is present runs, without
        //    a window; with none, the window.
        const CliJobEntry *job = commandLine->chooseJob(QCoreApplication::arguments());
        if (job)
            exitCode = runCliJob(*job, CliArguments(commandLine->parser(), QCoreApplication::arguments()));
        else
            exitCode = runWindowRoad(*app, settings.get(), harnessConfigs);

        // 9. A restart hands the new instance the same arguments.
        if (!job && exitCode == kRestartExitCode) {
            QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                    restartArguments(QCoreApplication::arguments()),
                                    QDir::currentPath());
        }

        // 10. Tear down in reverse order of creation.
        settings.reset();
        commandLine.reset();
        app.reset();
    }
    StartupLog::close();
    return exitCode;
}
