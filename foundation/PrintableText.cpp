/*
 * Makes outside text fit for one log, report or CSV line: boundedText cuts it,
 * escapeControlCharacters writes out each character isEscapedCharacter picks, and printableLine
 * does both in that order. csvOutsideText builds on printableLine, and
 * escapeControlCharactersPerLine escapes lines while keeping their line feeds.
 */
#include "foundation/PrintableText.h"

#include <QStringList>

bool isControlCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

bool isEscapedCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return isControlCharacter(c) || u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E)
        || (u >= 0x2066 && u <= 0x2069);
}

namespace {

QString hexDigits(char16_t c, int width)
{
    return QStringLiteral("%1").arg(uint(c), width, 16, QLatin1Char('0')).toUpper();
}

} // namespace

QString escapeControlCharacters(const QString &text)
{
    qsizetype first = 0;
    // Text with nothing to escape comes back as it is, without building a new string.
    while (first < text.size() && !isEscapedCharacter(text.at(first)))
        ++first;
    if (first == text.size())
        return text;

    QString out = text.left(first);
    out.reserve(text.size() + 8);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isEscapedCharacter(QChar(c))) {
            out += QChar(c);
            continue;
        }
        switch (c) {
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            if (c > 0xFF)
                out += QLatin1String("\\u") + hexDigits(c, 4);
            else
                out += QLatin1String("\\x") + hexDigits(c, 2);
        }
    }
    return out;
}

QString cutMarker(qsizetype wholeLength)
{
    return QStringLiteral(" …[已截断，共 %1 个字符]").arg(wholeLength);
}

QString boundedText(const QString &text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // A negative maxChars keeps nothing. When the cut would fall inside a surrogate pair, one less
    // is kept: maxChars 3 with a pair at 2 and 3 keeps 2.
    qsizetype keep = qMax(maxChars, 0);
    if (keep > 0 && text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;
    return text.left(keep) + cutMarker(text.size());
}

QString printableLine(const QString &text, int maxChars)
{
    // The cut counts characters before escaping, so each escape can make the line up to five
    // characters longer than maxChars.
    return escapeControlCharacters(boundedText(text, maxChars));
}

QString csvOutsideText(const QString &text)
{
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    const QString cell = printableLine(text);
    // The raw first character is tested, since the cell's leading tab or carriage return is
    // already escaped.
    return !text.isEmpty() && formulaStarts.contains(text.at(0)) ? QLatin1Char('\'') + cell : cell;
}

QString escapeControlCharactersPerLine(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = escapeControlCharacters(line);
    return lines.join(QLatin1Char('\n'));
}
