#pragma once
// The coil front end of the simulated main board as its ADC wire-status
// monitor sees it: the raw ADC stream of one finger, the MAG_HAND voltage
// stream with the five fingers' update counters, the ADC parameter list and
// the ADC gain.
//
// AT lines it answers (each with "\r\nOK\r\n" unless said otherwise):
//   AT+STREAM_MODE=60000..60004  raw frames of finger 0..4 at rawRateHz:
//                                id 60000 + finger, 4836 payload bytes: per
//                                transmit axis x, y, z a block of 1600 bytes
//                                (400 filler bytes, 100 i16 Tx samples (ten
//                                times the value), 100 each of Rx0, Rx1, Rx2,
//                                400 filler bytes), then nine f32 voltages
//   AT+STREAM_MODE=10000         MAG_HAND frames (10002, 224 bytes) at
//                                magRateHz with the counter tail
//   (both also reach the main board, which answers them and starts its
//   stream again for the new mode)
//   AT+UART4=NO / AT+UART4=YES   the modules' data stops / flows again (a
//                                new stream mode or AT+UART3=YES lets it flow too)
//   AT+UART3=YES                 (answered by the board's device-information side)
//   AT+GAIN=<n>                  n one of 0, 1, 2, 5, 10, 20, 50, 100; else "\r\nERROR\r\n"
//   AT+GAIN?                     "\r\n+GAIN:<n>\r\n\r\nOK\r\n"
//   AT+PCONFIG                   the parameter list: frame 61000 of n f32
// Answers are replies (the simulator's reply faults apply); frames of the
// streams are not. Whatever the board is in the middle of sending (the rest
// of a split frame or gain answer) leaves before its next answer. Every value of a frame comes from its
// frame number, so a test can tell each one apart; sentFrames() keeps what
// went out.
//
// Use it on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"
#include "sim/glove/SimStream.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class GloveSimulator;

struct SimAdcSettings
{
    double rawRateHz = 20.0;           // frames a second; 0: none
    double magRateHz = 120.0;
    int gain = 20;                     // what AT+GAIN? reports
    bool answersGain = true;           // false: AT+GAIN lines go unanswered
    QList<float> params{1.5f, -2.25f, 100.0f, 0.125f, 3.0e-3f, 42.0f};
    int splitGainReplyAt = -1;         // the answer to AT+GAIN? leaves in two parts, cut after
    int splitGainGapMs = 40;           // this many bytes, the second this much later (or before
                                       // the answer to an AT line that comes first)
    int splitFramesAt = -1;            // each stream frame is cut after this many bytes; the
                                       // rest leaves with the next frame's first part, or
                                       // before the answer to an AT line that comes first
                                       // (the frame after an AT line leaves whole)
    int corruptFrames = 0;             // this many next stream frames carry a wrong CRC
    int stalledFinger = -1;            // this finger's update counter stays still (0..4)
    int repeatMagFrames = 0;           // this many next MAG_HAND frames are sent twice
    quint16 fingerCounterStart = 0;    // the update counters' first value
};

struct SimAdcSentFrame
{
    quint16 id = 0;
    QByteArray payload;
    bool corrupt = false;
};

class SimAdcGlove : public SimFeature, public SimStreamSource
{
public:
    static constexpr quint16 kRawFirst = 60000;
    static constexpr quint16 kParamList = 61000;
    static constexpr quint16 kMagHand = 10002;
    static constexpr int kRawPayloadSize = 4836;
    static constexpr int kKeptFrames = 4000; // the record of sent frames keeps the newest

    explicit SimAdcGlove(GloveSimulator &sim);

    SimAdcSettings &settings() { return m_settings; }
    int streamMode() const { return m_mode; }
    bool modulesFlowing() const { return m_uart4; }

    // The payload of raw frame number n of a finger.
    QByteArray rawPayload(int finger, quint32 n) const;

    const QList<SimAdcSentFrame> &sentFrames() const { return m_sent; }
    quint64 sentFrameCount() const { return m_sentCount; } // every one since the glove started
    void clearSentFrames() { m_sent.clear(); }

    // SimStreamSource
    double rateHz() const override;
    QByteArray nextFrame(qint64 dueUs) override;
    // The frame number (raw) or the frame and finger counters (MAG_HAND) go
    // on, as the board's do for a frame it made and could not send.
    void frameLost(qint64 dueUs) override;

    // SimFeature
    bool onAtLine(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    // The board makes its next frame in its stream mode: its counters step,
    // and *payload (when given) receives the frame's payload. Its id; 0 when
    // it makes none (modules stopped, a rate of 0, no stream mode chosen).
    quint16 makeFrame(qint64 dueUs, QByteArray *payload);
    // A MAG_HAND payload of that counter, with the finger counters as they stand.
    QByteArray magPayload(quint16 counter, qint64 dueUs) const;
    QByteArray send(quint16 id, const QByteArray &payload);

    GloveSimulator &m_sim;
    SimAdcSettings m_settings;
    int m_mode = 0;
    bool m_uart4 = true;
    quint32 m_rawNumber = 0;
    quint16 m_magCounter = 0;
    quint16 m_fingerCounters[5] = {};
    void finishSending(SimRole &app);

    QByteArray m_pendingTail; // the rest of a split frame
    QByteArray m_pendingReplyRest; // the rest of a split gain answer
    quint64 m_replyRests = 0;      // split gain answers so far
    bool m_answering = false; // an AT line came since the last frame
    QList<SimAdcSentFrame> m_sent;
    quint64 m_sentCount = 0;
};

// The main board's data stream carries the ADC streams from now on (nothing
// until the host selects a stream mode); the board's application starts again.
void useAdcStreams(GloveSimulator &sim);
SimAdcGlove *adcGlove(GloveSimulator &sim);
