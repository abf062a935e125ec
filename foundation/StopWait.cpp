/*
 * Implements the stop test and the two cancellable waits. Both waits poll the caller's stop test
 * between short steps instead of being woken by it.
 */
#include "foundation/StopWait.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

bool stopRequested(const std::atomic<bool> &cancel)
{
    return cancel.load() || QThread::currentThread()->isInterruptionRequested();
}

bool sleepUnlessStopped(int ms, const std::function<bool()> &stopped, int sliceMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (stopped())
            return false;
        // For example, ms 50 with slice 20 sleeps about 20, 20 and then 10, and after that a final
        // look at the stop.
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            break;
        // A plain sleep: an interruption request of the thread wakes nobody,
        // so a wake per slice is needed anyway, and a sleep is the cheapest.
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, std::max(sliceMs, 1))));
    }
    // A stop seen after the last sleep still makes the whole wait count as stopped.
    return !stopped();
}

bool readUntil(const std::function<bool()> &done, int timeoutMs,
               const std::function<ReadOutcome(bool timeUp)> &readOne, const std::function<bool()> &stopped,
               int lateReads)
{
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    int late = 0;
    while (!stopped()) {
        const bool timeUp = clock.elapsed() >= timeoutMs;
        // Only reads made after the time is up are counted: with lateReads 64, the 65th late read
        // ends the wait.
        if (timeUp && ++late > lateReads)
            break;
        const ReadOutcome got = readOne(timeUp);
        if (got == ReadOutcome::Frame) {
            if (done())
                return true;
        } else if (got == ReadOutcome::End || timeUp) {
            break;
        }
    }
    return !stopped() && done();
}
