#include "upgrade/can/HiddenPcanBlWorker.h"

#include "link/CanTables.h"
#include "link/Frames.h"
#include "upgrade/can/HiddenPcanBlLoader.h"

#include <QScopeGuard>
#include <QThread>

#include <cstring>

namespace {

// The rates the boot-loader's broadcast is searched at, in this order, as
// the lines name them; each is opened at the code link/CanTables gives it.
const char *const kProbeRates[] = {"500K", "1000K", "250K"};
// The restore waits for the repaired boot-loader at this one.
const char *const kRestoreRate = "500K";

bool isBusError(TPCANStatus status)
{
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

QByteArray fromHex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

} // namespace

QByteArray HiddenPcanBlWorker::broadcastSignature()
{
    return QByteArrayLiteral("HC32_UPL");
}

QByteArray HiddenPcanBlWorker::runningIndicator()
{
    return QByteArray(8, char(0x55));
}

QByteArray HiddenPcanBlWorker::restoreTrigger()
{
    return fromHex("4684571791385440");
}

QByteArray HiddenPcanBlWorker::restoreConfirmation()
{
    return fromHex("2222333355557777");
}

bool HiddenPcanBlWorker::checkImage(const CanFirmwareImage &image, QString *error)
{
    if (image.bytes.size() > kLargestCrcTaggedFirmwareSize) {
        *error = firmwareTooLargeText(kShippingFirmware, image.bytes.size());
        return false;
    }
    if (image.bytes.isEmpty()) {
        *error = QStringLiteral("固件数据为空");
        return false;
    }
    return true;
}

bool HiddenPcanBlWorker::checkConfig(const HiddenPcanBlWorkerConfig &config, QString *error)
{
    if (config.mode != Repair && config.mode != Restore) {
        error->clear();
        return false;
    }
    return checkImage(config.image, error);
}

HiddenPcanBlWorker::HiddenPcanBlWorker(const HiddenPcanBlWorkerConfig &config, QObject *parent)
    // Replies on rxId or 0x64; status frames are never read.
    : CanBootWorker(std::make_unique<HiddenPcanBlLoader>(),
                    CanBootReplies({config.rxId, kBroadcastId}, PcanBasic::MessageStatus, kLongestReplyPayload),
                    parent)
    , m_config(config)
    , m_currentBitRate(config.bitRate)
    , m_image(m_config.image.bytes)
{
}

HiddenPcanBlWorker::~HiddenPcanBlWorker()
{
    // A run cut short leaves the channel open: the link closes it.
    requestStop();
}

// ---------------------------------------------------------------- run

void HiddenPcanBlWorker::process()
{
    bool success = false;
    const auto finish = qScopeGuard([this, &success] {
        closeChannel();
        emit finished(success);
    });
    // What the input alone decides ends the stage before the node has been
    // told anything: the service's check, run again on what the stage holds.
    QString refusal;
    if (!checkConfig(m_config, &refusal)) {
        if (!refusal.isEmpty())
            status(refusal);
        return;
    }
    success = m_config.mode == Repair ? runRepair() : runRestore();
}

bool HiddenPcanBlWorker::runRepair()
{
    emit progressChanged(0);
    status(QStringLiteral("正在初始化 CAN 通道"));
    if (!openChannel())
        return false;
    setReceiveFilter(kBroadcastId, kBroadcastId);
    setReceiveFilter(m_config.rxId, m_config.rxId);

    status(QStringLiteral("发送 cmd_bl 命令进入 BL（20 轮）"));
    for (int round = 0; round < kEnterRounds && !isCancelled(); ++round) {
        if (!sendOnBroadcastId(enterBootLoaderFrame(), 0)) {
            if (isCancelled())
                break; // a stop ends the rounds; they count as sent
            status(QStringLiteral("发送 cmd_bl 失败"));
            return false;
        }
        pause(kRoundPauseMs);
    }

    emit progressChanged(5);
    status(QStringLiteral("探测 BL 广播帧 (HC32_UPL)"));
    if (!probeBroadcast(false, kProbeMs)) {
        status(QStringLiteral("升级失败：未检测到 BL 广播"));
        return false;
    }
    emit progressChanged(15);
    status(QStringLiteral("发送 TF85GYB_ZPRSDGYB 批量匹配字符串"));
    if (!sendMatchString(kMatchRounds)) {
        status(QStringLiteral("发送匹配字符串失败"));
        return false;
    }
    emit progressChanged(20);
    status(QStringLiteral("同步握手中"));
    if (!syncBootLoader(kSyncRounds)) {
        status(QStringLiteral("升级失败：同步未成功"));
        return false;
    }
    emit progressChanged(25);
    status(QStringLiteral("开始擦除/编程/校验/重启"));
    const bool written = upgradeImage(25, 75);
    closeChannel();
    if (!written) {
        status(QStringLiteral("固件上传失败"));
        return false;
    }
    emit progressChanged(100);
    status(QStringLiteral("固件上传完成"));
    return true;
}

bool HiddenPcanBlWorker::runRestore()
{
    emit progressChanged(0);
    status(QStringLiteral("切换到 500K，等待 BL 运行指示帧 (0x55*8)"));
    if (!switchBitRate(QLatin1String(kRestoreRate), QStringLiteral("等待 BL 运行指示帧")))
        return false;
    if (!waitForFrame(m_config.rxId, runningIndicator(), kIndicatorWaitMs)) {
        status(QStringLiteral("升级失败：15 秒内未收到 BL 运行指示帧"));
        return false;
    }
    bool confirmed = false;
    emit progressChanged(10);
    for (int attempt = 1; attempt <= kTriggerTries && !confirmed && !isCancelled(); ++attempt) {
        status(QStringLiteral("发送恢复触发帧（第 %1/3 次）").arg(attempt));
        sendFrame(m_config.txId, restoreTrigger()); // a lost trigger is sent again on the next try
        confirmed = waitForFrame(m_config.rxId, restoreConfirmation(), kConfirmWaitMs);
    }
    if (!confirmed) {
        status(QStringLiteral("升级失败：未收到恢复确认帧"));
        return false;
    }
    emit progressChanged(25);
    status(QStringLiteral("探测 BL 广播帧（反复切换波特率）"));
    if (!probeBroadcast(true, kProbeMs)) {
        status(QStringLiteral("升级失败：未检测到 BL 广播"));
        return false;
    }
    emit progressChanged(35);
    status(QStringLiteral("发送 TF85GYB_ZPRSDGYB 批量匹配字符串"));
    if (!sendMatchString(kMatchRounds)) {
        status(QStringLiteral("发送匹配字符串失败"));
        return false;
    }
    emit progressChanged(40);
    status(QStringLiteral("同步握手中"));
    if (!syncBootLoader(kSyncRounds)) {
        status(QStringLiteral("升级失败：同步未成功"));
        return false;
    }
    emit progressChanged(45);
    status(QStringLiteral("开始擦除/编程/校验/重启"));
    const bool written = upgradeImage(45, 55);
    closeChannel();
    if (!written) {
        status(QStringLiteral("出货固件恢复失败"));
        return false;
    }
    emit progressChanged(100);
    status(QStringLiteral("出货固件恢复完成"));
    return true;
}

// ---------------------------------------------------------------- channel

bool HiddenPcanBlWorker::openChannel()
{
    if (m_link.isOpen())
        return true;
    if (!m_loader.isLoaded() && !loadLibraryQuietly(m_config.libraryPath))
        return false;
    const TPCANStatus opened = m_link.open(m_config.channel, m_currentBitRate);
    if (!m_link.isOpen()) {
        status(QStringLiteral("CAN 初始化失败：%1").arg(m_loader.errorText(opened)));
        return false;
    }
    return true;
}

void HiddenPcanBlWorker::closeChannel()
{
    m_link.close();
}

void HiddenPcanBlWorker::setReceiveFilter(quint32 first, quint32 last)
{
    if (!m_link.isOpen())
        return;
    if (first == kBroadcastId && last == kBroadcastId) {
        quint32 closed = PcanBasic::FilterClose;
        m_loader.setValue(m_config.channel, PcanBasic::ParameterMessageFilter, &closed, 4);
    }
    m_loader.filterMessages(m_config.channel, first, last, PcanBasic::ModeStandard);
}

bool HiddenPcanBlWorker::switchBitRate(const QString &rateName, const QString &context)
{
    const quint16 code = pcanBitRateCodeOr500K(rateName);
    if (m_link.isOpen() && m_currentBitRate == code)
        return true;
    closeChannel();
    if (!pause(kReopenPauseMs))
        return false;
    m_currentBitRate = code;
    if (!openChannel()) {
        status(QStringLiteral("切换波特率失败：%1（%2）").arg(rateName, context));
        return false;
    }
    setReceiveFilter(kBroadcastId, kBroadcastId);
    setReceiveFilter(m_config.rxId, m_config.rxId);
    pause(kAfterSwitchMs);
    return true;
}

// ---------------------------------------------------------------- sending

bool HiddenPcanBlWorker::sendFrame(quint32 id, const QByteArray &bytes)
{
    // Padded to 8 bytes with 0xFF; a bus error gets one more write after 20 ms.
    TPCANStatus refused = PcanBasic::ErrorOk;
    return m_link.write(canPieceFrame(id, bytes.left(8), false, true), true, &refused);
}

bool HiddenPcanBlWorker::sendData(const QByteArray &bytes)
{
    if (!m_link.isOpen() || bytes.isEmpty())
        return false;
    const QList<QByteArray> pieces = cutIntoCanPieces(bytes);
    for (int i = 0; i < pieces.size(); ++i) {
        if (!sendFrame(m_config.txId, pieces.at(i)))
            return false;
        if (i + 1 < pieces.size() && !pause(1))
            return false;
    }
    return true;
}

QByteArray HiddenPcanBlWorker::keyOf(const QByteArray &message) const
{
    return requestKey(message, m_config.txId, false);
}

bool HiddenPcanBlWorker::sendRequest(const QByteArray &message, int waitMs)
{
    if (!sendData(message))
        return false;
    requestSent(message, keyOf(message), waitMs);
    return true;
}

bool HiddenPcanBlWorker::waitForReplies(const std::function<bool()> &condition, int timeoutMs)
{
    // A failed read (an adapter that has gone) ends the wait without a line
    // of its own: the step that follows reports it.
    TPCANStatus readFailure = PcanBasic::ErrorOk;
    return m_link.waitFor(condition, timeoutMs, [this](const TPCANMsg &message) { handleFrame(message); },
                          &readFailure);
}

bool HiddenPcanBlWorker::sendOnBroadcastId(const QByteArray &message, int pauseAfterFrameMs)
{
    for (const QByteArray &piece : cutIntoCanPieces(message)) {
        if (!sendFrame(kBroadcastId, piece))
            return false;
        if (pauseAfterFrameMs > 0 && !pause(pauseAfterFrameMs))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- receiving

void HiddenPcanBlWorker::waitReplies(int timeoutMs)
{
    // Until the time is up, or the queue is read out after a reply came: the
    // replies a burst of commands drew are all taken here, none left for the
    // next wait to mistake for its own.
    const quint64 repliesBefore = m_replies.wordReplies();
    bool frameSeen = false;
    m_link.readUntil([] { return false; }, timeoutMs, [&](bool timeUp) {
        TPCANMsg message;
        const TPCANStatus got = m_link.read(&message);
        if (got == PcanBasic::ErrorOk) {
            if (m_replies.accepts(message.ID) && !(message.MSGTYPE & PcanBasic::MessageStatus)) {
                m_replies.take(message);
                frameSeen = true;
            }
            return ReadOutcome::Frame;
        }
        if (got == PcanBasic::ErrorQueueReceiveEmpty) {
            if (frameSeen && m_replies.wordReplies() != repliesBefore)
                return ReadOutcome::End;
            if (!timeUp)
                QThread::msleep(1);
            return ReadOutcome::Nothing;
        }
        if (isBusError(got))
            return timeUp || pause(CanBootLink::kBusErrorReadPauseMs) ? ReadOutcome::Nothing : ReadOutcome::End;
        return ReadOutcome::End;
    });
}

bool HiddenPcanBlWorker::waitForFrame(quint32 id, const QByteArray &pattern, int timeoutMs)
{
    if (pattern.isEmpty())
        return false;
    const int n = int(pattern.size());
    bool found = false;
    // A failed read (an adapter that has gone) ends the wait: the caller
    // reports the frame as not come.
    TPCANStatus readFailure = PcanBasic::ErrorOk;
    return m_link.waitFor([&] { return found; }, timeoutMs,
                          [&](const TPCANMsg &message) {
                              found = message.ID == id && message.LEN >= n
                                      && std::memcmp(message.DATA, pattern.constData(), size_t(n)) == 0;
                          },
                          &readFailure);
}

// ---------------------------------------------------------------- steps

bool HiddenPcanBlWorker::probeBroadcast(bool repeat, int timeoutMs)
{
    for (;;) {
        for (const char *rate : kProbeRates) {
            if (isCancelled())
                return false;
            const QString rateName = QLatin1String(rate);
            status(QStringLiteral("探测 BL 广播，尝试波特率 %1").arg(rateName));
            if (!switchBitRate(rateName, QStringLiteral("探测 BL 广播")))
                return false;
            if (waitForFrame(kBroadcastId, broadcastSignature(), timeoutMs)) {
                status(QStringLiteral("检测到 BL 广播, 波特率 %1").arg(rateName));
                return true;
            }
        }
        if (!repeat || isCancelled())
            return false;
    }
}

bool HiddenPcanBlWorker::sendMatchString(int rounds)
{
    const QByteArray text = bootHandshakeString();
    for (int round = 0; round < rounds; ++round) {
        if (isCancelled())
            return true; // the rounds sent so far count
        if (!sendOnBroadcastId(text, 0))
            return isCancelled();
        pause(kRoundPauseMs);
    }
    return true;
}

bool HiddenPcanBlWorker::syncBootLoader(int rounds)
{
    // The GetSyncs of every round are copies of one request: an answer to
    // any of them (one of an earlier round, late) synchronises. The answers
    // what an attempt before sent may still draw are read out first.
    const QByteArray sync = buildCommandFrame(DeviceCommand::BootSync);
    if (!settleBefore(ReplyForm::Result, keyOf(sync)))
        return false;
    for (int round = 1; round <= rounds; ++round) {
        if (isCancelled())
            return false;
        for (int i = 0; i < 3; ++i) {
            if (!sendRequest(sync, kSyncReplyMs))
                return false;
            pause(2);
        }
        m_replies.clearResult();
        waitReplies(kSyncReplyMs);
        // The first reply 100 is the round's verdict.
        if (m_replies.resultCame() && m_replies.firstResult() == kAckSuccess)
            return true;
        status(QStringLiteral("同步失败（%1/%2）").arg(QString::number(round), QString::number(rounds)));
        pause(kSyncRetryPauseMs);
    }
    return false;
}

bool HiddenPcanBlWorker::eraseFlash()
{
    // The answers the GetSyncs (and an erase tried before, the packets of an
    // attempt before) may still draw look exactly like the erase's: they are
    // read out before the erase goes out, and its own first answer decides
    // it.
    const QByteArray erase = buildCommandFrame(DeviceCommand::BootErase);
    if (!settleBefore(ReplyForm::Result))
        return false;
    if (!sendRequest(erase, kAfterEraseMs + kEraseReplyMs))
        return false;
    if (!pause(kAfterEraseMs))
        return false;
    m_replies.clearResult();
    waitReplies(kEraseReplyMs);
    return m_replies.resultCame() && m_replies.firstResult() == kAckSuccess;
}

bool HiddenPcanBlWorker::programImage(int base, int span)
{
    const QByteArray &data = m_image;
    const int total = int(data.size());
    for (int offset = 0; offset < total; offset += kChunkBytes) {
        // A stop while programming fails the image: it is not whole on the node.
        if (isCancelled())
            return false;
        const QByteArray chunk = data.mid(offset, kChunkBytes);
        const QByteArray packet =
            buildSmallProgramPacket(kProgramPacketCommand, 0, quint32(offset), quint16(chunk.size()), chunk);
        m_replies.clearProgrammedAddress();
        if (!sendRequest(packet, kFirstPacketReplyMs))
            return false;
        pause(2);
        waitReplies(kFirstPacketReplyMs);
        int resends = 0;
        while (m_replies.lastProgrammedAddress() != offset) {
            if (isCancelled())
                return false;
            if (!sendRequest(packet, kResendReplyMs))
                return false;
            pause(2);
            waitReplies(kResendReplyMs);
            if (++resends > kMaxResends && m_replies.lastProgrammedAddress() != offset) {
                status(QStringLiteral("编程失败：sent=%1 超过100次重试").arg(offset));
                return false;
            }
        }
        const int sent = offset + int(chunk.size());
        const int percent = base + int(0.8f * float(span) * float(sent) / float(total));
        emit progressChanged(qBound(0, percent, 100));
    }
    return true;
}

bool HiddenPcanBlWorker::upgradeImage(int base, int span)
{
    const QByteArray crcQuery = buildCommandFrame(DeviceCommand::BootCrcQuery);
    const QByteArray restart = buildCommandFrame(DeviceCommand::BootCommit);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (isCancelled())
            return false;
        bool erased = eraseFlash();
        for (int retry = 1; !erased && retry < kEraseTriesPerAttempt && !isCancelled(); ++retry)
            erased = eraseFlash();
        if (!erased) {
            status(QStringLiteral("擦除失败（重试 %1/3）").arg(attempt));
            continue;
        }
        if (!programImage(base, span)) {
            status(QStringLiteral("编程失败（重试 %1/3）").arg(attempt));
            continue;
        }
        // The queries of an attempt before may still draw the CRC of what it
        // programmed: read out first. The queries of one check are one request.
        if (!settleBefore(ReplyForm::Crc))
            return false;
        m_replies.clearDeviceCrc();
        for (int i = 0; i < kCrcQueries; ++i) {
            pause(10);
            sendRequest(crcQuery, kBeforeCrcReplyMs + kCrcReplyMs);
        }
        pause(kBeforeCrcReplyMs);
        waitReplies(kCrcReplyMs);
        // Only a CRC the node reported counts.
        if (!m_replies.crcReceived() || m_replies.deviceCrc() != m_config.image.expectedCrc) {
            status(QStringLiteral("校验失败（重试 %1/3）").arg(attempt));
            continue;
        }
        pause(20);
        for (int round = 0; round < kRestartRounds && !isCancelled(); ++round) {
            if (!sendOnBroadcastId(restart, 1))
                break;
            pause(10);
        }
        pause(20);
        return true;
    }
    return false;
}
