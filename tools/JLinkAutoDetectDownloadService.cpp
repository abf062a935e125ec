/*
 * Runs J-Link Commander in three phases to find every connected probe, identify the chip behind
 * each, and program each identified chip from a local copy of its firmware image. Each step writes
 * a command file into a private work folder, launches one process and returns; onProcessFinished
 * picks the next step from the tag recorded at launch (scan, identify or programming). Only one
 * process is current at a time, and indices over m_probes, the candidate order and m_flashQueue
 * carry the run between steps. Progress spans 0–10 for the scan, 10–45 for identification and
 * 45–100 for programming, and finishRun is the only place finished is emitted.
 */
#include "tools/JLinkAutoDetectDownloadService.h"

#include "foundation/PrintableText.h"
#include "foundation/PropertyAssign.h"
#include "foundation/SettingsHelper.h"
#include "platform/Platform.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>

namespace {

// Status text whenever m_stopRequested ends the run.
const QString kCanceled = QStringLiteral("Auto download canceled");

// Owner and user bits only; no group or other bits are set.
constexpr QFileDevice::Permissions kOwnerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
constexpr QFileDevice::Permissions kOwnerOnlyFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString configuredFirmwareRoot()
{
    const QSettings settings(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
    const QString root =
        settings.value(QLatin1String(JLinkAutoDetectDownloadService::kFirmwareRootKey)).toString().trimmed();
    // A blank or whitespace-only setting falls back to the platform default; a set value is
    // normalised to forward slashes.
    return root.isEmpty() ? Platform::jlinkFirmwareRootDefault() : QDir::fromNativeSeparators(root);
}

// The log keeps its newest kLogChars characters.
ServiceLogStyle jlinkLogStyle()
{
    ServiceLogStyle style;
    style.characterLimit = JLinkAutoDetectDownloadService::kLogChars;
    return style;
}

} // namespace

JLinkAutoDetectDownloadService::JLinkAutoDetectDownloadService(QObject *parent)
    : ServiceState(jlinkLogStyle(), parent)
    , m_jlinkRoot(Platform::jlinkCommanderFolder())
    , m_firmwareRoot(configuredFirmwareRoot())
{
    setStatusText(QStringLiteral("Idle"));
}

JLinkAutoDetectDownloadService::~JLinkAutoDetectDownloadService()
{
    // An idle service has no process to stop.
    if (!running())
        return;
    m_stopRequested = true;
    setStatusText(QStringLiteral("Stopping auto download"));
    appendLog(QStringLiteral("Stop requested"));
    if (m_process) {
        // No signal of the dying process may reach this half-destroyed object.
        m_process->disconnect(this);
        m_process->kill();
        // Blocks for at most one second; the QProcess was created with this object as parent, so
        // Qt deletes it along with this object.
        m_process->waitForFinished(1000);
    }
}

QString JLinkAutoDetectDownloadService::jlinkExecutablePath() const
{
    return m_jlinkRoot + QLatin1Char('/') + Platform::jlinkCommanderFileName();
}

QString JLinkAutoDetectDownloadService::localWorkDir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // An empty work path is refused by prepareWorkDir, which stops a run in checkSharedResources.
    if (base.isEmpty())
        return QString();
    return base + QLatin1Char('/') + QLatin1String(kWorkFolderName);
}

bool JLinkAutoDetectDownloadService::prepareWorkDir()
{
    const QString dir = localWorkDir();
    if (dir.isEmpty())
        return false;
    // A link in its place would send the command files and the images
    // somewhere else.
    if (QFileInfo(dir).isSymLink())
        return false;
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        return false;
    // The folder's rights are narrowed even when it already existed; failing to set them fails the
    // check.
    return QFileInfo(dir).isDir() && QFile::setPermissions(dir, kOwnerOnlyFolder);
}

void JLinkAutoDetectDownloadService::setDetectedTargetsText(const QString &text)
{
    if (assignIfChanged(m_detectedTargetsText, text))
        emit detectedTargetsTextChanged();
}

void JLinkAutoDetectDownloadService::setCurrentTarget(const QString &text)
{
    if (assignIfChanged(m_currentTarget, text))
        emit currentTargetChanged();
}

bool JLinkAutoDetectDownloadService::checkSharedResources(QString *error) const
{
    // Stops at the first problem, in this order: missing executable, missing or refused image,
    // work folder; *error then holds the reason.
    if (!QFileInfo(jlinkExecutablePath()).isFile()) {
        *error = QStringLiteral("Shared JLink.exe was not found");
        return false;
    }
    // Every target's image is found and checked here, before J-Link
    // Commander first runs: each identification resets its probe's target,
    // so an image refused only when its turn to be flashed came would leave
    // every probe reset for nothing. The flash checks it again.
    for (const JLinkTargetSpec &spec : JLinkCommander::targetSpecs(m_firmwareRoot)) {
        // The error text comes from findFirmwareFile.
        const QString source = JLinkCommander::findFirmwareFile(spec, error);
        if (source.isEmpty())
            return false;
        QString refused;
        // No image buffer is passed, so only the verdict and its reason are taken here.
        if (!JLinkCommander::readFirmwareImage(spec, source, nullptr, &refused)) {
            *error = QStringLiteral("%1: %2").arg(spec.displayName, refused);
            return false;
        }
    }
    if (!prepareWorkDir()) {
        *error = QStringLiteral("Failed to create local temp directory");
        return false;
    }
    return true;
}

void JLinkAutoDetectDownloadService::finishRun(bool success, const QString &text)
{
    if (m_process) {
        // Disconnecting first keeps a late signal of the dropped process from re-entering a run
        // that has ended; deleteLater leaves the deletion to the event loop.
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_outputBuffer.clear();
    m_currentTag.clear();
    setRunning(false);
    if (success)
        setProgress(100); // otherwise the progress reached stays
    setStatusText(text);
    // finished is emitted last, after running, progress and status are settled, so a receiver sees
    // the final state.
    emit finished(success);
}

bool JLinkAutoDetectDownloadService::startAutoDownload()
{
    // A second start while running is refused without emitting finished.
    if (running()) {
        setStatusText(QStringLiteral("Auto download is already running"));
        return false;
    }
    clearLog();
    m_stopRequested = false;
    // Every index and count restarts, so the run begins with the first probe and its first
    // candidate.
    m_successCount = m_failCount = m_flashIndex = m_probeIndex = m_candidateIndex = 0;
    m_probes.clear();
    m_detectedTargets.clear();
    m_flashQueue.clear();
    m_outputBuffer.clear();
    m_currentTag.clear();

    setCurrentTarget(QString());
    setDetectedTargetsText(QStringLiteral("Scanning probes..."));
    setProgress(0);
    setRunning(true);
    setStatusText(QStringLiteral("Checking shared resources"));

    QString error;
    // A failed check still emits finished(false) through finishRun besides returning false; true
    // means the run goes on asynchronously and ends with finished.
    if (!checkSharedResources(&error)) {
        finishRun(false, error);
        return false;
    }
    appendLog(QStringLiteral("J-Link root: %1").arg(nativePath(m_jlinkRoot)));
    appendLog(QStringLiteral("Firmware root: %1").arg(nativePath(m_firmwareRoot)));
    startProbeScan();
    return true;
}

void JLinkAutoDetectDownloadService::startProbeScan()
{
    setStatusText(QStringLiteral("Scanning connected J-Link probes"));
    appendLog(QStringLiteral("Starting ShowEmuList scan"));
    QString error;
    const QString commandFile = JLinkCommander::writeCommandFile(localWorkDir(), JLinkCommander::scanCommands(),
                                                                 JLinkCommander::scanFileBase(), &error);
    if (commandFile.isEmpty()) {
        finishRun(false, error);
        return;
    }
    if (!startJLinkProcess(JLinkCommander::scanArguments(commandFile), JLinkCommander::scanTag()))
        finishRun(false, QStringLiteral("Failed to launch J-Link scan"));
}

void JLinkAutoDetectDownloadService::stop()
{
    if (!running())
        return;
    // The flag is checked at each process's end and in both step loops, so the run ends with
    // kCanceled at the next of these.
    m_stopRequested = true;
    setStatusText(QStringLiteral("Stopping auto download"));
    appendLog(QStringLiteral("Stop requested"));
    if (m_process)
        m_process->kill(); // its finished signal ends the run
}

bool JLinkAutoDetectDownloadService::startJLinkProcess(const QStringList &arguments, const QString &tag)
{
    // Any previous process is dropped unconnected, so at most one process reports into the run.
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_currentTag = tag;
    resetOutput();

    auto *process = new QProcess(this);
    const QString program = jlinkExecutablePath();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        // Output of a process that is no longer current is ignored.
        if (process == m_process)
            onProcessOutput();
    });
    // Every process's end is forwarded; onProcessFinished itself discards one that is no longer
    // current.
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus exitStatus) {
        onProcessFinished(process, exitCode, exitStatus);
    });
    process->start(QIODevice::ReadWrite);
    // Waits up to kStartWaitMs synchronously; a process that fails to start is never made current,
    // and the caller decides how to go on.
    if (!process->waitForStarted(kStartWaitMs)) {
        appendLog(QStringLiteral("Failed to start J-Link: %1").arg(process->errorString()));
        process->disconnect(this);
        process->deleteLater();
        return false;
    }
    m_process = process;
    appendLog(QStringLiteral("Executing: %1 %2").arg(QFileInfo(program).fileName(), arguments.join(QLatin1Char(' '))));
    return true;
}

void JLinkAutoDetectDownloadService::resetOutput()
{
    m_outputBuffer.clear();
    // A fresh decoder per step, so a multibyte character left unfinished by an earlier step's
    // output is not joined to this one's.
    m_outputDecoder = QStringDecoder(QStringDecoder::System);
    m_outputLinesLogged = 0;
    m_outputCharsLogged = 0;
    m_outputLogFull = false;
    m_outputBufferFull = false;
}

void JLinkAutoDetectDownloadService::onProcessOutput()
{
    // A piece at a time: the tool may print without end, and of what it
    // prints a step keeps no more than its bounds.
    while (m_process && m_process->bytesAvailable() > 0) {
        // The stateful decoder holds a character split across two reads until its remaining bytes
        // arrive.
        const QByteArray bytes = m_process->read(kOutputReadBytes);
        if (bytes.isEmpty())
            break;
        takeOutput(m_outputDecoder.decode(bytes));
    }
}

void JLinkAutoDetectDownloadService::takeOutput(const QString &text)
{
    if (text.isEmpty())
        return;
    // What the step's result is read from: the beginning of its output,
    // where the answers to its few commands stand.
    const qsizetype room = kOutputBufferChars - m_outputBuffer.size();
    // Example: with 10 characters of room, a 25-character piece keeps its first 10 and logs the
    // notice once; later pieces add nothing.
    if (text.size() <= room) {
        m_outputBuffer += text;
    } else {
        m_outputBuffer += text.left(std::max<qsizetype>(room, 0));
        if (!m_outputBufferFull) {
            m_outputBufferFull = true;
            appendLog(QStringLiteral("J-Link output of this step beyond %1 characters is not read")
                          .arg(kOutputBufferChars));
        }
    }
    if (m_outputLogFull)
        return;
    static const QRegularExpression lineBreak(QStringLiteral("\\r?\\n"));
    // Lines are split within each piece only, so a line cut across two reads is logged as two
    // entries; empty lines are skipped.
    const QStringList pieces = text.split(lineBreak, Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        // The limits are checked before each line, so the line that reaches them is still logged
        // and the notice comes with the next one.
        if (m_outputLinesLogged >= kOutputLogLines || m_outputCharsLogged >= kOutputLogChars) {
            m_outputLogFull = true;
            appendLog(QStringLiteral("J-Link output of this step beyond %1 lines or %2 characters is not logged")
                          .arg(QString::number(kOutputLogLines), QString::number(kOutputLogChars)));
            return;
        }
        const QString line = piece.trimmed();
        ++m_outputLinesLogged;
        // Each line counts at most kLineChars toward the character limit.
        m_outputCharsLogged += std::min<qsizetype>(line.size(), kLineChars);
        appendLog(line);
    }
}

int JLinkAutoDetectDownloadService::flashProgress(int index) const
{
    // Maps programming steps onto 45–100: with 4 targets, index 2 gives 45 + 110 / 4 = 72 and
    // index 4 gives 100; the max keeps an empty queue from dividing by zero.
    return 45 + (55 * index) / std::max(int(m_flashQueue.size()), 1);
}

void JLinkAutoDetectDownloadService::onProcessFinished(QProcess *reporter, int exitCode,
                                                       QProcess::ExitStatus exitStatus)
{
    // A replaced process is only cleaned up; its exit says nothing about the current step.
    if (reporter != m_process) {
        reporter->disconnect(this);
        reporter->deleteLater();
        return;
    }
    // What it printed last may still wait in the pipe.
    if (reporter->bytesAvailable() > 0)
        onProcessOutput();
    // The buffer and tag are copied before clearing, because the steps below may start the next
    // process, which resets both.
    const QString output = m_outputBuffer;
    const QString tag = m_currentTag;
    m_outputBuffer.clear();
    m_currentTag.clear();
    m_process = nullptr;
    reporter->disconnect(this);
    reporter->deleteLater();

    // A stop overrides whatever the process returned.
    if (m_stopRequested) {
        finishRun(false, kCanceled);
        return;
    }
    // A crash or a kill gives CrashExit and counts as failure whatever the exit code.
    const bool succeeded = exitStatus == QProcess::NormalExit && exitCode == 0;

    if (tag == JLinkCommander::scanTag()) {
        if (!succeeded) {
            finishRun(false, QStringLiteral("J-Link scan failed"));
            return;
        }
        // The probe list comes only from the start of the output kept in m_outputBuffer.
        m_probes = JLinkCommander::parseProbeList(output);
        if (m_probes.isEmpty()) {
            finishRun(false, QStringLiteral("No J-Link probe detected"));
            return;
        }
        QStringList listed;
        for (const JLinkProbeInfo &probe : std::as_const(m_probes))
            listed << QStringLiteral("%1 (%2)").arg(probe.serialNumber, probe.productName);
        appendLog(QStringLiteral("Detected probes: %1").arg(listed.join(QStringLiteral(", "))));
        setProgress(10);
        m_probeIndex = 0;
        m_candidateIndex = 0;
        identifyNextProbe();
        return;
    }

    if (tag.startsWith(QLatin1String("identify:"))) {
        // The tag carries the probe serial and the candidate key as its second and third ':'
        // fields.
        const QStringList fields = tag.split(QLatin1Char(':'));
        const QString serial = fields.value(1);
        const QString key = fields.value(2);
        const JLinkChipKind kind = JLinkCommander::chipKindForKey(key);
        QString evidence;
        // A failed process, a stale serial or missing evidence all move on to the next candidate
        // for the same probe.
        const bool matched = succeeded && m_probeIndex < m_probes.size()
            && serial == m_probes.at(m_probeIndex).serialNumber
            && JLinkCommander::detectionEvidence(kind, output, &evidence);
        if (!matched) {
            ++m_candidateIndex;
            identifyNextProbe();
            return;
        }
        const JLinkProbeInfo probe = m_probes.at(m_probeIndex);
        JLinkTargetSpec spec;
        for (const JLinkTargetSpec &row : JLinkCommander::targetSpecs(m_firmwareRoot)) {
            if (row.key == key) {
                spec = row;
                break;
            }
        }
        m_detectedTargets.append({probe.serialNumber, probe.productName, spec, evidence});
        appendLog(QStringLiteral("Probe %1 identified as %2").arg(probe.serialNumber, spec.displayName));
        ++m_probeIndex;
        m_candidateIndex = 0;
        // Example: with 2 probes, identifying the first sets progress to 10 + 35 / 2 = 27.
        setProgress(10 + (35 * m_probeIndex) / std::max(int(m_probes.size()), 1));
        identifyNextProbe();
        return;
    }

    // A programming step.
    const JLinkDetectedTarget target = m_flashQueue.value(m_flashIndex);
    if (succeeded) {
        ++m_successCount;
        appendLog(QStringLiteral("%1 flash succeeded").arg(target.spec.displayName));
    } else {
        ++m_failCount;
        appendLog(QStringLiteral("%1 flash failed, exit code=%2")
                      .arg(target.spec.displayName, QString::number(exitCode)));
    }
    // The index moves on after either outcome, so one failed target never stops the others.
    ++m_flashIndex;
    setProgress(flashProgress(m_flashIndex));
    flashNextTarget();
}

void JLinkAutoDetectDownloadService::identifyNextProbe()
{
    // Tries candidate kinds in candidateOrder for the current probe, one process at a time; a
    // launched attempt comes back here through onProcessFinished with m_candidateIndex or
    // m_probeIndex advanced.
    const QList<JLinkChipKind> order = JLinkCommander::candidateOrder();
    for (;;) {
        if (m_stopRequested) {
            finishRun(false, kCanceled);
            return;
        }
        if (m_probeIndex >= m_probes.size())
            break;
        const JLinkProbeInfo probe = m_probes.at(m_probeIndex);
        // All candidates tried without a match: the probe is skipped, not the run failed.
        if (m_candidateIndex >= order.size()) {
            appendLog(QStringLiteral("Probe %1 did not match any supported target").arg(probe.serialNumber));
            ++m_probeIndex;
            m_candidateIndex = 0;
            continue;
        }
        const JLinkChipKind kind = order.at(m_candidateIndex);
        setCurrentTarget(QStringLiteral("Probe %1 detecting...").arg(probe.serialNumber));
        setStatusText(QStringLiteral("Identifying probe %1").arg(probe.serialNumber));
        QString error;
        const QString commandFile =
            JLinkCommander::writeCommandFile(localWorkDir(), JLinkCommander::identifyCommands(kind),
                                             JLinkCommander::identifyFileBase(probe.serialNumber, kind), &error);
        if (commandFile.isEmpty()) {
            finishRun(false, error);
            return;
        }
        // Only a launched attempt leaves the loop; a launch failure falls through to the next
        // candidate at once.
        if (startJLinkProcess(JLinkCommander::targetArguments(probe.serialNumber, JLinkCommander::chipDevice(kind),
                                                              commandFile),
                              JLinkCommander::identifyTag(probe.serialNumber, kind)))
            return; // its end continues the run
        ++m_candidateIndex;
    }

    setDetectedTargetsText(JLinkCommander::detectedTargetsSummary(m_detectedTargets));
    appendLog(QStringLiteral("Detection result: %1").arg(m_detectedTargetsText));
    // The run fails here only when no probe at all was identified.
    if (m_detectedTargets.isEmpty()) {
        finishRun(false, QStringLiteral("No supported target was identified"));
        return;
    }
    setProgress(45);
    // The queue is a copy of the detected list in identification order, and the counts restart for
    // the programming phase.
    m_flashQueue = m_detectedTargets;
    m_successCount = m_failCount = m_flashIndex = 0;
    flashNextTarget();
}

// Counts a failure and advances the queue; the caller's loop then goes on with the next target.
void JLinkAutoDetectDownloadService::failTarget(const JLinkTargetSpec &spec, const QString &error)
{
    ++m_failCount;
    appendLog(QStringLiteral("%1: %2").arg(spec.displayName, error));
    ++m_flashIndex;
}

QString JLinkAutoDetectDownloadService::prepareLocalImage(const JLinkTargetSpec &spec, QString *error,
                                                          QString *sha256)
{
    // Returns the local copy's path, or an empty string with *error set; *sha256 is set only on
    // success.
    const QString source = JLinkCommander::findFirmwareFile(spec, error);
    if (source.isEmpty())
        return QString();
    const QString copyFailed = QStringLiteral("Failed to copy firmware to local temp path");

    // The image is read once from the share, checked again (the share may
    // have changed since the run's check), and written to the private work
    // folder; J-Link Commander reads only that copy.
    QByteArray image;
    if (!JLinkCommander::readFirmwareImage(spec, source, &image, error))
        return QString();

    const QString local = localWorkDir() + QLatin1Char('/') + spec.localFileName;
    // isSymLink also catches a dangling link, which exists() reports as absent, so any link in the
    // way is removed before writing.
    if (QFileInfo::exists(local) || QFileInfo(local).isSymLink()) {
        if (!QFile::remove(local)) {
            *error = copyFailed;
            return QString();
        }
    }
    QSaveFile out(local);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a short
    // write leaves no partial image under this name.
    if (!out.open(QIODevice::WriteOnly) || out.write(image) != image.size() || !out.commit()) {
        *error = copyFailed;
        return QString();
    }
    QFile::setPermissions(local, kOwnerOnlyFile);
    QFile back(local);
    // Reading one byte more than was written catches a file longer than the image as well as a
    // changed one.
    if (!back.open(QIODevice::ReadOnly) || back.read(image.size() + 1) != image) {
        *error = copyFailed;
        return QString();
    }
    *sha256 = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    return local;
}

void JLinkAutoDetectDownloadService::flashNextTarget()
{
    // Programs queued targets in order; a started process comes back here through
    // onProcessFinished, while a target that cannot be prepared or launched is counted as failed
    // and the loop moves straight on.
    for (;;) {
        if (m_stopRequested) {
            finishRun(false, kCanceled);
            return;
        }
        if (m_flashIndex >= m_flashQueue.size()) {
            // Success needs no failure and at least one flashed target.
            finishRun(m_failCount == 0 && m_successCount > 0,
                      QStringLiteral("Auto download finished: success %1, failed %2")
                          .arg(QString::number(m_successCount), QString::number(m_failCount)));
            return;
        }
        const JLinkDetectedTarget target = m_flashQueue.at(m_flashIndex);
        const JLinkTargetSpec &spec = target.spec;
        setCurrentTarget(QStringLiteral("%1 on probe %2").arg(spec.displayName, target.probeSerial));
        setStatusText(QStringLiteral("Preparing %1").arg(spec.displayName));
        setProgress(flashProgress(m_flashIndex));

        QString error;
        QString sha256;
        const QString local = prepareLocalImage(spec, &error, &sha256);
        if (local.isEmpty()) {
            failTarget(spec, error);
            continue;
        }
        appendLog(QStringLiteral("Flashing %1 via probe %2").arg(spec.displayName, target.probeSerial));
        appendLog(QStringLiteral("Detection evidence: %1").arg(target.evidence));
        appendLog(QStringLiteral("Local firmware: %1").arg(nativePath(local)));
        appendLog(QStringLiteral("Firmware checked: %1 bytes, SHA-256 %2")
                      .arg(QString::number(QFileInfo(local).size()), sha256));
        const QString commandFile = JLinkCommander::writeCommandFile(
            localWorkDir(), JLinkCommander::flashCommands(nativePath(local), spec.loadAddress),
            JLinkCommander::flashFileBase(spec.key, target.probeSerial), &error);
        if (commandFile.isEmpty()) {
            failTarget(spec, error);
            continue;
        }
        if (startJLinkProcess(JLinkCommander::targetArguments(target.probeSerial, spec.jlinkDevice, commandFile),
                              JLinkCommander::flashTag(spec.key)))
            return; // its end continues the run
        // A launch failure counts like a failed flash; only startJLinkProcess's own message is
        // logged for it.
        ++m_failCount;
        ++m_flashIndex;
    }
}
