// The bound of a job that blocks its thread: the caller is back as soon as
// the work returns, and a work that outlasts its bound is cancelled once, or
// again and again until it returns.

#include "foundation/StopWait.h"
#include "foundation/Watchdog.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>

class TestWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void returnsAsSoonAsTheWorkReturns()
    {
        // Each work takes 2 ms, long enough for the watchdog to be waiting in
        // its first wait. A caller held until the watchdog's slice (20 ms)
        // ended would be back some 18 ms after its work returned; back at
        // once, it waits only for the watchdog thread to end. The quickest of
        // fifty runs is judged: a busy machine can be slow to wake the
        // watchdog, but a watchdog that waits out its slice is never quicker.
        constexpr int kRuns = 50;
        int cancels = 0;
        int works = 0;
        QElapsedTimer clock;
        clock.start();
        QList<qint64> backAfterUs;
        for (int i = 0; i < kRuns; ++i) {
            qint64 workReturnedNs = 0;
            QVERIFY(!runWithWatchdog(
                [&] {
                    QThread::msleep(2);
                    ++works;
                    workReturnedNs = clock.nsecsElapsed();
                },
                [&] { ++cancels; }, 5000));
            backAfterUs << (clock.nsecsElapsed() - workReturnedNs) / 1000;
        }
        QCOMPARE(works, kRuns);
        QCOMPARE(cancels, 0);
        const qint64 quickestUs = *std::min_element(backAfterUs.cbegin(), backAfterUs.cend());
        QVERIFY2(quickestUs < kStopSliceMs * 1000 / 2,
                 qPrintable(QStringLiteral("back %1 us after the work returned (the quickest of %2 runs)")
                                .arg(quickestUs)
                                .arg(kRuns)));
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
