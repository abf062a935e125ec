/*
 * Runs one broadcast CAN upgrade in the worker thread. The steps are: check the job, load the
 * library and open the channel, open the package, send the pre-upgrade frames, and bring the node
 * into its boot loader. Then come up to kAttempts attempts of erase, program, CRC check and
 * reboot, each attempt after the first preceded by a resync, and finally the post-upgrade frames.
 * Requests go out as frames cut from one message on txId and are recorded with sendRequest.
 * Replies reach m_replies through handleFrame and are awaited with waitFor, and settleBefore reads
 * out answers left over from earlier requests before a new one goes out. Every return from process
 * passes through one guard that closes the channel and emits finished exactly once.
 */
#include "upgrade/can/PcanUpgradeWorker.h"

#include "foundation/UserFiles.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "platform/Platform.h"
#include "upgrade/can/PcanUpgradeLoader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

// Gives upper-case hex with no prefix: 0x1a gives "1A".
QString upperHex(quint64 value)
{
    return QString::number(value, 16).toUpper();
}

bool isBusError(TPCANStatus status)
{
    // The same mask test as the service uses: any bus-error bit makes the status a bus error.
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

} // namespace

// Static, so the service runs it before handing the job over and the worker runs it again at the
// start of the run. The checks come in order, and the first one that fails decides the text.
bool PcanUpgradeWorker::checkJob(const PcanUpgradeJob &job, QString *error)
{
    const quint32 largestId = largestCanId(job.extended);
    // 0 is refused, as is any id wider than the largest of the job's frame type.
    if (job.txId == 0 || job.txId > largestId) {
        *error = QStringLiteral("PCAN 发送 ID 无效");
        return false;
    }
    if (job.rxId == 0 || job.rxId > largestId) {
        *error = QStringLiteral("PCAN 接收 ID 无效");
        return false;
    }
    const VelmarixUpgrade::FirmwarePackageInfo &package = job.package;
    // Every packet's data is whole words: an image that is not would fail on
    // its last packet in every attempt, after the node had been erased.
    if (package.payloadSize % 4 != 0) {
        *error = QStringLiteral("固件分包大小必须保持 4 字节对齐");
        return false;
    }
    // Reads the size as the file is now, not as it was when the package was parsed.
    const QFileInfo file(package.absoluteFilePath);
    // A path that is not a regular file, negative sizes, or a file larger than kLargestPackageSize
    // all give the same open-failure text.
    if (UserFiles::kindOf(package.absoluteFilePath) != UserFiles::Kind::Regular || package.payloadSize < 0 ||
        package.appOffset < 0 || file.size() > VelmarixUpgrade::kLargestPackageSize) {
        *error = QStringLiteral("固件文件打开失败");
        return false;
    }
    // The image must lie wholly inside the file: appOffset 256 with payloadSize 1024 needs a file
    // of at least 1280 bytes.
    if (file.size() < package.appOffset + package.payloadSize) {
        *error = QStringLiteral("固件文件提前结束");
        return false;
    }
    return true;
}

// Each worker has a loader of its own, and accepts replies on the broadcast ids derived from the
// job's RX id.
PcanUpgradeWorker::PcanUpgradeWorker(const PcanUpgradeJob &job, QObject *parent)
    : CanBootWorker(std::make_unique<PcanUpgradeLoader>(),
                    CanBootReplies(CanBootReplies::broadcastAcceptedIds(job.rxId)), parent)
    , m_job(job)
{
}

PcanUpgradeWorker::~PcanUpgradeWorker() = default;

// ---------------------------------------------------------------- run

void PcanUpgradeWorker::process()
{
    // The timer resolution is raised for the run, and the guard restores it on every return.
    Platform::beginHighResolutionTimer();
    const auto restoreTimer = qScopeGuard([] { Platform::endHighResolutionTimer(); });
    bool result = false;
    // The one way out: the channel closed, then the one finished.
    const auto finish = qScopeGuard([this, &result] {
        closeChannel();
        emit finished(result);
    });

    // The progress starts at 0, and the cancel flag is cleared for this run.
    emit progressChanged(0);
    m_cancel.store(false);

    // What the input alone decides is refused before the channel is opened:
    // the service's check, run again on the package file as it is now.
    QString refusal;
    // A refusal becomes the status, and the return reaches the guard, which emits finished(false).
    if (!checkJob(m_job, &refusal)) {
        status(refusal);
        return;
    }
    // Both calls report their own failures in the status.
    if (!loadLibrary(m_job.libraryPath) || !openChannel())
        return;
    // The package is opened before the first frame: one that cannot be read
    // ends the run before the node has been told to leave its application.
    QFile file;
    // The read is bounded by kLargestPackageSize; a failure ends the run before any frame is sent.
    if (!UserFiles::openForReading(file, m_job.package.absoluteFilePath, VelmarixUpgrade::kLargestPackageSize)) {
        status(QStringLiteral("固件文件打开失败"));
        return;
    }
    // Either step failing ends the run, before any erase has happened.
    if (!sendConfiguredFrames(m_job.preUpgradeFrames, QStringLiteral("前置")) || !enterBootLoader())
        return;

    bool rebooted = false;
    // Each attempt after the first must resync first; a lost sync ends all attempts, and so does a
    // cancel.
    for (int attempt = 1; attempt <= kAttempts && !isCancelled(); ++attempt) {
        if (attempt > 1 && !syncOnce(Sync::Resync)) {
            status(QStringLiteral("重试前同步丢失"));
            break;
        }
        // Done marks the reboot; Retry moves on to the next attempt; Fail ends the loop.
        const AttemptEnd end = runAttempt(file);
        if (end == AttemptEnd::Done)
            rebooted = true;
        if (end != AttemptEnd::Retry)
            break;
    }
    // Success needs the reboot and then the post-upgrade frames; a stop-id reply during those
    // frames also counts as sent.
    if (rebooted) {
        if (sendConfiguredFrames(m_job.postUpgradeFrames, QStringLiteral("重启后"))) {
            status(QStringLiteral("PCAN 升级完成"));
            result = true;
        } else {
            status(QStringLiteral("重启命令发送后 R540 强制恢复 CAN 报文发送失败"));
        }
    }
    // Closed here, so the cancel line comes after the channel is down; the guard then calls
    // closeChannel again.
    file.close();
    closeChannel();
    // The cancel line is the last status of the run.
    if (isCancelled())
        status(QStringLiteral("PCAN 升级已取消"));
}

PcanUpgradeWorker::AttemptEnd PcanUpgradeWorker::runAttempt(QFile &file)
{
    // An erase failure, including a failed seek, is retried. Program and CRC failures give their
    // own lines and are retried too.
    if (!eraseFlash(file)) {
        status(QStringLiteral("擦除失败，准备重试"));
        return AttemptEnd::Retry;
    }
    if (!programFirmware(file))
        return AttemptEnd::Retry;
    if (!verifyCrc())
        return AttemptEnd::Retry;
    // A reboot send that fails ends every attempt, because the image has already passed its CRC.
    if (!sendRebootCommand(m_job.rebootRepeatCount)) {
        status(QStringLiteral("CRC 校验通过后重启命令发送失败"));
        return AttemptEnd::Fail;
    }
    return AttemptEnd::Done;
}

// ---------------------------------------------------------------- channel

bool PcanUpgradeWorker::openChannel()
{
    // Success is judged by isOpen, not by the returned status, which is used only for the failure
    // text.
    const TPCANStatus opened = m_link.open(m_job.channel, m_job.bitRateCode, m_job.bitsPerSecond, m_job.extended);
    if (!m_link.isOpen()) {
        status(QStringLiteral("PCAN 通道初始化失败：%1").arg(m_loader.errorText(opened)));
        return false;
    }
    // The filter is applied after every open, including the reopen in enterBootLoader.
    applyReceiveFilter();
    status(QStringLiteral("PCAN 通道初始化成功"));
    return true;
}

void PcanUpgradeWorker::closeChannel()
{
    m_link.close();
}

void PcanUpgradeWorker::applyReceiveFilter()
{
    // Closed first, then opened id by id. After the first failure, open makes no further call.
    quint32 closed = PcanBasic::FilterClose;
    bool ok = m_loader.setValue(m_job.channel, PcanBasic::ParameterMessageFilter, &closed, 4) == PcanBasic::ErrorOk;
    const auto open = [&](quint32 id, TPCANMode mode) {
        if (ok)
            ok = m_loader.filterMessages(m_job.channel, id, id, mode) == PcanBasic::ErrorOk;
    };
    // Extended: the fixed broadcast ids as standard frames plus the RX id as extended. Standard:
    // every id m_replies accepts, built from the RX id in the constructor.
    if (m_job.extended) {
        for (const quint32 id : CanBootReplies::broadcastAcceptedIds(0))
            open(id, PcanBasic::ModeStandard);
        if (m_job.rxId != 0)
            open(m_job.rxId, PcanBasic::ModeExtended);
    } else {
        for (const quint32 id : m_replies.acceptedIds())
            open(id, PcanBasic::ModeStandard);
    }
    // Any failed step opens the filter fully, so replies still arrive.
    if (!ok) {
        status(QStringLiteral("收窄 PCAN 过滤器失败，改为全通收帧"));
        quint32 all = PcanBasic::FilterOpen;
        m_loader.setValue(m_job.channel, PcanBasic::ParameterMessageFilter, &all, 4);
    }
}

// ---------------------------------------------------------------- sending

bool PcanUpgradeWorker::writeCanFrame(quint32 id, const QByteArray &piece, bool extended)
{
    TPCANStatus refused = PcanBasic::ErrorOk;
    // A failure without a library status adds no line, but the send still fails.
    if (m_link.write(canPieceFrame(id, piece, extended), true, &refused))
        return true;
    if (refused != PcanBasic::ErrorOk)
        status(QStringLiteral("PCAN 发送失败：%1").arg(m_loader.errorText(refused)));
    return false;
}

bool PcanUpgradeWorker::sendBytes(const QByteArray &message)
{
    // Sending stops at the first refused piece; a cancel makes the send false even after every
    // piece has gone out.
    for (const QByteArray &piece : cutIntoCanPieces(message)) {
        if (!writeCanFrame(m_job.txId, piece, m_job.extended))
            return false;
    }
    return !isCancelled();
}

bool PcanUpgradeWorker::sendCommand(quint16 command)
{
    return sendBytes(buildCommandFrame(command));
}

QByteArray PcanUpgradeWorker::keyOf(const QByteArray &message) const
{
    // The key ties a request to its answers through the TX id and frame type.
    return requestKey(message, m_job.txId, m_job.extended);
}

bool PcanUpgradeWorker::sendRequest(const QByteArray &message, int waitMs)
{
    if (!sendBytes(message))
        return false;
    // Recorded only once every piece is written, with the wait that its answers may take.
    requestSent(message, keyOf(message), waitMs);
    return true;
}

// ---------------------------------------------------------------- receiving

bool PcanUpgradeWorker::waitForOkAck(int timeoutMs)
{
    // The first reply 100 is the verdict: another result is no success, and
    // no success that comes after it makes one; the wait runs its time.
    m_replies.clearResult();
    // The wait ends early only on a success as the first result. The test is made again because
    // waitFor also returns on timeout, and a cancel turns any result into false.
    waitFor([this] { return m_replies.resultCame() && m_replies.firstResult() == kAckSuccess; }, timeoutMs);
    return m_replies.resultCame() && m_replies.firstResult() == kAckSuccess && !isCancelled();
}

bool PcanUpgradeWorker::waitForProgramAck(quint32 address, int timeoutMs)
{
    // Each packet clears the address before it is sent, so only this packet's acknowledgement ends
    // the wait.
    return waitFor([this, address] { return m_replies.lastProgrammedAddress() == qint64(address); }, timeoutMs);
}

bool PcanUpgradeWorker::waitForCrcAck(int timeoutMs)
{
    // Any nonzero CRC ends the wait; a device CRC of 0 is waited out like no answer at all.
    return waitFor([this] { return m_replies.deviceCrc() != 0; }, timeoutMs);
}

// Reads until the queue is empty, passing each frame to handleFrame, so replies are still taken
// while configured frames go out.
PcanUpgradeWorker::Drain PcanUpgradeWorker::drainReceive(quint32 stopId)
{
    for (;;) {
        if (isCancelled())
            return Drain::Failed;
        TPCANMsg message;
        const TPCANStatus read = m_link.read(&message);
        if (read == PcanBasic::ErrorQueueReceiveEmpty)
            return Drain::Empty;
        if (read == PcanBasic::ErrorOk) {
            handleFrame(message);
            // Only message types below the error-frame flag can match the stop id, and a match is
            // handled before the return.
            if (stopId != 0 && message.MSGTYPE < PcanBasic::MessageErrorFrame && message.ID == stopId) {
                // The shown data is capped at 8 bytes whatever LEN says.
                const int length = qMin(int(message.LEN), 8);
                status(QStringLiteral("收到 ID=0x%1 LEN=%2 DATA=%3，立即停止后置 CAN 报文发送")
                           .arg(upperHex(message.ID), QString::number(message.LEN),
                                formatHexBytes(QByteArray(reinterpret_cast<const char *>(message.DATA), length))));
                return Drain::Stopped;
            }
        } else if (isBusError(read)) {
            // A bus-error read pauses and then reads again; a pause that fails ends the drain as
            // Failed.
            if (!pause(CanBootLink::kBusErrorReadPauseMs))
                return Drain::Failed;
        } else {
            // Any other read failure ends the drain with the library's text.
            status(QStringLiteral("PCAN 接收失败：%1").arg(m_loader.errorText(read)));
            return Drain::Failed;
        }
    }
}

// ---------------------------------------------------------------- steps

bool PcanUpgradeWorker::sendConfiguredFrames(const QList<PcanConfiguredFrame> &frames, const QString &phase)
{
    // For each frame: the delay before, repeatCount sends each followed by a drain, the interval
    // between sends, then the delay after.
    for (const PcanConfiguredFrame &frame : frames) {
        if (isCancelled())
            return false;
        if (frame.delayBeforeMs > 0 && !pause(frame.delayBeforeMs))
            return false;
        // Only the first 8 bytes are sent, and the status line shows the same bytes.
        const QByteArray data = frame.data.left(8);
        status(QStringLiteral("正在发送%1 %2：ID=0x%3 DATA=%4，共 %5 次")
                   .arg(phase, frame.extended ? QStringLiteral("扩展帧") : QStringLiteral("标准帧"), upperHex(frame.id),
                        formatHexBytes(data), QString::number(frame.repeatCount)));
        // With repeatCount 0 or less, nothing is sent, but the status line and both delays still
        // happen.
        for (int sent = 0; sent < frame.repeatCount; ++sent) {
            if (!writeCanFrame(frame.id, data, frame.extended))
                return false;
            const Drain drained = drainReceive(frame.stopId);
            if (drained == Drain::Failed)
                return false;
            // A stop-id match ends the whole list as a success; later frames are not sent.
            if (drained == Drain::Stopped)
                return true;
            if (sent + 1 < frame.repeatCount && frame.repeatIntervalMs > 0) {
                // The pause, with the receive queue drained before each slice and after the last.
                const int slice = std::min(std::max(frame.repeatIntervalMs, 1), CanBootLink::kSliceMs);
                QElapsedTimer clock;
                clock.start();
                while (clock.elapsed() < frame.repeatIntervalMs) {
                    const Drain during = drainReceive(frame.stopId);
                    if (during == Drain::Failed)
                        return false;
                    if (during == Drain::Stopped)
                        return true;
                    // Sleeps the smaller of a slice and the time left in the interval.
                    QThread::msleep(quint64(std::min<qint64>(slice, frame.repeatIntervalMs - clock.elapsed())));
                }
                // One more drain after the last slice, before the next send.
                const Drain after = drainReceive(frame.stopId);
                if (after == Drain::Failed)
                    return false;
                if (after == Drain::Stopped)
                    return true;
            }
        }
        if (frame.delayAfterMs > 0 && !pause(frame.delayAfterMs))
            return false;
    }
    // A cancel during the final delay makes the list count as failed.
    return !isCancelled();
}

bool PcanUpgradeWorker::enterBootLoader()
{
    status(QStringLiteral("正在广播 BootLoader 进入命令"));
    const QByteArray enter = enterBootLoaderFrame();
    // The enter command goes out kEnterRepeats times, with a pause after each.
    for (int i = 0; i < kEnterRepeats; ++i) {
        if (!sendBytes(enter) || !pause(kEnterPauseMs))
            return false;
    }
    if (!pause(kAfterEnterMs))
        return false;
    // The channel is closed and reopened after the enter commands; openChannel applies the filter
    // again.
    closeChannel();
    if (!pause(kReopenPauseMs) || !openChannel())
        return false;

    status(QStringLiteral("正在广播 BootLoader 握手字符串"));
    const QByteArray handshake = bootHandshakeString();
    // The handshake is repeated kHandshakeRepeats times, with a pause after each.
    for (int i = 0; i < kHandshakeRepeats; ++i) {
        if (!sendBytes(handshake) || !pause(kHandshakePauseMs))
            return false;
    }

    status(QStringLiteral("等待 BootLoader 同步"));
    // If the first sync fails, up to kSyncPasses passes send enter and handshake pairs again, each
    // pass followed by another sync.
    if (syncOnce(Sync::EntryRound)) {
        status(QStringLiteral("BootLoader 同步成功"));
        return true;
    }
    for (int pass = 0; pass < kSyncPasses && !isCancelled(); ++pass) {
        for (int i = 0; i < kSyncPassRepeats; ++i) {
            if (!sendBytes(enter) || !sendBytes(handshake) || !pause(kSyncPassPairPauseMs))
                return false;
        }
        if (!pause(kSyncPassPauseMs))
            return false;
        if (syncOnce(Sync::EntryRound)) {
            status(QStringLiteral("BootLoader 同步成功"));
            return true;
        }
    }
    // Reached after every pass has failed, or when a cancel stops the passes.
    status(QStringLiteral("BootLoader 同步失败"));
    return false;
}

bool PcanUpgradeWorker::syncOnce(Sync kind)
{
    // The GetSyncs of every pass of the entry are copies of one request: an
    // answer to any of them (one of an earlier pass, late) synchronises. The
    // answers other requests of the form (an erase, a packet's refusal; for
    // a resync, the GetSyncs before it too) may still draw are read out first.
    const QByteArray sync = buildCommandFrame(DeviceCommand::BootSync);
    if (!settleBefore(ReplyForm::Result, kind == Sync::EntryRound ? keyOf(sync) : QByteArray()))
        return false;
    // kSyncRepeats copies of one request, each recorded with kSyncAckMs, then one wait whose first
    // result decides.
    for (int i = 0; i < kSyncRepeats; ++i) {
        if (!sendRequest(sync, kSyncAckMs) || !pause(kSyncPauseMs))
            return false;
    }
    return waitForOkAck(kSyncAckMs);
}

bool PcanUpgradeWorker::eraseFlash(QFile &file)
{
    // The application image starts at the package's application offset; what
    // comes before it is not part of the node's flash.
    if (!file.seek(m_job.package.appOffset))
        return false;
    status(QStringLiteral("正在擦除目标 Flash"));
    // The answers the GetSyncs (and an erase or the packets of an attempt
    // before) may still draw look exactly like the erase's: they are read out
    // before the erase goes out, and its own first answer decides it.
    const QByteArray erase = buildCommandFrame(DeviceCommand::BootErase);
    if (!settleBefore(ReplyForm::Result))
        return false;
    // The recorded wait covers both the pause after the erase and the wait for its
    // acknowledgement.
    if (!sendRequest(erase, kAfterEraseMs + kEraseAckMs) || !pause(kAfterEraseMs))
        return false;
    return waitForOkAck(kEraseAckMs);
}

bool PcanUpgradeWorker::programFirmware(QFile &file)
{
    // Programming moves the progress from 1 to 81.
    emit progressChanged(1);
    status(QStringLiteral("正在烧录固件"));
    const qint64 total = m_job.package.payloadSize;
    qint64 offset = 0;
    QElapsedTimer clock;
    clock.start();
    int packetsResent = 0;
    int resendsInTotal = 0;
    int mostResends = 0;
    int singleResendRecoveries = 0;

    while (offset < total) {
        if (isCancelled())
            return false;
        // Reads at most one packet of data, and never past the payload.
        const QByteArray piece = file.read(qMin<qint64>(kProgramPacketDataSize, total - offset));
        // An empty read before the payload's end ends the attempt.
        if (piece.isEmpty()) {
            status(QStringLiteral("固件文件提前结束"));
            return false;
        }
        if (piece.size() % 4 != 0) {
            status(QStringLiteral("固件分包大小必须保持 4 字节对齐"));
            return false;
        }
        // The address is the offset within the application image, not within the file.
        const quint32 address = quint32(offset);
        // Its acknowledgement names its address; a refusal of it has the
        // erase's reply form, so it is in the ledger too.
        const QByteArray packet =
            buildProgramPacket(kProgramPacketCommand, 0, address, quint16(piece.size()), piece.constData());
        // Cleared before sending, so an earlier packet's acknowledgement cannot satisfy this wait.
        m_replies.clearProgrammedAddress();
        if (!sendRequest(packet, kProgramAckMs))
            return false;
        // If the first wait fails, the packet is resent up to kResends times, each with
        // kResendAckMs to answer.
        if (!waitForProgramAck(address, kProgramAckMs)) {
            ++packetsResent;
            int resends = 0;
            bool acknowledged = false;
            for (int k = 1; k <= kResends && !acknowledged; ++k) {
                if (isCancelled())
                    break;
                ++resendsInTotal;
                resends = k;
                // Lines only on the 2nd resend and every 10th, so a long run of resends stays
                // short in the log.
                if (k == 2 || k % 10 == 0)
                    status(QStringLiteral("重发分包，偏移 %1，第 %2/%3 次尝试")
                               .arg(QString::number(offset), QString::number(k), QString::number(kResends)));
                if (!sendRequest(packet, kResendAckMs))
                    break;
                acknowledged = waitForProgramAck(address, kResendAckMs);
            }
            // All resends failing, a failed send, or a cancel all end with the timeout line and a
            // retry of the whole attempt.
            if (!acknowledged) {
                status(QStringLiteral("偏移 %1 的烧录应答超时").arg(offset));
                return false;
            }
            mostResends = std::max(mostResends, resends);
            // Recoveries after a single resend show one line per 20; longer recoveries each get a
            // line.
            if (resends == 1) {
                ++singleResendRecoveries;
                if (singleResendRecoveries % 20 == 0)
                    status(QStringLiteral("烧录阶段已发生 %1 次单次重发恢复，最近偏移 %2")
                               .arg(QString::number(singleResendRecoveries), QString::number(offset)));
            } else {
                status(QStringLiteral("偏移 %1 在第 %2 次重发后收到烧录应答")
                           .arg(QString::number(offset), QString::number(resends)));
            }
        }
        offset += piece.size();
        // With total 1000 and offset 500, progress is 1 + 40 = 41; at the end it reaches 81.
        emit progressChanged(1 + int(80.0 * double(offset) / double(total)));
    }
    if (isCancelled())
        return false;
    const qint64 elapsed = clock.elapsed();
    // Only whole packets count: with a 256-byte packet size, 1000 bytes count as 3 packets.
    const qint64 packets = offset / kProgramPacketDataSize;
    // The average uses integer division and is 0 when no whole packet was sent.
    status(QStringLiteral("烧录阶段完成：%1 字节 / %2 分包，耗时 %3 ms（平均 %4 ms/分包）")
               .arg(QString::number(offset), QString::number(packets), QString::number(elapsed),
                    QString::number(packets > 0 ? elapsed / packets : 0)));
    if (packetsResent > 0)
        status(QStringLiteral("烧录阶段结束：%1 个分包发生过重发，累计重发 %2 次，最大重发次数 %3")
                   .arg(QString::number(packetsResent), QString::number(resendsInTotal), QString::number(mostResends)));
    return true;
}

bool PcanUpgradeWorker::verifyCrc()
{
    // The progress shows 90 during the check and 100 only when the CRC matches.
    emit progressChanged(90);
    status(QStringLiteral("正在校验固件 CRC"));
    // The queries of an attempt before may still draw the CRC of what it
    // programmed: read out first. The queries of one check are one request.
    const QByteArray query = buildCommandFrame(DeviceCommand::BootCrcQuery);
    if (!settleBefore(ReplyForm::Crc))
        return false;
    // kCrcQueries copies of one request, each recorded, with a pause after each.
    for (int i = 0; i < kCrcQueries; ++i) {
        if (!sendRequest(query, kCrcAckMs) || !pause(kCrcQueryPauseMs))
            return false;
    }
    // Cleared after the last query's pause, just before the wait.
    m_replies.clearDeviceCrc();
    // A timeout and a mismatch each add their own line before the common CRC-failed line, and the
    // attempt is retried.
    if (!waitForCrcAck(kCrcAckMs)) {
        status(QStringLiteral("等待 CRC 应答超时"));
    } else if (m_replies.deviceCrc() != m_job.package.expectedCrc) {
        status(QStringLiteral("CRC 不匹配：期望 0x%1，设备返回 0x%2")
                   .arg(upperHex(m_job.package.expectedCrc), upperHex(m_replies.deviceCrc())));
    } else {
        emit progressChanged(100);
        return true;
    }
    status(QStringLiteral("CRC 校验失败"));
    return false;
}

bool PcanUpgradeWorker::sendRebootCommand(int count)
{
    // A count of 0 or less sends nothing and still counts as sent, so the attempt ends Done.
    if (count <= 0)
        return true;
    status(QStringLiteral("正在发送重启命令，共 %1 次").arg(count));
    for (int i = 0; i < count; ++i) {
        // The pause falls between commands only, never before the first.
        if (i > 0 && !pause(kRebootPauseMs))
            return false;
        if (!sendCommand(DeviceCommand::BootCommit))
            return false;
    }
    return true;
}
