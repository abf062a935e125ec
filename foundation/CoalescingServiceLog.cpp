/*
 * Collects a service's log lines, makes each one printable, and hands them to the service's
 * publish callback according to the batching mode. Batched lines wait in m_pending until the
 * single-shot timer calls flush; None flushes on every addition; TextOnly announces lines at once
 * and rebuilds the whole text at most once per timer period. The kept lines are bounded by
 * m_keptLines, and the oldest are dropped first.
 */
#include "foundation/CoalescingServiceLog.h"

#include "foundation/PrintableText.h"
#include "foundation/ServiceState.h"

#include <utility>

CoalescingServiceLog::CoalescingServiceLog(QObject *owner, Publish publish, Batching batching, int keptLines)
    : m_publish(std::move(publish))
    , m_batching(batching)
    , m_keptLines(keptLines)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kFlushMs);
    // With owner as the context object, the timeout runs flush in the owner's thread, and the
    // connection ends when the owner is destroyed.
    QObject::connect(&m_timer, &QTimer::timeout, owner, [this] { flush(); });
}

void CoalescingServiceLog::add(const QString &message)
{
    add(QStringList{message});
}

void CoalescingServiceLog::add(const QStringList &messages)
{
    QStringList lines;
    lines.reserve(messages.size());
    for (const QString &message : messages)
        lines.append(formatServiceLogLine(message));
    addLines(std::move(lines));
}

void CoalescingServiceLog::addLines(QStringList lines)
{
    // Each line as ServiceState logs one: bounded and escaped.
    for (QString &line : lines)
        line = printableLine(line);
    addPrintableLines(lines);
}

void CoalescingServiceLog::addPrintableLines(const QStringList &lines)
{
    if (m_batching == Batching::TextOnly) {
        if (lines.isEmpty())
            return;
        keep(lines);
        m_textBehind = true;
        // The lines are announced with the previously published text, which does not show them
        // yet. m_textBehind tells flush to catch up.
        m_publish(m_published, lines);
        if (!m_timer.isActive())
            m_timer.start();
        return;
    }
    for (const QString &line : lines) {
        // A batch holds at most kPendingLines lines. Lines beyond that are only counted, and flush
        // adds one summary line for them.
        if (m_batching == Batching::None || m_pending.size() < kPendingLines)
            m_pending.append(line);
        else
            ++m_suppressed;
    }
    if (m_batching == Batching::None)
        flush();
    else if (!m_timer.isActive())
        m_timer.start();
}

void CoalescingServiceLog::flush()
{
    if (m_batching == Batching::TextOnly) {
        m_timer.stop();
        // If no lines were announced since the last rebuild, nothing is published.
        if (!std::exchange(m_textBehind, false))
            return;
        m_published = m_lines.join(QLatin1Char('\n'));
        m_publish(m_published, {});
        return;
    }
    if (m_suppressed > 0) {
        m_pending.append(formatServiceLogLine(QStringLiteral("接收数据过多，已省略 %1 条日志").arg(m_suppressed)));
        m_suppressed = 0;
    }
    if (m_pending.isEmpty())
        return;
    // m_pending is emptied before publishing, so lines added during the callback start a new
    // batch.
    const QStringList added = std::exchange(m_pending, {});
    keep(added);
    m_published = m_lines.join(QLatin1Char('\n'));
    m_publish(m_published, added);
}

void CoalescingServiceLog::clear()
{
    m_timer.stop();
    m_lines.clear();
    m_pending.clear();
    m_suppressed = 0;
    m_published.clear();
    m_textBehind = false;
}

void CoalescingServiceLog::keep(const QStringList &lines)
{
    m_lines.append(lines);
    // For example, with 400 lines kept and 5 added, the first 5 are erased.
    if (m_lines.size() > m_keptLines)
        m_lines.erase(m_lines.begin(), m_lines.begin() + (m_lines.size() - m_keptLines));
}
