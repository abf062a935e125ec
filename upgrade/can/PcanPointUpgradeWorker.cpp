#include "upgrade/can/PcanPointUpgradeWorker.h"

#include "foundation/UserFiles.h"
#include "link/CanFrameRecords.h"
#include "link/Frames.h"
#include "upgrade/can/CrcTaggedFirmware.h"
#include "upgrade/can/PcanPointUpgradeLoader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QThread>

namespace {

QString upperHex(quint64 value)
{
    return QString::number(value, 16).toUpper();
}

QString noAnswerLine(quint32 offset)
{
    return QStringLiteral("偏移 0x%1 的升级数据未收到有效应答").arg(upperHex(offset));
}

} // namespace

QByteArray PcanPointUpgradeWorker::holdText()
{
    return QByteArrayLiteral("UIXASQVIGDO_FWGJSQZL");
}

bool PcanPointUpgradeWorker::checkJob(const PcanPointUpgradeJob &job, QString *error)
{
    // Commands, packets and replies travel in standard frames.
    if (job.canId == 0 || job.canId > kLargestStandardCanId) {
        *error = QStringLiteral("设备 ID 无效");
        return false;
    }
    CrcTaggedFirmware file;
    if (!inspectCrcTaggedFirmware(job.firmwarePath, &file, error))
        return false;
    // The job's own size, which is what is sent: nothing to program leaves
    // the node unerased; no whole number of words, its last packet could
    // never go out.
    if (job.firmwareSize < 1 || quint32(job.firmwareSize) == 0) {
        *error = QStringLiteral("固件文件为空");
        return false;
    }
    if (job.firmwareSize > kLargestCrcTaggedFirmwareSize) {
        *error = firmwareTooLargeText(QStringLiteral("固件"), job.firmwareSize);
        return false;
    }
    if (job.firmwareSize % kFirmwareWordBytes != 0) {
        *error = firmwareWordAlignmentText();
        return false;
    }
    if (file.size < job.firmwareSize) {
        *error = firmwareEndsEarlyText();
        return false;
    }
    return true;
}

PcanPointUpgradeWorker::PcanPointUpgradeWorker(const PcanPointUpgradeJob &job, QObject *parent)
    // Only standard data frames on the job's identifier carry replies.
    : CanBootWorker(std::make_unique<PcanPointUpgradeLoader>(),
                    CanBootReplies({job.canId}, PcanBasic::MessageExtended | PcanBasic::MessageErrorFrame |
                                                    PcanBasic::MessageStatus),
                    parent)
    , m_job(job)
{
}

PcanPointUpgradeWorker::~PcanPointUpgradeWorker() = default;

// ---------------------------------------------------------------- run

void PcanPointUpgradeWorker::process()
{
    emit progressChanged(0);
    m_cancel.store(false);
    m_replies.reset();

    bool success = false;
    QFile file;
    // The one way out: file and channel closed, then the one finished.
    const auto finish = qScopeGuard([this, &file, &success] {
        file.close();
        m_link.close();
        if (!success && isCancelled())
            status(QStringLiteral("PCAN 点对点升级已取消"));
        emit finished(success);
    });

    // What the input alone decides is refused before the broadcasts send
    // every node on the bus into its boot-loader: the service's check, run
    // again on the file as it is now.
    QString refusal;
    if (!checkJob(m_job, &refusal)) {
        status(refusal);
        return;
    }
    if (!loadLibrary(m_job.libraryPath) || !openChannel())
        return;
    if (!UserFiles::openForReading(file, m_job.firmwarePath, kLargestCrcTaggedFirmwareSize)) {
        status(QStringLiteral("固件文件打开失败"));
        return;
    }
    if (!broadcastEnterFrame() || !broadcastBatchUpdateText() || !synchronize(Sync::First))
        return;

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const bool lastAttempt = attempt == kAttempts;
        if (isCancelled())
            return;
        if (attempt > 1) {
            status(QStringLiteral("准备重新同步并重试升级"));
            if (!synchronize(Sync::Resync))
                return;
        }
        file.seek(0);
        emit progressChanged(1);
        status(QStringLiteral("正在擦除目标 Flash"));
        if (!eraseFlash()) {
            if (lastAttempt)
                return;
            status(QStringLiteral("擦除失败，准备重试"));
            continue;
        }
        emit progressChanged(5);
        status(QStringLiteral("正在发送升级数据包"));
        if (!sendFirmware(file)) {
            if (lastAttempt)
                return;
            status(QStringLiteral("升级数据发送失败，准备重试"));
            continue;
        }
        emit progressChanged(90);
        status(QStringLiteral("正在校验固件 CRC"));
        if (!verifyCrc()) {
            if (lastAttempt)
                return;
            status(QStringLiteral("CRC 校验失败，准备重试"));
            continue;
        }
        if (!sendRebootCommand())
            return;
        emit progressChanged(100);
        status(QStringLiteral("PCAN 点对点升级完成"));
        success = true;
        return;
    }
}

// ---------------------------------------------------------------- channel

bool PcanPointUpgradeWorker::openChannel()
{
    const TPCANStatus opened = m_link.open(m_job.channel, m_job.bitRate);
    if (!m_link.isOpen()) {
        status(QStringLiteral("PCAN 通道初始化失败：%1").arg(m_loader.errorText(opened)));
        return false;
    }
    quint32 closed = PcanBasic::FilterClose;
    m_loader.setValue(m_job.channel, PcanBasic::ParameterMessageFilter, &closed, 4);
    if (m_loader.filterMessages(m_job.channel, m_job.canId, m_job.canId, PcanBasic::ModeStandard) !=
        PcanBasic::ErrorOk) {
        quint32 all = PcanBasic::FilterOpen;
        m_loader.setValue(m_job.channel, PcanBasic::ParameterMessageFilter, &all, 4);
        status(QStringLiteral("配置接收过滤器失败，改为全通接收"));
    }
    status(QStringLiteral("PCAN 通道初始化成功"));
    return true;
}

// ---------------------------------------------------------------- sending

bool PcanPointUpgradeWorker::writeCanFrame(quint32 id, const QByteArray &bytes)
{
    if (bytes.size() > 8) {
        status(QStringLiteral("CAN 单帧数据长度不能超过 8 字节"));
        return false;
    }
    TPCANStatus refused = PcanBasic::ErrorOk;
    if (m_link.write(canPieceFrame(id, bytes, false, false), false, &refused))
        return true;
    if (refused != PcanBasic::ErrorOk)
        status(QStringLiteral("PCAN 发送失败：%1").arg(m_loader.errorText(refused)));
    return false;
}

bool PcanPointUpgradeWorker::sendBytes(quint32 id, const QByteArray &message, int gapMs)
{
    const QList<QByteArray> pieces = cutIntoCanPieces(message);
    for (int i = 0; i < pieces.size(); ++i) {
        if (isCancelled() || !writeCanFrame(id, pieces.at(i)))
            return false;
        if (i + 1 < pieces.size() && !pause(gapMs, kPauseSliceMs))
            return false;
    }
    return !isCancelled();
}

bool PcanPointUpgradeWorker::broadcast(const QByteArray &message, int repeats)
{
    // Back to back, as fast as the adapter takes them.
    const QList<QByteArray> pieces = cutIntoCanPieces(message);
    for (int i = 0; i < repeats; ++i) {
        for (const QByteArray &piece : pieces) {
            if (isCancelled() || !writeCanFrame(kBroadcastId, piece))
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- receiving

bool PcanPointUpgradeWorker::waitForOkAck(int timeoutMs)
{
    // The first reply 100 ends the wait and is the verdict; only success counts.
    return waitFor([this] { return m_replies.resultCame(); }, timeoutMs) && m_replies.firstResult() == kAckSuccess;
}

bool PcanPointUpgradeWorker::waitForProgramAck(quint32 address, int timeoutMs)
{
    return waitFor(
        [this, address] { return m_replies.lastProgrammedAddress() == qint64(address) || m_replies.resultCame(); },
        timeoutMs);
}

QByteArray PcanPointUpgradeWorker::keyOf(const QByteArray &message) const
{
    return requestKey(message, m_job.canId, false);
}

bool PcanPointUpgradeWorker::sendRequest(const QByteArray &message, int waitMs)
{
    if (!sendBytes(m_job.canId, message, kSliceGapMs))
        return false;
    requestSent(message, keyOf(message), waitMs);
    return true;
}

bool PcanPointUpgradeWorker::waitForCrcAck(int timeoutMs)
{
    return waitFor([this] { return m_replies.crcReceived(); }, timeoutMs);
}

// ---------------------------------------------------------------- steps

bool PcanPointUpgradeWorker::broadcastEnterFrame()
{
    status(QStringLiteral("正在发送广播帧数据，所有设备进入待升级状态"));
    return broadcast(enterBootLoaderFrame(), m_job.enterRepeats);
}

bool PcanPointUpgradeWorker::broadcastBatchUpdateText()
{
    status(QStringLiteral("正在发送 UIXASQVIGDO_FWGJSQZL 字符串，保持所有设备处于待升级状态"));
    return broadcast(holdText(), m_job.holdRepeats);
}

bool PcanPointUpgradeWorker::synchronize(Sync kind)
{
    const QByteArray getSync = buildCommandFrame(DeviceCommand::BootSync);
    status(QStringLiteral("正在发送同步命令"));
    // Every round's GetSync is a copy of one request: an answer to any of
    // them (one of an earlier round, late) synchronises. The answers what an
    // attempt before sent (its GetSyncs, its erase, its packets) may still
    // draw are read out first.
    if (!settleBefore(ReplyForm::Result, kind == Sync::Resync ? QByteArray() : keyOf(getSync)))
        return false;
    QElapsedTimer overall;
    overall.start();
    while (overall.elapsed() < kSyncWindowMs) {
        if (isCancelled())
            break;
        QElapsedTimer round;
        round.start();
        // The result cleared; a reply half read when the round before ended
        // is read whole (the rounds' GetSyncs are one request).
        m_replies.clearResult();
        if (!sendRequest(getSync, kSyncRoundMs))
            return false;
        if (waitForOkAck(kSyncRoundMs)) {
            status(QStringLiteral("同步成功"));
            return true;
        }
        const qint64 left = kSyncRoundMs - round.elapsed();
        if (left > 0 && !pause(int(left), kPauseSliceMs))
            return false;
    }
    status(QStringLiteral("升级失败：10 秒内未收到同步应答"));
    return false;
}

bool PcanPointUpgradeWorker::eraseFlash()
{
    // The answers the GetSync rounds (and an erase or the packets of an
    // attempt before) may still draw look exactly like the erase's: they are
    // read out before the erase goes out, and its own first answer decides it.
    const QByteArray erase = buildCommandFrame(DeviceCommand::BootErase);
    if (!settleBefore(ReplyForm::Result))
        return false;
    m_replies.clearResult();
    if (!sendRequest(erase, kAfterEraseMs + kEraseAckMs))
        return false;
    // The answer waits in the adapter's receive queue meanwhile.
    if (!pause(kAfterEraseMs, kPauseSliceMs))
        return false;
    if (waitForOkAck(kEraseAckMs))
        return true;
    status(m_replies.firstResult() == kResultFailure ? QStringLiteral("擦除命令返回失败应答")
                                                     : QStringLiteral("等待擦除应答超时"));
    return false;
}

bool PcanPointUpgradeWorker::sendFirmware(QFile &file)
{
    const quint32 total = quint32(m_job.firmwareSize);
    if (total == 0)
        return !isCancelled();
    quint32 offset = 0;
    for (;;) {
        if (isCancelled())
            return false;
        const QByteArray chunk = file.read(kChunkBytes);
        if (chunk.isEmpty()) {
            status(firmwareEndsEarlyText());
            return false;
        }
        // The file may have changed since the run looked at it.
        if (chunk.size() % kFirmwareWordBytes != 0) {
            status(firmwareWordAlignmentText());
            return false;
        }
        const QByteArray packet =
            buildSmallProgramPacket(kProgramPacketCommand, 0, offset, quint16(chunk.size()), chunk);
        bool accepted = false;
        for (int send = 0; send < kChunkSends && !accepted; ++send) {
            if (isCancelled()) {
                status(noAnswerLine(offset));
                return false;
            }
            m_replies.clearProgrammedAddress();
            m_replies.clearResult();
            const int waitMs = send == 0 ? kFirstAckMs : kLaterAckMs;
            if (!sendRequest(packet, waitMs))
                return false;
            // A reply 100 alone ends the wait without accepting the packet.
            accepted = waitForProgramAck(offset, waitMs) && m_replies.lastProgrammedAddress() == qint64(offset);
            if (!accepted && m_replies.firstResult() == kResultFailure)
                status(QStringLiteral("设备在偏移 0x%1 处返回写入失败应答，准备重发当前分包").arg(upperHex(offset)));
        }
        if (!accepted) {
            status(noAnswerLine(offset));
            return false;
        }
        offset += quint32(chunk.size());
        emit progressChanged(5 + int(double(offset) / double(m_job.firmwareSize) * 85.0));
        if (offset >= total)
            return !isCancelled();
    }
}

bool PcanPointUpgradeWorker::verifyCrc()
{
    // The queries of an attempt before may still draw the CRC of what it
    // programmed: read out first. The queries of one check are one request.
    const QByteArray query = buildCommandFrame(DeviceCommand::BootCrcQuery);
    if (!settleBefore(ReplyForm::Crc))
        return false;
    m_replies.clearDeviceCrc();
    for (int i = 0; i < kCrcQueries; ++i) {
        if (isCancelled())
            break;
        if (!sendRequest(query, kCrcAckMs))
            return false;
        pause(kCrcQueryPauseMs, kPauseSliceMs);
    }
    // Only a CRC reply that came counts (a device CRC of 0 included).
    if (!waitForCrcAck(kCrcAckMs)) {
        status(QStringLiteral("等待 CRC 应答超时"));
        return false;
    }
    if (m_replies.deviceCrc() == m_job.expectedCrc)
        return true;
    status(QStringLiteral("CRC 不匹配：期望 0x%1，设备返回 0x%2")
               .arg(upperHex(m_job.expectedCrc), upperHex(m_replies.deviceCrc())));
    return false;
}

bool PcanPointUpgradeWorker::sendRebootCommand()
{
    status(QStringLiteral("正在发送重启命令"));
    return broadcast(buildCommandFrame(DeviceCommand::BootCommit), m_job.rebootRepeats);
}
