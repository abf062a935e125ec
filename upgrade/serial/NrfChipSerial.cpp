#include "upgrade/serial/NrfChipSerial.h"

#include "link/Frames.h"
#include "link/GloveAtCommands.h"
#include "link/PassthroughSwitch.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "upgrade/serial/NrfAtReplies.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <utility>

namespace NrfChipSerial {

namespace {

constexpr int kAtLineWriteTimeout = 400; // ms for an AT line to leave the port

bool hasOkLine(const QByteArray &bytes)
{
    return bytes.contains("OK\r\n") || bytes.contains("OK\n");
}

} // namespace

void OwedAnswers::add(int lines, bool version)
{
    if (!m_clock.isValid())
        m_clock.start();
    for (int i = 0; i < lines; ++i)
        m_owed << Owed{m_clock.elapsed() + kLateAnswerMs, version};
}

void OwedAnswers::forgetExpired() const
{
    if (m_owed.isEmpty())
        return;
    const qint64 now = m_clock.elapsed();
    m_owed.removeIf([now](const Owed &owed) { return owed.deadline <= now; });
}

int OwedAnswers::count() const
{
    forgetExpired();
    return int(m_owed.size());
}

bool OwedAnswers::take(const ChipAnswer &answer)
{
    forgetExpired();
    for (qsizetype i = 0; i < m_owed.size(); ++i) {
        if (m_owed.at(i).version == answer.version) {
            m_owed.removeAt(i);
            return true;
        }
    }
    return false;
}

void OwedAnswers::clear()
{
    m_owed.clear();
    m_unendedLine.clear();
}

void OwedAnswers::keepUnendedLine(const QByteArray &collected)
{
    // Bounded: a line of text is short; a longer run holds no answer's start.
    constexpr qsizetype kLongestLine = 256;
    const QByteArray rest = collected.mid(collected.lastIndexOf('\n') + 1);
    m_unendedLine = rest.size() <= kLongestLine ? rest : QByteArray();
}

QByteArray OwedAnswers::takeUnendedLine()
{
    return std::exchange(m_unendedLine, QByteArray());
}

QByteArray readOutBeforeLine(QSerialPort *port, OwedAnswers *owed)
{
    if (!port || !port->isOpen())
        return {};
    // The line the last collection ended inside of, for an answer owed.
    QByteArray arrived = owed ? owed->takeUnendedLine() : QByteArray();
    if (!owed || owed->count() == 0) {
        port->clear(QSerialPort::Input);
        return {};
    }
    // Everything that has arrived, also what the system holds beyond the
    // port's own buffer (a streaming board fills it while nobody reads).
    for (QByteArray more = VelmarixDevice::takeArrived(port); !more.isEmpty() && arrived.size() < kMostCollected;
         more = VelmarixDevice::takeArrived(port))
        arrived += more;
    // Read out: the answers owed among it are counted off; the others, late
    // answers to lines whose waits have ended, are dropped with them.
    for (const ChipAnswer &answer : answersIn(chipText(arrived)))
        owed->take(answer);
    if (owed->count() == 0) {
        port->clear(QSerialPort::Input);
        return {};
    }
    // An owed answer may be coming in: its start stays with the collection.
    return arrived.mid(arrived.lastIndexOf('\n') + 1);
}

QByteArray ownText(const QByteArray &collected, OwedAnswers *owed, Awaited awaited)
{
    const QByteArray text = chipText(collected);
    if (!owed && awaited == Awaited::Question)
        return text;
    if (owed)
        owed->keepUnendedLine(collected);
    QByteArray rest;
    QByteArray own;
    for (const ChipAnswer &answer : answersIn(text, &rest)) {
        if (owed && owed->take(answer))
            continue;
        if (awaited == Awaited::Setting && answer.version)
            continue;
        own += answer.text;
    }
    // What still comes in may be an owed answer's.
    if (!owed || owed->count() == 0)
        own += rest;
    return own;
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
                    OwedAnswers *owed, Awaited awaited)
{
    if (reply)
        reply->clear();
    if (!port || !port->isOpen() || line.isEmpty())
        return false;
    QByteArray collected = readOutBeforeLine(port, owed);
    if (VelmarixDevice::writeWithin(port, line, kAtLineWriteTimeout) != VelmarixDevice::WriteResult::Written)
        return false;
    CollectWindow window;
    window.windowMs = timeoutMs;
    window.endOnSilence = true;
    // A streaming main board sends its frames around the chip's answer, and
    // their payloads may hold any bytes: only the chip's text is judged, and
    // of it only the line's own answer (not one owed to a line before).
    const OwedAnswers owedBefore = owed ? *owed : OwedAnswers();
    window.until = [&owedBefore, owed, awaited](const QByteArray &bytes) {
        OwedAnswers counting = owedBefore;
        const QByteArray text = ownText(bytes, owed ? &counting : nullptr, awaited);
        return text.contains("OK") || text.contains("ERR");
    };
    collect(port, &collected, window);
    takeBuffered(port, &collected);
    const QByteArray answer = ownText(collected, owed, awaited);
    // No answer within the time: it may still come, before the next line's.
    if (owed && !answer.contains("OK") && !answer.contains("ERR"))
        owed->add(1, awaited == Awaited::Question);
    if (reply)
        *reply = answer;
    return answer.contains("OK");
}

bool askVersion(QSerialPort *port, const VersionQuestion &question,
                const std::function<bool(const QByteArray &)> &write, const std::function<bool()> &stopped,
                QString *version, QByteArray *raw, OwedAnswers *owed)
{
    QByteArray collected;
    QString found;
    if (raw)
        raw->clear();
    if (version)
        version->clear();
    if (!port || !port->isOpen())
        return false;
    QByteArray kept = readOutBeforeLine(port, owed);
    const int copies = qMax(1, question.copies);
    if (!write(GloveAt::version.repeated(copies)))
        return false;
    collected = kept;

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
    if (owed) {
        // The copies the chip has not answered yet owe their answers, of the
        // kind it gave, once it has answered one (a chip that answers none
        // owes nothing).
        const QList<ChipAnswer> answers = answersIn(ownText(collected, owed));
        if (!answers.isEmpty())
            owed->add(copies - qMin(int(answers.size()), copies), answers.first().version);
    }

    // A version only from a line its line feed ended.
    const bool ok = findVersionLine(endedLines(collected), &found) && !found.isEmpty();
    if (raw)
        *raw = collected;
    if (ok && version)
        *version = found;
    return ok;
}

} // namespace NrfChipSerial
