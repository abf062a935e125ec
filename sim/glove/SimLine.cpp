/*
 * Builds and matches line rules, which pick host requests by board and kind and choose the
 * occurrences they act on.
 */
#include "sim/glove/SimLine.h"

SimLineRule SimLineRule::frame(int command, Action action, int first, int count, int board)
{
    SimLineRule rule;
    rule.frameCommand = command;
    rule.action = action;
    rule.first = first;
    rule.count = count;
    rule.board = board;
    return rule;
}

SimLineRule SimLineRule::atLine(const QByteArray &start, Action action, int first, int count, int board)
{
    SimLineRule rule;
    rule.atLineStart = start;
    rule.action = action;
    rule.first = first;
    rule.count = count;
    rule.board = board;
    return rule;
}

SimLineRule &SimLineRule::holding(int ms)
{
    holdMs = ms;
    return *this;
}

SimLineRule &SimLineRule::repeatingAfter(int ms)
{
    repeatMs = ms;
    return *this;
}

bool SimLineRule::picks(const SimWire::HostUnit &unit) const
{
    if (board >= 0 && unit.target != board)
        return false;
    // A frame rule needs a frame whose CRC checked; an AT rule with an empty start picks nothing.
    if (frameCommand >= 0)
        return unit.kind == SimWire::HostUnit::Frame && unit.crcOk && unit.command == quint16(frameCommand);
    return !atLineStart.isEmpty() && unit.kind == SimWire::HostUnit::AtLine && unit.bytes.startsWith(atLineStart);
}

bool SimLineRule::actsOn(int occurrence) const
{
    // With first 3 and count 2 the rule acts on occurrences 3 and 4; count -1 acts on every one
    // from first on.
    return occurrence >= first && (count < 0 || occurrence < first + count);
}
