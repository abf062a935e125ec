/*
 * Runs the glove's time synchronisation in rounds. A round sends measure requests one at a time,
 * each with a reply timeout, until kSamplesPerRound valid samples arrive or kMaxRequestsPerRound
 * requests have gone. The sample with the lowest round trip is sent as the offset, then confirmed
 * by a read-back whose echoes must match it. Three single-shot timers pace this: the retry timer
 * starts rounds, the step timer spaces sends, and the reply timer bounds each wait. m_measuring
 * and m_awaitingReadback mark the two phases. clearRound resets every per-round field, and
 * failRound or a confirmed read-back schedules the next round.
 */
#include "stream/MagGloveTimeSync.h"

#include "link/Frames.h"

#include <QTimer>
#include <QtEndian>

#include <chrono>
#include <limits>

using namespace TimeSyncLimits;

namespace {

template <typename T>
void append(QByteArray &bytes, T value)
{
    // Bytes go out least significant first whatever the host order, so quint16 1 becomes the bytes
    // 01 00.
    char raw[sizeof(T)];
    qToLittleEndian<T>(value, raw);
    bytes.append(raw, int(sizeof(T)));
}

// a - b as a signed number, false when it does not fit in qint64.
bool signedDifference(quint64 a, quint64 b, qint64 *out)
{
    constexpr quint64 kMaxMagnitude = quint64(std::numeric_limits<qint64>::max());
    if (a >= b) {
        if (a - b > kMaxMagnitude)
            return false;
        *out = qint64(a - b);
        return true;
    }
    const quint64 magnitude = b - a;
    // A magnitude of exactly 2^63 still fits as the minimum: signedDifference(0, 2^63) yields
    // qint64 min.
    if (magnitude > kMaxMagnitude + 1)
        return false;
    *out = magnitude == kMaxMagnitude + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    return true;
}

// a + b, false when the sum does not fit in qint64.
bool signedSum(qint64 a, qint64 b, qint64 *out)
{
    // The overflow test runs before the addition because signed overflow in C++ is undefined.
    if ((b > 0 && a > std::numeric_limits<qint64>::max() - b)
        || (b < 0 && a < std::numeric_limits<qint64>::min() - b))
        return false;
    *out = a + b;
    return true;
}

} // namespace

TimeSyncMeasurement measureTimeSync(quint64 t1, quint64 t2, quint64 t3, quint64 t4)
{
    TimeSyncMeasurement m;
    // A glove that replies before it receives, or a reply seen before the request left, returns
    // the measurement unchanged with timingValid left as default-constructed.
    if (t3 < t2 || t4 < t1)
        return m;
    // A glove clock far from the host's (times beyond 2^63) gives differences
    // that do not fit: such a sample is no sample.
    qint64 exchangeUs = 0, heldUs = 0, towardUs = 0, backUs = 0, sum = 0;
    if (!signedDifference(t4, t1, &exchangeUs) || !signedDifference(t3, t2, &heldUs)
        || !signedDifference(t1, t2, &towardUs) || !signedDifference(t4, t3, &backUs)
        || !signedSum(towardUs, backUs, &sum))
        return m;
    m.timingValid = true;
    // With t1=1000, t2=1500, t3=1600, t4=1300: exchange 300 minus held 100 gives rtt 200. The sum
    // (1000-1500)+(1300-1600) is -800, giving offset -400, the host's clock minus the glove's.
    m.rttUs = exchangeUs - heldUs; // both are at least 0: the difference fits
    m.offsetUs = sum / 2;          // C++ division truncates toward zero
    return m;
}

quint64 timeSyncReadbackError(quint64 deviceTimeUs, quint64 hostTimeUs)
{
    // Absolute difference taken by branch, so neither order wraps around.
    return deviceTimeUs >= hostTimeUs ? deviceTimeUs - hostTimeUs : hostTimeUs - deviceTimeUs;
}

bool timeSyncReadbackAccepted(const TimeSyncReadback &readback, const TimeSyncSample &best, quint64 hostTimeUs)
{
    // The glove must echo exactly the offset and RTT that were sent, report a time of at least
    // kLeastDeviceTimeUs, and be within kMaxReadbackErrorUs of the host's time.
    return readback.version == 1 && readback.status == 0 && readback.flag == 1
           && readback.offsetEchoUs == best.offsetUs && readback.rttEchoUs == best.rttUs
           && readback.deviceTimeUs >= kLeastDeviceTimeUs
           && timeSyncReadbackError(readback.deviceTimeUs, hostTimeUs) <= kMaxReadbackErrorUs;
}

int timeSyncNextRoundDelayMs(bool roundClockValid, qint64 roundElapsedMs)
{
    if (!roundClockValid)
        return kResyncPeriodMs;
    // The next round starts kResyncPeriodMs after this one began. If the round took longer than
    // kResyncPeriodMs minus kRetryMs, the wait is kRetryMs.
    return int(qMax<qint64>(kResyncPeriodMs - roundElapsedMs, kRetryMs));
}

quint64 hostUtcMicroseconds()
{
    using namespace std::chrono;
    // system_clock counts from the Unix epoch, so this is UTC in microseconds.
    return quint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

MagGloveTimeSync::MagGloveTimeSync(Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
{
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(kRetryMs);
    connect(m_retryTimer, &QTimer::timeout, this, [this] { startRound(); });
    m_stepTimer = new QTimer(this);
    m_stepTimer->setSingleShot(true);
    m_stepTimer->setInterval(kStepMs);
    // The step timer serves both phases; m_step says which send is due, and any other value does
    // nothing.
    connect(m_stepTimer, &QTimer::timeout, this, [this] {
        if (m_step == Step::NextRequest)
            sendNextRequest();
        else if (m_step == Step::ReadbackQuery)
            sendReadbackQuery();
    });
    m_replyTimer = new QTimer(this);
    m_replyTimer->setSingleShot(true);
    m_replyTimer->setInterval(kReplyTimeoutMs);
    connect(m_replyTimer, &QTimer::timeout, this, &MagGloveTimeSync::replyTimedOut);
}

void MagGloveTimeSync::startAfterOpen()
{
    clearRound();
    m_syncValid = false;
    m_successCount = 0;
    m_failureCount = 0;
    m_statusText = QStringLiteral("授时中...");
    // The retry is armed before startRound. If startRound returns early because the port is not
    // writable, a round is still tried kRetryMs later; if it proceeds, it stops the retry itself.
    startRetry(kRetryMs);
    startRound();
}

void MagGloveTimeSync::stopAfterClose()
{
    m_retryTimer->stop();
    clearRound();
    m_syncValid = false;
    m_statusText = QStringLiteral("未授时");
}

void MagGloveTimeSync::startRound()
{
    // A round being confirmed is not interrupted either.
    if (!m_hooks.portOpen() || m_measuring || m_awaitingReadback)
        return;
    m_retryTimer->stop();
    clearRound();
    m_measuring = true;
    // The round clock measures from the round's start; handleReadback uses it to time the next
    // round.
    m_roundClock.restart();
    m_statusText = (m_syncValid ? QStringLiteral("重同步测偏 0/%1") : QStringLiteral("授时测偏 0/%1"))
                       .arg(kSamplesPerRound);
    sendNextRequest();
}

void MagGloveTimeSync::clearRound()
{
    m_pendingSeq = 0;
    m_pendingT1 = 0;
    m_readbackSeq = 0;
    m_best = TimeSyncSample();
    m_validSamples = 0;
    m_requestsSent = 0;
    m_measuring = false;
    m_awaitingReadback = false;
    m_stepTimer->stop();
    m_replyTimer->stop();
}

quint32 MagGloveTimeSync::nextSeq()
{
    // Zero is skipped because m_pendingSeq == 0 means no request is outstanding.
    if (++m_seq == 0)
        ++m_seq;
    return m_seq;
}

bool MagGloveTimeSync::sendFrame(quint16 id, const QByteArray &payload)
{
    if (!m_hooks.portOpen())
        return false;
    const QByteArray frame = buildHostFrame(id, payload);
    const qint64 written = m_hooks.write(frame);
    if (written == frame.size())
        return true;
    m_hooks.log(
        QStringLiteral("时间同步发送失败 id=%1 written=%2/%3")
            .arg(QString::number(id), QString::number(qMax<qint64>(written, 0)), QString::number(frame.size())));
    return false;
}

void MagGloveTimeSync::scheduleStep(Step step)
{
    m_step = step;
    m_stepTimer->start();
}

void MagGloveTimeSync::armReplyTimeout()
{
    m_replyTimer->start();
}

// Only one request (or read-back query) is outstanding at a time; the timer
// runs for it and stops with its round.
void MagGloveTimeSync::replyTimedOut()
{
    // A timeout while measuring costs only that sample; a timeout while awaiting the read-back
    // fails the round.
    if (m_measuring && m_pendingSeq != 0)
        discardSample(QStringLiteral("10031响应超时 seq=%1").arg(m_pendingSeq));
    else if (m_awaitingReadback)
        failRound(QStringLiteral("10034回读超时 seq=%1").arg(m_readbackSeq));
}

void MagGloveTimeSync::startRetry(int delayMs)
{
    m_retryTimer->start(delayMs);
}

void MagGloveTimeSync::sendNextRequest()
{
    if (!m_measuring || m_pendingSeq != 0 || !m_hooks.portOpen())
        return;
    // With the request cap reached and too few valid samples, the round fails and reports the
    // valid count.
    if (m_requestsSent >= kMaxRequestsPerRound) {
        failRound(QStringLiteral("有效测偏样本不足 %1/%2")
                      .arg(QString::number(m_validSamples), QString::number(kSamplesPerRound)));
        return;
    }
    ++m_requestsSent;
    m_pendingSeq = nextSeq();
    m_pendingT1 = hostUtcMicroseconds();
    QByteArray payload;
    // Request payload of 16 bytes: two quint16 fields of 1, the sequence number and T1.
    append<quint16>(payload, 1);
    append<quint16>(payload, 1);
    append<quint32>(payload, m_pendingSeq);
    append<quint64>(payload, m_pendingT1);
    if (!sendFrame(StreamFrameId::TimeSyncMeasureRequest, payload)) {
        failRound(QStringLiteral("测偏请求发送失败"));
        return;
    }
    armReplyTimeout();
}

void MagGloveTimeSync::discardSample(const QString &reason)
{
    if (!m_measuring)
        return;
    // Clearing m_pendingSeq is what lets sendNextRequest send again when the step timer fires.
    m_pendingSeq = 0;
    m_pendingT1 = 0;
    m_replyTimer->stop();
    m_hooks.log(QStringLiteral("丢弃异常测偏样本：%1").arg(reason));
    scheduleStep(Step::NextRequest);
}

void MagGloveTimeSync::handleMeasureReply(const TimeSyncMeasureReply &reply)
{
    // T4 is read before any check so the checks are not counted in the round trip.
    const quint64 t4 = hostUtcMicroseconds();
    if (!m_measuring || m_pendingSeq == 0)
        return;
    // A reply with another sequence number, such as one to a discarded request, is logged and
    // ignored; the reply timer keeps running for the pending one.
    if (reply.seq != m_pendingSeq) { // still waiting for the request's own reply
        m_hooks.log(QStringLiteral("时间同步响应序号不匹配 rsp=%1 pending=%2")
                        .arg(QString::number(reply.seq), QString::number(m_pendingSeq)));
        return;
    }
    // A bad version or status, or a wrong T1 echo, fails the whole round rather than one sample.
    if (reply.version != 1 || reply.status != 0) {
        failRound(QStringLiteral("10031无效 version=%1 status=%2")
                      .arg(QString::number(reply.version), QString::number(reply.status)));
        return;
    }
    if (reply.t1Echo != m_pendingT1) {
        failRound(QStringLiteral("10031 T1回显不匹配"));
        return;
    }
    m_replyTimer->stop();
    const TimeSyncMeasurement m = measureTimeSync(m_pendingT1, reply.t2, reply.t3, t4);
    if (!m.timingValid) {
        discardSample(QStringLiteral("10031时序无效"));
        return;
    }
    // A negative round trip (the glove says it held the request longer than
    // the whole exchange took) is as implausible as a long one.
    if (m.rttUs > kMaxRttUs || m.rttUs < 0) {
        discardSample(QStringLiteral("10031 RTT无效 %1us").arg(m.rttUs));
        return;
    }
    // The first valid sample is always taken, and later ones only with a strictly lower RTT, so
    // ties keep the earlier sample. The quint32 cast is exact because 0 ≤ rtt ≤ kMaxRttUs here.
    if (m_validSamples == 0 || quint32(m.rttUs) < m_best.rttUs)
        m_best = TimeSyncSample{reply.seq, quint32(m.rttUs), m.offsetUs};
    ++m_validSamples;
    m_pendingSeq = 0;
    m_pendingT1 = 0;
    if (m_validSamples < kSamplesPerRound) {
        m_statusText =
            QStringLiteral("测偏 %1/%2").arg(QString::number(m_validSamples), QString::number(kSamplesPerRound));
        scheduleStep(Step::NextRequest);
        return;
    }
    // Set-offset payload: version fields, the best sample's sequence number and offset, the host
    // time now, its RTT, and a zero word.
    QByteArray payload;
    append<quint16>(payload, 1);
    append<quint16>(payload, 1);
    append<quint32>(payload, m_best.seq);
    append<qint64>(payload, m_best.offsetUs);
    append<quint64>(payload, hostUtcMicroseconds());
    append<quint32>(payload, m_best.rttUs);
    append<quint32>(payload, 0);
    if (!sendFrame(StreamFrameId::TimeSyncSetOffset, payload)) {
        failRound(QStringLiteral("10032 offset下发失败"));
        return;
    }
    // The phase changes only after the send succeeds; on failure, failRound's clearRound resets
    // both flags.
    m_measuring = false;
    m_readbackSeq = nextSeq();
    m_awaitingReadback = true;
    m_statusText = QStringLiteral("等待10034回读确认");
    // The read-back query goes out after a step delay rather than at once.
    scheduleStep(Step::ReadbackQuery);
    m_hooks.publish();
}

void MagGloveTimeSync::sendReadbackQuery()
{
    if (!m_awaitingReadback || !m_hooks.portOpen())
        return;
    QByteArray payload;
    append<quint16>(payload, 1);
    append<quint16>(payload, 0);
    append<quint32>(payload, m_readbackSeq);
    if (!sendFrame(StreamFrameId::TimeSyncReadbackQuery, payload)) {
        failRound(QStringLiteral("10033查询发送失败"));
        return;
    }
    armReplyTimeout();
}

void MagGloveTimeSync::handleReadback(const TimeSyncReadback &readback)
{
    const quint64 h = hostUtcMicroseconds();
    // A read-back with another sequence number is ignored silently, and the reply timer keeps
    // waiting.
    if (!m_awaitingReadback || readback.seq != m_readbackSeq)
        return;
    if (!timeSyncReadbackAccepted(readback, m_best, h)) {
        failRound(
            QStringLiteral("10034回读不一致 seq=%1 error=%2us")
                .arg(QString::number(readback.seq), QString::number(timeSyncReadbackError(readback.deviceTimeUs, h))));
        return;
    }
    // The sample and the elapsed time are taken before clearRound resets the round's fields.
    const TimeSyncSample best = m_best;
    const int nextRoundMs = timeSyncNextRoundDelayMs(m_roundClock.isValid(), m_roundClock.elapsed());
    clearRound();
    ++m_successCount;
    m_syncValid = true;
    // RTT is shown in whole milliseconds, truncated: 1999 µs shows as 1 ms.
    m_statusText = QStringLiteral("已授时 RTT=%1ms").arg(best.rttUs / 1000);
    startRetry(nextRoundMs);
    m_hooks.log(QStringLiteral("时间同步确认成功 offset=%1us RTT=%2us")
                    .arg(QString::number(best.offsetUs), QString::number(best.rttUs)));
    m_hooks.publish();
}

void MagGloveTimeSync::failRound(const QString &reason)
{
    ++m_failureCount;
    m_hooks.log(QStringLiteral("时间同步失败：%1").arg(reason));
    clearRound();
    m_statusText = m_syncValid ? QStringLiteral("重同步失败，1秒后重试") : QStringLiteral("授时失败，1秒后重试");
    startRetry(kRetryMs);
    m_hooks.publish();
}

void MagGloveTimeSync::checkFrameTime(quint64 timeUs)
{
    // Only a synchronised glove reporting a time below kLeastDeviceTimeUs counts as losing its
    // time. That cancels any round under way, including a resync, and retries after kRetryMs.
    if (!m_syncValid || timeUs >= kLeastDeviceTimeUs)
        return;
    m_syncValid = false;
    m_statusText = QStringLiteral("授时丢失，重试中");
    clearRound();
    startRetry(kRetryMs);
}
