/*
 * Keeps the simulated glove's log behind one mutex: received chunks and the units the splitter cut
 * from them, sent chunks, output flushes and the line-request log. The simulator's thread appends
 * while other threads read copies. Every writer wakes the wait condition after appending, which is
 * what lets waitForUnits test its predicate again. writeAndRecord holds the lock across the write
 * itself, so the sent log never lags the line. Line requests are named by a running number kept in
 * a parallel list, so an entry can be found again until clear empties both lists.
 */
#include "sim/glove/SimRecord.h"

#include "sim/glove/SimClock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

namespace {

// Concatenates chunk bytes in list order; an empty list gives an empty array.
QByteArray joined(const QList<SimChunk> &chunks)
{
    QByteArray all;
    for (const SimChunk &chunk : chunks)
        all += chunk.bytes;
    return all;
}

} // namespace

QList<SimChunk> SimRecord::receivedChunks() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QByteArray SimRecord::receivedBytes() const
{
    // Copies the list under the lock, then joins outside it, so the lock is not held while
    // concatenating.
    return joined(receivedChunks());
}

QList<SimWire::HostUnit> SimRecord::units() const
{
    QMutexLocker lock(&m_mutex);
    return m_units;
}

QByteArray SimRecord::receivedBytesFor(int target) const
{
    QByteArray bytes;
    // Each unit carries the board it was heard for, so bytes for other boards are skipped even
    // when they are interleaved with this board's.
    for (const SimWire::HostUnit &unit : units()) {
        if (unit.target == target)
            bytes += unit.bytes;
    }
    return bytes;
}

QList<SimChunk> SimRecord::sentChunks() const
{
    QMutexLocker lock(&m_mutex);
    return m_sent;
}

QByteArray SimRecord::sentBytes() const
{
    return joined(sentChunks());
}

QList<SimWire::HostUnit> SimRecord::atLines() const
{
    QList<SimWire::HostUnit> lines;
    for (const SimWire::HostUnit &unit : units())
        if (unit.kind == SimWire::HostUnit::AtLine)
            lines << unit;
    return lines;
}

QList<SimWire::HostUnit> SimRecord::commandFrames(quint16 command) const
{
    QList<SimWire::HostUnit> frames;
    for (const SimWire::HostUnit &unit : units())
        if (unit.isCommand(command))
            frames << unit;
    return frames;
}

void SimRecord::clear()
{
    QMutexLocker lock(&m_mutex);
    m_received.clear();
    m_sent.clear();
    m_units.clear();
    // Requests and their numbers are cleared together so the two lists stay index-aligned;
    // m_nextLineId is kept, so a number from before the clear finds no entry afterwards.
    m_lineRequests.clear();
    m_lineIds.clear();
    m_outputFlushesUs.clear();
}

QList<qint64> SimRecord::outputFlushesUs() const
{
    QMutexLocker lock(&m_mutex);
    return m_outputFlushesUs;
}

void SimRecord::addOutputFlush(qint64 timeUs)
{
    QMutexLocker lock(&m_mutex);
    m_outputFlushesUs << timeUs;
    m_changed.wakeAll();
}

QList<SimLineRequest> SimRecord::lineRequests() const
{
    QMutexLocker lock(&m_mutex);
    return m_lineRequests;
}

qint64 SimRecord::addLineRequest(const SimLineRequest &request)
{
    QMutexLocker lock(&m_mutex);
    m_lineRequests.append(request);
    m_lineIds.append(m_nextLineId);
    m_changed.wakeAll();
    // Returns the number just stored, then advances it: the first request gets 0, the next 1.
    return m_nextLineId++;
}

SimLineRequest *SimRecord::lineRequest(qint64 id)
{
    // The caller must hold the lock. An id that was cleared is absent, so the lookup gives null
    // and callers do nothing.
    const qsizetype at = m_lineIds.lastIndexOf(id);
    return at < 0 ? nullptr : &m_lineRequests[at];
}

void SimRecord::setLineFate(qint64 id, SimLineRequest::Fate fate)
{
    QMutexLocker lock(&m_mutex);
    if (SimLineRequest *request = lineRequest(id))
        request->fate = fate;
    m_changed.wakeAll();
}

bool SimRecord::waitForUnits(const std::function<bool(const QList<SimWire::HostUnit> &)> &predicate,
                             int timeoutMs) const
{
    // A negative timeoutMs gives a deadline that never expires.
    QDeadlineTimer deadline(timeoutMs);
    // What the waiting thread's own serial ports were given to write goes
    // out only while that thread serves its events: on the program's main
    // thread they go on while it waits, or the glove could never hear it.
    const QCoreApplication *app = QCoreApplication::instance();
    const bool serveEvents = app && QThread::currentThread() == app->thread();
    constexpr qint64 kEventSliceMs = 10;
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (predicate(m_units))
                return true;
            if (deadline.hasExpired())
                return false;
            // Off the main thread, the wait sleeps until a writer wakes it or the deadline passes,
            // then loops to test the predicate again.
            if (!serveEvents) {
                m_changed.wait(&m_mutex, deadline);
                continue;
            }
            // On the main thread, each sleep lasts at most 10 ms, or less near the deadline: with
            // 25 ms left it sleeps 10, 10, then 5.
            m_changed.wait(&m_mutex, QDeadlineTimer(deadline.isForever() ? kEventSliceMs
                                                                   : qMin(deadline.remainingTime(), kEventSliceMs)));
            if (predicate(m_units))
                return true;
        }
        // Runs outside the lock, so an event handler that records bytes can take the mutex.
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(kEventSliceMs));
    }
}

void SimRecord::addReceived(const SimChunk &chunk, const QList<SimWire::HostUnit> &units)
{
    QMutexLocker lock(&m_mutex);
    m_received << chunk;
    m_units << units;
    m_changed.wakeAll();
}

qint64 SimRecord::writeAndRecord(const QByteArray &bytes, const std::function<qint64(const QByteArray &)> &write,
                                 const std::function<QList<qint64>(qint64 put)> &answersLeft)
{
    QMutexLocker lock(&m_mutex);
    const qint64 timeUs = SimClock::nowUs();
    // The write runs while the non-recursive mutex is held, so a write that took this record's
    // lock again would block.
    const qint64 put = write(bytes);
    // Only a positive count is logged, and only the bytes actually put are kept (3 of 10 keeps 3);
    // a zero or negative result leaves no entry and wakes no one.
    if (put > 0) {
        m_sent << SimChunk{timeUs, bytes.left(int(put))};
        if (answersLeft) {
            // Each named entry gets this write's timestamp; ids cleared meanwhile are skipped.
            for (const qint64 id : answersLeft(put)) {
                if (SimLineRequest *request = lineRequest(id))
                    request->answersUs.append(timeUs);
            }
        }
        m_changed.wakeAll();
    }
    return put;
}
