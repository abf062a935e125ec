#pragma once
// The tests' own reading of boot-loader messages, shared by the CAN upgrade
// benches: the CRC-32 as the protocol defines it, the names of the host's
// command frames, and a list of message names that folds repeats.

#include <QString>
#include <QStringList>
#include <QByteArray>

namespace BootMessageNames {

// Reflected 0xEDB88320, bit by bit, no final XOR, start value from the caller.
inline quint32 crc32(quint32 crc, const QByteArray &bytes)
{
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

inline QString commandName(quint16 command)
{
    switch (command) {
    case 1: return QStringLiteral("version");
    case 33: return QStringLiteral("sync");
    case 35: return QStringLiteral("erase");
    case 41: return QStringLiteral("crc");
    case 48: return QStringLiteral("reboot");
    case 35003: return QStringLiteral("enter");
    default: return QStringLiteral("command%1").arg(command);
    }
}

// Appends unit, or counts it up as unit*n when the last one is the same.
inline void note(QStringList &units, const QString &unit)
{
    if (!units.isEmpty()) {
        QString &last = units.last();
        const int star = int(last.lastIndexOf(QLatin1Char('*')));
        const QString name = star > 0 ? last.left(star) : last;
        if (name == unit) {
            const int count = star > 0 ? last.mid(star + 1).toInt() : 1;
            last = QStringLiteral("%1*%2").arg(unit).arg(count + 1);
            return;
        }
    }
    units.append(unit);
}

} // namespace BootMessageNames
