#include "upgrade/serial/NrfAtReplies.h"

#include "link/Aa55FrameReader.h"
#include "link/CanTables.h"
#include "link/NrfRoleCodes.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QByteArray kVerMarker = QByteArrayLiteral("+VER:");

// A run of the chip's text holds at least this many visible characters.
constexpr int kLeastVisibleInText = 2;

bool isPrintable(char c)
{
    const auto b = quint8(c);
    return b >= 0x20 && b <= 0x7E;
}

bool canBeText(char c)
{
    return isPrintable(c) || c == '\t' || c == '\r' || c == '\n';
}

int visibleCount(const QByteArray &run)
{
    return int(std::count_if(run.cbegin(), run.cend(), [](char c) { return c > 0x20 && c <= 0x7E; }));
}

// The bytes after a "+VER:" up to the line end, trimmed, cut before the first
// byte that is not printable and trimmed again.
QString bareVersionAt(const QByteArray &bytes, int from)
{
    int end = from;
    while (end < bytes.size() && bytes.at(end) != '\r' && bytes.at(end) != '\n')
        ++end;
    QByteArray text = bytes.mid(from, end - from).trimmed();
    for (int i = 0; i < text.size(); ++i) {
        if (!isPrintable(text.at(i))) {
            text.truncate(i);
            break;
        }
    }
    return QString::fromLatin1(text.trimmed());
}

} // namespace

bool findVersionLine(const QByteArray &bytes, QString *version, bool *complete)
{
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (!line.startsWith(kVerMarker))
            continue;
        if (version)
            *version = QString::fromLatin1(line.mid(kVerMarker.size())).trimmed();
        if (complete)
            *complete = i + 1 < lines.size();
        return true;
    }
    if (complete)
        *complete = false;
    return false;
}

bool parseVerReply(const QByteArray &bytes, NrfVerReply *reply)
{
    static const QRegularExpression roleForm(
        QStringLiteral("\\+VER:\\s*(\\S+)\\s+(\\S+)\\s+ROLE=([A-Za-z]+)\\s+CH=(\\d+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression commaForm(
        QStringLiteral("\\+VER:\\s*([^,\\r\\n]+)\\s*,\\s*([^,\\r\\n]+)\\s*,\\s*channel\\s*=\\s*(\\d+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression channelInVersion(QStringLiteral("CH\\s*=\\s*(\\d+)|channel\\s*=\\s*(\\d+)"),
                                                     QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression roleInVersion(QStringLiteral("ROLE\\s*=\\s*([A-Za-z]+)"),
                                                  QRegularExpression::CaseInsensitiveOption);

    const QString text = QString::fromLatin1(bytes);
    NrfVerReply out;

    for (auto it = roleForm.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString role = m.captured(3).trimmed().toUpper();
        out.version = QStringLiteral("%1 %2 ROLE=%3 CH=%4")
                          .arg(m.captured(1).trimmed(), m.captured(2).trimmed(), role, m.captured(4).trimmed());
        out.role = role;
        out.channel = m.captured(4).trimmed();
    }

    for (auto it = commaForm.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out.version = QStringLiteral("%1,%2,channel=%3")
                          .arg(m.captured(1).trimmed(), m.captured(2).trimmed(), m.captured(3).trimmed());
        out.role = roleCodeFromField(m.captured(1));
        out.channel = m.captured(3).trimmed();
    }

    if (out.version.isEmpty()) {
        for (int at = bytes.indexOf(kVerMarker); at >= 0; at = bytes.indexOf(kVerMarker, at + 1)) {
            const QString candidate = bareVersionAt(bytes, at + kVerMarker.size());
            if (candidate.size() >= out.version.size())
                out.version = candidate;
        }
    }

    if (out.channel.isEmpty() && !out.version.isEmpty()) {
        const QRegularExpressionMatch ch = channelInVersion.match(out.version);
        if (ch.hasMatch())
            out.channel = ch.capturedLength(1) > 0 ? ch.captured(1) : ch.captured(2);
        const QRegularExpressionMatch role = roleInVersion.match(out.version);
        if (role.hasMatch())
            out.role = role.captured(1).trimmed().toUpper();
    }

    if (reply)
        *reply = out;
    return !out.version.isEmpty();
}

bool parseChannelReply(const QByteArray &bytes, QString *channel)
{
    NrfVerReply ver;
    if (parseVerReply(bytes, &ver) && !ver.channel.isEmpty()) {
        if (channel)
            *channel = ver.channel;
        return true;
    }

    static const QRegularExpression numberLine(QStringLiteral("(?:^|[\\r\\n])\\s*(\\d{1,3})\\s*(?:[\\r\\n]|$)"));
    QByteArray cleaned = bytes;
    for (char &c : cleaned) {
        if (c != '\r' && c != '\n' && !isPrintable(c))
            c = ' ';
    }
    QString found;
    for (auto it = numberLine.globalMatch(QString::fromLatin1(cleaned)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int value = m.captured(1).toInt();
        if (value >= 1 && value <= 100)
            found = m.captured(1);
    }
    if (found.isEmpty())
        return false;
    if (channel)
        *channel = found;
    return true;
}

QByteArray chipText(const QByteArray &bytes)
{
    if (std::all_of(bytes.cbegin(), bytes.cend(), canBeText))
        return bytes;

    // The bytes beside whole frames, one segment between two frames.
    Aa55FrameReader::Limits limits = kMainBoardStreamLimits;
    limits.keepResyncBytes = true;
    Aa55FrameReader reader(limits);
    reader.append(bytes);
    QList<QByteArray> segments;
    bool cutFrameAtEnd = false;
    for (;;) {
        if (reader.next(nullptr)) {
            segments << reader.takeResyncBytes();
            continue;
        }
        if (reader.bufferedBytes() == 0)
            break;
        // Waiting at a header whose frame runs past the end: the frame the
        // collection cut off, unless whole frames follow it (then it was
        // none, found inside a damaged frame or the one cut by the start).
        Aa55FrameReader rest(kMainBoardStreamLimits);
        rest.append(reader.pendingBytes().mid(1));
        rest.finish();
        if (!rest.next(nullptr)) {
            cutFrameAtEnd = true;
            break;
        }
        reader.passOverOne();
    }
    segments << reader.takeResyncBytes();

    // In a segment, bytes that cannot be text part it into runs. Only a run
    // that touches a frame or an end of the bytes can be the chip's: one
    // between two such bytes lies inside a damaged frame or inside the frame
    // cut by the start, and so does the first run of the first segment. A
    // run is the chip's when it holds a line end and two visible characters;
    // before a frame, when it ends with its line end (the last bytes of a
    // frame cut by the start or of a damaged one are seldom that).
    QByteArray text;
    const auto take = [&](QByteArray::const_iterator from, QByteArray::const_iterator to, bool frameAfter) {
        const QByteArray run(from, int(to - from));
        const bool endsLine = run.endsWith('\n') || run.endsWith('\r');
        if ((run.contains('\n') || run.contains('\r')) && (endsLine || !frameAfter)
            && visibleCount(run) >= kLeastVisibleInText)
            text += run;
    };
    for (int i = 0; i < segments.size(); ++i) {
        const QByteArray &segment = segments.at(i);
        const bool frameAfter = i + 1 < segments.size() || cutFrameAtEnd;
        const auto firstOther = std::find_if_not(segment.cbegin(), segment.cend(), canBeText);
        if (firstOther == segment.cend()) {
            take(segment.cbegin(), segment.cend(), frameAfter);
            continue;
        }
        if (i > 0)
            take(segment.cbegin(), firstOther, false);
        const auto lastOther = std::find_if_not(segment.crbegin(), segment.crend(), canBeText).base();
        take(lastOther, segment.cend(), frameAfter);
    }
    // No stream on the line and no text: a binary answer, shown as it came.
    if (text.isEmpty() && !bytes.contains(QByteArrayLiteral("\xAA\x55")))
        return bytes;
    return text;
}

QString printableReply(const QByteArray &received)
{
    const QByteArray bytes = chipText(received);
    if (!std::all_of(bytes.cbegin(), bytes.cend(), canBeText))
        return QStringLiteral("HEX %1").arg(formatHexBytes(bytes));
    QString text = QString::fromUtf8(bytes).trimmed();
    if (text.isEmpty())
        return QStringLiteral("<empty>");
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return text;
}
