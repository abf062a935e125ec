#pragma once
// Turns the bytes the glove sends inside Bluetooth LE notifications into its
// AA 55 data frames and keeps the link statistics of the connection: bytes,
// good frames, CRC failures, field errors (wrong lengths), dropped bytes and
// the interval between the frames' microsecond time stamps.
//
// Every frame id is a data frame; its payload is 1 to 256 bytes
// (little-endian):
//   0   u32       timeUs  device time in microseconds (with at least 4 bytes)
//   4   16-bit... values  as many as whole pairs follow; an odd last byte is
//                         not a value
// A length of 0 or above 256 is a field error.
//
// A plain value object, one per consumer, used on its owner's thread only;
// reset when its owner connects and when the user clears the statistics.

#include "stream/StreamFrameCutter.h"

#include <QByteArray>
#include <QList>

struct BleDataFrame
{
    quint16 id = 0;
    quint16 length = 0;     // the payload length
    quint32 timeUs = 0;     // 0 when the payload is shorter than 4 bytes
    QList<quint16> values;  // as received; their readers take them as signed
    quint32 crc = 0;        // the CRC the frame carried
};

struct BleDataStreamStats : StreamLinkStats
{
    bool lastTimeValid = false;
    quint32 lastTimeUs = 0;
    bool intervalValid = false;
    quint32 minIntervalUs = 0;
    quint32 maxIntervalUs = 0;
};

struct BleDataFeedResult
{
    QList<BleDataFrame> frames; // in arrival order
    BleDataStreamStats stats;   // after the chunk
};

// A data frame's payload (1 to 256 bytes, checked by the caller).
BleDataFrame decodeBleDataFrame(quint16 id, const QByteArray &payload, quint32 receivedCrc);

class BleDataStreamParser
{
public:
    static constexpr int kMaxPayload = 256;

    BleDataStreamParser();

    BleDataFeedResult feed(const QByteArray &chunk);
    void reset();
    BleDataStreamStats stats() const;

private:
    StreamFrameCutter m_cutter;
    quint64 m_successCount = 0;
    WrappingIntervals m_intervals; // of timeUs
};
