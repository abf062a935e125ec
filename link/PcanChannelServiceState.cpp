#include "link/PcanChannelServiceState.h"

#include "foundation/PropertyAssign.h"
#include "link/ListEntryName.h"

PcanChannelServiceState::PcanChannelServiceState(const PcanBusSettings::Values &busDefaults, QObject *parent)
    : ServiceState(parent)
    , m_bus(busDefaults, [this](PcanBusSettings::Setting setting) { return busSettingInUse(setting); }, this)
{
}

bool PcanChannelServiceState::busSettingInUse(PcanBusSettings::Setting setting) const
{
    Q_UNUSED(setting)
    return running();
}

void PcanChannelServiceState::setChosenChannel(const QString &entry)
{
    const QString name = listEntryName(entry);
    if (name != m_chosenChannel && channelInUse()) {
        // Refused: a box that took the other entry shows the held one again.
        emit chosenChannelChanged();
        emit chosenChannelIndexChanged();
        return;
    }
    if (assignIfChanged(m_chosenChannel, name))
        emit chosenChannelChanged();
    announceChosenIndex();
}

void PcanChannelServiceState::holdChannel(const PcanChannelOption &option)
{
    // A choice that names this channel already stays as it was written.
    const QString name = listEntryName(option.label);
    if (m_chosenChannel.compare(name, Qt::CaseInsensitive) != 0 && assignIfChanged(m_chosenChannel, name))
        emit chosenChannelChanged();
    announceChosenIndex();
}

int PcanChannelServiceState::chosenChannelIndex() const
{
    if (m_chosenChannel.isEmpty())
        return -1;
    const PcanChannelOption *option = findChannelOption(m_chosenChannel);
    return option ? int(option - m_channelOptions.constData()) : -1;
}

const PcanChannelOption *PcanChannelServiceState::findChannelOption(const QString &name) const
{
    return findPcanChannelOption(m_channelOptions, name);
}

const PcanChannelOption *PcanChannelServiceState::lookUpChannel(const QString &name)
{
    // An empty list is read first, whatever is named: a page opened before
    // its adapter was plugged in lists what is there now (and its box takes
    // the first channel found for the next action).
    bool scanned = false;
    if (m_channelOptions.isEmpty()) {
        refreshDevices();
        scanned = true;
    }
    // No channel named: nothing is opened.
    if (listEntryName(name).isEmpty())
        return nullptr;
    if (!scanned && !findChannelOption(name))
        refreshDevices();
    return findChannelOption(name);
}

void PcanChannelServiceState::replaceChannelOptions(const QList<PcanChannelOption> &options, Announce announce)
{
    if (options == m_channelOptions && announce == Announce::OnChange)
        return;
    m_channelOptions = options;
    emit channelOptionsChanged();
    announceChosenIndex();
}

void PcanChannelServiceState::announceChosenIndex()
{
    if (assignIfChanged(m_announcedIndex, chosenChannelIndex()))
        emit chosenChannelIndexChanged();
}
