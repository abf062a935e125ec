#pragma once
// Turns chunks of the glove's serial stream into touch-sensor frames and
// keeps the link statistics of the connection: bytes, good frames, CRC
// failures, field errors (wrong headers), dropped bytes and the frame
// interval, measured between frames of the same sensor only.
//
// Touch frames: ids 20001 .. 20005 (one per sensor), exactly 104 payload
// bytes (little-endian):
//   0   u32      timeMs   device time in milliseconds
//   4   96 x u8  cell values, in the sensor's cell order
//   100 16-bit   reserved value 1
//   102 16-bit   reserved value 2
// Another length for one of these ids is a field error. Other ids of up to
// 4096 payload bytes belong to other streams (MAG_HAND, ...) and are passed
// over; a longer one is a field error.
//
// A plain value object, one per consumer, used on its owner's thread only;
// reset when the owner's port opens and when the user clears the statistics.

#include "stream/StreamFrameCutter.h"

#include <QByteArray>
#include <QList>

#include <array>

namespace TouchFrameId {
enum : quint16 {
    First = 20001, // sensor 1 (index 0)
    Last = 20005,  // sensor 5 (index 4)
};
} // namespace TouchFrameId

constexpr int kTouchSensorCount = 5;
constexpr int kTouchCellCount = 96; // cells of one sensor
constexpr int kTouchPayloadSize = 104;

struct TouchFrame
{
    quint16 id = 0;
    int sensorIndex = 0; // id - 20001
    quint32 timeMs = 0;
    std::array<quint8, kTouchCellCount> values{};
    std::array<qint16, 2> reserved{}; // as received, read as signed
    quint32 crc = 0;                  // the CRC the frame carried
};

struct TouchStreamStats : StreamLinkStats
{
    bool lastTimeValid = false;
    quint32 lastTimeMs = 0;
    bool intervalValid = false;
    quint32 minIntervalMs = 0;
    quint32 maxIntervalMs = 0;
};

struct TouchFeedResult
{
    QList<TouchFrame> frames; // in arrival order
    TouchStreamStats stats;   // after the chunk
};

// A touch frame's payload (exactly 104 bytes, checked by the caller).
TouchFrame decodeTouchFrame(quint16 id, const QByteArray &payload, quint32 receivedCrc);

class TouchStreamParser
{
public:
    // Longest payload of another stream's frame that is passed over.
    static constexpr int kMaxForeignPayload = 4096;

    TouchStreamParser();

    TouchFeedResult feed(const QByteArray &chunk);
    void reset();
    TouchStreamStats stats() const;

private:
    void countFrame(const TouchFrame &frame);

    StreamFrameCutter m_cutter;
    quint64 m_successCount = 0;
    bool m_lastTimeValid = false;
    quint32 m_lastTimeMs = 0;
    // Sensors send on their own: intervals are taken between two frames of
    // the same sensor only, and the statistics show the widest range of all.
    std::array<WrappingIntervals, kTouchSensorCount> m_intervals;
};
