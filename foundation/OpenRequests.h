#pragma once
// The requests sent on one link whose answers share a reply form (a
// boot-loader's reply 100 to GetSync, the erase and the commit; a chip's
// "OK"), and how long each may still draw an answer.
//
// An answer decides a step only when no other request can still draw it. A
// request's answer may come up to three times its wait after it went out,
// and never less than 2 s (reachMs); a request sent once and answered may
// still draw a repeat of its answer for 2 s after it (within its reach).
// Copies of one request (the same bytes to the same target and settings:
// the GetSyncs of a round, a retry of a line) are one request: an answer to
// any copy confirms them all, and whatever the others may still draw is
// theirs, so they stay open for the reach of the latest copy (which copy an
// answer was for cannot be told). The same bytes sent again after an answer
// came ask anew (a step of a new attempt): a request of their own, while the
// answered one may still draw only its repeat.
//
// Before a step's request goes out, its link is read (and what comes
// dropped) until no other request is open (othersOpenMs), so a late answer
// or a second answer to an earlier request never passes for the step's;
// the step's verdict is then the first answer of its form that comes.
// A request is named by a key its sender makes of everything that makes it
// itself (its bytes, and the transmit id and bus settings it went out on).
//
// Pure bookkeeping on a steady clock; one instance per link, used in the
// thread that owns the link.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <functional>

class OpenRequests
{
public:
    // How late an answer may come, as a multiple of its request's wait,
    // and the least reach (ms); an answered request's repeat is awaited for
    // the least reach.
    static constexpr int kReachTimes = 3;
    static constexpr int kLeastReachMs = 2000;

    // How long after a request waited for waitMs went out an answer may
    // still be its own (ms).
    static qint64 reachMs(int waitMs);

    // clock: now in ms on a steady clock; empty: the object's own.
    explicit OpenRequests(std::function<qint64()> clock = {});

    // A request (or a copy of one) named key went out now and is waited for
    // up to waitMs.
    void sent(const QByteArray &key, int waitMs);
    // An answer to key (to any of its copies) was taken now.
    void answered(const QByteArray &key);

    // Ms until no request but the one named except can still draw an
    // answer; 0 when none can. An empty except counts every request.
    qint64 othersOpenMs(const QByteArray &except = {}) const;
    // Ms until no request whose key counts accepts can still draw an
    // answer; 0 when none can (a sender whose requests draw answers of
    // several forms counts those of one form).
    qint64 openMs(const std::function<bool(const QByteArray &key)> &counts) const;
    // Whether a request named key is still open.
    bool isOpen(const QByteArray &key) const;

    // Forgets every request (a new link: nothing sent on the old one can
    // reach it).
    void clear();

private:
    struct Request
    {
        QByteArray key;
        QList<qint64> sentAt; // each copy's, oldest first
        int waitMs = 0;
        qint64 answeredAt = -1;
        // When it can draw no more answers.
        qint64 closesAt() const;
    };

    qint64 now() const;
    void forgetClosed() const;

    std::function<qint64()> m_clock;
    QElapsedTimer m_ownClock;
    mutable QList<Request> m_requests;
};
