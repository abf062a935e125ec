#pragma once
// The blocking HTTP GET of the update check and the installer download. It
// runs on the calling thread with a network access manager of its own and a
// local event loop, and bounds everything it is given: the whole time, the
// time without a byte, the size of the body and the redirects it follows.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>

class QIODevice;

namespace UpdateHttp {

struct Options
{
    int timeoutMs = 5000;           // the whole request
    qint64 maxBytes = 1 << 20;      // a longer body is refused as it arrives
    int stallMs = 0;                // > 0: give up when no byte came for this long
    const std::atomic<bool> *cancelled = nullptr; // checked every 20 ms
};

enum class Result {
    Ok,
    Failed,       // time-out, stall, cancel, network error, status other than 200, body cut short
    TooLarge,     // the body (or its announced length) is above maxBytes
    WriteFailed,  // the sink took fewer bytes than it was given
};

// GET url, writing the body to sink as it arrives. Redirects are followed
// (at most the framework's limit) to http and https only, never from https
// to http. error receives what went wrong: "timeout after %1 ms", the
// reply's error text, "HTTP status %1", "response larger than %1 bytes",
// "no data for %1 ms", "incomplete response: %1 of %2 bytes", "cancelled"
// or "write failed".
Result get(const QUrl &url, const Options &options, QIODevice *sink, QString *error, qint64 *received = nullptr);

// The same into memory.
Result get(const QUrl &url, const Options &options, QByteArray *body, QString *error);

} // namespace UpdateHttp
