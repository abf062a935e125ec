#include "link/Crc32.h"

#include <zlib.h>

#include <array>

namespace {

constexpr quint32 kPolynomial = 0xEDB88320u;

// The one-byte step of the reflected CRC: table[b] is the register
// contribution of byte b.
constexpr std::array<quint32, 256> makeTable()
{
    std::array<quint32, 256> table{};
    for (quint32 b = 0; b < 256; ++b) {
        quint32 crc = b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        table[b] = crc;
    }
    return table;
}

constexpr std::array<quint32, 256> kTable = makeTable();

} // namespace

quint32 crc32Update(quint32 start, const void *data, quint32 length)
{
    if (!data || length == 0)
        return start;
    // zlib's CRC-32 is the same register, inverted before and after: from the
    // complement of our start value it ends at the complement of our result.
    const uLong zlibCrc = ::crc32(uLong(~start), static_cast<const Bytef *>(data), uInt(length));
    return ~quint32(zlibCrc);
}

quint32 crc32Update(quint32 start, const QByteArray &data)
{
    return crc32Update(start, data.constData(), quint32(data.size()));
}

quint32 crc32UpdateByte(quint32 crc, quint8 byte)
{
    return (crc >> 8) ^ kTable[(crc ^ byte) & 0xFFu];
}
