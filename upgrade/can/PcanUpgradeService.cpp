/*
 * Lists PCAN channels through the scan loader, and keeps a listening connection on the connection
 * loader that filters, logs and reads the frames of interest. On connect, m_rxId and m_extended
 * are set once and then read by the filter, the version query sends and the frame check. The
 * version reply is built up in m_receiveBuffer, which is cleared at each query and each close.
 * startUpgrade checks every input, copies it into a PcanUpgradeJob and hands a PcanUpgradeWorker
 * to startRun. workerFinished turns the worker's result, together with any stop request, into the
 * final status, log line and upgradeFinished.
 */
#include "upgrade/can/PcanUpgradeService.h"

#include "foundation/PropertyAssign.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/DeviceVersion.h"
#include "link/FirmwarePackage.h"
#include "link/Frames.h"
#include "link/PcanBasicApi.h"
#include "upgrade/can/CanBootMessages.h"
#include "upgrade/can/PcanUpgradeWorker.h"

#include <QDateTime>
#include <QThread>

namespace {

// The RX id text, or the TX id text when that is empty.
QString rxIdTextOf(const QString &txIdText, const QString &rxIdText)
{
    // A blank RX id falls back to the TX id: TX " 0x65 " with RX "" gives "0x65"; both come back
    // trimmed.
    const QString rx = rxIdText.trimmed();
    return rx.isEmpty() ? txIdText.trimmed() : rx;
}

bool isBusError(TPCANStatus status)
{
    // A status counts as a bus error when any of its bits falls inside the ErrorAnyBusError mask,
    // even if other flags are set with it.
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

// What the page shows before anything was chosen or used: "500K", TX and RX
// id 0x64, standard frames.
PcanBusSettings::Values busDefaults()
{
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    values.txIdText = QStringLiteral("0x64");
    values.rxIdText = QStringLiteral("0x64");
    return values;
}

} // namespace

// The true asks the base for the batched log, since a listening connection logs every accepted
// frame.
PcanUpgradeService::PcanUpgradeService(const PcanUpgradeProfile &profile, QObject *parent)
    : PcanServiceBase(kThreadStopWaitMs, true, busDefaults(), parent)
    , m_profile(profile)
{
}

PcanUpgradeService::~PcanUpgradeService()
{
    // The worker honours a stop within 20 ms; a thread is waited for, never cut short here.
    shutDown();
}

QString PcanUpgradeService::displayName() const
{
    // A blank or all-space profile name shows as "PCAN".
    const QString name = m_profile.displayName.trimmed();
    return name.isEmpty() ? QStringLiteral("PCAN") : name;
}

void PcanUpgradeService::setFirmwarePath(const QString &path)
{
    // The path is trimmed before the comparison, so " a " after "a" emits nothing.
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

void PcanUpgradeService::setVersionText(const QString &text)
{
    if (assignIfChanged(m_versionText, text))
        emit versionTextChanged();
}

// ---------------------------------------------------------------- channel scan

void PcanUpgradeService::refreshDevices()
{
    // Occupied channels are marked, and the list is announced only when it changed; %1 takes the
    // number of channels found.
    scanChannels(m_scanLoader, {true, false, QStringLiteral("已自动检测到 %1 个 PCAN 设备")});
}

// ---------------------------------------------------------------- listening connection

bool PcanUpgradeService::connectDevice(const QString &channelName, const QString &baudName, const QString &txIdText,
                                       const QString &rxIdText, bool useExtendedFrame)
{
    // While a worker runs it holds the channel, so a listening connection is refused outright.
    if (running()) {
        setStatusText(QStringLiteral("升级进行中，暂不支持连接监听"));
        return false;
    }
    const PcanChannelOption *option = nullptr;
    const PcanBitRateEntry *rate = nullptr;
    // This may close a running listening connection and rescan; on failure it has already set the
    // status text.
    if (!takeChannelAndRate(channelName, baudName, &option, &rate))
        return false;
    // The chosen entry is copied here, so every later step uses the copy rather than the pointer
    // into the list.
    const PcanChannelOption channel = *option;
    if (!loadConnectionLoader(m_scanLoader, m_connectionLoader))
        return false;

    // The log is emptied before connecting, so it starts with this connection.
    clearLog();
    setStatusText(QStringLiteral("正在连接 %1 设备").arg(displayName()));
    // A refused open returns with the library's text as the status, before any bus setting is
    // held.
    if (!openListening(m_connectionLoader, channel.handle, rate->code, QStringLiteral("PCAN 连接失败：%1")))
        return false;
    // The channel and bus settings are recorded only once the channel has actually opened.
    holdChannel(channel);
    bus()->holdClassic(rate->name);
    bus()->holdTxId(txIdText);
    bus()->holdRxId(rxIdText);
    bus()->holdExtendedFrames(useExtendedFrame);
    // The RX id is parsed within the range of the chosen frame type. When the parse gives 0, the
    // connection listens on kDefaultRxId: RX "" with TX "0x65" gives 0x65, while a text that
    // parses to 0 gives 0x64.
    const quint32 rxId = parseCanIdText(rxIdTextOf(txIdText, rxIdText), largestCanId(useExtendedFrame));
    m_rxId = rxId != 0 ? rxId : kDefaultRxId;
    m_extended = useExtendedFrame;
    // Must come after m_rxId and m_extended are set, because the filter reads both.
    applyConnectionFilter();
    setConnected(true);
    setStatusText(QStringLiteral("%1 已连接，正在接收 CAN 数据").arg(displayName()));
    // Once the current event is done: polling, the version query and a first poll.
    QTimer::singleShot(0, this, [this] { startListening(); });
    return true;
}

void PcanUpgradeService::startListening()
{
    // This runs deferred, so the connection may have closed, or a run may have started, since
    // connectDevice returned.
    if (!connected() || running() || listenHandle() == 0)
        return;
    startPolling();
    // The query goes out before the first poll, so early replies are read at once.
    sendVersionQuery();
    pollListening();
}

void PcanUpgradeService::applyConnectionFilter()
{
    // The filter is closed first and then opened id by id. Once ok is false, no further call is
    // made.
    quint32 closed = PcanBasic::FilterClose;
    bool ok = m_connectionLoader.setValue(listenHandle(), PcanBasic::ParameterMessageFilter, &closed, 4) ==
              PcanBasic::ErrorOk;
    // The fixed broadcast ids (asked for with 0) are always opened as standard frames.
    const QList<quint32> fixedIds = CanBootReplies::broadcastAcceptedIds(0);
    for (const quint32 id : fixedIds) {
        if (ok)
            ok = m_connectionLoader.filterMessages(listenHandle(), id, id, PcanBasic::ModeStandard) == PcanBasic::ErrorOk;
    }
    // The RX id is opened in the chosen frame type, unless it is already one of the fixed ids.
    if (ok && m_rxId != 0 && !fixedIds.contains(m_rxId)) {
        ok = m_connectionLoader.filterMessages(listenHandle(), m_rxId, m_rxId,
                                               m_extended ? PcanBasic::ModeExtended : PcanBasic::ModeStandard) ==
             PcanBasic::ErrorOk;
    }
    // After any failed step the filter opens fully so frames still arrive; takeFrame still skips
    // ids outside the accepted set.
    if (!ok) {
        logLine(QStringLiteral("CAN 滤波配置失败，已切换为全接收"));
        quint32 all = PcanBasic::FilterOpen;
        m_connectionLoader.setValue(listenHandle(), PcanBasic::ParameterMessageFilter, &all, 4);
    }
}

void PcanUpgradeService::sendVersionQuery()
{
    if (!connected() || running() || listenHandle() == 0)
        return;
    // The reply buffer and version text are emptied, so only a reply to this query fills them.
    VelmarixDevice::clearReceiveBuffer(m_receiveBuffer);
    setVersionText(QString());
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    // kVersionQueries copies are sent; the first one that fails stops the rest and shows in the
    // log and the status.
    for (int i = 0; i < kVersionQueries; ++i) {
        if (!sendBytesAsFrames(kVersionQueryId, query)) {
            logLine(QStringLiteral("版本查询命令发送失败"));
            setStatusText(QStringLiteral("%1 已连接，但版本查询命令发送失败").arg(displayName()));
            return;
        }
    }
    logLine(QStringLiteral("已发送 %1 次版本查询命令（ID=0x%2）")
                .arg(QString::number(kVersionQueries), QString::number(kVersionQueryId, 16).toUpper()));
}

bool PcanUpgradeService::sendBytesAsFrames(quint32 id, const QByteArray &bytes)
{
    // The bytes are cut into pieces, and each piece goes out as its own frame on the same id.
    for (const QByteArray &piece : cutIntoCanPieces(bytes)) {
        // Checked before each piece, so nothing more is written once the connection has closed.
        if (!connected() || listenHandle() == 0)
            return false;
        TPCANMsg message = canPieceFrame(id, piece, m_extended);
        TPCANStatus written = m_connectionLoader.write(listenHandle(), &message);
        // After a bus-error answer the frame is rebuilt and written once more; any answer other
        // than OK on that try fails the send.
        if (isBusError(written)) {
            message = canPieceFrame(id, piece, m_extended);
            written = m_connectionLoader.write(listenHandle(), &message);
        }
        if (written != PcanBasic::ErrorOk)
            return false;
    }
    return true;
}

void PcanUpgradeService::pollListening()
{
    // readListened hands each frame to takeFrame and each failed read to readFailed; a false from
    // either stops this poll's reading.
    readListened([this](const TPCANMsg &message, quint64 micros) { return takeFrame(message, micros); },
                 [this](TPCANStatus status) { return readFailed(status); });
}

bool PcanUpgradeService::readFailed(TPCANStatus status)
{
    // A bus error closes the connection without the disconnect text and tells the user to choose
    // the bit rate again. Any other failure only logs. Both flush, so the line shows at once.
    if (isBusError(status)) {
        logLine(QStringLiteral("总线错误：%1").arg(m_connectionLoader.errorText(status)));
        flushLog();
        closeOnBusError();
    } else {
        logLine(listenFailureText().arg(m_connectionLoader.errorText(status)));
        flushLog();
    }
    return false;
}

QString PcanUpgradeService::listenFailureText() const
{
    // %1 is the library's error text; the base shows this same text when the adapter is pulled.
    return QStringLiteral("PCAN 读取失败：%1");
}

bool PcanUpgradeService::takeFrame(const TPCANMsg &message, quint64 micros)
{
    // A status or error frame is taken as a wrong bit rate: the connection closes and the reading
    // stops.
    if (message.MSGTYPE & (PcanBasic::MessageStatus | PcanBasic::MessageErrorFrame)) {
        logLine(QStringLiteral("总线错误：检测到总线状态帧，请检查波特率"));
        flushLog();
        closeOnBusError();
        return false;
    }
    // Frames on other ids are dropped without a log line, and the reading continues.
    if (!CanBootReplies::broadcastAcceptedIds(m_rxId).contains(message.ID))
        return true;
    const QByteArray data = classicMessageData(message);
    VelmarixDevice::DeviceVersionInfo info;
    // consumeVersionReply builds up the data in m_receiveBuffer. The version is set only when it
    // differs and is logged only when it is not empty.
    if (VelmarixDevice::consumeVersionReply(m_receiveBuffer, data, &info)) {
        const QString version = info.versionText();
        if (version != m_versionText) {
            setVersionText(version);
            if (!version.isEmpty())
                logLine(QStringLiteral("版本号：%1").arg(version));
        }
    }
    // Each accepted frame is logged with the time stamp that readListened passed in.
    logLine(QStringLiteral("RX ") + formatCanFrameLine(message.ID, message.MSGTYPE, data, micros));
    return true;
}

void PcanUpgradeService::closeOnBusError()
{
    // With false, no "disconnected" status is shown, and the bus-error status that follows stays.
    closeConnection(false);
    setStatusText(QStringLiteral("检测到总线错误，请重新选择波特率后再连接"));
}

void PcanUpgradeService::closeConnection(bool report)
{
    // The reply buffer and version are cleared whether or not the close is reported.
    const TPCANStatus closed = closeListening();
    VelmarixDevice::clearReceiveBuffer(m_receiveBuffer);
    setVersionText(QString());
    if (!report)
        return;
    // An illegal-operation answer counts as a successful disconnect, the same as OK.
    if (closed == PcanBasic::ErrorOk || closed == PcanBasic::ErrorIllegalOperation)
        setStatusText(QStringLiteral("%1 已断开").arg(displayName()));
    else
        setStatusText(QStringLiteral("%1 断开失败：%2").arg(displayName(), m_connectionLoader.errorText(closed)));
}

// ---------------------------------------------------------------- upgrade

bool PcanUpgradeService::startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                      const QString &channelName, const QString &baudName, const QString &txIdText,
                                      const QString &rxIdText, bool useExtendedFrame)
{
    // Only one run is allowed at a time.
    if (running()) {
        setStatusText(QStringLiteral("%1 升级任务已在运行中").arg(displayName()));
        return false;
    }
    const PcanChannelOption *option = nullptr;
    const PcanBitRateEntry *rate = nullptr;
    // As in connectDevice, this may close the listening connection and rescan, and it sets the
    // status on failure.
    if (!takeChannelAndRate(channelName, baudName, &option, &rate))
        return false;
    // Both identifiers are those of the frame type chosen: one wider than it
    // is refused here rather than by the library in the middle of the run.
    const quint32 largestId = largestCanId(useExtendedFrame);
    // A parse result of 0 is treated as invalid; this covers ids too wide for the chosen frame
    // type.
    const quint32 txId = parseCanIdText(txIdText, largestId);
    if (txId == 0) {
        setStatusText(QStringLiteral("PCAN 发送 ID 无效"));
        return false;
    }
    // The RX id falls back to the TX id text when it is blank, then is checked in the same way.
    const quint32 rxId = parseCanIdText(rxIdTextOf(txIdText, rxIdText), largestId);
    if (rxId == 0) {
        setStatusText(QStringLiteral("PCAN 接收 ID 无效"));
        return false;
    }
    VelmarixUpgrade::FirmwarePackageInfo package;
    QString error;
    // The parser's error text becomes the status as it is.
    if (!VelmarixUpgrade::parseFirmwarePackage(firmwarePath, &package, &error)) {
        setStatusText(error);
        return false;
    }
    // A non-blank argument wins over the stored path; the stored path serves only when the
    // argument is blank.
    const QString chosenLibrary =
        libraryPath.trimmed().isEmpty() ? PcanServiceBase::libraryPath() : libraryPath.trimmed();

    // The job carries everything the worker needs, so the worker never reads the service.
    PcanUpgradeJob job;
    job.libraryPath = chosenLibrary;
    job.channel = option->handle;
    job.bitRateCode = rate->code;
    job.bitsPerSecond = rate->bitsPerSecond;
    job.txId = txId;
    job.rxId = rxId;
    job.extended = useExtendedFrame;
    job.package = package;
    job.displayName = displayName();
    job.preUpgradeFrames = m_profile.preUpgradeFrames;
    job.postUpgradeFrames = m_profile.postUpgradeFrames;
    job.rebootRepeatCount = m_profile.rebootRepeatCount;
    // The one check of a job, which the worker runs again before its first
    // frame: what it refuses is refused here, before anything is handed over.
    if (!PcanUpgradeWorker::checkJob(job, &error)) {
        setStatusText(error);
        return false;
    }

    // Settings and paths are stored only after every check has passed, so a refused start changes
    // nothing.
    holdChannel(*option);
    bus()->holdClassic(rate->name);
    bus()->holdTxId(txIdText);
    bus()->holdRxId(rxIdText);
    bus()->holdExtendedFrames(useExtendedFrame);
    setFirmwarePath(package.absoluteFilePath);
    // When both paths are blank, the stored library path is left as it is.
    if (!chosenLibrary.isEmpty())
        setLibraryPath(chosenLibrary);
    // The running flag is set before startRun, so channelInUse is already true when the worker
    // opens the channel.
    clearLog();
    setProgress(0);
    setRunning(true);
    setStatusText(QStringLiteral("%1 升级已开始").arg(displayName()));
    // startRun wires the worker's signals to the hooks and starts its thread.
    startRun(new PcanUpgradeWorker(job));
    return true;
}

void PcanUpgradeService::workerFinished(bool success)
{
    // The stop request is read and cleared first, so the next run starts without it. It picks the
    // text only when the run did not succeed.
    const bool cancelled = stopRequested();
    clearStopRequest();
    setRunning(false);
    // running goes false first, so the scan's found-channels status can show; the final status
    // below then replaces it.
    refreshDevices();
    if (success)
        setStatusText(QStringLiteral("%1 升级完成").arg(displayName()));
    else if (cancelled)
        setStatusText(QStringLiteral("%1 升级已取消").arg(displayName()));
    else
        setStatusText(QStringLiteral("%1 升级失败").arg(displayName()));
    // The run is ended before upgradeFinished, so no run is current when the signal goes out.
    QThread *thread = endRun();
    // The final status is logged and flushed before the signal, so the page's log is complete when
    // it arrives.
    logLine(statusText());
    flushLog();
    emit upgradeFinished(success);
    // The thread is asked to quit last; endRun gives null when the thread has already ended.
    if (thread)
        thread->quit();
}

void PcanUpgradeService::announceStop()
{
    // Sets the status only; the stop itself is asked for by the base.
    setStatusText(QStringLiteral("正在停止 %1 升级").arg(displayName()));
}
