/*
 * A stream source that turns a running turn counter into touch frames. Each nextFrame takes the
 * next sensor in turn, builds its payload from that sensor's frame number and the due time since
 * boot, and wraps it in a device frame, applying the wrong-length and corrupt switches. Each frame
 * sent is recorded, and the record is capped at its newest entries. A skipped sensor and a lost
 * frame still use up a turn, so frame numbers count on past gaps. The free functions install the
 * source and rebuild the main board's stream list with it.
 */
#include "sim/glove/SimTouchGlove.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimWire.h"

#include <algorithm>

namespace {

constexpr int kColumns = 8;
constexpr int kRows = 12;
constexpr int kWrongLength = 103;

} // namespace

SimTouchGlove::SimTouchGlove()
    : m_bootUs(SimClock::nowUs())
{
}

void SimTouchGlove::restart()
{
    m_bootUs = SimClock::nowUs();
    m_turn = 0;
}

QByteArray SimTouchGlove::payloadFor(int sensor, quint32 number, quint32 timeMs)
{
    QByteArray payload = SimWire::le32(timeMs);
    // The spot moves one cell every few frames, each sensor on its own path.
    const int spotColumn = int((number / 3 + quint32(sensor) * 2) % kColumns);
    const int spotRow = int((number / 5 + quint32(sensor) * 3) % kRows);
    for (int cell = 0; cell < kCells; ++cell) {
        const int dx = cell % kColumns - spotColumn;
        const int dy = cell / kColumns - spotRow;
        // 250 at the centre, less 40 per unit of squared distance: 210 one cell away, 0 from a
        // squared distance of 7 on. The ripple adds 0..12, capped at 255.
        const int spot = std::max(0, 250 - 40 * (dx * dx + dy * dy));
        const int ripple = int((number + quint32(cell) * 7 + quint32(sensor) * 11) % 13);
        payload.append(char(std::min(255, spot + ripple)));
    }
    // Kept to 15 bits, so it wraps after 32768 frames of one sensor.
    payload += SimWire::le16(quint16(number & 0x7FFF));
    payload += SimWire::le16(quint16(qint16(-100 * (sensor + 1))));
    return payload;
}

QByteArray SimTouchGlove::nextFrame(qint64 dueUs)
{
    if (!m_settings.streaming)
        return {};
    // Example: turn 7 is sensor 2's frame number 1; a sensor's number goes up only after all five
    // sensors have had a turn.
    const int sensor = int(m_turn % kSensors);
    const auto number = quint32(m_turn / kSensors);
    ++m_turn;
    if (sensor == m_settings.missingSensor)
        return {};
    SimTouchSentFrame sent;
    sent.sensor = sensor;
    // The due time since boot, not the send time, truncated to whole ms.
    sent.timeMs = quint32(quint64(dueUs - m_bootUs) / 1000u);
    sent.payload = payloadFor(sensor, number, sent.timeMs);
    sent.wrongLength = consume(m_settings.wrongLengthFrames);
    QByteArray frame = SimWire::deviceFrame(quint16(kFirstId + sensor),
                                            sent.wrongLength ? sent.payload.left(kWrongLength) : sent.payload);
    sent.corrupt = consume(m_settings.corruptFrames);
    // The last byte belongs to the CRC, so header and payload stay intact while the CRC fails.
    if (sent.corrupt)
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
    m_sent.append(sent);
    if (m_sent.size() > kKeptFrames)
        m_sent.remove(0, m_sent.size() - kKeptFrames);
    return frame;
}

void SimTouchGlove::frameLost(qint64)
{
    // A stopped stream counts nothing, as nextFrame would not have.
    if (m_settings.streaming)
        ++m_turn;
}

void installTouchGlove(GloveSimulator &sim)
{
    sim.addFeature(GloveSimulator::kMainBoard, std::make_shared<SimTouchGlove>());
}

SimTouchGlove *touchGlove(GloveSimulator &sim)
{
    return sim.feature<SimTouchGlove>().get();
}

void useTouchStream(GloveSimulator &sim)
{
    // The glove starts again with both streams, each clock from zero.
    auto mag = sim.feature<SimMagGlove>();
    auto touch = sim.feature<SimTouchGlove>();
    // Rebuilt rather than appended to, so each present source is in the list once however often
    // this runs.
    sim.mainBoard().streamSources.clear();
    if (mag) {
        mag->loseClock();
        sim.mainBoard().streamSources.append(mag);
    }
    if (touch) {
        touch->restart();
        sim.mainBoard().streamSources.append(touch);
    }
    sim.powerCycle();
}
