#include "upgrade/serial/NrfChipSerial.h"

#include "link/Frames.h"
#include "link/GloveAtCommands.h"
#include "link/PassthroughSwitch.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "upgrade/serial/NrfAtReplies.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSerialPort>

#include <algorithm>

namespace NrfChipSerial {

namespace {

constexpr int kAtLineWriteTimeout = 400; // ms for an AT line to leave the port
constexpr int kSettleSliceMs = 20;       // longest single wait while a port settles
constexpr int kSettleIdleSliceMs = 10;   // ... between two turns of its idle

bool hasOkLine(const QByteArray &bytes)
{
    return bytes.contains("OK\r\n") || bytes.contains("OK\n");
}

bool isVersionQuestion(const QByteArray &key)
{
    const QByteArray line = key.trimmed();
    return line == "AT+VER?" || line == "AT+VER";
}

bool isChannelQuestion(const QByteArray &key)
{
    return key.trimmed() == "AT+GET_CH";
}

// Whether an answer tells a channel: a line of digits alone before its end.
bool tellsChannel(const ChipAnswer &answer)
{
    static const QRegularExpression digitsLine(QStringLiteral("(^|\\n)\\s*\\d+\\s*\\r?\\n"));
    return digitsLine.match(QString::fromLatin1(answer.text)).hasMatch();
}

// An answer names what it answers as far as it can: a version answer only a
// version question; a channel first the channel question; a bare "OK" or
// "ERROR" first a line that is no question (a board that does not know a
// question refuses it, so a question takes one where nothing else is open).
void credit(OpenRequests &open, const ChipAnswer &answer)
{
    if (answer.version) {
        open.answeredFirst(isVersionQuestion);
        return;
    }
    using Counts = bool (*)(const QByteArray &);
    const Counts noQuestion = [](const QByteArray &key) { return !isVersionQuestion(key) && !isChannelQuestion(key); };
    const Counts first = tellsChannel(answer) ? Counts(isChannelQuestion) : noQuestion;
    if (open.answeredFirst(first).isEmpty())
        open.answeredFirst([](const QByteArray &) { return true; });
}

// Reads the port until leftMs() says nothing more is awaited, crediting each
// answer as it comes (so the wait can end with it) and dropping what came.
bool readCrediting(QSerialPort *port, OpenRequests &open, const std::function<qint64()> &leftMs,
                   const std::function<bool()> &stopped, const SettleIdle &idle = {})
{
    if (!port || !port->isOpen())
        return false;
    // What this read took in so far, and how many of its answers were credited.
    QByteArray seen;
    qsizetype credited = 0;
    const auto take = [&](const QByteArray &bytes) {
        if (seen.size() + bytes.size() > kMostCollected) {
            // A line that never stops: what came before is given up.
            seen.clear();
            credited = 0;
        }
        seen.append(bytes);
        const QList<ChipAnswer> answers = answersIn(chipText(seen));
        for (qsizetype i = credited; i < answers.size(); ++i)
            credit(open, answers.at(i));
        credited = qMax(credited, answers.size());
    };
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Everything that has arrived, also what the system holds beyond the
        // port's own buffer.
        for (QByteArray arrived = VelmarixDevice::takeArrived(port); !arrived.isEmpty();
             arrived = VelmarixDevice::takeArrived(port))
            take(arrived);
        const qint64 left = leftMs();
        if (left <= 0)
            break;
        if (stopped && stopped())
            return false;
        if (idle) {
            idle(clock.elapsed());
            // What ran meanwhile may have closed the port (another page took it).
            if (!port->isOpen())
                return false;
        }
        const qint64 slice = idle ? kSettleIdleSliceMs : kSettleSliceMs;
        if (!port->waitForReadyRead(int(qBound(qint64(1), left, slice))) && SerialPortHolder::hungUp(*port))
            return false;
    }
    port->clear(QSerialPort::Input);
    return true;
}

} // namespace

int creditAnswers(OpenRequests &open, const QByteArray &text)
{
    const QList<ChipAnswer> answers = answersIn(text);
    for (const ChipAnswer &answer : answers)
        credit(open, answer);
    return int(answers.size());
}

void creditArrived(QSerialPort *port, OpenRequests *open)
{
    if (!port || !port->isOpen())
        return;
    const QByteArray arrived = VelmarixDevice::takeArrived(port);
    if (open)
        creditAnswers(*open, chipText(arrived));
    port->clear(QSerialPort::Input);
}

bool settleBefore(QSerialPort *port, OpenRequests &open, const QByteArray &line,
                  const std::function<bool()> &stopped, qint64 atLeastMs, const SettleIdle &idle)
{
    QElapsedTimer clock;
    clock.start();
    return readCrediting(
        port, open, [&] { return qMax(open.othersOpenMs(line), atLeastMs - clock.elapsed()); }, stopped, idle);
}

bool listen(QSerialPort *port, OpenRequests &open, int ms, const std::function<bool()> &stopped)
{
    QElapsedTimer clock;
    clock.start();
    return readCrediting(port, open, [&] { return ms - clock.elapsed(); }, stopped);
}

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

bool exchangeAtLine(QSerialPort *port, const QByteArray &line, QByteArray *reply, int timeoutMs,
                    OpenRequests *open, Awaited awaited, const SettleIdle &idle)
{
    if (reply)
        reply->clear();
    if (!port || !port->isOpen() || line.isEmpty())
        return false;
    if (open && awaited == Awaited::Setting)
        settleBefore(port, *open, line, {}, 0, idle);
    else
        creditArrived(port, open);
    if (!port->isOpen())
        return false;
    if (VelmarixDevice::writeWithin(port, line, kAtLineWriteTimeout) != VelmarixDevice::WriteResult::Written)
        return false;
    if (open)
        open->sent(line, timeoutMs);
    CollectWindow window;
    window.windowMs = timeoutMs;
    window.endOnSilence = true;
    // A streaming main board sends its frames around the chip's answer, and
    // their payloads may hold any bytes: only the chip's text is judged.
    window.until = [&](const QByteArray &bytes) {
        const QByteArray text = chipText(bytes);
        if (awaited == Awaited::Setting)
            return lineVerdict(text) != LineVerdict::None;
        // A question's answer names it; any other can be its own only once
        // no other line is open.
        const QList<ChipAnswer> answers = answersIn(text);
        const bool alone = !open || open->othersOpenMs(line) == 0;
        return std::any_of(answers.cbegin(), answers.cend(),
                           [alone](const ChipAnswer &answer) { return answer.version || alone; });
    };
    QByteArray collected;
    collect(port, &collected, window);
    takeBuffered(port, &collected);
    const QByteArray answer = chipText(collected);
    const bool ok = awaited == Awaited::Setting ? lineVerdict(answer) == LineVerdict::Accepted : answer.contains("OK");
    if (open)
        creditAnswers(*open, answer);
    if (reply)
        *reply = answer;
    return ok;
}

bool askVersion(QSerialPort *port, const VersionQuestion &question,
                const std::function<bool(const QByteArray &)> &write, const std::function<bool()> &stopped,
                QString *version, QByteArray *raw, OpenRequests *open)
{
    QByteArray collected;
    QString found;
    if (raw)
        raw->clear();
    if (version)
        version->clear();
    if (!port || !port->isOpen())
        return false;
    creditArrived(port, open);
    const int copies = qMax(1, question.copies);
    if (!write(GloveAt::version.repeated(copies)))
        return false;
    // Lines written together are one request: the chip's answers to the
    // other lines come at once after the first, its repeats.
    if (open)
        open->sent(GloveAt::version, question.windowMs);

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
    // A version only from a line its line feed ended.
    const bool ok = findVersionLine(endedLines(collected), &found) && !found.isEmpty();
    if (raw)
        *raw = collected;
    if (ok && version)
        *version = found;
    if (open)
        creditAnswers(*open, chipText(collected));
    return ok;
}

} // namespace NrfChipSerial
