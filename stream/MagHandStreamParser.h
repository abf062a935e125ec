#pragma once
// Turns chunks of the glove's serial stream into MAG_HAND frames and the two
// time-synchronisation replies, and keeps the link statistics of the
// connection: bytes, good frames, CRC failures, field errors, dropped bytes,
// lost frames (by the frame counter) and the frame interval (by timeMs).
//
// Frames it reads: 10002 with exactly 224 payload bytes, 10031 with 32 and
// 10034 with 48; another length for one of these ids is a field error. Other
// ids of up to 4096 payload bytes belong to other streams and are passed
// over; a longer one is a field error. One instance per consumer, reset when
// its port opens and when the user clears the statistics.

#include "stream/StreamFrameCutter.h"
#include "stream/StreamFrames.h"

#include <QByteArray>
#include <QList>

struct MagHandStreamStats : StreamLinkStats
{
    quint64 packetLossCount = 0;
    bool lastTimeValid = false;
    quint32 lastTimeMs = 0;
    bool lastCntValid = false;
    quint16 lastCnt = 0;
    bool intervalValid = false;
    quint32 minIntervalMs = 0;
    quint32 maxIntervalMs = 0;
};

struct MagHandFeedResult
{
    QList<MagHandFrame> frames;
    QList<TimeSyncMeasureReply> measureReplies;
    QList<TimeSyncReadback> readbacks;
    // For each read-back, how many of frames came before it on the line: a
    // frame the glove sent before it took a new offset is older than the
    // read-back that confirms it, though both came in one chunk.
    QList<qsizetype> framesBeforeReadback;
    MagHandStreamStats stats;
};

class MagHandStreamParser
{
public:
    // Longest payload of another stream's frame that is passed over.
    static constexpr int kMaxForeignPayload = 4096;

    MagHandStreamParser();

    MagHandFeedResult feed(const QByteArray &chunk);
    void reset();
    MagHandStreamStats stats() const;

private:
    void countFrame(const MagHandFrame &frame);

    StreamFrameCutter m_cutter;
    quint64 m_successCount = 0;
    quint64 m_packetLossCount = 0;
    bool m_lastCntValid = false;
    quint16 m_lastCnt = 0;
    WrappingIntervals m_intervals;
};
