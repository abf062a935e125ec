#pragma once
// The log of a CAN page service whose listening connection may log every
// frame of a busy bus: only the newest kKeptLines are kept, and a batched
// log collects lines for a short while and hands them to the service in
// batches (at most kPendingLines a batch, the rest summed up in one line), so
// the page is never flooded with text changes. An unbatched log publishes
// every addition at once.
//
// Lives in the service's (GUI) thread. The service hands over its own way of
// publishing the whole text with the lines new in it
// (ServiceState::replaceLogText).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class CanServiceLog
{
public:
    static constexpr int kFlushMs = 100;
    static constexpr int kPendingLines = 200; // a batch
    static constexpr int kKeptLines = 400;

    using Publish = std::function<void(const QString &text, const QStringList &newLines)>;

    CanServiceLog(QObject *owner, Publish publish, bool batched = true);

    // Adds "[HH:mm:ss.zzz] message" to the next batch (unbatched: publishes it).
    void add(const QString &message);
    // The same for several lines, published together.
    void add(const QStringList &messages);
    // Publishes what is waiting now.
    void flush();
    // Drops every line, kept and waiting; the service empties its text itself.
    void clear();

    const QStringList &lines() const { return m_lines; }

private:
    Publish m_publish;
    bool m_batched;
    QTimer m_timer;
    QStringList m_lines;
    QStringList m_pending;
    int m_suppressed = 0;
};
