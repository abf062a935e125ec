#pragma once
// The process-wide owner of serial-port leases. Each user of a port names
// itself by a fixed owner key ("SerialUpgradePage", "AppShell.SerialPage",
// ...). Before a user opens a port it pre-empts the port, which makes any other
// holder close it through its release callback; after a successful open it
// claims a lease; when it closes it releases its owner key. The coordinator
// also remembers, per owner key, the port used last, in the settings file.
//
// The usual sequence of a service:
//     auto *ports = SerialPortCoordinator::instance();
//     ports->preemptPort(kOwnerKey, name);
//     port.setPortName(name); /* baud rate, 8N1, no flow control */
//     if (SerialPortCoordinator::openWithRetry(&port, 12, 250)) {
//         ports->claimPort(kOwnerKey, this, name, [this] { closeMyPort(); });
//         ports->rememberPreferredPort(kOwnerKey, name);
//     } else {
//         ports->releaseOwner(kOwnerKey);
//     }
// and in its destructor: SerialPortCoordinator::instance()->releaseHolder(this);
//
// Used from the main thread only, except openWithRetry and normalizePortName,
// which touch no state and may be called from any thread.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QSerialPort;

class SerialPortCoordinator : public QObject
{
    Q_OBJECT
public:
    using ReleaseCallback = std::function<void()>;

    // Created on first use, destroyed at program exit.
    static SerialPortCoordinator *instance();

    // Port text ("COM7 # USB Serial", "COM7", "\\.\COM7", "/dev/ttyUSB0") to
    // port key: a COM name found anywhere, else the name before " # ", else the
    // whole text; trimmed, and upper-cased where port names ignore case
    // (Windows only). Empty for an empty text.
    static QString normalizePortName(const QString &portText);

    // Takes the port away from every other owner: their lease is dropped and
    // their release callback runs (queued to the holder's thread when that is
    // not this one). The owner's own lease stays. False, and nothing done, for
    // an empty owner key or port.
    bool preemptPort(const QString &ownerKey, const QString &portText);

    // Opens the port (its name resolved through the port catalogue) for
    // reading and writing. An open refused for lack of permission (the port is
    // held elsewhere) is retried, max(attempts, 1) opens in all, max(pauseMs, 1)
    // ms apart, blocking the calling thread; any other error fails at once and
    // leaves the port's own error text for the caller to report.
    static bool openWithRetry(QSerialPort *port, int attempts, int pauseMs);

    // Registers the lease of an opened port: other owners of the port are
    // pre-empted, the owner's older leases are dropped. ownerObject is the
    // holder the callback belongs to (may be null); once it is destroyed its
    // lease is dropped without calling the callback. False for an empty owner
    // key or port.
    bool claimPort(const QString &ownerKey, QObject *ownerObject, const QString &portText,
                   ReleaseCallback releaseCallback);

    // Drops every lease of the owner key; no callback runs.
    void releaseOwner(const QString &ownerKey);

    // Drops every lease whose owner object is this holder; no callback runs.
    // Every holder calls it in its destructor.
    void releaseHolder(const QObject *holder);

    // The owner key holding the port, or empty when no lease exists.
    QString leaseOwner(const QString &portText) const;

    // The preferred port of each owner, in the settings file under
    // "serial/preferred/<owner key>".
    Q_INVOKABLE void rememberPreferredPort(const QString &ownerKey, const QString &portText);
    Q_INVOKABLE QString preferredPort(const QString &ownerKey) const;

    // The index in a port list to preselect for the owner: that of its
    // preferred port, else of the first fallback port found; else 0 for a
    // non-empty list and -1 for an empty one. QML hands its arrays of texts
    // over as string lists (undefined and null as empty ones, a single text
    // as a list of one).
    Q_INVOKABLE int preferredPortIndex(const QStringList &ports, const QString &ownerKey,
                                       const QStringList &fallbackPorts = QStringList()) const;

    // The settings file, the same one SettingsHelper uses; its folder is
    // created when missing.
    static QString settingsFilePath();

private:
    SerialPortCoordinator();

    struct PortLease
    {
        QString ownerKey;
        QPointer<QObject> ownerObject;
        bool hadOwnerObject = false; // a null ownerObject then means "destroyed"
        ReleaseCallback releaseCallback;
    };

    using LeaseTable = QHash<QString, PortLease>; // by port key

    void evict(const QString &portKey, const QString &ownerKey);

    LeaseTable m_leases;
};
