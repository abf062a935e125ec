/*
 * Turns the board's replies into the texts and masks shown on the device-information page, and
 * every function here maps input values or bytes straight to strings or masks. The main board's
 * version record becomes board texts and one row per module; the wireless chip's AT replies become
 * version, role, type, channel and name; the flash-refresh acknowledgement becomes stage, failure
 * and success lines. The AT parsers walk every match in the buffer and let the last one decide, so
 * an earlier echo or repeated answer is overridden.
 */
#include "board/DeviceInfoCodec.h"

#include "link/DeviceVersion.h"
#include "link/NrfRoleCodes.h"

#include <QRegularExpression>

namespace DeviceInfo {

namespace {

constexpr int kSnChangedFirstBit = 16; // main fault code: bit 16 + i, module i's serial number changed
constexpr int kMainFaultIndex = 6;     // fcodes[6] is the main board's own
constexpr quint32 kNoBootLoaderVersion = 0xFFFFFFFFu;

// Latin-1 maps each byte to one code point, so no byte is dropped or replaced.
QString latin1(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

} // namespace

BoardFamily boardFamily(const QString &boardText)
{
    // Case-insensitive prefix test after trimming: " q9-x" gives Q9, and anything starting with
    // neither Q9 nor N3 gives Other.
    const QString t = boardText.trimmed();
    if (t.startsWith(QLatin1String("Q9"), Qt::CaseInsensitive))
        return BoardFamily::Q9;
    if (t.startsWith(QLatin1String("N3"), Qt::CaseInsensitive))
        return BoardFamily::N3;
    return BoardFamily::Other;
}

quint8 changedModuleMask(quint32 mainFaultCode, const quint8 *calibrated)
{
    quint8 mask = 0;
    // Bit i of the mask is set when fault bit 16 + i is set and module i is calibrated. With all
    // modules calibrated, fault 0x00050000 (bits 16 and 18) gives mask 0b101 = 5. calibrated must
    // hold kModuleCount entries.
    for (int i = 0; i < kModuleCount; ++i) {
        if ((mainFaultCode & (1u << (kSnChangedFirstBit + i))) && calibrated[i] != 0)
            mask |= quint8(1u << i);
    }
    return mask;
}

void applyMainBoardVersion(const VelmarixDevice::DeviceVersionInfo &info, DeviceInfoQueryResult *result)
{
    using VelmarixDevice::chipSerialText;
    result->hc32VersionText = info.versionText();
    // 0 and kNoBootLoaderVersion both leave the boot-loader text empty; any other value is written
    // in decimal.
    result->hc32BlVersionText = (info.blVersion == 0 || info.blVersion == kNoBootLoaderVersion)
                                    ? QString()
                                    : QString::number(info.blVersion);
    result->hc32BoardText = info.boardText;
    // The serial text sent by the board wins; only when it is empty is the text formed from the
    // main chip's serial, upper-cased.
    result->hc32SnText = !info.serialText.isEmpty() ? latin1(info.serialText)
                                                    : chipSerialText(info.mainChipSerial).toUpper();
    // Any other fields of result keep what they already held.
    if (!info.isAggregate)
        return;

    result->hc32PnText = latin1(info.partNumberText).trimmed();
    // Hand type 0 is left, 1 is right, and anything else leaves the text empty.
    result->hc32HandText = info.handType == 0   ? QStringLiteral("左手")
                           : info.handType == 1 ? QStringLiteral("右手")
                                                : QString();
    // Only the main board's own fault code feeds the changed mask; each module's code goes into
    // its own row.
    const quint32 mainFault = info.fcodes[kMainFaultIndex];
    result->hc32FcodeText = hex8Text(mainFault);
    result->changedMask = changedModuleMask(mainFault, info.calibrated.data());
    result->changedText = joinModuleNames(result->changedMask);

    result->fingers = moduleRows(QString());
    for (int i = 0; i < kModuleCount; ++i) {
        const auto k = size_t(i);
        const VelmarixDevice::ChipSerial &serial = info.chipSerials[k];
        // A serial counts as present when any of its first three elements is non-zero.
        const bool hasSerial = serial[0] != 0 || serial[1] != 0 || serial[2] != 0;
        FingerDeviceInfo &row = result->fingers[i];
        // A module is online when it reports a version or a serial, so version 0 with a non-zero
        // serial is online with an empty version text.
        row.online = info.moduleVersions[k] != 0 || hasSerial;
        row.versionText = info.moduleVersions[k] != 0 ? QString::number(info.moduleVersions[k]) : QString();
        row.boardText = VelmarixDevice::moduleCodeText(info.moduleCodes[k]).trimmed();
        row.snText = hasSerial ? chipSerialText(serial).toUpper() : QString();
        row.fcodeText = hex8Text(info.fcodes[k]);
        row.calibText = info.calibrated[k] != 0 ? QStringLiteral("已标定") : QStringLiteral("未标定");
        row.statusText = row.online ? QStringLiteral("online") : QStringLiteral("offline");
    }
}

bool parseVerRoleReply(const QByteArray &bytes, QString *version, QString *role, QString *channel)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\+VER:\\s*(\\S+)\\s+(\\S+)\\s+ROLE=([A-Za-z])\\s+CH=(\\d+)"));
    // Only the last match is kept, so a later answer in the same bytes overrides an earlier one.
    QRegularExpressionMatch last;
    for (auto it = pattern.globalMatch(latin1(bytes)); it.hasNext();)
        last = it.next();
    if (!last.hasMatch())
        return false;
    // The role is trimmed and upper-cased both for the output and for choosing the channel's
    // pairing text.
    const QString roleText = last.captured(3).trimmed().toUpper();
    if (version)
        *version = last.captured(1).trimmed();
    if (role)
        *role = roleText;
    if (channel)
        *channel = pairingChannelText(roleText, last.captured(4));
    return true;
}

bool parseVerReply(const QByteArray &bytes, QString *version, QString *deviceType, QString *channel)
{
    static const QRegularExpression spaced(QStringLiteral("\\+VER:\\s*(\\S+)\\s+(\\S+)\\s+(\\d+)"));
    static const QRegularExpression commas(
        QStringLiteral("\\+VER:\\s*([^,\\r\\n]+)\\s*,\\s*([^,\\r\\n]+)\\s*,\\s*channel\\s*=\\s*(\\d+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bare(QStringLiteral("\\+VER:\\s*([^\\r\\n]+)"));

    // The three forms run in order, and later forms override earlier values: a spaced match fills
    // version, type and channel; a comma match replaces all three, type first; a bare match fills
    // the version only when neither gave one. For "+VER: A_Left_Glove,1.2,channel=5" the spaced
    // form finds nothing, and the comma form gives type "A_Left_Glove", version "1.2" and channel
    // "5".
    const QString text = latin1(bytes);
    QString v, type, ch;
    for (auto it = spaced.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        v = m.captured(1).trimmed();
        type = m.captured(2).trimmed();
        ch = m.captured(3).trimmed();
    }
    for (auto it = commas.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        type = m.captured(1).trimmed();
        v = m.captured(2).trimmed();
        ch = m.captured(3).trimmed();
    }
    for (auto it = bare.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (v.isEmpty())
            v = m.captured(1).trimmed();
    }
    if (v.isEmpty())
        return false;
    if (version)
        *version = v;
    // The type is classified only when one was found. Otherwise the output, like the channel, is
    // set empty rather than left untouched.
    if (deviceType)
        *deviceType = type.isEmpty() ? QString() : classifyDeviceType(type);
    if (channel)
        *channel = ch;
    return true;
}

bool parseNameReply(const QByteArray &bytes, QString *name)
{
    static const QRegularExpression pattern(QStringLiteral("AT\\+NAME=([^\\r\\n]+)"));
    QRegularExpressionMatch last;
    // Decoded as UTF-8, unlike the version replies, so a name written in UTF-8 keeps its
    // characters.
    for (auto it = pattern.globalMatch(QString::fromUtf8(bytes)); it.hasNext();)
        last = it.next();
    if (!last.hasMatch())
        return false;
    const QString found = last.captured(1).trimmed();
    // A name made only of blanks fails just like no match.
    if (found.isEmpty())
        return false;
    if (name)
        *name = found;
    return true;
}

QString classifyDeviceType(const QString &text)
{
    struct Rule
    {
        const char *prefix;
        const char *word;
        const char *result;
    };
    static const Rule rules[] = {
        {"A_Left_Glove", "left glove", "左手套"},
        {"B_Right_Glove", "right glove", "右手套"},
        {"C_Left_Receiver", "left receiver", "左手接收器"},
        {"D_Right_Receiver", "right receiver", "右手接收器"},
    };
    const QString t = text.trimmed();
    // Rules are tried in table order. A prefix matches case-insensitively at the start, and a word
    // only as the whole trimmed text, so "b_right_glove_x" gives the right-glove text while "right
    // glove 2" comes back unchanged.
    for (const Rule &rule : rules) {
        if (t.startsWith(QLatin1String(rule.prefix), Qt::CaseInsensitive)
            || t.compare(QLatin1String(rule.word), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(rule.result);
    }
    return t;
}

QString reimportStageText(quint32 stage)
{
    switch (stage) {
    case 1:
        return QStringLiteral("读取460参数");
    case 2:
        return QStringLiteral("写入4A0 Flash");
    case 3:
        return QStringLiteral("保存记录头");
    default:
        return QStringLiteral("未知阶段");
    }
}

QString reimportFailureText(const Hc32Param::FlashRefreshAck &last)
{
    // The remaining mask is cut to kModuleBits and written as upper-case hexadecimal without
    // padding, so a masked value of 44 shows as "2C".
    return QStringLiteral("重新导入失败，模块 %1，阶段 %2，错误码 %3，内部状态 %4，重试 %5 次，剩余0x%6")
        .arg(joinModuleNames(last.failedMask()), reimportStageText(last.stage()), QString::number(last.status),
             QString::number(last.internalState()), QString::number(last.retryCount()),
             QString::number(last.remainingMask & kModuleBits, 16).toUpper());
}

QString reimportSuccessText(bool upToDate, quint8 noCalibrationMask, quint8 importedMask, bool restartSent)
{
    // upToDate overrides every other argument. Otherwise the count is the number of modules in
    // importedMask, and the partial-calibration wording is chosen when noCalibrationMask has any
    // bit set.
    if (upToDate)
        return QStringLiteral("4A0本地参数已是最新，无需重复导入");
    const QString restart = restartSent ? QStringLiteral("已发送软重启") : QStringLiteral("软重启发送失败");
    const QString count = QString::number(moduleCount(importedMask));
    if (noCalibrationMask != 0)
        return QStringLiteral("参数导入成功，部分模块没有标定参数，%1，共导入%2条").arg(restart, count);
    return QStringLiteral("参数导入成功，%1，共导入%2条").arg(restart, count);
}

} // namespace DeviceInfo
