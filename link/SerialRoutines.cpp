#include "link/GloveAtCommands.h"
#include "link/SerialRoutines.h"

#include "link/Aa55FrameReader.h"
#include "link/Frames.h"
#include "link/PassthroughSwitch.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

namespace VelmarixDevice {

namespace {

// All times in milliseconds.
constexpr int kMaxWaitSlice = 40;          // longest single wait for input
constexpr int kIdleWriteSlice = 10;        // longest wait for written bytes between two idle calls
constexpr int kAtSilenceLimit = 120;       // an AT answer has ended after this much silence
constexpr int kAtByteWriteWait = 80;       // write wait per byte of a byte-by-byte AT line
constexpr int kAtByteGap = 2;              // pause after each byte of a byte-by-byte AT line
constexpr int kAtLineWriteWait = 120;      // write wait of a whole AT line
constexpr int kFrameWriteWait = 180;       // write wait of a command frame
constexpr int kPauseSettle = 80;           // after the pause frame, before clearing the input
constexpr int kPcStreamNoTimeout = 450;
constexpr int kPcStreamNoTries = 3;
constexpr int kFallbackQuietTotal = 450;
constexpr int kFallbackQuiet = 160;
constexpr int kSetNoTimeout = 300;
constexpr int kStreamModeTimeout = 300;
constexpr int kUart4Timeout = 220;
constexpr int kStreamControlDrain = 60;
constexpr int kFinalQuietTotal = 1200;
constexpr int kFinalQuiet = 180;
constexpr int kPassthroughRepeatGap = 25;
constexpr int kPassthroughSettle = 180;

constexpr float kPausePcStream = 100.0f;
constexpr float kResumePcStream = 10000.0f;

bool isOpen(const QSerialPort *port)
{
    return port && port->isOpen();
}

int waitSlice(qint64 remaining)
{
    return int(qBound(qint64(1), remaining, qint64(kMaxWaitSlice)));
}

// True when input is waiting or arrives within ms.
bool waitForInput(QSerialPort *port, int ms)
{
    return port->bytesAvailable() > 0 || port->waitForReadyRead(ms);
}

bool writeStreamControl(QSerialPort *port, float p0, const std::function<void()> &idle = {})
{
    return writeWithin(port, buildCommandFrame(DeviceCommand::PcStreamControl, p0), kFrameWriteWait, idle)
           == WriteResult::Written;
}

void runIdle(const std::function<void()> &idle)
{
    if (idle)
        idle();
}

} // namespace

const QString kStopStreamFallbackNotice =
    QStringLiteral("停流提示：未收到AT+PC_STREAM=NO的OK，继续兼容旧固件停流流程");

bool waitUntilWritten(QSerialPort *port, int timeoutMs, const std::function<void()> &idle)
{
    if (!isOpen(port))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (port->bytesToWrite() > 0) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (!port->isOpen())
            return false;
        if (left <= 0) {
            // The thread may have been held up past the end (a busy window's
            // events), or the line's room may have come back without the wait
            // being woken: what the port takes at once still goes out.
            while (port->bytesToWrite() > 0 && port->waitForBytesWritten(0)) {
            }
            return port->bytesToWrite() == 0;
        }
        const qint64 slice = idle ? qMin<qint64>(left, kIdleWriteSlice) : left;
        port->waitForBytesWritten(int(slice));
        if (idle)
            idle();
    }
    return true;
}

WriteResult writeWithin(QSerialPort *port, const QByteArray &bytes, int timeoutMs,
                        const std::function<void()> &idle)
{
    if (!isOpen(port))
        return WriteResult::Refused;
    if (bytes.isEmpty())
        return WriteResult::Written;
    if (port->write(bytes) != bytes.size())
        return WriteResult::Refused;
    if (waitUntilWritten(port, timeoutMs, idle))
        return WriteResult::Written;
    return isOpen(port) ? WriteResult::TimedOut : WriteResult::Refused;
}

bool writeAllBytes(QSerialPort *port, const QByteArray &bytes, int waitMs)
{
    return writeWithin(port, bytes, waitMs) == WriteResult::Written;
}

bool readAa55Frame(QSerialPort *port, Aa55FrameReader &reader, Aa55Frame *frame, int timeoutMs,
                   const FrameWait &wait)
{
    QElapsedTimer clock;
    clock.start();
    const int slice = qMax(1, wait.sliceMs);
    // The next complete frame of the reader that the wait accepts; the others are dropped.
    const auto takeAccepted = [&] {
        while (reader.next(frame)) {
            if (!wait.accept || wait.accept(*frame))
                return true;
        }
        return false;
    };
    for (;;) {
        if (takeAccepted())
            return true;
        if (wait.idle)
            wait.idle();
        const qint64 left = timeoutMs - clock.elapsed();
        if (!isOpen(port) || (wait.stopped && wait.stopped()))
            return false;
        if (left <= 0) {
            // The idle work (a busy window's events) may have outlasted the
            // time while the answer came: what the port already holds is
            // still looked at, without waiting for more (what the system
            // holds for the port too: its read notice may not have run).
            reader.append(takeArrived(port));
            return takeAccepted();
        }
        if (port->bytesAvailable() > 0 || port->waitForReadyRead(int(qBound(qint64(1), left, qint64(slice)))))
            reader.append(port->readAll());
    }
}

QByteArray takeArrived(QSerialPort *port)
{
    if (!isOpen(port) || (port->bytesAvailable() <= 0 && !port->waitForReadyRead(0)))
        return {};
    return port->readAll();
}

void drainSerialInput(QSerialPort *port, int durationMs, const std::function<void()> &idle)
{
    if (!isOpen(port))
        return;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < durationMs && port->isOpen()) {
        if (waitForInput(port, waitSlice(durationMs - clock.elapsed())))
            port->readAll();
        runIdle(idle);
    }
    if (port->isOpen())
        port->readAll();
}

bool waitSerialQuiet(QSerialPort *port, int totalMs, int quietMs, const std::function<void()> &idle)
{
    if (!isOpen(port))
        return false;
    QElapsedTimer total;
    QElapsedTimer quiet;
    total.start();
    quiet.start();
    // Before the line counts as quiet, what has arrived meanwhile is looked
    // at: the thread may have been held (idle work, a busy machine) past the
    // quiet time while bytes came.
    const auto quietNow = [&] {
        if (quiet.elapsed() < quietMs || !port->isOpen())
            return false;
        if (!waitForInput(port, 0))
            return true;
        port->readAll();
        quiet.restart();
        return false;
    };
    while (total.elapsed() < totalMs && port->isOpen()) {
        if (quietNow())
            return true;
        if (waitForInput(port, waitSlice(totalMs - total.elapsed()))) {
            port->readAll();
            quiet.restart();
        }
        runIdle(idle);
    }
    return quietNow();
}

bool isOkReply(const QByteArray &bytes)
{
    return bytes.contains("OK\r\n");
}

bool sendAtCommandAwaitOk(QSerialPort *port, const QByteArray &line, int timeoutMs, bool byteByByte,
                          const std::function<void()> &idle)
{
    if (!isOpen(port))
        return false;
    if (byteByByte) {
        for (char byte : line) {
            if (writeWithin(port, QByteArray(1, byte), kAtByteWriteWait, idle) != WriteResult::Written)
                return false;
            QThread::msleep(kAtByteGap);
        }
    } else if (writeWithin(port, line, kAtLineWriteWait, idle) != WriteResult::Written) {
        return false;
    }
    if (timeoutMs <= 0)
        return false;

    QElapsedTimer total;
    QElapsedTimer silence;
    total.start();
    silence.start();
    QByteArray answer;
    while (total.elapsed() < timeoutMs && port->isOpen()) {
        if (waitForInput(port, waitSlice(timeoutMs - total.elapsed()))) {
            answer += port->readAll();
            if (isOkReply(answer))
                return true;
            silence.restart();
        } else if (silence.elapsed() >= kAtSilenceLimit) {
            return false;
        }
        runIdle(idle);
    }
    return isOkReply(answer);
}

bool pausePcStream(QSerialPort *port)
{
    if (!isOpen(port))
        return false;
    port->clear(QSerialPort::Input);
    if (!writeStreamControl(port, kPausePcStream))
        return false;
    QThread::msleep(kPauseSettle);
    port->clear(QSerialPort::Input);
    return true;
}

void resumePcStream(QSerialPort *port)
{
    if (isOpen(port))
        writeStreamControl(port, kResumePcStream);
}

void stopDataStreamSequence(QSerialPort *port, const std::function<void(const QString &)> &log,
                            const std::function<void()> &idle)
{
    if (!isOpen(port))
        return;
    port->clear(QSerialPort::Input);

    bool stopped = false;
    for (int attempt = 0; attempt < kPcStreamNoTries && !stopped; ++attempt) {
        stopped = sendAtCommandAwaitOk(port, GloveAt::pcStreamNo, kPcStreamNoTimeout, true, idle)
                  || waitSerialQuiet(port, kFallbackQuietTotal, kFallbackQuiet, idle);
    }
    if (!stopped && log)
        log(kStopStreamFallbackNotice);

    // Older firmware knows only these; they are sent whatever the first step gave.
    sendAtCommandAwaitOk(port, GloveAt::setNo, kSetNoTimeout, true, idle);
    sendAtCommandAwaitOk(port, GloveAt::streamMode(GloveAt::kStreamModeOff), kStreamModeTimeout, true, idle);
    sendAtCommandAwaitOk(port, GloveAt::uart4No, kUart4Timeout, true, idle);

    for (float p0 : {0.0f, kPausePcStream, 0.0f, kPausePcStream}) {
        writeStreamControl(port, p0, idle);
        drainSerialInput(port, kStreamControlDrain, idle);
    }

    waitSerialQuiet(port, kFinalQuietTotal, kFinalQuiet, idle);
    if (port->isOpen())
        port->clear(QSerialPort::Input);
}

bool selectPassthroughChannel(QSerialPort *port, int target, int repeatCount)
{
    PassthroughSwitchSteps steps;
    steps.repeatCount = repeatCount;
    steps.gapMs = kPassthroughRepeatGap;
    steps.settleMs = kPassthroughSettle;
    steps.writeWaitMs = kFrameWriteWait;
    return switchPassthrough(port, target, steps);
}

} // namespace VelmarixDevice
