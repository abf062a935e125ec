#include "upgrade/serial/NrfAtReplies.h"

#include "link/Aa55FrameReader.h"
#include "link/CanTables.h"
#include "link/NrfRoleCodes.h"

#include <QList>
#include <QRegularExpression>
#include <QtEndian>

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

const QByteArray kFrameMarker = QByteArrayLiteral("\xAA\x55");

// The size of the frame whose header is at `at` when it is all there, with
// a length the main board's streams have (its CRC not looked at); 0 when not.
int damagedFrameSize(const QByteArray &bytes, int at)
{
    constexpr int kHeaderAndCrc = 10;
    if (at + 6 > bytes.size())
        return 0;
    const int length = qFromLittleEndian<quint16>(bytes.constData() + at + 4);
    if (length > kMainBoardStreamMaxPayload || at + kHeaderAndCrc + length > bytes.size())
        return 0;
    return kHeaderAndCrc + length;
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

QByteArray endedLines(const QByteArray &bytes)
{
    return bytes.left(bytes.lastIndexOf('\n') + 1);
}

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

    const QByteArray ended = endedLines(bytes);
    const QString text = QString::fromLatin1(ended);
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
        for (int at = ended.indexOf(kVerMarker); at >= 0; at = ended.indexOf(kVerMarker, at + 1)) {
            const QString candidate = bareVersionAt(ended, at + kVerMarker.size());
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
    QByteArray cleaned = endedLines(bytes);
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

    // A damaged frame (a whole frame's header and length, its CRC wrong) is a
    // frame too where the next frame's marker or a whole frame follows it:
    // the bytes between frames fall into gaps.
    struct Gap
    {
        QByteArray bytes;
        bool frameAfter = false;
    };
    QList<Gap> gaps;
    for (int i = 0; i < segments.size(); ++i) {
        const QByteArray &segment = segments.at(i);
        const bool frameAfterSegment = i + 1 < segments.size() || cutFrameAtEnd;
        int gapStart = 0;
        for (int at = segment.indexOf(kFrameMarker); at >= 0; at = segment.indexOf(kFrameMarker, at + 1)) {
            const int end = at + damagedFrameSize(segment, at);
            if (end > at && (end == segment.size() || segment.mid(end, 2) == kFrameMarker)) {
                gaps << Gap{segment.mid(gapStart, at - gapStart), true};
                gapStart = end;
                at = end - 1;
            }
        }
        gaps << Gap{segment.mid(gapStart), frameAfterSegment};
    }

    // In a gap, bytes that cannot be text part it into runs. Only a run that
    // touches a frame can be the chip's: one at either end of a gap, or one
    // right before a frame's marker (the frame cut off at the end). The first
    // run of all lies inside the frame cut by the start. A run is the chip's
    // when it holds a line end and two visible characters, and before a
    // frame when it ends with its line end (the last bytes of the frame cut
    // by the start seldom do). A few printable bytes of such a frame's end
    // may stand before the chip's text: nothing tells them apart.
    QByteArray text;
    for (int i = 0; i < gaps.size(); ++i) {
        const QByteArray &gap = gaps.at(i).bytes;
        for (int from = 0; from <= gap.size();) {
            int to = from;
            while (to < gap.size() && canBeText(gap.at(to)))
                ++to;
            const bool markerAfter = gap.mid(to, 2) == kFrameMarker;
            const bool frameAfter = (to == gap.size() && gaps.at(i).frameAfter) || markerAfter;
            const bool touchesFrame = (from == 0 && i > 0) || to == gap.size() || markerAfter;
            const QByteArray run = gap.mid(from, to - from);
            const bool holdsLineEnd = run.contains('\n') || run.contains('\r');
            const bool endsLine = run.endsWith('\n') || run.endsWith('\r');
            if (touchesFrame && holdsLineEnd && (endsLine || !frameAfter) && visibleCount(run) >= kLeastVisibleInText)
                text += run;
            from = to + 1;
        }
    }
    // No stream on the line and no text: a binary answer, shown as it came.
    if (text.isEmpty() && !bytes.contains(kFrameMarker))
        return bytes;
    return text;
}

namespace {

bool endsAnswer(const QByteArray &line)
{
    return line.contains("OK") || line.contains("ERR");
}

} // namespace

QList<ChipAnswer> answersIn(const QByteArray &text, QByteArray *rest)
{
    QList<ChipAnswer> answers;
    ChipAnswer current;
    qsizetype from = 0;
    for (qsizetype end = text.indexOf('\n'); end >= 0; from = end + 1, end = text.indexOf('\n', from)) {
        const QByteArray line = text.mid(from, end + 1 - from);
        current.text += line;
        current.version = current.version || line.trimmed().startsWith(kVerMarker);
        if (endsAnswer(line)) {
            answers << current;
            current = ChipAnswer();
        }
    }
    if (rest)
        *rest = current.text + text.mid(from);
    return answers;
}

namespace {

// Whether the line that ends the answer refuses.
bool refuses(const ChipAnswer &answer)
{
    const QByteArray &text = answer.text;
    return text.mid(text.lastIndexOf('\n', text.size() - 2) + 1).contains("ERR");
}

} // namespace

LineVerdict lineVerdict(const QByteArray &text)
{
    for (const ChipAnswer &answer : answersIn(text)) {
        if (!answer.version)
            return refuses(answer) ? LineVerdict::Refused : LineVerdict::Accepted;
    }
    return LineVerdict::None;
}

bool acceptedIn(const QByteArray &text)
{
    const QList<ChipAnswer> answers = answersIn(text);
    return std::any_of(answers.cbegin(), answers.cend(),
                       [](const ChipAnswer &answer) { return !answer.version && !refuses(answer); });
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
