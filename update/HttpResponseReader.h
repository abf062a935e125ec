#pragma once
// An HTTP/1.1 response read as its bytes arrive, in pieces cut anywhere, with
// a bound on everything before the body: the status line, and the header
// lines of every head (interim "1xx" heads and the trailer of a chunked body
// included) in bytes and in lines. A server that sends header lines without
// end, or one header line without end, fails the response at the bound, not
// when memory or time runs out. The body is framed by Content-Length, by
// chunked transfer coding, or by the end of the connection; this only frames
// it and hands its bytes on; what it may hold and how large it may be is the
// caller's to judge once the head is there.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

// What a response may send besides its body.
struct HttpResponseLimits
{
    qsizetype statusLineBytes = 1024;    // one status line, its line end included
    qsizetype headerBytes = 64 * 1024;   // all status, header and trailer lines together, line ends included
    int headerLines = 100;               // all status, header and trailer lines together
    qsizetype chunkLineBytes = 1024;     // one chunk-size line, its line end included
};

class HttpResponseReader
{
public:
    using Limits = HttpResponseLimits;

    enum class State {
        Head,   // reading the status line and the header lines
        Body,   // the final head is read; reading the body
        Done,   // the response is complete (with statusOnly: its status line is)
        Failed, // error() says why
    };

    // statusOnly: the response is complete once its (final) status line is read.
    explicit HttpResponseReader(const Limits &limits = Limits(), bool statusOnly = false);

    // Takes bytes from the front of data and gives how many it took. Body
    // bytes among them are appended to body. It stops right after the final
    // head, so the caller can judge the head before any body is taken, and
    // takes nothing once done or failed.
    qsizetype feed(QByteArrayView data, QByteArray *body);
    // The connection has ended: a body that runs until the close is complete;
    // anything else still being read fails.
    void finish();

    State state() const { return m_state; }
    QString error() const { return m_error; }

    // The final status code (0 before its status line is read).
    int status() const { return m_status; }
    // Every value of the header name (lower case) of the final head, joined
    // with ", "; empty when there is none.
    QByteArray header(QByteArrayView name) const;
    // The announced body length; -1 when the body is chunked or runs until
    // the close (or the response has no body).
    qint64 contentLength() const { return m_framing == Framing::Length ? m_contentLength : -1; }
    // After the head: why the body cannot be framed (an unsupported transfer
    // coding, a broken Content-Length); the body then fails as it is read.
    QString framingError() const { return m_framingError; }
    // After the head: the content coding the body is in when it is another
    // than identity (the value as the server sent it, shortened); empty when
    // the body comes as it is.
    QString contentEncoding() const;
    // Body bytes handed on so far.
    qint64 bodyBytes() const { return m_bodyBytes; }

private:
    enum class Framing { None, Length, Chunked, UntilClose, Invalid };
    enum class Chunk { Size, Data, DataEnd, Trailer };
    enum class Line { Partial, Complete, TooLong };

    // Moves bytes of data up to and including a line feed into m_line; a line
    // of more than limit bytes (its line end included) is TooLong. A complete
    // line is left in m_line without its line end (LF or CR LF).
    Line takeLine(QByteArrayView data, qsizetype *used, qsizetype limit);
    qsizetype feedHead(QByteArrayView data);
    qsizetype feedBody(QByteArrayView data, QByteArray *body);
    // One header or trailer line; false when it broke a bound or was no header line.
    bool takeHeaderLine(QByteArrayView data, qsizetype *used, bool *ended);
    void headEnded();
    void fail(const QString &error);

    Limits m_limits;
    bool m_statusOnly;
    State m_state = State::Head;
    QString m_error;
    QByteArray m_line;
    bool m_statusLineRead = false; // of the head being read
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_headers; // lower-case name, value
    qsizetype m_headerBytes = 0;
    int m_headerLines = 0;
    Framing m_framing = Framing::None;
    QString m_framingError;
    qint64 m_contentLength = -1;
    Chunk m_chunk = Chunk::Size;
    qint64 m_chunkLeft = 0;
    qint64 m_bodyBytes = 0;
};
