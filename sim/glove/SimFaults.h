#pragma once
// Fault switches of a simulated glove. Each stays as set until changed.
// Replies are the answers of a board to the host (version, acknowledgements,
// AT "OK"); the main board's data stream is not a reply. Two more faults
// are calls on GloveSimulator: setInputStalled (the glove stops reading the
// line) and unplug/replug (the port's link disappears and comes back).

#include <QByteArray>

// A counted switch (the next `counter` times; -1: every time): true while it
// is on, counting down when positive.
inline bool consume(int &counter)
{
    if (counter == 0)
        return false;
    if (counter > 0)
        --counter;
    return true;
}

struct SimFaults
{
    bool silent = false;        // nothing at all goes to the host (no replies, no stream)
    bool echoWithoutOk = false; // every received byte is echoed at once, AT lines get no answer
    int replyDelayMs = 0;       // each reply leaves this much later
    int replyGapMs = 0;         // and no sooner than this after the reply before it (a busy board
                                // working through the lines it has read, one answer after the other)
    QByteArray beforeReply;     // sent right before each reply (garbage, a foreign frame, ...)
    int badCrcReplies = 0;      // this many next frame replies carry a wrong CRC; -1: every one
    int splitReplyAt = -1;      // each reply leaves in two parts, cut after this many bytes
                                // (counted with beforeReply) ...
    int splitGapMs = 50;        // ... the second part this much after the first left
    bool splitAfterMarker = false; // each reply holding AA 55 leaves in two parts, cut right after
                                   // its marker (beforeReply goes with the first), splitGapMs apart
    // Everything that goes to the host (replies and stream alike) leaves in
    // pieces of this many bytes, each when the line at 921600 baud has
    // carried the one before, as a USB serial adapter hands its packets
    // over; 0: each item leaves at once, whole.
    int linePieceBytes = 0;
};
