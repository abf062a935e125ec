/*
 * Runs one fingertip upgrade, or the upgrade of all modules, inside the application's event loop
 * and turns its end into the process exit code. The handlers struct holds the service, log,
 * time-out timer and a time-out flag, and the signal lambdas forward into it. The start is queued
 * to run once the loop is up. The loop ends through QCoreApplication::exit on a refused start, on
 * the single-module finish or on the all-modules finish. A time-out only asks the service to stop;
 * the finish it then reports decides the exit code.
 */
#include "cli/FingerUpgradeJob.h"

#include "cli/CliSupport.h"
#include "upgrade/serial/FingerUpgradeService.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace {

// Success wins even after a time-out; a failure is told apart by whether the timer fired first.
int exitCodeFor(bool success, bool timedOut)
{
    if (success)
        return CliExit::kSuccess;
    return timedOut ? CliExit::kFailedAfterTimeout : CliExit::kFailed;
}

// The fingertip job's handlers; they live on the job's stack until the
// event loop has returned.
struct FingerJobHandlers
{
    FingerUpgradeService *service = nullptr;
    QFile *log = nullptr;
    QTimer *timeoutTimer = nullptr;
    bool allModules = false;
    bool timedOut = false;

    // Called from inside the running loop, so the exit on a refused start ends exec instead of
    // being lost. The deadline timer starts only once the service has accepted the start.
    void start(const FingerUpgradeJobOptions &options, int targetIndex, int timeoutMs)
    {
        const bool started =
            allModules ? service->startUpgradeAll(options.portName, options.baudRateText, options.firmwarePath)
                       : service->startUpgrade(options.portName, options.baudRateText, options.firmwarePath,
                                               targetIndex);
        if (!started) {
            writeCliLogLine(QStringLiteral("[CLI] failed to start fingertip upgrade: %1").arg(service->statusText()),
                            log);
            QCoreApplication::exit(CliExit::kNotStarted);
            return;
        }
        timeoutTimer->start(timeoutMs);
    }
    void statusChanged() { writeCliLogLine(QStringLiteral("[FINGER] %1").arg(service->statusText()), log); }
    void logLine(const QString &line) { writeCliLogLine(QStringLiteral("[FINGER] %1").arg(line), log); }
    void fingerFinished(int index, bool success, const QString &version)
    {
        writeCliLogLine(QStringLiteral("[CLI] 指尖 #%1 升级%2，版本：%3")
                         .arg(QString::number(index), success ? QStringLiteral("成功") : QStringLiteral("失败"),
                              version),
                        log);
    }
    // In all-modules mode the per-module finishes do not end the job; only allFinished stops the
    // timer and exits.
    void upgradeFinished(bool success, const QString &version)
    {
        if (allModules)
            return;
        timeoutTimer->stop();
        writeCliLogLine(QStringLiteral("[CLI] 指尖升级最终状态：%1，版本：%2").arg(service->statusText(), version), log);
        QCoreApplication::exit(exitCodeFor(success, timedOut));
    }
    void allFinished(bool success, const QString &summary)
    {
        timeoutTimer->stop();
        writeCliLogLine(QStringLiteral("[CLI] 全部升级最终状态：%1").arg(summary), log);
        QCoreApplication::exit(exitCodeFor(success, timedOut));
    }
    // Does not exit: the flag is read when the service reports its finish after stopping.
    void timeout()
    {
        timedOut = true;
        writeCliLogLine(QStringLiteral("[CLI] 指尖升级超时，正在停止..."), log);
        service->stopUpgrade();
    }
};

} // namespace

int runFingerUpgradeJob(const FingerUpgradeJobOptions &options, QFile *log)
{
    FingerUpgradeService service;
    bool indexOk = false;
    // Example: " 2 " trims to "2" and targets module 2, while "abc" fails, so index 4 is logged
    // but -1 is what the service is asked for.
    int targetIndex = options.targetIndexText.trimmed().toInt(&indexOk, 10);
    // A target that is not a number ("abc", "1,2", "thumb") is shown as the
    // default, but never flashes it: the service refuses the start as it
    // refuses any other invalid target.
    const int startIndex = indexOk ? targetIndex : kFingerUpgradeJobNoTarget;
    if (!indexOk)
        targetIndex = kFingerUpgradeJobDefaultTarget;
    const int timeoutMs = cliTimeoutMs(options.timeoutText, kFingerUpgradeJobDefaultTimeoutMs);
    QTimer timeoutTimer;
    makeJobDeadline(timeoutTimer);

    FingerJobHandlers handlers;
    handlers.service = &service;
    handlers.log = log;
    handlers.timeoutTimer = &timeoutTimer;
    handlers.allModules = options.allModules;
    // Each lambda captures the handlers by reference, with the service as its context object; the
    // handlers stay alive for as long as exec runs.
    QObject::connect(&service, &ServiceState::statusTextChanged, &service, [&handlers] { handlers.statusChanged(); });
    QObject::connect(&service, &ServiceState::logLineAdded, &service,
                     [&handlers](const QString &line) { handlers.logLine(line); });
    QObject::connect(&service, &FingerUpgradeService::fingerFinished, &service,
                     [&handlers](int index, bool success, const QString &version) {
                         handlers.fingerFinished(index, success, version);
                     });
    QObject::connect(&service, &FingerUpgradeService::allFinished, &service,
                     [&handlers](bool success, const QString &summary) { handlers.allFinished(success, summary); });
    QObject::connect(&service, &FingerUpgradeService::upgradeFinished, &service,
                     [&handlers](bool success, const QString &version) { handlers.upgradeFinished(success, version); });
    QObject::connect(&timeoutTimer, &QTimer::timeout, &service, [&handlers] { handlers.timeout(); });

    writeCliLogLine(QStringLiteral("[CLI] 指尖自动升级已启动"), log);
    writeCliLogLine(QStringLiteral("[CLI] 固件：%1").arg(QDir::toNativeSeparators(options.firmwarePath)), log);
    writeCliLogLine(QStringLiteral("[CLI] 串口：%1 @ %2，目标 index=%3")
                        .arg(options.portName, options.baudRateText, QString::number(targetIndex)),
                    log);

    // Queued with delay 0 so the start, and any exit it calls, happens after exec has begun;
    // QCoreApplication::exit does nothing while the loop is not running.
    QTimer::singleShot(0, &service, [&] { handlers.start(options, startIndex, timeoutMs); });
    return QCoreApplication::exec();
}
