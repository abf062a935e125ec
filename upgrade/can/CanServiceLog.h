#pragma once
// The log of a CAN page service whose listening connection may log every
// frame of a busy bus: lines collect for a short while and reach the service
// in batches (at most kPendingLines a batch, the rest summed up in one line),
// and only the newest kKeptLines are kept, so the page is never flooded with
// text changes.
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

    CanServiceLog(QObject *owner, Publish publish);

    // Adds "[HH:mm:ss.zzz] message" to the next batch.
    void add(const QString &message);
    // Publishes what is waiting now.
    void flush();
    // Drops every line, kept and waiting; the service empties its text itself.
    void clear();

    const QStringList &lines() const { return m_lines; }

private:
    Publish m_publish;
    QTimer m_timer;
    QStringList m_lines;
    QStringList m_pending;
    int m_suppressed = 0;
};
