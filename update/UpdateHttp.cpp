/*
 * Runs one HTTP/1.1 request per Exchange over a socket the Exchange owns. start checks the headers
 * and connects. Once the socket is connected, or TLS is up, sendRequest writes the whole request.
 * readAvailable then pulls at most 64 KiB at a time, and take feeds it to the HttpResponseReader,
 * which hands out body bytes for the sink. When the head is complete, judgeHead chooses between
 * following a redirect (a new socket and reader for the resolved URL), failing, or reading the
 * body. Every outcome goes through end, which runs once, stops both timers, drops the socket and
 * emits finished; get wraps all of this in a local event loop with a cancel poll.
 */
#include "update/UpdateHttp.h"

#include <QBuffer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QThread>

#if QT_CONFIG(ssl)
#include <QSslSocket>
#endif

namespace UpdateHttp {

namespace {

// A set cancel flag, or an interruption request on the calling thread, is noticed within about
// this long, plus whatever else the loop is busy with.
constexpr int kCancelPollMs = 20;
// The most a read takes from the connection, and the most the socket holds
// unread: it stops reading the connection until this is taken, so neither a
// body faster than the sink nor a flood before the body fills the process.
constexpr qint64 kReadChunkBytes = 64 * 1024;
// Redirects followed for one exchange at most.
constexpr int kMaxRedirects = 50;

// Only these codes are followed; another 3xx such as 300 or 304 is treated like any status other
// than 200.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compared exactly, so callers pass the scheme already lower-cased.
bool isHttpScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The request's head and body as they go on the wire.
QByteArray requestBytes(const Request &request, const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal contains ':' and is bracketed in Host, so ::1 becomes [::1].
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());

    QByteArray bytes = request.method + ' ' + target + " HTTP/1.1\r\n";
    bytes += "Host: " + host + "\r\n";
    // The body exactly as it is stored: no content coding is expanded here.
    bytes += "Accept-Encoding: identity\r\n";
    // With close, the end of the connection can mark the end of a body that has no length, which
    // peerClosed relies on.
    bytes += "Connection: close\r\n";
    for (const auto &header : request.headers)
        bytes += header.first + ": " + header.second + "\r\n";
    // A request with no body, such as this code's GETs, sends no Content-Length at all.
    if (!request.body.isEmpty())
        bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    return bytes + "\r\n" + request.body;
}

} // namespace

// Both timers are wired to end here but started later: the deadline in start, the stall timer in
// connectTo and again after each read. In statusOnly mode the reader is built to complete on the
// status line.
Exchange::Exchange(const Request &request, const Options &options, QIODevice *sink, QObject *parent)
    : QObject(parent)
    , m_request(request)
    , m_options(options)
    , m_sink(sink)
    , m_url(request.url)
    , m_reader(HttpResponseReader::Limits(), options.statusOnly)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { end(Result::Failed, QStringLiteral("timeout after %1 ms").arg(m_options.timeoutMs)); });
    m_stall.setSingleShot(true);
    connect(&m_stall, &QTimer::timeout, this,
            [this] { end(Result::Failed, QStringLiteral("no data for %1 ms").arg(m_options.stallMs)); });
}

Exchange::~Exchange()
{
    closeSocket();
}

// A second start does nothing. The deadline starts before the header check, so it bounds the whole
// exchange including every redirect, and a refused header ends the exchange before any socket
// exists.
void Exchange::start()
{
    if (m_running)
        return;
    m_running = true;
    m_deadline.start(m_options.timeoutMs);
    // A header's value can come from the settings (the upload token) and
    // goes on the wire as it is: a line break in it would end the header
    // and begin one of the value's own making.
    for (const auto &header : m_request.headers) {
        const QByteArray &value = header.second;
        if (value.contains('\r') || value.contains('\n') || value.contains('\0')) {
            end(Result::Failed, QStringLiteral("header %1 holds a line break").arg(QString::fromLatin1(header.first)));
            return;
        }
    }
    connectTo(m_url);
}

void Exchange::cancel()
{
    end(Result::Failed, QStringLiteral("cancelled"));
}

// Makes a fresh socket on each call, for the first request and for each redirect. An unknown
// scheme or missing TLS support ends the exchange before any socket is made.
void Exchange::connectTo(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (!isHttpScheme(scheme)) {
        end(Result::Failed, QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme()));
        return;
    }
    const bool encrypted = scheme == QLatin1String("https");
    if (encrypted) {
#if QT_CONFIG(ssl)
        if (!QSslSocket::supportsSsl()) {
            end(Result::Failed, QStringLiteral("https is not supported: no TLS library could be loaded"));
            return;
        }
        m_socket = new QSslSocket(this);
#else
        end(Result::Failed, QStringLiteral("https is not supported: this build has no TLS"));
        return;
#endif
    } else {
        m_socket = new QTcpSocket(this);
    }
    m_socket->setReadBufferSize(kReadChunkBytes);
    connect(m_socket, &QIODevice::readyRead, this, &Exchange::readAvailable);
    // A close by the server is handled like disconnected, since a body may end with the
    // connection. Every other socket error ends the exchange with the socket's own text.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            peerClosed();
        else
            end(Result::Failed, m_socket->errorString());
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, &Exchange::peerClosed);
    // The stall timer starts before connecting, so a connect or TLS handshake that hangs is also
    // given up after stallMs.
    if (m_options.stallMs > 0)
        m_stall.start(m_options.stallMs);
    const quint16 port = quint16(url.port(encrypted ? 443 : 80));
#if QT_CONFIG(ssl)
    if (encrypted) {
        auto *tls = static_cast<QSslSocket *>(m_socket);
        // For https the request goes out only after the handshake, on encrypted rather than
        // connected.
        connect(tls, &QSslSocket::encrypted, this, &Exchange::sendRequest);
        tls->connectToHostEncrypted(url.host(), port);
        return;
    }
#endif
    connect(m_socket, &QAbstractSocket::connected, this, &Exchange::sendRequest);
    m_socket->connectToHost(url.host(), port);
}

void Exchange::sendRequest()
{
    // The running check keeps a late connect from writing into an exchange that has already ended.
    if (m_running)
        m_socket->write(requestBytes(m_request, m_url));
}

void Exchange::readAvailable()
{
    // m_running is tested before m_socket because end sets m_socket to null when take ends the
    // exchange.
    while (m_running && m_socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_socket->read(kReadChunkBytes);
        if (chunk.isEmpty())
            break;
        if (m_options.stallMs > 0)
            m_stall.start(m_options.stallMs);
        take(chunk);
    }
}

// Feeds data until the reader has used it all; the reader may stop at the end of the head, so the
// rest is fed in the next round. Body bytes count toward maxBytes before reaching the sink. With
// maxBytes 1048576, a chunk taking the total from 1040000 to 1105536 ends with TooLarge and is
// never written.
void Exchange::take(QByteArrayView data)
{
    while (m_running) {
        const bool inHead = m_reader.state() == HttpResponseReader::State::Head;
        QByteArray body;
        const qsizetype used = m_reader.feed(data, &body);
        data = data.sliced(used);
        const HttpResponseReader::State state = m_reader.state();
        if (state == HttpResponseReader::State::Failed) {
            end(Result::Failed, m_reader.error());
            return;
        }
        // The head completed in this round, so judgeHead is asked exactly once. When it redirects
        // or ends, the rest of data belongs to the old response and is dropped.
        if (inHead && state != HttpResponseReader::State::Head && !judgeHead())
            return;
        if (!body.isEmpty()) {
            if (m_received + body.size() > m_options.maxBytes) {
                end(Result::TooLarge, QStringLiteral("response larger than %1 bytes").arg(m_options.maxBytes));
                return;
            }
            m_received += body.size();
            if (m_sink && m_sink->write(body) != body.size()) {
                end(Result::WriteFailed, QStringLiteral("write failed"));
                return;
            }
        }
        if (state == HttpResponseReader::State::Done) {
            end(Result::Ok, QString());
            return;
        }
        // used == 0 with data left means the reader will take no more; returning avoids spinning
        // on the same bytes.
        if (data.isEmpty() || used == 0)
            return;
    }
}

// In statusOnly mode any status is accepted and nothing is followed. Otherwise a redirect with a
// location is checked before the status, so a 302 is followed rather than failed, while a 3xx
// without a location fails as a non-200 status. Framing, coding and announced length are all
// refused before any body byte reaches the sink.
bool Exchange::judgeHead()
{
    if (m_options.statusOnly)
        return true;
    const int status = m_reader.status();
    if (isRedirect(status) && !m_reader.header("location").isEmpty()) {
        followRedirect();
        return false;
    }
    if (status != 200) {
        end(Result::Failed, QStringLiteral("HTTP status %1").arg(status));
        return false;
    }
    if (!m_reader.framingError().isEmpty()) {
        end(Result::Failed, m_reader.framingError());
        return false;
    }
    // Identity was asked for, so a coded body is refused rather than written to the sink still
    // encoded.
    const QString encoding = m_reader.contentEncoding();
    if (!encoding.isEmpty()) {
        end(Result::Failed, QStringLiteral("unsupported content encoding: %1").arg(encoding));
        return false;
    }
    if (m_reader.contentLength() > m_options.maxBytes) {
        end(Result::TooLarge, QStringLiteral("response larger than %1 bytes").arg(m_options.maxBytes));
        return false;
    }
    return true;
}

void Exchange::followRedirect()
{
    const QUrl target = m_url.resolved(QUrl::fromEncoded(m_reader.header("location").trimmed()));
    const QString scheme = target.scheme().toLower();
    if (!isHttpScheme(scheme)) {
        end(Result::Failed, QStringLiteral("Unknown protocol specified"));
        return;
    }
    // Never from an encrypted connection to a plain one.
    if (m_url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")) {
        end(Result::Failed, QStringLiteral("Insecure redirect"));
        return;
    }
    // The count runs over the whole exchange, so the 51st redirect fails; the deadline from start
    // still bounds their total time.
    if (++m_redirects > kMaxRedirects) {
        end(Result::Failed, QStringLiteral("Too many redirects"));
        return;
    }
    // The old socket goes first, and a new reader makes the next response start from a clean head;
    // m_received is left as it was.
    closeSocket();
    m_url = target;
    m_reader = HttpResponseReader(HttpResponseReader::Limits(), m_options.statusOnly);
    connectTo(m_url);
}

// Both disconnected and a remote-close error lead here, and the running checks make only the first
// one act. Bytes still buffered are taken first; finish then marks the end of the stream, and any
// reader state but Done fails with the reader's error.
void Exchange::peerClosed()
{
    if (!m_running)
        return;
    readAvailable(); // what came before the close
    if (!m_running)
        return;
    m_reader.finish();
    if (m_reader.state() == HttpResponseReader::State::Done)
        end(Result::Ok, QString());
    else
        end(Result::Failed, m_reader.error());
}

// The first outcome wins; a timer firing, a cancel or a second close later does nothing. Result
// and error are stored before finished, so any slot sees the final values.
void Exchange::end(Result result, const QString &error)
{
    if (!m_running)
        return;
    m_running = false;
    m_deadline.stop();
    m_stall.stop();
    closeSocket();
    m_result = result;
    m_error = error;
    emit finished();
}

// The socket's signals are cut before abort, so the abort's own disconnected or error signal
// cannot reenter peerClosed or end. deleteLater is used because this can run inside one of the
// socket's signals.
void Exchange::closeSocket()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

// Blocks the calling thread in a local event loop until finished. The poll runs on that same loop
// and also honours QThread::requestInterruption for the calling thread.
Result get(const QUrl &url, const Options &options, QIODevice *sink, QString *error, qint64 *received)
{
    Request request;
    request.url = url;
    Exchange exchange(request, options, sink);
    QEventLoop loop;
    QObject::connect(&exchange, &Exchange::finished, &loop, &QEventLoop::quit);
    QTimer cancelPoll;
    QObject::connect(&cancelPoll, &QTimer::timeout, &exchange, [&] {
        if ((options.cancelled && options.cancelled->load()) || QThread::currentThread()->isInterruptionRequested())
            exchange.cancel();
    });
    cancelPoll.start(kCancelPollMs);
    exchange.start();
    // start can end the exchange at once, with a bad header, an unknown scheme or no TLS. finished
    // then fires before the loop runs, and exec would never return.
    if (exchange.isRunning())
        loop.exec();
    cancelPoll.stop();
    if (error)
        *error = exchange.errorString();
    if (received)
        *received = exchange.received();
    return exchange.result();
}

// The buffer collects the body; on any result other than Ok the caller gets an empty body, never a
// partial one.
Result get(const QUrl &url, const Options &options, QByteArray *body, QString *error)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    const Result result = get(url, options, &buffer, error);
    buffer.close();
    if (body)
        *body = result == Result::Ok ? data : QByteArray();
    return result;
}

} // namespace UpdateHttp
