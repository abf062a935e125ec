/*
 * Setters and the port refresh of the serial service state: each stores its value through
 * assignIfChanged and emits the matching change signal only when the stored value really differs.
 */
#include "link/SerialServiceState.h"

#include "foundation/PropertyAssign.h"
#include "link/PortCatalogue.h"

SerialServiceState::SerialServiceState(QObject *parent)
    : ServiceState(parent)
{
}

void SerialServiceState::refreshPorts()
{
    if (assignIfChanged(m_portOptions, PortCatalogue::sortedPortNames()))
        emit portOptionsChanged();
}

void SerialServiceState::setConnected(bool connected)
{
    if (assignIfChanged(m_connected, connected))
        emit connectedChanged();
}

void SerialServiceState::setBusy(bool busy)
{
    if (assignIfChanged(m_busy, busy))
        emit busyChanged();
}
