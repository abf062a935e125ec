#include "foundation/NumberText.h"

#include <cmath>
#include <limits>

std::optional<quint64> readCStyleUnsigned(const QString &text, quint64 largest)
{
    const QString trimmed = text.trimmed();
    int base = 10;
    qsizetype at = 0;
    if (trimmed.size() > 2 && trimmed.at(0) == QLatin1Char('0') &&
        (trimmed.at(1) == QLatin1Char('x') || trimmed.at(1) == QLatin1Char('X'))) {
        base = 16;
        at = 2;
    } else if (trimmed.size() > 1 && trimmed.at(0) == QLatin1Char('0')) {
        base = 8;
        at = 1;
    }
    if (at >= trimmed.size())
        return std::nullopt;
    quint64 value = 0;
    for (; at < trimmed.size(); ++at) {
        const char16_t c = trimmed.at(at).unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = 10 + (c - u'a');
        else if (c >= u'A' && c <= u'F')
            digit = 10 + (c - u'A');
        if (digit < 0 || digit >= base)
            return std::nullopt;
        if (value > (largest - quint64(digit)) / quint64(base))
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    return value;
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
    QStringView digits = QStringView(text).trimmed();
    if (digits.startsWith(QLatin1Char('+')))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return 0;
    constexpr qint64 kLargest = std::numeric_limits<int>::max();
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
        value = value * 10 + (c.unicode() - u'0');
        if (value > kLargest)
            return 0;
    }
    return int(value);
}
