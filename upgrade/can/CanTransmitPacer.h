#pragma once
// Keeps a writer from outrunning the adapter's transmit queue. The adapter
// takes frames as fast as they are written and sends them at the bus's bit
// rate; a burst longer than its queue (a 1041-byte packet is 131 frames,
// 17 ms at 1 Mbit/s and 1.8 s at 10 kbit/s) would be refused part way. The
// pacer estimates when the bus will have sent each frame written so far,
// counting a classic frame at its own bits on the wire (classicFrameBits,
// its stuff bits included) and a frame it cannot size at the most bits a
// full frame of its kind can take (classicFrameMaxBits), and lets one more
// frame be written only while fewer than kFramesAhead written frames are
// estimated to be still waiting. The real bus is never faster than a frame's
// bits allow, so the adapter never holds more than kFramesAhead frames; and
// as the estimate is the frames' real length (a short frame counts short),
// the writer keeps ahead of the bus and the bus busy.

#include "link/PcanBasicApi.h"

#include <QtGlobal>

#include <array>
#include <functional>

// Writes one frame with write(); while the adapter answers that its transmit
// queue is full (PCAN_ERROR_QXMTFULL, 0x80) the frame is written again every
// millisecond, for up to boundMs or until cancelled. The queue empties at
// the bus's pace, so a full queue only means "not yet". Returns the last status.
TPCANStatus writeWhileQueueFull(const std::function<TPCANStatus()> &write, const std::function<bool()> &cancelled,
                                int boundMs);

class CanTransmitPacer
{
public:
    static constexpr int kFramesAhead = 32;   // frames the queue may hold
    static constexpr int kSleepSliceUs = 1000; // longest sleep between two checks of cancelled

    // A monotonic clock in nanoseconds; the default counts from the pacer's making.
    using Clock = std::function<qint64()>;

    // bitsPerSecond 0 paces nothing.
    CanTransmitPacer(quint32 bitsPerSecond = 0, bool extended = false, Clock clock = {});

    // Waits until one more frame may be written; false when cancelled first.
    bool waitForRoom(const std::function<bool()> &cancelled);
    // How long from now until one more frame may be written (0: at once).
    qint64 nsUntilRoom() const;
    // One frame of frameBits bits on the wire was taken by the adapter; a
    // frame the pacer cannot size (frameBits below 1) counts as a full one.
    void noteWritten(int frameBits = 0);
    // The queue is empty (the channel was opened again).
    void reset();

private:
    Clock m_clock;
    quint32 m_bitsPerSecond = 0; // 0 paces nothing
    int m_fullFrameBits = 0;
    // When each of the last kFramesAhead frames leaves the bus, on m_clock;
    // m_next is the oldest, the one before it the newest.
    std::array<qint64, kFramesAhead> m_doneAtNs{};
    int m_next = 0;
};
