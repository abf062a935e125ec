#pragma once
// The serial-upgrade stress harness: when "TAV_SERIAL_GUI_STRESS_FIRMWARE"
// names a firmware package, the window repeats the main-board upgrade of the
// serial-upgrade page again and again and this object records every
// iteration to files. The window and the page drive the iterations; the
// harness holds the settings and writes the records. Published as
// "StressHarness".

#include <QObject>
#include <QString>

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
public:
    // The rate every iteration's upgrade runs at, whatever baudRateText
    // asks for; the page starts its runs with it and the records show it.
    static constexpr const char *kUpgradeBaudRate = "921600";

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

private:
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
};
