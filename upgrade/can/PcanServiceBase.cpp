/*
 * Shared ground of the PCAN upgrade services. The log goes through CoalescingServiceLog, batched
 * or not as the subclass asks, and RunThreads keeps each run's thread, reporting its end to
 * onThreadEnded and its lines to the log. A listening connection is opened on one loader and
 * handle, read by the poll timer through the subclass's pollListening and readListened, and closed
 * when the adapter goes away or an action needs the channel. Worker signals reach the subclass
 * only while their run id is the current one.
 */
#include "upgrade/can/PcanServiceBase.h"

#include "foundation/PropertyAssign.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/PcanLoaderBase.h"

#include <QThread>

#include <cstring>
#include <utility>

// threadStopWaitMs goes to RunThreads as its wait for a thread to stop; batchedLog only picks the
// log's batching.
PcanServiceBase::PcanServiceBase(int threadStopWaitMs, bool batchedLog, const PcanBusSettings::Values &busDefaults,
                                 QObject *parent)
    : PcanChannelServiceState(busDefaults, parent)
    , m_log(
          this, [this](const QString &text, const QStringList &added) { replaceLogText(text, added); },
          batchedLog ? CoalescingServiceLog::Batching::Batched : CoalescingServiceLog::Batching::None)
    , m_runThreads(
          this, [this](quint64 runId) { onThreadEnded(runId); }, [this](const QString &line) { logLine(line); },
          threadStopWaitMs)
{
    // Each tick calls the subclass's pollListening, which reads frames through readListened.
    m_pollTimer.setInterval(kPollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { pollListening(); });
    setStatusText(QStringLiteral("等待开始"));
}

PcanServiceBase::~PcanServiceBase() = default;

bool PcanServiceBase::busSettingInUse(PcanBusSettings::Setting setting) const
{
    // Every setting counts as in use alike, as long as a listening connection is open or a run is
    // going.
    Q_UNUSED(setting)
    return m_connected || running();
}

void PcanServiceBase::shutDown()
{
    // The listening channel is closed first. The current run's thread and cancel pointers are then
    // dropped, so nothing after this reaches a run that RunThreads may leave to finish.
    closeListening();
    m_thread = nullptr;
    m_cancelRun = nullptr;
    m_runThreads.stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish);
}

QStringList PcanServiceBase::baudRates() const
{
    return pcanUpgradeBitRateNames();
}

void PcanServiceBase::setLibraryPath(const QString &path)
{
    // An unchanged value, after trimming, emits nothing.
    if (assignIfChanged(m_libraryPath, path.trimmed()))
        emit libraryPathChanged();
}

void PcanServiceBase::setConnected(bool connected)
{
    if (assignIfChanged(m_connected, connected))
        emit connectedChanged();
}

// ---------------------------------------------------------------- log

void PcanServiceBase::logLine(const QString &message)
{
    m_log.add(message);
}

void PcanServiceBase::logLines(const QStringList &messages)
{
    m_log.add(messages);
}

void PcanServiceBase::flushLog()
{
    m_log.flush();
}

void PcanServiceBase::clearLog()
{
    // Both the coalescing log and the state's own text are cleared; clearing only one would leave
    // lines to come back.
    m_log.clear();
    ServiceState::clearLog();
}

// ---------------------------------------------------------------- channels

void PcanServiceBase::scanChannels(PcanLoaderBase &scanLoader, const ScanStyle &style)
{
    // announceEveryScan reports the list on every scan; otherwise it is reported only when it
    // changes.
    const Announce announce = style.announceEveryScan ? Announce::Always : Announce::OnChange;
    // When loading fails, the list is emptied. A status is written only when no library path was
    // given; a given path keeps the status as it was.
    if (!scanLoader.load(m_libraryPath.trimmed())) {
        replaceChannelOptions({}, announce);
        if (m_libraryPath.trimmed().isEmpty())
            setStatusText(QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
        return;
    }
    // The path becomes the file the loader really took, so later loads find the same library.
    setLibraryPath(scanLoader.libraryFileName());
    replaceChannelOptions(scanLoader.scanChannels(style.markOccupied), announce);
    const qsizetype found = channelOptionList().size();
    // A page opening scans the channels: the status of a run or of a
    // listening connection stays what it says.
    if (!running() && !connected())
        setStatusText(found == 0 ? QStringLiteral("未检测到 PCAN 设备") : style.foundText.arg(found));
}

void PcanServiceBase::leaveListening()
{
    // The report is on, as for a user's disconnect.
    if (connected())
        closeConnection(true);
    // An adapter that went away may be back (or not): the list is read
    // anew, so the action opens the channel as it is now. (An empty list, or
    // one without the channel, is read anew when the channel is looked up.)
    if (std::exchange(m_adapterGone, false))
        refreshDevices();
}

bool PcanServiceBase::takeChannelAndRate(const QString &channelName, const QString &baudName,
                                         const PcanChannelOption **option, const PcanBitRateEntry **rate,
                                         const QString &noChannelText)
{
    // The listening connection is closed before the lookup, so the action never finds its channel
    // still held by this service.
    leaveListening();
    *option = lookUpChannel(channelName);
    if (!*option) {
        setStatusText(noChannelText);
        return false;
    }
    *rate = findOfferedPcanBitRate(baudName.trimmed(), baudRates());
    if (!*rate) {
        setStatusText(QStringLiteral("PCAN 波特率无效"));
        return false;
    }
    return true;
}

bool PcanServiceBase::loadConnectionLoader(PcanLoaderBase &scanLoader, PcanLoaderBase &connectionLoader)
{
    // The scan loader is loaded first because its file name becomes the path that the connection
    // loader then loads.
    if (!scanLoader.isLoaded() && !scanLoader.load(m_libraryPath.trimmed())) {
        setStatusText(QStringLiteral("加载 PCANBasic.dll 失败"));
        return false;
    }
    setLibraryPath(scanLoader.libraryFileName());
    if (!connectionLoader.isLoaded() && !connectionLoader.load(m_libraryPath.trimmed())) {
        setStatusText(QStringLiteral("加载 PCANBasic.dll 失败：%1").arg(connectionLoader.lastError()));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- listening connection

bool PcanServiceBase::openListening(PcanLoaderBase &loader, quint16 handle,
                                    const std::function<TPCANStatus()> &initialise, const QString &failureText)
{
    // ErrorCaution counts as opened; only other codes fail.
    const TPCANStatus opened = initialise();
    if (opened != PcanBasic::ErrorOk && opened != PcanBasic::ErrorCaution) {
        setStatusText(failureText.arg(loader.errorText(opened)));
        return false;
    }
    quint8 on = quint8(PcanBasic::ParameterOn);
    loader.setValue(handle, PcanBasic::ParameterBusOffAutoReset, &on, 1);
    // From here on, closeListening, acceptAllFrames and listeningReadable work on this loader and
    // handle.
    m_listenLoader = &loader;
    m_listenHandle = handle;
    // Queued: taken after the read or write that found the adapter gone has
    // returned, never in its middle.
    connect(&loader, &PcanLoaderBase::adapterGone, this, &PcanServiceBase::listeningAdapterGone,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    return true;
}

void PcanServiceBase::listeningAdapterGone(quint16 channel, const QString &text)
{
    // Only the connection whose channel it was, still open since.
    if (!m_listenLoader || channel == 0 || channel != m_listenHandle || !m_listenLoader->adapterGoneFor(channel))
        return;
    // Setting the flag makes the next leaveListening read the channel list anew.
    m_adapterGone = true;
    // No report, because the gone adapter's own line is written just below and flushed, so it
    // shows at once even when the log is batched.
    closeConnection(false);
    const QString line = listenFailureText().arg(text);
    setStatusText(line);
    logLine(line);
    flushLog();
}

bool PcanServiceBase::openListening(PcanLoaderBase &loader, quint16 handle, quint16 bitRateCode,
                                    const QString &failureText)
{
    // The lambda holds loader by reference; it is safe because openListening calls it before
    // returning.
    return openListening(
        loader, handle, [&loader, handle, bitRateCode] { return loader.initialize(handle, bitRateCode); },
        failureText);
}

void PcanServiceBase::acceptAllFrames()
{
    // This needs an open listening connection, because m_listenLoader is dereferenced unchecked.
    quint32 all = PcanBasic::FilterOpen;
    m_listenLoader->setValue(m_listenHandle, PcanBasic::ParameterMessageFilter, &all, 4);
}

void PcanServiceBase::disconnectDevice()
{
    closeConnection(true);
}

TPCANStatus PcanServiceBase::closeListening()
{
    m_pollTimer.stop();
    // Zeroing the handle first makes a second close return ErrorOk without uninitialising again.
    const quint16 handle = std::exchange(m_listenHandle, quint16(0));
    setConnected(false);
    return handle != 0 ? m_listenLoader->uninitialize(handle) : TPCANStatus(PcanBasic::ErrorOk);
}

bool PcanServiceBase::listeningReadable() const
{
    // Reads stop while a run owns the bus or once the loader has seen this handle's adapter go.
    return m_connected && m_listenHandle != 0 && !running() && !m_listenLoader->adapterGoneFor(m_listenHandle);
}

bool PcanServiceBase::leftToAdapterGone(TPCANStatus status)
{
    return PcanLoaderBase::showsAdapterGone(status);
}

void PcanServiceBase::readListened(const std::function<bool(const TPCANMsg &, quint64)> &onFrame,
                                   const std::function<bool(TPCANStatus)> &onFailure)
{
    // At most kReadsPerPoll frames per tick, so a busy bus cannot hold the GUI thread for long;
    // the rest waits in the adapter's queue until the next tick.
    for (int i = 0; i < kReadsPerPoll; ++i) {
        if (!listeningReadable())
            return;
        TPCANMsg message;
        TPCANTimestamp timestamp;
        std::memset(&message, 0, sizeof message);
        std::memset(&timestamp, 0, sizeof timestamp);
        const TPCANStatus read = m_listenLoader->read(m_listenHandle, &message, &timestamp);
        // An empty queue or a gone adapter ends this tick silently; the gone adapter is taken up
        // by the queued adapterGone handler.
        if (read == PcanBasic::ErrorQueueReceiveEmpty || leftToAdapterGone(read))
            return;
        const bool goOn =
            read == PcanBasic::ErrorOk ? onFrame(message, classicTimestampMicros(timestamp)) : onFailure(read);
        // Either callback returns false to stop reading for this tick.
        if (!goOn)
            return;
    }
}

// ---------------------------------------------------------------- runs

void PcanServiceBase::wire(quint64 runId, CanBootWorker *worker)
{
    // Every handler checks the run id, so a late queued signal of an ended run changes nothing.
    connect(worker, &CanBootWorker::progressChanged, this, [this, runId](int percent) {
        if (isCurrentRun(runId))
            workerProgress(percent);
    });
    connect(worker, &CanBootWorker::statusChanged, this, [this, runId](const QString &message) {
        if (isCurrentRun(runId))
            workerStatus(message);
    });
    connect(worker, &CanBootWorker::finished, this, [this, runId](bool success) {
        if (isCurrentRun(runId))
            workerFinished(success);
    });
    // The run's adapter pulled: the worker ends the run by itself; the next
    // action looks at the channels anew.
    connect(worker, &CanBootWorker::adapterGone, this, [this] { m_adapterGone = true; });
}

void PcanServiceBase::workerProgress(int percent)
{
    setProgress(percent);
}

void PcanServiceBase::workerStatus(const QString &message)
{
    setStatusText(message);
    logLine(message);
}

QThread *PcanServiceBase::endRun()
{
    QThread *thread = m_thread;
    // Clearing the id makes any signal this run still has queued be ignored.
    m_runId = 0;
    m_thread = nullptr;
    m_cancelRun = nullptr;
    return thread;
}

void PcanServiceBase::stopUpgrade()
{
    // A stop needs a running run with both its thread and its cancel function; anything else is
    // ignored.
    if (!running() || !m_thread || !m_cancelRun)
        return;
    m_stopRequested = true;
    announceStop();
    cancelRun();
}

void PcanServiceBase::cancelRun()
{
    // The worker's own cancel flag and the thread's interruption are both set, so the run stops by
    // whichever it checks.
    if (m_cancelRun)
        m_cancelRun();
    if (m_thread)
        m_thread->requestInterruption();
}

void PcanServiceBase::onThreadEnded(quint64 runId)
{
    RunThreads::Run run;
    // RunThreads gives back each ended run once; an unknown id is ignored.
    if (!m_runThreads.takeEnded(runId, &run))
        return;
    RunThreads::dispose(run);
    // Runs that are no longer current only need their thread disposed.
    if (runId != m_runId)
        return;
    m_thread = nullptr;
    m_cancelRun = nullptr;
    // The thread ended before its worker said how the run went.
    workerFinished(false);
}
