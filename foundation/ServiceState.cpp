#include "foundation/ServiceState.h"

#include "foundation/PrintableText.h"

#include <algorithm>

namespace {

// The position of the text's n-th line feed (n from 1), or -1.
qsizetype nthLineFeed(const QString &text, qsizetype n)
{
    qsizetype at = -1;
    while (n-- > 0) {
        at = text.indexOf(QLatin1Char('\n'), at + 1);
        if (at < 0)
            return -1;
    }
    return at;
}

} // namespace

QString formatServiceLogLine(const QString &message, const QDateTime &when)
{
    return QStringLiteral("[%1] %2").arg(when.toString(QStringLiteral("HH:mm:ss.zzz")), message);
}

ServiceState::ServiceState(QObject *parent)
    : ServiceState(ServiceLogStyle(), parent)
{
}

ServiceState::ServiceState(const ServiceLogStyle &logStyle, QObject *parent)
    : QObject(parent)
    , m_logStyle(logStyle)
{
}

void ServiceState::clearLog()
{
    if (m_logText.isEmpty())
        return;
    m_logText.clear();
    emit logTextChanged();
}

void ServiceState::setStatusText(const QString &text)
{
    // A status often carries what a device or a file said: bounded before
    // the page lays it out.
    const QString bounded = boundedText(text);
    if (m_statusText == bounded)
        return;
    m_statusText = bounded;
    emit statusTextChanged();
}

void ServiceState::setProgress(int value)
{
    value = std::clamp(value, 0, 100);
    if (m_progress == value)
        return;
    m_progress = value;
    emit progressChanged();
}

void ServiceState::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    emit runningChanged();
}

void ServiceState::appendLog(const QString &message)
{
    appendLogLine(m_logStyle.formatLine(message, QDateTime::currentDateTime()));
}

void ServiceState::appendLogLine(const QString &text)
{
    // One line is one line: a file or device name holding a line break must
    // not start a line of its own, nor can it be of any length (printableLine).
    const QString line = printableLine(text);
    if (m_logStyle.newestFirst) {
        m_logText.prepend(line + QLatin1Char('\n'));
    } else {
        if (!m_logText.isEmpty())
            m_logText += QLatin1Char('\n');
        m_logText += line;
    }
    keepWithinBounds();
    emit logTextChanged();
    emit logLineAdded(line);
}

void ServiceState::keepWithinBounds()
{
    const qsizetype lineLimit = m_logStyle.lineLimit;
    if (lineLimit > 0) {
        if (m_logStyle.newestFirst) {
            // Each line ends with its line feed: the text ends with the limit's one.
            const qsizetype end = nthLineFeed(m_logText, lineLimit);
            if (end >= 0)
                m_logText.truncate(end + 1);
        } else {
            // A line feed between two lines: the lines beyond the limit end
            // with the excess-th one.
            const qsizetype excess = m_logText.count(QLatin1Char('\n')) + 1 - lineLimit;
            if (excess > 0)
                m_logText.remove(0, nthLineFeed(m_logText, excess) + 1);
        }
    }
    const qsizetype characterLimit = m_logStyle.characterLimit;
    if (characterLimit > 0 && m_logText.size() > characterLimit) {
        if (m_logStyle.newestFirst)
            m_logText.truncate(characterLimit);
        else
            m_logText.remove(0, m_logText.size() - characterLimit);
    }
}

void ServiceState::replaceLogText(const QString &text, const QStringList &newLines)
{
    if (m_logText != text) {
        m_logText = text;
        emit logTextChanged();
    }
    for (const QString &line : newLines)
        emit logLineAdded(line);
}

bool ServiceState::setWaitText(const QString &text)
{
    const bool began = m_waitText.isEmpty() && !text.isEmpty();
    const bool ended = !m_waitText.isEmpty() && text.isEmpty();
    if (m_waitText == text)
        return false;
    m_waitText = text;
    if (began)
        m_statusBeforeWait = m_statusText;
    if (!text.isEmpty()) {
        setStatusText(text);
        appendLog(text);
    } else if (ended) {
        // What waited goes on: the status it showed comes back.
        setStatusText(m_statusBeforeWait);
    }
    return true;
}
