#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update and heartbeat tests:
// it serves fixed answers by path, records every request, and misbehaves on
// demand (silence, a body cut short, a stall, an announced or streamed body
// too large, redirects). Runs on the test's thread; every answer closes its
// connection.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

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
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        Mode mode = Mode::Normal;
        qint64 cutAfter = 0;
        qint64 announcedLength = 0;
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
    // Bytes the Endless mode has sent.
    qint64 endlessBytesSent() const { return m_endlessSent; }

signals:
    void requestReceived();

private:
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer *m_server;
    QHash<QByteArray, Response> m_routes;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<Request> m_requests;
    QElapsedTimer m_clock;
    qint64 m_endlessSent = 0;
};
