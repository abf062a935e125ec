#pragma once
// The rule every CAN boot-loader worker keeps, as its tables test it: a step
// is decided only by an answer that can be only its own. A boot-loader
// answers GetSync and the erase with one reply form (100, result 16
// accepted, 17 refused); the line between host and node holds back, repeats
// or loses one chosen request or answer (the node's switches late, twice,
// lose, lose_answer, ignore), and the node's record of every request (when
// it was heard, when and what it was answered) is what a run is judged by.
//
// One table per family, the same rows in each: the GetSync answered at 0.9,
// 1.2, 2 and 3 times its wait and 1500 ms late (near the least time any
// request may still draw an answer), answered twice (the repeat inside the
// time an answered request is awaited for one), the first ones unanswered
// (a node still starting), one lost, one answer lost; each once with every
// erase refused and once sound; a GetSync answered again past the time any
// wait waits for it, every erase refused; a sound run whose erase is only
// slow; one whose GetSync answers come in frames split across waits. And
// the answers lost: those of the first synchronisation round, of the first
// erase, of the first packet, of the first CRC check, and of the erase and
// the CRC check both: the run finishes, the node's record shows the
// procedure's own retry of the step and nothing more, and the retry goes
// out no later than the procedure's waits let it plus what the rule of
// open requests may add (the lost request's reach, at most 10 s past its
// wait, where the next request has the lost one's reply form). And the
// first erase answered just past its wait: the retry waits for that answer
// (no later request of its form goes out before it) and no longer.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// How long an answer takes at most, once the node has sent it, to reach the
// worker's read on a busy machine (µs): an answer sent sooner than this
// before a wait's earliest end met the wait.
constexpr qint64 kCanAnswerReachUs = 100 * 1000;

// One request as the node's record holds it ("requests" query).
struct NodeRequest
{
    QString unit;  // sync, erase, crc, program@<hex address>
    QString kind;  // sync, erase, crc, program
    int number = 0;
    qint64 atUs = 0;            // when its last frame left the bus
    QString fate;               // answered, unanswered, lost, ignored, answer-lost
    QList<QPair<qint64, QString>> answers; // when each answer left the bus, what it said ("16", "ack", "crc")

    qint64 firstAnswerUs() const { return answers.isEmpty() ? -1 : answers.first().first; }
};

// The node's record, in the order the requests came; *error names a line
// that could not be read.
QList<NodeRequest> readNodeRecord(const QString &text, QString *error = nullptr);
QList<NodeRequest> requestsOf(const QList<NodeRequest> &record, const QString &kind);

// What a family's table needs to know of its worker.
struct AnswerFamily
{
    QString name;
    int syncWaitMs = 0;         // the wait for a round's answer
    int syncCopies = 1;         // GetSyncs of one round
    int packetWaitMs = 0;       // for a packet's first answer
    int packetResendWaitMs = 0; // after each resend
    int refusedErases = 0;      // erase commands of a run whose every erase is refused
    QString refusalLine;        // the line the first refusal gives
    QString refusedLastLine;    // the run's last line then
    int startingSyncs = 0;      // GetSyncs a node still starting ignores in its row
    // The latest answer the synchronisation before a second attempt waits
    // for (ms; -1: as long as the first one); a node answering later fails
    // that synchronisation, with retrySyncLostLine, after the first refusal.
    int retrySyncWaitMs = -1;
    QString retrySyncLostLine;
    // How late an answer the synchronisation still waits for at all (ms; -1:
    // as long as it takes): a row answering later is not the family's.
    int syncGivesUpMs = -1;
    // CRC queries of one check, and whether a failed check starts a new
    // attempt from the erase (else the check alone is tried again).
    int crcCopies = 1;
    bool crcRetryErases = false;
    // After the last copy of a step whose answer was lost went out, the
    // latest the next request may follow it (ms): the procedure's own waits
    // to it, plus the rest of the lost request's reach where the next one
    // has its reply form and is no copy of it.
    int syncLostNextMs = 0;
    int eraseLostNextMs = 0;
    int packetLostNextMs = 0;
    int crcLostNextMs = 0;
    // The erase's wait, from when it went out (ms).
    int eraseWaitMs = 0;
    // More options of the node's setup line in the rows of the answers lost.
    QString lostNodeOptions;
};

// The steps whose answers a row's line loses: every copy of the first
// synchronisation round, the first erase, the first packet's first
// sending, every query of the first CRC check.
enum LostAnswer : unsigned {
    LostSync = 1u << 0,
    LostErase = 1u << 1,
    LostPacket = 1u << 2,
    LostCrc = 1u << 3,
};

// One row: the node's line commands, and whether every erase is refused.
struct AnswerRow
{
    QString name;
    QStringList commands;
    bool eraseRefused = false;
    bool eraseSlow = false; // the erase answered only after kSlowEraseMs
    int syncLateMs = 0;     // how late every GetSync is answered
    unsigned lostAnswers = 0; // LostAnswer bits
    // The first erase answered just past its wait, before its reach: the
    // procedure tries it again, and the retry goes out only once that
    // answer has come, and soon after it.
    bool eraseLate = false;
    QString nodeOptions; // more options of the node's setup line
};

// The erase of the row whose first erase is answered past its wait takes
// this long (ms), and its first answer comes kEraseLatePastWaitMs past the
// erase's wait.
constexpr int kLateRowEraseMs = 3000;
constexpr int kEraseLatePastWaitMs = 2000;

// An answered request is awaited this long for a repeat of its answer (ms).
constexpr int kRepeatAwaitedMs = 500;

// With every erase refused: how many erase commands the run sends, and its
// last line (the synchronisation before a second attempt may fail first).
int refusedErasesOf(const AnswerFamily &family, const AnswerRow &row);
QString refusedLastLineOf(const AnswerFamily &family, const AnswerRow &row);

// How long after a request went out an answer may still be its own, as the
// system promises it (ms): up to twice its wait past its wait, never more
// than 10 s past it, and 2 s in all at least. A retry of a step whose answer
// was lost waits out at most this much of the lost request.
int promisedReachMs(int waitMs);

// The erase of the slow row is answered this long after it came (ms).
constexpr int kSlowEraseMs = 5000;

// The rows of a family's table: group "sound", "refused", "refused_late"
// (the late rows), "refused_line" (the others), "lost" (the answers lost),
// or "all".
QList<AnswerRow> answerRows(const AnswerFamily &family, const QString &group);

// Where the node's record shows a request sent again that its answer does
// not excuse: copies of the unit go out in rounds of copiesPerRound (the
// first round waited firstWaitMs, each later one laterWaitMs); a new round
// is excused only when no answer to any copy before it had been sent
// kCanAnswerReachUs before the earliest end of the round before's wait (it
// began no sooner than the round's last copy left the bus). One line per
// unexcused round; empty when every one is excused.
QStringList unexcusedRounds(const QList<NodeRequest> &record, const QString &unit, int copiesPerRound,
                            int firstWaitMs, int laterWaitMs);
// The same for every program packet (a round of one copy each).
QStringList unexcusedPacketResends(const QList<NodeRequest> &record, int firstWaitMs, int laterWaitMs);

// The checks of a row on the node's record, each failure one line:
// - every erase refused: refusedErasesOf erase commands, each answered 17
//   and nothing else first, and no program packet heard at all;
// - sound: one erase (one more where the line lost an erase's answer or a
//   CRC check's that starts a new attempt), the last one's first answer 16,
//   no program packet heard before that answer, every GetSync round (of
//   each synchronisation: the GetSyncs before an erase) and every packet
//   resend (of each attempt: the packets after an erase) excused;
// - each answer lost: the copies the line lost marked so, the step tried
//   again as the procedure does (the erase, the packet, a second CRC check
//   answered) and no more, and the next request after the last lost copy
//   within the family's bound for that step (plus kLostAnswerSlackMs).
QStringList checkRecord(const AnswerFamily &family, const AnswerRow &row, const QList<NodeRequest> &record);
// The checks of the answers a row's line lost alone (part of checkRecord).
QStringList checkLostAnswers(const AnswerFamily &family, const AnswerRow &row, const QList<NodeRequest> &record);

// What a busy machine and the frames' own time on the bus may add to a
// bound on when the next request follows a lost answer (ms).
constexpr int kLostAnswerSlackMs = 2000;
