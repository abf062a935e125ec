#include "foundation/ServiceState.h"

#include "foundation/PrintableText.h"

#include <algorithm>

QString formatServiceLogLine(const QString &message, const QDateTime &when)
{
    return QStringLiteral("[%1] %2").arg(when.toString(QStringLiteral("HH:mm:ss.zzz")), message);
}

ServiceState::ServiceState(QObject *parent)
    : QObject(parent)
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
    if (m_statusText == text)
        return;
    m_statusText = text;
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
    // One message is one line: a file or device name holding a line break
    // must not start a line of its own (escapeControlCharacters).
    const QString line = formatServiceLogLine(escapeControlCharacters(message));
    if (!m_logText.isEmpty())
        m_logText += QLatin1Char('\n');
    m_logText += line;
    emit logTextChanged();
    emit logLineAdded(line);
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
