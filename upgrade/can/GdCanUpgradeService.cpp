/*
 * Checks the page's choices, keeps a monitor connection on one PCAN channel, and hands a checked
 * upgrade job to a worker thread. checkChoices validates channel, mode, rates and identifiers in
 * order, and both connectDevice and startUpgrade call it before touching any loader. connectDevice
 * stores the m_monitor* settings that pollListening later reads. pollListening keeps only extended
 * frames on the RX identifier and appends their bytes to a rolling buffer that is searched for the
 * uploader's announcement. The choices become the held ones through holdChoices only after an
 * action is accepted, and that step also keeps the Node_ID text in step with the receive
 * identifier.
 */
#include "upgrade/can/GdCanUpgradeService.h"

#include "foundation/PropertyAssign.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/FirmwarePackage.h"
#include "upgrade/can/CanBootMessages.h"
#include "upgrade/can/GdCanUpgradeWorker.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The classic rates the GD page offers, in its order.
const QStringList &gdClassicRateNames()
{
    // The order is the page's, and classicBitRateCode only accepts these names, so any other rate
    // gives code 0 and checkChoices refuses it.
    static const QStringList names = {QStringLiteral("250K"), QStringLiteral("500K"), QStringLiteral("1M")};
    return names;
}

// Searched for in the rolling receive buffer rather than in one frame, so an announcement split
// over several frames still matches.
const QByteArray kUploaderAnnouncement = QByteArrayLiteral("GD32_UPLOADER");

QString upperHex(quint64 value)
{
    // No "0x" prefix and upper case, e.g. 200 gives "C8"; callers add the prefix.
    return QString::number(value, 16).toUpper();
}

// What the page shows before anything was chosen or used: classic CAN at
// "500K" (CAN FD at "500K" / "5M"), TX 0x64 and RX 0xC8 (no Node_ID). Its
// frames are always extended ones.
PcanBusSettings::Values busDefaults()
{
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    values.fdNominalRate = QStringLiteral("500K");
    values.fdDataRate = QStringLiteral("5M");
    // Gives "0x64" here and "0xC8" below.
    values.txIdText = QStringLiteral("0x%1").arg(upperHex(GdCanUpgradeService::kDefaultTxId));
    values.rxIdText = QStringLiteral("0x%1").arg(upperHex(GdCanUpgradeService::kDefaultRxId));
    return values;
}

} // namespace

GdCanUpgradeService::GdCanUpgradeService(QObject *parent)
    : PcanServiceBase(kThreadStopWaitMs, false, busDefaults(), parent)
{
}

GdCanUpgradeService::~GdCanUpgradeService()
{
    // The worker honours a stop within 10 ms; a thread that does not is ended after the wait.
    shutDown();
}

QString GdCanUpgradeService::displayName()
{
    return QStringLiteral("GD系列CAN");
}

int GdCanUpgradeService::modeOfKey(const QString &key)
{
    // Trimmed and lower-cased first, so " FD " and "CanFd" both select CAN FD.
    const QString normal = key.trimmed().toLower();
    if (normal == QLatin1String("canfd") || normal == QLatin1String("fd"))
        return GdCanUpgradeJob::CanFd;
    if (normal == QLatin1String("classic") || normal == QLatin1String("classiccan")
        || normal == QLatin1String("standard") || normal == QLatin1String("can"))
        return GdCanUpgradeJob::Classic;
    return -1;
}

quint32 GdCanUpgradeService::parseId(const QString &text)
{
    return parseCanIdText(text, kLargestExtendedCanId);
}

quint16 GdCanUpgradeService::classicBitRateCode(const QString &name)
{
    // The name is looked up only among the offered names, so a rate known to the wider table but
    // not offered gives null and thus 0.
    const PcanBitRateEntry *rate = findOfferedPcanBitRate(name.trimmed(), gdClassicRateNames());
    return rate ? rate->code : 0;
}

QStringList GdCanUpgradeService::baudRates() const
{
    return gdClassicRateNames();
}

QString GdCanUpgradeService::defaultFdBitrate() const
{
    return GdCanUpgradeWorker::defaultFdBitTiming();
}

void GdCanUpgradeService::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

void GdCanUpgradeService::setProgramTiming(int interFrameGapMs, int postAckGapMs, int startSettleMs,
                                           bool noBrsForSmallFrames)
{
    // Clamped at zero so the later quint32 casts in startUpgrade cannot wrap a negative value.
    m_interFrameGapMs = std::max(0, interFrameGapMs);
    m_postAckGapMs = std::max(0, postAckGapMs);
    m_startSettleMs = std::max(0, startSettleMs);
    m_noBrsForSmallFrames = noBrsForSmallFrames;
}

bool GdCanUpgradeService::parseNodeId(const QString &text, quint32 *nodeId)
{
    // Decimal digits with an optional fraction, read as a number: it must be
    // whole and in range before it makes an identifier.
    static const QRegularExpression decimal(QStringLiteral("^\\d+(\\.\\d+)?$"));
    const QString trimmed = text.trimmed();
    bool ok = false;
    const double value = decimal.match(trimmed).hasMatch() ? trimmed.toDouble(&ok) : 0.0;
    // E.g. "3.000000" gives 3; "3.5" fails the floor test; "1048576" exceeds 0xFFFFF.
    if (!ok || value != std::floor(value) || value > double(kLargestNodeId))
        return false;
    *nodeId = quint32(value);
    return true;
}

QString GdCanUpgradeService::receiveIdText(const QString &nodeIdText)
{
    if (nodeIdText.trimmed().isEmpty())
        return QStringLiteral("0x%1").arg(upperHex(kDefaultRxId));
    quint32 nodeId = 0;
    if (!parseNodeId(nodeIdText, &nodeId))
        return QString();
    // E.g. "3" gives 0x64 + 3 = "0x67" and "0" gives "0xC8"; note "100" also gives 0x64 + 100 =
    // "0xC8", the same as no Node_ID.
    return QStringLiteral("0x%1").arg(upperHex(nodeId > 0 ? kDefaultTxId + nodeId : kDefaultRxId));
}

QString GdCanUpgradeService::receiveIdForNode(const QString &nodeIdText)
{
    const QString rxId = receiveIdText(nodeIdText);
    // A valid result always starts with "0x", so empty can only mean the Node_ID was refused.
    if (rxId.isEmpty())
        setStatusText(QStringLiteral("Node_ID 无效：应为 0 到 %1 之间的整数").arg(kLargestNodeId));
    return rxId;
}

void GdCanUpgradeService::setNodeIdText(const QString &text)
{
    // An unchanged text neither re-emits nor rewrites the bus's RX identifier.
    if (text == m_nodeIdText)
        return;
    if (busSettingInUse(PcanBusSettings::Setting::RxId)) {
        // Refused: a field that took the text shows the held one again.
        emit nodeIdTextChanged();
        return;
    }
    m_nodeIdText = text;
    emit nodeIdTextChanged();
    // An invalid Node_ID sets the RX text to empty after the status has been set.
    bus()->setRxIdText(receiveIdForNode(text));
}

void GdCanUpgradeService::holdChoices(const PcanChannelOption &channel, const Choices &choices,
                                      const QString &baudName, const QString &fdBitrate, const QString &txIdText,
                                      const QString &rxIdText)
{
    holdChannel(channel);
    if (choices.fd)
        bus()->holdCanFd(baudName, fdBitrate);
    else
        bus()->holdClassic(baudName);
    bus()->holdTxId(txIdText);
    bus()->holdRxId(rxIdText);
    // The Node_ID written stays while it gives this identifier; else the one
    // that does (none for the identifier of no Node_ID, or one no Node_ID gives).
    if (parseId(receiveIdText(m_nodeIdText)) == choices.rxId)
        return;
    // The subtraction wraps when rxId is below 0x64; fromNode tests rxId > kDefaultTxId first, so
    // a wrapped value is never used.
    const quint32 nodeId = choices.rxId - kDefaultTxId;
    // 0xC8 is excluded because both no Node_ID and Node_ID 100 give it; e.g. rxId 0x67 implies
    // "3", rxId 0x50 implies empty.
    const bool fromNode = choices.rxId > kDefaultTxId && choices.rxId != kDefaultRxId && nodeId <= kLargestNodeId;
    const QString implied = fromNode ? QString::number(nodeId) : QString();
    if (assignIfChanged(m_nodeIdText, implied))
        emit nodeIdTextChanged();
}

QString GdCanUpgradeService::nodeIdFromParameter(const QString &value) const
{
    quint32 nodeId = 0;
    // Normalises a read value such as "3.000000" to "3".
    return parseNodeId(value, &nodeId) ? QString::number(nodeId) : QString();
}

// ---------------------------------------------------------------- channel scan

void GdCanUpgradeService::refreshDevices()
{
    scanChannels(m_scanLoader, {true, false, QStringLiteral("已自动检测到 %1 个 PCAN 设备")});
}

bool GdCanUpgradeService::checkChoices(const QString &channelName, const QString &baudName, const QString &modeKey,
                                       const QString &fdBitrate, const QString &txIdText, const QString &rxIdText,
                                       Choices *choices)
{
    // Each check sets the status and returns false at the first failure, leaving the later fields
    // of choices unset.
    choices->channel = lookUpChannel(channelName);
    if (!choices->channel) {
        setStatusText(QStringLiteral("请先选择已插入的 PCAN 设备"));
        return false;
    }
    const int mode = modeOfKey(modeKey);
    if (mode < 0) {
        setStatusText(QStringLiteral("CAN 模式无效"));
        return false;
    }
    choices->fd = mode == GdCanUpgradeJob::CanFd;
    if (choices->fd) {
        QString error;
        if (!buildCanFdBitrateString(baudName, fdBitrate, &choices->fdBitTiming, &error)) {
            setStatusText(error.isEmpty() ? QStringLiteral("CANFD 位时序参数无效") : error);
            return false;
        }
        // In CAN FD mode the classic code is fixed at the 500K one and the timing text carries the
        // rates.
        choices->bitRateCode = kPcanBitRate500K;
    } else {
        choices->bitRateCode = classicBitRateCode(baudName);
        if (choices->bitRateCode == 0) {
            setStatusText(QStringLiteral("标准 CAN 波特率无效"));
            return false;
        }
    }
    choices->txId = parseId(txIdText);
    // parseId uses 0 for every refusal, so an identifier of 0 itself is refused.
    if (choices->txId == 0) {
        setStatusText(QStringLiteral("发送 ID 无效"));
        return false;
    }
    choices->rxId = parseId(rxIdText);
    if (choices->rxId == 0) {
        setStatusText(QStringLiteral("接收 ID 无效"));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- monitor connection

bool GdCanUpgradeService::connectDevice(const QString &channelName, const QString &baudName, const QString &modeKey,
                                        const QString &fdBitrate, const QString &txIdText, const QString &rxIdText)
{
    if (running()) {
        setStatusText(QStringLiteral("升级进行中，暂不支持监视连接"));
        return false;
    }
    leaveListening();
    Choices choices;
    if (!checkChoices(channelName, baudName, modeKey, fdBitrate, txIdText, rxIdText, &choices))
        return false;
    const PcanChannelOption channel = *choices.channel;
    const quint16 handle = channel.handle;
    if (!loadConnectionLoader(m_scanLoader, m_monitorLoader))
        return false;
    // Refused here, with a clear status, rather than letting the FD wrappers answer
    // illegal-operation after the channel was opened.
    if (choices.fd && !m_monitorLoader.isFdAvailable()) {
        setStatusText(QStringLiteral("当前 PCANBasic.dll 不支持 CANFD 接口"));
        return false;
    }
    // initializeFd passes the timing trimmed, so an all-blank text is refused before opening.
    if (choices.fd && choices.fdBitTiming.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("CANFD 位时序参数无效"));
        return false;
    }

    clearLog();
    setStatusText(QStringLiteral("正在连接 %1 设备").arg(displayName()));
    // Chooses between initializeFd with the timing text and initialize with the BTR0/BTR1 code,
    // according to the checked mode.
    const auto initialise = [this, handle, &choices] {
        return choices.fd ? m_monitorLoader.initializeFd(handle, choices.fdBitTiming)
                          : m_monitorLoader.initialize(handle, choices.bitRateCode);
    };
    if (!openListening(m_monitorLoader, handle, initialise, QStringLiteral("连接失败：%1")))
        return false;
    // Held only once the channel has opened, so a failed connect keeps the previous choices.
    holdChoices(channel, choices, baudName, fdBitrate, txIdText, rxIdText);
    m_monitorBitRateCode = choices.bitRateCode;
    m_monitorFd = choices.fd;
    m_monitorFdBitTiming = choices.fdBitTiming;
    m_monitorTxId = choices.txId;
    m_monitorRxId = choices.rxId;
    // Cleared so that each new connection can report the announcement once again.
    m_receiveBuffer.clear();
    m_uploaderDetected = false;

    // The filter is closed and then opened for the single range rxId..rxId of extended frames; on
    // failure it is fully opened, and pollListening still drops the other identifiers itself.
    quint32 closed = PcanBasic::FilterClose;
    m_monitorLoader.setValue(handle, PcanBasic::ParameterMessageFilter, &closed, 4);
    if (m_monitorLoader.filterMessages(handle, m_monitorRxId, m_monitorRxId, PcanBasic::ModeExtended)
        != PcanBasic::ErrorOk) {
        logLine(QStringLiteral("配置监听过滤器失败，已切换为全接收模式"));
        quint32 open = PcanBasic::FilterOpen;
        m_monitorLoader.setValue(handle, PcanBasic::ParameterMessageFilter, &open, 4);
    }
    setConnected(true);
    startPolling();
    logLine(QStringLiteral("已连接 %1（模式：%2，TX=0x%3，RX=0x%4）")
                .arg(displayName(), m_monitorFd ? QStringLiteral("CANFD") : QStringLiteral("标准 CAN"),
                     upperHex(m_monitorTxId), upperHex(m_monitorRxId)));
    setStatusText(QStringLiteral("%1 已连接，正在监听总线数据").arg(displayName()));
    // Reads once right away instead of waiting for the first poll.
    pollListening();
    return true;
}

void GdCanUpgradeService::pollListening()
{
    const quint16 channel = listenHandle();
    if (!listeningReadable())
        return;
    QStringList lines;
    // Flushes the collected lines on every return path, including the early ones for an empty
    // queue or a read failure.
    const auto flush = qScopeGuard([this, &lines] {
        if (!lines.isEmpty())
            logLines(lines);
    });
    // At most kReadsPerPoll frames per call, which bounds the time spent in one poll.
    for (int i = 0; i < kReadsPerPoll; ++i) {
        TPCANStatus read = PcanBasic::ErrorOk;
        quint32 id = 0;
        quint8 type = 0;
        QByteArray data;
        if (m_monitorFd) {
            TPCANMsgFD message;
            TPCANTimestampFD timestamp = 0;
            // Zeroed so that a read which fills nothing leaves ID, type and data at zero.
            std::memset(&message, 0, sizeof message);
            read = m_monitorLoader.readFd(channel, &message, &timestamp);
            id = message.ID;
            type = message.MSGTYPE;
            data = canFdMessageData(message);
        } else {
            TPCANMsg message;
            TPCANTimestamp timestamp;
            std::memset(&message, 0, sizeof message);
            std::memset(&timestamp, 0, sizeof timestamp);
            read = m_monitorLoader.read(channel, &message, &timestamp);
            id = message.ID;
            type = message.MSGTYPE;
            data = classicMessageData(message);
        }
        // An empty queue ends the poll normally, as does a status that leftToAdapterGone handles.
        if (read == PcanBasic::ErrorQueueReceiveEmpty || leftToAdapterGone(read))
            return;
        // A status with any bus-error bit only skips this read; the loop goes on to the next one.
        if (read & PcanBasic::ErrorAnyBusError)
            continue;
        // Any other failure is logged once with the library's text and ends the poll.
        if (read != PcanBasic::ErrorOk) {
            lines << listenFailureText().arg(m_monitorLoader.errorText(read));
            return;
        }
        if (type > 63)
            continue;
        // Only extended frames on the RX identifier.
        if (!(type & PcanBasic::MessageExtended) || id != m_monitorRxId)
            continue;
        QStringList flags{QStringLiteral("EXT")};
        if (type & PcanBasic::MessageBitRateSwitch)
            flags << QStringLiteral("BRS");
        // E.g. "RX FD ID=0xC8 LEN=8 DATA=… [EXT|BRS]", with FD taken from the frame's type and not
        // from the connection mode.
        lines << QStringLiteral("RX %1 ID=0x%2 LEN=%3 DATA=%4%5")
                     .arg((type & PcanBasic::MessageFd) ? QStringLiteral("FD") : QStringLiteral("CAN"), upperHex(id),
                          QString::number(data.size()), formatHexBytes(data),
                          QStringLiteral(" [%1]").arg(flags.join(QLatin1Char('|'))));
        if (data.isEmpty())
            continue;
        // Keeps only the newest 256 bytes; e.g. 250 held plus 10 new drops the oldest 4, and the
        // 13-byte announcement still fits.
        m_receiveBuffer.append(data);
        if (m_receiveBuffer.size() > kReceiveBufferBytes)
            m_receiveBuffer.remove(0, m_receiveBuffer.size() - kReceiveBufferBytes);
        if (!m_uploaderDetected && m_receiveBuffer.contains(kUploaderAnnouncement)) {
            m_uploaderDetected = true;
            lines << QStringLiteral("检测到 GD32_UPLOADER 广播字符串");
            // The pending lines are logged before the status changes and are then cleared, so the
            // scope guard does not log them twice.
            logLines(lines);
            lines.clear();
            setStatusText(QStringLiteral("已监听到 GD32_UPLOADER 广播"));
        }
    }
}

QString GdCanUpgradeService::listenFailureText() const
{
    return m_monitorFd ? QStringLiteral("CANFD 读取失败：%1") : QStringLiteral("标准 CAN 读取失败：%1");
}

void GdCanUpgradeService::closeConnection(bool report)
{
    const TPCANStatus closed = closeListening();
    m_receiveBuffer.clear();
    m_uploaderDetected = false;
    if (!report)
        return;
    // Both OK and illegal-operation report as disconnected; any other status reports a failure
    // with the library's text.
    if (closed == PcanBasic::ErrorOk || closed == PcanBasic::ErrorIllegalOperation)
        setStatusText(QStringLiteral("%1 已断开").arg(displayName()));
    else
        setStatusText(QStringLiteral("%1 断开失败：%2").arg(displayName(), m_monitorLoader.errorText(closed)));
}

// ---------------------------------------------------------------- upgrade

bool GdCanUpgradeService::startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                       const QString &channelName, const QString &baudName, const QString &modeKey,
                                       const QString &fdBitrate, const QString &txIdText, const QString &rxIdText)
{
    if (running()) {
        setStatusText(QStringLiteral("%1 升级任务已在运行中").arg(displayName()));
        return false;
    }
    leaveListening();
    Choices choices;
    if (!checkChoices(channelName, baudName, modeKey, fdBitrate, txIdText, rxIdText, &choices))
        return false;
    VelmarixUpgrade::FirmwarePackageInfo package;
    QString error;
    if (!VelmarixUpgrade::checkGdFirmwarePackage(firmwarePath, &package, &error)) {
        setStatusText(error);
        return false;
    }
    // An empty path falls back to the library path the base class holds.
    const QString runLibrary =
        libraryPath.trimmed().isEmpty() ? PcanServiceBase::libraryPath() : libraryPath.trimmed();
    if (choices.fd && choices.fdBitTiming.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("CANFD 位时序参数无效"));
        return false;
    }

    GdCanUpgradeJob job;
    job.libraryPath = runLibrary;
    job.channel = choices.channel->handle;
    job.bitRateCode = choices.bitRateCode;
    job.fdBitTiming = choices.fd ? choices.fdBitTiming : QString();
    job.mode = choices.fd ? GdCanUpgradeJob::CanFd : GdCanUpgradeJob::Classic;
    job.txId = choices.txId;
    job.rxId = choices.rxId;
    // Frames are always extended both ways, as the monitor filter also assumes.
    job.txExtended = true;
    job.rxExtended = true;
    // Fixed acknowledgement timeouts; only the program-phase gaps come from setProgramTiming.
    job.ackTimeoutMs = 200;
    job.ackRetryTimeoutMs = 250;
    job.interFrameGapMs = quint32(m_interFrameGapMs);
    job.postAckGapMs = quint32(m_postAckGapMs);
    job.startSettleMs = quint32(m_startSettleMs);
    job.noBrsForSmallFrames = m_noBrsForSmallFrames;
    job.firmwarePath = package.absoluteFilePath;
    job.firmwareFileName = package.fileName;
    job.expectedCrc = package.expectedCrc;
    job.firmwareSize = package.payloadSize;
    // The one check of a job, which the worker runs again before its first
    // frame: what it refuses is refused here, before anything is handed over.
    if (!GdCanUpgradeWorker::checkJob(job, &error)) {
        setStatusText(error);
        return false;
    }

    holdChoices(*choices.channel, choices, baudName, fdBitrate, txIdText, rxIdText);
    setFirmwarePath(package.absoluteFilePath);
    // runLibrary can still be empty when the held path is empty; the held path is then left as it
    // was.
    if (!runLibrary.isEmpty())
        setLibraryPath(runLibrary);
    clearLog();
    setProgress(0);
    setRunning(true);
    setStatusText(QStringLiteral("%1 升级已开始").arg(displayName()));
    // Logged after clearLog, so the expected CRC is the first line of the run's log.
    logLine(QStringLiteral("本地计算的预期 CRC = 0x%1").arg(upperHex(package.expectedCrc)));
    startRun(new GdCanUpgradeWorker(job));
    return true;
}

void GdCanUpgradeService::workerFinished(bool success)
{
    // Read before it is cleared, so that the end text can tell a cancelled run from a failed one.
    const bool stopped = stopRequested();
    clearStopRequest();
    refreshDevices(); // still running: the scan leaves the status alone
    setRunning(false);
    QString end;
    // A failure whose status is already set keeps that status; only an empty status gets the
    // generic failure text.
    if (success)
        end = QStringLiteral("%1 升级完成").arg(displayName());
    else if (stopped)
        end = QStringLiteral("%1 升级已取消").arg(displayName());
    else if (statusText().isEmpty())
        end = QStringLiteral("%1 升级失败").arg(displayName());
    if (!end.isEmpty()) {
        setStatusText(end);
        logLine(end);
    }
    // upgradeFinished is emitted before the thread is told to quit, so its receivers run while the
    // run has already ended.
    QThread *thread = endRun();
    emit upgradeFinished(success);
    if (thread)
        thread->quit();
}

void GdCanUpgradeService::announceStop()
{
    // Only the status; the stop itself is requested elsewhere.
    setStatusText(QStringLiteral("正在停止 %1 升级").arg(displayName()));
}
