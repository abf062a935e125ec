/*
 * Runs the point-to-point CAN upgrade page, which has two parts: a listening connection that logs
 * frames and decodes version replies, and an upgrade run handed to a PcanPointUpgradeWorker on a
 * thread of its own. connectDevice refuses while a run is going. It loads the listen loader, opens
 * the channel for every identifier and sends a version query. pollListening then feeds each frame
 * to takeFrame, which adds its bytes to m_replyParser until whole Aa55Frame records come out.
 * startUpgrade builds a job from the inspected file and starts it only if checkJob passes.
 * workerFinished sets the final status and quits the run's thread.
 */
#include "upgrade/can/PcanPointUpgradeService.h"

#include "foundation/PropertyAssign.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/DeviceVersion.h"
#include "link/PcanBasicApi.h"
#include "upgrade/can/CanBootMessages.h"
#include "upgrade/can/CrcTaggedFirmware.h"
#include "upgrade/can/PcanPointUpgradeWorker.h"

#include <QtEndian>
#include <QThread>

#include <cstring>

namespace {

// Any bit of the bus-error mask counts, so a status that combines a bus error with other bits is
// also passed over.
bool isBusError(TPCANStatus status)
{
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

// What the page shows before anything was chosen or used: "500K" and the
// node's identifier 0x65 (replies come on the same one).
PcanBusSettings::Values busDefaults()
{
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    values.txIdText = QStringLiteral("0x65");
    return values;
}

} // namespace

PcanPointUpgradeService::PcanPointUpgradeService(QObject *parent)
    : PcanServiceBase(kThreadStopWaitMs, true, busDefaults(), parent)
{
}

bool PcanPointUpgradeService::busSettingInUse(PcanBusSettings::Setting setting) const
{
    // The listening connection takes every identifier: only its bit rate is in use.
    if (running())
        return true;
    // While connected without a run, only bit rate and mode are locked; a run locks every setting.
    return connected() && (setting == PcanBusSettings::Setting::BitRate || setting == PcanBusSettings::Setting::Mode);
}

PcanPointUpgradeService::~PcanPointUpgradeService()
{
    // Cancels the run and waits for its thread; a running thread is never destroyed.
    shutDown();
}

void PcanPointUpgradeService::setFirmwarePath(const QString &path)
{
    // The path is trimmed before the comparison, so a change in surrounding whitespace alone emits
    // nothing.
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

void PcanPointUpgradeService::setVersionText(const QString &text)
{
    if (assignIfChanged(m_versionText, text))
        emit versionTextChanged();
}

// ---------------------------------------------------------------- channel scan

void PcanPointUpgradeService::refreshDevices()
{
    scanChannels(m_scanLoader, {true, true, QStringLiteral("已检测到 %1 个 PCAN 设备")});
}

// ---------------------------------------------------------------- listening connection

bool PcanPointUpgradeService::connectDevice(const QString &channelName, const QString &baudName)
{
    if (running()) {
        setStatusText(QStringLiteral("升级进行中，暂不支持连接监听"));
        return false;
    }
    const PcanChannelOption *option = nullptr;
    const PcanBitRateEntry *rate = nullptr;
    if (!takeChannelAndRate(channelName, baudName, &option, &rate))
        return false;
    // An empty trimmed path lets the loader search its candidates; on success the page's library
    // path becomes the file actually loaded.
    if (!m_listenLoader.load(libraryPath().trimmed())) {
        setStatusText(QStringLiteral("加载 PCANBasic.dll 失败"));
        return false;
    }
    setLibraryPath(m_listenLoader.libraryFileName());
    const PcanChannelOption channel = *option;
    if (!openListening(m_listenLoader, channel.handle, rate->code, QStringLiteral("PCAN 连接失败：%1")))
        return false;
    // Because the listener takes every identifier, busSettingInUse leaves the identifiers editable
    // while connected.
    acceptAllFrames();
    holdChannel(channel);
    bus()->holdClassic(rate->name);

    // Bytes left from an earlier connection are dropped, so parsing starts fresh with this
    // connection's frames.
    m_replyParser.clear();
    setVersionText(QString());
    setConnected(true);
    setStatusText(QStringLiteral("PCAN 点对点升级监听已连接"));
    logLine(QStringLiteral("已连接通道 %1 @ %2").arg(channel.label, rate->name));
    startPolling();
    sendVersionQuery();
    return true;
}

void PcanPointUpgradeService::closeConnection(bool report)
{
    // This is read before closeListening, so the disconnect text is shown only when a connection
    // was really open.
    const bool wasConnected = connected();
    closeListening();
    setVersionText(QString());
    if (report && wasConnected)
        setStatusText(QStringLiteral("PCAN 点对点升级监听已断开"));
}

void PcanPointUpgradeService::sendVersionQuery()
{
    if (!connected() || listenHandle() == 0)
        return;
    // Cleared so that the version shown afterwards comes only from replies that arrive after this
    // query.
    m_replyParser.clear();
    setVersionText(QString());
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    // The whole query is sent kVersionQueries times, each time cut into classic pieces on
    // kVersionQueryId, and the connection is checked again before every piece.
    for (int i = 0; i < kVersionQueries; ++i) {
        for (const QByteArray &piece : cutIntoCanPieces(query)) {
            if (!connected() || listenHandle() == 0)
                return;
            TPCANMsg message = canPieceFrame(kVersionQueryId, piece, false, false);
            if (m_listenLoader.write(listenHandle(), &message) != PcanBasic::ErrorOk)
                return; // the query fails silently
        }
    }
    // This is reached only when every piece of every round was written.
    logLine(QStringLiteral("已发送版本查询命令"));
}

void PcanPointUpgradeService::pollListening()
{
    // takeFrame always returns true, so only a non-bus-error status ends a poll early.
    readListened([this](const TPCANMsg &message, quint64 micros) { return takeFrame(message, micros); },
                 [this](TPCANStatus status) {
                     // A bus error is passed over; any other failure ends this poll.
                     if (isBusError(status))
                         return true;
                     setStatusText(listenFailureText().arg(m_listenLoader.errorText(status)));
                     return false;
                 });
}

QString PcanPointUpgradeService::listenFailureText() const
{
    return QStringLiteral("PCAN 监听接收失败：%1");
}

bool PcanPointUpgradeService::takeFrame(const TPCANMsg &message, quint64 micros)
{
    // Error and status messages are neither parsed nor logged.
    if (message.MSGTYPE & (PcanBasic::MessageErrorFrame | PcanBasic::MessageStatus))
        return true;
    readVersionReply(message);
    const QByteArray data = classicMessageData(message);
    logLine(QStringLiteral("ID=0x%1 LEN=%2 DATA=%3 TS=%4us")
                .arg(QString::number(message.ID, 16).toUpper(), QString::number(data.size()), formatHexBytes(data),
                     QString::number(micros)));
    return true;
}

void PcanPointUpgradeService::readVersionReply(const TPCANMsg &message)
{
    // At most eight bytes are taken even if LEN claims more, matching a classic DATA field; bytes
    // build up across frames until next() can produce a whole frame.
    m_replyParser.append(reinterpret_cast<const char *>(message.DATA), qMin(int(message.LEN), 8));
    Aa55Frame frame;
    while (m_replyParser.next(&frame)) {
        const ReplyFrame reply = toReplyFrame(frame);
        // Only version replies of exactly kVersionPayloadSize bytes are read; any other frame is
        // skipped and the loop goes on.
        if (reply.command != ReplyCommand::Version || reply.payload.size() != kVersionPayloadSize)
            continue;
        quint32 version = 0;
        // memcpy plus qFromLittleEndian reads the first four payload bytes as little-endian
        // whatever the host order. For example, 01 02 00 00 gives 513.
        std::memcpy(&version, reply.payload.constData(), sizeof version);
        const QString text = QString::number(qFromLittleEndian(version));
        // Each query goes out several times, so the same answer can come more than once; only a
        // change of number is shown and logged.
        if (text != m_versionText) {
            setVersionText(text);
            logLine(QStringLiteral("版本号：%1").arg(text));
        }
    }
}

// ---------------------------------------------------------------- upgrade

bool PcanPointUpgradeService::inspectCrcTaggedFirmware(const QString &path, CrcTaggedFirmware *firmware,
                                                       QString *error)
{
    // The :: prefix reaches the free function, which this member would otherwise hide.
    return ::inspectCrcTaggedFirmware(path, firmware, error);
}

bool PcanPointUpgradeService::startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                           const QString &channelName, const QString &baudName,
                                           const QString &txIdText, const QString &rxIdText)
{
    Q_UNUSED(rxIdText) // replies come on the send identifier
    if (running()) {
        setStatusText(QStringLiteral("PCAN 点对点升级任务已在运行中"));
        return false;
    }
    const PcanChannelOption *option = nullptr;
    const PcanBitRateEntry *rate = nullptr;
    if (!takeChannelAndRate(channelName, baudName, &option, &rate))
        return false;
    // The job as the worker gets it: the identifier as typed (0 when it is
    // no number) and the file as it is now; the one check of a job (the
    // worker's, which runs it again before its first frame) refuses what
    // the input alone rules out, before anything is handed over.
    PcanPointUpgradeJob job;
    // Text that is no number gives 0; the limit is the largest extended identifier, so 29-bit
    // values pass here.
    job.canId = parseCanIdText(txIdText, kLargestExtendedCanId);
    CrcTaggedFirmware firmware;
    QString error;
    if (inspectCrcTaggedFirmware(firmwarePath, &firmware, &error)) {
        job.firmwarePath = firmware.absoluteFilePath;
        job.fileName = firmware.fileName;
        job.expectedCrc = firmware.crc;
        job.firmwareSize = firmware.size;
    } else {
        // After a failed inspection the job carries only the trimmed path; CRC, size and file name
        // keep their defaults.
        job.firmwarePath = firmwarePath.trimmed();
    }
    if (!PcanPointUpgradeWorker::checkJob(job, &error)) {
        setStatusText(error);
        return false;
    }
    const quint32 canId = job.canId;
    // An empty library argument falls back to the path the service already holds; the stored path
    // is replaced only when the choice is not empty.
    const QString chosenLibrary =
        libraryPath.trimmed().isEmpty() ? PcanServiceBase::libraryPath() : libraryPath.trimmed();
    holdChannel(*option);
    bus()->holdClassic(rate->name);
    bus()->holdTxId(txIdText);
    setFirmwarePath(firmware.absoluteFilePath);
    if (!chosenLibrary.isEmpty())
        setLibraryPath(chosenLibrary);

    clearLog();
    setProgress(0);
    setRunning(true);
    setStatusText(QStringLiteral("PCAN 点对点升级已开始"));
    logLine(QStringLiteral("目标设备 ID：0x%1").arg(QString::number(canId, 16).toUpper()));
    logLine(QStringLiteral("目标通道：%1，波特率 %2").arg(option->label, rate->name));

    job.libraryPath = chosenLibrary;
    job.channel = option->handle;
    // The worker gets the BTR0/BTR1 code from the rate table, not the rate's name.
    job.bitRate = rate->code;
    startRun(new PcanPointUpgradeWorker(job));
    return true;
}

void PcanPointUpgradeService::workerFinished(bool success)
{
    // The stop flag is read and cleared first; a run that succeeds is reported complete even if a
    // stop was asked.
    const bool stopped = stopRequested();
    clearStopRequest();
    setRunning(false);
    refreshDevices();
    if (success)
        setStatusText(QStringLiteral("PCAN 点对点升级完成"));
    else if (stopped)
        setStatusText(QStringLiteral("PCAN 点对点升级已取消"));
    else
        setStatusText(QStringLiteral("PCAN 点对点升级失败"));
    logLine(statusText());
    flushLog();
    // endRun may give no thread, in which case nothing is quit.
    QThread *thread = endRun();
    if (thread)
        thread->quit();
}

void PcanPointUpgradeService::announceStop()
{
    logLine(QStringLiteral("用户请求停止升级"));
    setStatusText(QStringLiteral("正在停止 PCAN 点对点升级"));
}
