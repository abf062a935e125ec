/*
 * A helper thread alternates between two waits. It waits out a drawn gap on the condition
 * variable, then posts a sleep of a drawn length to the target object's thread and waits for that
 * sleep to report its end. The posted sleep records its start in heldSinceUs and, when done, moves
 * it into spans, counts it and clears holding. The queries therefore see finished holds and one in
 * progress under the same mutex. The posted lambda holds its own copy of the shared_ptr, so a
 * sleep still running after this object is gone keeps its state alive.
 */
#include "sim/glove/SimThreadHolds.h"

#include "sim/glove/SimClock.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>
#include <random>

std::optional<SimThreadHolds::Pattern> SimThreadHolds::Pattern::fromText(const QByteArray &text)
{
    // Reads "LOW" or "LOW-HIGH", a lone number giving both ends: "400" gives 400 to 400. It fails
    // on a part that is not a number (so an empty text fails), on two dashes, or on a high below
    // the low ("600-300").
    const auto range = [](const QByteArray &part, int *low, int *high) {
        const QList<QByteArray> ends = part.split('-');
        bool lowOk = false;
        bool highOk = false;
        *low = ends.value(0).trimmed().toInt(&lowOk);
        *high = ends.size() > 1 ? ends.value(1).trimmed().toInt(&highOk) : *low;
        return lowOk && (ends.size() == 1 || highOk) && ends.size() <= 2 && *low >= 0 && *high >= *low;
    };
    Pattern pattern;
    // At most one slash: the first part sets the hold, the second, if present, the gap.
    const QList<QByteArray> parts = text.trimmed().split('/');
    if (parts.size() > 2 || !range(parts[0], &pattern.minHoldMs, &pattern.maxHoldMs)
        || (parts.size() == 2 && !range(parts[1], &pattern.minGapMs, &pattern.maxGapMs))) {
        return std::nullopt;
    }
    return pattern;
}

SimThreadHolds::SimThreadHolds(QObject *onThreadOf, const Pattern &pattern)
    : m_shared(std::make_shared<Shared>())
{
    // The helper starts at once and reaches m_shared through this, which the initializer list has
    // already set.
    m_poster = std::thread([this, onThreadOf, pattern] { run(onThreadOf, pattern); });
}

// Both of the helper's waits test ending, so this wakes it wherever it is, and join returns
// without waiting for a sleep that is running or still queued.
SimThreadHolds::~SimThreadHolds()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->ending = true;
    }
    m_shared->changed.notify_all();
    m_poster.join();
}

int SimThreadHolds::holdsDone() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->done;
}

int SimThreadHolds::holdsDuring(qint64 fromUs, qint64 toUs) const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // A hold in progress counts if it began by toUs; a finished one counts when its span touches
    // the window, so one ending exactly at fromUs counts.
    int count = m_shared->heldSinceUs >= 0 && m_shared->heldSinceUs <= toUs ? 1 : 0;
    for (const auto &[heldFromUs, heldToUs] : m_shared->spans)
        count += heldFromUs <= toUs && heldToUs >= fromUs ? 1 : 0;
    return count;
}

std::vector<std::pair<qint64, qint64>> SimThreadHolds::holdsBetween(qint64 fromUs, qint64 toUs) const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    std::vector<std::pair<qint64, qint64>> holds;
    for (const auto &[heldFromUs, heldToUs] : m_shared->spans) { // in the order they ran
        if (heldFromUs <= toUs && heldToUs >= fromUs)
            holds.emplace_back(heldFromUs, heldToUs);
    }
    // The hold in progress goes last, ended at the present time.
    if (m_shared->heldSinceUs >= 0 && m_shared->heldSinceUs <= toUs)
        holds.emplace_back(m_shared->heldSinceUs, SimClock::nowUs());
    return holds;
}

void SimThreadHolds::run(QObject *onThreadOf, Pattern pattern)
{
    std::mt19937 random{std::random_device{}()};
    // The ends may come in either order, so a Pattern filled by hand with low above high still
    // draws.
    const auto between = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(qMin(low, high), qMax(low, high))(random);
    };
    const std::shared_ptr<Shared> shared = m_shared;
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        const auto gap = std::chrono::milliseconds(between(pattern.minGapMs, pattern.maxGapMs));
        // True only when ending was set during the gap; a spurious wakeup goes back to waiting for
        // the rest of it.
        if (shared->changed.wait_for(lock, gap, [&] { return shared->ending; }))
            return;
        const int holdMs = between(pattern.minHoldMs, pattern.maxHoldMs);
        // Set before posting, so the wait below cannot pass before the sleep has run.
        shared->holding = true;
        // The sleep runs on the held thread; it keeps the shared state alive
        // itself, and is skipped when the holds have ended before it began.
        QMetaObject::invokeMethod(
            onThreadOf,
            [shared, holdMs] {
                {
                    std::lock_guard<std::mutex> guard(shared->mutex);
                    if (shared->ending)
                        return;
                    // The lock is let go before the sleep, so queries and the helper are not
                    // blocked for the hold's length.
                    shared->heldSinceUs = SimClock::nowUs();
                }
                QThread::msleep(ulong(holdMs));
                std::lock_guard<std::mutex> guard(shared->mutex);
                shared->spans.emplace_back(shared->heldSinceUs, SimClock::nowUs());
                shared->heldSinceUs = -1;
                shared->holding = false;
                ++shared->done;
                shared->changed.notify_all();
            },
            Qt::QueuedConnection);
        // Holds never overlap: the next gap counts from the end of this hold.
        shared->changed.wait(lock, [&] { return shared->ending || !shared->holding; });
        if (shared->ending)
            return;
    }
}
