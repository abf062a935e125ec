/*
 * Reads the stress settings from the environment and, when enabled, repeats the main-board upgrade
 * while writing every iteration to files. Control runs through timers: the first page opening
 * schedules an iteration, the schedule timer begins it, the start timer launches the upgrade, and
 * the service's running changes start and stop the snapshot and time-out timers. When an upgrade
 * stops, continueOrQuit either schedules the next iteration or asks the window to quit. Records go
 * to an appended session log and to "live_status.txt" plus per-iteration files, which are replaced
 * whole each time. The pending, active and timed-out flags keep one iteration at a time and stop a
 * timed-out run from being recorded twice.
 */
#include "cli/SerialUpgradeStressHarness.h"

#include "cli/CliSupport.h"
#include "foundation/PrintableText.h"
#include "link/AppShell.h"
#include "link/SerialPortChoice.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {
// Records keep at most the last 200000 characters of the service's log.
constexpr int kMaxRecordedLogChars = 200000;

QString envText(const char *name)
{
    // Trimmed, so a variable holding only spaces counts as unset.
    return qEnvironmentVariable(name).trimmed();
}

QString nowText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void replaceFile(const QString &path, const QString &text)
{
    // QSaveFile writes to a temporary file and commits it in one step, so a reader never sees half
    // a record; when opening fails the old file stays.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    file.write(text.toUtf8());
    file.commit();
}
} // namespace

SerialUpgradeStressConfig serialUpgradeStressConfigFromEnvironment(const QString &applicationDir)
{
    SerialUpgradeStressConfig config;
    config.firmwarePath = envText("TAV_SERIAL_GUI_STRESS_FIRMWARE");
    // The harness is on exactly when a firmware path is given; without one the port, rate, output
    // and timing defaults are left untouched.
    config.enabled = !config.firmwarePath.isEmpty();
    if (!config.enabled)
        return config;
    config.portName = envText("TAV_SERIAL_GUI_STRESS_PORT");
    if (config.portName.isEmpty())
        config.portName = QStringLiteral("COM29");
    config.baudRateText = envText("TAV_SERIAL_GUI_STRESS_BAUD");
    if (config.baudRateText.isEmpty())
        config.baudRateText = QStringLiteral("921600");
    QString output = envText("TAV_SERIAL_GUI_STRESS_OUTPUT");
    if (output.isEmpty())
        output = applicationDir + QStringLiteral("/serial_upgrade_gui_stress");
    // Forward slashes, so the paths built below by appending "/name" hold on every platform.
    config.outputDir = QDir::fromNativeSeparators(output);
    config.snapshotIntervalMs = envIntWithFloor("TAV_SERIAL_GUI_STRESS_SNAPSHOT_MS", 500, 100);
    config.iterationTimeoutMs = envIntWithFloor("TAV_SERIAL_GUI_STRESS_ITERATION_TIMEOUT_MS", 120000, 1000);
    config.maxIterations = envIntWithFloor("TAV_SERIAL_GUI_STRESS_MAX_ITERATIONS", 0, 0);
    return config;
}

SerialUpgradeStressHarness::SerialUpgradeStressHarness(const SerialUpgradeStressConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    // Only the snapshot timer repeats; the others fire once each time they are started.
    m_scheduleTimer.setSingleShot(true);
    m_startTimer.setSingleShot(true);
    m_startTimer.setInterval(kStartPauseMs);
    m_timeoutTimer.setSingleShot(true);
    connect(&m_scheduleTimer, &QTimer::timeout, this, &SerialUpgradeStressHarness::beginScheduledIteration);
    connect(&m_startTimer, &QTimer::timeout, this, &SerialUpgradeStressHarness::startIterationUpgrade);
    connect(&m_snapshotTimer, &QTimer::timeout, this, &SerialUpgradeStressHarness::takeSnapshot);
    connect(&m_timeoutTimer, &QTimer::timeout, this, &SerialUpgradeStressHarness::onIterationTimeout);
    // The timers are wired even when disabled, but no folder is made and no session line is
    // written.
    if (!m_config.enabled)
        return;
    QDir().mkpath(m_config.outputDir);
    appendSessionLine(QStringLiteral("=== Serial GUI stress session started at %1 ===").arg(nowText()));
    appendSessionLine(QStringLiteral("PID=%1").arg(QCoreApplication::applicationPid()));
    appendSessionLine(QStringLiteral("Port=%1, Baud=%2").arg(m_config.portName, upgradeBaudRateText()));
    appendSessionLine(QStringLiteral("Firmware=%1").arg(m_config.firmwarePath));
    appendSessionLine(QStringLiteral("OutputDir=%1").arg(QDir::toNativeSeparators(m_config.outputDir)));
}

QString SerialUpgradeStressHarness::iterationFile(const QString &suffix) const
{
    // Example: iteration 7 with ".live.txt" gives "<outputDir>/iteration-000007.live.txt".
    return m_config.outputDir
           + QStringLiteral("/iteration-%1%2")
                 .arg(QString::number(m_currentIteration).rightJustified(6, QLatin1Char('0')), suffix);
}

QString SerialUpgradeStressHarness::statusRecord(const QString &phase, const QString &statusText,
                                                 const QString &logText, int progress, bool running) const
{
    const QString log = logText.size() > kMaxRecordedLogChars ? logText.right(kMaxRecordedLogChars) : logText;
    // One line a key: a status (what the glove or the file said), a port or a
    // path holding a line feed is shown escaped, so it cannot start a key of
    // its own. The log's lines are the service's, each escaped already.
    return QStringLiteral("timestamp=%1\nphase=%2\niteration=%3\nrunning=%4\nprogress=%5\nstatus=%6\nport=%7\n"
                          "baud=%8\nfirmware=%9\n\n")
               .arg(nowText(), phase, QString::number(m_currentIteration),
                    running ? QStringLiteral("true") : QStringLiteral("false"), QString::number(progress),
                    printableLine(statusText), printableLine(m_config.portName), printableLine(upgradeBaudRateText()),
                    printableLine(QDir::toNativeSeparators(m_config.firmwarePath)))
           + log + QLatin1Char('\n');
}

void SerialUpgradeStressHarness::appendSessionLine(const QString &line) const
{
    // Opened and closed for each line, so every line is flushed by the time the call returns.
    QFile file(m_config.outputDir + QStringLiteral("/session.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    // printableLine keeps the entry on one line of the session log.
    file.write(printableLine(line).toUtf8());
    file.write("\n");
}

void SerialUpgradeStressHarness::writeRecord(const QString &record, const QString &iterationSuffix) const
{
    // The same record goes to both files; "live_status.txt" always holds the latest, while each
    // iteration keeps one file per suffix, its ".live.txt" replaced at every snapshot.
    replaceFile(m_config.outputDir + QStringLiteral("/live_status.txt"), record);
    replaceFile(iterationFile(iterationSuffix), record);
}

void SerialUpgradeStressHarness::notePageReady(const QString &pageName)
{
    if (!m_config.enabled)
        return;
    appendSessionLine(QStringLiteral("[%1] Page ready: %2").arg(nowText(), pageName));
}

int SerialUpgradeStressHarness::beginIteration()
{
    // Iterations number from 1, so 0 means none began.
    if (!m_config.enabled)
        return 0;
    ++m_currentIteration;
    emit currentIterationChanged();
    appendSessionLine(QStringLiteral("[%1] Iteration %2 started").arg(nowText(), QString::number(m_currentIteration)));
    writeRecord(statusRecord(QStringLiteral("iteration-start"), QStringLiteral("Iteration started"), QString(), 0,
                             false),
                QStringLiteral(".start.txt"));
    return m_currentIteration;
}

void SerialUpgradeStressHarness::snapshot(const QString &statusText, const QString &logText, int progress,
                                          bool running)
{
    // Nothing is written before the first iteration or while disabled.
    if (!recording())
        return;
    writeRecord(statusRecord(QStringLiteral("snapshot"), statusText, logText, progress, running),
                QStringLiteral(".live.txt"));
}

void SerialUpgradeStressHarness::noteIterationEnd(const QString &phase, const QString &verb,
                                                  const QString &statusText, const QString &logText, int progress)
{
    if (!recording())
        return;
    appendSessionLine(QStringLiteral("[%1] Iteration %2 %3: %4")
                          .arg(nowText(), QString::number(m_currentIteration), verb, statusText));
    writeRecord(statusRecord(phase, statusText, logText, progress, false), QStringLiteral(".final.txt"));
}

void SerialUpgradeStressHarness::noteStartFailure(const QString &statusText, const QString &logText)
{
    noteIterationEnd(QStringLiteral("start-failure"), QStringLiteral("start failed"), statusText, logText, 0);
}

void SerialUpgradeStressHarness::noteIterationTimeout(const QString &statusText, const QString &logText,
                                                      int progress)
{
    noteIterationEnd(QStringLiteral("iteration-timeout"), QStringLiteral("timed out"), statusText, logText,
                     progress);
}

void SerialUpgradeStressHarness::noteIterationFinished(const QString &statusText, const QString &logText,
                                                       int progress)
{
    noteIterationEnd(QStringLiteral("iteration-finished"), QStringLiteral("finished"), statusText, logText,
                     progress);
}

bool SerialUpgradeStressHarness::shouldContinue() const
{
    // Example: with maxIterations 3 the third iteration's end gives false and the run quits; 0
    // never stops; disabled always answers true.
    return !m_config.enabled || m_config.maxIterations < 1 || m_currentIteration < m_config.maxIterations;
}

// ---------------------------------------------------------------- the run

void SerialUpgradeStressHarness::drive(SerialUpgradeService *service, AppShell *shell)
{
    // A new drive first detaches the old service so only one service's running changes reach the
    // harness.
    if (m_service)
        disconnect(m_service, nullptr, this, nullptr);
    m_service = service;
    m_shell = shell;
    if (m_service)
        connect(m_service, &ServiceState::runningChanged, this, &SerialUpgradeStressHarness::onRunningChanged);
}

void SerialUpgradeStressHarness::pageOpened(const QString &pageName)
{
    if (!m_config.enabled)
        return;
    notePageReady(pageName);
    // Only the first opening that finds both service and shell starts the run; later openings are
    // only logged.
    if (m_enabledDrive || !m_service || !m_shell)
        return;
    m_enabledDrive = true;
    applySettings();
    schedule(m_config.startDelayMs);
}

void SerialUpgradeStressHarness::applySettings()
{
    SerialPortChoice *choice = m_service->portChoice();
    choice->type(m_config.portName);
    if (choice->indexIn(m_shell->availablePorts()) >= 0)
        choice->pick(m_config.portName);
    m_service->setFirmwarePath(m_config.firmwarePath);
}

void SerialUpgradeStressHarness::closeConsole()
{
    if (m_shell->serialConnected())
        m_shell->closeSerial();
}

void SerialUpgradeStressHarness::setRunState(bool pending, bool active, bool timedOut)
{
    // Compared before assignment so runStateChanged is emitted only on a real change.
    const bool changed = m_startPending != pending || m_iterationActive != active || m_iterationTimedOut != timedOut;
    m_startPending = pending;
    m_iterationActive = active;
    m_iterationTimedOut = timedOut;
    if (changed)
        emit runStateChanged();
}

void SerialUpgradeStressHarness::schedule(int delayMs)
{
    // Example: an inter-iteration delay of 0 still waits 200 ms.
    m_scheduleTimer.setInterval(qMax(kLeastScheduleMs, delayMs));
    m_scheduleTimer.start();
}

void SerialUpgradeStressHarness::beginScheduledIteration()
{
    // One iteration at a time: none while an upgrade runs or one is about to start.
    if (!driving() || m_quitting || m_service->running() || m_startPending)
        return;
    applySettings();
    closeConsole();
    beginIteration();
    // Pending blocks any further scheduled iteration until startIterationUpgrade clears it.
    setRunState(true, m_iterationActive, m_iterationTimedOut);
    m_startTimer.start();
}

void SerialUpgradeStressHarness::startIterationUpgrade()
{
    if (!driving() || m_quitting)
        return;
    setRunState(false, m_iterationActive, m_iterationTimedOut);
    closeConsole();
    // Each run starts with the harness's own port name, at the fixed rate.
    const bool started = m_service->startUpgrade(m_config.portName, upgradeBaudRateText(), m_service->firmwarePath());
    // Records the state right after the start attempt, whether or not it started.
    takeSnapshot();
    // The upgrade did not start, so the end is recorded and the run moves on from here.
    if (!started) {
        noteStartFailure(m_service->statusText(), m_service->logText());
        continueOrQuit();
    }
}

void SerialUpgradeStressHarness::takeSnapshot()
{
    if (!m_service)
        return;
    snapshot(m_service->statusText(), m_service->logText(), m_service->progress(), m_service->running());
}

void SerialUpgradeStressHarness::onRunningChanged()
{
    if (!driving() || m_quitting)
        return;
    // A run that starts clears the timed-out flag; example: a snapshot interval of 50 ms is raised
    // to 100 ms.
    if (m_service->running()) {
        setRunState(m_startPending, true, false);
        m_snapshotTimer.start(qMax(kLeastSnapshotMs, m_config.snapshotIntervalMs));
        m_timeoutTimer.start(qMax(kLeastTimeoutMs, m_config.iterationTimeoutMs));
        snapshot(m_service->statusText(), m_service->logText(), m_service->progress(), true);
        return;
    }
    m_snapshotTimer.stop();
    m_timeoutTimer.stop();
    // A stop with no watched iteration records and schedules nothing.
    if (!m_iterationActive)
        return;
    // Read before setRunState clears it: a timed-out iteration already got its ".final.txt" from
    // onIterationTimeout and is not recorded again.
    const bool timedOut = m_iterationTimedOut;
    setRunState(m_startPending, false, false);
    if (!timedOut)
        noteIterationFinished(m_service->statusText(), m_service->logText(), m_service->progress());
    continueOrQuit();
}

void SerialUpgradeStressHarness::onIterationTimeout()
{
    // Acts only on an upgrade still running; the end is recorded before the stop, and the running
    // change that may follow only moves the run on.
    if (!driving() || !m_service->running())
        return;
    setRunState(m_startPending, m_iterationActive, true);
    noteIterationTimeout(m_service->statusText(), m_service->logText(), m_service->progress());
    m_service->stopUpgrade();
}

void SerialUpgradeStressHarness::continueOrQuit()
{
    if (shouldContinue()) {
        schedule(m_config.interIterationDelayMs);
        return;
    }
    // Set before the quit so later timer callbacks and running changes start nothing; the exit
    // code is 0 whatever the iterations' outcomes.
    m_quitting = true;
    m_scheduleTimer.stop();
    m_startTimer.stop();
    emit quitRequested(0);
}
