#pragma once
// The serial exchanges of the local calibration export: the version read of
// the connection thread (on a port of its own, MainBoardReport), and the
// whole write and the reply wait of the exports (on the service's port, in
// the service's thread).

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
constexpr int kReadBufferSize = 65536;
constexpr int kPassthroughExitRepeat = 6;
constexpr int kWholeWriteWaitMs = 500;     // every write of the exports
constexpr int kReplyReadSliceMs = 60;

// The connection's version read on a port of its own (MainBoardReport with
// the export's lines): open (12 attempts 250 ms apart, 64 KiB read buffer),
// stop the data stream, leave pass-through six times, stop the stream again,
// then up to five version queries within 5000 ms until the main board's
// aggregated report comes.
bool readSendVersion(const QString &portName, int baudRate, const LogFunction &log,
                     VelmarixDevice::DeviceVersionInfo *report, bool *gloveGone = nullptr);

// The whole frame out, each write making progress and leaving within 500 ms;
// false for a missing or closed port.
bool writeWhole(QSerialPort *port, const QByteArray &frame);

// Waits up to timeoutMs for an AA 55 frame of the type with at most
// payloadBound payload bytes, from a fresh buffer; frames of other types,
// noise and bad CRCs are dropped. Between reads of up to 60 ms it processes
// pending events other than user input (at most 10 ms). It ends at once
// when stopped (given) says so: a glove that has gone answers nothing more.
bool waitForReply(QSerialPort *port, quint16 type, int payloadBound, int timeoutMs, QByteArray *payload,
                  const std::function<bool()> &stopped = {});

} // namespace LocalCalib
