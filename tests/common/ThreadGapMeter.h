#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include <ctime>

// How long the window's thread went without serving a 20 ms timer: the
// largest gap between two of its ticks, and the most the thread itself
// worked (its own CPU time) within one gap. On a busy machine a gap also
// holds the time the machine gave to other programs; the work is the page's.
class ThreadGapMeter
{
public:
    static constexpr int kTickMs = 20;

    void start()
    {
        m_clock.start();
        m_lastTick = 0;
        m_lastCpuMs = threadCpuMs();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTickMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }
    // Looks once more and stops.
    void stop()
    {
        tick();
        m_timer.stop();
    }
    qint64 largestGapMs() const { return m_largestGapMs; }
    double largestWorkMs() const { return m_largestWorkMs; }

private:
    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1.0e6;
    }
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        const double cpuMs = threadCpuMs();
        m_largestGapMs = qMax(m_largestGapMs, now - m_lastTick);
        m_largestWorkMs = qMax(m_largestWorkMs, cpuMs - m_lastCpuMs);
        m_lastTick = now;
        m_lastCpuMs = cpuMs;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTick = 0;
    double m_lastCpuMs = 0;
    qint64 m_largestGapMs = 0;
    double m_largestWorkMs = 0;
};
