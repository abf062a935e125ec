/*
 * Reads the update server's JSON manifest into an UpdateManifest and holds the rules its fields
 * must meet before an installer is used. parse fills every field it can and keeps the raw bytes in
 * document. Only then does it report Incomplete when the version, the 64-digit hash, the installer
 * name or the silent arguments break a rule, so the caller still sees what came. Release notes are
 * gathered from several keys in a fixed order and later cut and wrapped for display. The helpers
 * compare versions numerically, reduce a hash to hex digits and split an argument line.
 */
#include "update/UpdateManifest.h"

#include "foundation/OutsideFileName.h"
#include "foundation/PrintableText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

// Compares every field that decides which installer is fetched and how it runs, but not the notes
// or the raw document; manifests that differ only in their notes name the same installer.
bool UpdateManifest::sameInstaller(const UpdateManifest &other) const
{
    return version == other.version && installer == other.installer && sha256 == other.sha256
        && silentArgs == other.silentArgs && size == other.size;
}

namespace UpdateManifestRules {

namespace {

// Returned when no key yields notes, so parsed notes are never empty.
const QString kNoNotes = QStringLiteral("未填写更新内容");

// The text of one release-notes value; empty when it gives none.
QString notesText(const QJsonValue &value)
{
    // A string is trimmed. An array gives one bulleted line per non-empty element, and an object
    // gives "• name: text" lines sorted by key: {"b":"y","a":"x"} gives "• a: x\n• b: y".
    // Non-string elements and other types give nothing.
    if (value.isString())
        return value.toString().trimmed();
    QStringList lines;
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array) {
            const QString text = element.toString().trimmed();
            if (!text.isEmpty())
                lines << QStringLiteral("• ") + text;
        }
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QStringList names = object.keys();
        std::sort(names.begin(), names.end());
        for (const QString &name : names) {
            const QString text = object.value(name).toString().trimmed();
            if (!text.isEmpty())
                lines << QStringLiteral("• %1: %2").arg(name, text);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString releaseNotesOf(const QJsonObject &object)
{
    // The first key with non-empty text wins, so an empty "releaseNotes" falls through to
    // "changelog". The non-Latin key is tried last, then kNoNotes.
    static const char *const keys[] = {"releaseNotes", "changelog", "changes", "notes", "description"};
    for (const char *key : keys) {
        const QString text = notesText(object.value(QLatin1String(key)));
        if (!text.isEmpty())
            return text;
    }
    const QString text = notesText(object.value(QStringLiteral("更新内容")));
    return text.isEmpty() ? kNoNotes : text;
}

// A JSON number truncated toward zero; -1 (no size) for anything else or a
// number no 64-bit size can hold.
int64_t sizeOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return -1;
    const double number = std::trunc(value.toDouble());
    // 9.0e18 lies below the int64 maximum of about 9.22e18, so the cast cannot overflow. 1234.9
    // gives 1234, and the string "1234" gives -1.
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e18)
        return -1;
    return static_cast<int64_t>(number);
}

} // namespace

ParseError parse(const QByteArray &body, UpdateManifest *manifest, QString *detail)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A top-level array or scalar also counts as InvalidJson; detail then holds the parser's text
    // even though the parse itself succeeded.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        if (detail)
            *detail = error.errorString();
        return ParseError::InvalidJson;
    }
    const QJsonObject object = document.object();
    UpdateManifest parsed;
    parsed.version = object.value(QStringLiteral("version")).toString().trimmed();
    parsed.installer = object.value(QStringLiteral("installer")).toString().trimmed();
    // The hash is reduced to hex digits before its length is tested, so separators or stray
    // characters in the server's value vanish rather than fail.
    parsed.sha256 = normalizeSha256(object.value(QStringLiteral("sha256")).toString());
    const QJsonValue silentArgs = object.value(QStringLiteral("silentArgs"));
    // A non-string silentArgs leaves the field empty, which passes the control-character test.
    if (silentArgs.isString())
        parsed.silentArgs = silentArgs.toString();
    parsed.releaseNotes = releaseNotesOf(object);
    parsed.size = sizeOf(object.value(QStringLiteral("size")));
    parsed.document = body;
    // The manifest is handed out before validation, so an Incomplete result still carries what was
    // read.
    if (manifest)
        *manifest = parsed;

    if (parsed.version.isEmpty() || parsed.sha256.size() != 64 || !isInstallerFileName(parsed.installer)
        || !isSilentArgumentText(parsed.silentArgs))
        return ParseError::Incomplete;
    return ParseError::None;
}

QString updateLogFileName()
{
    return QStringLiteral("update.log");
}

bool isInstallerFileName(const QString &name)
{
    // The one rule for a file name from outside, refused rather than made
    // safe: a name it would change is no installer's.
    if (!isSafeFileName(name))
        return false;
    // Two dots anywhere: a name that reads as a step up a path is never an
    // installer's, whatever else it holds.
    if (name.contains(QLatin1String("..")))
        return false;
    // The brackets that the PowerShell command starting the installer would
    // read as a wildcard range.
    if (name.contains(QLatin1Char('[')) || name.contains(QLatin1Char(']')))
        return false;
    // The update log lies beside the installers; file names compare without
    // regard to case on Windows.
    return name.compare(updateLogFileName(), Qt::CaseInsensitive) != 0;
}

bool isSilentArgumentText(const QString &text)
{
    // Any character that isControlCharacter flags fails the whole text; empty text passes.
    return std::none_of(text.cbegin(), text.cend(), isControlCharacter);
}

QString shownVersion(const QString &version)
{
    return boundedText(version, kShownVersionChars);
}

// Each line longer than kShownNotesLineChars breaks at the last blank between half that length and
// that length, and the blank is dropped. With no blank there, the line is cut hard at the limit,
// one character earlier when the cut would split a surrogate pair. The last marker.size()
// characters are set aside before wrapping and appended after.
QString shownReleaseNotes(const QString &notes)
{
    // The lines of what is kept are broken; the cut marker follows them whole.
    const QString cut = boundedText(notes, kShownNotesChars);
    const QString marker = notes.size() > kShownNotesChars ? cutMarker(notes.size()) : QString();
    QStringList lines;
    for (QStringView line : QStringView(cut).chopped(marker.size()).split(QLatin1Char('\n'))) {
        while (line.size() > kShownNotesLineChars) {
            qsizetype at = kShownNotesLineChars;
            qsizetype blank = at;
            // The search starts at index kShownNotesLineChars, the first character past the limit,
            // so a blank there breaks the line at exactly the limit.
            while (blank > kShownNotesLineChars / 2 && !line.at(blank).isSpace())
                --blank;
            if (line.at(blank).isSpace()) {
                lines << line.left(blank).toString();
                line = line.mid(blank + 1);
                continue;
            }
            if (line.at(at - 1).isHighSurrogate() && line.at(at).isLowSurrogate())
                --at; // a pair is not split
            lines << line.left(at).toString();
            line = line.mid(at);
        }
        lines << line.toString();
    }
    return lines.join(QLatin1Char('\n')) + marker;
}

QString normalizeSha256(const QString &text)
{
    // Lower-cases and keeps only 0-9 and a-f: " AB cd-12 " gives "abcd12". The length is not
    // checked here.
    const QString lower = text.trimmed().toLower();
    QString hex;
    hex.reserve(lower.size());
    for (const QChar c : lower) {
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            hex.append(c);
    }
    return hex;
}

int compareVersions(const QString &a, const QString &b)
{
    // Runs of digits are compared as numbers from left to right, with missing parts as 0. "1.10"
    // is newer than "1.9", "1.2" equals "1.2.0", and "v1.2-beta" equals "1.2", since letters only
    // separate. A run too large for 64 bits counts as 0.
    static const QRegularExpression separators(QStringLiteral("[^0-9]+"));
    const QStringList left = a.split(separators, Qt::SkipEmptyParts);
    const QStringList right = b.split(separators, Qt::SkipEmptyParts);
    const auto part = [](const QStringList &parts, qsizetype i) -> qulonglong {
        if (i >= parts.size())
            return 0;
        bool ok = false;
        const qulonglong value = parts.at(i).toULongLong(&ok);
        return ok ? value : 0;
    };
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qulonglong l = part(left, i);
        const qulonglong r = part(right, i);
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

QStringList splitArguments(const QString &text)
{
    // Splits on blanks outside double quotes; quotes only toggle that mode, are dropped, and have
    // no escape. /S /D="C:\A B" gives "/S" and "/D=C:\A B", an empty "" yields no argument, and an
    // unclosed quote runs to the end.
    QStringList arguments;
    QString current;
    bool quoted = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (c.isSpace() && !quoted) {
            if (!current.isEmpty())
                arguments << current;
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        arguments << current;
    return arguments;
}

} // namespace UpdateManifestRules
