#pragma once
// The requests sent on one link whose answers share a reply form (a
// boot-loader's reply 100 to GetSync, the erase and the commit; a chip's
// "OK"), and how long each may still draw an answer.
//
// An answer decides a step only when no other request can still draw it.
// How late an answer may come is a claim about the device and the line, not
// a multiple of a long wait: an unanswered request may draw an answer up to
// twice its wait past its wait, but never more than 10 s past it, and never
// less than 2 s in all (reachMs): a GetSync of 1 s reaches 3 s, an erase of
// 45 s reaches 55 s, a commit of 60 s reaches 70 s. A board late by more
// than 10 s past its own wait is not late, it is lost, and the step's retry
// is what carries it.
//
// A repeat of an answer already taken (a device or an adapter that sends one
// answer twice) comes at once: an answered request is awaited for one more
// 500 ms (within its reach), not for its whole reach.
//
// Copies of one request (the same bytes to the same target and settings:
// the GetSyncs of a round, the queries of one CRC check) are one request: an
// answer to any copy confirms it, and the sender's step is done. Each copy
// still closes at its own reach: answers are credited to the copies in the
// order they went out (a device on one line answers in order; the earliest
// copy is the one whose answer, late or not, comes first), so the copies an
// answer did not close may still draw theirs, each until its own reach. A
// retry that goes out only once the earlier copies' reach has passed
// (a step whose answer was lost, waited out to its reach, at most 10 s past
// its wait) stands alone: answered, it is awaited only for its repeat, and
// nothing after it waits for the lost one.
//
// Before a step's request goes out, its link is read until no other request
// of the step's reply form is open (othersOpenMs, openMs); an answer read
// meanwhile still answers the request it is credited to (answeredFirst), so
// a wait for late answers ends with them. The step's verdict is then the
// first answer of its form that comes. A request is named by a key its
// sender makes of everything that makes it itself (its bytes, and the
// target, transmit id and bus settings it went out on); lines written
// together in one write are one request, entered once.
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
    // An answer may come up to this many times its request's wait past the
    // wait (a device slowed as much again as it is allowed)...
    static constexpr int kLatePastWaitTimes = 2;
    // ...but never more than this far past the wait (ms): a line or device
    // later than that has lost the answer.
    static constexpr int kLatestPastWaitMs = 10000;
    // The least reach of any request (ms): a short wait's answer delayed by
    // a busy line or a held adapter.
    static constexpr int kLeastReachMs = 2000;
    // A repeat of an answer already taken comes at once (ms).
    static constexpr int kRepeatWithinMs = 500;

    // How long after a request waited for waitMs went out an answer may
    // still be its own (ms).
    static qint64 reachMs(int waitMs);

    // clock: now in ms on a steady clock; empty: the object's own.
    explicit OpenRequests(std::function<qint64()> clock = {});

    // A request (or a copy of one) named key went out now and is waited for
    // up to waitMs.
    void sent(const QByteArray &key, int waitMs);
    // An answer to key was taken now: credited to its earliest copy still
    // unanswered and open. False when no copy was left to credit (a repeat,
    // or an answer to nothing open).
    bool answered(const QByteArray &key);
    // An answer of the form read now, while no step awaits it (a settle):
    // credited to the earliest copy still unanswered and open whose key
    // counts accepts. Returns that key, or empty when none was left.
    QByteArray answeredFirst(const std::function<bool(const QByteArray &key)> &counts);

    // Ms until no request but the one named except can still draw an
    // answer; 0 when none can. An empty except counts every request.
    qint64 othersOpenMs(const QByteArray &except = {}) const;
    // Ms until no request whose key counts accepts can still draw an
    // answer; 0 when none can (a sender whose requests draw answers of
    // several forms counts those of one form).
    qint64 openMs(const std::function<bool(const QByteArray &key)> &counts) const;
    // Whether a request named key (a copy of it) is still open.
    bool isOpen(const QByteArray &key) const;

    // Forgets every request (a new link: nothing sent on the old one can
    // reach it).
    void clear();

private:
    struct Copy
    {
        QByteArray key;
        qint64 sentAt = 0;
        int waitMs = 0;
        qint64 answeredAt = -1;
        // When it can draw no more answers.
        qint64 closesAt() const;
    };

    qint64 now() const;
    void forgetClosed() const;
    Copy *firstUnanswered(const std::function<bool(const QByteArray &key)> &counts);

    std::function<qint64()> m_clock;
    QElapsedTimer m_ownClock;
    // In the order they went out.
    mutable QList<Copy> m_copies;
};
