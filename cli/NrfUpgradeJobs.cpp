/*
 * Runs two unattended jobs against the wireless chip's upgrade service. The upgrade job keeps the
 * service, a deadline timer and a handler record on its own stack and wires the service's signals
 * and the timer to the handlers. It then queues the start and runs the Qt event loop; a handler
 * ends the loop with QCoreApplication::exit, and exec() returns that code. A time-out only sets a
 * flag and asks the service to stop, so the later finished handler picks the exit code. The
 * version stress job needs no event loop: each round opens the port, reads the version and closes
 * it again.
 */
#include "cli/NrfUpgradeJobs.h"

#include "cli/CliSupport.h"
#include "link/AppShell.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QTimer>

namespace {

// The wireless-chip upgrade's handlers; they live on the job's stack until
// the event loop has returned.
struct NrfJobHandlers
{
    // Not owned; points at the job's stack objects, which outlive the event loop that calls these
    // handlers.
    BluetoothChipUpgradeService *service = nullptr;
    QFile *log = nullptr;
    QTimer *timeoutTimer = nullptr;
    // Set only by timeout(); finished() reads it to tell a failure after the deadline from an
    // ordinary one.
    bool timedOut = false;

    void start(const QString &port, const QString &baud, const QString &firmware, int timeoutMs)
    {
        // On a refused start the timer is never started, so no time-out can follow.
        if (!service->startUpgrade(port, baud, firmware)) {
            writeCliLogLine(QStringLiteral("[CLI] failed to start nRF52840 upgrade: %1").arg(service->statusText()), log);
            QCoreApplication::exit(CliExit::kNotStarted);
            return;
        }
        // The deadline counts from a successful start, not from the job's beginning.
        timeoutTimer->start(timeoutMs);
    }
    void statusChanged() { writeCliLogLine(QStringLiteral("[nRF52840] %1").arg(service->statusText()), log); }
    void finished(bool success)
    {
        timeoutTimer->stop();
        writeCliLogLine(QStringLiteral("[CLI] nRF52840 upgrade finished: %1")
                            .arg(success ? QStringLiteral("success") : service->statusText()),
                        log);
        // Example: the timer fires, timeout() sets timedOut and stops the service; if
        // upgradeFinished(false) follows, the exit is kFailedAfterTimeout, while a plain failure
        // gives kFailed and success always gives kSuccess.
        QCoreApplication::exit(success ? CliExit::kSuccess
                                       : (timedOut ? CliExit::kFailedAfterTimeout : CliExit::kFailed));
    }
    void timeout()
    {
        timedOut = true;
        writeCliLogLine(QStringLiteral("[CLI] nRF52840 upgrade timeout, stopping..."), log);
        service->stopUpgrade();
    }
};

struct VersionStressJobHandlers
{
    BluetoothChipUpgradeService *service = nullptr;
    QFile *log = nullptr;

    void statusChanged()
    {
        writeCliLogLine(QStringLiteral("[nRF_VERSION] status: %1").arg(service->statusText()), log);
    }
    void serialStatusChanged()
    {
        writeCliLogLine(QStringLiteral("[nRF_VERSION] serial: %1").arg(service->serialStatusText()), log);
    }
};

} // namespace

int runBluetoothNrfUpgradeJob(const NrfUpgradeJobOptions &options, QFile *log)
{
    AppShell shell;
    BluetoothChipUpgradeService service;
    const QString &firmware = options.firmwarePath;
    const QString &port = options.portName;
    const QString &baud = options.baudRateText;
    const int timeoutMs = cliTimeoutMs(options.timeoutText, kNrfUpgradeJobDefaultTimeoutMs);
    QTimer timeoutTimer;
    makeJobDeadline(timeoutTimer);

    NrfJobHandlers handlers;
    handlers.service = &service;
    handlers.log = log;
    handlers.timeoutTimer = &timeoutTimer;
    // The lambdas capture handlers by reference, which holds because handlers lives until exec()
    // returns; the service as context drops the connections when it is destroyed.
    QObject::connect(&service, &ServiceState::statusTextChanged, &service, [&handlers] { handlers.statusChanged(); });
    QObject::connect(&service, &NrfChipServiceBase::upgradeFinished, &service,
                     [&handlers](bool success) { handlers.finished(success); });
    QObject::connect(&timeoutTimer, &QTimer::timeout, &service, [&handlers] { handlers.timeout(); });

    writeCliLogLine(QStringLiteral("[CLI] nRF52840 UART unattended upgrade started"), log);
    writeCliLogLine(QStringLiteral("[CLI] firmware: %1").arg(QDir::toNativeSeparators(firmware)), log);
    writeCliLogLine(QStringLiteral("[CLI] port: %1, baud: %2").arg(port, baud), log);
    // Closes the shell's serial link before the chip's port is used.
    shell.closeSerial();

    // Deferred with a zero-delay single shot so the start runs inside exec():
    // QCoreApplication::exit does nothing while no event loop runs, so a refused start reported
    // before exec() would not end the job.
    QTimer::singleShot(0, &service, [&] { handlers.start(port, baud, firmware, timeoutMs); });
    return QCoreApplication::exec();
}

int runBluetoothVersionStress(const VersionStressJobOptions &options, QFile *log)
{
    AppShell shell;
    BluetoothChipUpgradeService service;
    const QString &port = options.portName;
    const QString &baud = options.baudRateText;
    // Clamped: rounds 0 or below gives one round, a negative gap gives no pause.
    const int rounds = qMax(options.rounds, 1);
    const int gapMs = qMax(options.gapMs, 0);

    VersionStressJobHandlers handlers{&service, log};
    QObject::connect(&service, &ServiceState::statusTextChanged, &service, [&handlers] { handlers.statusChanged(); });
    QObject::connect(&service, &NrfChipServiceBase::serialStatusTextChanged, &service,
                     [&handlers] { handlers.serialStatusChanged(); });
    shell.closeSerial();

    writeCliLogLine(QStringLiteral("[nRF_VERSION] stress start: port=%1 baud=%2 count=%3 gap=%4ms")
                        .arg(port, baud, QString::number(rounds), QString::number(gapMs)),
                    log);
    int ok = 0;
    QStringList failedRounds;
    for (int round = 1; round <= rounds; ++round) {
        writeCliLogLine(
            QStringLiteral("[nRF_VERSION] round %1/%2 open").arg(QString::number(round), QString::number(rounds)), log);
        const bool opened = service.openSerial(port, baud);
        // The version is read even when opening failed; a round counts only when both the open
        // succeeded and the trimmed version is not empty.
        const QString version = service.versionText().trimmed();
        if (opened && !version.isEmpty()) {
            ++ok;
            writeCliLogLine(QStringLiteral("[nRF_VERSION] round %1 OK version=%2").arg(QString::number(round), version),
                            log);
        } else {
            failedRounds << QString::number(round);
            writeCliLogLine(QStringLiteral("[nRF_VERSION] round %1 FAIL opened=%2 version=\"%3\" status=\"%4\" serial=\"%5\"")
                                .arg(QString::number(round), opened ? QStringLiteral("true") : QStringLiteral("false"),
                                     version, service.statusText(), service.serialStatusText()),
                            log);
        }
        service.closeSerial();
        // Sleeps only between rounds, never after the last, and blocks the thread with no events
        // processed meanwhile.
        if (gapMs >= 1 && round < rounds)
            QThread::msleep(static_cast<unsigned long>(gapMs));
    }
    // Example: three rounds where round 2 fails give "ok=2 fail=1 failed_rounds=2"; with no
    // failures the list shows "-".
    writeCliLogLine(QStringLiteral("[nRF_VERSION] stress summary: ok=%1 fail=%2 failed_rounds=%3")
                        .arg(QString::number(ok), QString::number(failedRounds.size()),
                             failedRounds.isEmpty() ? QStringLiteral("-") : failedRounds.join(QLatin1Char(','))),
                    log);
    return failedRounds.isEmpty() ? CliExit::kSuccess : CliExit::kFailed;
}
