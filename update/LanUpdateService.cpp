/*
 * Looks for a newer program version on an update server on the local network and, once the user
 * agrees, downloads, checks and starts its installer. start() schedules runCheck(), which runs
 * checkForUpdate() on a job thread and queues offerUpdate() back to the service's thread.
 * acceptUpdate() then starts a second job that runs prepareInstaller(), which vets the manifest
 * with isTrusted() and fetches or reuses the cached installer. That job then calls
 * launchInstaller() and quits the application. Jobs are held by m_jobs with a cancel flag each,
 * and every step is written to the update log in the cache folder.
 */
#include "update/LanUpdateService.h"

#include "foundation/PrintableText.h"
#include "foundation/UserFiles.h"
#include "platform/Platform.h"
#include "update/UpdateHttp.h"
#include "update/UpdateSignature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <optional>

#ifndef VMX_UPDATE_HOST
// The build may name the server host. Without it, defaultBaseUrl() points at this machine.
#define VMX_UPDATE_HOST "127.0.0.1"
#endif
#ifndef VMX_UPDATE_PUBLIC_KEY
// The build may supply the publisher's key; publicKey() falls back to it when the setting is
// blank.
#define VMX_UPDATE_PUBLIC_KEY ""
#endif

namespace {

constexpr int kCheckDelayMs = 1000;
constexpr int kManifestTimeoutMs = 5000;
// 1 << 20 bytes: one MiB is the most a manifest body may be.
constexpr qint64 kMaxManifestBytes = 1 << 20;
constexpr qint64 kMaxSignatureBytes = 4096;
constexpr int kJobStopWaitMs = 3000; // a job checks its cancel flag every 20 ms

// Status texts set through offerUpdate(), setUpdateState() and failUpdate(), and shown by the
// window.
const QString kOffered = QStringLiteral("发现新版本，等待用户确认");
const QString kPreparing = QStringLiteral("正在准备上位机更新...");
const QString kDeclined = QStringLiteral("用户已取消本次更新");
const QString kPrepareFailed = QStringLiteral("更新包准备失败，已保留当前版本");
const QString kLaunchFailed = QStringLiteral("安装程序启动失败，已保留当前版本");

// One job of the service (the check or an accepted update) on its own thread.
class UpdateJob : public QObject
{
    Q_OBJECT
public:
    // The body gets the job's cancel flag by reference and is expected to poll it; cancel() only
    // sets the flag.
    explicit UpdateJob(std::function<void(const std::atomic<bool> &)> body)
        : m_body(std::move(body))
    {
    }
    void cancel() { m_cancelled = true; }
    // Quitting the current thread's event loop after the body lets the thread finish as soon as
    // the job's work is done.
    void run()
    {
        m_body(m_cancelled);
        QThread::currentThread()->quit();
    }

private:
    std::function<void(const std::atomic<bool> &)> m_body;
    std::atomic<bool> m_cancelled{false};
};

// SHA-256 of a whole file as normalised text, read in pieces; empty when it
// cannot be read or holds more than maxBytes (the installer's size).
QString fileDigest(const QString &path, qint64 maxBytes)
{
    QFile file;
    if (!UserFiles::openForReading(file, path, maxBytes))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the device piece by piece, so a large installer is never held whole in memory;
    // a read error yields an empty digest.
    if (!hash.addData(&file))
        return QString();
    // Normalised through the same rule the manifest's digest uses, so the two can be compared as
    // text.
    return UpdateManifestRules::normalizeSha256(QString::fromLatin1(hash.result().toHex()));
}

// The check body: a manifest to offer, or nothing (every reason logged).
std::optional<UpdateManifest> checkForUpdate(const std::atomic<bool> &cancelled)
{
    const QString version = QCoreApplication::applicationVersion();
    const QString base = LanUpdateService::baseUrl();
    LanUpdateService::appendUpdateLog(
        QStringLiteral("[HTTP] Update check started, current version: %1, manifest: %2/latest.json").arg(version, base));

    // The cancel pointer lets the request stop when the service shuts its jobs down.
    UpdateHttp::Options options;
    options.timeoutMs = kManifestTimeoutMs;
    options.maxBytes = kMaxManifestBytes;
    options.cancelled = &cancelled;
    QByteArray body;
    QString error;
    if (UpdateHttp::get(QUrl(base + QStringLiteral("/latest.json")), options, &body, &error) != UpdateHttp::Result::Ok) {
        LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] Fetch latest.json failed: %1, skip update").arg(error));
        return std::nullopt;
    }

    UpdateManifest manifest;
    QString detail;
    // Each failing outcome writes its reason and then the common skip line.
    switch (UpdateManifestRules::parse(body, &manifest, &detail)) {
    case UpdateManifestRules::ParseError::InvalidJson:
        LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] Invalid latest.json: %1").arg(detail));
        LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] No valid update manifest, skip update"));
        return std::nullopt;
    case UpdateManifestRules::ParseError::Incomplete:
        LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] Manifest fields are incomplete or unsafe"));
        LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] No valid update manifest, skip update"));
        return std::nullopt;
    case UpdateManifestRules::ParseError::None:
        break;
    }
    // Only a result of 1 or more, the remote being newer, goes on. An equal version, such as 1.2.0
    // against 1.2.0, gives 0 and is skipped.
    if (UpdateManifestRules::compareVersions(manifest.version, version) < 1) {
        LanUpdateService::appendUpdateLog(
            QStringLiteral("[HTTP] Remote version %1 is not newer, skip update")
                .arg(UpdateManifestRules::shownVersion(manifest.version)));
        return std::nullopt;
    }

    // With a publisher's key configured, only a manifest signed with it is offered.
    if (LanUpdateService::signatureRequired()) {
        const QByteArray key = UpdateSignature::decodePublicKey(LanUpdateService::publicKey());
        if (key.isEmpty()) {
            LanUpdateService::appendUpdateLog(
                QStringLiteral("[HTTP] No valid update public key in setting %1, skip update")
                    .arg(LanUpdateService::publicKeyKey()));
            return std::nullopt;
        }
        // The same options are reused with a far smaller bound, since a signature file is small.
        options.maxBytes = kMaxSignatureBytes;
        QByteArray signatureFile;
        if (UpdateHttp::get(QUrl(base + QStringLiteral("/latest.json.sig")), options, &signatureFile, &error)
            != UpdateHttp::Result::Ok) {
            LanUpdateService::appendUpdateLog(
                QStringLiteral("[HTTP] Fetch latest.json.sig failed: %1, skip update").arg(error));
            return std::nullopt;
        }
        // The signature is kept in the manifest so isTrusted() can verify it again when the user
        // accepts.
        manifest.signature = UpdateSignature::decodeSignature(signatureFile, &error);
        if (manifest.signature.isEmpty()) {
            LanUpdateService::appendUpdateLog(
                QStringLiteral("[HTTP] Signature of latest.json cannot be decoded: %1, skip update").arg(error));
            return std::nullopt;
        }
        // The check runs over manifest.document, the bytes the parse kept, so it covers exactly
        // what the server sent.
        if (!UpdateSignature::verify(manifest.document, manifest.signature, key)) {
            LanUpdateService::appendUpdateLog(
                QStringLiteral("[HTTP] Signature of latest.json does not verify, skip update"));
            return std::nullopt;
        }
    }

    LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] Update available: %1 -> %2")
                                          .arg(version, UpdateManifestRules::shownVersion(manifest.version)));
    return manifest;
}

// Whether manifest may be downloaded and run; logs why not. Its installer
// must be a file name of its own in the cache folder, its silent arguments
// free of control characters. With a publisher's key
// configured, it must be exactly what its signed document says under that
// key; without one, the check's manifest is taken as the server sent it.
bool isTrusted(const UpdateManifest &manifest)
{
    if (!UpdateManifestRules::isInstallerFileName(manifest.installer)) {
        LanUpdateService::appendUpdateLog(
            QStringLiteral("[HTTP] Installer refused: \"%1\" is not a plain file name for the cache folder")
                .arg(manifest.installer));
        return false;
    }
    if (!UpdateManifestRules::isSilentArgumentText(manifest.silentArgs)) {
        LanUpdateService::appendUpdateLog(
            QStringLiteral("[HTTP] Installer refused: its silent arguments hold a control character"));
        return false;
    }
    // Without a key, only the name and argument checks above apply.
    if (!LanUpdateService::signatureRequired())
        return true;
    const QByteArray key = UpdateSignature::decodePublicKey(LanUpdateService::publicKey());
    if (key.isEmpty()) {
        LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] Installer refused: no valid update public key in "
                                                         "setting %1")
                                              .arg(LanUpdateService::publicKeyKey()));
        return false;
    }
    if (!UpdateSignature::verify(manifest.document, manifest.signature, key)) {
        LanUpdateService::appendUpdateLog(
            QStringLiteral("[HTTP] Installer refused: the manifest carries no valid signature"));
        return false;
    }
    // Re-parsing the signed document and comparing its installer fields means the fields about to
    // be used are those under the signature, not only fields that travelled alongside it.
    UpdateManifest signedManifest;
    if (UpdateManifestRules::parse(manifest.document, &signedManifest) != UpdateManifestRules::ParseError::None
        || !signedManifest.sameInstaller(manifest)) {
        LanUpdateService::appendUpdateLog(
            QStringLiteral("[HTTP] Installer refused: the manifest differs from its signed document"));
        return false;
    }
    return true;
}

} // namespace

LanUpdateService::LanUpdateService(QObject *parent)
    : QObject(parent)
    , m_jobs(std::make_unique<RunThreads>(
          this,
          [this](quint64 runId) {
              RunThreads::Run run;
              if (m_jobs->takeEnded(runId, &run))
                  RunThreads::dispose(run);
          },
          [](const QString &line) { appendUpdateLog(line); }, kJobStopWaitMs,
          QStringLiteral("[HTTP] Update job did not stop within %1 ms")))
{
    m_pending.silentArgs.clear();
    m_pending.releaseNotes.clear();
}

LanUpdateService::~LanUpdateService()
{
    // Job bodies capture this, so all of them are stopped and deleted here before the service's
    // members go away.
    m_jobs->stopAndDeleteAll();
}

QString LanUpdateService::baseUrlKey()
{
    return QStringLiteral("update/baseUrl");
}

QString LanUpdateService::defaultBaseUrl()
{
    // The manifest lies at this base plus "/latest.json", and the installer at the base plus "/"
    // plus its file name.
    return QStringLiteral("http://%1/updates/d9udiv").arg(QStringLiteral(VMX_UPDATE_HOST));
}

QString LanUpdateService::baseUrl()
{
    // A value in the settings replaces the built-in base URL.
    return QSettings().value(baseUrlKey(), defaultBaseUrl()).toString();
}

QString LanUpdateService::publicKeyKey()
{
    return QStringLiteral("update/publicKey");
}

QString LanUpdateService::defaultPublicKey()
{
    return QStringLiteral(VMX_UPDATE_PUBLIC_KEY);
}

QString LanUpdateService::publicKey()
{
    const QString configured = QSettings().value(publicKeyKey()).toString().trimmed();
    // A blank or whitespace-only setting falls back to the build's key.
    return configured.isEmpty() ? defaultPublicKey().trimmed() : configured;
}

bool LanUpdateService::signatureRequired()
{
    // Signing is required whenever either the setting or the build yields a key.
    return !publicKey().isEmpty();
}

QString LanUpdateService::cacheDirectory()
{
    // When the platform gives no app-local data folder, a folder under the temporary path is used.
    const QString local = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!local.isEmpty())
        return local + QStringLiteral("/updates");
    return QDir::tempPath() + QStringLiteral("/VelmarixHost") + QStringLiteral("/updates");
}

void LanUpdateService::appendUpdateLog(const QString &line)
{
    // The folder is made on each call, because the log may be written before anything else has
    // created it; a file that cannot be opened drops the line silently.
    const QString folder = cacheDirectory();
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + UpdateManifestRules::updateLogFileName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    // Values from the server (a version, an installer name, an error text)
    // are shown escaped, and bounded: a line break in them must not start a
    // line of its own, nor can one line be of any length.
    file.write(QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' '
               + printableLine(line).toUtf8() + '\n');
}

int LanUpdateService::compareVersions(const QString &a, const QString &b)
{
    // Thin forwarders, so callers of the service reach the manifest and platform rules through one
    // class.
    return UpdateManifestRules::compareVersions(a, b);
}

QString LanUpdateService::normalizeSha256(const QString &text)
{
    return UpdateManifestRules::normalizeSha256(text);
}

QStringList LanUpdateService::splitArguments(const QString &text)
{
    return UpdateManifestRules::splitArguments(text);
}

QString LanUpdateService::powerShellQuote(const QString &text)
{
    return Platform::powerShellQuote(text);
}

QString LanUpdateService::currentVersion() const
{
    return QCoreApplication::applicationVersion();
}

void LanUpdateService::start()
{
    // Only the first call schedules a check; the check runs kCheckDelayMs after it.
    if (m_started)
        return;
    m_started = true;
    QTimer::singleShot(kCheckDelayMs, this, &LanUpdateService::runCheck);
}

void LanUpdateService::startJob(std::function<void(const std::atomic<bool> &)> body)
{
    // m_jobs creates the thread with run() as its entry; the job's body runs on that thread, not
    // on the service's.
    auto *job = new UpdateJob(std::move(body));
    const RunThreads::Run run = m_jobs->create(job, &UpdateJob::run);
    run.thread->start(QThread::InheritPriority);
}

void LanUpdateService::runCheck()
{
    startJob([this](const std::atomic<bool> &cancelled) {
        const std::optional<UpdateManifest> manifest = checkForUpdate(cancelled);
        // The manifest is copied into the queued call, and offerUpdate() runs on the thread the
        // service lives on.
        if (manifest)
            QMetaObject::invokeMethod(this, [this, offer = *manifest] { offerUpdate(offer); }, Qt::QueuedConnection);
    });
}

void LanUpdateService::offerUpdate(const UpdateManifest &manifest)
{
    // m_pending keeps the whole manifest for acceptUpdate(); only the shown copies are shortened.
    m_pending = manifest;
    // The window lays out what is shown: cut to a length whose layout is
    // cheap. The manifest stays as it came.
    m_remoteVersion = UpdateManifestRules::shownVersion(manifest.version);
    m_releaseNotes = UpdateManifestRules::shownReleaseNotes(manifest.releaseNotes);
    m_updateStatusText = kOffered;
    emit updateInfoChanged();
    emit updateStateChanged();
    emit updateAvailable(m_remoteVersion, m_releaseNotes);
}

bool LanUpdateService::acceptUpdate()
{
    // Refused while a job is preparing or when nothing has been offered yet.
    if (m_updateBusy || m_pending.version.isEmpty())
        return false;
    setUpdateState(true, kPreparing);
    appendUpdateLog(QStringLiteral("[HTTP] User accepted update to version %1")
                        .arg(UpdateManifestRules::shownVersion(m_pending.version)));
    // The job works on its own copy of the manifest, so a later offer cannot change an update
    // already under way.
    startJob([this, manifest = m_pending](const std::atomic<bool> &cancelled) {
        QString installerPath;
        if (!prepareInstaller(manifest, &installerPath, &cancelled)) {
            appendUpdateLog(QStringLiteral("[HTTP] Installer prepare failed after user accepted update"));
            // Failures are queued back to the service's thread, which clears the busy state and
            // tells the window.
            QMetaObject::invokeMethod(this, [this] { failUpdate(kPrepareFailed); }, Qt::QueuedConnection);
            return;
        }
        if (cancelled)
            return; // the service is going away with the program
        if (!launchInstaller(installerPath, manifest.silentArgs)) {
            appendUpdateLog(QStringLiteral("[HTTP] Failed to launch installer after user accepted update"));
            QMetaObject::invokeMethod(this, [this] { failUpdate(kLaunchFailed); }, Qt::QueuedConnection);
            return;
        }
        appendUpdateLog(QStringLiteral("[HTTP] Installer launched by user confirmation, quitting current process"));
        // Quitting is queued to the application object so it happens on the main thread, after the
        // installer has been started detached.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                                  Qt::QueuedConnection);
    });
    return true;
}

void LanUpdateService::declineUpdate()
{
    if (m_pending.version.isEmpty())
        return;
    appendUpdateLog(QStringLiteral("[HTTP] User declined update to version %1")
                        .arg(UpdateManifestRules::shownVersion(m_pending.version)));
    // Only the text changes. m_pending stays set, so the offer can still be accepted later.
    setUpdateState(m_updateBusy, kDeclined);
}

void LanUpdateService::failUpdate(const QString &text)
{
    // Busy is cleared first, so updateFailed carries the text just set.
    setUpdateState(false, text);
    emit updateFailed(m_updateStatusText);
}

void LanUpdateService::setUpdateState(bool busy, const QString &text)
{
    // No signal is emitted when neither value changes.
    if (m_updateBusy == busy && m_updateStatusText == text)
        return;
    m_updateBusy = busy;
    m_updateStatusText = text;
    emit updateStateChanged();
}

bool LanUpdateService::prepareInstaller(const UpdateManifest &manifest, QString *installerPath,
                                        const std::atomic<bool> *cancelled) const
{
    // Runs on the job thread before anything is written, so a refused manifest leaves the cache
    // untouched.
    if (!isTrusted(manifest))
        return false;
    const QString folder = cacheDirectory();
    QDir().mkpath(folder);
    const QString localPath = folder + QLatin1Char('/') + manifest.installer;

    // The manifest's size bounds the download when it gives one (above 0); otherwise the
    // configured installer bound does.
    const qint64 installerLimit = manifest.size > 0 ? manifest.size : m_options.maxInstallerBytes;
    // A cached copy that matches is used without any network access.
    const QFileInfo cached(localPath);
    // A cached copy is reused only when its size matches the announced one (if there is one) and
    // its digest matches.
    if (cached.isFile() && (manifest.size <= 0 || cached.size() == manifest.size)
        && fileDigest(localPath, installerLimit) == manifest.sha256) {
        appendUpdateLog(QStringLiteral("[HTTP] Use cached installer: %1").arg(localPath));
        *installerPath = localPath;
        return true;
    }

    const QUrl url(baseUrl() + QLatin1Char('/') + manifest.installer);
    appendUpdateLog(QStringLiteral("[HTTP] Downloading installer: %1").arg(url.toString()));
    // An announced size above the configured bound is refused before any file is opened.
    if (manifest.size > m_options.maxInstallerBytes) {
        appendUpdateLog(QStringLiteral("[HTTP] Download installer failed: installer of %1 bytes is above the limit "
                                       "of %2 bytes")
                            .arg(QString::number(manifest.size), QString::number(m_options.maxInstallerBytes)));
        return false;
    }
    // The download goes straight into a save file that replaces the cached
    // copy only on commit: a failed download leaves the cache as it was.
    QSaveFile file(localPath);
    if (!file.open(QIODevice::WriteOnly)) {
        appendUpdateLog(QStringLiteral("[HTTP] Failed to create local installer cache"));
        return false;
    }
    UpdateHttp::Options options;
    options.timeoutMs = m_options.downloadTimeoutMs;
    options.stallMs = m_options.stallTimeoutMs;
    options.maxBytes = installerLimit;
    options.cancelled = cancelled;
    QString error;
    qint64 received = 0;
    switch (UpdateHttp::get(url, options, &file, &error, &received)) {
    case UpdateHttp::Result::Ok:
        break;
    case UpdateHttp::Result::TooLarge:
        file.cancelWriting();
        // With a size announced, more bytes than announced ends as TooLarge and is logged as a
        // size mismatch.
        appendUpdateLog(manifest.size > 0 ? QStringLiteral("[HTTP] Installer size mismatch after download")
                                          : QStringLiteral("[HTTP] Download installer failed: %1").arg(error));
        return false;
    case UpdateHttp::Result::WriteFailed:
        file.cancelWriting();
        appendUpdateLog(QStringLiteral("[HTTP] Failed while writing local installer cache"));
        return false;
    case UpdateHttp::Result::Failed:
        file.cancelWriting();
        appendUpdateLog(QStringLiteral("[HTTP] Download installer failed: %1").arg(error));
        return false;
    }
    // Fewer bytes than announced is a mismatch too.
    if (manifest.size > 0 && received != manifest.size) {
        file.cancelWriting();
        appendUpdateLog(QStringLiteral("[HTTP] Installer size mismatch after download"));
        return false;
    }
    if (!file.commit()) {
        appendUpdateLog(QStringLiteral("[HTTP] Failed to finalize local installer cache"));
        return false;
    }
    // The digest is checked after commit, on the file as stored. On a mismatch the file is
    // removed, so the next attempt downloads again instead of reusing it.
    if (fileDigest(localPath, installerLimit) != manifest.sha256) {
        QFile::remove(localPath);
        appendUpdateLog(QStringLiteral("[HTTP] Installer SHA256 mismatch"));
        return false;
    }
    appendUpdateLog(QStringLiteral("[HTTP] Installer cached and verified: %1").arg(localPath));
    *installerPath = localPath;
    return true;
}

bool LanUpdateService::launchInstaller(const QString &installerPath, const QString &silentArgs) const
{
    // Added after the manifest's silent arguments: a forced close, and, when known, the running
    // program's folder in native separators.
    QStringList arguments = splitArguments(silentArgs);
    arguments << QStringLiteral("/FORCECLOSEAPPLICATIONS");
    const QString applicationPath = QCoreApplication::applicationFilePath();
    if (!applicationPath.isEmpty())
        arguments << QStringLiteral("/DIR=%1").arg(QDir::toNativeSeparators(QFileInfo(applicationPath).absolutePath()));
    // Platform picks the shell program and the arguments that start the installer on this system.
    const Platform::InstallerLaunch launch = Platform::installerLaunch(installerPath, arguments, applicationPath);
    appendUpdateLog(QStringLiteral("[HTTP] Launching installer through %1: %2 %3")
                        .arg(launch.shellName, installerPath, arguments.join(QLatin1Char(' '))));
    // A downloaded file carries no execute permission where that matters.
    QFile::setPermissions(installerPath, QFile::permissions(installerPath) | QFileDevice::ExeOwner);
    // A launcher set in the options replaces the one Platform chose.
    const QString program = m_options.launcherProgram.isEmpty() ? launch.program : m_options.launcherProgram;
    // Started detached, so the installer keeps running after this process quits.
    return QProcess::startDetached(program, launch.arguments);
}

#include "LanUpdateService.moc"
