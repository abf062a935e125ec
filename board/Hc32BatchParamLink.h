#pragma once
// The serial exchanges of the batch parameter import: its port set-up, the
// pass-through exit with its own pacing, the AA 55 frame reader of the
// import procedures, and the read of the main board's aggregate version
// answer, both on the connection's own thread and in the main thread.
//
// The main-thread forms keep the window alive: they process pending events
// other than user input (at most 10 ms at a time) while they wait.

#include <QByteArray>
#include <QString>

#include <functional>

class QSerialPort;

namespace VelmarixDevice {
struct DeviceVersionInfo;
}

namespace Hc32Batch {

using LogFunction = std::function<void(const QString &)>;

// Counts, sizes and times (milliseconds).
constexpr int kOpenAttempts = 40;
constexpr int kOpenPauseMs = 250;
constexpr int kReadBufferSize = 0x20000;
constexpr int kWriteWaitMs = 300;           // each write of a whole frame
constexpr int kVersionLeaveWaitMs = 100;    // after a version request was written
constexpr int kVersionTotalMs = 5000;       // all version attempts together
constexpr int kVersionAttempts = 5;
constexpr int kVersionWindowMs = 500;       // reading after each request
constexpr int kVersionReadSliceMs = 50;
constexpr int kVersionPreviews = 8;         // arrivals shown with a preview (connection only)
constexpr int kJobPassthroughRepeats = 6;   // the connection's pass-through exit
constexpr int kMaxFramePayload = 0x3F40;    // the frame reader's longest payload
constexpr int kFrameReadSliceMs = 60;

// Name, speed in both directions, 8N1, no flow control, 128 KiB read buffer.
void configurePort(QSerialPort &port, const QString &portName, int baudRate);
// configurePort, then the coordinator's open with retry (40 attempts, 250 ms apart).
bool openPort(QSerialPort &port, const QString &portName, int baudRate);

// Command 35000 to target, written whole 6 times (target 0) or 4 times,
// 20 ms apart, after clearing the input; then 180 ms and the input cleared
// again. False for a missing or closed port or a failed write.
bool selectPassthroughTarget(QSerialPort *port, int target);

// Waits up to timeoutMs for one AA 55 frame (payload up to 16192 bytes).
// buffer belongs to the caller and keeps what is not yet consumed. Main
// thread: events are processed between reads of at most 60 ms.
bool readAa55Frame(QSerialPort *port, QByteArray &buffer, quint16 *command, QByteArray *payload, int timeoutMs);

// How one read of the aggregate version answer reports what it sees.
struct VersionReadStyle
{
    bool previews = false;       // the first 8 arrivals with a hexadecimal preview, then one notice
    bool logNonAggregate = false; // a version answer that is not the aggregate form is logged
    bool keepWindowAlive = false; // main thread: process events while waiting
};

enum class VersionRead { Ok, WriteFailed, TimedOut };

// Up to 5 version requests within 5000 ms, 500 ms of reading after each,
// until the main board's aggregate answer comes (record, which must not be
// null, filled; success logged). A failed write logs
// "读取Send_Version：发送失败". A thread interruption request ends the reads
// as a time-out.
VersionRead readAggregateVersion(QSerialPort &port, const VersionReadStyle &style, const LogFunction &log,
                                 VelmarixDevice::DeviceVersionInfo *record);

// The connection's job on its own thread with a port of its own: open, stop
// the data streams, leave pass-through, stop them again and read the
// aggregate version answer; every step logged, the port closed at the end.
bool readSendVersionJob(const QString &portName, int baudRate, const LogFunction &log,
                        VelmarixDevice::DeviceVersionInfo *record);

} // namespace Hc32Batch
