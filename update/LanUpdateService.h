#pragma once
// The update check: once per run of the window it looks for a newer installer
// on the update server and offers it through the main window's update dialog;
// when the user accepts, it downloads and verifies the installer, starts it
// and has the program quit. Published to QML as "LanUpdate".
//
// The server is a plain file tree under a base URL: "latest.json" and the
// installers beside it. The manifest names the installer's SHA-256 (and
// maybe its size), and only an installer that matches is ever run.
//
// A publisher may sign the manifest: when a publisher's Ed25519 public key is
// configured (the setting "update/publicKey", else the key built into the
// program), the server must also hold "latest.json.sig", the detached
// signature of the manifest's exact bytes, and only a manifest whose
// signature verifies is offered or run. Without a key the manifest is taken
// as the server sends it. Every step goes to "update.log" in the cache
// folder; the user sees only the dialog's texts.

#include "foundation/RunThreads.h"
#include "update/UpdateManifest.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class LanUpdateService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY updateInfoChanged)
    Q_PROPERTY(QString remoteVersion READ remoteVersion NOTIFY updateInfoChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY updateInfoChanged)
    Q_PROPERTY(bool updateBusy READ updateBusy NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateStatusText READ updateStatusText NOTIFY updateStateChanged)
public:
    // Bounds of the installer download and the program that starts it.
    struct InstallerOptions
    {
        qint64 maxInstallerBytes = qint64(1) << 30; // when the manifest names no size
        int downloadTimeoutMs = 600000;             // the whole download
        int stallTimeoutMs = 60000;                 // a download that stops is given up after this
        QString launcherProgram;                    // empty: the platform's shell; else runs its arguments
    };

    explicit LanUpdateService(QObject *parent = nullptr);
    ~LanUpdateService() override;

    // Settings in the application's default settings store (not the ini
    // file). The base URL's default is loopback unless the build names
    // another host. The public key is the setting's when it is not blank,
    // else the one built in (empty unless the build names one); with a key
    // the manifest's signature is required.
    static QString baseUrlKey();
    static QString defaultBaseUrl();
    static QString baseUrl(); // as stored, used exactly as it is
    static QString publicKeyKey();
    static QString defaultPublicKey();
    static QString publicKey();
    static bool signatureRequired(); // a public key is configured

    // The folder of "update.log" and the downloaded installers.
    static QString cacheDirectory();
    // Appends "<ISO date and time with ms> <line>" to "update.log", line
    // bounded and its control characters escaped (printableLine); any thread.
    static void appendUpdateLog(const QString &line);

    static int compareVersions(const QString &a, const QString &b);
    static QString normalizeSha256(const QString &text);
    static QStringList splitArguments(const QString &text);
    static QString powerShellQuote(const QString &text);

    QString currentVersion() const;
    QString remoteVersion() const { return m_remoteVersion; }
    QString releaseNotes() const { return m_releaseNotes; }
    bool updateBusy() const { return m_updateBusy; }
    QString updateStatusText() const { return m_updateStatusText; }
    bool isStarted() const { return m_started; }

    // Set before start() or acceptUpdate().
    void setInstallerOptions(const InstallerOptions &options) { m_options = options; }
    InstallerOptions installerOptions() const { return m_options; }

    // Arms the one update check of this run, 1000 ms later; later calls do nothing.
    void start();

    // The check's result on the GUI thread: keeps the manifest as the pending
    // offer, shows it (remoteVersion and releaseNotes as
    // UpdateManifestRules::shownVersion and shownReleaseNotes cut them) and
    // announces it.
    void offerUpdate(const UpdateManifest &manifest);

    Q_INVOKABLE bool acceptUpdate();
    Q_INVOKABLE void declineUpdate();

    // Run on the accept thread. prepareInstaller makes sure a verified copy
    // of the manifest's installer lies in the cache folder (downloading it
    // when needed) and gives its path; it refuses an installer name that is
    // not a plain file name of its own in the cache folder and, with a
    // publisher's key, a manifest that is not the one its signature covers. launchInstaller starts it detached through
    // the platform's shell.
    bool prepareInstaller(const UpdateManifest &manifest, QString *installerPath,
                          const std::atomic<bool> *cancelled = nullptr) const;
    bool launchInstaller(const QString &installerPath, const QString &silentArgs) const;

signals:
    void updateAvailable(const QString &version, const QString &notes);
    void updateInfoChanged();
    void updateStateChanged();
    void updateFailed(const QString &reason);

private:
    void runCheck();
    // Starts body on a one-shot thread of its own.
    void startJob(std::function<void(const std::atomic<bool> &cancelled)> body);
    void failUpdate(const QString &text);
    // Stores both and emits updateStateChanged once when either differs.
    void setUpdateState(bool busy, const QString &text);

    bool m_started = false;
    bool m_updateBusy = false;
    UpdateManifest m_pending;
    QString m_remoteVersion;
    QString m_releaseNotes;
    QString m_updateStatusText;
    InstallerOptions m_options;
    std::unique_ptr<RunThreads> m_jobs;
};
