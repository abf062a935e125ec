/*
 * Tracks sent requests as copies keyed by their bytes. Each copy stays open from sending until its
 * reach time, or until shortly after its answer, so late or repeated answers can still be matched.
 * Every query first drops closed copies, which is why m_copies is changed even by const methods.
 * Time comes from the injected clock when one is given, and otherwise from the object's own
 * elapsed timer.
 */
#include "foundation/OpenRequests.h"

#include <algorithm>

qint64 OpenRequests::reachMs(int waitMs)
{
    // A negative wait counts as 0. The reach is the wait plus an allowance proportional to it,
    // capped at kLatestPastWaitMs, and never less than kLeastReachMs.
    const qint64 wait = std::max(waitMs, 0);
    const qint64 late = std::min<qint64>(kLatePastWaitTimes * wait, kLatestPastWaitMs);
    return std::max<qint64>(wait + late, kLeastReachMs);
}

OpenRequests::OpenRequests(std::function<qint64()> clock)
    : m_clock(std::move(clock))
{
    m_ownClock.start();
}

qint64 OpenRequests::now() const
{
    return m_clock ? m_clock() : m_ownClock.elapsed();
}

qint64 OpenRequests::Copy::closesAt() const
{
    const qint64 reachEnd = sentAt + reachMs(waitMs);
    if (answeredAt < 0)
        return reachEnd;
    // After an answer, a copy closes at kRepeatWithinMs past the answer or at its reach end,
    // whichever comes first. A repeated answer in that window still finds it open through isOpen.
    return std::min(reachEnd, answeredAt + kRepeatWithinMs);
}

void OpenRequests::forgetClosed() const
{
    const qint64 at = now();
    m_copies.erase(std::remove_if(m_copies.begin(), m_copies.end(),
                                  [at](const Copy &copy) { return copy.closesAt() <= at; }),
                   m_copies.end());
}

OpenRequests::Copy *OpenRequests::firstUnanswered(const std::function<bool(const QByteArray &key)> &counts)
{
    forgetClosed();
    for (Copy &copy : m_copies) {
        // Copies are appended in sending order, so the oldest matching unanswered copy is chosen.
        if (copy.answeredAt < 0 && counts(copy.key))
            return &copy;
    }
    return nullptr;
}

void OpenRequests::sent(const QByteArray &key, int waitMs)
{
    forgetClosed();
    m_copies.append(Copy{key, now(), std::max(waitMs, 0), -1});
}

bool OpenRequests::answered(const QByteArray &key)
{
    Copy *copy = firstUnanswered([&key](const QByteArray &candidate) { return candidate == key; });
    if (!copy)
        return false;
    copy->answeredAt = now();
    return true;
}

QByteArray OpenRequests::answeredFirst(const std::function<bool(const QByteArray &key)> &counts)
{
    Copy *copy = firstUnanswered(counts);
    if (!copy)
        return {};
    copy->answeredAt = now();
    return copy->key;
}

qint64 OpenRequests::othersOpenMs(const QByteArray &except) const
{
    // An empty except counts every copy.
    return openMs([&except](const QByteArray &key) { return except.isEmpty() || key != except; });
}

qint64 OpenRequests::openMs(const std::function<bool(const QByteArray &key)> &counts) const
{
    forgetClosed();
    const qint64 at = now();
    qint64 longest = 0;
    for (const Copy &copy : m_copies) {
        if (counts(copy.key))
            longest = std::max(longest, copy.closesAt() - at);
    }
    return longest;
}

bool OpenRequests::isOpen(const QByteArray &key) const
{
    forgetClosed();
    return std::any_of(m_copies.cbegin(), m_copies.cend(), [&key](const Copy &copy) { return copy.key == key; });
}

void OpenRequests::clear()
{
    m_copies.clear();
}
