#pragma once
// Blocking exchanges with the glove's main board over an open serial port,
// shared by the upgrade workers and the parameter services. They keep no
// state, take no locks and run in the thread that owns the port. A missing
// or closed port makes each of them return false (or do nothing) at once.

#include <QByteArray>
#include <QString>

#include <functional>

class Aa55FrameReader;
class QSerialPort;
struct Aa55Frame;

namespace VelmarixDevice {

// Pass-through targets of command 35000.
namespace PassthroughTarget {
enum : int {
    MainBoard = 0, // leave pass-through
    WirelessChip = 1,
    Thumb = 10,
    Index = 11,
    Middle = 12,
    Ring = 13,
    Little = 14,
    Wrist = 15,
};
} // namespace PassthroughTarget

// The stop sequence's note when the new-firmware stop command found no OK.
extern const QString kStopStreamFallbackNotice;

// Waits until every byte written to the port has left it, at most
// timeoutMs; true at once when nothing is pending (QSerialPort's own wait
// blocks for its whole time-out then), false when bytes are still pending at
// the end or the port is missing or closed. When the time is up, the bytes
// the line takes at once still go out and count. With idle the wait goes in
// slices of at most 10 ms and idle runs between them, so a window's thread
// keeps painting.
bool waitUntilWritten(QSerialPort *port, int timeoutMs, const std::function<void()> &idle = {});

enum class WriteResult {
    Written,
    Refused,  // the port is missing or closed, or took fewer bytes than given
    TimedOut, // the bytes did not leave in time
};

// Writes all bytes and waits until they have left, timeoutMs in all (see
// waitUntilWritten for idle). An empty array is written at once.
WriteResult writeWithin(QSerialPort *port, const QByteArray &bytes, int timeoutMs,
                        const std::function<void()> &idle = {});

// writeWithin, as a yes or no.
bool writeAllBytes(QSerialPort *port, const QByteArray &bytes, int waitMs);

// How a wait for an AA 55 frame on a port reads.
struct FrameWait
{
    int sliceMs = 50;              // longest single wait for input
    std::function<void()> idle;    // runs between reads (keeps a window's thread alive)
    std::function<bool()> stopped; // the caller was asked to stop: the wait ends without a frame
    // The frames the caller waits for; the others are dropped and the wait
    // goes on. Unset: any frame.
    std::function<bool(const Aa55Frame &)> accept;
};

// Waits up to timeoutMs for the next whole frame of reader that the wait
// accepts, reading what the port delivers into it. The reader keeps what is
// not yet consumed for the next call. A frame already complete in the reader,
// or in the bytes the port holds when the time is up, is taken, even with no
// time left: all of them are looked at then, until one is accepted.
bool readAa55Frame(QSerialPort *port, Aa55FrameReader &reader, Aa55Frame *frame, int timeoutMs,
                   const FrameWait &wait = {});

// What has reached the port and not been read, taken without waiting: the
// port's own buffer, and what the system still holds for it (a thread that was
// held up has not yet run the port's read notice). Every wait looks here once
// more before it ends on its time or on silence. Empty when nothing has.
QByteArray takeArrived(QSerialPort *port);

// The waits below read in slices of at most 40 ms; idle, when given, runs
// between them (a window's thread stays alive).

// Reads and discards input for durationMs, then once more.
void drainSerialInput(QSerialPort *port, int durationMs, const std::function<void()> &idle = {});

// Discards input until the line has been quiet for quietMs (true) or totalMs
// has passed (false).
bool waitSerialQuiet(QSerialPort *port, int totalMs, int quietMs, const std::function<void()> &idle = {});

// True when the bytes contain "OK\r\n".
bool isOkReply(const QByteArray &bytes);

// Writes an AT line (with its "\r\n"; byte by byte when asked) and waits up to
// timeoutMs for "OK\r\n". Gives up early after 120 ms without input.
bool sendAtCommandAwaitOk(QSerialPort *port, const QByteArray &line, int timeoutMs, bool byteByByte,
                          const std::function<void()> &idle = {});

// Command 3 with p0 = 100.0 between two input clears.
bool pausePcStream(QSerialPort *port);

// Command 3 with p0 = 10000.0.
void resumePcStream(QSerialPort *port);

// Stops every data stream of the main board, new firmware and old: the
// "AT+PC_STREAM=NO" tries, the three older AT commands, four stream-control
// frames and a quiet wait. Takes seconds; never fails. The log callback gets
// the notice when no try was answered.
void stopDataStreamSequence(QSerialPort *port, const std::function<void(const QString &)> &log = {},
                            const std::function<void()> &idle = {});

// Writes command 35000 with p0 = target repeatCount times (25 ms apart),
// waits 180 ms and clears the input.
bool selectPassthroughChannel(QSerialPort *port, int target, int repeatCount);

} // namespace VelmarixDevice
