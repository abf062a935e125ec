#pragma once
// The rows every path that runs the HC32 boot-loader worker is tried with
// (the worker itself, the unattended main-board job, a module's upgrade):
// GetSync, the erase and the commit are all answered by reply 100, so an
// answer that comes late, twice or not at all must never decide another
// step. The line between program and board answers every GetSync at 0.9,
// 1.2, 2 and 3 times its one-second wait (and 4 s and 20 s late), answers it
// twice, never answers a round's first ones (a board still starting its
// boot-loader), loses one GetSync or its answer; or the board answers the
// frames it is sent awaiting no answer (enter frames, pass-through selects,
// handshake texts) at once, late, or never. Each row runs once with the
// board refusing every erase (the run fails, and no program packet, CRC
// query or commit follows a refused erase) and once sound (it ends
// upgraded, after one erase and one commit). A slow erase: nothing it must
// precede reaches the board before its answer.

#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimLine.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

struct Hc32LineCase
{
    // Answers the line loses while the board hears the request and does it.
    enum Lost : int {
        SyncLost = 1,    // the first GetSync's
        EraseLost = 2,   // the first erase's
        PacketLost = 4,  // the first program packet's
        CrcLost = 8,     // every answer of the first CRC check
        CommitLost = 16, // the commit's: the board has committed and restarted
        EraseLate = 32,  // not lost: the first erase's answer comes 2 s past its wait (within its reach)
    };

    QList<SimLineRule> rules;      // for the upgraded board's requests
    bool answersUnawaited = false; // the board answers what it is sent awaiting no answer (reply 100, 16)
    bool eraseRefused = false;     // every erase is answered 17
    int eraseHeldMs = 0;           // the erase's answer held back on the line this long
    int lost = 0;                  // Lost flags
};
Q_DECLARE_METATYPE(Hc32LineCase)

// Adds the rows (the column "lineCase") for board: 0 the main board, 10..15
// a module behind the main board's pass-through.
void addHc32LineRows(int board);
// The erase answered only after 3.5 s, alone and after a GetSync answered twice.
void addHc32SlowEraseRows(int board);

// The rows whose line loses one step's answers, or two steps' (the column
// "lineCase"): the first erase's ("erase"), the first program packet's
// ("packet"), every answer of the first CRC check ("crc"), the commit's
// ("commit"), the first GetSync's and the first erase's ("sync+erase"), the
// first erase's and the first CRC check's ("erase+crc"); and the first
// erase answered 2 s past its wait ("erase-late": the retry goes out once
// that answer has come). slice names the
// rows to add, joined by ","; empty: all. (The first GetSync's alone is a
// row of addHc32LineRows.)
void addHc32LostAnswerRows(const QString &slice);

// Sets the row on the glove: its line rules, and rules that log every
// erase, program packet, CRC query and commit of the board with the times
// its answers left.
void applyHc32LineCase(GloveSimThread &glove, int board, const Hc32LineCase &lineCase);

// What the board's record must show. Erases refused: three erases, and no
// program packet, CRC query or commit at all. Sound: one erase and one
// commit, and no program packet, CRC query or commit before the erase's
// answer left the board. *why says what differed.
bool hc32RecordAsExpected(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, QString *why);

// What the board's record must show of a run whose line lost answers: the
// procedure's retry of each lost step and nothing more (imagePackets: the program
// packets of one image). A lost erase answer: a second erase, no sooner
// than the first one's whole wait (2 s and 45 s) after it (an erase
// answered past that wait: a second one too, as soon as that answer has
// come, at most its 500 ms for a repeat later); a lost program
// acknowledgement: that packet once more, no sooner than its 2 s wait
// after it; a lost CRC check: a whole attempt more (erase, packets, ten
// queries) after its 2 s wait; each time one commit, after the last CRC
// check's answer. A lost commit answer: one commit, and no program packet,
// CRC query or commit after it. *why says what differed.
bool hc32LostRecordAsExpected(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, int imagePackets,
                              QString *why);

// What the row's losses cost the run beyond the procedure's own retries, as
// the board's record shows it (ms), from the first request whose answer was
// lost (or came past its wait) to the commit: for each of the board's
// upgrade requests (GetSync, erase, program packet, CRC query, commit) how
// much later than the procedure allows after the one before it the program
// can have sent it, added up. The procedure allows, after a request answered
// within its wait, its answer (an erase: and the erase's least 2 s), the
// pause after it (300 ms after an erase) and the 500 ms its answer's repeat is
// awaited; after one unanswered within its wait, that whole wait, the pause
// and the 500 ms. The record is read as a held glove leaves it: the request
// before went out no later than the glove read it, the next one no sooner than
// the glove read it less the longest a held glove reads late (700 ms,
// sentNoSoonerUs). Measured on the record of the run alone, not against
// another run, so a busy machine's load in one run and not the other weighs
// nothing. -1 where no answer was lost. *told names each request that came
// later than allowed, and by how much.
qint64 hc32LossCostMs(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, QString *told);
// What a lost answer may cost on top of the procedure's retry (ms).
constexpr qint64 kLostAnswerExtraMs = 10000;

// A lost commit answer: the latest the run may end (SimClock µs), as the
// procedure's own waits after the commit give it (the commit's 60 s, then the
// two attempts left, each an erase no answer comes to, 47 s), from when the
// board took the commit; -1 when it took none.
qint64 hc32CommitLostEndByUs(GloveSimThread &glove, int board);

// Whether the worker's sync (its lines, said at linesUs) was decided by an
// answer of GetSync: one had left the glove before "BootLoader sync
// succeeded", or the answer to a frame awaiting none that came instead left
// the glove too late for the worker's read until quiet (150 ms) after the
// round's enter frames to have caught it. *why says otherwise.
bool syncDecidedByGetSync(GloveSimThread &glove, int board, const QStringList &lines, const QList<qint64> &linesUs,
                          QString *why);
