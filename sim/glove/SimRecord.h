#pragma once
// Everything a simulated glove received (and sent), time-stamped with
// SimClock. Written by the simulator's thread, read from any thread.

#include "sim/glove/SimLine.h"
#include "sim/glove/SimWire.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <functional>

struct SimChunk
{
    qint64 timeUs = 0;
    QByteArray bytes;
};

class SimRecord
{
public:
    // Received bytes as they were read, and as the splitter cut them.
    QList<SimChunk> receivedChunks() const;
    QByteArray receivedBytes() const;
    QList<SimWire::HostUnit> units() const;
    // The received bytes meant for one board (0 the main board, 1 and 10..15
    // behind pass-through: what came while the pass-through selected it), in
    // order: what the host sent it, whether or not the board's role of the
    // moment took it in.
    QByteArray receivedBytesFor(int target) const;
    // Bytes written to the host (replies, stream, echo, faults).
    QList<SimChunk> sentChunks() const;
    QByteArray sentBytes() const;

    // Units that are AT lines / command frames with a good CRC.
    QList<SimWire::HostUnit> atLines() const;
    QList<SimWire::HostUnit> commandFrames(quint16 command) const;

    // What became of each request the line's rules picked (SimLine.h), in
    // the order the glove heard them.
    QList<SimLineRequest> lineRequests() const;

    // When the program threw away its own output (flushed the port's
    // output queue): bytes it had written, not yet sent by a USB adapter's
    // driver, were lost with it. Seen on the glove's side some microseconds
    // after the flush.
    QList<qint64> outputFlushesUs() const;

    void clear();

    // Waits until the predicate holds for the units (true) or timeoutMs
    // passes. On the application's main thread its events go on meanwhile
    // (its ports' writes among them).
    bool waitForUnits(const std::function<bool(const QList<SimWire::HostUnit> &)> &predicate, int timeoutMs) const;

    // Simulator side.
    void addReceived(const SimChunk &chunk, const QList<SimWire::HostUnit> &units);
    void addOutputFlush(qint64 timeUs);
    // Runs write (which puts bytes on the line and returns how many it
    // put) under the record's lock and records what it put, so that nobody
    // sees bytes on the line before they are in the record.
    // A request's log entry is named by the number addLineRequest gives
    // (never given twice, a clear notwithstanding).
    qint64 addLineRequest(const SimLineRequest &request);
    void setLineFate(qint64 id, SimLineRequest::Fate fate);
    // answersLeft, given how many bytes were put, names the line log's
    // entries whose answer ended with them: logged as left at that time.
    qint64 writeAndRecord(const QByteArray &bytes, const std::function<qint64(const QByteArray &)> &write,
                          const std::function<QList<qint64>(qint64 put)> &answersLeft = {});

private:
    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    QList<SimChunk> m_received;
    QList<SimChunk> m_sent;
    QList<SimWire::HostUnit> m_units;
    QList<SimLineRequest> m_lineRequests;
    QList<qint64> m_outputFlushesUs;
    QList<qint64> m_lineIds; // each entry's number
    qint64 m_nextLineId = 0;
    SimLineRequest *lineRequest(qint64 id); // under the lock; null when cleared
};
