/*
 * Runs firmware upgrades of the glove's finger modules over one serial port, either one module at
 * a time or all modules in turn. A start checks its input, resets the page's state, takes a run
 * token and stops the data stream on the raw connection. It then closes that connection, because a
 * SerialUpgradeWorker on its own thread opens the port itself. In the all-modules run the modules
 * are probed first, the ones that answer are queued in index order, and each worker's end launches
 * the next, until a final version read-back ends the run. Worker reports carry a run id, and any
 * that no longer matches m_workerRunId is dropped.
 */
#include "upgrade/serial/FingerUpgradeService.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "upgrade/serial/Hc32UpgradeInput.h"
#include "upgrade/serial/SerialUpgradeWorker.h"

#include <QThread>
#include <QVariantMap>

namespace {

// Target states.
const QString kPending = QStringLiteral("pending");
// Set by the all-modules run: online or offline by the probe, running when a queued module is
// launched, success or fail when its worker ends.
const QString kOnline = QStringLiteral("online");
const QString kOffline = QStringLiteral("offline");
const QString kRunning = QStringLiteral("running");
const QString kSuccess = QStringLiteral("success");
const QString kFail = QStringLiteral("fail");

// Serves as both the status text and the allFinished summary when a stop ends the all-modules run.
const QString kAllCancelled = QStringLiteral("全部升级已取消");

} // namespace

// The same key names the raw connection's lease, the worker run's lease and the remembered
// preferred port, so releaseOwner with it drops whatever this service holds.
QString FingerUpgradeService::ownerKey()
{
    return QStringLiteral("FingerUpgradePage");
}

QString FingerUpgradeService::targetName(int index)
{
    // Listed in target index order, so index 0 is 大拇指; an index that isValidTarget rejects yields
    // 未知.
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"), QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕")};
    return isValidTarget(index) ? names.at(index) : QStringLiteral("未知");
}

// m_workerRuns calls onThreadEnded with a run's id when its thread ends, logs through appendLog,
// and forcibly ends a thread that has not stopped within kThreadStopWaitMs.
FingerUpgradeService::FingerUpgradeService(QObject *parent)
    : ConnectedUpgradeState(QStringLiteral("串口未连接"), parent)
    , m_workerRuns(
          this, [this](quint64 runId) { onThreadEnded(runId); }, [this](const QString &line) { appendLog(line); },
          kThreadStopWaitMs, QStringLiteral("升级线程 %1 ms 内未能停止，已强制结束"))
{
    setStatusText(QStringLiteral("待命"));
    // Told once an open: the port stays open but quiet until it is opened again.
    connect(&m_raw, &SerialPortHolder::gone, this, [this](const QString &text) {
        setDeviceGone(true);
        const QString line = portErrorText(text);
        setSerialStatusText(line);
        appendLog(line);
    });
}

// The current-run pointers and id are cleared before the runs are stopped, so an ended-thread
// callback during stopAndDeleteAll finds no current run and does not go through onWorkerFinished.
FingerUpgradeService::~FingerUpgradeService()
{
    m_thread = nullptr;
    m_worker = nullptr;
    m_workerRunId = 0;
    // stopAndDeleteAll reports whether any run existed, so the worker's lease under ownerKey is
    // released only when one was taken.
    const bool hadRuns = m_workerRuns.stopAndDeleteAll();
    auto *ports = SerialPortCoordinator::instance();
    if (hadRuns)
        ports->releaseOwner(ownerKey());
    // Sends the leave-pass-through frames when the raw port is still open and its device not gone,
    // then releases the owner and the holder.
    closeRawSerial(true);
    ports->releaseHolder(this);
}

QStringList FingerUpgradeService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

// ---------------------------------------------------------------- target states

void FingerUpgradeService::resetTargetStates()
{
    // One map per target index, each with its name, state pending and an empty version, replacing
    // whatever the page showed before.
    QVariantList states;
    for (int index = 0; index < kTargetCount; ++index) {
        states << QVariantMap{{QStringLiteral("index"), index},
                              {QStringLiteral("name"), targetName(index)},
                              {QStringLiteral("state"), kPending},
                              {QStringLiteral("version"), QString()}};
    }
    m_targetStates = states;
    emit targetStatesChanged();
}

void FingerUpgradeService::setTargetState(int index, const QString &state, const QString &version)
{
    // An index outside the list is ignored, including every index after forgetGloveFacts has
    // emptied it, so late reports then change nothing.
    if (index < 0 || index >= m_targetStates.size())
        return;
    QVariantMap entry = m_targetStates.at(index).toMap();
    entry.insert(QStringLiteral("state"), state);
    entry.insert(QStringLiteral("version"), version);
    m_targetStates[index] = entry;
    emit targetStatesChanged();
}

QString FingerUpgradeService::targetState(int index) const
{
    if (index < 0 || index >= m_targetStates.size())
        return QString();
    return m_targetStates.at(index).toMap().value(QStringLiteral("state")).toString();
}

void FingerUpgradeService::setTargetIndex(int index)
{
    // Nothing happens, and no signal is emitted, for an invalid index or the index already chosen.
    if (!isValidTarget(index) || !assignIfChanged(m_targetIndex, index))
        return;
    // The version shown is the module's it was read of, not the one picked now.
    if (!running())
        setVersionText(QString());
    emit targetIndexChanged();
}

void FingerUpgradeService::forgetGloveFacts()
{
    ConnectedUpgradeState::forgetGloveFacts();
    // The signal is emitted only when entries were actually removed.
    if (m_targetStates.isEmpty())
        return;
    m_targetStates.clear();
    emit targetStatesChanged();
}

// ---------------------------------------------------------------- starting a run

bool FingerUpgradeService::acceptStart(const QString &portText, const QString &baudRateText,
                                       const QString &firmwarePath, int targetIndex, bool checkTarget,
                                       QString *portName, int *baudRate,
                                       VelmarixUpgrade::FirmwarePackageInfo *package)
{
    // The same page can hold only one run at a time, single or all.
    if (running()) {
        setStatusText(QStringLiteral("升级任务正在运行"));
        return false;
    }
    // A version read of the page waiting out another board's question goes on.
    if (windowWaitRefuses())
        return false;
    // Everything the input alone decides is checked before the glove is told
    // anything. The all-modules run has no target of its own: every module
    // takes the same package, checked as the first module's.
    const int channel = !checkTarget ? passthroughMode(0)
                        : isValidTarget(targetIndex) ? passthroughMode(targetIndex) : -1;
    // For the all-modules run the channel is module 0's mode; a single run with an invalid index
    // passes -1 as the channel to the check.
    const Hc32UpgradeInput input = checkHc32UpgradeInput(portText, readBaudRate(baudRateText), channel, firmwarePath);
    // Each fault ends the start with its own status text, before any port is opened.
    switch (input.fault) {
    case Hc32UpgradeInput::Fault::None:
        break;
    case Hc32UpgradeInput::Fault::NoPort:
        setStatusText(QStringLiteral("请先选择串口"));
        return false;
    case Hc32UpgradeInput::Fault::BadBaudRate:
        setStatusText(QStringLiteral("波特率无效"));
        return false;
    case Hc32UpgradeInput::Fault::BadTarget:
        setStatusText(QStringLiteral("目标选择无效"));
        return false;
    case Hc32UpgradeInput::Fault::NoPackageFile:
    case Hc32UpgradeInput::Fault::Package:
        setStatusText(input.packageError);
        return false;
    case Hc32UpgradeInput::Fault::MainBoardPackage:
        setStatusText(QStringLiteral("指尖升级必须选择 HC32F460 固件"));
        return false;
    }
    *portName = input.portName;
    *baudRate = input.baudRate;
    *package = input.package;
    // What the run acts on is what the page shows from now on.
    portChoice()->use(input.portName);
    // The all-modules run leaves the page's chosen target as it was.
    if (checkTarget)
        setTargetIndex(targetIndex);
    return true;
}

void FingerUpgradeService::prepareRun(const VelmarixUpgrade::FirmwarePackageInfo &package, const QString &portName,
                                      int baudRate)
{
    // Clears what the previous run showed and keeps the port and baud rate for every worker launch
    // and the final read-back.
    clearLog();
    setFirmwarePath(package.absoluteFilePath);
    setVersionText(QString());
    setProgress(0);
    resetTargetStates();
    m_savedPortName = portName;
    m_savedBaudRate = baudRate;
}

quint64 FingerUpgradeService::beginRun(bool allRun)
{
    // The token also changes in endRun, so a token taken here differs from m_runToken once this
    // run has ended, even when a new run has begun since.
    ++m_runToken;
    m_allRun = allRun;
    // m_allRun lasts to endRun and tells stopUpgrade which signal to emit; m_allMode is cleared
    // earlier, when the read-back starts.
    m_allMode = allRun;
    m_stopRequested = false;
    setRunning(true);
    return m_runToken;
}

void FingerUpgradeService::endRun()
{
    ++m_runToken;
    m_allRun = false;
    m_allMode = false;
    m_stopRequested = false;
    setRunning(false);
}

void FingerUpgradeService::logRunHeader(const VelmarixUpgrade::FirmwarePackageInfo &package)
{
    appendLog(QStringLiteral("串口：%1 @ %2").arg(m_savedPortName, QString::number(m_savedBaudRate)));
    appendLog(QStringLiteral("固件：%1，APP 数据 %2 字节").arg(package.fileName, QString::number(package.payloadSize)));
    // The CRC is shown in upper-case hex, for example 0xabc as 0xABC.
    appendLog(QStringLiteral("预期 240K CRC：0x%1").arg(QString::number(package.expectedCrc, 16).toUpper()));
}

bool FingerUpgradeService::startUpgrade(const QString &portName, const QString &baudRateText,
                                        const QString &firmwarePath, int targetIndex)
{
    QString name;
    int baudRate = 0;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!acceptStart(portName, baudRateText, firmwarePath, targetIndex, true, &name, &baudRate, &package))
        return false;

    prepareRun(package, name, baudRate);
    const quint64 run = beginRun(false);
    setStatusText(QStringLiteral("单个升级：正在停止数据流..."));
    appendLog(QStringLiteral("目标：%1，4A0 透传模式：%2")
                  .arg(targetName(targetIndex), QString::number(passthroughMode(targetIndex))));
    logRunHeader(package);

    // A stop during these steps may have ended the run already: then nothing more is done.
    if (!ensureRawSerial(name, baudRate)) {
        if (runGoing(run)) {
            appendLog(QStringLiteral("打开串口失败，无法停止数据流"));
            setStatusText(QStringLiteral("打开串口失败，无法停止数据流"));
            endRun();
        }
        return false;
    }
    if (!stopDataStreamWithConfirm()) {
        // A gone device is told as gone once; any other failure is a stream that did not go quiet.
        if (runGoing(run) && m_raw.deviceGone()) {
            reportRawDeviceGone();
            endRun();
        } else if (runGoing(run)) {
            appendLog(QStringLiteral("数据流未停止，已取消升级"));
            setStatusText(QStringLiteral("数据流未停止，已取消升级，请检查连接或固件状态"));
            closeRawSerial(false);
            endRun();
        }
        return false;
    }
    // A stop that came while the stream was being stopped has ended the run in stopUpgrade;
    // nothing is launched.
    if (!runGoing(run))
        return false;
    // The worker opens the port itself; the main board stays where it is.
    closeRawSerial(false);
    setStatusText(QStringLiteral("指尖升级已开始"));
    launchWorker(package, targetIndex);
    return true;
}

bool FingerUpgradeService::startUpgradeAll(const QString &portName, const QString &baudRateText,
                                           const QString &firmwarePath)
{
    QString name;
    int baudRate = 0;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!acceptStart(portName, baudRateText, firmwarePath, -1, false, &name, &baudRate, &package))
        return false;

    prepareRun(package, name, baudRate);
    // Kept so each queued module's worker is launched with the same package.
    m_savedPackage = package;
    m_onlineQueue.clear();
    // These counters drive the queue position, the shared progress bar and the final summary.
    m_doneCount = 0;
    m_successCount = 0;
    m_failCount = 0;
    const quint64 run = beginRun(true);
    setStatusText(QStringLiteral("全部升级：正在停止数据流..."));
    appendLog(QStringLiteral("全部升级开始"));
    logRunHeader(package);

    // Each early end emits allFinished once, unless a stop ended the run meanwhile.
    const auto endEarly = [this](const QString &status, const QString &summary) {
        setStatusText(status);
        endRun();
        emit allFinished(false, summary);
    };
    if (!ensureRawSerial(name, baudRate)) {
        if (runGoing(run)) {
            appendLog(QStringLiteral("打开串口失败，无法停止数据流"));
            endEarly(QStringLiteral("打开串口失败，无法停止数据流"), QStringLiteral("打开串口失败"));
        }
        return false;
    }
    if (!stopDataStreamWithConfirm()) {
        if (runGoing(run) && m_raw.deviceGone()) {
            reportRawDeviceGone();
            endEarly(portErrorText(SerialPortHolder::kDeviceGoneText), SerialPortHolder::kDeviceGoneText);
        } else if (runGoing(run)) {
            appendLog(QStringLiteral("数据流未停止，已取消全部升级"));
            closeRawSerial(false);
            endEarly(QStringLiteral("数据流未停止，已取消全部升级，请检查连接或固件状态"),
                     QStringLiteral("数据流未停止"));
        }
        return false;
    }
    if (!runGoing(run))
        return false;

    setStatusText(QStringLiteral("全部升级：探测在线指尖模块..."));
    // m_stopRequested is also set by the raw connection's released callback when its port is
    // taken, which ends the probing without ending the run.
    for (int index = 0; index < kTargetCount && !m_stopRequested && runGoing(run); ++index) {
        QString version;
        const bool answered = probeTargetVersion(index, &version);
        // A stop (or the port taken) while the probe waited out another
        // board's question: this module was not asked.
        if (!runGoing(run) || m_stopRequested)
            break;
        if (answered) {
            // Modules are queued in index order, so they are upgraded in that order.
            m_onlineQueue << index;
            setTargetState(index, kOnline, version);
            appendLog(QStringLiteral("%1 在线，当前版本：%2").arg(targetName(index), version));
        } else if (m_raw.deviceGone()) {
            // The glove went, not the module: nothing is marked off line.
            reportRawDeviceGone();
            endEarly(portErrorText(SerialPortHolder::kDeviceGoneText), SerialPortHolder::kDeviceGoneText);
            return false;
        } else {
            setTargetState(index, kOffline, QString());
            appendLog(QStringLiteral("%1 离线，跳过").arg(targetName(index)));
        }
    }
    if (!runGoing(run))
        return false;
    // The probes have left pass-through already; the workers need the port free.
    closeRawSerial(false);

    // Reached only when the stop came through m_stopRequested without endRun; the run ends here
    // with its summary.
    if (m_stopRequested) {
        endEarly(kAllCancelled, kAllCancelled);
        return false;
    }
    if (m_onlineQueue.isEmpty()) {
        endEarly(QStringLiteral("全部升级：无在线指尖模块"), QStringLiteral("无在线指尖模块"));
        return false;
    }
    setStatusText(QStringLiteral("全部升级：开始依次升级 %1 个在线模块").arg(m_onlineQueue.size()));
    startNextQueuedTarget();
    return true;
}

// ---------------------------------------------------------------- the worker

void FingerUpgradeService::launchWorker(const VelmarixUpgrade::FirmwarePackageInfo &package, int targetIndex)
{
    SerialUpgradeWorkerConfig config;
    config.portName = m_savedPortName;
    config.baudRate = m_savedBaudRate;
    config.package = package;
    // An invalid index (not used by either start) gives channel 0.
    config.passthroughChannel = isValidTarget(targetIndex) ? passthroughMode(targetIndex) : 0;
    config.compactProgramPackets = true;

    // The worker stays ours until its thread has ended, so neither a stop nor
    // a thread cut short ever reaches an object that is already gone.
    auto *created = new SerialUpgradeWorker(config);
    const RunThreads::Run run = createWorkerRun(m_workerRuns, this, created, &FingerUpgradeService::onWorkerProgress,
                                                &FingerUpgradeService::onWorkerStatus,
                                                &FingerUpgradeService::onWorkerVersion,
                                                &FingerUpgradeService::onWorkerFinished);

    m_workerRunId = run.id;
    m_workerTarget = targetIndex;
    m_thread = run.thread;
    m_worker = created;
    // Losing this lease to another owner calls onRunLeaseLost, which stops the worker before the
    // port is handed over.
    SerialPortHolder::leasePort(ownerKey(), this, m_savedPortName, [this] { onRunLeaseLost(); });
    SerialPortCoordinator::instance()->rememberPreferredPort(ownerKey(), m_savedPortName);
    run.thread->start(QThread::InheritPriority);
}

void FingerUpgradeService::onWorkerProgress(quint64 runId, int percent)
{
    if (runId != m_workerRunId)
        return;
    // In the all-modules run each module has an equal share of the bar. With 3 queued, 1 done and
    // the worker at 50%: 1*100/3 = 33, plus (100/3 = 33)*50/100 = 16, gives 49; the last module at
    // 100% gives 66 + 33 = 99.
    const int queueSize = int(m_onlineQueue.size());
    int value = 0;
    if (!m_allMode || queueSize == 0) {
        value = qMin(percent, 100);
    } else {
        // Each target has its share of the bar, in queue order.
        value = qMin(100, m_doneCount * 100 / queueSize + (qMax(1, 100 / queueSize) * percent) / 100);
    }
    // Anything below 1, a negative percent too, shows as 0.
    setProgress(value < 1 ? 0 : value);
}

void FingerUpgradeService::onWorkerStatus(quint64 runId, const QString &message)
{
    if (runId != m_workerRunId)
        return;
    // In the all-modules run the status line keeps the queue's own text; worker messages reach
    // only the log.
    if (!m_allMode)
        setStatusText(message);
    appendLog(message);
}

void FingerUpgradeService::onWorkerVersion(quint64 runId, const QString &text)
{
    if (runId == m_workerRunId)
        setVersionText(text);
}

void FingerUpgradeService::onWorkerFinished(quint64 runId, bool success)
{
    if (runId != m_workerRunId)
        return; // an earlier run, or this one has ended already
    // Read and cleared before anything else, so the next queued launch does not start as
    // cancelled.
    const bool wasCancelled = m_stopRequested;
    m_stopRequested = false;
    // Taken before startNextQueuedTarget clears the page's version.
    const QString version = versionText();
    const int index = m_workerTarget;
    // Drops the lease launchWorker took for this run's port.
    SerialPortCoordinator::instance()->releaseOwner(ownerKey());
    m_workerRunId = 0;
    m_workerTarget = -1;
    m_thread = nullptr;
    m_worker = nullptr;
    // Looked up by id because m_thread has just been cleared.
    QThread *thread = m_workerRuns.threadOf(runId);

    if (m_allMode) {
        const QString name = targetName(index);
        if (success) {
            ++m_successCount;
            setTargetState(index, kSuccess, version);
            setStatusText(QStringLiteral("%1升级成功").arg(name));
            appendLog(QStringLiteral("%1升级成功，版本：%2").arg(name, version));
        } else {
            ++m_failCount;
            setTargetState(index, kFail, QString());
            setStatusText(wasCancelled ? QStringLiteral("%1升级已取消").arg(name)
                                       : QStringLiteral("%1升级失败").arg(name));
            appendLog(QStringLiteral("%1升级失败").arg(name));
        }
        emit fingerFinished(index, success, version);
        const int queueSize = int(m_onlineQueue.size());
        // After a stop the targets still queued are skipped.
        m_doneCount = wasCancelled ? queueSize : m_doneCount + 1;
        const int value = queueSize == 0 ? 0 : qMin(100, m_doneCount * 100 / queueSize);
        setProgress(value < 1 ? 0 : value);
        // Ending the thread lets onThreadEnded dispose of the run; since m_workerRunId is already
        // 0 it does not report this run again.
        if (thread)
            thread->quit();
        startNextQueuedTarget();
        return;
    }

    // The run has ended before the signal, so a listener can start another at once.
    endRun();
    if (success) {
        setStatusText(QStringLiteral("指尖升级完成"));
        setProgress(100);
    } else {
        setStatusText(wasCancelled ? QStringLiteral("指尖升级已取消") : QStringLiteral("指尖升级失败"));
    }
    emit upgradeFinished(success, version);
    if (thread)
        thread->quit();
}

void FingerUpgradeService::onThreadEnded(quint64 runId)
{
    // disposeEnded returns false for a run disposed of already, so each run is handled once.
    if (!m_workerRuns.disposeEnded(runId))
        return; // cleaned up already
    // The id still matching means onWorkerFinished never ran for this run; it runs now as a
    // failure so a queued run still moves on.
    if (runId == m_workerRunId) {
        // The worker never said how it ended (its thread was cut short).
        m_thread = nullptr;
        m_worker = nullptr;
        onWorkerFinished(runId, false);
    }
}

void FingerUpgradeService::onRunLeaseLost()
{
    // Only a running worker thread holds this lease; while there is none the raw connection's own
    // released callback handles the loss.
    if (!running() || !m_thread)
        return;
    m_stopRequested = true;
    // The run moves on before the other owner opens the port.
    m_workerRuns.stopBeforeHandOver(m_workerRunId);
}

// ---------------------------------------------------------------- all targets in turn

void FingerUpgradeService::startNextQueuedTarget()
{
    // Covers both the normal end of the queue and a stop, which set m_doneCount to the queue size.
    if (m_doneCount >= m_onlineQueue.size()) {
        finishUpgradeAll();
        return;
    }
    // m_doneCount is the queue position of the next module to upgrade.
    const int index = m_onlineQueue.at(m_doneCount);
    setVersionText(QString());
    setTargetState(index, kRunning, QString());
    const QString line =
        QStringLiteral("全部升级：正在升级 %1（%2/%3）")
            .arg(targetName(index), QString::number(m_doneCount + 1), QString::number(m_onlineQueue.size()));
    setStatusText(line);
    appendLog(line);
    launchWorker(m_savedPackage, index);
}

void FingerUpgradeService::finishUpgradeAll()
{
    // Read-back probes can wait on the port; the token shows whether a stop ended the run
    // meanwhile.
    const quint64 run = m_runToken;
    // Worker progress and status are no longer split by module from here on.
    m_allMode = false;
    setStatusText(QStringLiteral("全部升级：读回版本确认..."));
    // Reopens the port the workers used, with the baud rate the run was started with.
    if (!ensureRawSerial(m_savedPortName, m_savedBaudRate)) {
        appendLog(QStringLiteral("最终版本读回失败：串口打开失败"));
    } else {
        for (int index : std::as_const(m_onlineQueue)) {
            if (!runGoing(run))
                break;
            QString version;
            const bool answered = probeTargetVersion(index, &version);
            // Stopped (or the port taken) while the read-back waited out
            // another board's question: nothing more is read.
            if (!runGoing(run) || m_stopRequested)
                break;
            if (!answered) {
                if (m_raw.deviceGone()) {
                    appendLog(QStringLiteral("最终版本读回失败：%1").arg(SerialPortHolder::kDeviceGoneText));
                    break;
                }
                appendLog(QStringLiteral("%1 最终版本读回失败").arg(targetName(index)));
                continue;
            }
            appendLog(QStringLiteral("%1 最终版本：%2").arg(targetName(index), version));
            // Only a target that was upgraded counts as such; one skipped
            // after a stop keeps its state and shows what it runs now.
            const QString state = targetState(index);
            // A failed module keeps its empty version; others keep their state and show the
            // version read now.
            if (state != kFail)
                setTargetState(index, state, version);
        }
    }
    if (!runGoing(run))
        return; // stopped during the read-back: that stop has ended the run
    // Leaves pass-through before closing, returning the main board to its own mode.
    closeRawSerial(true);

    const int queueSize = int(m_onlineQueue.size());
    // Success means every queued target was upgraded; a stop that skipped
    // targets is no success even when the target it met still succeeded.
    const bool success = m_failCount == 0 && queueSize > 0 && m_successCount == queueSize;
    const QString summary =
        QStringLiteral("全部升级完成：成功 %1/%2").arg(QString::number(m_successCount), QString::number(queueSize));
    setStatusText(summary);
    appendLog(summary);
    if (success)
        setProgress(100);
    endRun();
    emit allFinished(success, summary);
}

// ---------------------------------------------------------------- stop

void FingerUpgradeService::stopUpgrade()
{
    if (!running())
        return;
    m_stopRequested = true;
    appendLog(QStringLiteral("用户请求停止升级"));
    setStatusText(QStringLiteral("正在取消升级..."));
    // Cancelling the worker and interrupting its thread both ask it to stop; its finish report
    // then ends the run or moves the queue on.
    if (m_worker)
        m_worker->cancel();
    if (m_thread) {
        m_thread->requestInterruption();
        return; // the run ends when the worker reports
    }
    // No worker runs (the stop came during the stream stop, the probe or the
    // read-back): the run ends now.
    const bool wasAll = m_allRun;
    closeRawSerial(false);
    endRun();
    if (wasAll) {
        setStatusText(kAllCancelled);
        emit allFinished(false, kAllCancelled);
    } else {
        setStatusText(QStringLiteral("指尖升级已取消"));
        emit upgradeFinished(false, versionText());
    }
}
