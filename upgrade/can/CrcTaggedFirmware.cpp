#include "upgrade/can/CrcTaggedFirmware.h"

#include <QRegularExpression>

CrcTag readCrcTag(const QString &fileName, quint32 *crc, QString *digits)
{
    static const QRegularExpression tag(QStringLiteral("#CRC(\\d+)(?=\\.firmware$)"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = tag.match(fileName);
    if (!match.hasMatch())
        return CrcTag::Missing;
    const QString captured = match.captured(1);
    if (digits)
        *digits = captured;
    bool ok = false;
    const qulonglong value = captured.toULongLong(&ok, 10);
    if (!ok || value > 0xFFFFFFFFull)
        return CrcTag::Invalid;
    *crc = quint32(value);
    return CrcTag::Found;
}

QString firmwareTooLargeText(const QString &what, qint64 size)
{
    return QStringLiteral("%1文件过大（%2 字节），最多 %3 字节").arg(what).arg(size).arg(kLargestCrcTaggedFirmwareSize);
}

QString firmwareWordAlignmentText()
{
    return QStringLiteral("固件分包大小必须保持 %1 字节对齐").arg(kFirmwareWordBytes);
}
