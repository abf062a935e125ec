#pragma once
// The log of a busy service (a CAN page whose listening connection may log
// every frame of a busy bus, a diagnostic read of a hundred values): only the
// newest lines are kept (kKeptLines unless the service says otherwise), and
// the page is never flooded with text changes.
// How the lines reach the service (Batching):
// - Batched: lines collect for a short while and are handed over in batches
//   (at most kPendingLines a batch, the rest summed up in one line);
// - None: every addition is published at once;
// - TextOnly: every line is announced at once and none is left out; only the
//   whole text waits, published at most once per kFlushMs (a log of hundreds
//   of lines in a second re-lays out the page's text a few times, not for
//   every line).
//
// Lives in the service's (GUI) thread. The service hands over its own way of
// publishing the whole text with the lines new in it
// (ServiceState::replaceLogText); announcing lines alone, it is given the
// text last published.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class CoalescingServiceLog
{
public:
    static constexpr int kFlushMs = 100;
    static constexpr int kPendingLines = 200; // a batch
    static constexpr int kKeptLines = 400;

    using Publish = std::function<void(const QString &text, const QStringList &newLines)>;
    enum class Batching { Batched, None, TextOnly };

    CoalescingServiceLog(QObject *owner, Publish publish, Batching batching = Batching::Batched,
                  int keptLines = kKeptLines);

    // Adds "[HH:mm:ss.zzz] message" to the next batch (unbatched: publishes it).
    void add(const QString &message);
    // The same for several lines, published together.
    void add(const QStringList &messages);
    // Adds lines that already carry their time. Every line is bounded and
    // escaped first, as ServiceState's log lines are (printableLine).
    void addLines(QStringList lines);
    // Publishes what is waiting now.
    void flush();
    // Drops every line, kept and waiting; the service empties its text itself.
    void clear();

    const QStringList &lines() const { return m_lines; }

private:
    void addPrintableLines(const QStringList &lines);
    // Appends to the kept lines, the oldest beyond the bound dropped.
    void keep(const QStringList &lines);

    Publish m_publish;
    Batching m_batching;
    int m_keptLines;
    QTimer m_timer;
    QStringList m_lines;
    QStringList m_pending;
    int m_suppressed = 0;
    QString m_published; // the text last published
    bool m_textBehind = false; // TextOnly: lines announced that the text does not show yet
};
