#pragma once
// What every device service keeps: a status text, a progress from 0 to 100, a
// running flag and an accumulated log of time-stamped lines with a clear
// command. A service derives from ServiceState and adds its own properties;
// its page binds to these four by their common names.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

// "[HH:mm:ss.zzz] message"
QString formatServiceLogLine(const QString &message, const QDateTime &when = QDateTime::currentDateTime());

class ServiceState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(int progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(QString logText READ logText NOTIFY logTextChanged)
public:
    explicit ServiceState(QObject *parent = nullptr);

    QString statusText() const { return m_statusText; }
    int progress() const { return m_progress; }
    bool running() const { return m_running; }
    QString logText() const { return m_logText; }

    // A service that keeps a log of its own (batched, bounded) clears that too.
    Q_INVOKABLE virtual void clearLog();

signals:
    void statusTextChanged();
    void progressChanged();
    void runningChanged();
    void logTextChanged();
    // One formatted line, emitted as it is appended: a job forwards these and
    // so never repeats text it already wrote.
    void logLineAdded(const QString &line);

protected:
    void setStatusText(const QString &text);
    void setProgress(int value); // clamped to 0..100
    void setRunning(bool running);
    // Appends "[HH:mm:ss.zzz] message" as a new line, control characters of
    // the message shown escaped (a line break in it cannot start a line).
    void appendLog(const QString &message);
    // For a service that keeps its own bounded log: the whole text at once,
    // and the lines new in it (each announced by logLineAdded).
    void replaceLogText(const QString &text, const QStringList &newLines);

private:
    QString m_statusText;
    int m_progress = 0;
    bool m_running = false;
    QString m_logText;
};
