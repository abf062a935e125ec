#pragma once
// The line between the program and a simulated glove, holding back,
// repeating or losing the requests a test chooses, and the glove's log of
// what became of each of them.
//
// A rule picks requests: those reaching one board (or any), as host frames
// of one command (either marker) or AT lines beginning with given text, and
// of those the occurrences from `first` on (1 is the first the glove heard
// since the rule was set), `count` of them (-1: all). What it does to each:
//   Hold        its answers leave holdMs later than the board gives them
//   Twice       each of its answers leaves again repeatMs after the first
//   LoseRequest the line loses it: the board never hears it
//   Ignore      the board hears it and does nothing (a board still starting)
//   LoseAnswer  the board hears it and does it; its answers are lost
// A board answers a request at once or later (an erase, a pause it takes):
// either way its answers are the request's. Every request a rule picks out
// by board and kind, whichever its occurrence, is logged with its fate and
// the times its answers left, so a test can tell from the glove what became
// of the very request it judges.

#include "sim/glove/SimWire.h"

#include <QByteArray>
#include <QList>

struct SimLineRule
{
    enum class Action { Hold, Twice, LoseRequest, Ignore, LoseAnswer };

    int board = -1;          // -1: any board
    int frameCommand = -1;   // a frame with this command; -1: not a frame rule
    QByteArray atLineStart;  // or an AT line beginning with this (a frame rule leaves it empty)
    int first = 1;           // the first occurrence it acts on, counted from 1
    int count = -1;          // how many occurrences from there; -1: all
    Action action = Action::Hold;
    int holdMs = 0;          // Hold
    int repeatMs = 300;      // Twice

    // Shorthands.
    static SimLineRule frame(int command, Action action, int first = 1, int count = -1, int board = -1);
    static SimLineRule atLine(const QByteArray &start, Action action, int first = 1, int count = -1,
                              int board = -1);
    SimLineRule &holding(int ms);
    SimLineRule &repeatingAfter(int ms);

    // Whether the unit is of the kind the rule looks at (its board and kind).
    bool picks(const SimWire::HostUnit &unit) const;
    // Whether the rule acts on the occurrence'th unit it picked (from 1).
    bool actsOn(int occurrence) const;
};

// What became of one request a rule picked.
struct SimLineRequest
{
    enum class Fate { Answered, Lost, Ignored, AnswerLost };

    SimWire::HostUnit unit;       // as the glove cut it (its arrival times, board)
    int rule = -1;                // the rule that picked it (its index)
    int occurrence = 0;           // its number among the requests the rule picked
    bool actedOn = false;         // the rule acted on it
    Fate fate = Fate::Answered;   // Answered also for a request the board did not answer (no answers)
    // When each of its answers left (SimClock), in order: its last byte went
    // on the line, however late a busy glove came to it after the time it was
    // due. Lost ones not, nor ones dropped unwritten (the port closed).
    QList<qint64> answersUs;
};
