#include "link/SerialRoutines.h"

#include "link/Frames.h"
#include "link/PassthroughSwitch.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

namespace VelmarixDevice {

namespace {

// All times in milliseconds.
constexpr int kMaxWaitSlice = 40;          // longest single wait for input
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

bool writeStreamControl(QSerialPort *port, float p0)
{
    return writeAllBytes(port, buildCommandFrame(DeviceCommand::PcStreamControl, p0), kFrameWriteWait);
}

} // namespace

const QString kStopStreamFallbackNotice =
    QStringLiteral("停流提示：未收到AT+PC_STREAM=NO的OK，继续兼容旧固件停流流程");

bool writeAllBytes(QSerialPort *port, const QByteArray &bytes, int waitMs)
{
    if (!isOpen(port))
        return false;
    qint64 offset = 0;
    while (offset < bytes.size()) {
        const qint64 written = port->write(bytes.constData() + offset, bytes.size() - offset);
        if (written < 1)
            return false;
        offset += written;
        // The port takes the whole array into its buffer at once and reports
        // progress per piece: wait until every byte has left, each piece
        // within the wait time.
        while (port->bytesToWrite() > 0) {
            if (!port->waitForBytesWritten(waitMs))
                return false;
        }
    }
    return true;
}

void drainSerialInput(QSerialPort *port, int durationMs)
{
    if (!isOpen(port))
        return;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < durationMs) {
        if (waitForInput(port, waitSlice(durationMs - clock.elapsed())))
            port->readAll();
    }
    port->readAll();
}

bool waitSerialQuiet(QSerialPort *port, int totalMs, int quietMs)
{
    if (!isOpen(port))
        return false;
    QElapsedTimer total;
    QElapsedTimer quiet;
    total.start();
    quiet.start();
    while (total.elapsed() < totalMs) {
        if (quiet.elapsed() >= quietMs)
            return true;
        if (waitForInput(port, waitSlice(totalMs - total.elapsed()))) {
            port->readAll();
            quiet.restart();
        }
    }
    return quiet.elapsed() >= quietMs;
}

bool isOkReply(const QByteArray &bytes)
{
    return bytes.contains("OK\r\n");
}

bool sendAtCommandAwaitOk(QSerialPort *port, const QByteArray &line, int timeoutMs, bool byteByByte)
{
    if (!isOpen(port))
        return false;
    if (byteByByte) {
        for (char byte : line) {
            if (!writeAllBytes(port, QByteArray(1, byte), kAtByteWriteWait))
                return false;
            QThread::msleep(kAtByteGap);
        }
    } else if (!writeAllBytes(port, line, kAtLineWriteWait)) {
        return false;
    }
    if (timeoutMs <= 0)
        return false;

    QElapsedTimer total;
    QElapsedTimer silence;
    total.start();
    silence.start();
    QByteArray answer;
    while (total.elapsed() < timeoutMs) {
        if (waitForInput(port, waitSlice(timeoutMs - total.elapsed()))) {
            answer += port->readAll();
            if (isOkReply(answer))
                return true;
            silence.restart();
        } else if (silence.elapsed() >= kAtSilenceLimit) {
            return false;
        }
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

void stopDataStreamSequence(QSerialPort *port, const std::function<void(const QString &)> &log)
{
    if (!isOpen(port))
        return;
    port->clear(QSerialPort::Input);

    bool stopped = false;
    for (int attempt = 0; attempt < kPcStreamNoTries && !stopped; ++attempt) {
        stopped = sendAtCommandAwaitOk(port, QByteArrayLiteral("AT+PC_STREAM=NO\r\n"), kPcStreamNoTimeout, true)
                  || waitSerialQuiet(port, kFallbackQuietTotal, kFallbackQuiet);
    }
    if (!stopped && log)
        log(kStopStreamFallbackNotice);

    // Older firmware knows only these; they are sent whatever the first step gave.
    sendAtCommandAwaitOk(port, QByteArrayLiteral("AT+SETNO\r\n"), kSetNoTimeout, true);
    sendAtCommandAwaitOk(port, QByteArrayLiteral("AT+STREAM_MODE=0\r\n"), kStreamModeTimeout, true);
    sendAtCommandAwaitOk(port, QByteArrayLiteral("AT+UART4=NO\r\n"), kUart4Timeout, true);

    for (float p0 : {0.0f, kPausePcStream, 0.0f, kPausePcStream}) {
        writeStreamControl(port, p0);
        drainSerialInput(port, kStreamControlDrain);
    }

    waitSerialQuiet(port, kFinalQuietTotal, kFinalQuiet);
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
