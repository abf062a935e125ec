#include "foundation/OutsideFileName.h"

#include "foundation/PrintableText.h"

#include <QRegularExpression>

namespace {

// An extension of at most this many bytes (its dot included) survives a cut.
constexpr int kKeptExtensionBytes = 32;

const QChar kMark = QLatin1Char('_');

bool refusedCharacter(const QString &name, qsizetype i)
{
    const QChar c = name.at(i);
    if (c.isHighSurrogate())
        return i + 1 >= name.size() || !name.at(i + 1).isLowSurrogate();
    if (c.isLowSurrogate())
        return i == 0 || !name.at(i - 1).isHighSurrogate();
    return isEscapedCharacter(c) || QStringLiteral("\\/:*?\"<>|").contains(c);
}

int utf8Bytes(char16_t u)
{
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

// The longest beginning of text of at most most bytes in UTF-8, a surrogate
// pair kept whole (the text holds no lone half any more).
QString cutToBytes(const QString &text, int most)
{
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair = text.at(i).isHighSurrogate();
        const int n = pair ? 4 : utf8Bytes(text.at(i).unicode());
        if (bytes + n > most)
            break;
        bytes += n;
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

int utf8Size(const QString &text)
{
    return int(text.toUtf8().size());
}

// A leading dot (a hidden file) and a trailing dot or blank (which Windows
// drops) replaced.
void markEnds(QString &name)
{
    if (name.startsWith(QLatin1Char('.')))
        name[0] = kMark;
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name[name.size() - 1] = kMark;
}

} // namespace

QString safeFileName(const QString &name)
{
    QString safe = name.trimmed();
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        return QString();
    for (qsizetype i = 0; i < safe.size(); ++i) {
        if (refusedCharacter(safe, i))
            safe[i] = kMark;
    }
    markEnds(safe);

    // Windows reads the stem before the first dot, blanks after it dropped.
    static const QRegularExpression device(
        QStringLiteral("^(con|prn|aux|nul|conin\\$|conout\\$|(com|lpt)[0-9\\x{00b9}\\x{00b2}\\x{00b3}])( *(\\..*)?)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch isDevice = device.match(safe);
    if (isDevice.hasMatch())
        safe = isDevice.captured(1) + kMark + isDevice.captured(3);

    if (utf8Size(safe) > kMostFileNameBytes) {
        const qsizetype dot = safe.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot > 0 ? safe.mid(dot) : QString();
        const int extensionBytes = utf8Size(extension);
        if (!extension.isEmpty() && extensionBytes <= kKeptExtensionBytes)
            safe = cutToBytes(safe.left(dot), kMostFileNameBytes - extensionBytes) + extension;
        else
            safe = cutToBytes(safe, kMostFileNameBytes).trimmed();
        markEnds(safe);
    }
    return safe;
}

bool isSafeFileName(const QString &name)
{
    return !name.isEmpty() && safeFileName(name) == name;
}
