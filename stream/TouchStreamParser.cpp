/*
 * Decodes touch-sensor frames from the frames a StreamFrameCutter cuts out of the serial bytes,
 * and keeps the parser's own counts beside the cutter's link statistics. The header callback
 * decides each frame: a touch id with a 104-byte payload is read, another id of up to 4096 bytes
 * is skipped, and anything else is rejected. feed decodes each frame it reads and updates that
 * sensor's interval tracker, the last device time and the success count, then returns the frames
 * together with a statistics snapshot. reset clears the cutter and every count together.
 */
#include "stream/TouchStreamParser.h"

#include <QtEndian>

namespace {

// The cells follow the u32 device time; the reserved values start at 100 = 4 + 96 cells.
constexpr int kCellOffset = 4;
constexpr int kReservedOffset = 100;

bool isTouchId(quint16 id)
{
    return id >= TouchFrameId::First && id <= TouchFrameId::Last;
}

Aa55FrameReader::HeaderVerdict touchHeader(quint16 id, int length)
{
    using Verdict = Aa55FrameReader::HeaderVerdict;
    if (isTouchId(id))
        return length == kTouchPayloadSize ? Verdict::Read : Verdict::Reject;
    return length <= TouchStreamParser::kMaxForeignPayload ? Verdict::Skip : Verdict::Reject;
}

} // namespace

TouchFrame decodeTouchFrame(quint16 id, const QByteArray &payload, quint32 receivedCrc)
{
    const auto *d = reinterpret_cast<const uchar *>(payload.constData());
    TouchFrame frame;
    frame.id = id;
    // The header check reads only ids 20001..20005, so the index stays within 0..4 and is valid
    // for m_intervals; for example, id 20003 gives index 2.
    frame.sensorIndex = int(id) - int(TouchFrameId::First);
    frame.timeMs = qFromLittleEndian<quint32>(d);
    for (int i = 0; i < kTouchCellCount; ++i)
        frame.values[size_t(i)] = d[kCellOffset + i];
    frame.reserved[0] = qFromLittleEndian<qint16>(d + kReservedOffset);
    frame.reserved[1] = qFromLittleEndian<qint16>(d + kReservedOffset + 2);
    frame.crc = receivedCrc;
    return frame;
}

TouchStreamParser::TouchStreamParser()
    : m_cutter(&touchHeader)
{
}

TouchFeedResult TouchStreamParser::feed(const QByteArray &chunk)
{
    TouchFeedResult result;
    m_cutter.feed(chunk, [&](const Aa55Frame &frame) {
        TouchFrame decoded = decodeTouchFrame(frame.command, frame.payload, frame.crc);
        countFrame(decoded);
        result.frames.append(decoded);
    });
    result.stats = stats();
    return result;
}

void TouchStreamParser::countFrame(const TouchFrame &frame)
{
    m_intervals[size_t(frame.sensorIndex)].add(frame.timeMs);
    m_lastTimeMs = frame.timeMs;
    m_lastTimeValid = true;
    ++m_successCount;
}

void TouchStreamParser::reset()
{
    m_cutter.reset();
    m_successCount = 0;
    m_lastTimeValid = false;
    m_lastTimeMs = 0;
    for (WrappingIntervals &sensor : m_intervals)
        sensor.reset();
}

TouchStreamStats TouchStreamParser::stats() const
{
    TouchStreamStats s;
    m_cutter.fillLinkStats(m_successCount, &s);
    s.lastTimeValid = m_lastTimeValid;
    s.lastTimeMs = m_lastTimeMs;
    for (const WrappingIntervals &sensor : m_intervals) {
        if (!sensor.intervalValid())
            continue;
        // The first sensor with a valid interval seeds both bounds, and later sensors only widen
        // them. For example, sensors with 10..12 ms and 9..15 ms give 9..15 ms; sensors with no
        // interval yet are ignored.
        s.minIntervalMs = s.intervalValid ? qMin(s.minIntervalMs, sensor.minInterval()) : sensor.minInterval();
        s.maxIntervalMs = s.intervalValid ? qMax(s.maxIntervalMs, sensor.maxInterval()) : sensor.maxInterval();
        s.intervalValid = true;
    }
    return s;
}
