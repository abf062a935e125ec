#pragma once
// The one keeper of a service's worker threads. Every run gets a worker
// object moved into a QThread of its own; both stay here until the thread has
// ended, so neither a stop nor a thread cut short ever reaches an object that
// is already gone. A run is a single job (an upgrade) or a long-lived worker
// that takes queued requests until it is stopped (a stream, a diagnostic
// session): the keeper does not care.
//
// Lives in the owner's (GUI) thread. A thread that has ended is reported to
// the owner through threadEnded(runId), queued to the owner; the owner then
// takes the run with takeEnded and hands it to dispose when done with it.
//
// A one-shot job (a plain function, see createJob) needs no worker: it sees a
// stop as its thread's interruption request.
//
// A worker is a QObject with a thread-safe cancel() (an atomic flag it checks
// in every wait, in slices of at most 20 ms) and a slot that does its work
// when its thread starts (or nothing, for a worker that only takes requests).

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

class RunThreads
{
public:
    struct Run
    {
        quint64 id = 0;
        QThread *thread = nullptr;
        QObject *worker = nullptr;
        std::function<void()> cancel;
    };

    // threadEnded is called (on the owner's thread) once a run's thread has
    // ended; log receives stuckLine, with %1 the wait in ms, when a thread
    // had to be ended because it did not stop in time.
    RunThreads(QObject *owner, std::function<void(quint64 runId)> threadEnded,
               std::function<void(const QString &line)> log, int stopWaitMs,
               const QString &stuckLine = QStringLiteral("工作线程 %1 ms 内未能停止，已强制结束"));

    int stopWaitMs() const { return m_stopWaitMs; }
    void setStopWaitMs(int ms) { m_stopWaitMs = ms; }

    // A new run: worker (without a parent) moved into a new thread (a child
    // of the owner), start connected to the thread's start when given.
    // connectWorker connects the worker's signals before anything runs; the
    // caller starts the thread with run.thread->start().
    template <typename Worker>
    Run create(Worker *worker, void (Worker::*start)(),
               const std::function<void(quint64 runId, Worker *worker)> &connectWorker = {})
    {
        Run run = adopt(new QThread, worker, [worker] { worker->cancel(); });
        if (start)
            QObject::connect(run.thread, &QThread::started, worker, start);
        if (connectWorker)
            connectWorker(run.id, worker);
        return run;
    }

    // A run of a one-shot job: job runs on the new thread (a child of the
    // owner) and the thread ends when job returns. The run has no worker. The
    // caller starts the thread with run.thread->start().
    Run createJob(std::function<void()> job);

    // The thread of run runId, null once the run has been taken.
    QThread *threadOf(quint64 runId) const;
    bool hasRuns() const { return !m_runs.isEmpty(); }

    // Takes run runId out once its thread has ended (waiting for the thread
    // really to end); false when it was taken already.
    bool takeEnded(quint64 runId, Run *run);
    // Deletes a taken run's worker, and its thread later.
    static void dispose(const Run &run);
    // takeEnded and dispose at once, for an owner that keeps nothing of the
    // run but its id; false when it was taken already.
    bool disposeEnded(quint64 runId);

    // Cancels the worker, asks the thread to quit and waits; a thread that
    // does not end within the stop wait is ended as unresponsive
    // (Platform::endUnresponsiveThread) and the stuck line logged.
    void stopAndWait(const Run &run);
    // Another owner took the port: stops run runId and waits for it, takes
    // what its worker said and its thread's end from the owner's queue, then
    // reports the end itself, since a thread cut short may not have. Does
    // nothing for a run that has been taken.
    void stopBeforeHandOver(quint64 runId);
    // What stopAndDeleteAll does with a thread that has not ended within the
    // stop wait.
    enum class StuckRun {
        End,           // ended as unresponsive, as stopAndWait does
        LeaveToFinish, // left to finish alone: no longer the owner's child nor
                       // reported to it, it deletes its worker and itself
                       // when it ends (what it still sends must not need the
                       // owner)
    };
    // Stops and deletes every run not yet taken (a service's destructor);
    // true when there was one.
    bool stopAndDeleteAll(StuckRun stuck = StuckRun::End);

private:
    Run adopt(QThread *thread, QObject *worker, std::function<void()> cancel);
    // Cancels the worker, asks the thread to quit and waits up to the stop
    // wait; true when the thread ended in time.
    bool stopWithinWait(const Run &run) const;
    void leaveToFinish(const Run &run);

    QObject *m_owner;
    std::function<void(quint64)> m_threadEnded;
    std::function<void(const QString &)> m_log;
    int m_stopWaitMs;
    QString m_stuckLine;
    quint64 m_lastRunId = 0;
    QList<Run> m_runs; // every run whose thread has not been taken yet
};
