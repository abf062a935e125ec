#pragma once
// The serial exchanges of the local calibration export: the version read of
// the connection thread (on a port of its own), and the whole write and the
// reply wait of the exports (on the service's port, in the service's thread).

#include <QByteArray>
#include <QString>

#include <functional>

class QSerialPort;

namespace VelmarixDevice {
struct DeviceVersionInfo;
}

namespace LocalCalib {

using LogFunction = std::function<void(const QString &)>;

// Times in milliseconds, counts in attempts.
constexpr int kOpenAttempts = 12;
constexpr int kOpenPauseMs = 250;
constexpr int kReadBufferSize = 65536;
constexpr int kVersionBudgetMs = 5000;    // all version sends and reads together
constexpr int kVersionTries = 5;
constexpr int kVersionReplyWindowMs = 500; // reading after each send
constexpr int kVersionReadSliceMs = 50;
constexpr int kVersionWriteWaitMs = 300;
constexpr int kVersionPreviews = 8;        // logged previews of what came
constexpr int kPassthroughExitRepeat = 6;
constexpr int kWholeWriteWaitMs = 500;     // every write of the exports
constexpr int kReplyReadSliceMs = 60;

// Port name, baud rate in both directions, 8N1, no flow control, a 64 KiB
// read buffer (or the size given).
void configurePort(QSerialPort &port, const QString &portName, int baudRate, int readBufferSize = kReadBufferSize);

// Feeds bytes to the version reader until it has nothing more; true when the
// main board's aggregated report came (report filled). Every other version
// reply is logged as such, unless log is empty.
bool takeAggregateReport(QByteArray &buffer, const QByteArray &bytes, const LogFunction &log,
                         VelmarixDevice::DeviceVersionInfo *report);

// The connection's version read on a port of its own: open (12 attempts
// 250 ms apart), stop the data stream, leave pass-through six times, stop the
// stream again, then up to five version queries within 5000 ms until the
// main board's aggregated report (250 payload bytes or more) comes. Every
// step is logged; the port is closed at the end. A thread interruption
// request ends the reads early as a failure.
bool readSendVersion(const QString &portName, int baudRate, const LogFunction &log,
                     VelmarixDevice::DeviceVersionInfo *report);

// The whole frame out, each write making progress and leaving within 500 ms;
// false for a missing or closed port.
bool writeWhole(QSerialPort *port, const QByteArray &frame);

// Waits up to timeoutMs for an AA 55 frame of the type with at most
// payloadBound payload bytes, from a fresh buffer; frames of other types,
// noise and bad CRCs are dropped. Between reads of up to 60 ms it processes
// pending events other than user input (at most 10 ms).
bool waitForReply(QSerialPort *port, quint16 type, int payloadBound, int timeoutMs, QByteArray *payload);

} // namespace LocalCalib
