/*
 * Parses an HTTP/1.1 response in pieces. feed() hands each piece to feedHead() or feedBody()
 * according to m_state, and both pull lines through takeLine(), which keeps a partly received line
 * in m_line across calls. Status, header and trailer lines are charged against shared byte and
 * line budgets held in m_headerBytes and m_headerLines. headEnded() picks the body framing from
 * the final head, then feedBody() copies body bytes out by that framing and walks chunked bodies
 * through the m_chunk steps. Errors go through fail(), and finish() settles whatever was still
 * open when the connection closed.
 */
#include "update/HttpResponseReader.h"

#include "foundation/NumberText.h"

#include <algorithm>

namespace {

// The largest chunk size read: 15 hexadecimal digits.
constexpr quint64 kLargestChunk = (quint64(1) << 60) - 1;
// How much of a value from the server an error text shows.
constexpr qsizetype kShownValueBytes = 64;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "HTTP/1.1 200 OK" and its kin: the status code, or -1 when line is none.
int statusCodeOf(QByteArrayView line)
{
    // "HTTP/" digit "." digit SP three digits, then the end or SP and a reason.
    if (line.size() < 12 || !line.startsWith("HTTP/") || !isDigit(line[5]) || line[6] != '.' || !isDigit(line[7])
        || line[8] != ' ')
        return -1;
    if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return -1;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// The items of a comma-separated header value, trimmed and in lower case,
// empty ones dropped.
QList<QByteArray> listItems(const QByteArray &value)
{
    // For example " Chunked , ," yields just "chunked", so callers can compare items exactly.
    QList<QByteArray> items;
    for (const QByteArray &item : value.split(',')) {
        const QByteArray trimmed = item.trimmed().toLower();
        if (!trimmed.isEmpty())
            items << trimmed;
    }
    return items;
}

// A value from the server as an error text shows it: shortened.
QString shown(const QByteArray &value)
{
    // A 100-byte value shows as its first 64 bytes followed by "...". Latin-1 maps every byte to
    // one character, so no input fails to convert.
    const QByteArray trimmed = value.trimmed();
    if (trimmed.size() <= kShownValueBytes)
        return QString::fromLatin1(trimmed);
    return QString::fromLatin1(trimmed.left(kShownValueBytes)) + QStringLiteral("...");
}

} // namespace

HttpResponseReader::HttpResponseReader(const Limits &limits, bool statusOnly)
    : m_limits(limits)
    , m_statusOnly(statusOnly)
{
}

QByteArray HttpResponseReader::header(QByteArrayView name) const
{
    // Repeated fields are joined, so two "Content-Length: 5" fields give "5, 5", which headEnded()
    // accepts as one length. Names are stored in lower case, so name must be passed in lower case
    // to match.
    QByteArray joined;
    for (const auto &field : m_headers) {
        if (field.first != name)
            continue;
        if (!joined.isEmpty())
            joined += ", ";
        joined += field.second;
    }
    return joined;
}

QString HttpResponseReader::contentEncoding() const
{
    const QByteArray value = header("content-encoding");
    const QList<QByteArray> codings = listItems(value);
    // With no header the list is empty and all_of is true, so an absent header counts as identity.
    // "identity, gzip" is not identity and returns the whole value, shortened.
    const bool identity = std::all_of(codings.cbegin(), codings.cend(),
                                      [](const QByteArray &coding) { return coding == "identity"; });
    return identity ? QString() : shown(value);
}

qsizetype HttpResponseReader::feed(QByteArrayView data, QByteArray *body)
{
    // In Done or Failed nothing is taken and 0 is returned, so the caller sees no progress.
    switch (m_state) {
    case State::Head:
        return feedHead(data);
    case State::Body:
        return feedBody(data, body);
    case State::Done:
    case State::Failed:
        break;
    }
    return 0;
}

void HttpResponseReader::finish()
{
    switch (m_state) {
    case State::Head:
        // The two texts tell apart a close before any byte of the response and a close in the
        // middle of a head.
        fail(m_statusLineRead || !m_line.isEmpty()
                 ? QStringLiteral("connection closed before the response header ended")
                 : QStringLiteral("connection closed without an answer"));
        return;
    case State::Body:
        switch (m_framing) {
        case Framing::UntilClose:
            m_state = State::Done;
            return;
        case Framing::Length:
            fail(QStringLiteral("incomplete response: %1 of %2 bytes")
                     .arg(QString::number(m_bodyBytes), QString::number(m_contentLength)));
            return;
        case Framing::Chunked:
            fail(QStringLiteral("incomplete response: chunked body cut short after %1 bytes").arg(m_bodyBytes));
            return;
        case Framing::Invalid:
            fail(m_framingError);
            return;
        case Framing::None:
            m_state = State::Done;
            return;
        }
        return;
    case State::Done:
    case State::Failed:
        return;
    }
}

HttpResponseReader::Line HttpResponseReader::takeLine(QByteArrayView data, qsizetype *used, qsizetype limit)
{
    const qsizetype lineFeed = data.indexOf('\n');
    // Example: with 10 bytes already in m_line and data "abc\r\nxyz", take is 5 and *used is 5,
    // leaving "xyz" to the caller. With limit 16 the line fits (15 bytes), and m_line ends as
    // those 10 bytes plus "abc".
    const qsizetype take = lineFeed < 0 ? data.size() : lineFeed + 1;
    *used = take;
    // The bound is checked before appending, so m_line never grows past limit. On TooLong, *used
    // still counts the bytes, which are dropped, and every caller then fails.
    if (m_line.size() + take > limit)
        return Line::TooLong;
    m_line.append(data.first(take));
    if (lineFeed < 0)
        return Line::Partial;
    m_line.chop(1);
    if (m_line.endsWith('\r'))
        m_line.chop(1);
    return Line::Complete;
}

qsizetype HttpResponseReader::feedHead(QByteArrayView data)
{
    qsizetype used = 0;
    // The loop stops as soon as the state leaves Head, so the bytes after the final head stay
    // untaken until the next feed().
    while (used < data.size() && m_state == State::Head) {
        qsizetype taken = 0;
        if (!m_statusLineRead) {
            // lineStart is how much of this line came in earlier calls, so the line's whole length
            // is added to the budget once.
            const qsizetype lineStart = m_line.size();
            const Line line = takeLine(data.sliced(used), &taken, m_limits.statusLineBytes);
            used += taken;
            if (line == Line::TooLong) {
                fail(QStringLiteral("status line longer than %1 bytes").arg(m_limits.statusLineBytes));
            } else if (line == Line::Complete) {
                m_status = statusCodeOf(m_line);
                m_line.clear();
                m_statusLineRead = true;
                // Status lines count to the head's bounds too: interim
                // answers without end are bounded like header lines.
                m_headerBytes += lineStart + taken;
                if (m_status < 0)
                    fail(QStringLiteral("malformed status line"));
                else if (m_headerBytes > m_limits.headerBytes)
                    fail(QStringLiteral("response header larger than %1 bytes").arg(m_limits.headerBytes));
                else if (++m_headerLines > m_limits.headerLines)
                    fail(QStringLiteral("response header of more than %1 lines").arg(m_limits.headerLines));
                else if (m_statusOnly && m_status >= 200)
                    m_state = State::Done;
            }
            continue;
        }
        bool ended = false;
        const bool ok = takeHeaderLine(data.sliced(used), &taken, &ended);
        used += taken;
        if (ok && ended)
            headEnded();
    }
    return used;
}

bool HttpResponseReader::takeHeaderLine(QByteArrayView data, qsizetype *used, bool *ended)
{
    const qsizetype lineStart = m_line.size();
    // The limit is the budget still left, so one endless line fails at the same total as many
    // short ones.
    const Line line = takeLine(data, used, m_limits.headerBytes - m_headerBytes);
    if (line == Line::TooLong) {
        fail(QStringLiteral("response header larger than %1 bytes").arg(m_limits.headerBytes));
        return false;
    }
    if (line == Line::Partial)
        return true;
    // Bytes are counted only once the line is complete. The empty line that ends a head counts its
    // bytes but not as a header line.
    m_headerBytes += lineStart + *used;
    const QByteArray text = m_line;
    m_line.clear();
    if (text.isEmpty()) {
        *ended = true;
        return true;
    }
    if (++m_headerLines > m_limits.headerLines) {
        fail(QStringLiteral("response header of more than %1 lines").arg(m_limits.headerLines));
        return false;
    }
    // Trailer lines are read in Body state; they share the head's budgets but are not stored.
    const bool inTrailer = m_state == State::Body;
    if (text.startsWith(' ') || text.startsWith('\t')) {
        // A folded line continues the field before it.
        if (m_headers.isEmpty() && !inTrailer) {
            fail(QStringLiteral("malformed header line"));
            return false;
        }
        if (!inTrailer)
            m_headers.last().second += ' ' + text.trimmed();
        return true;
    }
    // "Host: x" has its colon at 4. ":x" (colon 0), a line without a colon (-1) and "Bad Name: x"
    // (space in the name) all fail.
    const qsizetype colon = text.indexOf(':');
    const QByteArray name = text.left(colon);
    if (colon <= 0 || name.contains(' ') || name.contains('\t')) {
        fail(QStringLiteral("malformed header line"));
        return false;
    }
    if (!inTrailer) // what a trailer says is not used
        m_headers.append({name.toLower(), text.mid(colon + 1).trimmed()});
    return true;
}

void HttpResponseReader::headEnded()
{
    if (m_status >= 100 && m_status < 200 && m_status != 101) {
        // An interim answer: its head is dropped and the final one follows,
        // within the same bounds.
        m_headers.clear();
        m_statusLineRead = false;
        return;
    }
    // These statuses carry no body, so the response ends with its head.
    if (m_status == 204 || m_status == 304 || m_status == 101) {
        m_framing = Framing::None;
        m_state = State::Done;
        return;
    }
    m_state = State::Body;
    const QByteArray transferEncoding = header("transfer-encoding");
    // Transfer-Encoding takes precedence over Content-Length, and only a single "chunked" item is
    // accepted, so "gzip, chunked" is Invalid. Invalid framing stays in Body, so the next body
    // byte or finish() reports it.
    if (!transferEncoding.isEmpty()) {
        if (listItems(transferEncoding) == QList<QByteArray>{"chunked"}) {
            m_framing = Framing::Chunked;
        } else {
            m_framing = Framing::Invalid;
            m_framingError = QStringLiteral("unsupported transfer encoding: %1").arg(shown(transferEncoding));
        }
        return;
    }
    const QByteArray contentLength = header("content-length");
    if (contentLength.isEmpty()) {
        m_framing = Framing::UntilClose;
        return;
    }
    // One length, or the same one repeated.
    qint64 length = -1;
    bool valid = true;
    for (const QByteArray &item : contentLength.split(',')) {
        const QByteArray digits = item.trimmed();
        // At most 18 digits keeps the value below 2^63, so toLongLong cannot overflow. "5, 5"
        // gives 5, while "5, 6" or "5, x" makes the framing Invalid.
        bool ok = !digits.isEmpty() && digits.size() <= 18 && std::all_of(digits.cbegin(), digits.cend(), isDigit);
        const qint64 value = ok ? digits.toLongLong(&ok) : -1;
        if (!ok || (length >= 0 && value != length)) {
            valid = false;
            break;
        }
        length = value;
    }
    if (!valid) {
        m_framing = Framing::Invalid;
        m_framingError = QStringLiteral("invalid Content-Length: %1").arg(shown(contentLength));
        return;
    }
    m_framing = Framing::Length;
    m_contentLength = length;
    // A zero length completes the response at once, with no body bytes awaited.
    if (length == 0)
        m_state = State::Done;
}

qsizetype HttpResponseReader::feedBody(QByteArrayView data, QByteArray *body)
{
    switch (m_framing) {
    case Framing::None:
        return 0;
    case Framing::Invalid:
        fail(m_framingError);
        return 0;
    case Framing::UntilClose:
        body->append(data);
        m_bodyBytes += data.size();
        return data.size();
    case Framing::Length: {
        // Never takes past the announced length; extra bytes are left to the caller. With 10
        // announced, 4 already read and 20 offered, it takes 6 and is Done.
        const qsizetype take = qsizetype(std::min<qint64>(data.size(), m_contentLength - m_bodyBytes));
        body->append(data.first(take));
        m_bodyBytes += take;
        if (m_bodyBytes == m_contentLength)
            m_state = State::Done;
        return take;
    }
    case Framing::Chunked:
        break;
    }

    qsizetype used = 0;
    while (used < data.size() && m_state == State::Body) {
        qsizetype taken = 0;
        const QByteArrayView rest = data.sliced(used);
        switch (m_chunk) {
        case Chunk::Size: {
            const Line line = takeLine(rest, &taken, m_limits.chunkLineBytes);
            used += taken;
            if (line == Line::TooLong) {
                fail(QStringLiteral("chunk size line longer than %1 bytes").arg(m_limits.chunkLineBytes));
            } else if (line == Line::Complete) {
                // The size, then maybe extensions after a ';', which are not used.
                const qsizetype semicolon = m_line.indexOf(';');
                const std::optional<quint64> size =
                    readPlainHex(QString::fromLatin1(semicolon < 0 ? m_line : m_line.left(semicolon)), kLargestChunk,
                                 HexPrefix::Refused);
                m_line.clear();
                if (!size) {
                    fail(QStringLiteral("malformed chunk size line"));
                } else if (*size == 0) {
                    // A zero size marks the last chunk; trailer lines up to an empty line follow.
                    m_chunk = Chunk::Trailer;
                } else {
                    m_chunk = Chunk::Data;
                    m_chunkLeft = qint64(*size);
                }
            }
            break;
        }
        case Chunk::Data: {
            // Chunk data is copied as it comes and may span any number of feed() calls.
            taken = qsizetype(std::min<qint64>(rest.size(), m_chunkLeft));
            body->append(rest.first(taken));
            used += taken;
            m_bodyBytes += taken;
            m_chunkLeft -= taken;
            if (m_chunkLeft == 0)
                m_chunk = Chunk::DataEnd;
            break;
        }
        case Chunk::DataEnd: {
            // The line end after a chunk's data, and nothing else.
            const Line line = takeLine(rest, &taken, 2);
            used += taken;
            if (line == Line::TooLong || (line == Line::Complete && !m_line.isEmpty()))
                fail(QStringLiteral("malformed chunked body"));
            else if (line == Line::Complete)
                m_chunk = Chunk::Size;
            break;
        }
        case Chunk::Trailer: {
            bool ended = false;
            const bool ok = takeHeaderLine(rest, &taken, &ended);
            used += taken;
            if (ok && ended)
                m_state = State::Done;
            break;
        }
        }
    }
    return used;
}

void HttpResponseReader::fail(const QString &error)
{
    // After this, feed() takes nothing and finish() leaves the state alone, so the error stays as
    // set.
    m_state = State::Failed;
    m_error = error;
    m_line.clear();
}
