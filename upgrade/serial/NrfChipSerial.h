#pragma once
// Blocking exchanges with the wireless chip over an open serial port, shared
// by the nRF52840 upgrade worker and the two wireless-chip services. Each
// caller passes the counts and waits its own procedure uses; the chip and the
// main board in front of it rely on them. They run in the thread that owns
// the port and keep no state.

#include <QByteArray>
#include <QString>

#include <functional>

class QSerialPort;

namespace NrfChipSerial {

// The main board's pass-through select frames (command 35000): target 1, the
// wireless chip, and target 0, leave pass-through. Built once.
const QByteArray &passthroughEnterFrame();
const QByteArray &passthroughExitFrame();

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
// when it holds "OK".
bool exchangeAtLine(QSerialPort *port, const QByteArray &line, QByteArray *reply, int timeoutMs);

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
// window the bytes are searched once more. *raw gets every byte collected.
// True when a version was read.
bool askVersion(QSerialPort *port, const VersionQuestion &question,
                const std::function<bool(const QByteArray &)> &write, const std::function<bool()> &stopped,
                QString *version, QByteArray *raw);

} // namespace NrfChipSerial
