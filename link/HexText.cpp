/*
 * Formats bytes as blank-separated hex pairs, optionally cut short with a trailing mark.
 */
#include "link/HexText.h"

QString hexPairs(const QByteArray &bytes, int maxBytes, const QString &moreMark, HexCase letters)
{
    // Five bytes with maxBytes 3 give "01 02 03" plus moreMark; maxBytes 0 on non-empty bytes
    // leaves only the mark.
    const bool cut = maxBytes >= 0 && bytes.size() > maxBytes;
    const QByteArray shown = cut ? bytes.left(maxBytes) : bytes;
    QByteArray hex = shown.toHex(' ');
    if (letters == HexCase::Upper)
        hex = hex.toUpper();
    QString text = QString::fromLatin1(hex);
    if (cut)
        text += moreMark;
    return text;
}
