#include "link/PortCatalogue.h"

#include "platform/Platform.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

namespace PortCatalogue {

namespace {

// The existing, non-folder entries of the port folder, in name order.
QFileInfoList folderEntries()
{
    const QString dir = portDirectory();
    if (dir.isEmpty())
        return {};
    QFileInfoList entries;
    const QFileInfoList all = QDir(dir).entryInfoList(
        QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : all) {
        // exists() follows a link: a link whose target is gone is no port.
        if (entry.exists() && !entry.isDir())
            entries.append(entry);
    }
    return entries;
}

bool sameName(const QString &a, const QString &b)
{
    return Platform::normalizePortName(a) == Platform::normalizePortName(b);
}

} // namespace

PortInfo PortInfo::fromSystem(const QSerialPortInfo &info)
{
    return PortInfo{info.portName(), info.systemLocation(), info.description(), info.manufacturer()};
}

bool PortInfo::operator==(const PortInfo &other) const
{
    return portName == other.portName && systemLocation == other.systemLocation
           && description == other.description && manufacturer == other.manufacturer;
}

QString portDirectory()
{
    return qEnvironmentVariable(kPortDirVariable);
}

QList<PortInfo> availablePorts()
{
    const QFileInfoList entries = folderEntries();
    QList<PortInfo> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const bool hidden = std::any_of(entries.cbegin(), entries.cend(), [&](const QFileInfo &entry) {
            return sameName(entry.fileName(), info.portName());
        });
        if (!hidden)
            ports.append(PortInfo::fromSystem(info));
    }
    for (const QFileInfo &entry : entries)
        ports.append(PortInfo{entry.fileName(), entry.filePath(), QString(), QString()});
    return ports;
}

QStringList sortedPortNames()
{
    QStringList names;
    for (const PortInfo &port : availablePorts()) {
        const QString name = port.portName.trimmed();
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

QString systemLocation(const QString &portName)
{
    const QString name = portName.trimmed();
    if (name.isEmpty())
        return name;
    for (const QFileInfo &entry : folderEntries()) {
        if (sameName(entry.fileName(), name))
            return entry.filePath();
    }
    return name;
}

bool isPresent(const QString &portName)
{
    const QString name = portName.trimmed();
    if (name.isEmpty())
        return false;
    for (const QFileInfo &entry : folderEntries()) {
        if (sameName(entry.fileName(), name))
            return true;
    }
    const QString device = Platform::serialDeviceFile(name);
    if (!device.isEmpty())
        return QFileInfo::exists(device);
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    return std::any_of(ports.cbegin(), ports.cend(),
                       [&](const QSerialPortInfo &info) { return sameName(info.portName(), name); });
}

QString nameFromEntry(const QString &entryText)
{
    const QString text = entryText.trimmed();
    const int separator = text.indexOf(QLatin1String(" # "));
    return separator > 0 ? text.left(separator).trimmed() : text;
}

} // namespace PortCatalogue
