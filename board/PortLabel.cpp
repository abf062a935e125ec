/*
 * Builds a serial port's list label from its trimmed name and, when given, its trimmed description
 * or else its manufacturer; the QSerialPortInfo overload converts first.
 */
#include "board/PortLabel.h"

#include <QSerialPortInfo>

QString portLabel(const PortCatalogue::PortInfo &info)
{
    const QString name = info.portName.trimmed();
    QString detail = info.description.trimmed();
    if (detail.isEmpty())
        detail = info.manufacturer.trimmed();
    return detail.isEmpty() ? name : QStringLiteral("%1 # %2").arg(name, detail);
}

QString portLabel(const QSerialPortInfo &info)
{
    return portLabel(PortCatalogue::PortInfo::fromSystem(info));
}
