#include "foundation/RunThreads.h"

#include "platform/Platform.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

RunThreads::RunThreads(QObject *owner, std::function<void(quint64)> threadEnded,
                       std::function<void(const QString &)> log, int stopWaitMs, const QString &stuckLine)
    : m_owner(owner)
    , m_threadEnded(std::move(threadEnded))
    , m_log(std::move(log))
    , m_stopWaitMs(stopWaitMs)
    , m_stuckLine(stuckLine)
{
}

RunThreads::Run RunThreads::adopt(QThread *thread, QObject *worker, std::function<void()> cancel)
{
    Run run;
    run.id = ++m_lastRunId;
    run.thread = thread;
    thread->setParent(m_owner);
    run.worker = worker;
    run.cancel = std::move(cancel);
    if (worker)
        worker->moveToThread(run.thread);
    const quint64 runId = run.id;
    QObject::connect(run.thread, &QThread::finished, m_owner, [this, runId] { m_threadEnded(runId); });
    m_runs.append(run);
    return run;
}

RunThreads::Run RunThreads::createJob(std::function<void()> job)
{
    return adopt(QThread::create(std::move(job)), nullptr, {});
}

QThread *RunThreads::threadOf(quint64 runId) const
{
    for (const Run &run : m_runs) {
        if (run.id == runId)
            return run.thread;
    }
    return nullptr;
}

bool RunThreads::takeEnded(quint64 runId, Run *run)
{
    const auto entry = std::find_if(m_runs.begin(), m_runs.end(), [runId](const Run &r) { return r.id == runId; });
    if (entry == m_runs.end())
        return false;
    *run = *entry;
    m_runs.erase(entry);
    run->thread->wait(); // finished comes just before the thread really ends
    return true;
}

void RunThreads::dispose(const Run &run)
{
    delete run.worker;
    run.thread->deleteLater();
}

bool RunThreads::disposeEnded(quint64 runId)
{
    Run run;
    if (!takeEnded(runId, &run))
        return false;
    dispose(run);
    return true;
}

bool RunThreads::stopWithinWait(const Run &run) const
{
    if (run.cancel)
        run.cancel();
    run.thread->requestInterruption();
    run.thread->quit();
    // A stop wait of 0 gives the thread no time at all: it counts as not
    // having ended in time, whatever it managed meanwhile.
    return m_stopWaitMs > 0 && run.thread->wait(static_cast<unsigned long>(m_stopWaitMs));
}

void RunThreads::stopAndWait(const Run &run)
{
    if (stopWithinWait(run))
        return;
    Platform::endUnresponsiveThread(run.thread);
    if (m_log)
        m_log(m_stuckLine.arg(m_stopWaitMs));
}

void RunThreads::stopBeforeHandOver(quint64 runId)
{
    const auto entry = std::find_if(m_runs.cbegin(), m_runs.cend(), [runId](const Run &r) { return r.id == runId; });
    if (entry == m_runs.cend())
        return;
    const Run run = *entry;
    stopAndWait(run);
    // The thread has ended: what the worker said before that waits in the
    // owner's queue, then the thread's own end. Take them now, so the run has
    // moved on before the other owner opens the port.
    QCoreApplication::sendPostedEvents(m_owner, QEvent::MetaCall);
    // A thread cut short (terminated on Windows) may not have said it ended.
    m_threadEnded(runId);
}

void RunThreads::leaveToFinish(const Run &run)
{
    QThread *thread = run.thread;
    QObject *worker = run.worker;
    QObject::disconnect(thread, &QThread::finished, m_owner, nullptr);
    thread->setParent(nullptr);
    // The thread may end while this runs: whichever sees the end first, the
    // thread's finished or the check below, deletes the two.
    auto claimed = std::make_shared<std::atomic_bool>(false);
    QObject::connect(
        thread, &QThread::finished, thread,
        [thread, worker, claimed] {
            if (claimed->exchange(true))
                return;
            delete worker; // on its own thread, which is ending
            thread->deleteLater();
        },
        Qt::DirectConnection);
    if (thread->isFinished() && !claimed->exchange(true)) {
        thread->wait();
        delete worker;
        delete thread;
    }
}

bool RunThreads::stopAndDeleteAll(StuckRun stuck)
{
    const QList<Run> runs = m_runs;
    m_runs.clear();
    for (const Run &run : runs) {
        if (stuck == StuckRun::LeaveToFinish) {
            if (!stopWithinWait(run)) {
                leaveToFinish(run);
                continue;
            }
        } else {
            stopAndWait(run);
        }
        delete run.worker;
        delete run.thread;
    }
    return !runs.isEmpty();
}
