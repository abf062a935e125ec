#pragma once
// The serial exchanges of the batch parameter import: its port opening, the
// pass-through exit with its own pacing, the AA 55 frame reader of the
// import procedures, and the read of the main board's aggregate version
// answer (MainBoardReport), both on the connection's own thread and in the
// main thread.
//
// The main-thread forms keep the window alive: they process pending events
// other than user input (at most 10 ms at a time) while they wait.

#include <QByteArray>
#include <QString>

#include <functional>

class Aa55FrameReader;
class QSerialPort;
class SerialPortHolder;
struct Aa55Frame;

namespace VelmarixDevice {
struct DeviceVersionInfo;
}

namespace Hc32Batch {

using LogFunction = std::function<void(const QString &)>;

// Counts, sizes and times (milliseconds).
constexpr int kOpenAttempts = 40;
constexpr int kReadBufferSize = 0x20000;
constexpr int kWriteWaitMs = 300;           // each write of a whole frame
constexpr int kJobPassthroughRepeats = 6;   // the connection's pass-through exit
constexpr int kMaxFramePayload = 0x3F40;    // the frame reader's longest payload
constexpr int kFrameReadSliceMs = 60;

// Name, speed in both directions, 8N1, no flow control, 128 KiB read buffer,
// opened with the coordinator's retry (40 attempts, 250 ms apart).
bool openPort(SerialPortHolder &port, const QString &portName, int baudRate);

// Command 35000 to target, written whole 6 times (target 0) or 4 times,
// 20 ms apart, after clearing the input; then 180 ms and the input cleared
// again. False for a missing or closed port or a failed write.
bool selectPassthroughTarget(QSerialPort *port, int target);

// The reader of the import procedures' answers: AA 55, payloads up to
// 16192 bytes.
Aa55FrameReader importFrames();

// Waits up to timeoutMs for one frame of the reader, which keeps what is not
// yet consumed. Main thread: events are processed between reads of at most
// 60 ms.
bool readAa55Frame(QSerialPort *port, Aa55FrameReader &frames, Aa55Frame *frame, int timeoutMs);

// The connection's job on its own thread with a port of its own: open, stop
// the data streams, leave pass-through, stop them again and read the
// aggregate version answer; every step logged, the port closed at the end.
bool readSendVersionJob(const QString &portName, int baudRate, const LogFunction &log,
                        VelmarixDevice::DeviceVersionInfo *record, bool *gloveGone = nullptr);

// The same read in the main thread for the import, which takes the port from
// other owners under ownerKey first: every arrival only counted, other
// version replies skipped silently, no time-out line after a failed write.
bool readAggregateVersionHere(const QString &ownerKey, const QString &portName, int baudRate,
                              const LogFunction &log, VelmarixDevice::DeviceVersionInfo *record, bool *gloveGone = nullptr);

} // namespace Hc32Batch
