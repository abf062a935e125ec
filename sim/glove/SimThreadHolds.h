#pragma once
// Holds a thread now and then, as a busy machine holds a program's threads:
// while alive, a helper thread posts a blocking sleep to the thread of a
// given object, waits until that sleep has run, lets the thread go on for a
// while and posts the next. What the held thread would have done (read the
// line, answer, stream) waits, and comes in one go when it runs again: a
// simulated glove held so reads several of the host's writes at once and
// sends late.
//
// The object whose thread is held must outlive the holds. Ending the holds
// never waits for a posted sleep: one that has not begun is skipped.

#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class QByteArray;

class QObject;

class SimThreadHolds
{
public:
    struct Pattern
    {
        int minHoldMs = 300; // each hold lasts from minHoldMs to maxHoldMs
        int maxHoldMs = 600;
        int minGapMs = 100;  // the thread runs this long between two holds
        int maxGapMs = 500;

        // "HOLD[-HOLD][/GAP[-GAP]]" in milliseconds ("300-600",
        // "300-600/100-500", "400"; the gap keeps its default when left out);
        // nothing for a text that is not one.
        static std::optional<Pattern> fromText(const QByteArray &text);
    };

    SimThreadHolds(QObject *onThreadOf, const Pattern &pattern);
    ~SimThreadHolds();

    SimThreadHolds(const SimThreadHolds &) = delete;
    SimThreadHolds &operator=(const SimThreadHolds &) = delete;

    // Holds that have run to their end so far.
    int holdsDone() const;
    // Holds that overlapped the time from fromUs to toUs (SimClock), one
    // running now included: a test judges by them whether a wait the program
    // ended, or a resend, came of a busy machine.
    int holdsDuring(qint64 fromUs, qint64 toUs) const;
    // The holds that overlapped the time from fromUs to toUs, each from its
    // start to its end (one running now ends now), in order.
    std::vector<std::pair<qint64, qint64>> holdsBetween(qint64 fromUs, qint64 toUs) const;

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool ending = false;
        bool holding = false; // a posted hold has not yet run to its end
        int done = 0;
        qint64 heldSinceUs = -1; // the hold running now began then
        std::vector<std::pair<qint64, qint64>> spans; // holds that ran: from, to
    };

    void run(QObject *onThreadOf, Pattern pattern);

    std::shared_ptr<Shared> m_shared;
    std::thread m_poster;
};
