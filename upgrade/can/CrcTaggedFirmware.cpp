/*
 * Checks firmware files named with their CRC by name and size alone, and builds the refusal texts
 * for such files. readCrcTag pulls the decimal tag from the name; inspectCrcTaggedFirmware runs
 * its checks in order, stops at the first failure and fills the record only when all pass.
 */
#include "upgrade/can/CrcTaggedFirmware.h"

#include "foundation/UserFiles.h"

#include <QFileInfo>
#include <QRegularExpression>

CrcTag readCrcTag(const QString &fileName, quint32 *crc, QString *digits)
{
    // Example: "app#crc123.FIRMWARE" captures 123; a tag that is not right before the final
    // ".firmware" is Missing.
    static const QRegularExpression tag(QStringLiteral("#CRC(\\d+)(?=\\.firmware$)"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = tag.match(fileName);
    if (!match.hasMatch())
        return CrcTag::Missing;
    const QString captured = match.captured(1);
    // The digits are handed back even when they then prove Invalid.
    if (digits)
        *digits = captured;
    bool ok = false;
    const qulonglong value = captured.toULongLong(&ok, 10);
    // "4294967296" is one past 32 bits and is Invalid; digits too long for toULongLong fail ok and
    // are Invalid too.
    if (!ok || value > 0xFFFFFFFFull)
        return CrcTag::Invalid;
    *crc = quint32(value);
    return CrcTag::Found;
}

QString firmwareTooLargeText(const QString &what, qint64 size)
{
    return QStringLiteral("%1文件过大（%2 字节），最多 %3 字节")
        .arg(what, QString::number(size), QString::number(kLargestCrcTaggedFirmwareSize));
}

QString firmwareWordAlignmentText()
{
    return QStringLiteral("固件分包大小必须保持 %1 字节对齐").arg(kFirmwareWordBytes);
}

QString firmwareEndsEarlyText()
{
    return QStringLiteral("固件文件提前结束");
}

bool inspectCrcTaggedFirmware(const QString &path, CrcTaggedFirmware *firmware, QString *error)
{
    const QFileInfo info(path.trimmed());
    if (UserFiles::kindOf(info.filePath()) != UserFiles::Kind::Regular) {
        *error = QStringLiteral("固件文件不存在");
        return false;
    }
    // Checked before the tag, so a wrong extension is reported as such rather than as a missing
    // tag, which the pattern would also give.
    if (info.suffix().compare(QLatin1String("firmware"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("固件文件必须使用 .firmware 后缀");
        return false;
    }
    quint32 crc = 0;
    switch (readCrcTag(info.fileName(), &crc)) {
    case CrcTag::Missing:
        *error = QStringLiteral("固件文件名必须包含 #CRC<值>");
        return false;
    case CrcTag::Invalid:
        *error = QStringLiteral("固件文件 CRC 无效");
        return false;
    case CrcTag::Found:
        break;
    }
    // An empty image would have the node erased for nothing and the run
    // reported as done.
    if (info.size() < 1) {
        *error = QStringLiteral("固件文件为空");
        return false;
    }
    if (info.size() > kLargestCrcTaggedFirmwareSize) {
        *error = firmwareTooLargeText(QStringLiteral("固件"), info.size());
        return false;
    }
    // The node takes whole words: the last packet of such a file could never
    // be sent, after every node on the bus had left its application and the
    // target had been erased.
    if (info.size() % kFirmwareWordBytes != 0) {
        *error = firmwareWordAlignmentText();
        return false;
    }
    firmware->absoluteFilePath = info.absoluteFilePath();
    firmware->fileName = info.fileName();
    firmware->crc = crc;
    firmware->size = info.size();
    return true;
}
