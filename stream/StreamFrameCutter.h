#pragma once
// What every parser of the glove's stream frames shares: the AA 55 frame
// reader with the parser's own verdict on each header (its frames are read
// and CRC-checked, other frames of the stream passed over, wrong headers
// counted), and the link counts every parser reports: bytes received, CRC
// failures, field errors (wrong headers) and bytes dropped while hunting for
// a frame start. A frame may span any number of chunks.
//
// Plain value objects, used on their owner's thread only.

#include "link/Aa55FrameReader.h"

#include <QByteArray>
#include <QVariantMap>
#include <QtGlobal>

// The link counts of one parser since its last reset, with the parser's own
// count of good frames; each parser's statistics extend it.
struct StreamLinkStats
{
    quint64 rxBytes = 0;
    quint64 successCount = 0;
    quint64 crcFailCount = 0;
    quint64 fieldErrorCount = 0;
    quint64 resyncDropBytes = 0;
};

// The link counts under the keys every statistics map of a stream shares
// ("rxBytes", "successCount", "crcFailCount", "fieldErrorCount",
// "resyncDropBytes"), each as qulonglong; the caller adds its own keys.
QVariantMap linkStatsMap(const StreamLinkStats &stats);

class StreamFrameCutter
{
public:
    explicit StreamFrameCutter(Aa55FrameReader::HeaderCheck headerCheck);

    // Takes every byte of the chunk; calls onFrame(const Aa55Frame &) for
    // each whole frame of the parser's with a matching CRC, in order.
    template <typename OnFrame>
    void feed(const QByteArray &chunk, OnFrame &&onFrame)
    {
        m_rxBytes += quint64(chunk.size());
        m_reader.append(chunk);
        while (m_reader.next(&m_frame))
            onFrame(static_cast<const Aa55Frame &>(m_frame));
    }

    // Forgets a partial frame and zeroes every count.
    void reset();

    quint64 rxBytes() const { return m_rxBytes; }
    quint64 crcFailCount() const { return m_reader.crcFailures(); }
    quint64 fieldErrorCount() const { return m_reader.rejectedHeaders(); }
    quint64 resyncDropBytes() const { return m_reader.resyncBytes(); }

    // Fills the link counts of stats; the parser gives its good frames.
    void fillLinkStats(quint64 successCount, StreamLinkStats *stats) const;

private:
    Aa55FrameReader m_reader;
    Aa55Frame m_frame;
    quint64 m_rxBytes = 0;
};

// Intervals between time stamps of a clock that wraps at 2^32: the first
// stamp sets nothing, each later one gives (stamp - previous) modulo 2^32,
// the first of those sets the minimum and the maximum, later ones widen them.
class WrappingIntervals
{
public:
    void add(quint32 stamp)
    {
        if (m_lastValid) {
            const quint32 interval = stamp - m_last;
            if (!m_intervalValid) {
                m_min = m_max = interval;
                m_intervalValid = true;
            } else {
                m_min = qMin(m_min, interval);
                m_max = qMax(m_max, interval);
            }
        }
        m_last = stamp;
        m_lastValid = true;
    }
    void reset() { *this = WrappingIntervals(); }

    bool lastValid() const { return m_lastValid; }
    quint32 last() const { return m_last; }
    bool intervalValid() const { return m_intervalValid; }
    quint32 minInterval() const { return m_min; }
    quint32 maxInterval() const { return m_max; }

private:
    bool m_lastValid = false;
    quint32 m_last = 0;
    bool m_intervalValid = false;
    quint32 m_min = 0;
    quint32 m_max = 0;
};
