#pragma once
// What one run of an upgrade worker reported, as the worker benches collect
// it: its status lines (with when each came), its progress, how it finished
// and whether the bench's own bound had to cancel it; and the one way the
// benches run a worker and collect it.

#include "foundation/Watchdog.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QLatin1Char>
#include <QObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

struct WorkerRunRecord
{
    QStringList statuses;
    QList<qint64> statusTimesMs; // since the start of the run
    QList<int> progress;
    int finishedCount = 0;
    bool success = false;
    bool timedOut = false; // the bench's own bound cancelled it
    qint64 elapsedMs = 0;
    qint64 startedUs = 0; // the steady clock (the simulators' SimClock) at the start, in µs

    // When status line i came, on the steady clock in µs.
    qint64 statusUs(int i) const { return startedUs + statusTimesMs.value(i) * 1000; }
    // When each status line came, on the steady clock in µs.
    QList<qint64> statusesUs() const
    {
        QList<qint64> times;
        for (int i = 0; i < statuses.size(); ++i)
            times << statusUs(i);
        return times;
    }

    bool has(const QString &status) const { return statuses.contains(status); }
    bool hasPrefix(const QString &prefix) const
    {
        for (const QString &status : statuses) {
            if (status.startsWith(prefix))
                return true;
        }
        return false;
    }
    int indexOf(const QString &status, int from = 0) const { return int(statuses.indexOf(status, from)); }
    int count(const QString &status) const { return int(statuses.count(status)); }
    // Whether the lines appear in this order (others may stand between them).
    bool inOrder(const QStringList &lines) const { return TestSupport::containsInOrder(statuses, lines); }
    QString dump() const { return statuses.join(QLatin1Char('\n')); }
    // The lines, each after when it came (ms since the start of the run).
    QString timedDump() const
    {
        QStringList lines;
        for (int i = 0; i < statuses.size(); ++i)
            lines << QStringLiteral("%1 ms  %2").arg(statusTimesMs.value(i), 6).arg(statuses.at(i));
        return lines.join(QLatin1Char('\n'));
    }
};

// Runs worker.process() on this thread (a worker with process, cancel and the
// signals statusChanged, progressChanged, finished) and records what it
// reported; reaction(status) sees each status line as it comes, once recorded,
// and may ask the worker to stop. A watchdog cancels the run after boundMs so
// a test never hangs.
template <typename Worker, typename Reaction>
WorkerRunRecord runUpgradeWorker(Worker &worker, int boundMs, Reaction reaction,
                                 WatchdogCancel how = WatchdogCancel::Once)
{
    WorkerRunRecord run;
    QElapsedTimer clock;
    clock.start();
    run.startedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    QObject::connect(&worker, &Worker::statusChanged, &worker, [&](const QString &status) {
        run.statuses << status;
        run.statusTimesMs << clock.elapsed();
        reaction(status);
    });
    QObject::connect(&worker, &Worker::progressChanged, &worker, [&](int percent) { run.progress << percent; });
    QObject::connect(&worker, &Worker::finished, &worker, [&](bool ok) {
        ++run.finishedCount;
        run.success = ok;
    });
    run.timedOut = ::runWithWatchdog([&] { worker.process(); }, [&] { worker.cancel(); }, boundMs, how);
    run.elapsedMs = clock.elapsed();
    return run;
}
