#pragma once
// What a simulated glove sent, cut into its AA 55 frames with the
// simulator's own frame code (the bytes are whole frames, each with the
// length it announces: nothing else is on the line).

#include "sim/glove/SimWire.h"

#include <QByteArray>
#include <QList>

struct SentFrame
{
    quint16 command = 0;
    QByteArray payload;
    bool crcOk = false;
};

inline QList<SentFrame> sentFrames(const QByteArray &bytes)
{
    QList<SentFrame> out;
    int pos = 0;
    while (pos + 10 <= bytes.size()) {
        if (quint8(bytes[pos]) != 0xAA || quint8(bytes[pos + 1]) != 0x55) {
            ++pos;
            continue;
        }
        const int length = SimWire::readLe16(bytes, pos + 4);
        if (pos + 10 + length > bytes.size())
            break;
        SentFrame f;
        f.command = SimWire::readLe16(bytes, pos + 2);
        f.payload = bytes.mid(pos + 6, length);
        f.crcOk = SimWire::crc32(1, bytes.mid(pos, 6 + length)) == SimWire::readLe32(bytes, pos + 6 + length);
        out << f;
        pos += 10 + length;
    }
    return out;
}

// Those of one command, in order.
inline QList<SentFrame> sentFramesOf(const QByteArray &bytes, quint16 command)
{
    QList<SentFrame> out;
    for (const SentFrame &f : sentFrames(bytes))
        if (f.command == command)
            out << f;
    return out;
}
