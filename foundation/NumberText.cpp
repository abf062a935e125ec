/*
 * Every parser trims the text, picks a base and a start position, and then calls readDigits.
 * readDigits must consume every remaining character and checks for overflow against largest before
 * each step, so an out-of-range value is refused rather than wrapped.
 */
#include "foundation/NumberText.h"

#include <cmath>
#include <limits>

namespace {

// At least three characters are required, so "0x" alone is not a prefix. It then takes the octal
// path, where the 'x' makes the text no number.
bool hasHexPrefix(const QString &text)
{
    return text.size() > 2 && text.at(0) == QLatin1Char('0') &&
           (text.at(1) == QLatin1Char('x') || text.at(1) == QLatin1Char('X'));
}

// The digits of text from at to its end in base (8, 10 or 16), at least one,
// as a value no larger than largest.
std::optional<quint64> readDigits(const QString &text, qsizetype at, int base, quint64 largest)
{
    if (at >= text.size())
        return std::nullopt;
    quint64 value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text.at(at).unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = 10 + (c - u'a');
        else if (c >= u'A' && c <= u'F')
            digit = 10 + (c - u'A');
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // Overflow is checked before the multiplication. With largest 255 and base 10, value 25
        // and digit 6 give (255-6)/10 = 24, and 25 > 24 rejects 256.
        if (value > (largest - quint64(digit)) / quint64(base))
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    return value;
}

} // namespace

std::optional<quint64> readCStyleUnsigned(const QString &text, quint64 largest)
{
    const QString trimmed = text.trimmed();
    if (hasHexPrefix(trimmed))
        return readDigits(trimmed, 2, 16, largest);
    // "0" alone stays decimal, while "010" is octal and gives 8.
    if (trimmed.size() > 1 && trimmed.at(0) == QLatin1Char('0'))
        return readDigits(trimmed, 1, 8, largest);
    return readDigits(trimmed, 0, 10, largest);
}

std::optional<quint64> readPlainHex(const QString &text, quint64 largest, HexPrefix prefix)
{
    const QString trimmed = text.trimmed();
    const bool prefixed = prefix == HexPrefix::Allowed && hasHexPrefix(trimmed);
    return readDigits(trimmed, prefixed ? 2 : 0, 16, largest);
}

std::optional<double> readFiniteNumber(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

int readBaudRate(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Only a leading '+' is skipped, so "-1" fails in readDigits and the function returns 0.
    const qsizetype at = trimmed.startsWith(QLatin1Char('+')) ? 1 : 0;
    const std::optional<quint64> value = readDigits(trimmed, at, 10, quint64(std::numeric_limits<int>::max()));
    return value ? int(*value) : 0;
}
