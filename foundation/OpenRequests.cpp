#include "foundation/OpenRequests.h"

#include <algorithm>

qint64 OpenRequests::reachMs(int waitMs)
{
    return std::max<qint64>(qint64(kReachTimes) * std::max(waitMs, 0), kLeastReachMs);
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

qint64 OpenRequests::Request::closesAt() const
{
    const qint64 lastReach = sentAt.constLast() + reachMs(waitMs);
    if (answeredAt < 0 || sentAt.size() > 1)
        return lastReach;
    return std::min(lastReach, answeredAt + kLeastReachMs);
}

void OpenRequests::forgetClosed() const
{
    const qint64 at = now();
    m_requests.erase(std::remove_if(m_requests.begin(), m_requests.end(),
                                    [at](const Request &request) { return request.closesAt() <= at; }),
                     m_requests.end());
}

void OpenRequests::sent(const QByteArray &key, int waitMs)
{
    forgetClosed();
    const qint64 at = now();
    // A copy joins the request while it is unanswered; once an answer has
    // come, the same bytes sent again ask anew (the answered request keeps
    // only its own time for a repeat).
    for (Request &request : m_requests) {
        if (request.key == key && request.answeredAt < 0) {
            request.sentAt.append(at);
            request.waitMs = std::max(request.waitMs, waitMs);
            return;
        }
    }
    m_requests.append(Request{key, {at}, waitMs, -1});
}

void OpenRequests::answered(const QByteArray &key)
{
    const qint64 at = now();
    for (Request &request : m_requests) {
        if (request.key == key && request.answeredAt < 0)
            request.answeredAt = at;
    }
}

qint64 OpenRequests::othersOpenMs(const QByteArray &except) const
{
    return openMs([&except](const QByteArray &key) { return except.isEmpty() || key != except; });
}

qint64 OpenRequests::openMs(const std::function<bool(const QByteArray &key)> &counts) const
{
    forgetClosed();
    const qint64 at = now();
    qint64 longest = 0;
    for (const Request &request : m_requests) {
        if (counts(request.key))
            longest = std::max(longest, request.closesAt() - at);
    }
    return longest;
}

bool OpenRequests::isOpen(const QByteArray &key) const
{
    forgetClosed();
    return std::any_of(m_requests.cbegin(), m_requests.cend(),
                       [&key](const Request &request) { return request.key == key; });
}

void OpenRequests::clear()
{
    m_requests.clear();
}
