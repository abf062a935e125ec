/*
 * Two loopback HTTP test servers. UpdateTestServer runs on the caller's thread. listenOn gives
 * each accepted socket a buffer. onReadyRead parses one request once its headers and declared body
 * have arrived, records it, and calls answer. answer looks up the route by exact path and writes
 * the response in the chosen mode. Modes that never end run through streamEndlessly's timer pump.
 * m_requestOf links each socket to its recorded request so the disconnected handler can stamp
 * clientClosedAtMs, and closeFromServer drops that link first. UpdateFloodServer instead makes
 * blocking socket calls on its own thread and hands its port back through a semaphore and atomics.
 */
#include "tests/update/UpdateTestServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#if QT_CONFIG(ssl)
#include <QSslServer>
#endif

#include <algorithm>
#include <memory>

namespace {

// Codes not listed get the generic phrase "Status", which still forms a valid status line; for
// example, 418 becomes "HTTP/1.1 418 Status".
QByteArray reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Together with kEndlessIntervalMs, the fast streams offer at most one 64 KiB chunk per 1 ms tick.
constexpr int kEndlessChunk = 64 * 1024;
constexpr int kEndlessIntervalMs = 1;
// 256 << 20 is 268435456 bytes. It is checked against m_endlessSent, which sums every stream of
// this server, so it is not a per-connection limit.
constexpr qint64 kEndlessCap = qint64(256) << 20; // never more than this, whatever the client does

} // namespace

UpdateTestServer::UpdateTestServer(QObject *parent)
    : QObject(parent)
{
}

UpdateTestServer::~UpdateTestServer() = default;

bool UpdateTestServer::listen()
{
    return listenOn(new QTcpServer(this));
}

#if QT_CONFIG(ssl)
bool UpdateTestServer::listenTls(const QSslCertificate &certificate, const QSslKey &key)
{
    // The QSslServer is parented to this object, so it is deleted with it, as is the plain server
    // made in listen().
    auto *server = new QSslServer(this);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    // On the server side this means no client certificate is requested.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(configuration);
    // The flag only changes the scheme that origin() reports.
    m_tls = true;
    return listenOn(server);
}
#endif

bool UpdateTestServer::listenOn(QTcpServer *server)
{
    m_server = server;
    // A TLS connection is pending once its handshake is done.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // Draining in a loop handles several connections queued behind one signal.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            ++m_connectionsAccepted;
            socket->setParent(this);
            // An entry here marks a socket whose request is still incomplete; onReadyRead ignores
            // sockets that have no entry.
            m_pending.insert(socket, QByteArray());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_pending.remove(socket);
                // The index is -1 when the request never completed, or when closeFromServer
                // already removed the link; either way clientClosedAtMs stays -1.
                const qsizetype index = m_requestOf.value(socket, -1);
                m_requestOf.remove(socket);
                if (index >= 0 && index < m_requests.size())
                    m_requests[index].clientClosedAtMs = m_clock.elapsed();
                socket->deleteLater();
            });
            onReadyRead(socket); // what came with the handshake
        }
    });
    // Starting the clock here makes atMs, clientClosedAtMs and now() count from listen time.
    m_clock.start();
    // Port 0 lets the system choose a free port; port() reads it back.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 UpdateTestServer::port() const
{
    return m_server->serverPort();
}

QString UpdateTestServer::origin() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port());
}

void UpdateTestServer::serve(const QByteArray &path, const Response &response)
{
    // Routes match the exact request-target bytes, so "/a?x=1" and "/a" are different routes.
    // Serving a path again replaces its response.
    m_routes.insert(path, response);
}

void UpdateTestServer::redirect(const QByteArray &path, const QString &location, int status)
{
    // The answer goes out in Normal mode with Length framing, with a five-byte body and a single
    // Location header.
    Response response;
    response.status = status;
    response.body = "moved";
    response.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    serve(path, response);
}

void UpdateTestServer::remove(const QByteArray &path)
{
    m_routes.remove(path);
}

QList<UpdateTestServer::Request> UpdateTestServer::requestsFor(const QByteArray &path) const
{
    QList<Request> found;
    // Matches are returned in arrival order, as copies taken at call time, so a later client close
    // is not reflected in them.
    for (const Request &request : m_requests) {
        if (request.path == path)
            found << request;
    }
    return found;
}

void UpdateTestServer::onReadyRead(QTcpSocket *socket)
{
    // A completed request removes its entry, so later bytes on the same connection are ignored.
    if (!m_pending.contains(socket))
        return;
    QByteArray &buffer = m_pending[socket];
    buffer += socket->readAll();
    // Only CRLF CRLF ends the headers, so a request that uses bare LF line endings never
    // completes.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    // Splitting on '\n' leaves a '\r' on each line; trimmed() removes it below.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        // Lines without a name before the colon are skipped. When a header name repeats, the later
        // value replaces the earlier one.
        if (colon > 0)
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    // A missing or non-numeric Content-Length counts as 0. For example, with headers ending at
    // index 100 and a length of 5, the buffer needs 109 bytes before the request completes.
    const qint64 length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    // Any bytes beyond the declared body are dropped.
    request.body = buffer.mid(headerEnd + 4, length);
    request.atMs = m_clock.elapsed();
    m_pending.remove(socket); // one request per connection
    m_requests.append(request);
    m_requestOf.insert(socket, m_requests.size() - 1);
    // The signal fires after the request is recorded but before any response bytes are written.
    emit requestReceived();
    answer(socket, request);
}

void UpdateTestServer::answer(QTcpSocket *socket, const Request &request)
{
    // An unrouted path gets a 404 with a Length-framed body.
    const Response response = m_routes.value(request.path, Response{404, "not found", {}});
    // A Silent request stays recorded and its socket stays open until the client closes it.
    if (response.mode == Mode::Silent)
        return;
    const QByteArray statusLine =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonOf(response.status) + "\r\n";
    QByteArray head = statusLine;
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    // The header-flood modes start from statusLine, not head, so they never send this header or
    // the routed headers.
    head += "Connection: close\r\n";
    switch (response.mode) {
    case Mode::Endless:
        streamEndlessly(socket, head + "Content-Type: application/octet-stream\r\n\r\n",
                        [] { return QByteArray(kEndlessChunk, 'x'); }, kEndlessIntervalMs);
        return;
    case Mode::Trickle:
        streamEndlessly(socket, head + "Content-Type: application/octet-stream\r\n\r\n",
                        [] { return QByteArray(1, 'x'); }, response.trickleMs);
        return;
    case Mode::HeaderFlood: {
        // Lines like a server's own, each of them well formed.
        auto line = std::make_shared<qint64>(0);
        // The shared counter survives between calls, so numbering continues across chunks. Each
        // line is 52 bytes plus its number's digits, so the first chunk holds 1191 lines and ends
        // just past 64 KiB.
        streamEndlessly(socket, statusLine, [line] {
            QByteArray lines;
            while (lines.size() < kEndlessChunk)
                lines += "X-Flood-" + QByteArray::number((*line)++) + ": " + QByteArray(40, 'f') + "\r\n";
            return lines;
        }, kEndlessIntervalMs);
        return;
    }
    case Mode::EndlessHeaderLine:
        // The header value is started here and never terminated by CRLF.
        streamEndlessly(socket, statusLine + "X-Endless: ", [] { return QByteArray(kEndlessChunk, 'e'); },
                        kEndlessIntervalMs);
        return;
    case Mode::HeaderTrickle: {
        auto line = std::make_shared<qint64>(0);
        streamEndlessly(socket, statusLine, [line] {
            return "X-Trickle-" + QByteArray::number((*line)++) + ": t\r\n";
        }, response.trickleMs);
        return;
    }
    case Mode::AnnounceHuge:
        head += "Content-Length: " + QByteArray::number(response.announcedLength) + "\r\n\r\n";
        // Only the first 16 body bytes follow the announced length, and the socket is left open.
        socket->write(head + response.body.left(16));
        return; // and nothing more
    case Mode::CutShort:
    case Mode::Stall:
        // The full length is announced but only cutAfter bytes are sent. For example, a 100-byte
        // body with cutAfter 10 announces 100 and sends 10. Stall then leaves the socket open.
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
        socket->write(head + response.body.left(response.cutAfter));
        if (response.mode == Mode::CutShort) {
            // flush hands the partial body to the socket before the close is requested.
            socket->flush();
            closeFromServer(socket);
        }
        return;
    case Mode::Normal:
    case Mode::Silent:
        break;
    }
    switch (response.framing) {
    case Framing::Length:
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
        socket->write(head + response.body);
        break;
    case Framing::Chunked: {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        QByteArray body;
        // With a 16-byte body and chunkBytes 7, the chunks are 7, 7 and 2 bytes, written in hex,
        // and only the first carries the extension. An empty body sends only the final zero chunk
        // and the trailer.
        for (qsizetype at = 0; at < response.body.size(); at += response.chunkBytes) {
            const QByteArray chunk = response.body.mid(at, response.chunkBytes);
            body += QByteArray::number(chunk.size(), 16) + (at == 0 ? ";name=value" : "") + "\r\n" + chunk + "\r\n";
        }
        body += "0\r\nX-Trailer: done\r\n\r\n";
        socket->write(head + body);
        break;
    }
    case Framing::Close:
        // The blank line ends the headers; the close below marks the end of the body.
        socket->write(head + "\r\n" + response.body);
        break;
    }
    // Every Normal answer ends with a server-side close, so its clientClosedAtMs stays -1.
    closeFromServer(socket);
}

void UpdateTestServer::closeFromServer(QTcpSocket *socket)
{
    // Removing the link first keeps the disconnected handler from stamping clientClosedAtMs for a
    // close the server started.
    m_requestOf.remove(socket);
    socket->disconnectFromHost();
}

void UpdateTestServer::streamEndlessly(QTcpSocket *socket, const QByteArray &head, std::function<QByteArray()> next,
                                       int intervalMs)
{
    socket->write(head);
    // The guard becomes null once the socket's deleteLater from the disconnected handler has run.
    QPointer<QTcpSocket> guard(socket);
    // The timer is parented to the socket, so it is deleted along with it.
    auto *pump = new QTimer(socket);
    connect(pump, &QTimer::timeout, socket, [this, guard, pump, next = std::move(next)] {
        if (!guard || guard->state() != QAbstractSocket::ConnectedState) {
            pump->stop();
            return;
        }
        // Once the shared cap is reached, the server closes this stream. Any other pump that runs
        // after that closes its own stream too.
        if (m_endlessSent >= kEndlessCap) {
            pump->stop();
            closeFromServer(guard);
            return;
        }
        // A client that does not read holds the rest back here, not in this
        // process's memory.
        if (guard->bytesToWrite() > 4 * kEndlessChunk)
            return;
        // next() runs only when there is room, so counter-based generators never skip a number.
        const QByteArray chunk = next();
        guard->write(chunk);
        m_endlessSent += chunk.size();
    });
    // head is already written; the first chunk follows after one interval.
    pump->start(intervalMs);
}

UpdateFloodServer::UpdateFloodServer(qint64 bodyBytes, QObject *parent)
    : QThread(parent)
    , m_bodyBytes(bodyBytes)
{
}

UpdateFloodServer::~UpdateFloodServer()
{
    // run() checks m_stop between waits of at most 100 ms, so the wait here lasts about one slice
    // plus the current step.
    m_stop = true;
    wait();
}

bool UpdateFloodServer::listen()
{
    start();
    // This blocks until run() has tried to listen; a port still at 0 means listening failed.
    m_ready.acquire();
    return m_port != 0;
}

QString UpdateFloodServer::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port.load());
}

void UpdateFloodServer::run()
{
    constexpr int kWaitSliceMs = 100;
    constexpr qint64 kChunkBytes = 1 << 20;
    constexpr int kRequestLimitMs = 10000;
    // The server and its sockets are created inside run(), so they belong to the worker thread and
    // use blocking wait calls instead of an event loop.
    QTcpServer server;
    if (server.listen(QHostAddress::LocalHost, 0))
        m_port = server.serverPort();
    m_ready.release();
    if (m_port == 0)
        return;
    const QByteArray chunk(kChunkBytes, 'x');
    // Connections are served one at a time, and later clients wait in the listen backlog.
    while (!m_stop) {
        if (!server.waitForNewConnection(kWaitSliceMs))
            continue;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        QByteArray request;
        QElapsedTimer clock;
        clock.start();
        // Reading stops at the end of the headers, on stop, or after 10 s. The request is never
        // inspected, and the answer is sent even if the limit ran out.
        while (!m_stop && !request.contains("\r\n\r\n") && clock.elapsed() < kRequestLimitMs) {
            socket->waitForReadyRead(kWaitSliceMs);
            request += socket->readAll();
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        qint64 sent = 0;
        // For example, a 2.5 MiB body goes out as parts of 1 MiB, 1 MiB and 0.5 MiB.
        while (!m_stop && sent < m_bodyBytes && socket->state() == QAbstractSocket::ConnectedState) {
            // A new part is queued only while less than 2 MiB is pending, so a client that does
            // not read holds the body back here.
            if (socket->bytesToWrite() < 2 * kChunkBytes) {
                const qint64 part = std::min(kChunkBytes, m_bodyBytes - sent);
                socket->write(chunk.constData(), part);
                sent += part;
                // Unlike sent, m_sent adds up across all connections.
                m_sent += part;
            }
            socket->waitForBytesWritten(kWaitSliceMs);
        }
        // The thread waits up to 1 s for the close before accepting the next client.
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(1000);
    }
}
