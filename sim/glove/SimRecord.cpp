#include "sim/glove/SimRecord.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

QList<SimChunk> SimRecord::receivedChunks() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QByteArray SimRecord::receivedBytes() const
{
    QMutexLocker lock(&m_mutex);
    QByteArray all;
    for (const SimChunk &chunk : m_received)
        all += chunk.bytes;
    return all;
}

QList<SimWire::HostUnit> SimRecord::units() const
{
    QMutexLocker lock(&m_mutex);
    return m_units;
}

QList<SimChunk> SimRecord::sentChunks() const
{
    QMutexLocker lock(&m_mutex);
    return m_sent;
}

QByteArray SimRecord::sentBytes() const
{
    QMutexLocker lock(&m_mutex);
    QByteArray all;
    for (const SimChunk &chunk : m_sent)
        all += chunk.bytes;
    return all;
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
}

bool SimRecord::waitForUnits(const std::function<bool(const QList<SimWire::HostUnit> &)> &predicate,
                             int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    while (!predicate(m_units)) {
        if (deadline.hasExpired())
            return false;
        m_changed.wait(&m_mutex, deadline);
    }
    return true;
}

void SimRecord::addReceived(const SimChunk &chunk, const QList<SimWire::HostUnit> &units)
{
    QMutexLocker lock(&m_mutex);
    m_received << chunk;
    m_units << units;
    m_changed.wakeAll();
}

void SimRecord::addSent(const SimChunk &chunk)
{
    QMutexLocker lock(&m_mutex);
    m_sent << chunk;
    m_changed.wakeAll();
}
