/*
 * Helpers behind the device-information records: field-by-field row equality, names for the six
 * module indices and for module bitmasks, one placeholder row per module carrying a shared status,
 * and a count of set module bits.
 */
#include "board/DeviceInfoRecords.h"

#include "link/DeviceVersion.h"

#include <QStringList>

bool FingerDeviceInfo::operator==(const FingerDeviceInfo &other) const
{
    return name == other.name && statusText == other.statusText && versionText == other.versionText
           && boardText == other.boardText && snText == other.snText && fcodeText == other.fcodeText
           && calibText == other.calibText && online == other.online;
}

namespace DeviceInfo {

QString moduleName(int index)
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"), QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕")};
    // An index outside 0..5, such as -1 or 6, falls back to the unknown name instead of reading
    // past the list.
    return index >= 0 && index < names.size() ? names.at(index) : QStringLiteral("未知");
}

QString joinModuleNames(quint32 mask)
{
    QStringList names;
    // Bits above bit 5 are ignored, so mask 0x45 gives the thumb and middle names. Mask 0 gives an
    // empty string.
    for (int i = 0; i < kModuleCount; ++i) {
        if (mask & (1u << i))
            names << moduleName(i);
    }
    return names.join(QStringLiteral("、"));
}

QString hex8Text(quint32 value)
{
    return VelmarixDevice::faultCodeText(value);
}

QList<FingerDeviceInfo> moduleRows(const QString &statusText)
{
    QList<FingerDeviceInfo> rows;
    for (int i = 0; i < kModuleCount; ++i) {
        FingerDeviceInfo row;
        row.name = moduleName(i);
        row.statusText = statusText;
        rows << row;
    }
    return rows;
}

int moduleCount(quint32 mask)
{
    int count = 0;
    for (int i = 0; i < kModuleCount; ++i)
        count += (mask >> i) & 1u;
    return count;
}

} // namespace DeviceInfo
