#include "upgrade/serial/NrfChipSerial.h"

#include "link/Frames.h"
#include "link/GloveAtCommands.h"
#include "link/PassthroughSwitch.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "upgrade/serial/NrfAtReplies.h"

#include <QElapsedTimer>
#include <QSerialPort>

namespace NrfChipSerial {

namespace {

constexpr int kAtLineWriteTimeout = 400; // ms for an AT line to leave the port

bool hasOkLine(const QByteArray &bytes)
{
    return bytes.contains("OK\r\n") || bytes.contains("OK\n");
}

} // namespace

const QByteArray &passthroughEnterFrame()
{
    static const QByteArray frame =
        VelmarixDevice::passthroughSelectFrame(VelmarixDevice::PassthroughTarget::WirelessChip);
    return frame;
}

const QByteArray &passthroughExitFrame()
{
    return ::passthroughExitFrame;
}

bool collect(QSerialPort *port, QByteArray *buffer, const CollectWindow &window)
{
    if (!port || !port->isOpen() || !buffer)
        return false;
    const auto satisfied = [&] { return window.until && window.until(*buffer); };
    const auto stopped = [&] { return window.stopped && window.stopped(); };
    // The chip's text so far and how long it has stood unchanged.
    const bool watchText = window.textSilenceMs > 0;
    QByteArray text = watchText ? chipText(*buffer) : QByteArray();
    QElapsedTimer textUnchanged;
    textUnchanged.start();
    const auto takeAvailable = [&](const QByteArray &arrived) {
        buffer->append(arrived);
        if (!watchText)
            return;
        QByteArray now = chipText(*buffer);
        if (now != text) {
            text = std::move(now);
            textUnchanged.restart();
        }
    };
    // The chip has fallen silent: what reached the port by then is looked at
    // first (the thread may have been held past the silence time).
    const auto textFellSilent = [&] {
        if (!watchText || text.isEmpty() || textUnchanged.elapsed() < window.textSilenceMs)
            return false;
        takeAvailable(VelmarixDevice::takeArrived(port));
        return textUnchanged.elapsed() >= window.textSilenceMs;
    };
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (satisfied())
            return true;
        if (stopped())
            return false;
        if (textFellSilent())
            return satisfied();
        const qint64 left = window.windowMs - clock.elapsed();
        if (left <= 0) {
            // What reached the port by the window's end still counts.
            takeAvailable(VelmarixDevice::takeArrived(port));
            return satisfied();
        }
        qint64 wait = window.sliceMs > 0 ? qMin<qint64>(left, window.sliceMs) : left;
        if (watchText && !text.isEmpty())
            wait = qMin<qint64>(wait, window.textSilenceMs - textUnchanged.elapsed());
        wait = qMax<qint64>(1, wait);
        if (port->bytesAvailable() > 0 || port->waitForReadyRead(int(wait))) {
            takeAvailable(port->read(qMax<qint64>(0, kMostCollected - buffer->size())));
            if (buffer->size() >= kMostCollected)
                return satisfied();
        } else if (SerialPortHolder::hungUp(*port)) {
            return satisfied();
        } else if (window.endOnSilence && !(watchText && !text.isEmpty())) {
            return satisfied();
        }
    }
}

void takeBuffered(QSerialPort *port, QByteArray *buffer)
{
    if (buffer)
        buffer->append(VelmarixDevice::takeArrived(port));
}

bool exchangeAtLine(QSerialPort *port, const QByteArray &line, QByteArray *reply, int timeoutMs)
{
    QByteArray collected;
    if (reply)
        reply->clear();
    if (!port || !port->isOpen() || line.isEmpty())
        return false;
    port->clear(QSerialPort::Input);
    if (VelmarixDevice::writeWithin(port, line, kAtLineWriteTimeout) != VelmarixDevice::WriteResult::Written)
        return false;
    CollectWindow window;
    window.windowMs = timeoutMs;
    window.endOnSilence = true;
    // A streaming main board sends its frames around the chip's answer, and
    // their payloads may hold any bytes: only the chip's text is judged.
    window.until = [](const QByteArray &bytes) {
        const QByteArray text = chipText(bytes);
        return text.contains("OK") || text.contains("ERR");
    };
    collect(port, &collected, window);
    takeBuffered(port, &collected);
    const QByteArray answer = chipText(collected);
    if (reply)
        *reply = answer;
    return answer.contains("OK");
}

bool askVersion(QSerialPort *port, const VersionQuestion &question,
                const std::function<bool(const QByteArray &)> &write, const std::function<bool()> &stopped,
                QString *version, QByteArray *raw)
{
    QByteArray collected;
    QString found;
    if (raw)
        raw->clear();
    if (version)
        version->clear();
    if (!port || !port->isOpen())
        return false;
    port->clear(QSerialPort::Input);
    if (!write(GloveAt::version.repeated(qMax(1, question.copies))))
        return false;

    CollectWindow window;
    window.windowMs = question.windowMs;
    window.sliceMs = question.sliceMs;
    window.stopped = stopped;
    window.until = [&](const QByteArray &bytes) {
        bool complete = false;
        if (!findVersionLine(bytes, nullptr, &complete) || !complete)
            return false;
        return !question.untilOk || hasOkLine(bytes);
    };
    collect(port, &collected, window);

    const bool ok = findVersionLine(collected, &found) && !found.isEmpty();
    if (raw)
        *raw = collected;
    if (ok && version)
        *version = found;
    return ok;
}

} // namespace NrfChipSerial
