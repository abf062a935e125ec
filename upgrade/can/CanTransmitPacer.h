#pragma once
// Keeps a writer from outrunning the adapter's transmit queue. The adapter
// takes frames as fast as they are written and sends them at the bus's bit
// rate; a burst longer than its queue (a 1041-byte packet is 131 frames,
// 17 ms at 1 Mbit/s and 1.8 s at 10 kbit/s) would be refused part way. The
// pacer estimates when the bus will have sent everything written so far,
// counting every frame at the most bits a frame of its kind can take, and
// lets one more frame be written only while that estimate stays within
// kFramesAhead frames of now. The real bus is never slower than the
// estimate, so the adapter never holds more than kFramesAhead frames; and as
// real frames are only a little shorter than the estimate's, the writer stays
// ahead of the bus for bursts of a few hundred frames, so the bus is kept busy.

#include "link/PcanBasicApi.h"

#include <QElapsedTimer>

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

    // bitsPerSecond 0 paces nothing.
    CanTransmitPacer(quint32 bitsPerSecond = 0, bool extended = false);

    // Waits until one more frame may be written; false when cancelled first.
    bool waitForRoom(const std::function<bool()> &cancelled);
    // One frame was taken by the adapter.
    void noteWritten();
    // The queue is empty (the channel was opened again).
    void reset();

private:
    QElapsedTimer m_clock;
    qint64 m_frameNs = 0;
    qint64 m_aheadLimitNs = 0;
    qint64 m_busFreeAtNs = 0; // on m_clock
};
