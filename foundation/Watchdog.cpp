#include "foundation/Watchdog.h"

#include "foundation/StopWait.h"

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>

bool runWithWatchdog(const std::function<void()> &work, const std::function<void()> &cancel, int boundMs,
                     WatchdogCancel how)
{
    // Released when work has returned: the watchdog wakes at once, so the
    // caller is not held for the rest of a slice.
    QSemaphore workReturned;
    std::atomic<bool> timedOut{false};
    std::unique_ptr<QThread> watchdog(QThread::create([&] {
        const QDeadlineTimer deadline(boundMs);
        for (;;) {
            // Until the bound (a bound that never passes: for ever), then a slice at a time.
            const int waitMs = deadline.hasExpired()  ? kStopSliceMs
                               : deadline.isForever() ? -1
                                                      : int(qMax<qint64>(1, deadline.remainingTime()));
            if (workReturned.tryAcquire(1, waitMs))
                return;
            if (deadline.hasExpired() && (!timedOut.exchange(true) || how == WatchdogCancel::UntilDone))
                cancel();
        }
    }));
    watchdog->start();
    work();
    workReturned.release();
    watchdog->wait();
    return timedOut.load();
}
