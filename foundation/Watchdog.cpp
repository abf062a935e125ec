#include "foundation/Watchdog.h"

#include "foundation/StopWait.h"

#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <memory>

bool runWithWatchdog(const std::function<void()> &work, const std::function<void()> &cancel, int boundMs,
                     WatchdogCancel how)
{
    std::atomic<bool> done{false};
    std::atomic<bool> timedOut{false};
    std::unique_ptr<QThread> watchdog(QThread::create([&] {
        const QDeadlineTimer deadline(boundMs);
        while (!done.load()) {
            qint64 sleepMs = kStopSliceMs;
            if (!deadline.hasExpired())
                sleepMs = qBound(qint64(1), deadline.remainingTime(), sleepMs);
            else if (!timedOut.exchange(true) || how == WatchdogCancel::UntilDone)
                cancel();
            QThread::msleep(static_cast<unsigned long>(sleepMs));
        }
    }));
    watchdog->start();
    work();
    done.store(true);
    watchdog->wait();
    return timedOut.load();
}
