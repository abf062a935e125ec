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
    QList<SimLineRule> rules;      // for the upgraded board's requests
    bool answersUnawaited = false; // the board answers what it is sent awaiting no answer (reply 100, 16)
    bool eraseRefused = false;     // every erase is answered 17
    int eraseHeldMs = 0;           // the erase's answer held back on the line this long
};
Q_DECLARE_METATYPE(Hc32LineCase)

// Adds the rows (the column "lineCase") for board: 0 the main board, 10..15
// a module behind the main board's pass-through.
void addHc32LineRows(int board);
// The erase answered only after 3.5 s, alone and after a GetSync answered twice.
void addHc32SlowEraseRows(int board);

// Sets the row on the glove: its line rules, and a rule that logs every
// erase of the board with the times its answers left.
void applyHc32LineCase(GloveSimThread &glove, int board, const Hc32LineCase &lineCase);

// What the board's record must show. Erases refused: three erases, and no
// program packet, CRC query or commit at all. Sound: one erase and one
// commit, and no program packet, CRC query or commit before the erase's
// answer left the board. *why says what differed.
bool hc32RecordAsExpected(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, QString *why);

// Whether the worker's sync (its lines, said at linesUs) was decided by an
// answer of GetSync: one had left the glove before "BootLoader sync
// succeeded", or the answer to a frame awaiting none that came instead left
// the glove too late for the worker's read until quiet (250 ms) after the
// round's enter frames to have caught it. *why says otherwise.
bool syncDecidedByGetSync(GloveSimThread &glove, int board, const QStringList &lines, const QList<qint64> &linesUs,
                          QString *why);
