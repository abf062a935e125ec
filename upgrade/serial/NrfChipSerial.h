#pragma once
// Blocking exchanges with the wireless chip over an open serial port, shared
// by the nRF52840 upgrade worker and the two wireless-chip services. Each
// caller passes the counts and waits its own procedure uses; the chip and the
// main board in front of it rely on them. They run in the thread that owns
// the port and keep no state.

#include "foundation/OpenRequests.h"
#include "upgrade/serial/NrfAtReplies.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QSerialPort;

namespace NrfChipSerial {

// The main board's pass-through select frames (command 35000): target 1, the
// wireless chip, and target 0, leave pass-through. Built once.
const QByteArray &passthroughEnterFrame();
const QByteArray &passthroughExitFrame();

// What a line waits for: a setting's answer ("OK" or "ERROR": no version
// answer is one), or a question's (the version, the channel), whose answer
// names it.
enum class Awaited { Setting, Question };

// The chip's "OK" and "ERROR" answer many lines: the settings, "AT+DFU",
// "AT+UART4=NO" (sent awaiting no answer), the end of a version answer. The
// lines written on a port go into its ledger of open requests
// (foundation/OpenRequests.h, each named by its line; lines written together
// in one write are one request); before a setting goes out, the port is read
// until no other line can still draw an answer (atLeastMs more when given:
// lines a caller before wrote on the same line), each answer read credited
// to the request it can be (creditAnswers), so the wait ends as soon as the
// answers owed have come, and what comes is dropped. So whatever comes after
// a setting is its own, and a board that answers the lines before it at
// once, late, once or never is all the same. Copies of the setting (its
// retry) are the setting: their answers may still come, and confirm it.
// False when stopped, when the port's device has gone or the port was closed
// meanwhile. idle, when given, runs between the reads with how long the
// settle has lasted (a settle on a window's thread serves its events).
using SettleIdle = std::function<void(qint64 settledMs)>;
bool settleBefore(QSerialPort *port, OpenRequests &open, const QByteArray &line,
                  const std::function<bool()> &stopped = {}, qint64 atLeastMs = 0, const SettleIdle &idle = {});

// Reads the port for ms (a pause the procedure prescribes), crediting each
// answer read (creditAnswers) and dropping it. False when stopped or when
// the port's device has gone.
bool listen(QSerialPort *port, OpenRequests &open, int ms, const std::function<bool()> &stopped = {});

// Credits each answer ended in the chip's text (answersIn), in order, to the
// earliest request still unanswered and open it can be the answer to: a
// version answer only to a version question ("AT+VER?", "AT+VER"); any other
// ("OK", "ERROR", a channel before its "OK") to any line, a question too (a
// main board refuses the version question it does not know). The number of
// answers credited.
int creditAnswers(OpenRequests &open, const QByteArray &text);

// In place of clearing the input before a question: what has reached the
// port is taken, its answers credited (creditAnswers) and dropped.
void creditArrived(QSerialPort *port, OpenRequests *open);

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

// One AT line: clears the input (a setting with a ledger given: reads it
// until no other line is open, settleBefore), writes the line (400 ms to
// leave), and collects the chip's text (chipText: a streaming main board's
// frames around it left out) until the line's answer came or timeoutMs has
// passed: a setting's verdict (lineVerdict: its first answer that is no
// version answer), a question's version answer (or any answer once no other
// line is open). *reply gets the chip's text of what came (empty when the
// line could not be written); true when the line was accepted (a setting)
// or answered "OK" (a question). The line goes into the ledger, and every
// answer that came is credited (creditAnswers). idle: the settle's (settleBefore).
bool exchangeAtLine(QSerialPort *port, const QByteArray &line, QByteArray *reply, int timeoutMs,
                    OpenRequests *open = nullptr, Awaited awaited = Awaited::Setting, const SettleIdle &idle = {});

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
// True when a version was read. The lines of the one write are one request
// in the ledger (when given); every answer that came is credited
// (creditAnswers): the first answers it, the others are its repeats.
bool askVersion(QSerialPort *port, const VersionQuestion &question,
                const std::function<bool(const QByteArray &)> &write, const std::function<bool()> &stopped,
                QString *version, QByteArray *raw, OpenRequests *open = nullptr);

} // namespace NrfChipSerial
