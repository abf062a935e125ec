/*
 * Encodes and decodes little-endian values, builds framed messages with a CRC-32, and splits the
 * host's byte stream into units. feed appends bytes with one arrival time each, then extract keeps
 * classifying the front of the buffer. A frame is cut once its whole length has arrived and an AT
 * line once its newline has. Any byte that can start neither moves into a pending Other unit, one
 * byte at a time. That Other unit is flushed before each frame or line and at the end of each
 * feed, so units keep the bytes' order in the list takeUnits hands over.
 */
#include "sim/glove/SimWire.h"

#include <cstring>

namespace SimWire {

quint32 crc32(quint32 start, const QByteArray &bytes)
{
    quint32 crc = start;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : (crc >> 1);
    }
    return crc;
}

QByteArray le16(quint16 value)
{
    QByteArray out(2, '\0');
    out[0] = char(value & 0xFF);
    out[1] = char(value >> 8);
    return out;
}

QByteArray le32(quint32 value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (8 * i)) & 0xFF);
    return out;
}

QByteArray le64(quint64 value)
{
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = char((value >> (8 * i)) & 0xFF);
    return out;
}

QByteArray leFloat(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return le32(bits);
}

quint16 readLe16(const QByteArray &bytes, int offset)
{
    if (offset < 0 || offset + 2 > bytes.size())
        return 0;
    // Each read gives 0 when the field would run past the end, so a short payload reads as zeros
    // rather than failing.
    return quint16(quint8(bytes[offset]) | quint8(bytes[offset + 1]) << 8);
}

quint32 readLe32(const QByteArray &bytes, int offset)
{
    if (offset < 0 || offset + 4 > bytes.size())
        return 0;
    quint32 value = 0;
    // Built from the last byte down, so the byte at offset ends up lowest.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | quint8(bytes[offset + i]);
    return value;
}

quint64 readLe64(const QByteArray &bytes, int offset)
{
    if (offset < 0 || offset + 8 > bytes.size())
        return 0;
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | quint8(bytes[offset + i]);
    return value;
}

float readLeFloat(const QByteArray &bytes, int offset)
{
    const quint32 bits = readLe32(bytes, offset);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

namespace {

QByteArray framed(char first, char second, quint16 command, const QByteArray &payload)
{
    QByteArray frame;
    // Two marker bytes, command and payload length make a 6-byte header; the CRC covers header and
    // payload, so a frame is payload size + 10 bytes.
    frame.append(first).append(second).append(le16(command)).append(le16(quint16(payload.size()))).append(payload);
    frame.append(le32(crc32(1, frame)));
    return frame;
}

} // namespace

QByteArray deviceFrame(quint16 command, const QByteArray &payload)
{
    return framed(char(0xAA), char(0x55), command, payload);
}

QByteArray hostFrame(quint16 command, const QByteArray &payload)
{
    return framed(char(0x55), char(0xAA), command, payload);
}

QByteArray commandFrame(quint16 command, float p0, float p1, quint32 p2, quint32 p3, quint32 p4, quint32 p5)
{
    // Six 4-byte parameters make the 24-byte payload, so the frame is 34 bytes.
    return hostFrame(command, leFloat(p0) + leFloat(p1) + le32(p2) + le32(p3) + le32(p4) + le32(p5));
}

bool HostUnit::isAt(const QByteArray &lineWithoutEnd) const
{
    // trimmed drops the line end, so "AT\r\n" matches "AT".
    return kind == AtLine && bytes.trimmed() == lineWithoutEnd;
}

bool HostUnit::isCommand(quint16 number) const
{
    return kind == Frame && hostMarker && crcOk && command == number;
}

void HostStreamSplitter::feed(const QByteArray &bytes, qint64 timeUs)
{
    m_pending.append(bytes);
    // One time per byte, so m_times stays as long as m_pending and a unit's first and last times
    // are found by index.
    m_times.insert(m_times.size(), bytes.size(), timeUs);
    extract();
    // Closes the run of Other bytes at every feed, so a run split over two feeds becomes two
    // units; bytes still pending are left for the next feed.
    flushOther();
}

QList<HostUnit> HostStreamSplitter::takeUnits()
{
    QList<HostUnit> units;
    units.swap(m_units);
    return units;
}

void HostStreamSplitter::clear()
{
    m_pending.clear();
    m_times.clear();
    m_other = HostUnit();
    m_units.clear();
}

void HostStreamSplitter::extract()
{
    while (!m_pending.isEmpty()) {
        const quint8 b0 = quint8(m_pending[0]);
        // Either marker order starts a frame; hostMarker tells them apart later.
        if (b0 == 0x55 || b0 == 0xAA) {
            if (m_pending.size() < 2)
                return;
            const quint8 partner = b0 == 0x55 ? 0xAA : 0x55;
            // A marker not followed by its partner starts no frame: that byte goes to Other and
            // the scan restarts at the next.
            if (quint8(m_pending[1]) != partner) {
                pushOther(1);
                continue;
            }
            if (m_pending.size() < 6)
                return;
            const int body = readLe16(m_pending, 4);
            // A length over kMaxFrameBody is not waited for: one byte goes to Other and the search
            // goes on, so a bad length cannot leave the splitter waiting for up to 64 KB.
            if (body > kMaxFrameBody) {
                pushOther(1);
                continue;
            }
            // Example: body 24 gives 6 + 24 + 4 = 34 bytes.
            const int total = body + 10;
            if (m_pending.size() < total)
                return;
            emitUnit(HostUnit::Frame, total);
        } else if (b0 == 'A') {
            if (m_pending.size() < 2)
                return;
            if (m_pending[1] != 'T') {
                pushOther(1);
                continue;
            }
            const int end = m_pending.indexOf('\n');
            if (end < 0) {
                // An "AT" with no newline within kMaxAtLine bytes gives up its 'A' to Other; a
                // shorter one waits for more bytes.
                if (m_pending.size() > kMaxAtLine)
                    pushOther(1);
                else
                    return;
                continue;
            }
            // The line unit keeps its newline.
            emitUnit(HostUnit::AtLine, end + 1);
        } else {
            pushOther(1);
        }
    }
}

void HostStreamSplitter::emitUnit(HostUnit::Kind kind, int length)
{
    flushOther();
    HostUnit unit;
    unit.kind = kind;
    unit.bytes = m_pending.left(length);
    unit.firstUs = m_times[0];
    unit.lastUs = m_times[length - 1];
    if (kind == HostUnit::Frame) {
        unit.hostMarker = quint8(unit.bytes[0]) == 0x55;
        unit.command = readLe16(unit.bytes, 2);
        unit.payload = unit.bytes.mid(6, length - 10);
        // A bad CRC still yields a Frame unit, with crcOk false.
        unit.crcOk = crc32(1, unit.bytes.left(length - 4)) == readLe32(unit.bytes, length - 4);
    }
    m_pending.remove(0, length);
    m_times.remove(0, length);
    m_units << unit;
}

void HostStreamSplitter::pushOther(int length)
{
    // The Other unit takes its first byte's time once, and its last byte's time on each push.
    if (m_other.bytes.isEmpty())
        m_other.firstUs = m_times[0];
    m_other.bytes.append(m_pending.left(length));
    m_other.lastUs = m_times[length - 1];
    m_pending.remove(0, length);
    m_times.remove(0, length);
}

void HostStreamSplitter::flushOther()
{
    if (m_other.bytes.isEmpty())
        return;
    m_other.kind = HostUnit::Other;
    m_units << m_other;
    m_other = HostUnit();
}

} // namespace SimWire
