#include "upgrade/can/CanTransmitPacer.h"

#include "link/CanTables.h"

#include <QThread>

#include <algorithm>

CanTransmitPacer::CanTransmitPacer(quint32 bitsPerSecond, bool extended)
{
    if (bitsPerSecond > 0)
        m_frameNs = qint64(classicFrameMaxBits(extended)) * 1000000000LL / qint64(bitsPerSecond);
    m_aheadLimitNs = m_frameNs * kFramesAhead;
    m_clock.start();
}

bool CanTransmitPacer::waitForRoom(const std::function<bool()> &cancelled)
{
    for (;;) {
        if (cancelled())
            return false;
        const qint64 ahead = m_busFreeAtNs - m_clock.nsecsElapsed();
        if (ahead + m_frameNs <= m_aheadLimitNs)
            return true;
        const qint64 waitUs = (ahead + m_frameNs - m_aheadLimitNs + 999) / 1000;
        QThread::usleep(quint64(std::clamp<qint64>(waitUs, 1, kSleepSliceUs)));
    }
}

void CanTransmitPacer::noteWritten()
{
    m_busFreeAtNs = std::max(m_busFreeAtNs, m_clock.nsecsElapsed()) + m_frameNs;
}

void CanTransmitPacer::reset()
{
    m_busFreeAtNs = 0;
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
