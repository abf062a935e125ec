#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update and heartbeat tests:
// it serves fixed answers by path (with a length, chunked or ended by the
// close), records every request and when the client closed its connection,
// and misbehaves on demand (silence, a body cut short, a stall, an announced
// or streamed body too large, a body that never ends, fast or slow, header
// lines that never end, one header line that never ends, redirects). Runs on
// the test's thread; every answer closes its connection.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QtNetwork/qtnetworkglobal.h>

#include <atomic>
#include <functional>

class QSslCertificate;
class QSslKey;
class QTcpServer;
class QTcpSocket;

class UpdateTestServer : public QObject
{
    Q_OBJECT
public:
    enum class Mode {
        Normal,          // status, headers and the whole body
        Silent,          // reads the request and never answers
        CutShort,        // announces the whole body, sends cutAfter bytes, closes
        Stall,           // announces the whole body, sends cutAfter bytes, then nothing
        AnnounceHuge,    // announces announcedLength, sends a little, then nothing
        Endless,         // no length, sends chunks until the client goes away
        Trickle,         // no length, sends one byte every trickleMs until the client goes away
        HeaderFlood,     // the status line, then header lines as fast as the client takes them, never the empty line
        EndlessHeaderLine, // the status line, then one header line that never ends, as fast as the client takes it
        HeaderTrickle,   // the status line, then a header line every trickleMs, never the empty line
    };

    // How a Normal answer marks the end of its body.
    enum class Framing {
        Length,  // Content-Length
        Chunked, // chunked transfer encoding, in chunks of chunkBytes, with an extension and a trailer
        Close,   // no length: the body ends when the server closes
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        Mode mode = Mode::Normal;
        qint64 cutAfter = 0;
        qint64 announcedLength = 0;
        int trickleMs = 50;
        Framing framing = Framing::Length;
        int chunkBytes = 7;
    };

    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
        qint64 atMs = 0; // since the server started
        // When the client closed the connection, since the server started;
        // -1 while it is open or when the server closed it first.
        qint64 clientClosedAtMs = -1;
    };

    explicit UpdateTestServer(QObject *parent = nullptr);
    ~UpdateTestServer() override;

    bool listen();
#if QT_CONFIG(ssl)
    // Listens for TLS with this certificate (on 127.0.0.1) instead.
    bool listenTls(const QSslCertificate &certificate, const QSslKey &key);
#endif
    quint16 port() const;
    QString origin() const; // "http://127.0.0.1:<port>", or https
    // Milliseconds since the server started, the clock of Request::atMs.
    qint64 now() const { return m_clock.elapsed(); }

    void serve(const QByteArray &path, const Response &response);
    void serveBody(const QByteArray &path, const QByteArray &body) { serve(path, Response{200, body, {}}); }
    void redirect(const QByteArray &path, const QString &location, int status = 302);
    void remove(const QByteArray &path);

    QList<Request> requests() const { return m_requests; }
    // Every connection a client made, whether it sent a whole request or not.
    int connectionsAccepted() const { return m_connectionsAccepted; }
    // The requests for one path.
    QList<Request> requestsFor(const QByteArray &path) const;
    // Bytes the modes that never end (Endless, Trickle and the header
    // floods) have sent.
    qint64 endlessBytesSent() const { return m_endlessSent; }

signals:
    void requestReceived();

private:
    bool listenOn(QTcpServer *server);
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);
    // head, then next() every intervalMs until the client goes away; a
    // client that does not read holds the rest back.
    void streamEndlessly(QTcpSocket *socket, const QByteArray &head, std::function<QByteArray()> next, int intervalMs);
    // The server closes socket itself (not the client).
    void closeFromServer(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    bool m_tls = false;
    QHash<QByteArray, Response> m_routes;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QHash<QTcpSocket *, qsizetype> m_requestOf; // index into m_requests; gone once the server closes
    QList<Request> m_requests;
    QElapsedTimer m_clock;
    qint64 m_endlessSent = 0;
    int m_connectionsAccepted = 0;
};

// A server on 127.0.0.1 on a thread of its own that answers every GET with a
// body of the given number of bytes and no length, written as fast as the
// client's connection takes it (a large body that way outruns a client that
// does not read as data arrives). The body's bytes are 'x'.
class UpdateFloodServer : public QThread
{
    Q_OBJECT
public:
    explicit UpdateFloodServer(qint64 bodyBytes, QObject *parent = nullptr);
    ~UpdateFloodServer() override; // stops the thread and waits for it

    // Starts the thread; true once it listens.
    bool listen();
    QString origin() const; // "http://127.0.0.1:<port>"
    qint64 bytesSent() const { return m_sent; }

protected:
    void run() override;

private:
    const qint64 m_bodyBytes;
    std::atomic<quint16> m_port{0};
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_stop{false};
    QSemaphore m_ready;
};
