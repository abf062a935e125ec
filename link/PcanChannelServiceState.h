#pragma once
// The ServiceState of a service that acts on a PCAN channel a person chooses:
// the channels its last scan listed (channelOptions) and the channel chosen,
// kept by its name (chosenChannel) whatever later scans list. While the
// chosen channel is not listed (its adapter pulled out) the choice stays and
// chosenChannelIndex is -1; once a scan lists it again, the index is its
// place in the list again. So a rescan never moves the choice to another
// channel: a page shows chosenChannelIndex in its channel box and passes
// chosenChannel to its actions, which look that name up (lookUpChannel) and
// refuse when it is not there.
//
// The rest of what the page passes to the service's actions (the mode, bit
// rates, identifiers, frame format) the service keeps in bus
// (PcanBusSettings) the same way. An action the service accepts holds the
// channel and the settings it was given (holdChannel, bus's hold...), so a
// page made anew shows what its service holds or last used; while the service
// uses them (busSettingInUse) a person's write of another channel or setting
// is refused and the held one announced again.

#include "foundation/ServiceState.h"
#include "link/PcanBusSettings.h"
#include "link/PcanChannelScan.h"

#include <QList>
#include <QString>
#include <QStringList>

class PcanChannelServiceState : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList channelOptions READ channelOptions NOTIFY channelOptionsChanged)
    Q_PROPERTY(QString chosenChannel READ chosenChannel WRITE setChosenChannel NOTIFY chosenChannelChanged)
    Q_PROPERTY(int chosenChannelIndex READ chosenChannelIndex NOTIFY chosenChannelIndexChanged)
    Q_PROPERTY(PcanBusSettings *bus READ bus CONSTANT)
public:
    QStringList channelOptions() const { return pcanChannelLabels(m_channelOptions); }
    // The channel name of the choice (listEntryName: "USB2" for "USB2 # 占用中");
    // empty while none was made.
    QString chosenChannel() const { return m_chosenChannel; }
    // Takes a list entry or a name; the empty text forgets the choice. A
    // person's choice: refused while the service uses its channel.
    void setChosenChannel(const QString &entry);
    // The chosen channel's place in channelOptions; -1 while it is not listed
    // or none was chosen.
    int chosenChannelIndex() const;
    // The bus settings the page shows and passes to the actions.
    PcanBusSettings *bus() { return &m_bus; }

    // The option whose label matches the name (findPcanChannelOption); null
    // when none does.
    virtual const PcanChannelOption *findChannelOption(const QString &name) const;
    // The PCAN channels listed again (the service's scan).
    Q_INVOKABLE virtual void refreshDevices() = 0;

signals:
    void channelOptionsChanged();
    void chosenChannelChanged();
    void chosenChannelIndexChanged();

protected:
    // busDefaults: the settings a page shows before anything was chosen or used.
    explicit PcanChannelServiceState(const PcanBusSettings::Values &busDefaults, QObject *parent = nullptr);

    // Whether the service uses a bus setting now, so that a person's write
    // of another value is refused. By default: while a run goes.
    virtual bool busSettingInUse(PcanBusSettings::Setting setting) const;
    // Whether the service uses its channel now (a connection or run is open on it).
    virtual bool channelInUse() const { return running(); }
    // The channel an accepted action opens becomes the chosen one, whatever
    // the service's state.
    void holdChannel(const PcanChannelOption &option);

    const QList<PcanChannelOption> &channelOptionList() const { return m_channelOptions; }

    // The channel an action opens: the option of the name. An empty list is
    // scanned first, also when no name is given (an adapter plugged in after
    // the page opened is then listed, and the page's box shows it). When the
    // list does not hold the name, the channels are scanned again first: an
    // adapter put back since the last scan is listed only by a new one, and
    // the action after it must find it. Null (the action refused) when no
    // name is given or the channel is still not there.
    const PcanChannelOption *lookUpChannel(const QString &name);

    // Whether a replaced list is announced when it is the same as before.
    enum class Announce { OnChange, Always };
    // The list of a scan takes the place of the last one: channelOptionsChanged
    // when it differs (or always), then chosenChannelIndexChanged when the
    // chosen channel's place moved.
    void replaceChannelOptions(const QList<PcanChannelOption> &options, Announce announce);

private:
    // chosenChannelIndexChanged when the index differs from the one announced last.
    void announceChosenIndex();

    QList<PcanChannelOption> m_channelOptions;
    QString m_chosenChannel;
    int m_announcedIndex = -1;
    PcanBusSettings m_bus;
};
