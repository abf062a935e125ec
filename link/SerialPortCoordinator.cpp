/*
 * Keeps at most one lease per normalized port name, mapping it to an owner key and an optional
 * callback that tells the holder to let go. claimPort evicts another owner's lease, then drops
 * every lease of the claimer, so an owner claiming through it holds at most one port. evict
 * removes the lease first, then runs the callback directly or queues it onto the holder's thread.
 * The coordinator also opens ports with retries on permission errors and stores each owner's
 * preferred port in the settings file.
 */
#include "link/SerialPortCoordinator.h"

#include "foundation/SettingsHelper.h"
#include "link/ListEntryName.h"
#include "link/PortCatalogue.h"
#include "platform/Platform.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSettings>
#include <QThread>

#include <algorithm>

namespace {

// %1 is the owner key, so each owner has its own setting.
const QString kPreferredKey = QStringLiteral("serial/preferred/%1");

} // namespace

SerialPortCoordinator::SerialPortCoordinator() = default;

SerialPortCoordinator *SerialPortCoordinator::instance()
{
    // Published to QML as a context property, which no script engine owns.
    static SerialPortCoordinator coordinator;
    return &coordinator;
}

QString SerialPortCoordinator::normalizePortName(const QString &portText)
{
    // A COM name anywhere in the text wins: "USB Serial (com7)" yields the platform's form of
    // "com7"; other text is first reduced to its list entry name.
    static const QRegularExpression comName(QStringLiteral("(COM\\d+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString text = portText.trimmed();
    if (text.isEmpty())
        return text;
    const QRegularExpressionMatch match = comName.match(text);
    if (match.hasMatch())
        return Platform::normalizePortName(match.captured(1));
    return Platform::normalizePortName(listEntryName(text));
}

bool SerialPortCoordinator::preemptPort(const QString &ownerKey, const QString &portText)
{
    const QString portKey = normalizePortName(portText);
    // A blank owner or an empty port key does nothing.
    if (ownerKey.trimmed().isEmpty() || portKey.isEmpty())
        return false;
    // The port is taken from its holder without a lease being recorded.
    evict(portKey, ownerKey);
    return true;
}

void SerialPortCoordinator::evict(const QString &portKey, const QString &ownerKey)
{
    const auto it = m_leases.find(portKey);
    // An owner's own lease is never evicted.
    if (it == m_leases.end() || it->ownerKey == ownerKey)
        return;
    // The lease leaves the table before its callback runs: the callback may
    // call back into the coordinator (releaseOwner) or be queued for later.
    PortLease lease = std::move(*it);
    m_leases.erase(it);
    if (!lease.releaseCallback)
        return;
    QObject *holder = lease.ownerObject.data();
    // hadOwnerObject separates a destroyed holder from a lease that never had one; only the latter
    // runs its callback without a holder.
    if (lease.hadOwnerObject && !holder)
        return; // the holder is gone, and its callback would touch it
    // Without a holder, or on this thread, the callback runs at once.
    if (holder && holder->thread() != thread()) {
        // Runs when the holder's thread returns to its event loop; dropped
        // by Qt if the holder is destroyed first.
        QMetaObject::invokeMethod(holder, std::move(lease.releaseCallback), Qt::QueuedConnection);
        return;
    }
    lease.releaseCallback();
}

bool SerialPortCoordinator::openWithRetry(QSerialPort *port, int attempts, int pauseMs)
{
    if (!port)
        return false;
    // Clamped to at least 1: attempts 0 still tries once.
    const int maxAttempts = std::max(attempts, 1);
    const int pause = std::max(pauseMs, 1);
    const QString name = port->portName();
    for (int attempt = 1;; ++attempt) {
        // Resolved at every attempt: the port may come and go while we wait.
        port->setPortName(PortCatalogue::systemLocation(name));
        const bool opened = port->open(QIODevice::ReadWrite);
        port->setPortName(name); // the caller keeps seeing the name it gave
        if (opened)
            return true;
        // Only a permission error is retried; any other failure returns at once.
        if (port->error() != QSerialPort::PermissionError)
            return false;
        // A failed open leaves the port closed; closing it anyway would
        // replace the permission error the caller reports by "not open".
        if (port->isOpen())
            port->close();
        if (attempt >= maxAttempts)
            return false;
        // Blocks the caller: 5 attempts with 200 ms pauses wait up to 800 ms in all.
        QThread::msleep(static_cast<unsigned long>(pause));
    }
}

bool SerialPortCoordinator::claimPort(const QString &ownerKey, QObject *ownerObject,
                                      const QString &portText, ReleaseCallback releaseCallback)
{
    const QString portKey = normalizePortName(portText);
    if (ownerKey.trimmed().isEmpty() || portKey.isEmpty())
        return false;
    evict(portKey, ownerKey);
    // Removes the claimer's earlier leases, also one on this port, without running their
    // callbacks; the new lease then takes the slot.
    releaseOwner(ownerKey);
    PortLease lease;
    lease.ownerKey = ownerKey;
    lease.ownerObject = ownerObject;
    lease.hadOwnerObject = ownerObject != nullptr;
    lease.releaseCallback = std::move(releaseCallback);
    m_leases.insert(portKey, std::move(lease));
    return true;
}

void SerialPortCoordinator::releaseOwner(const QString &ownerKey)
{
    // Leases leave without their callbacks being run.
    m_leases.removeIf([&](LeaseTable::iterator entry) { return entry->ownerKey == ownerKey; });
}

void SerialPortCoordinator::releaseHolder(const QObject *holder)
{
    if (!holder)
        return;
    m_leases.removeIf([&](LeaseTable::iterator entry) {
        // Leases made without an owner object never match.
        return entry->hadOwnerObject && entry->ownerObject.data() == holder;
    });
}

QString SerialPortCoordinator::leaseOwner(const QString &portText) const
{
    const auto it = m_leases.constFind(normalizePortName(portText));
    return it == m_leases.constEnd() ? QString() : it->ownerKey;
}

void SerialPortCoordinator::rememberPreferredPort(const QString &ownerKey, const QString &portText)
{
    const QString portKey = normalizePortName(portText);
    if (ownerKey.trimmed().isEmpty() || portKey.isEmpty())
        return;
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    settings.setValue(kPreferredKey.arg(ownerKey), portKey);
    // Written at once rather than when the object goes away.
    settings.sync();
}

QString SerialPortCoordinator::preferredPort(const QString &ownerKey) const
{
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    // The stored value only gets trimmed and put in the platform's form, not reduced from a list
    // entry.
    return Platform::normalizePortName(settings.value(kPreferredKey.arg(ownerKey)).toString().trimmed());
}

int SerialPortCoordinator::preferredPortIndex(const QStringList &ports, const QString &ownerKey,
                                              const QStringList &fallbackPorts) const
{
    QStringList candidates;
    const QString preferred = preferredPort(ownerKey);
    if (!preferred.isEmpty())
        candidates.append(preferred);
    for (const QString &fallback : fallbackPorts) {
        const QString key = normalizePortName(fallback);
        if (!key.isEmpty() && !candidates.contains(key))
            candidates.append(key);
    }
    // Candidate order beats list order, e.g. ports ["COM1","COM4"] with preferred "COM4" give 1;
    // with no match 0, and with an empty list -1.
    for (const QString &candidate : std::as_const(candidates)) {
        for (int i = 0; i < ports.size(); ++i) {
            if (normalizePortName(ports.at(i)) == candidate)
                return i;
        }
    }
    return ports.isEmpty() ? -1 : 0;
}

QString SerialPortCoordinator::settingsFilePath()
{
    const QString path = SettingsHelper::settingsFilePath();
    // Makes the settings folder exist before QSettings writes into it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return path;
}
