/*
 * Buffers formatted log lines and publishes the whole kept text with the lines just added, either
 * at once or when a single-shot timer, started by the first addition of a batch, fires after
 * kFlushMs.
 */
#include "upgrade/can/CanServiceLog.h"

#include "foundation/ServiceState.h"

#include <utility>

CanServiceLog::CanServiceLog(QObject *owner, Publish publish, bool batched)
    : m_publish(std::move(publish))
    , m_batched(batched)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kFlushMs);
    // With owner as context the timeout runs in owner's thread, and the connection ends when owner
    // is destroyed.
    QObject::connect(&m_timer, &QTimer::timeout, owner, [this] { flush(); });
}

void CanServiceLog::add(const QString &message)
{
    add(QStringList{message});
}

void CanServiceLog::add(const QStringList &messages)
{
    for (const QString &message : messages) {
        if (!m_batched || m_pending.size() < kPendingLines)
            m_pending.append(formatServiceLogLine(message));
        else
            ++m_suppressed;
    }
    if (!m_batched)
        flush();
    else if (!m_timer.isActive())
        m_timer.start();
}

void CanServiceLog::flush()
{
    if (m_suppressed > 0) {
        m_pending.append(formatServiceLogLine(QStringLiteral("接收数据过多，已省略 %1 条日志").arg(m_suppressed)));
        m_suppressed = 0;
    }
    if (m_pending.isEmpty())
        return;
    const QStringList added = std::exchange(m_pending, {});
    m_lines.append(added);
    // A batch may hold 201 lines with the summary; with 350 kept that makes 551, so the oldest 151
    // are dropped.
    if (m_lines.size() > kKeptLines)
        m_lines.erase(m_lines.begin(), m_lines.begin() + (m_lines.size() - kKeptLines));
    m_publish(m_lines.join(QLatin1Char('\n')), added);
}

void CanServiceLog::clear()
{
    m_timer.stop();
    m_lines.clear();
    m_pending.clear();
    m_suppressed = 0;
}
