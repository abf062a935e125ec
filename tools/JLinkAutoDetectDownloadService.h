#pragma once
// Flashes first-generation magnetic-tracking boards through SEGGER J-Link
// probes, published to QML as "JLinkDownload". One run: the attached probes
// are listed, the chip behind each is identified by reading its registers
// (HC32F4A0, nRF52840, HC32F460, tried in that order), and each identified
// target gets the matching image from the shared firmware folder, copied into
// a private local work folder, checked, and programmed. Every step is one run
// of J-Link Commander with a generated command file (JLinkCommander.h); the
// run is a state machine driven by the child process's signals on the GUI
// thread.
//
// Where things are: J-Link Commander in Platform::jlinkCommanderFolder(); the
// firmware share under the settings key "jlink/firmwareRoot" (default
// Platform::jlinkFirmwareRootDefault()); the work folder
// "VelmarixHostJLinkAuto" in the per-user application-data folder, readable
// by its owner only.

#include "tools/JLinkCommander.h"

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

class JLinkAutoDetectDownloadService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(int progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString logText READ logText NOTIFY logTextChanged)
    Q_PROPERTY(QString detectedTargetsText READ detectedTargetsText NOTIFY detectedTargetsTextChanged)
    Q_PROPERTY(QString currentTarget READ currentTarget NOTIFY currentTargetChanged)
    Q_PROPERTY(QString jlinkRoot READ jlinkRoot CONSTANT)
    Q_PROPERTY(QString firmwareRoot READ firmwareRoot CONSTANT)

public:
    static constexpr const char *kFirmwareRootKey = "jlink/firmwareRoot";
    static constexpr const char *kWorkFolderName = "VelmarixHostJLinkAuto";
    static constexpr int kStartWaitMs = 5000;

    explicit JLinkAutoDetectDownloadService(QObject *parent = nullptr);
    // A run in progress is stopped as stop() does; no finished signal follows.
    ~JLinkAutoDetectDownloadService() override;

    bool running() const { return m_running; }
    int progress() const { return m_progress; }
    QString statusText() const { return m_statusText; }
    QString logText() const { return m_logText; }
    QString detectedTargetsText() const { return m_detectedTargetsText; }
    QString currentTarget() const { return m_currentTarget; }
    QString jlinkRoot() const { return m_jlinkRoot; }
    QString firmwareRoot() const { return m_firmwareRoot; }

    // J-Link Commander's path, and the private work folder (its path; made
    // when a run starts).
    QString jlinkExecutablePath() const;
    static QString localWorkDir();

    Q_INVOKABLE bool startAutoDownload();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void clearLog();

signals:
    void runningChanged();
    void progressChanged();
    void statusTextChanged();
    void logTextChanged();
    void detectedTargetsTextChanged();
    void currentTargetChanged();
    void finished(bool success);

private:
    void setRunning(bool running);
    void setProgress(int progress);
    void setStatusText(const QString &text);
    void setDetectedTargetsText(const QString &text);
    void setCurrentTarget(const QString &text);
    void appendLog(const QString &message);

    bool checkSharedResources(QString *error) const;
    // Makes the work folder when missing and keeps it to its owner.
    static bool prepareWorkDir();
    void finishRun(bool success, const QString &text);
    void startProbeScan();
    void identifyNextProbe();
    void flashNextTarget();
    // Reads the target's image from the share, checks it and writes it into
    // the work folder, where the copy is read back and compared; the local
    // path (with the image's SHA-256), or empty with *error.
    QString prepareLocalImage(const JLinkTargetSpec &spec, QString *error, QString *sha256);
    void failTarget(const JLinkTargetSpec &spec, const QString &error);
    bool startJLinkProcess(const QStringList &arguments, const QString &tag);
    void onProcessOutput();
    void onProcessFinished(QProcess *reporter, int exitCode, QProcess::ExitStatus exitStatus);
    int flashProgress(int index) const;

    QString m_jlinkRoot;
    QString m_firmwareRoot;

    QProcess *m_process = nullptr;
    bool m_running = false;
    bool m_stopRequested = false;
    int m_progress = 0;
    int m_successCount = 0;
    int m_failCount = 0;
    int m_flashIndex = 0;
    int m_probeIndex = 0;
    int m_candidateIndex = 0;
    QString m_statusText = QStringLiteral("Idle");
    QString m_logText;
    QString m_detectedTargetsText = QStringLiteral("Not scanned");
    QString m_currentTarget;
    QString m_outputBuffer;
    QString m_currentTag;
    QList<JLinkProbeInfo> m_probes;
    QList<JLinkDetectedTarget> m_detectedTargets;
    QList<JLinkDetectedTarget> m_flashQueue;
};
