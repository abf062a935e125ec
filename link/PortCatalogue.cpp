#include "link/PortCatalogue.h"

#include "link/ListEntryName.h"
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

// A name that can only stand for an entry of the folder itself (no folder
// part, not "." or "..").
bool isPlainEntryName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && name != QLatin1String(".")
           && name != QLatin1String("..");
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
    // A wait for a port asks this every few tens of milliseconds: one look at
    // the one name, never a listing of the folder or of the system's ports
    // where a file stands for the port. The folder's file system compares
    // names as the platform's port names compare (exactly here, without
    // regard to case where COM names are case-insensitive).
    const QString dir = portDirectory();
    if (!dir.isEmpty() && isPlainEntryName(name)) {
        // exists() follows a link: a link whose target is gone is no port.
        const QFileInfo entry(dir + QLatin1Char('/') + name);
        if (entry.exists() && !entry.isDir())
            return true;
    }
    return Platform::serialPortExists(name);
}

} // namespace PortCatalogue
