#pragma once
// The HTTP exchanges of the update path: the update check's manifest and
// signature, the installer download and the heartbeat. Each runs on the
// thread that starts it, on a socket of its own (TLS for an https URL), and
// stays bounded whatever the server sends: in time (the whole exchange, and
// the time without a byte), in memory (the response head's bytes and lines,
// the body's size, reads of at most a chunk at a time) and so in processor.
// At its bound it closes the connection at once.

#include "update/HttpResponseReader.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>

class QIODevice;
class QTcpSocket;

namespace UpdateHttp {

struct Options
{
    int timeoutMs = 5000;           // the whole exchange, redirects included
    qint64 maxBytes = 1 << 20;      // a longer body is refused as it arrives
    int stallMs = 0;                // > 0: give up when no byte came for this long
    const std::atomic<bool> *cancelled = nullptr; // get(): checked every 20 ms
    bool statusOnly = false;        // complete once the status line has come; no redirect is followed
};

enum class Result {
    Ok,
    Failed,       // time-out, stall, cancel, network error, status other than 200, a head or body that breaks the rules
    TooLarge,     // the body (or its announced length) is above maxBytes
    WriteFailed,  // the sink took fewer bytes than it was given
};

struct Request
{
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers; // besides Host, Accept-Encoding, Connection and Content-Length
    QByteArray body;                              // sent with its Content-Length when not empty
};

// One request and its response, driven by the events of the thread it lives
// in; finished() once it has ended, in every case.
class Exchange : public QObject
{
    Q_OBJECT
public:
    // sink takes the body as it arrives; none: the body is not kept.
    Exchange(const Request &request, const Options &options, QIODevice *sink = nullptr, QObject *parent = nullptr);
    ~Exchange() override;

    void start();
    // Gives up at once with "cancelled".
    void cancel();

    bool isRunning() const { return m_running; }
    Result result() const { return m_result; }
    // What went wrong: "timeout after %1 ms", "no data for %1 ms", the
    // socket's error text, "HTTP status %1", "response larger than %1
    // bytes", "unsupported content encoding: %1", a broken head or body (see
    // HttpResponseReader), "Unknown protocol: %1", "Insecure redirect", "Too
    // many redirects", "cancelled" or "write failed"; empty when it went well.
    QString errorString() const { return m_error; }
    qint64 received() const { return m_received; }

signals:
    void finished();

private:
    void connectTo(const QUrl &url);
    void sendRequest();
    void readAvailable();
    void take(QByteArrayView data);
    // The final head is there: true when its body is to be read.
    bool judgeHead();
    void followRedirect();
    void peerClosed();
    void end(Result result, const QString &error);
    void closeSocket();

    Request m_request;
    Options m_options;
    QIODevice *m_sink;
    QUrl m_url; // where the request goes now, after any redirects
    QTcpSocket *m_socket = nullptr;
    HttpResponseReader m_reader;
    QTimer m_deadline;
    QTimer m_stall;
    int m_redirects = 0;
    qint64 m_received = 0;
    bool m_running = false;
    Result m_result = Result::Failed;
    QString m_error;
};

// A GET of url on the calling thread, blocking in a local event loop, the
// body written to sink as it arrives. Redirects are followed (a bounded
// number) to http and https only, never from https to http. error receives
// the exchange's error text; received the body's bytes.
Result get(const QUrl &url, const Options &options, QIODevice *sink, QString *error, qint64 *received = nullptr);

// The same into memory.
Result get(const QUrl &url, const Options &options, QByteArray *body, QString *error);

} // namespace UpdateHttp
