#pragma once
// Frames of the glove's touch-sensor stream for the tests, made with the
// simulator's own frame code: touch frames with cells the test chooses,
// MAG_HAND frames, and headers that announce any length.

#include "sim/glove/SimWire.h"

#include <QByteArray>

namespace TouchStreamFixtures {

// Cell k of the frame holds (seed + 3k) mod 256.
inline int cellValue(int seed, int k)
{
    return (seed + 3 * k) & 0xFF;
}

inline QByteArray touchPayload(quint32 timeMs, int seed, qint16 reserved1 = 0, qint16 reserved2 = 0)
{
    QByteArray p = SimWire::le32(timeMs);
    for (int k = 0; k < 96; ++k)
        p.append(char(cellValue(seed, k)));
    p += SimWire::le16(quint16(reserved1)) + SimWire::le16(quint16(reserved2));
    return p;
}

// Sensor index 0..4 is frame id 20001..20005.
inline QByteArray touchFrame(int sensor, quint32 timeMs, int seed = 0, qint16 reserved1 = 0, qint16 reserved2 = 0)
{
    return SimWire::deviceFrame(quint16(20001 + sensor), touchPayload(timeMs, seed, reserved1, reserved2));
}

// A MAG_HAND frame (224 bytes): counter and time as given, the rest zero
// unless the caller fills it in.
inline QByteArray magPayload(quint16 counter, quint32 timeMs)
{
    QByteArray payload(224, '\0');
    payload.replace(0, 4, SimWire::le32(timeMs));
    payload.replace(4, 2, SimWire::le16(counter));
    return payload;
}

inline QByteArray magFrame(quint16 counter, quint32 timeMs = 0)
{
    return SimWire::deviceFrame(10002, magPayload(counter, timeMs ? timeMs : counter * 8u));
}

// A frame header with any announced length, then the bytes given.
inline QByteArray rawFrame(quint16 id, quint16 length, const QByteArray &body)
{
    return QByteArray("\xAA\x55", 2) + SimWire::le16(id) + SimWire::le16(length) + body;
}

inline QByteArray withBadCrc(QByteArray frame)
{
    frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
    return frame;
}

} // namespace TouchStreamFixtures
