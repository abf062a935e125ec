#include "cli/SerialUpgradeStressHarness.h"

#include "cli/CliSupport.h"
#include "foundation/PrintableText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {
constexpr int kMaxRecordedLogChars = 200000;

QString envText(const char *name)
{
    return qEnvironmentVariable(name).trimmed();
}

QString nowText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void replaceFile(const QString &path, const QString &text)
{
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
    QFile file(m_config.outputDir + QStringLiteral("/session.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    file.write(printableLine(line).toUtf8());
    file.write("\n");
}

void SerialUpgradeStressHarness::writeRecord(const QString &record, const QString &iterationSuffix) const
{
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
    return !m_config.enabled || m_config.maxIterations < 1 || m_currentIteration < m_config.maxIterations;
}
