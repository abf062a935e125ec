/*
 * Cuts frames out of a growing byte buffer. Each frame is the marker AA 55, a little-endian 16-bit
 * command and length, the payload, and a little-endian CRC-32 over everything before it. append
 * adds bytes and next returns one verified frame at a time. A bad marker, header or CRC costs
 * exactly one dropped byte, so the scan resynchronises on the next possible marker. m_pos marks
 * the bytes already consumed, and compact removes them lazily on the next append. Once the input
 * is marked finished, an incomplete tail is dropped instead of waited for.
 */
#include "link/Aa55FrameReader.h"

#include "link/Crc32.h"

#include <QtEndian>

#include <cstring>

namespace {
constexpr int kHeaderSize = 6; // AA 55, command, length
constexpr int kCrcSize = 4;
constexpr char kMarker0 = char(0xAA);
constexpr char kMarker1 = char(0x55);
} // namespace

Aa55FrameReader::Aa55FrameReader()
    : Aa55FrameReader(Limits())
{
}

Aa55FrameReader::Aa55FrameReader(const Limits &limits)
    : m_limits(limits)
{
}

void Aa55FrameReader::append(const QByteArray &bytes)
{
    append(bytes.constData(), int(bytes.size()));
}

void Aa55FrameReader::append(const char *data, int size)
{
    if (size <= 0)
        return;
    // Compacting first keeps consumed bytes from piling up in front of the new ones.
    compact();
    m_buffer.append(data, size);
}

bool Aa55FrameReader::isMarker(char first, char second) const
{
    return (first == kMarker0 && second == kMarker1)
           || (m_limits.swappedMarker && first == kMarker1 && second == kMarker0);
}

int Aa55FrameReader::nextStart(const char *begin, int available) const
{
    if (!m_limits.swappedMarker) {
        const void *hit = std::memchr(begin, quint8(kMarker0), size_t(available));
        return hit ? int(static_cast<const char *>(hit) - begin) : -1;
    }
    for (int i = 0; i < available; ++i) {
        if (begin[i] == kMarker0 || begin[i] == kMarker1)
            return i;
    }
    return -1;
}

bool Aa55FrameReader::next(Aa55Frame *frame)
{
    for (;;) {
        const int available = bufferedBytes();
        if (available < 2) {
            // With the input finished, a single leftover byte can never become a frame, so it
            // counts as resync.
            if (m_finished && available > 0)
                drop(available);
            return false;
        }
        const char *begin = m_buffer.constData() + m_pos;
        // Look for a marker; a lone first byte at the very end may begin one.
        const int start = nextStart(begin, available);
        if (start < 0) {
            drop(available);
            return false;
        }
        if (start > 0) {
            drop(start);
            continue;
        }
        // The first byte is a marker byte but the pair is not a marker: only that byte goes, so a
        // marker starting at the second byte is still found.
        if (!isMarker(begin[0], begin[1])) {
            drop(1);
            continue;
        }
        // An incomplete header waits for more bytes unless the input is finished, in which case
        // its first byte is dropped.
        if (available < kHeaderSize) {
            if (!m_finished)
                return false;
            drop(1);
            continue;
        }
        const auto *d = reinterpret_cast<const uchar *>(begin);
        const quint16 command = qFromLittleEndian<quint16>(d + 2);
        const int length = qFromLittleEndian<quint16>(d + 4);
        HeaderVerdict verdict = HeaderVerdict::Read;
        if (m_limits.headerCheck)
            verdict = m_limits.headerCheck(command, length);
        else if (length < m_limits.minPayload || length > m_limits.maxPayload)
            verdict = HeaderVerdict::Reject;
        if (verdict == HeaderVerdict::Reject) {
            // Only rejections by a caller's header check are counted; the built-in payload bounds
            // just resynchronise.
            if (m_limits.headerCheck)
                ++m_rejectedHeaders;
            drop(1);
            continue;
        }
        // For example, length 10 gives 6 + 10 + 4 = 20 bytes.
        const int total = kHeaderSize + length + kCrcSize;
        if (available < total) {
            if (!m_finished)
                return false;
            drop(1);
            continue;
        }
        const quint32 stored = qFromLittleEndian<quint32>(d + kHeaderSize + length);
        // The CRC covers the header and payload and starts from crcStart; a frame that is only
        // partly right is dropped one byte at a time like noise.
        if (crc32Update(m_limits.crcStart, d, quint32(kHeaderSize + length)) != stored) {
            // A frame marked Skip that fails its CRC is not counted as a CRC failure.
            if (verdict == HeaderVerdict::Read)
                ++m_crcFailures;
            drop(1);
            continue;
        }
        if (verdict == HeaderVerdict::Skip) {
            // A verified Skip frame is consumed whole, so its bytes are not counted as resync
            // bytes.
            m_pos += total;
            ++m_skippedFrames;
            continue;
        }
        if (frame) {
            frame->command = command;
            frame->payload = QByteArray(begin + kHeaderSize, length);
            frame->crc = stored;
        }
        m_pos += total;
        ++m_frames;
        return true;
    }
}

void Aa55FrameReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
    // The counters are kept; resetCounts clears those separately.
    m_resyncKept.clear();
    m_finished = false;
}

void Aa55FrameReader::resetCounts()
{
    m_frames = 0;
    m_crcFailures = 0;
    m_resyncBytes = 0;
    m_skippedFrames = 0;
    m_rejectedHeaders = 0;
}

QByteArray Aa55FrameReader::takeResyncBytes()
{
    QByteArray taken;
    // The swap hands the kept bytes to the caller and leaves the store empty for the next resync.
    taken.swap(m_resyncKept);
    return taken;
}

void Aa55FrameReader::drop(int count)
{
    if (m_limits.keepResyncBytes)
        m_resyncKept.append(m_buffer.constData() + m_pos, count);
    m_pos += count;
    m_resyncBytes += quint64(count);
}

void Aa55FrameReader::compact()
{
    if (m_pos == 0)
        return;
    if (m_pos >= m_buffer.size()) {
        m_buffer.clear();
        m_pos = 0;
    } else if (m_pos > 4096 && m_pos * 2 > m_buffer.size()) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
}
