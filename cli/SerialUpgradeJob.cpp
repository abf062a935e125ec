/*
 * Runs the main-board serial upgrade synchronously on the calling thread. It checks the baud rate
 * and parses the firmware package first, ending the job before any port is touched when either
 * fails. It then builds a worker from those values, routes the worker's signals to a handler
 * record that logs them and keeps the detected version and the outcome, and runs the worker under
 * a watchdog that cancels it at the deadline. The outcome and whether the deadline struck decide
 * the exit code.
 */
#include "cli/SerialUpgradeJob.h"

#include "cli/CliSupport.h"
#include "foundation/NumberText.h"
#include "foundation/Watchdog.h"
#include "link/FirmwarePackage.h"
#include "upgrade/serial/SerialUpgradeWorker.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace {

// The worker's signals turned into job lines; they arrive directly, on
// the main thread, while process() runs.
struct SerialJobHandlers
{
    QFile *log = nullptr;
    // The last version the worker reported; empty in the final line when none arrived.
    QString version;
    // Stays false unless the worker's finished signal reports true.
    bool success = false;

    void status(const QString &message) { writeCliLogLine(QStringLiteral("[SERIAL] %1").arg(message), log); }
    void progress(int percent) { writeCliLogLine(QStringLiteral("[SERIAL] progress %1%").arg(percent), log); }
    void versionDetected(const QString &text)
    {
        version = text;
        writeCliLogLine(QStringLiteral("[SERIAL] APP version: %1").arg(text), log);
    }
    void finished(bool ok) { success = ok; }
};

} // namespace

int runSerialUpgradeJob(const SerialUpgradeJobOptions &options, QFile *log)
{
    writeCliLogLine(QStringLiteral("[CLI] HC32F4A0 serial upgrade started"), log);
    writeCliLogLine(QStringLiteral("[CLI] firmware: %1").arg(QDir::toNativeSeparators(options.firmwarePath)), log);
    writeCliLogLine(QStringLiteral("[CLI] port: %1 @ %2").arg(options.portName, options.baudRateText), log);

    const int baudRate = readBaudRate(options.baudRateText);
    // Any result below 1 counts as unusable, so the job stops here with kNotStarted.
    if (baudRate < 1) {
        writeCliLogLine(QStringLiteral("[CLI] invalid baud rate: %1").arg(options.baudRateText), log);
        return CliExit::kNotStarted;
    }

    VelmarixUpgrade::FirmwarePackageInfo package;
    QString error;
    if (!VelmarixUpgrade::parseFirmwarePackage(options.firmwarePath, &package, &error)) {
        writeCliLogLine(QStringLiteral("[CLI] parse firmware failed: %1").arg(error), log);
        return CliExit::kNotStarted;
    }
    // The expected CRC is shown as upper-case hexadecimal, e.g. 255 as "0xFF".
    writeCliLogLine(QStringLiteral("[CLI] firmware package: %1, APP bytes: %2, expected CRC: 0x%3")
                        .arg(package.fileName, QString::number(package.payloadSize),
                             QString::number(package.expectedCrc, 16).toUpper()),
                    log);

    SerialUpgradeWorkerConfig config;
    config.portName = options.portName;
    config.baudRate = baudRate;
    config.package = package;
    // A port that is not there now was mistyped or never plugged in: the job
    // ends at once instead of waiting for it.
    config.waitForAbsentPort = false;
    auto worker = std::make_unique<SerialUpgradeWorker>(config);
    SerialJobHandlers handlers;
    handlers.log = log;
    // Direct connections make each handler run at once inside process(), on this thread, instead
    // of waiting for an event loop that this job never runs.
    QObject::connect(worker.get(), &SerialUpgradeWorker::statusChanged, worker.get(),
                     [&handlers](const QString &message) { handlers.status(message); }, Qt::DirectConnection);
    QObject::connect(worker.get(), &SerialUpgradeWorker::progressChanged, worker.get(),
                     [&handlers](int percent) { handlers.progress(percent); }, Qt::DirectConnection);
    QObject::connect(worker.get(), &SerialUpgradeWorker::versionDetected, worker.get(),
                     [&handlers](const QString &text) { handlers.versionDetected(text); }, Qt::DirectConnection);
    QObject::connect(worker.get(), &SerialUpgradeWorker::finished, worker.get(),
                     [&handlers](bool ok) { handlers.finished(ok); }, Qt::DirectConnection);

    // The worker blocks this thread for the whole run; the watchdog cancels
    // it at the deadline (and keeps cancelling until it has ended, so a
    // cancel that came before the run began is not lost).
    const int timeoutMs = cliTimeoutMs(options.timeoutText, kSerialUpgradeJobDefaultTimeoutMs);
    SerialUpgradeWorker *running = worker.get();
    // Returns whether the watchdog's deadline struck; the lambdas hold a raw pointer, valid
    // because worker is reset only after this returns.
    const bool timedOut = runWithWatchdog([running] { running->process(); }, [running] { running->cancel(); },
                                          timeoutMs, WatchdogCancel::UntilDone);

    // Success wins over the deadline: a worker that reports success after the time-out still ends
    // with kSuccess, and the time-out line is written only for a failed run.
    if (!handlers.success && timedOut)
        writeCliLogLine(QStringLiteral("[CLI] serial upgrade timeout"), log);
    writeCliLogLine(QStringLiteral("[CLI] serial upgrade final: %1, version: %2")
                        .arg(handlers.success ? QStringLiteral("success") : QStringLiteral("failed"), handlers.version),
                    log);
    // handlers was declared after worker and would be destroyed first at scope end; resetting the
    // worker here ends it while the handlers its lambdas capture still exist.
    worker.reset();
    if (handlers.success)
        return CliExit::kSuccess;
    return timedOut ? CliExit::kFailedAfterTimeout : CliExit::kFailed;
}
