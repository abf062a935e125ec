// The bound of a job that blocks its thread: the caller is back as soon as
// the work returns, and a work that outlasts its bound is cancelled once, or
// again and again until it returns.

#include "foundation/Watchdog.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>

class TestWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void returnsAsSoonAsTheWorkReturns()
    {
        // Each work takes 2 ms, long enough for the watchdog to be waiting.
        // Its slice is 20 ms: fifty runs that each waited for a slice to end
        // would take a second at least; fifty works alone take 100 ms.
        constexpr int kRuns = 50;
        int cancels = 0;
        int works = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kRuns; ++i)
            QVERIFY(!runWithWatchdog(
                [&] {
                    QThread::msleep(2);
                    ++works;
                },
                [&] { ++cancels; }, 5000));
        const qint64 elapsedMs = clock.elapsed();
        QCOMPARE(works, kRuns);
        QCOMPARE(cancels, 0);
        QVERIFY2(elapsedMs < 600, qPrintable(QStringLiteral("%1 ms for %2 runs").arg(elapsedMs).arg(kRuns)));
    }

    void workPastItsBoundIsCancelled_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("once") << int(WatchdogCancel::Once);
        QTest::newRow("until done") << int(WatchdogCancel::UntilDone);
    }
    void workPastItsBoundIsCancelled()
    {
        QFETCH(int, how);
        std::atomic<int> cancels{0};
        QElapsedTimer clock;
        clock.start();
        // The work ends 200 ms after it is first cancelled.
        const bool timedOut = runWithWatchdog(
            [&] {
                while (cancels.load() == 0 && clock.elapsed() < 10000)
                    QThread::msleep(1);
                QThread::msleep(200);
            },
            [&] { ++cancels; }, 50, WatchdogCancel(how));
        QVERIFY(timedOut);
        QVERIFY2(clock.elapsed() >= 250 && clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        if (WatchdogCancel(how) == WatchdogCancel::Once)
            QCOMPARE(cancels.load(), 1);
        else
            QVERIFY2(cancels.load() >= 3, qPrintable(QString::number(cancels.load())));
    }
};

QTEST_GUILESS_MAIN(TestWatchdog)
#include "test_watchdog.moc"
