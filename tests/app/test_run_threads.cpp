#include "foundation/RunThreads.h"
#include "foundation/StopWait.h"

#include <QAtomicInt>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>

namespace {

// A worker that runs until cancelled, checking its flag every 20 ms, or, when
// told, ignores the flag for a while (a thread that does not stop in time).
class LoopWorker : public QObject
{
    Q_OBJECT
public:
    explicit LoopWorker(int ignoreCancelMs = 0)
        : m_ignoreCancelMs(ignoreCancelMs)
    {
    }
    void cancel() { m_cancelled = true; }

public slots:
    void process()
    {
        emit started();
        QElapsedTimer t;
        t.start();
        while (!m_cancelled || t.elapsed() < m_ignoreCancelMs)
            QThread::msleep(20);
        emit finished(QStringLiteral("cancelled"));
        QThread::currentThread()->quit();
    }

signals:
    void started();
    void finished(const QString &result);

private:
    std::atomic_bool m_cancelled{false};
    int m_ignoreCancelMs;
};

// A worker that only takes queued requests on its thread's event loop.
class RequestWorker : public QObject
{
    Q_OBJECT
public:
    void cancel() {}
public slots:
    void ping(int n) { emit pong(n, QThread::currentThread()); }
signals:
    void pong(int n, QThread *thread);
};

} // namespace

class TestRunThreads : public QObject
{
    Q_OBJECT
private slots:
    void runEndsAndIsTakenOnce();
    void stopBeforeHandOverReportsTheEndOnce();
    void stuckThreadIsEndedAndLogged();
    void longLivedWorkerTakesRequests();
    void stopAndDeleteAllInTheDestructorPath();
    void oneShotJobRunsOnItsThreadAndEnds();
    void oneShotJobSeesTheStop();
    void stuckRunsLeftToFinishDeleteThemselves();
    void sleepUnlessStoppedEndsAtTheStop_data();
    void sleepUnlessStoppedEndsAtTheStop();
    void readUntilTakesWhatCameInTime_data();
    void readUntilTakesWhatCameInTime();
    void stopRequestedByFlagOrInterruption();
};

void TestRunThreads::runEndsAndIsTakenOnce()
{
    QObject owner;
    QList<quint64> ended;
    RunThreads runs(&owner, [&](quint64 id) { ended << id; }, {}, 2000);
    auto *worker = new LoopWorker;
    QSignalSpy started(worker, &LoopWorker::started);
    RunThreads::Run run = runs.create(worker, &LoopWorker::process);
    QVERIFY(run.id > 0);
    QCOMPARE(runs.threadOf(run.id), run.thread);
    run.thread->start();
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 5000);
    worker->cancel();
    QTRY_COMPARE_WITH_TIMEOUT(ended, QList<quint64>{run.id}, 5000);
    RunThreads::Run taken;
    QVERIFY(runs.takeEnded(run.id, &taken));
    QVERIFY(taken.thread->isFinished());
    QVERIFY(!runs.takeEnded(run.id, &taken));
    QVERIFY(!runs.threadOf(run.id));
    RunThreads::dispose(taken);
    QVERIFY(!runs.hasRuns());
}

void TestRunThreads::stopBeforeHandOverReportsTheEndOnce()
{
    QObject owner;
    QList<quint64> ended;
    QStringList said;
    RunThreads runs(&owner, [&](quint64 id) {
        ended << id;
        runs.disposeEnded(id);
    }, {}, 2000);
    auto *worker = new LoopWorker;
    RunThreads::Run run = runs.create<LoopWorker>(worker, &LoopWorker::process, [&](quint64, LoopWorker *w) {
        QObject::connect(w, &LoopWorker::finished, &owner, [&](const QString &r) { said << r; });
    });
    QSignalSpy started(worker, &LoopWorker::started);
    run.thread->start();
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 5000);
    runs.stopBeforeHandOver(run.id);
    // What the worker said and the end are both taken before it returns.
    QCOMPARE(said, QStringList{QStringLiteral("cancelled")});
    QVERIFY(!ended.isEmpty());
    QCOMPARE(ended.first(), run.id);
    QVERIFY(!runs.hasRuns());
    runs.stopBeforeHandOver(run.id); // taken already: nothing
    QCoreApplication::processEvents();
}

void TestRunThreads::stuckThreadIsEndedAndLogged()
{
    QObject owner;
    QStringList log;
    RunThreads runs(&owner, [](quint64) {}, [&](const QString &line) { log << line; }, 50,
                    QStringLiteral("thread stuck for %1 ms"));
    auto *worker = new LoopWorker(400); // ignores its cancel for 400 ms
    QSignalSpy started(worker, &LoopWorker::started);
    RunThreads::Run run = runs.create(worker, &LoopWorker::process);
    run.thread->start();
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 5000);
    runs.stopAndWait(run);
    QVERIFY(run.thread->isFinished());
    QCOMPARE(log, QStringList{QStringLiteral("thread stuck for 50 ms")});
    QVERIFY(runs.stopAndDeleteAll());
}

void TestRunThreads::longLivedWorkerTakesRequests()
{
    QObject owner;
    RunThreads runs(&owner, [](quint64) {}, {}, 2000);
    auto *worker = new RequestWorker;
    RunThreads::Run run = runs.create<RequestWorker>(worker, nullptr);
    QSignalSpy pongs(worker, &RequestWorker::pong);
    run.thread->start();
    QMetaObject::invokeMethod(worker, "ping", Qt::QueuedConnection, Q_ARG(int, 7));
    QTRY_COMPARE_WITH_TIMEOUT(pongs.size(), 1, 5000);
    QCOMPARE(pongs.at(0).at(0).toInt(), 7);
    QCOMPARE(pongs.at(0).at(1).value<QThread *>(), run.thread);
    QVERIFY(runs.stopAndDeleteAll());
    QVERIFY(!runs.stopAndDeleteAll());
}

void TestRunThreads::stopAndDeleteAllInTheDestructorPath()
{
    auto *owner = new QObject;
    QList<quint64> ended;
    auto *runs = new RunThreads(owner, [&](quint64 id) { ended << id; }, {}, 2000);
    for (int i = 0; i < 3; ++i) {
        auto *w = new LoopWorker;
        runs->create(w, &LoopWorker::process).thread->start();
    }
    QVERIFY(runs->stopAndDeleteAll());
    QVERIFY(!runs->hasRuns());
    delete runs;
    delete owner;
    QCoreApplication::processEvents(); // no end reaches a deleted keeper
}

void TestRunThreads::oneShotJobRunsOnItsThreadAndEnds()
{
    QObject owner;
    QList<quint64> ended;
    RunThreads runs(&owner, [&](quint64 id) { ended << id; }, {}, 2000);
    std::atomic<QThread *> ranOn{nullptr};
    const RunThreads::Run run = runs.createJob([&ranOn] { ranOn = QThread::currentThread(); });
    QVERIFY(run.thread);
    QCOMPARE(run.thread->parent(), &owner);
    run.thread->start();
    // The thread ends by itself once the job has returned.
    QTRY_COMPARE_WITH_TIMEOUT(ended, QList<quint64>{run.id}, 5000);
    QCOMPARE(ranOn.load(), run.thread);
    QVERIFY(runs.disposeEnded(run.id));
    QVERIFY(!runs.hasRuns());
}

void TestRunThreads::oneShotJobSeesTheStop()
{
    QObject owner;
    QStringList log;
    RunThreads runs(&owner, [](quint64) {}, [&](const QString &line) { log << line; }, 5000);
    std::atomic_bool began{false};
    std::atomic_bool sawStop{false};
    const RunThreads::Run run = runs.createJob([&] {
        began = true;
        sawStop = !sleepUnlessStopped(60000, [] { return QThread::currentThread()->isInterruptionRequested(); });
    });
    run.thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(began.load(), 5000);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runs.stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish));
    QVERIFY(sawStop.load());
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(log.isEmpty()); // it stopped in time
}

// The owner goes while a job and a worker ignore the stop: the keeper waits
// its stop wait, then leaves both threads to finish; neither is reported to
// the owner nor dies with it, and each deletes itself (and its worker) when
// it ends.
void TestRunThreads::stuckRunsLeftToFinishDeleteThemselves()
{
    auto *owner = new QObject;
    QList<quint64> ended;
    QStringList log;
    RunThreads runs(owner, [&](quint64 id) { ended << id; }, [&](const QString &line) { log << line; }, 100);

    std::atomic_bool release{false};
    std::atomic_bool jobBegan{false};
    std::atomic_bool jobEnded{false};
    const RunThreads::Run job = runs.createJob([&] {
        jobBegan = true;
        QElapsedTimer own;
        own.start();
        // Deaf to the stop; ends when released (or after 20 s, so a keeper
        // that waits it out is seen, not hung).
        while (!release && own.elapsed() < 20000)
            QThread::msleep(10);
        jobEnded = true;
    });
    auto *worker = new LoopWorker(3000); // ignores its cancel for 3 s
    std::atomic_bool workerGone{false};
    QObject::connect(worker, &QObject::destroyed, [&workerGone] { workerGone = true; });
    QSignalSpy workerStarted(worker, &LoopWorker::started);
    const RunThreads::Run stuckWorker = runs.create(worker, &LoopWorker::process);
    QPointer<QThread> jobThread = job.thread;
    QPointer<QThread> workerThread = stuckWorker.thread;
    job.thread->start();
    stuckWorker.thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(jobBegan.load() && workerStarted.size() == 1, 5000);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(runs.stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish));
    QVERIFY2(!jobEnded.load(), qPrintable(QString::number(clock.elapsed()))); // not waited out
    QVERIFY(!runs.hasRuns());
    QVERIFY(log.isEmpty()); // nothing was ended by force
    QVERIFY(jobThread && workerThread);
    QCOMPARE(jobThread->parent(), nullptr);
    QCOMPARE(workerThread->parent(), nullptr);

    // The job ends while the owner still exists: its end is not reported.
    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(jobThread.isNull(), 10000);
    QVERIFY(jobEnded.load());
    // The owner goes while the worker still runs: its thread stays.
    delete owner;
    QVERIFY(workerThread);
    QTRY_VERIFY_WITH_TIMEOUT(workerGone.load() && workerThread.isNull(), 15000);
    QCoreApplication::processEvents();
    QVERIFY(ended.isEmpty());
}

void TestRunThreads::sleepUnlessStoppedEndsAtTheStop_data()
{
    QTest::addColumn<int>("stopAfterMs"); // -1: no stop
    QTest::addColumn<int>("sliceMs");
    QTest::addColumn<bool>("whole");
    QTest::newRow("no stop") << -1 << kStopSliceMs << true;
    QTest::newRow("stopped before") << 0 << kStopSliceMs << false;
    QTest::newRow("stopped midway") << 100 << kStopSliceMs << false;
    QTest::newRow("slice 0 counts as 1") << -1 << 0 << true;
}

void TestRunThreads::sleepUnlessStoppedEndsAtTheStop()
{
    QFETCH(int, stopAfterMs);
    QFETCH(int, sliceMs);
    QFETCH(bool, whole);
    constexpr int kSleepMs = 1500;
    QElapsedTimer clock;
    clock.start();
    int asked = 0;
    const auto stopped = [&] {
        ++asked;
        return stopAfterMs >= 0 && clock.elapsed() >= stopAfterMs;
    };
    QCOMPARE(sleepUnlessStopped(kSleepMs, stopped, sliceMs), whole);
    const qint64 took = clock.elapsed();
    if (whole) {
        QVERIFY2(took >= kSleepMs, qPrintable(QString::number(took)));
        QVERIFY(asked >= 2); // before the first slice and at the end
    } else {
        // Seen within a slice (and generous slack for a loaded machine).
        QVERIFY2(took < kSleepMs - 500, qPrintable(QString::number(took)));
    }
}

void TestRunThreads::readUntilTakesWhatCameInTime_data()
{
    // The reads of a 300 ms wait, each "N" (nothing), "F" (a frame), "D" (the
    // frame that completes the answer) or "E" (a failed read), with "+ms"
    // when that read keeps the thread (a busy machine); the last one repeats.
    QTest::addColumn<QStringList>("reads");
    QTest::addColumn<int>("stopAfterReads"); // -1: no stop
    QTest::addColumn<bool>("done");
    QTest::addColumn<int>("readCount");
    QTest::newRow("done before any read") << QStringList() << -1 << true << 0;
    QTest::newRow("answer in time") << QStringList{"N", "N", "D"} << -1 << true << 3;
    QTest::newRow("answer queued when the time is up") << QStringList{"N+400", "F", "D"} << -1 << true << 3;
    QTest::newRow("late reads are bounded") << QStringList{"F+400", "F"} << -1 << false << 1 + 3;
    QTest::newRow("nothing queued when the time is up") << QStringList{"N+400", "N", "D"} << -1 << false << 2;
    QTest::newRow("a failed read ends the wait") << QStringList{"N", "E", "D"} << -1 << false << 2;
    QTest::newRow("a stop ends the wait") << QStringList{"N", "D"} << 1 << false << 1;
}

void TestRunThreads::readUntilTakesWhatCameInTime()
{
    QFETCH(QStringList, reads);
    QFETCH(int, stopAfterReads);
    QFETCH(bool, done);
    constexpr int kTimeoutMs = 300;
    constexpr int kLate = 3;
    bool complete = reads.isEmpty();
    int count = 0;
    QList<bool> timeUps;
    const auto readOne = [&](bool timeUp) {
        const QString step = reads.value(qMin(count, int(reads.size()) - 1));
        ++count;
        timeUps << timeUp;
        const int plus = int(step.indexOf(QLatin1Char('+')));
        if (plus > 0)
            QThread::msleep(step.mid(plus + 1).toULong());
        switch (step.at(0).toLatin1()) {
        case 'D':
            complete = true;
            return ReadOutcome::Frame;
        case 'F':
            return ReadOutcome::Frame;
        case 'E':
            return ReadOutcome::End;
        default:
            return ReadOutcome::Nothing;
        }
    };
    const auto stopped = [&] { return stopAfterReads >= 0 && count >= stopAfterReads; };
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(readUntil([&] { return complete; }, kTimeoutMs, readOne, stopped, kLate), done);
    QTEST(count, "readCount");
    // A read after one that kept the thread past the time is told so (it need not pause).
    for (int i = 0; i + 1 < count; ++i) {
        if (reads.value(i).contains(QLatin1Char('+')))
            QVERIFY(timeUps.value(i + 1));
    }
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void TestRunThreads::stopRequestedByFlagOrInterruption()
{
    std::atomic<bool> cancel{false};
    QVERIFY(!stopRequested(cancel));
    cancel = true;
    QVERIFY(stopRequested(cancel));
    cancel = false;
    std::atomic_bool seen{false};
    QThread *thread = QThread::create([&] {
        while (!stopRequested(cancel))
            QThread::msleep(5);
        seen = true;
    });
    thread->start();
    thread->requestInterruption();
    QVERIFY(thread->wait(5000));
    QVERIFY(seen.load());
    delete thread;
}

QTEST_GUILESS_MAIN(TestRunThreads)
#include "test_run_threads.moc"
