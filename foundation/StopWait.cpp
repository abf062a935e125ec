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
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            break;
        // A plain sleep: an interruption request of the thread wakes nobody,
        // so a wake per slice is needed anyway, and a sleep is the cheapest.
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, std::max(sliceMs, 1))));
    }
    return !stopped();
}
