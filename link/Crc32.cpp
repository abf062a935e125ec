#include "link/Crc32.h"

#include <array>

namespace {

constexpr quint32 kPolynomial = 0xEDB88320u;

// Eight tables: table[0] is the classic one-byte step, table[k][b] is the
// register contribution of byte b followed by k zero bytes. Eight bytes are
// then folded per step, which gives the same register as eight single-byte
// steps (and as the bit-by-bit definition).
using CrcTables = std::array<std::array<quint32, 256>, 8>;

constexpr CrcTables makeTables()
{
    CrcTables t{};
    for (quint32 b = 0; b < 256; ++b) {
        quint32 crc = b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        t[0][b] = crc;
    }
    for (quint32 b = 0; b < 256; ++b)
        for (int k = 1; k < 8; ++k)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    return t;
}

constexpr CrcTables kTables = makeTables();

inline quint32 step(quint32 crc, quint8 byte)
{
    return (crc >> 8) ^ kTables[0][(crc ^ byte) & 0xFFu];
}

} // namespace

quint32 crc32Update(quint32 start, const void *data, quint32 length)
{
    quint32 crc = start;
    if (!data || length == 0)
        return crc;
    const auto *p = static_cast<const quint8 *>(data);
    while (length >= 8) {
        // Little-endian assembly of the two words, independent of the host's byte order.
        const quint32 lo = crc ^ (quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24);
        const quint32 hi = quint32(p[4]) | quint32(p[5]) << 8 | quint32(p[6]) << 16 | quint32(p[7]) << 24;
        crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu]
              ^ kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu]
              ^ kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length--)
        crc = step(crc, *p++);
    return crc;
}

quint32 crc32Update(quint32 start, const QByteArray &data)
{
    return crc32Update(start, data.constData(), quint32(data.size()));
}

quint32 crc32UpdateByte(quint32 crc, quint8 byte)
{
    return step(crc, byte);
}
