/*
 * Serial-port routines for the device-information job, all blocking on the calling thread. They
 * open the port, switch the passthrough between the main board and the wireless chip, send AT
 * lines, ask the main board for its version record, and read for a fixed time.
 * queryMainBoardVersion coordinates with other version questions through VersionQuestions: it
 * first lets theirs settle, then records its own as asked and, once decoded, as answered.
 */
#include "board/DeviceInfoLink.h"

#include "board/DeviceInfoCodec.h"
#include "link/Aa55FrameReader.h"
#include "link/DeviceVersion.h"
#include "link/PassthroughSwitch.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "link/VersionQuestions.h"

#include <QElapsedTimer>
#include <QSerialPort>

namespace DeviceInfo {

namespace {

// All times in milliseconds.
constexpr qint64 kReadBufferSize = 0x20000;
constexpr int kMaxFramePayload = 1200;
constexpr int kPassthroughWriteWait = 250;
constexpr int kPassthroughGap = 20;
constexpr int kPassthroughSettle = 160;
constexpr int kLeaveRepeats = 5;
constexpr int kEnterRepeats = 3;
constexpr int kVersionWriteWait = 300;
constexpr int kMinTryWindow = 120;
constexpr int kVersionWaitSlice = 60;
constexpr int kLastListenMs = 500;
constexpr int kLastListenSlice = 50;
constexpr int kReadForSlice = 50;

bool isOpen(const QSerialPort *port)
{
    return port && port->isOpen();
}

// Bounds a wait between 1 ms and the slice: 35 ms left with a 60 ms slice gives 35, and 0 or less
// gives 1, so waitForReadyRead never gets zero or a negative time.
int clampSlice(qint64 remaining, int slice)
{
    return int(qBound(qint64(1), remaining, qint64(slice)));
}

// Input is cleared before and after the switch, so what is read next holds only bytes that arrived
// after it.
bool switchTo(QSerialPort *port, int target, int repeats)
{
    VelmarixDevice::PassthroughSwitchSteps steps;
    steps.repeatCount = repeats;
    steps.gapMs = kPassthroughGap;
    steps.settleMs = kPassthroughSettle;
    steps.writeWaitMs = kPassthroughWriteWait;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    return VelmarixDevice::switchPassthrough(port, target, steps);
}

} // namespace

bool openJobPort(SerialPortHolder &port, const QString &portName, int baudRate)
{
    SerialPortOpenOptions options;
    options.readBufferSize = kReadBufferSize;
    options.clearInputAfterOpen = false;
    return port.open(portName, baudRate, options);
}

bool leavePassthrough(QSerialPort *port)
{
    return switchTo(port, VelmarixDevice::PassthroughTarget::MainBoard, kLeaveRepeats);
}

bool enterWirelessPassthrough(QSerialPort *port)
{
    return switchTo(port, VelmarixDevice::PassthroughTarget::WirelessChip, kEnterRepeats);
}

void askAt(QSerialPort *port, const QByteArray &line, int writeWaitMs)
{
    // A null or closed port makes this do nothing, and the write's outcome is not reported.
    if (!isOpen(port))
        return;
    VelmarixDevice::writeWithin(port, line, writeWaitMs);
}

bool queryMainBoardVersion(QSerialPort *port, int tries, int totalMs, VelmarixDevice::DeviceVersionInfo *info,
                           VelmarixDevice::VersionQuestions *questions, const std::function<bool()> &stopped,
                           const std::function<void(qint64 openMs)> &waiting)
{
    VelmarixDevice::VersionReplyBuffer buffer;
    const QByteArray frame = VelmarixDevice::buildVersionQueryFrame();
    const QByteArray key =
        VelmarixDevice::VersionQuestions::key(VelmarixDevice::PassthroughTarget::MainBoard, frame);
    if (questions) {
        VelmarixDevice::VersionQuestions::Settle settle;
        settle.stopped = stopped;
        settle.waiting = waiting;
        // A false from settleOthers ends the query before anything is written; the input is then
        // cleared so bytes answering another question are not decoded as this reply.
        if (!questions->settleOthers(port, key, settle))
            return false;
        if (isOpen(port))
            port->clear(QSerialPort::Input);
    }
    // Each try gets an equal share of totalMs but at least 120 ms: 1000 ms over 3 tries gives 333
    // ms each, and 200 ms over 4 tries gives 120. Zero or negative tries count as one.
    const int tryCount = qMax(tries, 1);
    const int window = qMax(totalMs / tryCount, kMinTryWindow);
    QElapsedTimer total;
    total.start();

    auto decoded = [&](bool taken) {
        if (taken && questions)
            questions->answered(key);
        return taken;
    };
    auto feed = [&](int waitMs) {
        if (port->bytesAvailable() > 0 || port->waitForReadyRead(waitMs))
            return decoded(VelmarixDevice::consumeVersionReply(buffer, port->readAll(), info));
        return false;
    };

    // Tries stop at the count or when totalMs runs out, whichever comes first; a closed port or a
    // failed write ends the query with false.
    for (int attempt = 0; attempt < tryCount && total.elapsed() < totalMs; ++attempt) {
        if (!isOpen(port) || !VelmarixDevice::writeAllBytes(port, frame, kVersionWriteWait))
            return false;
        if (questions)
            questions->asked(key, totalMs);
        QElapsedTimer tryClock;
        tryClock.start();
        while (tryClock.elapsed() < window && total.elapsed() < totalMs) {
            if (feed(clampSlice(window - tryClock.elapsed(), kVersionWaitSlice)))
                return true;
        }
    }
    // After the tries, the port is listened to for up to 500 ms more, still within totalMs.
    QElapsedTimer last;
    last.start();
    while (last.elapsed() < kLastListenMs && total.elapsed() < totalMs) {
        if (feed(kLastListenSlice))
            return true;
    }
    // A reply that reached the port by the end still counts.
    return isOpen(port)
           && decoded(VelmarixDevice::consumeVersionReply(buffer, VelmarixDevice::takeArrived(port), info));
}

QByteArray readSerialFor(QSerialPort *port, int ms)
{
    QByteArray bytes;
    if (!isOpen(port))
        return bytes;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        // Each wait is capped at the time left and at 50 ms, and reading goes on until ms has
        // passed.
        if (port->bytesAvailable() > 0 || port->waitForReadyRead(clampSlice(ms - clock.elapsed(), kReadForSlice)))
            bytes += port->readAll();
    }
    bytes += VelmarixDevice::takeArrived(port);
    return bytes;
}

Aa55FrameReader mainBoardFrames()
{
    return Aa55FrameReader(Aa55FrameReader::Limits{0, kMaxFramePayload, 1, false});
}

} // namespace DeviceInfo
