/*
 * Builds the frame reader the cutter wraps, then fills and resets the cutter's link counts.
 */
#include "stream/StreamFrameCutter.h"

namespace {

Aa55FrameReader::Limits limitsWith(Aa55FrameReader::HeaderCheck headerCheck)
{
    Aa55FrameReader::Limits limits;
    // The payload range spans the whole u16 length field, so whether a length fits is left to the
    // parser's header check alone.
    limits.minPayload = 0;
    limits.maxPayload = 0xFFFF;
    limits.crcStart = 1;
    limits.headerCheck = headerCheck;
    return limits;
}

} // namespace

StreamFrameCutter::StreamFrameCutter(Aa55FrameReader::HeaderCheck headerCheck)
    : m_reader(limitsWith(headerCheck))
{
}

QVariantMap linkStatsMap(const StreamLinkStats &stats)
{
    QVariantMap map;
    map.insert(QStringLiteral("rxBytes"), qulonglong(stats.rxBytes));
    map.insert(QStringLiteral("successCount"), qulonglong(stats.successCount));
    map.insert(QStringLiteral("crcFailCount"), qulonglong(stats.crcFailCount));
    map.insert(QStringLiteral("fieldErrorCount"), qulonglong(stats.fieldErrorCount));
    map.insert(QStringLiteral("resyncDropBytes"), qulonglong(stats.resyncDropBytes));
    return map;
}

void StreamFrameCutter::fillLinkStats(quint64 successCount, StreamLinkStats *stats) const
{
    stats->rxBytes = rxBytes();
    stats->successCount = successCount;
    stats->crcFailCount = crcFailCount();
    stats->fieldErrorCount = fieldErrorCount();
    stats->resyncDropBytes = resyncDropBytes();
}

void StreamFrameCutter::reset()
{
    // The byte count lives in the cutter, not the reader, so it is zeroed here separately, after
    // the reader's buffer and counts.
    m_reader.clear();
    m_reader.resetCounts();
    m_rxBytes = 0;
}
