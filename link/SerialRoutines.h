#pragma once
// Blocking exchanges with the glove's main board over an open serial port,
// shared by the upgrade workers and the parameter services. They keep no
// state, take no locks and run in the thread that owns the port. A missing
// or closed port makes each of them return false (or do nothing) at once.

#include <QByteArray>
#include <QString>

#include <functional>

class QSerialPort;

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

// Writes every byte, waiting up to waitMs after each write for it to leave.
// False when a write takes nothing or a wait runs out; true at once when empty.
bool writeAllBytes(QSerialPort *port, const QByteArray &bytes, int waitMs);

// Reads and discards input for durationMs, then once more.
void drainSerialInput(QSerialPort *port, int durationMs);

// Discards input until the line has been quiet for quietMs (true) or totalMs
// has passed (false).
bool waitSerialQuiet(QSerialPort *port, int totalMs, int quietMs);

// True when the bytes contain "OK\r\n".
bool isOkReply(const QByteArray &bytes);

// Writes an AT line (with its "\r\n"; byte by byte when asked) and waits up to
// timeoutMs for "OK\r\n". Gives up early after 120 ms without input.
bool sendAtCommandAwaitOk(QSerialPort *port, const QByteArray &line, int timeoutMs, bool byteByByte);

// Command 3 with p0 = 100.0 between two input clears.
bool pausePcStream(QSerialPort *port);

// Command 3 with p0 = 10000.0.
void resumePcStream(QSerialPort *port);

// Stops every data stream of the main board, new firmware and old: the
// "AT+PC_STREAM=NO" tries, the three older AT commands, four stream-control
// frames and a quiet wait. Takes seconds; never fails. The log callback gets
// the notice when no try was answered.
void stopDataStreamSequence(QSerialPort *port, const std::function<void(const QString &)> &log = {});

// Writes command 35000 with p0 = target repeatCount times (25 ms apart),
// waits 180 ms and clears the input.
bool selectPassthroughChannel(QSerialPort *port, int target, int repeatCount);

} // namespace VelmarixDevice
