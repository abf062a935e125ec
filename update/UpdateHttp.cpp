#include "update/UpdateHttp.h"

#include <QBuffer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

namespace UpdateHttp {

namespace {

constexpr int kCancelPollMs = 20;
// The reply holds at most this much that has not been read: the framework
// stops reading the connection until the body is taken, so a body larger
// than memory, or a server faster than the sink, cannot fill the process.
constexpr qint64 kReadBufferBytes = 256 * 1024;

} // namespace

Result get(const QUrl &url, const Options &options, QIODevice *sink, QString *error, qint64 *receivedOut)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Redirects are followed, except from an encrypted connection to a plain
    // one; the framework refuses schemes other than http and https.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    reply->setReadBufferSize(kReadBufferBytes);

    enum class Stop { None, Timeout, Stall, Cancel, TooLarge, WriteFailed };
    Stop stop = Stop::None;
    qint64 received = 0;
    QEventLoop loop;
    QTimer deadline;
    QTimer stall;
    QTimer cancelPoll;

    const auto stopWith = [&](Stop why) {
        if (stop != Stop::None)
            return;
        stop = why;
        reply->abort(); // emits finished, which ends the loop
    };
    // Takes what the reply holds (at most about its read buffer) into the sink.
    const auto take = [&] {
        if (stop != Stop::None)
            return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        if (received + chunk.size() > options.maxBytes) {
            stopWith(Stop::TooLarge);
            return;
        }
        received += chunk.size();
        if (sink->write(chunk) != chunk.size()) {
            stopWith(Stop::WriteFailed);
            return;
        }
        if (options.stallMs > 0)
            stall.start();
    };

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > options.maxBytes)
            stopWith(Stop::TooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] { stopWith(Stop::Timeout); });
    deadline.start(options.timeoutMs);
    if (options.stallMs > 0) {
        stall.setSingleShot(true);
        stall.setInterval(options.stallMs);
        QObject::connect(&stall, &QTimer::timeout, reply, [&] { stopWith(Stop::Stall); });
        stall.start();
    }
    QObject::connect(&cancelPoll, &QTimer::timeout, reply, [&] {
        if ((options.cancelled && options.cancelled->load()) || QThread::currentThread()->isInterruptionRequested())
            stopWith(Stop::Cancel);
    });
    cancelPoll.start(kCancelPollMs);

    if (!reply->isFinished())
        loop.exec();
    take(); // whatever came with the end
    reply->disconnect();
    deadline.stop();
    stall.stop();
    cancelPoll.stop();
    if (receivedOut)
        *receivedOut = received;

    Result result = Result::Failed;
    QString text;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    switch (stop) {
    case Stop::Timeout:
        text = QStringLiteral("timeout after %1 ms").arg(options.timeoutMs);
        break;
    case Stop::Stall:
        text = QStringLiteral("no data for %1 ms").arg(options.stallMs);
        break;
    case Stop::Cancel:
        text = QStringLiteral("cancelled");
        break;
    case Stop::TooLarge:
        result = Result::TooLarge;
        text = QStringLiteral("response larger than %1 bytes").arg(options.maxBytes);
        break;
    case Stop::WriteFailed:
        result = Result::WriteFailed;
        text = QStringLiteral("write failed");
        break;
    case Stop::None:
        if (reply->error() != QNetworkReply::NoError)
            text = reply->errorString();
        else if (status.isValid() && status.toInt() != 200)
            text = QStringLiteral("HTTP status %1").arg(status.toInt());
        else if (length.isValid() && length.toLongLong() != received)
            text = QStringLiteral("incomplete response: %1 of %2 bytes").arg(received).arg(length.toLongLong());
        else
            result = Result::Ok;
        break;
    }
    if (error)
        *error = text;
    reply->deleteLater();
    return result;
}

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
