/*
 * Records whether a glove has gone. A holder's gone signal or a look on demand latches m_seen, and
 * gone() combines that latch with a check of the port name.
 */
#include "board/GloveGone.h"

#include "link/PortCatalogue.h"
#include "link/SerialPortHolder.h"

namespace GloveGone {

QString statusText()
{
    return QStringLiteral("串口错误：%1").arg(SerialPortHolder::kDeviceGoneText);
}

bool portGone(const QString &portName)
{
    // A blank name never counts as gone, so a Watch built without a port name relies on the latch
    // alone.
    return !portName.trimmed().isEmpty() && !PortCatalogue::isPresent(portName);
}

void Watch::watch(SerialPortHolder &holder)
{
    // The holder is the context: the connection ends with it.
    QObject::connect(&holder, &SerialPortHolder::gone, &holder, [this] { m_seen = true; });
}

bool Watch::look(SerialPortHolder &holder)
{
    if (holder.lookForGone())
        m_seen = true;
    return m_seen;
}

bool Watch::gone() const
{
    return m_seen || portGone(m_portName);
}

} // namespace GloveGone
