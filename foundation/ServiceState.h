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

// How a service's log keeps its lines. The default: the oldest line first,
// lines "[HH:mm:ss.zzz] message" with a line feed between two, the newest
// kDefaultLogLines lines kept (how many lines come can follow a device or a
// tool: a line for each read, for each line a child process prints).
struct ServiceLogStyle
{
    static constexpr int kDefaultLogLines = 5000;
    static constexpr int kDefaultLogCharacters = 1 << 21;

    // The line of one message at the given time.
    QString (*formatLine)(const QString &message, const QDateTime &when) = formatServiceLogLine;
    // A new line goes in front of the others, each line followed by its line feed.
    bool newestFirst = false;
    // The bounds of the log; 0 is none. Beyond them the oldest lines go: at
    // most lineLimit lines stay, and at most characterLimit characters (the
    // oldest end of the text cut off there, wherever it falls).
    int lineLimit = kDefaultLogLines;
    int characterLimit = kDefaultLogCharacters;
};

class ServiceState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(int progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(QString logText READ logText NOTIFY logTextChanged)
public:
    explicit ServiceState(QObject *parent = nullptr);
    explicit ServiceState(const ServiceLogStyle &logStyle, QObject *parent = nullptr);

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
    // Adds the message as a new line in the log's style (the time and the
    // message).
    void appendLog(const QString &message);
    // Adds a line that already carries its time (a worker stamped it). In
    // both, control characters are shown escaped, so a line break in a
    // message cannot start a line of its own; the log's order and bounds hold.
    void appendLogLine(const QString &text);
    // For a service that keeps its own bounded log: the whole text at once,
    // and the lines new in it (each announced by logLineAdded).
    void replaceLogText(const QString &text, const QStringList &newLines);
    // A wait's own text (empty: the wait is over): while it lasts it stands
    // in for the status and goes to the log; once it ends, the status it stood
    // in for comes back. False when the text is what it was.
    bool setWaitText(const QString &text);
    QString waitText() const { return m_waitText; }

private:
    // Cuts the log to the style's bounds, the oldest lines first.
    void keepWithinBounds();

    ServiceLogStyle m_logStyle;
    QString m_statusText;
    int m_progress = 0;
    bool m_running = false;
    QString m_logText;
    QString m_waitText;
    QString m_statusBeforeWait; // the status a wait's text stood in for
};
