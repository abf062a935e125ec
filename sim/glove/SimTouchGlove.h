#pragma once
// The touch-sensor side of the simulated main board: its five touch sensors
// stream beside the MAG_HAND frames, each sensor 25 frames a second, the
// sensors in turn (sensor 1, 2, .. 5, 1, ..), so a touch frame leaves every
// 8 ms and each sensor's frames are 40 ms apart.
//
// Frame 20001 + sensor index (0..4), 104 payload bytes, little-endian:
//   0   u32      time in ms since the glove started
//   4   96 x u8  cell values: a pressed spot that wanders over the sensor's
//                8 x 12 cells, on a low ripple (every frame its own values)
//   100 i16      reserved 1: the sensor's frame number (15 bits)
//   102 i16      reserved 2: -100 x (sensor index + 1)
//
// Switches (SimTouchGloveSettings) leave out one sensor, corrupt frames or
// send them with a wrong length. Use it on the simulator's thread
// (GloveSimThread::call).

#include "sim/glove/SimRole.h"
#include "sim/glove/SimStream.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class GloveSimulator;

struct SimTouchGloveSettings
{
    double rateHz = 125.0;    // touch frames a second, all sensors together
    bool streaming = true;    // false: the touch frames stop; the MAG_HAND stream goes on
    int missingSensor = -1;   // 0..4: that sensor sends nothing (its turn stays empty)
    int corruptFrames = 0;    // this many next frames carry a wrong CRC; -1: every one
    int wrongLengthFrames = 0; // this many next frames announce and carry 103 bytes; -1: every one
};

// One touch frame as it went out.
struct SimTouchSentFrame
{
    int sensor = 0; // index 0..4
    quint32 timeMs = 0;
    QByteArray payload; // the 104 bytes (the first 103 went out with a wrong length)
    bool corrupt = false;
    bool wrongLength = false;
};

class SimTouchGlove : public SimFeature, public SimStreamSource
{
public:
    static constexpr quint16 kFirstId = 20001;
    static constexpr int kSensors = 5;
    static constexpr int kCells = 96;
    static constexpr int kPayloadSize = 104;
    static constexpr int kKeptFrames = 40000; // the record of sent frames keeps the newest

    SimTouchGlove();

    SimTouchGloveSettings &settings() { return m_settings; }

    // The glove starts again: its clock and the sensors' turn from zero.
    void restart();

    // The payload of a sensor's frame number `number` at timeMs.
    static QByteArray payloadFor(int sensor, quint32 number, quint32 timeMs);

    const QList<SimTouchSentFrame> &sentFrames() const { return m_sent; }
    void clearSentFrames() { m_sent.clear(); }

    // SimStreamSource
    double rateHz() const override { return m_settings.rateHz; }
    QByteArray nextFrame(qint64 dueUs) override;
    // The sensors' turn goes on: the next frame is the next sensor's, its
    // frame number counted on.
    void frameLost(qint64 dueUs) override;

private:
    SimTouchGloveSettings m_settings;
    qint64 m_bootUs = 0; // SimClock time the glove's clock counts from
    quint64 m_turn = 0;  // the sensors' turns so far
    QList<SimTouchSentFrame> m_sent;
};

// Installed on every simulated glove.
void installTouchGlove(GloveSimulator &sim);
SimTouchGlove *touchGlove(GloveSimulator &sim);
// The main board's data stream carries the MAG_HAND frames and the touch
// frames side by side from now on; the board's application starts again
// (its clocks too).
void useTouchStream(GloveSimulator &sim);
