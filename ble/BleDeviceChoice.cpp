/*
 * Keeps one glove's address, name, signal strength and chosen flag, and matches it to scan lists
 * by address without regard to case. pick, takeList and use all go through assign, which stores
 * every field before it emits any signal. pick works only against the list that takeList stored
 * last. The lock stops pick alone, not takeList or use.
 */
#include "ble/BleDeviceChoice.h"

#include "foundation/PropertyAssign.h"

namespace {

QString addressOf(const QVariant &entry)
{
    return entry.toMap().value(QStringLiteral("address")).toString();
}

// An empty address returns -1 before the loop, so an entry with no "address" can never match while
// no glove is held.
int indexOfAddress(const QVariantList &devices, const QString &address)
{
    if (address.isEmpty())
        return -1;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (addressOf(devices.at(i)).compare(address, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

} // namespace

BleDeviceChoice::BleDeviceChoice(QObject *parent)
    : QObject(parent)
{
}

void BleDeviceChoice::assign(const QString &address, const QString &name, int rssi, bool chosen)
{
    const bool addressMoved = assignIfChanged(m_address, address);
    const bool nameMoved = assignIfChanged(m_name, name);
    const bool rssiMoved = assignIfChanged(m_rssi, rssi);
    const bool chosenMoved = assignIfChanged(m_chosen, chosen);
    // Announced once all hold their new values: whoever shows the choice
    // reads it whole.
    if (addressMoved)
        emit addressChanged();
    if (nameMoved)
        emit nameChanged();
    if (rssiMoved)
        emit rssiChanged();
    if (chosenMoved)
        emit chosenChanged();
}

void BleDeviceChoice::assignEntry(const QVariantMap &entry, bool chosen)
{
    assign(entry.value(QStringLiteral("address")).toString(), entry.value(QStringLiteral("name")).toString(),
           entry.value(QStringLiteral("rssi")).toInt(), chosen);
}

// The address is trimmed first, so surrounding spaces still find the entry. A hit takes that
// entry's name and rssi and sets chosen.
bool BleDeviceChoice::pick(const QString &address)
{
    const int index = indexOfAddress(m_listed, address.trimmed());
    if (m_locked || index < 0)
        return false;
    assignEntry(m_listed.at(index).toMap(), true);
    return true;
}

int BleDeviceChoice::indexIn(const QVariantList &devices) const
{
    return indexOfAddress(devices, m_address);
}

void BleDeviceChoice::takeList(const QVariantList &devices)
{
    m_listed = devices;
    if (devices.isEmpty())
        return;
    // For example, when the held glove is entry 2 of the new list, that entry's newer name and
    // rssi are taken, and chosen stays as it was: a pick stays a pick, and a proposal stays a
    // proposal.
    const int index = indexIn(devices);
    if (index >= 0) {
        // The same glove heard again: its newest name and signal strength.
        assignEntry(devices.at(index).toMap(), m_chosen);
        return;
    }
    // A chosen glove that this list lacks is left untouched. Only an unchosen proposal moves on.
    if (m_chosen)
        return;
    // devices is not empty here, so proposedIndex returns a valid index and never -1.
    assignEntry(devices.at(proposedIndex(devices)).toMap(), false);
}

// With an entry, its name and rssi are taken under the trimmed address. Without one, the held
// address keeps its held name, rssi and spelling, and any other address gets an empty name and
// rssi 0.
void BleDeviceChoice::use(const QString &address, const QVariantMap &entry)
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return;
    if (!entry.isEmpty()) {
        assign(trimmed, entry.value(QStringLiteral("name")).toString(),
               entry.value(QStringLiteral("rssi")).toInt(), true);
    } else if (trimmed.compare(m_address, Qt::CaseInsensitive) == 0) {
        assign(m_address, m_name, m_rssi, true);
    } else {
        assign(trimmed, QString(), 0, true);
    }
}

void BleDeviceChoice::setLocked(bool locked)
{
    if (assignIfChanged(m_locked, locked))
        emit lockedChanged();
}

// Names are compared upper-cased, so ["Phone", "nordic_x"] gives 1, and a list with no family name
// gives 0.
int BleDeviceChoice::proposedIndex(const QVariantList &devices)
{
    if (devices.isEmpty())
        return -1;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const QString upper = devices.at(i).toMap().value(QStringLiteral("name")).toString().toUpper();
        if (upper.startsWith(QLatin1String("VELMARIX")) || upper.startsWith(QLatin1String("NORDIC")))
            return int(i);
    }
    return 0;
}
