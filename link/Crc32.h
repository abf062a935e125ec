#pragma once
// The CRC-32 every device frame, packet and firmware region carries:
// reflected polynomial 0xEDB88320, no inversion at the start, no final XOR.
// The caller gives the start value (1 for frames, packets and replies, 0 for
// the expected CRC of a firmware region); the register after the last byte is
// the result. "abc" gives 0xCBA7F2E7 from 1 and 0xCA6598D0 from 0.

#include <QByteArray>
#include <QtGlobal>

// CRC over length bytes (zlib's crc32 does the work); length 0 returns start
// unchanged.
quint32 crc32Update(quint32 start, const void *data, quint32 length);

// The same over a byte array.
quint32 crc32Update(quint32 start, const QByteArray &data);

// The same over exactly one byte (a table step, for readers that fold bytes
// in one at a time).
quint32 crc32UpdateByte(quint32 crc, quint8 byte);
