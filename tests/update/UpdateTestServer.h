#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update and heartbeat tests:
// it serves fixed answers by path, records every request, and misbehaves on
// demand (silence, a body cut short, a stall, an announced or streamed body
// too large, a body that never ends, fast or slow, redirects). Runs on the test's thread; every answer closes its
// connection.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>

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
    };

    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
        qint64 atMs = 0; // since the server started
    };

    explicit UpdateTestServer(QObject *parent = nullptr);
    ~UpdateTestServer() override;

    bool listen();
    quint16 port() const;
    QString origin() const; // "http://127.0.0.1:<port>"
    // Milliseconds since the server started, the clock of Request::atMs.
    qint64 now() const { return m_clock.elapsed(); }

    void serve(const QByteArray &path, const Response &response);
    void serveBody(const QByteArray &path, const QByteArray &body) { serve(path, Response{200, body, {}}); }
    void redirect(const QByteArray &path, const QString &location, int status = 302);
    void remove(const QByteArray &path);

    QList<Request> requests() const { return m_requests; }
    // The requests for one path.
    QList<Request> requestsFor(const QByteArray &path) const;
    // Bytes the Endless and Trickle modes have sent.
    qint64 endlessBytesSent() const { return m_endlessSent; }

signals:
    void requestReceived();

private:
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);
    // The header, then chunkBytes of body every intervalMs, with no length,
    // until the client goes away.
    void streamEndlessBody(QTcpSocket *socket, QByteArray head, int chunkBytes, int intervalMs);

    QTcpServer *m_server;
    QHash<QByteArray, Response> m_routes;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<Request> m_requests;
    QElapsedTimer m_clock;
    qint64 m_endlessSent = 0;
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
