/*
 * Runs one firmware upgrade of a CAN node through its boot-loader over a PCAN channel, in classic
 * CAN or CAN FD mode, using the link, loader and reply reader held by the CanBootWorker base.
 * process() runs fixed steps in order: check the job again, load the library, open the channel and
 * the file, enter upgrade, synchronise, erase, program packet by packet, compare the CRC, then
 * reboot. Any step returning false ends the run, and a scope guard then closes the channel and
 * emits finished once. Sending cuts each message into frames; receiving polls one frame at a time
 * into m_replies, whose state the wait predicates read, while retries close and reopen the
 * channel.
 */
#include "upgrade/can/GdCanUpgradeWorker.h"

#include "foundation/UserFiles.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/FirmwarePackage.h"
#include "link/Frames.h"
#include "link/GdCanUpgradeLoader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

// Result codes that end a wait just as success does, but never count as success.
constexpr quint32 kResultRefused = 17;
constexpr quint32 kResultFailed = 19;
// Compared with the zero-based count of resends already made. With a value of 2, the third resend
// goes out on a freshly reopened channel.
constexpr int kReopenResends[] = {2, 6, 12, 20, 40, 60};   // resends preceded by a fresh channel
// Compared with the zero-based attempt index of a refused CAN FD write. The reset runs after that
// refusal and before the retry pause.
constexpr int kFdResetAttempts[] = {5, 15, 30};            // refused CAN FD writes followed by a reset

QString upperHex(quint64 value)
{
    return QString::number(value, 16).toUpper();
}

// Reads that carry any bus-error bit are treated by receiveOnce as "nothing came" rather than as a
// failure.
bool isBusError(TPCANStatus status)
{
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

// Linear search, which is enough for the short constexpr tables above.
template <typename List>
bool listed(const List &list, int value)
{
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

} // namespace

QString GdCanUpgradeWorker::defaultFdBitTiming()
{
    return QStringLiteral("f_clock_mhz=80, nom_brp=10, nom_tseg1=12, nom_tseg2=3, nom_sjw=3, data_brp=1, "
                          "data_tseg1=11, data_tseg2=4, data_sjw=4, ssp_offset=12");
}

// Parts without exactly one '=' are skipped, as are values that do not parse or exceed 1,000,000;
// a later duplicate key replaces an earlier one. A key that is absent reads as 0 and makes the
// result false. The sjw and ssp_offset keys are parsed but never used. Worked with the default
// timing: 80 MHz is 80,000,000 Hz; nominal quanta are 10*(1+12+3)=160, giving 500,000; data quanta
// are 1*(1+11+4)=16, giving 5,000,000.
bool GdCanUpgradeWorker::ratesOfFdTiming(const QString &timing, quint32 *nominal, quint32 *data)
{
    QHash<QString, quint64> values;
    for (const QString &part : timing.split(QLatin1Char(','))) {
        const QStringList pair = part.split(QLatin1Char('='));
        bool ok = false;
        const quint64 value = pair.size() == 2 ? pair.at(1).trimmed().toULongLong(&ok) : 0;
        if (ok && value <= 1000000)
            values.insert(pair.at(0).trimmed().toLower(), value);
    }
    // The 1,000,000 cap on values keeps this product, and each product of quanta, well inside 64
    // bits.
    const quint64 clockHz = values.value(QStringLiteral("f_clock_mhz")) * 1000000;
    const auto quanta = [&values](const char *prefix) {
        const QString p = QLatin1String(prefix);
        return values.value(p + QStringLiteral("_brp"))
               * (1 + values.value(p + QStringLiteral("_tseg1")) + values.value(p + QStringLiteral("_tseg2")));
    };
    const quint64 nominalQuanta = quanta("nom");
    const quint64 dataQuanta = quanta("data");
    if (clockHz == 0 || nominalQuanta == 0 || dataQuanta == 0)
        return false;
    *nominal = quint32(qMin<quint64>(clockHz / nominalQuanta, 0xFFFFFFFFu));
    *data = quint32(qMin<quint64>(clockHz / dataQuanta, 0xFFFFFFFFu));
    // Quanta larger than the clock would divide down to 0, which is refused here.
    return *nominal > 0 && *data > 0;
}

quint32 GdCanUpgradeWorker::pacingRateOfJob(const GdCanUpgradeJob &job)
{
    if (job.mode != GdCanUpgradeJob::CanFd)
        return CanBootLink::bitsPerSecondOf(job.bitRateCode);
    quint32 nominal = 0;
    quint32 data = 0;
    if (!ratesOfFdTiming(job.fdBitTiming.trimmed().isEmpty() ? defaultFdBitTiming() : job.fdBitTiming, &nominal, &data))
        return 0;
    // Every fragment has at most 8 bytes: with them the frame is at most
    // about 57 bits at the nominal rate (arbitration, acknowledgement, end)
    // and 113 in the data phase (length, data, stuff count, CRC, stuffing).
    constexpr double kNominalBits = 57;
    constexpr double kDataBits = 113;
    const double dataPhaseRate = job.noBrsForSmallFrames ? nominal : data;
    const double frameSeconds = kNominalBits / nominal + kDataBits / dataPhaseRate;
    return quint32(classicFrameMaxBits(job.txExtended) / frameSeconds);
}

// The three bus states must match exactly, so a status that combines them with other bits counts
// as recoverable only through one of the two bit tests.
bool GdCanUpgradeWorker::isRecoverableFdStatus(TPCANStatus status)
{
    return status == PcanBasic::ErrorBusLight || status == PcanBasic::ErrorBusHeavy
           || status == PcanBasic::ErrorBusOff || (status & PcanBasic::ErrorXmtFull) != 0
           || (status & 0x40u) != 0;
}

// The checks run in this order, so the first failing one supplies the text; the file checks come
// last because they touch the disk. error must not be null. A firmwareSize of 0 passes, and
// program() then sends no packet.
bool GdCanUpgradeWorker::checkJob(const GdCanUpgradeJob &job, QString *error)
{
    if (job.mode != GdCanUpgradeJob::Classic && job.mode != GdCanUpgradeJob::CanFd) {
        *error = QStringLiteral("CAN 模式无效");
        return false;
    }
    if (job.mode == GdCanUpgradeJob::Classic && !findPcanBitRateOfCode(job.bitRateCode)) {
        *error = QStringLiteral("标准 CAN 波特率无效");
        return false;
    }
    quint32 nominal = 0;
    quint32 data = 0;
    if (job.mode == GdCanUpgradeJob::CanFd
        && !ratesOfFdTiming(job.fdBitTiming.trimmed().isEmpty() ? defaultFdBitTiming() : job.fdBitTiming, &nominal,
                            &data)) {
        *error = QStringLiteral("CANFD 位时序参数无效");
        return false;
    }
    // Identifier 0 is refused, along with anything above the largest identifier of the chosen
    // width.
    if (job.txId == 0 || job.txId > largestCanId(job.txExtended)) {
        *error = QStringLiteral("发送 ID 无效");
        return false;
    }
    if (job.rxId == 0 || job.rxId > largestCanId(job.rxExtended)) {
        *error = QStringLiteral("接收 ID 无效");
        return false;
    }
    if (UserFiles::kindOf(job.firmwarePath) != UserFiles::Kind::Regular) {
        *error = QStringLiteral("打开固件文件失败");
        return false;
    }
    // On failure checkGdFirmwarePackage has already filled *error.
    VelmarixUpgrade::FirmwarePackageInfo now;
    if (!VelmarixUpgrade::checkGdFirmwarePackage(job.firmwarePath, &now, error))
        return false;
    // The job may send fewer bytes than the package holds, but never more.
    if (job.firmwareSize < 0 || job.firmwareSize > now.payloadSize) {
        *error = QStringLiteral("固件文件提前结束");
        return false;
    }
    return true;
}

// The reply reader is built for the RX identifier alone.
GdCanUpgradeWorker::GdCanUpgradeWorker(const GdCanUpgradeJob &job, QObject *parent)
    : CanBootWorker(std::make_unique<GdCanUpgradeLoader>(), CanBootReplies({job.rxId}), parent)
    , m_job(job)
{
}

GdCanUpgradeWorker::~GdCanUpgradeWorker() = default;

// The cast holds only while m_loader is the GdCanUpgradeLoader made in the constructor.
GdCanUpgradeLoader &GdCanUpgradeWorker::fdLoader() const
{
    // The loader the constructor gave the base.
    return static_cast<GdCanUpgradeLoader &>(m_loader);
}

// ---------------------------------------------------------------- run

void GdCanUpgradeWorker::process()
{
    bool success = false;
    // The one way out: the channel closed, the last line, then the one finished.
    const auto finish = qScopeGuard([this, &success] {
        closeChannel();
        if (success) {
            emit progressChanged(100);
            status(QStringLiteral("GD系列CAN升级完成"));
        } else if (isCancelled()) {
            status(QStringLiteral("GD系列CAN升级已取消"));
        }
        emit finished(success);
    });

    emit progressChanged(0);
    // Cleared at the start, so a cancel or replies left from before this run do not carry into it.
    m_cancel.store(false);
    m_replies.reset();

    // What the input alone decides is refused before the channel is opened:
    // the service's check, run again on the file as it is now.
    QString refusal;
    // The same check the service ran, repeated because the file may have changed since then.
    if (!checkJob(m_job, &refusal)) {
        status(refusal);
        return;
    }
    // Either failure returns here; the guard still emits finished(false).
    if (!loadLibrary(m_job.libraryPath) || !openChannel())
        return;
    // The file is opened before the first frame: one that cannot be read
    // ends the run before the node has been told to leave its application.
    QFile file;
    if (!UserFiles::openForReading(file, m_job.firmwarePath, VelmarixUpgrade::kGdRegionSize)) {
        status(QStringLiteral("打开固件文件失败"));
        return;
    }
    // A limit of 0 means no limit, so synchronisation repeats until answered or cancelled.
    if (!enterUpgrade() || !synchronise(0))
        return;
    emit progressChanged(5);
    if (!erase())
        return;
    emit progressChanged(10);
    if (!program(file))
        return;
    emit progressChanged(90);
    if (!checkCrc())
        return;
    emit progressChanged(95);
    // Success needs only the reboot commands to go out uncancelled; no reply is awaited.
    success = restoreAndReboot(kRebootRepeats);
}

// ---------------------------------------------------------------- channel

QString GdCanUpgradeWorker::unusableLibrary() const
{
    // An empty text means the loaded library can serve this job.
    if (isFd() && !fdLoader().isFdAvailable())
        return QStringLiteral("当前 PCANBasic.dll 不支持 CANFD 接口");
    return {};
}

bool GdCanUpgradeWorker::openChannel()
{
    // The trimmed text is used both to initialise the channel and for the log line below.
    const QString timing = m_job.fdBitTiming.trimmed().isEmpty() ? defaultFdBitTiming() : m_job.fdBitTiming.trimmed();
    // Writes are paced at the job's rate, counted from an empty queue.
    const TPCANStatus opened = m_link.openWith(
        m_job.channel,
        [this, &timing] {
            return isFd() ? fdLoader().initializeFd(m_job.channel, timing)
                          : m_loader.initialize(m_job.channel, m_job.bitRateCode);
        },
        pacingRateOfJob(m_job), m_job.txExtended);
    // Success is judged by the link's open state, not by the returned status, which serves only
    // for the error text.
    if (!m_link.isOpen()) {
        status(QStringLiteral("PCAN 通道初始化失败：%1").arg(m_loader.errorText(opened)));
        return false;
    }
    // A fresh channel starts receiving in the yielding phase again.
    m_emptyReads = 0;

    // The filter is closed first and then opened for the single RX identifier. If that range is
    // refused, the filter is opened fully so replies still arrive, and receiveOnce and the reader
    // sort the frames.
    quint32 closed = PcanBasic::FilterClose;
    m_loader.setValue(m_job.channel, PcanBasic::ParameterMessageFilter, &closed, 4);
    const TPCANMode mode = m_job.rxExtended ? PcanBasic::ModeExtended : PcanBasic::ModeStandard;
    if (m_loader.filterMessages(m_job.channel, m_job.rxId, m_job.rxId, mode) != PcanBasic::ErrorOk) {
        quint32 open = PcanBasic::FilterOpen;
        m_loader.setValue(m_job.channel, PcanBasic::ParameterMessageFilter, &open, 4);
        status(QStringLiteral("配置接收过滤器失败，已切换为全接收模式"));
    }

    status(isFd() ? QStringLiteral("CANFD 通道初始化成功") : QStringLiteral("标准 CAN 通道初始化成功"));
    if (isFd()) {
        status(QStringLiteral("CANFD 位时序：%1").arg(timing));
        status(QStringLiteral("升级时序：首包等待=%1ms，帧间隔=%2ms，ACK后等待=%3ms，小包%4BRS")
                   .arg(QString::number(m_job.startSettleMs), QString::number(m_job.interFrameGapMs),
                        QString::number(m_job.postAckGapMs),
                        m_job.noBrsForSmallFrames ? QStringLiteral("关闭") : QStringLiteral("开启")));
        if (m_job.noBrsForSmallFrames)
            status(QStringLiteral("当前升级协议固定按8字节分片，已启用 FD 通道下的无 BRS 发送优化，以绕开 5M "
                                  "数据相位导致的 Bus-Off"));
    }
    const auto width = [](bool extended) { return extended ? QStringLiteral("扩展帧") : QStringLiteral("标准帧"); };
    status(QStringLiteral("TX ID 0x%1 使用%2；RX ID 0x%3 使用%4")
               .arg(upperHex(m_job.txId), width(m_job.txExtended), upperHex(m_job.rxId), width(m_job.rxExtended)));
    return true;
}

void GdCanUpgradeWorker::closeChannel()
{
    m_link.close();
}

// ---------------------------------------------------------------- sending

bool GdCanUpgradeWorker::sendBytes(const QByteArray &bytes, quint32 gapMs)
{
    // The gap goes only between pieces, never after the last one. Pauses are sliced so that a
    // cancel is seen within kFdSliceMs.
    const QList<QByteArray> pieces = cutIntoCanPieces(bytes);
    for (int i = 0; i < pieces.size(); ++i) {
        if (isCancelled())
            return false;
        if (!(isFd() ? sendFdFrame(pieces.at(i)) : sendClassicFrame(pieces.at(i))))
            return false;
        if (gapMs > 0 && i + 1 < pieces.size() && !pause(int(gapMs), kFdSliceMs))
            return false;
    }
    // A cancel that arrives after the last piece still reports false.
    return !isCancelled();
}

bool GdCanUpgradeWorker::sendClassicFrame(const QByteArray &piece)
{
    // Classic frames carry at most 8 bytes; a longer piece fails without a status line.
    if (piece.size() > 8)
        return false;
    TPCANStatus refused = PcanBasic::ErrorOk;
    if (m_link.write(classicCanMessage(m_job.txId, m_job.txExtended, piece), false, &refused))
        return true;
    // A failure that leaves the status at ErrorOk returns without a log line.
    if (refused != PcanBasic::ErrorOk)
        status(QStringLiteral("标准 CAN 发送失败：%1").arg(m_loader.errorText(refused)));
    return false;
}

bool GdCanUpgradeWorker::sendFdFrame(const QByteArray &piece)
{
    if (!m_link.isOpen() || piece.isEmpty() || piece.size() > 64 || isCancelled())
        return false;
    // Every frame is FD; the extended flag follows the job. Bit-rate switching is dropped only for
    // pieces of at most 8 bytes when noBrsForSmallFrames is set.
    quint8 type = PcanBasic::MessageFd;
    if (m_job.txExtended)
        type |= PcanBasic::MessageExtended;
    if (!(m_job.noBrsForSmallFrames && piece.size() <= 8))
        type |= PcanBasic::MessageBitRateSwitch;
    // Each refusal is sorted: an unrecoverable status ends at once, the listed attempts reset the
    // channel, and the 100th refused write gives up. Otherwise a 20 ms pause precedes the next
    // write.
    for (int attempt = 0;; ++attempt) {
        TPCANStatus written = PcanBasic::ErrorOk;
        const auto send = [this, type, &piece] {
            // The message is rebuilt inside the write lambda on every attempt.
            TPCANMsgFD message = canFdMessage(m_job.txId, type, piece);
            return fdLoader().writeFd(m_job.channel, &message);
        };
        if (m_link.writeThrough(send, false, &written))
            return true;
        if (isCancelled())
            return false;
        // A channel that did not open again after a reset refuses as the
        // library does a channel not initialised.
        if (written == PcanBasic::ErrorOk)
            written = PcanBasic::ErrorInitialize;
        if (!isRecoverableFdStatus(written)) {
            status(QStringLiteral("CANFD 无法恢复的发送失败：%1").arg(m_loader.errorText(written)));
            return false;
        }
        // Logging only the first and sixth refusals keeps a long retry series to two lines.
        if (attempt == 0 || attempt == 5)
            status(QStringLiteral("CANFD 发送遇到异常(%1)，正在触发保护重发...").arg(m_loader.errorText(written)));
        if (listed(kFdResetAttempts, attempt)) {
            status(QStringLiteral("尝试强行重置 PCAN 外设..."));
            closeChannel();
            if (!pause(kFdResetPauseMs, kFdSliceMs))
                return false;
            // A failed reopen is not fatal here; the next write fails and is classified like any
            // other refusal.
            if (openChannel())
                status(QStringLiteral("PCAN 重新初始化成功"));
        }
        // attempt counts from 0, so this triggers after the 100th refused write.
        if (attempt + 1 >= kFdAttempts) {
            status(QStringLiteral("CAN 帧由于总线关闭（Bus-Off）放弃发送。原因分析：1. 没接终端电阻 2. "
                                  "存在干扰或接线松动 3. 5M 波特率过高主频不匹配，请尝试降速至 4M/2M"));
            return false;
        }
        if (!pause(kFdRetryPauseMs, kFdSliceMs))
            return false;
    }
}

// ---------------------------------------------------------------- receiving

bool GdCanUpgradeWorker::receiveOnce(bool *received)
{
    TPCANStatus read = PcanBasic::ErrorOk;
    quint32 id = 0;
    quint8 type = 0;
    QByteArray data;
    // FD reads go straight through the loader, classic reads through the link. The FD message is
    // zeroed so that ID and MSGTYPE are defined even when the read fails.
    if (isFd()) {
        TPCANMsgFD message;
        TPCANTimestampFD timestamp = 0;
        std::memset(&message, 0, sizeof message);
        read = fdLoader().readFd(m_job.channel, &message, &timestamp);
        id = message.ID;
        type = message.MSGTYPE;
        if (read == PcanBasic::ErrorOk)
            data = canFdMessageData(message);
    } else {
        TPCANMsg message;
        read = m_link.read(&message);
        id = message.ID;
        type = message.MSGTYPE;
        if (read == PcanBasic::ErrorOk)
            data = classicMessageData(message);
    }
    if (received)
        *received = read == PcanBasic::ErrorOk;
    // An empty queue, a bus-error status, or a frame whose type value exceeds 63 counts as nothing
    // received and never as a failure.
    const bool nothing = read == PcanBasic::ErrorQueueReceiveEmpty || isBusError(read)
                         || (read == PcanBasic::ErrorOk && type > 63);
    if (nothing) {
        // A reply is usually a fraction of a millisecond away: yield a while,
        // then sleep in short slices (a whole millisecond each would add up to
        // one to every packet's round trip), and after a quiet 50 ms in
        // slices of a millisecond.
        ++m_emptyReads;
        // Reads 1 to 49 in a row only yield, reads 50 to 549 sleep 100 µs each (500 × 100 µs ≈ 50
        // ms), and every read after that sleeps 1 ms.
        if (m_emptyReads <= kYieldingReads)
            QThread::yieldCurrentThread();
        else if (m_emptyReads <= kShortSleepReads)
            QThread::usleep(kShortSleepUs);
        else
            QThread::msleep(1);
        return !isCancelled();
    }
    // Any other status ends the wait with a logged error.
    if (read != PcanBasic::ErrorOk) {
        status(QStringLiteral("%1 接收失败：%2")
                   .arg(isFd() ? QStringLiteral("CANFD") : QStringLiteral("标准 CAN"), m_loader.errorText(read)));
        return false;
    }
    // Any frame actually read restarts the backoff, even one dropped below for its width.
    m_emptyReads = 0;
    // Only data frames on the RX identifier with its width.
    if (bool(type & PcanBasic::MessageExtended) == m_job.rxExtended)
        m_replies.takeData(id, type, data);
    return true;
}

bool GdCanUpgradeWorker::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // Maps each poll onto readUntil's outcomes; the flag readUntil passes is ignored.
    return m_link.readUntil(condition, timeoutMs, [this](bool) {
        bool received = false;
        if (!receiveOnce(&received))
            return ReadOutcome::End;
        return received ? ReadOutcome::Frame : ReadOutcome::Nothing;
    });
}

bool GdCanUpgradeWorker::waitForOkAck(int timeoutMs)
{
    // The first reply 100 is the verdict: success, a refusal or a failure
    // ends the wait, and nothing that comes after it changes it. A reply
    // half read when the wait before ended is read whole here: the reader
    // is not reset between waits (a step's settle drops what was half read
    // before it, and the reader finds frames by their CRC).
    m_replies.clearResult();
    // Only success, 17 and 19 decide the wait; any other first result keeps it running until the
    // timeout.
    const auto decided = [this] {
        const quint32 result = m_replies.firstResult();
        return m_replies.resultCame()
               && (result == kAckSuccess || result == kResultRefused || result == kResultFailed);
    };
    waitUntil(decided, timeoutMs);
    // A timeout, 17 or 19 all give false; only success is true.
    return !isCancelled() && m_replies.resultCame() && m_replies.firstResult() == kAckSuccess;
}

QByteArray GdCanUpgradeWorker::busSettings() const
{
    // Classic at a BTR0/BTR1 code, or CAN FD at a bit timing, with or
    // without the bit-rate switch.
    if (!isFd())
        return QByteArray::number(m_job.bitRateCode, 16);
    const QString timing = m_job.fdBitTiming.trimmed().isEmpty() ? defaultFdBitTiming() : m_job.fdBitTiming.trimmed();
    // For example "fd:f_clock_mhz=80, …:nobrs" with the default timing and small frames sent
    // without BRS.
    return "fd:" + timing.toLatin1() + (m_job.noBrsForSmallFrames ? ":nobrs" : ":brs");
}

QByteArray GdCanUpgradeWorker::keyOf(const QByteArray &message) const
{
    return requestKey(message, m_job.txId, m_job.txExtended);
}

// The request enters the ledger only after every one of its frames went out; a failed send leaves
// no entry.
bool GdCanUpgradeWorker::sendRequest(const QByteArray &message, int waitMs, quint32 gapMs)
{
    if (!sendBytes(message, gapMs))
        return false;
    requestSent(message, keyOf(message), waitMs);
    return true;
}

bool GdCanUpgradeWorker::waitForProgramAck(quint32 address, int timeoutMs)
{
    // Both are cleared so that an acknowledgement or result from an earlier packet cannot satisfy
    // this wait.
    m_replies.clearProgrammedAddress();
    m_replies.clearResult();
    // The comparison is done in qint64, the reader's type for the last acknowledged address.
    const auto acknowledged = [this, address] { return m_replies.lastProgrammedAddress() == qint64(address); };
    // 17 or 19 end the wait early, but without the matching address it still returns false, and
    // program() then resends.
    waitUntil([&] {
        const quint32 result = m_replies.lastResult();
        return acknowledged() || result == kResultRefused || result == kResultFailed;
    }, timeoutMs);
    return !isCancelled() && acknowledged();
}

bool GdCanUpgradeWorker::waitForCrcAck(int timeoutMs)
{
    // The caller clears the CRC and result state before this wait.
    waitUntil([this] {
        const quint32 result = m_replies.lastResult();
        return m_replies.crcReceived() || result == kResultRefused || result == kResultFailed;
    }, timeoutMs);
    return !isCancelled() && m_replies.crcReceived();
}

// ---------------------------------------------------------------- steps

bool GdCanUpgradeWorker::enterUpgrade()
{
    status(QStringLiteral("正在发送进入升级指令"));
    const QByteArray enter = enterBootLoaderFrame();
    // The commands go out back to back without awaiting answers. A send failure stops the loop
    // unless it was caused by a cancel.
    for (int i = 0; i < kEnterRepeats && !isCancelled(); ++i) {
        if (!sendBytes(enter) && !isCancelled())
            return false;
    }
    status(QStringLiteral("进入升级指令发送完成"));
    return !isCancelled();
}

// attemptLimit below 1 means attempts never run out.
bool GdCanUpgradeWorker::synchronise(int attemptLimit)
{
    // Synchronisation is the one step that resets the reply parser; later waits rely on it staying
    // unreset.
    m_replies.resetParser();
    m_replies.clearResult();
    status(QStringLiteral("正在同步中"));
    // Every attempt's GetSync is a copy of one request: an answer to any of
    // them (one of an earlier attempt, late) synchronises.
    const QByteArray sync = buildCommandFrame(DeviceCommand::BootSync);
    // Before the first attempt, drains answers that earlier requests with this key may still draw.
    if (!settleBefore(ReplyForm::Result, keyOf(sync)))
        return false;
    for (int attempts = 0;;) {
        if (isCancelled())
            return false;
        QElapsedTimer clock;
        clock.start();
        if (!sendRequest(sync, kSyncIntervalMs))
            return false;
        if (waitForOkAck(kSyncIntervalMs)) {
            status(QStringLiteral("同步成功"));
            return true;
        }
        if (isCancelled())
            return false;
        ++attempts;
        if (attemptLimit >= 1 && attempts >= attemptLimit) {
            status(QStringLiteral("同步失败"));
            return false;
        }
        // Keeps attempts 50 ms apart from start to start: an attempt that took 30 ms pauses 20 ms,
        // and one that took over 50 ms does not pause.
        if (!pause(int(std::max<qint64>(0, kSyncIntervalMs - clock.elapsed())), kSyncSliceMs))
            return false;
    }
}

bool GdCanUpgradeWorker::erase()
{
    status(QStringLiteral("步骤4：发送擦除命令"));
    // The answers the synchronisation attempts (and an erase attempt before)
    // may still draw look exactly like the erase's: they are read out before
    // each attempt goes out, and its own first answer decides it.
    const QByteArray command = buildCommandFrame(DeviceCommand::BootErase);
    for (int attempt = 0; attempt < kEraseAttempts && !isCancelled(); ++attempt) {
        // A failed settle (a cancel, for example) falls through to the failure message.
        if (!settleBefore(ReplyForm::Result))
            break;
        if (!sendRequest(command, kEraseAckMs)) {
            if (isCancelled())
                break;
            return false;
        }
        if (waitForOkAck(kEraseAckMs)) {
            status(QStringLiteral("擦除成功"));
            return true;
        }
        // attempt+2 numbers the next attempt, so the line also appears after the last attempt,
        // just before the final failure line.
        status((m_replies.resultCame() && m_replies.firstResult() == kResultRefused
                    ? QStringLiteral("设备返回擦除失败，第 %1 次重试")
                    : QStringLiteral("等待擦除成功应答超时，第 %1 次重试"))
                   .arg(attempt + 2));
    }
    status(QStringLiteral("擦除失败，升级终止"));
    return false;
}

bool GdCanUpgradeWorker::program(QFile &file)
{
    status(QStringLiteral("步骤5：开始发送升级数据包"));
    status(QStringLiteral("擦除后等待设备进入可写状态"));
    // The node gets startSettleMs after the erase before it receives its first packet.
    if (!pause(int(m_job.startSettleMs), kFdSliceMs))
        return false;

    // checkJob bounded firmwareSize by the package payload, so the file holds at least this many
    // bytes.
    const quint32 total = quint32(m_job.firmwareSize);
    quint32 offset = 0;
    int nextMark = 20;
    while (offset < total) {
        if (isCancelled())
            return false;
        // Each packet carries up to kPacketDataSize bytes in file order; an empty read means the
        // file ended before total.
        const QByteArray piece = file.read(kPacketDataSize);
        if (piece.isEmpty()) {
            status(QStringLiteral("固件文件提前结束"));
            return false;
        }
        // Only packets at offsets below 512 get their own log lines.
        const bool logged = offset < kLoggedPacketsBelow;
        if (logged)
            status(QStringLiteral("准备发送偏移 0x%1 的升级数据包（%2 字节）")
                       .arg(upperHex(offset), QString::number(piece.size())));
        // The packet's address field is the offset into the file.
        const QByteArray packet = buildSmallProgramPacket(kProgramPacketCommand, 0, offset, quint16(piece.size()), piece);
        if (!sendRequest(packet, int(m_job.ackTimeoutMs), m_job.interFrameGapMs))
            return false;
        if (logged)
            status(QStringLiteral("偏移 0x%1 的升级数据包发送完成，开始等待写入确认").arg(upperHex(offset)));
        // The first wait uses ackTimeoutMs; only if it fails do the resends begin, each with
        // ackRetryTimeoutMs.
        if (!waitForProgramAck(offset, int(m_job.ackTimeoutMs)) && !resendUntilAcknowledged(offset, packet))
            return false;
        if (!pause(int(m_job.postAckGapMs), 1))
            return false;
        offset += quint32(piece.size());
        // Programming spans 10..90. For example, offset 3200 of 6400 gives 10 + 40 = 50.
        const int progress = 10 + int(80.0 * double(offset) / double(total));
        emit progressChanged(progress);
        if (progress >= nextMark) {
            status(QStringLiteral("编程进度 %1%").arg(progress));
            // A progress of 53 sets the next mark to 60, so at most one line is logged per ten
            // percent.
            nextMark = (progress / 10 + 1) * 10;
        }
    }
    if (isCancelled())
        return false;
    status(QStringLiteral("升级数据已全部发送完成"));
    return true;
}

bool GdCanUpgradeWorker::resendUntilAcknowledged(quint32 offset, const QByteArray &packet)
{
    // resends counts the resends already sent; at 2, 6, 12, 20, 40 and 60 the channel is reopened
    // before the next one.
    for (int resends = 0; resends < kResends && !isCancelled();) {
        if (listed(kReopenResends, resends)) {
            status(QStringLiteral("长时间未收到响应，强行将 PCAN 逆初始化后重新再次初始化..."));
            closeChannel();
            // A pause interrupted by a cancel falls through to the failure message.
            if (!pause(kReopenPauseMs, kReopenSliceMs))
                break;
            // A channel that stays closed makes the next send fail.
            openChannel();
            if (!pause(kReopenPauseMs, kReopenSliceMs))
                break;
        }
        if (!sendRequest(packet, int(m_job.ackRetryTimeoutMs), m_job.interFrameGapMs)) {
            if (isCancelled())
                break;
            return false;
        }
        ++resends;
        if (waitForProgramAck(offset, int(m_job.ackRetryTimeoutMs))) {
            status(QStringLiteral("偏移 0x%1 在第 %2 次重发后收到写入确认")
                       .arg(upperHex(offset), QString::number(resends)));
            return true;
        }
    }
    const qint64 lastAck = m_replies.lastProgrammedAddress();
    status(QStringLiteral("偏移 0x%1 的数据包长时间没有收到确认，最后程序确认=%2，最后命令确认=0x%3，升级终止")
               .arg(upperHex(offset),
                    lastAck < 0 || quint64(lastAck) == kNoProgramAck ? QStringLiteral("<none>")
                                                                      : QStringLiteral("0x%1").arg(upperHex(quint64(lastAck))),
                    upperHex(m_replies.lastResult())));
    return false;
}

bool GdCanUpgradeWorker::checkCrc()
{
    status(QStringLiteral("步骤6：发送 CRC 查询命令，并与本地计算结果比较"));
    const QByteArray query = buildCommandFrame(DeviceCommand::BootCrcQuery);
    for (int attempt = 0; attempt < kCrcAttempts && !isCancelled(); ++attempt) {
        if (!sendRequest(query, kCrcAckMs)) {
            if (isCancelled())
                break;
            return false;
        }
        // Cleared before waiting, so a CRC or result from an earlier query cannot decide this one.
        m_replies.clearDeviceCrc();
        m_replies.clearResult();
        if (waitForCrcAck(kCrcAckMs)) {
            const quint32 device = m_replies.deviceCrc();
            // A CRC that arrives but differs ends the step without another query.
            if (device == m_job.expectedCrc) {
                status(QStringLiteral("CRC校验成功"));
                return true;
            }
            status(QStringLiteral("CRC校验失败：本地=0x%1，设备=0x%2").arg(upperHex(m_job.expectedCrc), upperHex(device)));
            return false;
        }
        // attempt+2 numbers the next query.
        status(QStringLiteral("等待 CRC 应答超时，准备重试第 %1 次").arg(attempt + 2));
    }
    status(QStringLiteral("CRC 查询失败，升级终止"));
    return false;
}

bool GdCanUpgradeWorker::restoreAndReboot(int repetitions)
{
    // At least one reboot command is sent, even when repetitions is 0 or negative.
    const int count = std::max(repetitions, 1);
    status(QStringLiteral("步骤7：连续发送%1遍恢复与重启命令").arg(count));
    const QByteArray reboot = buildCommandFrame(DeviceCommand::BootCommit);
    for (int i = 0; i < count && !isCancelled(); ++i) {
        // A failed send ends the step unless it was caused by a cancel; a cancel also ends the
        // loop and returns false.
        if (!sendBytes(reboot) && !isCancelled())
            return false;
    }
    status(QStringLiteral("已发送%1遍恢复与重启命令").arg(count));
    return !isCancelled();
}
