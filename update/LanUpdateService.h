#pragma once
// The update check: once per run of the window it looks for a newer installer
// on the update server and offers it through the main window's update dialog.
// Published to QML as "LanUpdate". The manifest download and the installer
// preparation come later; the offer, decline and state handling are here.

#include "update/UpdateManifest.h"

#include <QObject>
#include <QString>

class LanUpdateService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY updateInfoChanged)
    Q_PROPERTY(QString remoteVersion READ remoteVersion NOTIFY updateInfoChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY updateInfoChanged)
    Q_PROPERTY(bool updateBusy READ updateBusy NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateStatusText READ updateStatusText NOTIFY updateStateChanged)
public:
    explicit LanUpdateService(QObject *parent = nullptr);
    ~LanUpdateService() override;

    // The settings key of the update server's base URL, in the application's
    // default settings store, and its default (loopback unless the build
    // names another host).
    static QString baseUrlKey();
    static QString defaultBaseUrl();
    // The base URL as stored, used exactly as it is.
    static QString baseUrl();

    QString currentVersion() const;
    QString remoteVersion() const { return m_remoteVersion; }
    QString releaseNotes() const { return m_releaseNotes; }
    bool updateBusy() const { return m_updateBusy; }
    QString updateStatusText() const { return m_updateStatusText; }
    bool isStarted() const { return m_started; }

    // Arms the one update check of this run, 1000 ms later; later calls do nothing.
    void start();

    // The check's result on the GUI thread: keeps the manifest as the pending
    // offer, shows it and announces it.
    void offerUpdate(const UpdateManifest &manifest);

    Q_INVOKABLE bool acceptUpdate();
    Q_INVOKABLE void declineUpdate();

signals:
    void updateAvailable(const QString &version, const QString &notes);
    void updateInfoChanged();
    void updateStateChanged();
    void updateFailed(const QString &reason);

private:
    void runCheck();
    // Stores both and emits updateStateChanged once when either differs.
    void setUpdateState(bool busy, const QString &text);

    bool m_started = false;
    bool m_updateBusy = false;
    UpdateManifest m_pending{QString(), QString(), QString(), QString(), QString(), -1};
    QString m_remoteVersion;
    QString m_releaseNotes;
    QString m_updateStatusText;
};
