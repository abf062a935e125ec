#pragma once
// The Bluetooth LE glove the data service acts on, as it was chosen. The
// service keeps it, not its page: the navigation makes the page anew while
// the service keeps its link, and a page made anew must show, and connect
// to, what the service chose or used, never a default of its own.
//
// The glove is kept by its address, whatever the scan's list does: a later
// list that no longer holds it leaves the choice as it is (the page shows
// the name and signal strength it had when it was chosen), and a list that
// holds it again brings its newest signal strength.
//
// Who writes it:
//   - a person: pick (an entry of the list, by its address);
//   - the service, when it connects: use, so that a page made anew shows the
//     glove connected or last connected;
//   - the list step (takeList), on every new list: while nothing is chosen
//     it proposes the first glove of the family (a name beginning with
//     "VELMARIX" or "NORDIC", any case), else the first entry; a proposal
//     stays while it is listed and is replaced by the next list that lacks
//     it, and never replaces a pick or a used glove.
// While the service holds a link or is connecting, the choice is locked: a
// pick is refused and the glove of the link stays the one shown.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class BleDeviceChoice : public QObject
{
    Q_OBJECT
    // The glove's address ("C0:11:22:33:44:55"); empty while there is none.
    Q_PROPERTY(QString address READ address NOTIFY addressChanged)
    // Its name and signal strength as the scan gave them (the entry's "name"
    // and "rssi"); "" and 0 when the entry was not listed.
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(int rssi READ rssi NOTIFY rssiChanged)
    // Whether it was chosen, by a person or by a connect; false while there
    // is none or it was only proposed.
    Q_PROPERTY(bool chosen READ chosen NOTIFY chosenChanged)
    // A link is held or being made: picks are refused.
    Q_PROPERTY(bool locked READ locked NOTIFY lockedChanged)
public:
    explicit BleDeviceChoice(QObject *parent = nullptr);

    QString address() const { return m_address; }
    QString name() const { return m_name; }
    int rssi() const { return m_rssi; }
    bool chosen() const { return m_chosen; }
    bool locked() const { return m_locked; }

    // A person's pick of the listed entry of that address: chosen. Refused
    // (false, nothing changes) while locked or when the last list taken
    // holds no such entry.
    Q_INVOKABLE bool pick(const QString &address);
    // The index of the entry of the chosen address in devices (ignoring
    // case), -1 when there is no choice or no such entry.
    Q_INVOKABLE int indexIn(const QVariantList &devices) const;

    // The list step, on every new list of the service (see above). An empty
    // list changes nothing.
    void takeList(const QVariantList &devices);
    // The glove a connect acts on (its entry, empty when it is not listed):
    // it becomes the choice, whatever was chosen or proposed.
    void use(const QString &address, const QVariantMap &entry);
    void setLocked(bool locked);

    // The entry a list proposes: the first whose name begins with
    // "VELMARIX" or "NORDIC" (any case), else the first; -1 for an empty list.
    static int proposedIndex(const QVariantList &devices);

signals:
    void addressChanged();
    void nameChanged();
    void rssiChanged();
    void chosenChanged();
    void lockedChanged();

private:
    void assign(const QString &address, const QString &name, int rssi, bool chosen);
    void assignEntry(const QVariantMap &entry, bool chosen);

    QString m_address;
    QString m_name;
    int m_rssi = 0;
    bool m_chosen = false;
    bool m_locked = false;
    QVariantList m_listed; // the last list taken
};
