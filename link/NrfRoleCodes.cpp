/*
 * Checks channel ranges and maps free-form role text to role codes, labels and channels.
 * normalizeRoleCode reads both letters and Chinese names, while roleCodeFromField reads only the
 * NONE prefix or the first character. The channel helpers build on normalizeRoleCode, so only a
 * right arm, B, is shifted by the offset, and it is shifted in both directions.
 */
#include "link/NrfRoleCodes.h"

namespace NrfRole {

bool isValidPairingChannel(int channel)
{
    // Odd numbers fail even inside the range: 3 is refused and 4 accepted; 92 is refused as above
    // 90.
    return channel % 2 == 0 && channel >= kMinPairingChannel && channel <= kMaxPairingChannel;
}

bool isValidAirChannel(int channel)
{
    return channel >= kMinAirChannel && channel <= kMaxAirChannel;
}

} // namespace NrfRole

QString normalizeRoleCode(const QString &text)
{
    const QString t = text.trimmed().toUpper();
    // Receiver names are tested before the bare hand names because "右手接收" contains "右手"; otherwise
    // a right receiver would come out as B. Letters are tested on the upper-cased text, so "d1"
    // gives D.
    if (t.contains(QStringLiteral("右手接收")) || t.startsWith(QLatin1Char('D')))
        return QStringLiteral("D");
    if (t.contains(QStringLiteral("右手")) || t.startsWith(QLatin1Char('B')))
        return QStringLiteral("B");
    if (t.contains(QStringLiteral("左手接收")) || t.startsWith(QLatin1Char('C')))
        return QStringLiteral("C");
    if (t.contains(QStringLiteral("左手")) || t.startsWith(QLatin1Char('A')))
        return QStringLiteral("A");
    // Reached only when no earlier rule matched; "NONE" begins with N, so no letter test catches
    // it.
    if (t.startsWith(QStringLiteral("NONE")))
        return QStringLiteral("NONE");
    return QString();
}

bool isRightHandRole(const QString &text)
{
    const QString code = normalizeRoleCode(text);
    return code == QLatin1String("B") || code == QLatin1String("D");
}

QString roleCodeFromField(const QString &text)
{
    const QString t = text.trimmed().toUpper();
    if (t.startsWith(QStringLiteral("NONE")))
        return QStringLiteral("NONE");
    // The first character alone decides: "Bx" gives B, and "右手" gives empty because its first
    // character lies outside A..D.
    if (!t.isEmpty() && t.at(0) >= QLatin1Char('A') && t.at(0) <= QLatin1Char('D'))
        return QString(t.at(0));
    return QString();
}

QChar roleLetterFromTarget(const QString &text)
{
    const QString code = roleCodeFromField(text);
    // "NONE" has four characters, so it yields the null character, the same as an empty code.
    return code.size() == 1 ? code.at(0) : QChar();
}

QString roleLabel(const QString &text)
{
    const QString code = roleCodeFromField(text);
    if (code == QLatin1String("A"))
        return QStringLiteral("左手手臂");
    if (code == QLatin1String("B"))
        return QStringLiteral("右手手臂");
    if (code == QLatin1String("C"))
        return QStringLiteral("左手接收器");
    if (code == QLatin1String("D"))
        return QStringLiteral("右手接收器");
    if (code == QLatin1String("NONE"))
        return QStringLiteral("未授权");
    return QString();
}

int airChannelFor(const QString &role, int pairingChannel)
{
    // Role "右手" at pairing channel 40 gives air channel 49; a right receiver, D, at 40 stays at
    // 40.
    return normalizeRoleCode(role) == QLatin1String("B") ? pairingChannel + NrfRole::kRightArmOffset
                                                         : pairingChannel;
}

QString pairingChannelText(const QString &role, const QString &channelText)
{
    const QString trimmed = channelText.trimmed();
    bool ok = false;
    const int value = trimmed.toInt(&ok, 10);
    // Text such as "" or "12a" fails the decimal parse and comes back trimmed, not converted.
    if (!ok)
        return trimmed;
    // The inverse of airChannelFor: only a right arm stores its channel 9
    // higher. A right receiver is written the pairing channel itself, so what
    // it reports back is shown as it stands.
    const bool shift = normalizeRoleCode(role) == QLatin1String("B") && value >= NrfRole::kRightArmOffset;
    // The lower bound keeps results non-negative: a right arm reporting 49 shows 40, while one
    // reporting 5 shows 5.
    return QString::number(shift ? value - NrfRole::kRightArmOffset : value);
}
