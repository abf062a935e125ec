/*
 * Cuts Bluetooth LE notification bytes into AA 55 data frames through StreamFrameCutter and
 * decodes each one. Every decoded frame is counted as a success and its time stamp is fed to the
 * interval tracker; stats() merges both with the cutter's link counts.
 */
#include "stream/BleDataStreamParser.h"

#include <QtEndian>

namespace {

constexpr int kTimeSize = 4;

Aa55FrameReader::HeaderVerdict bleHeader(quint16, int length)
{
    using Verdict = Aa55FrameReader::HeaderVerdict;
    // Accepts any id; only the length decides whether the frame is read or rejected.
    return length >= 1 && length <= BleDataStreamParser::kMaxPayload ? Verdict::Read : Verdict::Reject;
}

} // namespace

BleDataFrame decodeBleDataFrame(quint16 id, const QByteArray &payload, quint32 receivedCrc)
{
    const auto *d = reinterpret_cast<const uchar *>(payload.constData());
    const int length = int(payload.size());
    BleDataFrame frame;
    frame.id = id;
    frame.length = quint16(length);
    frame.crc = receivedCrc;
    if (length < kTimeSize)
        return frame;
    frame.timeUs = qFromLittleEndian<quint32>(d);
    // A 9-byte payload gives (9 - 4) / 2 = 2 values and leaves the odd last byte out.
    const int count = (length - kTimeSize) / 2;
    frame.values.reserve(count);
    for (int i = 0; i < count; ++i)
        frame.values.append(qFromLittleEndian<quint16>(d + kTimeSize + 2 * i));
    return frame;
}

BleDataStreamParser::BleDataStreamParser()
    : m_cutter(&bleHeader)
{
}

BleDataFeedResult BleDataStreamParser::feed(const QByteArray &chunk)
{
    BleDataFeedResult result;
    m_cutter.feed(chunk, [&](const Aa55Frame &frame) {
        BleDataFrame decoded = decodeBleDataFrame(frame.command, frame.payload, frame.crc);
        // Frames shorter than 4 bytes still add their timeUs, which is 0 in that case.
        m_intervals.add(decoded.timeUs);
        ++m_successCount;
        result.frames.append(std::move(decoded));
    });
    result.stats = stats();
    return result;
}

void BleDataStreamParser::reset()
{
    m_cutter.reset();
    m_successCount = 0;
    m_intervals.reset();
}

BleDataStreamStats BleDataStreamParser::stats() const
{
    BleDataStreamStats s;
    m_cutter.fillLinkStats(m_successCount, &s);
    s.lastTimeValid = m_intervals.lastValid();
    s.lastTimeUs = m_intervals.last();
    s.intervalValid = m_intervals.intervalValid();
    s.minIntervalUs = m_intervals.minInterval();
    s.maxIntervalUs = m_intervals.maxInterval();
    return s;
}
