#pragma once
// The blocking serial exchanges of the device-information jobs. They run in
// the job's own thread on the port the job owns; a missing or closed port
// makes each of them fail (or do nothing) at once.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

class Aa55FrameReader;
class QSerialPort;
class SerialPortHolder;
struct Aa55Frame;

namespace VelmarixDevice {
struct DeviceVersionInfo;
class VersionQuestions;
}

namespace DeviceInfo {

constexpr const char *kOwnerKey = "DeviceInfoPage";

// Name and baud rate in both directions, 8N1, no flow control, a 128 KiB read
// buffer; opened through the coordinator's retry (12 attempts, 250 ms apart).
bool openJobPort(SerialPortHolder &port, const QString &portName, int baudRate);

// Command 35000 to target 0 five times (20 ms apart, 160 ms settle) or to
// the wireless chip (target 1) three times; false when a frame did not go out.
bool leavePassthrough(QSerialPort *port);
bool enterWirelessPassthrough(QSerialPort *port);

// Writes an AT line when the port is open and waits up to writeWaitMs for it
// to leave; the outcome does not matter to the caller.
void askAt(QSerialPort *port, const QByteArray &line, int writeWaitMs);

// The version query, tries times within totalMs in all; true when a reply was
// decoded into info. A reply names no board: with the glove's version
// questions, the main board is asked only once no question to another of
// its boards (a module a page asked) can still draw an answer, the answers
// that come meanwhile credited to their questions (ended early when
// stopped; waiting told how long it may take, and 0 once it has ended), and
// its tries are kept there for the next board asked.
bool queryMainBoardVersion(QSerialPort *port, int tries, int totalMs, VelmarixDevice::DeviceVersionInfo *info,
                           VelmarixDevice::VersionQuestions *questions = nullptr,
                           const std::function<bool()> &stopped = {},
                           const std::function<void(qint64 openMs)> &waiting = {});

// Everything that arrives within ms.
QByteArray readSerialFor(QSerialPort *port, int ms);

// The frames the main board answers with: AA 55, payloads up to 1200 bytes.
Aa55FrameReader mainBoardFrames();

} // namespace DeviceInfo
