#pragma once
// Flashes first-generation magnetic-tracking boards through SEGGER J-Link
// probes, published to QML as "JLinkDownload". One run: the attached probes
// are listed, the chip behind each is identified by reading its registers
// (HC32F4A0, nRF52840, HC32F460, tried in that order), and each identified
// target gets the matching image from the shared firmware folder, copied into
// a private local work folder, checked, and programmed. Every target's image
// is checked before J-Link Commander first runs, so a refused image touches
// no probe, and again before it is programmed. Every step is one run
// of J-Link Commander with a generated command file (JLinkCommander.h); the
// run is a state machine driven by the child process's signals on the GUI
// thread.
//
// Where things are: J-Link Commander in Platform::jlinkCommanderFolder(); the
// firmware share under the settings key "jlink/firmwareRoot" (default
// Platform::jlinkFirmwareRootDefault()); the work folder
// "VelmarixHostJLinkAuto" in the per-user application-data folder, readable
// by its owner only.

#include "foundation/ServiceState.h"
#include "tools/JLinkCommander.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringDecoder>

// The run's status text, progress, running flag and its log of
// "[HH:mm:ss.zzz] message" lines are the service state every service keeps.
class JLinkAutoDetectDownloadService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QString detectedTargetsText READ detectedTargetsText NOTIFY detectedTargetsTextChanged)
    Q_PROPERTY(QString currentTarget READ currentTarget NOTIFY currentTargetChanged)
    Q_PROPERTY(QString jlinkRoot READ jlinkRoot CONSTANT)
    Q_PROPERTY(QString firmwareRoot READ firmwareRoot CONSTANT)

public:
    static constexpr const char *kFirmwareRootKey = "jlink/firmwareRoot";
    static constexpr const char *kWorkFolderName = "VelmarixHostJLinkAuto";
    static constexpr int kStartWaitMs = 5000;
    // What is kept of J-Link Commander's output, whatever it prints: a step's
    // result is read from its first kOutputBufferChars characters; of each
    // step's output at most kOutputLogLines lines and kOutputLogChars
    // characters are logged (each line cut as every log line is); the whole
    // log keeps its newest kLogChars characters. The output is read
    // kOutputReadBytes at a time.
    static constexpr int kOutputBufferChars = 256 * 1024;
    static constexpr int kOutputLogLines = 200;
    static constexpr int kOutputLogChars = 32 * 1024;
    static constexpr int kLogChars = 128 * 1024;
    static constexpr qint64 kOutputReadBytes = 64 * 1024;

    explicit JLinkAutoDetectDownloadService(QObject *parent = nullptr);
    // A run in progress is stopped as stop() does; no finished signal follows.
    ~JLinkAutoDetectDownloadService() override;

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

signals:
    void detectedTargetsTextChanged();
    void currentTargetChanged();
    void finished(bool success);

private:
    void setDetectedTargetsText(const QString &text);
    void setCurrentTarget(const QString &text);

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
    // A decoded piece of the current step's output: kept for its result and
    // logged, each within the step's bounds.
    void takeOutput(const QString &text);
    void resetOutput();
    void onProcessFinished(QProcess *reporter, int exitCode, QProcess::ExitStatus exitStatus);
    int flashProgress(int index) const;

    QString m_jlinkRoot;
    QString m_firmwareRoot;

    QProcess *m_process = nullptr;
    bool m_stopRequested = false;
    int m_successCount = 0;
    int m_failCount = 0;
    int m_flashIndex = 0;
    int m_probeIndex = 0;
    int m_candidateIndex = 0;
    QString m_detectedTargetsText = QStringLiteral("Not scanned");
    QString m_currentTarget;
    QString m_outputBuffer;
    QStringDecoder m_outputDecoder{QStringDecoder::System};
    int m_outputLinesLogged = 0;
    qsizetype m_outputCharsLogged = 0;
    bool m_outputLogFull = false;
    bool m_outputBufferFull = false;
    QString m_currentTag;
    QList<JLinkProbeInfo> m_probes;
    QList<JLinkDetectedTarget> m_detectedTargets;
    QList<JLinkDetectedTarget> m_flashQueue;
};
