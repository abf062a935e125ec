#include "cli/CanJobs.h"

#include "cli/CliSupport.h"
#include "diag/CanUdsService.h"
#include "foundation/NumberText.h"
#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "upgrade/can/GdCanUpgradeService.h"
#include "upgrade/can/PcanUpgradeProfile.h"
#include "upgrade/can/PcanUpgradeService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <limits>

namespace {

// A decimal program-phase gap above 0, else 0.
int gapOrZero(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok && value > 0 ? value : 0;
}

// After the time-out, how long a run is given to stop. A worker honours a
// stop within 20 ms unless it is stuck inside a library call; a run that has
// not stopped by then is left to finish alone and the job ends without it,
// for the time-out is the only bound an unattended run has.
constexpr int kStopWaitMs = 2000;

int upgradeExitCode(bool success, bool timedOut)
{
    if (success)
        return CliExit::kSuccess;
    return timedOut ? CliExit::kFailedAfterTimeout : CliExit::kFailed;
}

// After the event loop has returned nothing may reach the handlers, which
// die before the services do (a service's destructor may still change its
// properties).
void cutHandlers(QObject *service, QTimer *timer)
{
    QObject::disconnect(service, nullptr, nullptr, nullptr);
    QObject::disconnect(timer, nullptr, nullptr, nullptr);
}

// What every CAN job's handlers share; they live on the job's stack until
// the event loop has returned.
template <typename Service>
struct CanJobHandlers
{
    Service *service = nullptr;
    QFile *log = nullptr;
    QTimer *timeoutTimer = nullptr;
    bool timedOut = false;
    bool done = false;

    // The job's first step on the chosen channel: startLine, then begin;
    // when the service refuses, refusedLine (%1 its status) and the job ends
    // as not started, else the time-out runs.
    template <typename Begin>
    void start(const QString &startLine, Begin begin, const QString &refusedLine, int timeoutMs)
    {
        writeCliLogLine(startLine, log);
        if (!begin()) {
            done = true;
            writeCliLogLine(refusedLine.arg(service->statusText()), log);
            QCoreApplication::exit(CliExit::kNotStarted);
            return;
        }
        timeoutTimer->start(timeoutMs);
    }
    void logLine(const QString &line) { writeCliLogLine(line, log); }
};

// An upgrade job: the worker's own result decides, not the wording of the
// status text.
template <typename Service>
struct UpgradeJobHandlers : CanJobHandlers<Service>
{
    QString finalLine;   // %1 the final status
    QString timeoutLine;
    // The worker's last status, kept when the run stops: a failure's final
    // line names its reason ("CRC 校验失败"), which the service's own closing
    // text ("… 升级失败") would hide. A run stopped for the time-out ends on
    // the service's text ("… 升级已取消").
    QString workerStatus;

    void runningChanged()
    {
        if (!this->service->running())
            workerStatus = this->service->statusText();
    }
    void finished(bool success)
    {
        if (this->done)
            return;
        this->done = true;
        this->timeoutTimer->stop();
        const bool failedOnItsOwn = !success && !this->timedOut && !workerStatus.isEmpty();
        const QString finalStatus = failedOnItsOwn ? workerStatus : this->service->statusText();
        writeCliLogLine(finalLine.arg(finalStatus), this->log);
        QCoreApplication::exit(upgradeExitCode(success, this->timedOut));
    }
    // The time-out timer fires twice: at the time-out, which stops the run,
    // and when the run has not stopped within its wait.
    void timeout()
    {
        if (this->timedOut) {
            leaveStuckRun();
            return;
        }
        this->timedOut = true;
        writeCliLogLine(timeoutLine, this->log);
        this->service->stopUpgrade();
        this->timeoutTimer->start(kStopWaitMs);
    }
    // The run did not stop (its worker is stuck inside a library call): the
    // final line shows how far the stop came, and the job ends without the
    // run, which the service's end leaves to finish alone (it has had its
    // wait).
    void leaveStuckRun()
    {
        if (this->done)
            return;
        this->done = true;
        writeCliLogLine(finalLine.arg(this->service->statusText()), this->log);
        this->service->setThreadStopWaitMs(0);
        QCoreApplication::exit(CliExit::kFailedAfterTimeout);
    }
};

// The end every CAN job shares: the channels the service found listed
// (listLine, %1 the list), the wanted one chosen (none: noChannelLine and the
// job ends), the shell's PCAN binding closed, then the handlers' start
// queued on the chosen channel and the event loop run.
template <typename Service, typename Handlers, typename Start>
int runOnChosenChannel(AppShell &shell, Service &service, QTimer &timeoutTimer, Handlers &handlers,
                       const QString &wanted, const QString &listLine, const QString &noChannelLine, Start start)
{
    const QStringList labels = service.channelOptions();
    writeCliLogLine(listLine.arg(canJobChannelListText(labels)), handlers.log);
    const QString channel = selectPcanChannel(labels, wanted);
    if (channel.isEmpty()) {
        writeCliLogLine(noChannelLine, handlers.log);
        cutHandlers(&service, &timeoutTimer);
        return CliExit::kNoChannelOrBadArguments;
    }

    shell.closePcan();
    QTimer::singleShot(0, &service, [&handlers, start, channel] { start(handlers, channel); });
    const int code = QCoreApplication::exec();
    cutHandlers(&service, &timeoutTimer);
    return code;
}

// The library option also serves the channel scan.
template <typename Service>
void scanChannels(Service &service, const QString &libraryPath)
{
    if (!libraryPath.isEmpty())
        service.setLibraryPath(libraryPath);
    service.refreshDevices();
}

// ---------------------------------------------------------------- CAN UDS structure read

struct CanUdsJobHandlers : CanJobHandlers<CanUdsService>
{
    QString structName;
    quint64 offset = 0;
    int size = 0;
    QString displayType;
    bool readRequested = false;
    bool resultReceived = false;

    void statusChanged() { writeCliLogLine(QStringLiteral("[UDS] %1").arg(service->statusText()), log); }
    void connectedChanged()
    {
        if (done || readRequested || !service->connected())
            return;
        readRequested = true;
        writeCliLogLine(QStringLiteral("[CLI] CAN UDS 已连接，开始读取结构体：struct=%1，offset=%2，size=%3，显示类型=%4")
                            .arg(structName, QString::number(offset), QString::number(size), displayType),
                        log);
        service->readStructSlice(structName, double(offset), size, displayType);
    }
    void resultChanged()
    {
        if (done)
            return;
        resultReceived = true;
        // The result is a block of several lines the service builds from the
        // device's bytes (one value a line): written a line at a time.
        writeCliLogLine(QStringLiteral("[RESULT]"), log);
        const QStringList lines = service->structSliceResult().split(QLatin1Char('\n'));
        for (const QString &resultLine : lines)
            writeCliLogLine(resultLine, log);
        check(true);
    }
    // Called once the service is idle (afterResult false) or a result came
    // (afterResult true).
    void check(bool afterResult)
    {
        if (done)
            return;
        if (!readRequested || !resultReceived) {
            if (service->connected())
                return; // still connecting, or the read is under way
            finish(CliExit::kNotStarted, QStringLiteral("[CLI] CAN UDS connection failed, final status"));
            return;
        }
        if (afterResult && service->busy())
            return;
        // Every failed read, a malformed answer included, leaves a result
        // that begins with "读取失败".
        const bool failed = service->structSliceResult().startsWith(QStringLiteral("读取失败"));
        finish(failed ? CliExit::kFailed : CliExit::kSuccess,
               QStringLiteral("[CLI] CAN UDS struct read %1, final status")
                   .arg(failed ? QStringLiteral("failed") : QStringLiteral("success")));
    }
    void finish(int code, const QString &message)
    {
        if (done)
            return;
        done = true;
        timeoutTimer->stop();
        writeCliLogLine(message + QStringLiteral("：") + service->statusText(), log);
        QCoreApplication::exit(code);
    }
    void timeout()
    {
        timedOut = true;
        finish(CliExit::kFailedAfterTimeout, QStringLiteral("[CLI] CAN UDS struct read timeout"));
    }
};


} // namespace

QString canJobChannelListText(const QStringList &labels)
{
    return labels.isEmpty() ? QStringLiteral("<none>") : labels.join(QStringLiteral(", "));
}

int runPcanUpgradeJob(const PcanUpgradeJobOptions &options, QFile *log)
{
    AppShell shell;
    PcanUpgradeService service(PcanUpgradeProfile{});
    QTimer timeoutTimer;
    makeJobDeadline(timeoutTimer);
    const int timeoutMs = cliTimeoutMs(options.timeoutText, kCanUpgradeJobDefaultTimeoutMs);

    UpgradeJobHandlers<PcanUpgradeService> handlers;
    handlers.service = &service;
    handlers.log = log;
    handlers.timeoutTimer = &timeoutTimer;
    handlers.finalLine = QStringLiteral("[CLI] PCAN 升级最终状态：%1");
    handlers.timeoutLine = QStringLiteral("[CLI] PCAN 升级超时，正在停止...");
    QObject::connect(&service, &ServiceState::statusTextChanged, &service,
                     [&handlers, &service] { handlers.logLine(QStringLiteral("[PCAN] %1").arg(service.statusText())); });
    // The final line shows the worker's last status (read when the run
    // stops); the worker's own result decides the exit code.
    QObject::connect(&service, &ServiceState::runningChanged, &service, [&handlers] { handlers.runningChanged(); });
    QObject::connect(&service, &PcanUpgradeService::upgradeFinished, &service,
                     [&handlers](bool success) { handlers.finished(success); });
    QObject::connect(&timeoutTimer, &QTimer::timeout, &service, [&handlers] { handlers.timeout(); });

    writeCliLogLine(QStringLiteral("[CLI] PCAN 自动升级模式已启动"), log);
    writeCliLogLine(QStringLiteral("[CLI] 固件路径：%1").arg(QDir::toNativeSeparators(options.firmwarePath)), log);
    writeCliLogLine(QStringLiteral("[CLI] 波特率：%1，TX=%2，RX=%3，扩展帧=%4")
                        .arg(options.baud, options.txId, options.rxId,
                             options.extended ? QStringLiteral("yes") : QStringLiteral("no")),
                    log);

    scanChannels(service, options.libraryPath);
    return runOnChosenChannel(
        shell, service, timeoutTimer, handlers, options.channel, QStringLiteral("[CLI] 检测到 PCAN 通道：%1"),
        QStringLiteral("[CLI] 未检测到可用的 PCAN 通道"), [&options, timeoutMs](auto &h, const QString &channel) {
            h.start(
                QStringLiteral("[CLI] 选定通道：%1，开始调用升级服务").arg(listEntryName(channel)),
                [&] {
                    return h.service->startUpgrade(options.firmwarePath, options.libraryPath, channel, options.baud,
                                                   options.txId, options.rxId, options.extended);
                },
                QStringLiteral("[CLI] failed to start PCAN upgrade: %1"), timeoutMs);
        });
}

int runGdCanUpgradeJob(const GdCanUpgradeJobOptions &options, QFile *log)
{
    AppShell shell;
    GdCanUpgradeService service;
    QTimer timeoutTimer;
    makeJobDeadline(timeoutTimer);
    const int timeoutMs = cliTimeoutMs(options.timeoutText, kCanUpgradeJobDefaultTimeoutMs);
    const int interFrameGapMs = gapOrZero(options.interFrameGapText);
    const int postAckGapMs = gapOrZero(options.postAckGapText);
    const int startSettleMs = gapOrZero(options.startSettleText);

    UpgradeJobHandlers<GdCanUpgradeService> handlers;
    handlers.service = &service;
    handlers.log = log;
    handlers.timeoutTimer = &timeoutTimer;
    handlers.finalLine = QStringLiteral("[CLI] GD CAN upgrade final status: %1");
    handlers.timeoutLine = QStringLiteral("[CLI] timeout, stopping GD CAN upgrade...");
    QObject::connect(&service, &ServiceState::logLineAdded, &service,
                     [&handlers](const QString &line) { handlers.logLine(line); });
    QObject::connect(&service, &GdCanUpgradeService::upgradeFinished, &service,
                     [&handlers](bool success) { handlers.finished(success); });
    QObject::connect(&timeoutTimer, &QTimer::timeout, &service, [&handlers] { handlers.timeout(); });

    writeCliLogLine(QStringLiteral("[CLI] GD CAN unattended upgrade started"), log);
    writeCliLogLine(QStringLiteral("[CLI] firmware path: %1").arg(QDir::toNativeSeparators(options.firmwarePath)),
                    log);
    writeCliLogLine(QStringLiteral("[CLI] mode=%1, baud=%2, dataBaud=%3, TX=%4, RX=%5")
                        .arg(options.mode, options.baud, options.dataBaud, options.txId, options.rxId),
                    log);
    writeCliLogLine(QStringLiteral("[CLI] timing: start=%1ms, frameGap=%2ms, postAck=%3ms, smallPacketBRS=%4")
                        .arg(QString::number(startSettleMs), QString::number(interFrameGapMs),
                             QString::number(postAckGapMs),
                             options.forceSmallPacketBrs ? QStringLiteral("on") : QStringLiteral("off")),
                    log);
    if (log)
        writeCliLogLine(QStringLiteral("[CLI] log file: %1").arg(QDir::toNativeSeparators(log->fileName())), log);

    service.setProgramTiming(interFrameGapMs, postAckGapMs, startSettleMs, !options.forceSmallPacketBrs);
    scanChannels(service, options.libraryPath);
    return runOnChosenChannel(
        shell, service, timeoutTimer, handlers, options.channel, QStringLiteral("[CLI] detected PCAN channels: %1"),
        QStringLiteral("[CLI] no available PCAN channel, GD CAN upgrade cannot start"),
        [&options, timeoutMs](auto &h, const QString &channel) {
            h.start(
                QStringLiteral("[CLI] selected channel: %1, starting GD CAN upgrade service")
                    .arg(listEntryName(channel)),
                [&] {
                    return h.service->startUpgrade(options.firmwarePath, options.libraryPath, channel, options.baud,
                                                   options.mode, options.dataBaud, options.txId, options.rxId);
                },
                QStringLiteral("[CLI] failed to start GD CAN upgrade: %1"), timeoutMs);
        });
}

int runCanUdsReadStructJob(const CanUdsReadStructJobOptions &options, QFile *log)
{
    const QString structName = options.structName.trimmed().toLower();

    // Numbers with automatic base: "0x" hexadecimal, a leading 0 octal, else
    // decimal. Any offset is taken as it is; one past the structure is
    // refused by the read itself, as the page's are.
    const auto offset = readCStyleUnsigned(options.offsetText, std::numeric_limits<quint64>::max());
    const auto size = readCStyleUnsigned(options.sizeText, quint64(kCanUdsJobLargestSize));
    if ((structName != QLatin1String("imutest") && structName != QLatin1String("imucalib")) || !offset || !size ||
        *size < 1) {
        writeCliLogLine(
            QStringLiteral("[CLI] invalid CAN UDS arguments: struct=imutest/imucalib, offset>=0, size=1..1024"), log);
        return CliExit::kNoChannelOrBadArguments;
    }

    AppShell shell;
    CanUdsService service;
    // The job ends at its time-out; the read then has this long to stop.
    service.setThreadStopWaitMs(kStopWaitMs);
    QTimer timeoutTimer;
    makeJobDeadline(timeoutTimer);
    const int timeoutMs = cliTimeoutMs(options.timeoutText, kCanUdsJobDefaultTimeoutMs);

    CanUdsJobHandlers handlers;
    handlers.service = &service;
    handlers.log = log;
    handlers.timeoutTimer = &timeoutTimer;
    handlers.structName = structName;
    handlers.offset = *offset;
    handlers.size = int(*size);
    handlers.displayType = options.displayType;
    QObject::connect(&service, &ServiceState::logLineAdded, &service,
                     [&handlers](const QString &line) { handlers.logLine(line); });
    QObject::connect(&service, &ServiceState::statusTextChanged, &service, [&handlers] { handlers.statusChanged(); });
    QObject::connect(&service, &CanUdsService::connectedChanged, &service,
                     [&handlers] { handlers.connectedChanged(); });
    QObject::connect(&service, &CanUdsService::structSliceResultChanged, &service,
                     [&handlers] { handlers.resultChanged(); });
    QObject::connect(&service, &CanUdsService::busyChanged, &service, [&handlers, &service] {
        if (!service.busy())
            QTimer::singleShot(0, &service, [&handlers] { handlers.check(false); });
    });
    QObject::connect(&timeoutTimer, &QTimer::timeout, &service, [&handlers] { handlers.timeout(); });

    scanChannels(service, options.libraryPath);
    writeCliLogLine(QStringLiteral("[CLI] CAN UDS 结构体读取模式已启动"), log);
    writeCliLogLine(QStringLiteral("[CLI] 目标结构体：%1，offset=%2，size=%3，显示类型=%4")
                        .arg(structName, QString::number(*offset), QString::number(*size), options.displayType),
                    log);
    writeCliLogLine(QStringLiteral("[CLI] 模式：%1，波特率：%2，数据波特率：%3，TX=%4，RX=%5")
                        .arg(options.mode, options.baud, options.dataBaud, options.txId, options.rxId),
                    log);
    return runOnChosenChannel(
        shell, service, timeoutTimer, handlers, options.channel, QStringLiteral("[CLI] 检测到 PCAN 通道：%1"),
        QStringLiteral("[CLI] no available PCAN channel, CAN UDS query cannot start"),
        [&options, timeoutMs](auto &h, const QString &channel) {
            h.start(
                QStringLiteral("[CLI] 选定通道：%1，开始连接 CAN UDS").arg(listEntryName(channel)),
                [&] {
                    return h.service->connectDevice(channel, options.baud, options.mode, options.dataBaud,
                                                    options.txId, options.rxId);
                },
                QStringLiteral("[CLI] failed to connect CAN UDS: %1"), timeoutMs);
        });
}
