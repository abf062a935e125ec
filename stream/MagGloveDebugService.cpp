/*
 * Builds the single channel and fills the port list during construction, so the page has options
 * before it first calls refreshPorts. Port names are de-duplicated and sorted without regard to
 * case. portOptionsChanged fires only when the new list differs from the stored one, so refreshing
 * an unchanged system leaves the page's bindings alone.
 */
#include "stream/MagGloveDebugService.h"

#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "stream/MagGloveDebugChannel.h"

#include <algorithm>

MagGloveDebugService::MagGloveDebugService(QObject *parent)
    : QObject(parent)
    , m_channel(new MagGloveDebugChannel(QStringLiteral("串口"), this))
{
    refreshPorts();
}

MagGloveDebugService::~MagGloveDebugService()
{
    delete m_channel; // stops its worker's thread and closes the port before anything else goes
    m_channel = nullptr;
}

QObject *MagGloveDebugService::left() const
{
    return m_channel;
}

QStringList MagGloveDebugService::baudRates() const
{
    return {QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("230400"), QStringLiteral("115200")};
}

void MagGloveDebugService::refreshPorts()
{
    QStringList names;
    for (const PortCatalogue::PortInfo &port : PortCatalogue::availablePorts()) {
        // Empty names are dropped, and a name the catalogue reports twice is kept once.
        if (!port.portName.isEmpty() && !names.contains(port.portName))
            names << port.portName;
    }
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    // The comparison happens after sorting, so the same ports enumerated in a different order do
    // not notify.
    if (names == m_portOptions)
        return;
    m_portOptions = names;
    emit portOptionsChanged();
}

int MagGloveDebugService::preferredPortIndex() const
{
    return SerialPortCoordinator::instance()->preferredPortIndex(
        m_portOptions, QString::fromLatin1(MagGloveDebugChannel::kOwnerKey),
        {QStringLiteral("COM4"), QStringLiteral("COM164")});
}
