#pragma once
// The magnetic-tracking side of the simulated main board: its MAG_HAND
// stream and the time synchronisation it answers.
//
// The stream: frame 10002 with 224 payload bytes at 120 frames a second.
// Payload: u32 device time in ms since the glove started, u16 frame counter,
// 54 voltages and 49 IMU values (16-bit, made from the counter so a test can
// tell every frame apart), then a 12-byte tail in one of two forms:
// time-stamped (u64 UTC time in microseconds from the glove's clock, two
// 16-bit reserved values) or with counters (battery in mV, five per-finger
// update counters).
//
// The glove's clock counts microseconds since the glove started until the
// host downloads an offset; from then on it reads the host's UTC time.
// Time synchronisation, the glove's side (55 AA frames from the host, AA 55
// answers; little-endian):
//   10030 (16 bytes: u16 1, u16 1, u32 seq, u64 t1) is answered by 10031
//         (32 bytes: u16 version 1, u16 status 0, u32 seq, u64 t1 echoed,
//         u64 t2 = glove time on receipt, u64 t3 = glove time on sending);
//   10032 (32 bytes: u16 1, u16 1, u32 seq, i64 offset, u64 host time,
//         u32 rtt, u32 0) moves the clock by the offset; no answer;
//   10033 (8 bytes: u16 1, u16 0, u32 seq) is answered by 10034 (48 bytes:
//         u16 version 1, u16 status 0, u32 seq, u16 flag 1 once the clock was
//         set, 2 bytes 0, i64 offset echoed, u64 host time of the 10032,
//         u32 rtt echoed, u64 glove time when the offset was applied, u64
//         glove time now).
//
// Switches make each part fail (SimMagGloveSettings). Use it on the
// simulator's thread (GloveSimThread::call).
//
// A glove may still hold frames it stamped before it took a new offset when
// it answers the read-back: with framesBeforeReadback set, the next read-back
// answer waits for that many more frames of the stream, stamped by the clock
// without the last offset, and goes out right behind them in one write. A
// program then reads the older frames and the read-back that confirms the new
// time in one chunk, however long a busy machine held the glove meanwhile.

#include "sim/glove/SimRole.h"
#include "sim/glove/SimStream.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class GloveSimulator;

enum class SimMagTail { TimeStamped, Counters };

enum class SimTimeSyncFault {
    None,
    NoMeasureReplies, // 10030 goes unanswered
    NoReadback,       // 10033 goes unanswered
    ReadbackTimeOff,  // the read-back's glove time is readbackTimeOffUs off
    ReadbackEchoWrong,// the read-back echoes an offset one microsecond off the downloaded one
    MeasureRefused,   // 10031 carries status 1
    T1EchoWrong,      // 10031 echoes another host time than the request's
    TimesReversed,    // 10031 says it was sent before it was received (t3 < t2)
    StrayReplies,     // each 10031 follows a reply with another seq
};

struct SimMagGloveSettings
{
    double rateHz = 120.0;
    SimMagTail tail = SimMagTail::TimeStamped;
    bool streaming = true;     // false: the MAG_HAND stream stops; the board answers on
    int corruptFrames = 0;     // this many next frames carry a wrong CRC; -1: every one
    int counterStepBack = 0;   // the next frame's counter steps back by this many (once)
    SimTimeSyncFault timeSyncFault = SimTimeSyncFault::None;
    qint64 readbackTimeOffUs = 5000000;
    int framesBeforeReadback = 0; // see above; taken by the next read-back query (once)
    quint16 batteryMv = 3987;  // counter tail
};

// One MAG_HAND frame as it went out.
struct SimMagSentFrame
{
    quint16 timeCnt = 0;
    quint32 timeMs = 0;
    quint64 timeUs = 0;   // what the time-stamped tail carried
    QByteArray payload;   // the 224 bytes
    bool corrupt = false; // sent with a wrong CRC
};

class SimMagGlove : public SimFeature, public SimStreamSource
{
public:
    static constexpr quint16 kMagHand = 10002;
    static constexpr int kPayloadSize = 224;
    static constexpr int kKeptFrames = 40000; // the record of sent frames keeps the newest

    SimMagGlove();

    SimMagGloveSettings &settings() { return m_settings; }

    // The glove's clock at a SimClock time.
    quint64 deviceTimeUs(qint64 simUs) const;
    bool clockSet() const { return m_clockSet; }
    // The glove forgets the host's time (a brown-out of its clock): it counts
    // from its start again until the next offset.
    void loseClock();

    // The payload of frame `counter` due at dueUs (the values are the
    // counter's; the tail by the settings, stamped by the glove's clock less
    // clockBackUs).
    QByteArray payloadFor(quint16 counter, qint64 dueUs, qint64 clockBackUs = 0) const;

    const QList<SimMagSentFrame> &sentFrames() const { return m_sent; }
    void clearSentFrames() { m_sent.clear(); }

    // Time synchronisation as the glove saw it.
    int measureRequests() const { return m_measureRequests; }
    int offsetsApplied() const { return m_offsetsApplied; }
    int readbackQueries() const { return m_readbackQueries; }
    qint64 lastOffsetUs() const { return m_lastOffsetUs; }

    // SimStreamSource
    double rateHz() const override { return m_settings.rateHz; }
    QByteArray nextFrame(qint64 dueUs) override;
    // Its frame counter goes on, as the board's sample counter does.
    void frameLost(qint64 dueUs) override;

    // SimFeature: the time-synchronisation frames.
    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    void answerMeasure(SimRole &app, const SimWire::HostUnit &unit);
    void applyOffset(const SimWire::HostUnit &unit);
    void answerReadback(SimRole &app, const SimWire::HostUnit &unit);
    QByteArray readbackAnswer(quint32 seq) const;
    // The frames kept for the read-back, then its answer, in one write.
    void sendKeptFramesAndReadback();
    void forgetKeptFrames();

    SimMagGloveSettings m_settings;
    qint64 m_bootUs = 0;        // SimClock time the glove's clock counts from
    qint64 m_offsetUs = 0;      // added to it once the host set the clock
    bool m_clockSet = false;
    quint16 m_counter = 0;
    QList<SimMagSentFrame> m_sent;

    int m_measureRequests = 0;
    int m_offsetsApplied = 0;
    int m_readbackQueries = 0;
    qint64 m_lastOffsetUs = 0;
    quint64 m_lastOffsetHostUs = 0;
    quint32 m_lastRttUs = 0;
    quint64 m_appliedAtUs = 0;

    // Frames kept back for a read-back's answer (see above).
    int m_oldStampsDue = 0;        // frames still to come before the answer
    QByteArray m_kept;             // those that came, in order
    GloveSimulator *m_answerTo = nullptr;
    bool m_answerOwed = false;     // false: the query goes unanswered (NoReadback)
    quint32 m_answerSeq = 0;
};

// Installed on every simulated glove (the time-synchronisation answers).
void installMagGlove(GloveSimulator &sim);
SimMagGlove *magGlove(GloveSimulator &sim);
// The main board's data stream carries the MAG_HAND frames in the given
// tail form from now on; the board's application starts again (its clock too).
void useMagHandStream(GloveSimulator &sim, SimMagTail tail = SimMagTail::TimeStamped);
