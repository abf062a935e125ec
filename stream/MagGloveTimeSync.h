#pragma once
// Keeps the magnetic-tracking glove's clock on the host's UTC clock while its
// port is open, so every MAG_HAND frame carries a UTC time stamp.
//
// A round: up to 10 measurement requests (10030, 20 ms apart, each answered
// by 10031 within 1000 ms) until 5 valid samples are in; the sample with the
// shortest round trip is downloaded (10032) and read back (10033, answered by
// 10034 within 1000 ms). A read-back that agrees confirms the round and the
// next one starts about 30 s after this one started; a failed round is
// counted, logged and retried 1 s later. A synchronised glove stays marked
// synchronised through a failed resynchronisation, but a MAG_HAND frame
// without a plausible UTC time (the glove lost its clock) clears the mark
// and starts again 1 s later.
//
// Host time is the system clock in microseconds since the Unix epoch (UTC),
// read at the moment of use. Lives in the thread of the worker that owns it;
// its steps and time-outs are single-shot timers of that thread, stopped
// whenever a round ends.

#include "stream/StreamFrames.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

struct TimeSyncSample
{
    quint32 seq = 0;
    quint32 rttUs = 0;
    qint64 offsetUs = 0; // host minus glove
};

// The arithmetic of one exchange, with t1 the request's host send time, t2
// and t3 the glove's receive and send times and t4 the reply's host arrival:
// rtt = (t4 - t1) - (t3 - t2), offset = ((t1 - t2) + (t4 - t3)) / 2 (signed,
// truncated toward zero).
struct TimeSyncMeasurement
{
    bool timingValid = false; // t3 >= t2, t4 >= t1, and every difference fits in qint64
    qint64 rttUs = 0;
    qint64 offsetUs = 0;
};
TimeSyncMeasurement measureTimeSync(quint64 t1, quint64 t2, quint64 t3, quint64 t4);

namespace TimeSyncLimits {
constexpr int kSamplesPerRound = 5;
constexpr int kMaxRequestsPerRound = 10;
constexpr qint64 kMaxRttUs = 1000000;        // a valid sample's round trip is at most this
constexpr int kReplyTimeoutMs = 1000;
constexpr int kStepMs = 20;                  // between the exchanges of a round
constexpr int kResyncPeriodMs = 30000;
constexpr int kRetryMs = 1000;
constexpr quint64 kLeastDeviceTimeUs = 1700000000000000ULL; // below it the glove has no UTC time
constexpr quint64 kMaxReadbackErrorUs = 1000000;            // read-back time against the host clock
} // namespace TimeSyncLimits

// |deviceTimeUs - hostTimeUs|
quint64 timeSyncReadbackError(quint64 deviceTimeUs, quint64 hostTimeUs);
// Whether a read-back confirms the downloaded sample, at host time hostTimeUs.
bool timeSyncReadbackAccepted(const TimeSyncReadback &readback, const TimeSyncSample &best, quint64 hostTimeUs);
// Delay before the next round once one is confirmed: the rest of the 30 s
// period since the round started, at least the 1 s retry; the whole period
// when the round's start is not known.
int timeSyncNextRoundDelayMs(bool roundClockValid, qint64 roundElapsedMs);

// The system clock, microseconds since the Unix epoch.
quint64 hostUtcMicroseconds();

class MagGloveTimeSync : public QObject
{
public:
    struct Hooks
    {
        std::function<bool()> portOpen;
        // Writes a frame to the port and returns the bytes it took (-1 on an
        // error); flushes the port when it took them all.
        std::function<qint64(const QByteArray &frame)> write;
        std::function<void(const QString &message)> log;
        std::function<void()> publish;
    };

    MagGloveTimeSync(Hooks hooks, QObject *parent);

    bool syncValid() const { return m_syncValid; }
    QString statusText() const { return m_statusText; }
    quint32 successCount() const { return m_successCount; }
    quint32 failureCount() const { return m_failureCount; }

    // A port has opened: everything cleared (both counters too), "授时中...",
    // then the first round at once.
    void startAfterOpen();
    // The port has closed or its device has gone: no round, not synchronised, "未授时"; the counters stay.
    void stopAfterClose();
    // Starts a round when the port is open and none is measuring (also the retry's target).
    void startRound();

    void handleMeasureReply(const TimeSyncMeasureReply &reply);
    void handleReadback(const TimeSyncReadback &readback);
    // Every MAG_HAND frame: a synchronised glove whose frame has no UTC time lost its clock.
    void checkFrameTime(quint64 timeUs);

private:
    void clearRound();
    void sendNextRequest();
    void sendReadbackQuery();
    void discardSample(const QString &reason);
    void failRound(const QString &reason);
    // What the step timer does when it fires.
    enum class Step { None, NextRequest, ReadbackQuery };
    void scheduleStep(Step step);
    void armReplyTimeout();
    void replyTimedOut();
    void startRetry(int delayMs);
    bool sendFrame(quint16 id, const QByteArray &payload);
    quint32 nextSeq();

    Hooks m_hooks;
    QTimer *m_retryTimer = nullptr;
    QTimer *m_stepTimer = nullptr;  // the 20 ms between exchanges
    QTimer *m_replyTimer = nullptr; // the wait for 10031 or 10034
    Step m_step = Step::None;
    QElapsedTimer m_roundClock;

    quint32 m_seq = 0; // never reset: a late answer of an old round never matches
    quint32 m_pendingSeq = 0;
    quint64 m_pendingT1 = 0;
    quint32 m_readbackSeq = 0;
    TimeSyncSample m_best;
    int m_validSamples = 0;
    int m_requestsSent = 0;
    bool m_measuring = false;
    bool m_awaitingReadback = false;

    bool m_syncValid = false;
    QString m_statusText = QStringLiteral("未授时");
    quint32 m_successCount = 0;
    quint32 m_failureCount = 0;
};
