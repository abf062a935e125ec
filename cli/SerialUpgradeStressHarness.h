#pragma once
// The serial-upgrade stress harness: when "TAV_SERIAL_GUI_STRESS_FIRMWARE"
// names a firmware package, the window repeats the main-board upgrade of the
// serial-upgrade page again and again and this object records every
// iteration to files. Published as "StressHarness".
//
// The run is the harness's, not the page's: the navigation makes the page
// anew (and destroys the old one) while an iteration runs, so whether an
// iteration is pending, running or timed out, and the timers that start
// it, snapshot it, time it out, record its end, schedule the next one and
// quit after the last, all live here. The window opens the page after the
// start delay; the page, as it opens, says so (pageOpened), and its first
// opening starts the iterations. The page only shows the run: the port and
// the progress of the upgrade service, which the harness drives.

#include <QObject>
#include <QString>
#include <QTimer>

class AppShell;
class SerialUpgradeService;

struct SerialUpgradeStressConfig
{
    bool enabled = false;
    QString portName;
    QString baudRateText;
    QString firmwarePath;
    QString outputDir;
    int startDelayMs = 1500;
    int interIterationDelayMs = 800;
    int snapshotIntervalMs = 500;
    int iterationTimeoutMs = 120000;
    int maxIterations = 0; // 0: no limit
};

// Reads the "TAV_SERIAL_GUI_STRESS_" variables. Without a firmware package
// the harness is off, the record keeps its defaults and no other variable is
// read. applicationDir is the executable's folder (the default output's parent).
SerialUpgradeStressConfig serialUpgradeStressConfigFromEnvironment(const QString &applicationDir);

class SerialUpgradeStressHarness : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled CONSTANT)
    Q_PROPERTY(QString portName READ portName CONSTANT)
    Q_PROPERTY(QString baudRateText READ baudRateText CONSTANT)
    Q_PROPERTY(QString firmwarePath READ firmwarePath CONSTANT)
    Q_PROPERTY(QString outputDir READ outputDir CONSTANT)
    Q_PROPERTY(int startDelayMs READ startDelayMs CONSTANT)
    Q_PROPERTY(int interIterationDelayMs READ interIterationDelayMs CONSTANT)
    Q_PROPERTY(int snapshotIntervalMs READ snapshotIntervalMs CONSTANT)
    Q_PROPERTY(int iterationTimeoutMs READ iterationTimeoutMs CONSTANT)
    Q_PROPERTY(int maxIterations READ maxIterations CONSTANT)
    Q_PROPERTY(QString upgradeBaudRateText READ upgradeBaudRateText CONSTANT)
    Q_PROPERTY(int currentIteration READ currentIteration NOTIFY currentIterationChanged)
    // The state of the run: an iteration begun whose upgrade is yet to start
    // (the pause before it), an upgrade the harness watches, and whether
    // that one ran out of its time.
    Q_PROPERTY(bool startPending READ startPending NOTIFY runStateChanged)
    Q_PROPERTY(bool iterationActive READ iterationActive NOTIFY runStateChanged)
    Q_PROPERTY(bool iterationTimedOut READ iterationTimedOut NOTIFY runStateChanged)
public:
    // The rate every iteration's upgrade runs at, whatever baudRateText
    // asks for; the page starts its runs with it and the records show it.
    static constexpr const char *kUpgradeBaudRate = "921600";
    // The pause between an iteration's beginning and its upgrade's start (ms).
    static constexpr int kStartPauseMs = 1200;
    // The least wait before an iteration, between two snapshots and before
    // the time-out, whatever the settings say (ms).
    static constexpr int kLeastScheduleMs = 200;
    static constexpr int kLeastSnapshotMs = 100;
    static constexpr int kLeastTimeoutMs = 1000;

    explicit SerialUpgradeStressHarness(const SerialUpgradeStressConfig &config, QObject *parent = nullptr);

    bool enabled() const { return m_config.enabled; }
    QString portName() const { return m_config.portName; }
    QString baudRateText() const { return m_config.baudRateText; }
    QString firmwarePath() const { return m_config.firmwarePath; }
    QString outputDir() const { return m_config.outputDir; }
    int startDelayMs() const { return m_config.startDelayMs; }
    int interIterationDelayMs() const { return m_config.interIterationDelayMs; }
    int snapshotIntervalMs() const { return m_config.snapshotIntervalMs; }
    int iterationTimeoutMs() const { return m_config.iterationTimeoutMs; }
    int maxIterations() const { return m_config.maxIterations; }
    int currentIteration() const { return m_currentIteration; }
    QString upgradeBaudRateText() const { return QString::fromLatin1(kUpgradeBaudRate); }
    bool startPending() const { return m_startPending; }
    bool iterationActive() const { return m_iterationActive; }
    bool iterationTimedOut() const { return m_iterationTimedOut; }

    // The upgrade the iterations repeat, and the serial console whose link
    // (shared with the upgrade page) is closed before each one and whose
    // port list the harness's port is looked up in. Set once by the window,
    // whose objects outlive the harness; without them (or while disabled)
    // the harness drives nothing.
    void drive(SerialUpgradeService *service, AppShell *shell);

    // The upgrade page has opened (its title): noted in the session log;
    // its first opening applies the harness's port and firmware and
    // schedules the first iteration after the start delay. A page made anew
    // later changes nothing of the run.
    Q_INVOKABLE void pageOpened(const QString &pageName);

    // All of these do nothing (or return the value given) while disabled;
    // the records of an iteration are written only once one has begun.
    Q_INVOKABLE void notePageReady(const QString &pageName);
    Q_INVOKABLE int beginIteration();
    Q_INVOKABLE void snapshot(const QString &statusText, const QString &logText, int progress, bool running);
    Q_INVOKABLE void noteStartFailure(const QString &statusText, const QString &logText);
    Q_INVOKABLE void noteIterationTimeout(const QString &statusText, const QString &logText, int progress);
    Q_INVOKABLE void noteIterationFinished(const QString &statusText, const QString &logText, int progress);
    Q_INVOKABLE bool shouldContinue() const;

signals:
    void currentIterationChanged();
    void runStateChanged();
    // After the last iteration: the window quits with this code.
    void quitRequested(int exitCode);

private:
    bool driving() const { return m_enabledDrive && m_service && m_shell; }
    // The harness's port by its name (the entry of exactly that name while
    // one is listed, else the name typed) and its firmware, on the service.
    void applySettings();
    void closeConsole();
    void schedule(int delayMs);
    void beginScheduledIteration();
    void startIterationUpgrade();
    void onRunningChanged();
    void onIterationTimeout();
    void takeSnapshot();
    // The next iteration after the pause between two, or the quit.
    void continueOrQuit();
    void setRunState(bool pending, bool active, bool timedOut);

    bool recording() const { return m_config.enabled && m_currentIteration > 0; }
    QString iterationFile(const QString &suffix) const;
    QString statusRecord(const QString &phase, const QString &statusText, const QString &logText, int progress,
                         bool running) const;
    void appendSessionLine(const QString &line) const;
    // Writes the record to "live_status.txt" and to the iteration's file.
    void writeRecord(const QString &record, const QString &iterationSuffix) const;
    void noteIterationEnd(const QString &phase, const QString &verb, const QString &statusText,
                          const QString &logText, int progress);

    SerialUpgradeStressConfig m_config;
    int m_currentIteration = 0;

    // Not owned; the window's, which end after the harness.
    SerialUpgradeService *m_service = nullptr;
    AppShell *m_shell = nullptr;
    bool m_enabledDrive = false; // the page opened: the iterations go on by themselves
    bool m_quitting = false;
    bool m_startPending = false;
    bool m_iterationActive = false;
    bool m_iterationTimedOut = false;
    QTimer m_scheduleTimer; // the next iteration
    QTimer m_startTimer;    // the upgrade of an iteration begun
    QTimer m_snapshotTimer; // repeating while an upgrade runs
    QTimer m_timeoutTimer;  // the iteration's time-out
};
