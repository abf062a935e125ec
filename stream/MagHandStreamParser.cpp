/*
 * Cuts each incoming chunk into CRC-checked frames through the cutter, whose header check is
 * magHandHeader, and sorts them by id into one feed result: MAG_HAND frames are decoded and
 * counted, while the two time-synchronisation replies are only decoded. countFrame keeps the
 * frame-counter loss and the timeMs intervals, stats() joins them with the cutter's link counts,
 * and reset() zeroes both, so every result carries the counts since the last reset.
 */
#include "stream/MagHandStreamParser.h"

namespace {

// Example: id 10031 with 48 bytes is rejected, id 5000 with 4096 bytes is skipped, and id 5000
// with 4097 bytes is rejected.
Aa55FrameReader::HeaderVerdict magHandHeader(quint16 id, int length)
{
    using Verdict = Aa55FrameReader::HeaderVerdict;
    int expected = -1;
    switch (id) {
    case StreamFrameId::MagHand: expected = kMagHandPayloadSize; break;
    case StreamFrameId::TimeSyncMeasureReply: expected = kTimeSyncMeasureReplySize; break;
    case StreamFrameId::TimeSyncReadback: expected = kTimeSyncReadbackSize; break;
    default:
        return length <= MagHandStreamParser::kMaxForeignPayload ? Verdict::Skip : Verdict::Reject;
    }
    return length == expected ? Verdict::Read : Verdict::Reject;
}

} // namespace

MagHandStreamParser::MagHandStreamParser()
    : m_cutter(&magHandHeader)
{
}

MagHandFeedResult MagHandStreamParser::feed(const QByteArray &chunk)
{
    MagHandFeedResult result;
    m_cutter.feed(chunk, [&](const Aa55Frame &frame) {
        switch (frame.command) {
        case StreamFrameId::MagHand: {
            MagHandFrame decoded = decodeMagHandFrame(frame.payload, frame.crc);
            countFrame(decoded);
            result.frames.append(std::move(decoded));
            break;
        }
        case StreamFrameId::TimeSyncMeasureReply:
            result.measureReplies.append(decodeTimeSyncMeasureReply(frame.payload));
            break;
        case StreamFrameId::TimeSyncReadback:
            result.readbacks.append(decodeTimeSyncReadback(frame.payload));
            // With MAG_HAND, MAG_HAND, read-back, MAG_HAND in one chunk, this records 2 for that
            // read-back.
            result.framesBeforeReadback.append(result.frames.size());
            break;
        default:
            break;
        }
    });
    // Taken once the whole chunk has been cut, so it includes every frame of this call.
    result.stats = stats();
    return result;
}

void MagHandStreamParser::countFrame(const MagHandFrame &frame)
{
    if (m_lastCntValid) {
        // A repeated counter adds nothing; one that steps back by k counts
        // as 65535 - k frames lost, as the wrap would.
        const quint16 step = quint16(frame.timeCnt - m_lastCnt);
        if (step > 1)
            m_packetLossCount += step - 1u;
    }
    // Intervals are taken from every frame, including one with a repeated counter.
    m_intervals.add(frame.timeMs);
    m_lastCnt = frame.timeCnt;
    m_lastCntValid = true;
    ++m_successCount;
}

void MagHandStreamParser::reset()
{
    m_cutter.reset();
    m_successCount = 0;
    m_packetLossCount = 0;
    m_lastCntValid = false;
    m_lastCnt = 0;
    m_intervals.reset();
}

MagHandStreamStats MagHandStreamParser::stats() const
{
    MagHandStreamStats s;
    m_cutter.fillLinkStats(m_successCount, &s);
    s.packetLossCount = m_packetLossCount;
    s.lastTimeValid = m_intervals.lastValid();
    s.lastTimeMs = m_intervals.last();
    s.lastCntValid = m_lastCntValid;
    s.lastCnt = m_lastCnt;
    s.intervalValid = m_intervals.intervalValid();
    s.minIntervalMs = m_intervals.minInterval();
    s.maxIntervalMs = m_intervals.maxInterval();
    return s;
}
