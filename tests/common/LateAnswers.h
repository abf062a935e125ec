#pragma once
// The one rule by which a test lets a program take a step again, take one
// step more than the protocol needs, or give a step up: only where the
// glove's own record shows that its answer to that step was sent after the
// program's wait for it had ended, or never came, whatever held the glove
// back, a hold of its thread or a busy machine. That a hold fell somewhere
// in the call excuses nothing; the holds only tell a failing test's message
// how the glove was held.
//
// What a test knows of the program's wait it knows for certain: the wait
// began no sooner than a line the program gave on its own thread before it
// sent the step, an answer of the glove it had to read before it, or the
// least time its own pauses and waits before it take; it lasts at least as
// long as the program waits. An answer the glove sent early enough before
// the wait's earliest end to reach the program met the wait: a program that
// took the step again after it, or gave it up, did not read what came. The
// record is read once that end has passed (untilTheWaitCouldEnd).

#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimRecord.h"
#include "tests/common/GloveHolds.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <chrono>
#include <thread>

// How long an answer takes at most, once the glove has written it, to reach
// the program's read on a busy machine.
constexpr qint64 kAnswerReachUs = 100 * 1000;

// A program's wait for the glove's answer to one step (SimClock, µs).
struct AnswerWait
{
    qint64 fromUs = 0;        // the wait began no sooner than this
    qint64 lengthUs = 0;      // and lasts at least this long
    qint64 answersFromUs = 0; // the glove's answers sent since then meet it (the step taken, or the
                              // program's clear of its input before it)

    // The earliest the wait can have ended.
    qint64 earliestEndUs() const { return fromUs + lengthUs; }
};

// The earliest a program can have sent unit index of the glove's record
// (record.units()): its bytes had not come yet when the glove read the last
// bytes of a unit before it in an earlier read that did not fill the
// glove's read buffer, so they went out no sooner than that read, less the
// time bytes take to reach the glove (as long as an answer takes to reach
// the program). 0 where no such read tells.
inline qint64 sentNoSoonerThan(const SimRecord &record, qsizetype index)
{
    constexpr qsizetype kFullRead = 4096; // the glove reads at most this much at once
    const QList<SimWire::HostUnit> units = record.units();
    const QList<SimChunk> chunks = record.receivedChunks();
    if (index <= 0 || index >= units.size())
        return 0;
    const qint64 takenUs = units.at(index).firstUs;
    for (qsizetype i = index - 1; i >= 0; --i) {
        const qint64 readUs = units.at(i).lastUs;
        if (readUs >= takenUs)
            continue;
        const bool filled = std::any_of(chunks.cbegin(), chunks.cend(), [&](const SimChunk &chunk) {
            return chunk.timeUs == readUs && chunk.bytes.size() >= kFullRead;
        });
        return filled ? 0 : readUs - kAnswerReachUs;
    }
    return 0;
}

// Where the glove's record cannot tell when a unit was sent, how much
// sooner than the glove read it it may have gone out: a held glove's longest
// hold, and the bytes' way.
constexpr qint64 kGloveReadsLateUpToUs = 700 * 1000;

// The earliest the program can have sent a unit the glove read (as the
// record's units() or a line request's unit hold it): sentNoSoonerThan where
// the record tells, else the glove's read less the longest it can have come
// to it late.
inline qint64 earliestSentUs(const SimRecord &record, const SimWire::HostUnit &unit)
{
    const QList<SimWire::HostUnit> units = record.units();
    qsizetype index = -1;
    for (qsizetype i = 0; i < units.size() && index < 0; ++i) {
        if (units.at(i).firstUs == unit.firstUs && units.at(i).target == unit.target)
            index = i;
    }
    const qint64 sentUs = sentNoSoonerThan(record, index);
    return sentUs > 0 ? sentUs : unit.firstUs - kGloveReadsLateUpToUs;
}

// The earliest a program can have sent a unit the glove read, where a test
// bounds how LATE it went out: earliestSentUs where the record tells more,
// but never sooner than the glove's read less the longest it can have come to
// it late (alone, sentNoSoonerThan may be the read of the unit before it,
// however long before, and would excuse any delay).
inline qint64 sentNoSoonerUs(const SimRecord &record, const SimWire::HostUnit &unit)
{
    return std::max(earliestSentUs(record, unit), unit.firstUs - kGloveReadsLateUpToUs);
}

// Returns once the wait's earliest end, less the time an answer takes to
// reach the program, has passed: only then does the glove's record tell
// whether an answer met the wait, also of a program that ended its wait
// sooner (an answer that had not come by then came after the wait).
inline void untilTheWaitCouldEnd(const AnswerWait &wait)
{
    const qint64 leftUs = wait.earliestEndUs() - kAnswerReachUs - SimClock::nowUs();
    if (leftUs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(leftUs + 1000));
}

// The first of the glove's answers (their times as its record holds them, in
// any order) sent since answersFromUs; -1 where none was.
inline qint64 firstAnswerSince(qint64 fromUs, const QList<qint64> &answersUs)
{
    qint64 first = -1;
    for (const qint64 us : answersUs) {
        if (us >= fromUs && (first < 0 || us < first))
            first = us;
    }
    return first;
}

// The first answer that met the wait: sent since answersFromUs, and soon
// enough before the wait's earliest end to reach the program; -1 where none
// did (the answer came only after the wait had ended, or never).
inline qint64 answerThatMetTheWait(const AnswerWait &wait, const QList<qint64> &answersUs)
{
    const qint64 first = firstAnswerSince(wait.answersFromUs, answersUs);
    return first >= 0 && first <= wait.earliestEndUs() - kAnswerReachUs ? first : -1;
}

// The glove's side of a wait as a test's message tells it, in ms from
// originUs: the wait, its answer and the holds in that time.
inline QString answerWaitText(const AnswerWait &wait, const QList<qint64> &answersUs, const GloveSimThread &glove,
                              qint64 originUs)
{
    const qint64 answer = firstAnswerSince(wait.answersFromUs, answersUs);
    const qint64 to = qMax(wait.earliestEndUs(), answer);
    return QStringLiteral("a wait of %1 ms from %2 ms at the earliest; the answer %3; the glove %4")
        .arg(wait.lengthUs / 1000)
        .arg((wait.fromUs - originUs) / 1000)
        .arg(answer < 0 ? QStringLiteral("never came")
                        : QStringLiteral("sent at %1 ms").arg((answer - originUs) / 1000),
             holdsText(glove.holdsBetween(qMin(wait.fromUs, wait.answersFromUs), to), originUs));
}

// Whether the glove's record excuses the step the program took again (or
// gave up) after the wait: no answer met it. *why otherwise names the step
// and tells the wait (answerWaitText).
inline bool gloveExcusesTheStep(const AnswerWait &wait, const QList<qint64> &answersUs, const GloveSimThread &glove,
                                qint64 originUs, const QString &step, QString *why)
{
    if (answerThatMetTheWait(wait, answersUs) < 0)
        return true;
    if (why)
        *why = QStringLiteral("%1, though the glove's answer met the program's wait: %2")
                   .arg(step, answerWaitText(wait, answersUs, glove, originUs));
    return false;
}
