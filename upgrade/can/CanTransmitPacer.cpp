/*
 * Paces frame writes with a ring of estimated finish times for the last kFramesAhead frames:
 * waitForRoom sleeps until the slot at m_next, the oldest, has passed, and noteWritten, called
 * after each accepted write, stamps the new frame's finish there. writeWhileQueueFull retries a
 * write the adapter refuses as queue-full.
 */
#include "upgrade/can/CanTransmitPacer.h"

#include "link/CanTables.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <utility>

CanTransmitPacer::CanTransmitPacer(quint32 bitsPerSecond, bool extended, Clock clock)
    : m_clock(std::move(clock))
    , m_bitsPerSecond(bitsPerSecond)
    , m_fullFrameBits(classicFrameMaxBits(extended))
{
    if (!m_clock) {
        QElapsedTimer started;
        started.start();
        m_clock = [started] { return started.nsecsElapsed(); };
    }
}

qint64 CanTransmitPacer::nsUntilRoom() const
{
    // Room when the frame written kFramesAhead frames ago has left.
    return std::max<qint64>(0, m_doneAtNs[size_t(m_next)] - m_clock());
}

bool CanTransmitPacer::waitForRoom(const std::function<bool()> &cancelled)
{
    for (;;) {
        if (cancelled())
            return false;
        const qint64 waitNs = nsUntilRoom();
        if (waitNs == 0)
            return true;
        // Rounded up to whole microseconds and kept between 1 and kSleepSliceUs: 2500 ns sleeps 3
        // µs, so cancelled is checked at least every millisecond.
        QThread::usleep(quint64(std::clamp<qint64>((waitNs + 999) / 1000, 1, kSleepSliceUs)));
    }
}

void CanTransmitPacer::noteWritten(int frameBits)
{
    const qint64 bits = frameBits > 0 ? frameBits : m_fullFrameBits;
    // Example: 100 bits at 500000 bit/s take 200000 ns; a rate of 0 gives 0, so every stamp is at
    // most now and no frame is ever waited for.
    const qint64 frameNs = m_bitsPerSecond > 0 ? bits * 1000000000LL / qint64(m_bitsPerSecond) : 0;
    // The bus is free again when the newest frame has left.
    const qint64 busFreeAtNs = m_doneAtNs[size_t((m_next + kFramesAhead - 1) % kFramesAhead)];
    // A frame starts when the previous one has left or now, whichever is later.
    m_doneAtNs[size_t(m_next)] = std::max(busFreeAtNs, m_clock()) + frameNs;
    m_next = (m_next + 1) % kFramesAhead;
}

void CanTransmitPacer::reset()
{
    m_doneAtNs.fill(0);
    m_next = 0;
}

TPCANStatus writeWhileQueueFull(const std::function<TPCANStatus()> &write, const std::function<bool()> &cancelled,
                                int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    TPCANStatus written = write();
    while (written == PcanBasic::ErrorQueueTransmitFull && clock.elapsed() < boundMs) {
        if (cancelled())
            return written;
        QThread::msleep(1);
        written = write();
    }
    return written;
}
