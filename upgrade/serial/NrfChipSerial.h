#pragma once
// Blocking exchanges with the wireless chip over an open serial port, shared
// by the nRF52840 upgrade worker and the two wireless-chip services. Each
// caller passes the counts and waits its own procedure uses; the chip and the
// main board in front of it rely on them. They run in the thread that owns
// the port and keep no state.

#include "upgrade/serial/NrfAtReplies.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <functional>

class QSerialPort;

namespace NrfChipSerial {

// The main board's pass-through select frames (command 35000): target 1, the
// wireless chip, and target 0, leave pass-through. Built once.
const QByteArray &passthroughEnterFrame();
const QByteArray &passthroughExitFrame();

// What a line waits for: a setting's answer ("OK" or "ERROR": no version
// answer is one), or a question's (the version, the channel: any answer).
enum class Awaited { Setting, Question };

// The answers still owed on a port for lines written without a wait for
// their answer ("AT+UART4=NO" five times before a pass-through enter, the
// copies of a line after the one whose answer ended its wait, a line whose
// answer did not come in its time). Each such line draws one answer ending
// in a line that holds "OK" or "ERR" (answersIn), a version answer for a
// version question put to the chip, and the device answers in order: the
// first answers of their kind to come after them are theirs, and are never
// taken for the answer of a line written later. An answer is waited for
// kLateAnswerMs after its line was written (a board that never answers it is
// not waited on for ever).
class OwedAnswers
{
public:
    static constexpr int kLateAnswerMs = 3000;

    // lines more lines owe an answer (a version answer: version), written now.
    void add(int lines, bool version = false);
    // How many are still owed.
    int count() const;
    // An answer came: whether it was owed (the oldest of its kind then is no more).
    bool take(const ChipAnswer &answer);
    void clear();
    // The start of a line a collection ended inside of (an answer still
    // coming in): the next collection on the port begins with it, so the
    // answer it ends is counted whole.
    void keepUnendedLine(const QByteArray &collected);
    QByteArray takeUnendedLine();

private:
    struct Owed
    {
        qint64 deadline = 0; // on m_clock
        bool version = false;
    };
    void forgetExpired() const;
    QElapsedTimer m_clock;
    mutable QList<Owed> m_owed; // oldest line first
    QByteArray m_unendedLine;
};

// Before a line whose answer is awaited, what has reached the port is read
// out, as a clear of the input would drop it; the answers owed (when given)
// among it are counted off, and while some are still owed the bytes after
// its last line end are kept (an owed answer still coming in) and returned,
// to start the line's collection with.
QByteArray readOutBeforeLine(QSerialPort *port, OwedAnswers *owed);

// The chip's text of a line's collection that is the line's own: its
// answers but those owed to earlier lines, which are counted off (and, for a
// setting, but the version answers, which answer none: a question's, late);
// an answer still coming in is the line's too once nothing is owed.
QByteArray ownText(const QByteArray &collected, OwedAnswers *owed, Awaited awaited = Awaited::Question);

// How long to collect replies and when to stop early.
struct CollectWindow
{
    int windowMs = 0;          // from the start of the collection
    int sliceMs = 0;           // longest single wait for data; 0: the rest of the window
    bool endOnSilence = false; // a wait that brings nothing ends the window
    // Once the chip has said something (chipText of what was collected), this
    // long without more of its text ends the window: a streaming main board
    // keeps the line busy however long the chip stays silent. 0: no such end.
    int textSilenceMs = 0;
    std::function<bool(const QByteArray &)> until; // collected enough (checked after each read)
    std::function<bool()> stopped;                 // the caller was asked to stop
};

// The most a collection takes in: far more than a window of the fastest
// line carries (a streaming main board's frames around the chip's answer).
inline constexpr qsizetype kMostCollected = 1 << 20;

// Appends what arrives to *buffer. True when `until` held. Ends early, with
// what it has, at kMostCollected bytes and when the port's device has gone
// (its line hung up: a dead port would answer every wait at once).
bool collect(QSerialPort *port, QByteArray *buffer, const CollectWindow &window);

// Appends whatever has reached the port (VelmarixDevice::takeArrived).
void takeBuffered(QSerialPort *port, QByteArray *buffer);

// One AT line: clears the input, writes the line (400 ms to leave), collects
// until the chip's text (chipText: a streaming main board's frames around it
// left out) holds "OK" or "ERR" or timeoutMs has passed. *reply gets the
// chip's text of what came (empty when the line could not be written); true
// when it holds "OK". With owed answers on the port, only the line's own
// answer, the text after them (ownText), is judged and handed over: the
// answers owed end no wait (readOutBeforeLine takes the place of the clear);
// a line left without its answer owes it from then on.
bool exchangeAtLine(QSerialPort *port, const QByteArray &line, QByteArray *reply, int timeoutMs,
                    OwedAnswers *owed = nullptr, Awaited awaited = Awaited::Setting);

// The version question "AT+VER?\r\n", copies times in one write.
struct VersionQuestion
{
    int copies = 8;
    int windowMs = 0;        // collect this long after the write
    int sliceMs = 0;         // longest single wait; 0: the rest of the window
    bool untilOk = false;    // end early only once an "OK" line came as well
};

// Asks the version and reads the "+VER:" line (see findVersionLine). The
// write goes through `write` (the caller's checked writer). Ends early once a
// whole "+VER:" line came (and "OK\r\n" or "OK\n" when asked); after the
// window the bytes are searched once more, their ended lines only (a "+VER:"
// line the window cut off is no version). *raw gets every byte collected.
// True when a version was read. With owed (when given), the answers owed
// before the question are counted off, and once the chip has answered a
// copy, the copies it has not yet answered owe theirs.
bool askVersion(QSerialPort *port, const VersionQuestion &question,
                const std::function<bool(const QByteArray &)> &write, const std::function<bool()> &stopped,
                QString *version, QByteArray *raw, OwedAnswers *owed = nullptr);

} // namespace NrfChipSerial
