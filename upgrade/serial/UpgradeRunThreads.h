#pragma once
// The threads of a service's upgrade runs: every run gets a fresh
// SerialUpgradeWorker in a QThread of its own, and both stay here until the
// thread has ended, so neither a stop nor a thread cut short ever reaches an
// object that is already gone.
//
// Lives in the owner's (GUI) thread. A thread that has ended is reported to
// the owner through threadEnded(runId), queued to the owner; the owner then
// takes the run with takeEnded and hands it to dispose when done with it.

#include <QList>
#include <QString>

#include <functional>

class QObject;
class QThread;
class SerialUpgradeWorker;
struct SerialUpgradeWorkerConfig;

class UpgradeRunThreads
{
public:
    // A run's thread and worker.
    struct Run
    {
        quint64 id = 0;
        QThread *thread = nullptr;
        SerialUpgradeWorker *worker = nullptr;
    };

    // threadEnded is called (on the owner's thread) once a run's thread has
    // ended; log receives the line about a thread that had to be ended.
    UpgradeRunThreads(QObject *owner, std::function<void(quint64 runId)> threadEnded,
                      std::function<void(const QString &line)> log, int stopWaitMs);

    int stopWaitMs() const { return m_stopWaitMs; }
    void setStopWaitMs(int ms) { m_stopWaitMs = ms; }

    // A new run: its thread (a child of the owner) and a worker for config
    // moved into it, the thread starting the worker's process. connectWorker
    // connects the worker's signals before anything runs; the caller starts
    // the thread.
    Run create(const SerialUpgradeWorkerConfig &config,
               const std::function<void(quint64 runId, SerialUpgradeWorker *worker)> &connectWorker);

    // The thread of run runId, null once the run has been taken.
    QThread *threadOf(quint64 runId) const;

    // Takes run runId out once its thread has ended (waiting for the thread
    // really to end); false when it was taken already.
    bool takeEnded(quint64 runId, Run *run);
    // Deletes a taken run's worker, and its thread later.
    static void dispose(const Run &run);

    // Cancels the worker, asks the thread to quit and waits; a thread that
    // does not end within the stop wait is ended as unresponsive
    // (Platform::endUnresponsiveThread).
    void stopAndWait(const Run &run);
    // Another owner took the port: stops run runId and waits for it, takes
    // what its worker said and its thread's end from the owner's queue, then
    // reports the end itself, since a thread cut short may not have. Does nothing for a run that has been taken.
    void stopBeforeHandOver(quint64 runId);
    // Stops and deletes every run not yet taken; true when there was one.
    bool stopAndDeleteAll();

private:
    QObject *m_owner;
    std::function<void(quint64)> m_threadEnded;
    std::function<void(const QString &)> m_log;
    int m_stopWaitMs;
    quint64 m_lastRunId = 0;
    QList<Run> m_runs; // every run whose thread has not been taken yet
};
