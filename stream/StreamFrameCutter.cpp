#include "stream/StreamFrameCutter.h"

namespace {

Aa55FrameReader::Limits limitsWith(Aa55FrameReader::HeaderCheck headerCheck)
{
    Aa55FrameReader::Limits limits;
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

void StreamFrameCutter::reset()
{
    m_reader.clear();
    m_reader.resetCounts();
    m_rxBytes = 0;
}
