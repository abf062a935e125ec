/*
 * Shared helpers for the HC32 command-line jobs. They buffer a service's log lines until the job
 * writes them, wait for a service's connect by pumping events in short slices, and build numbered
 * round folders. They also read job files and compare two paths after resolving their existing
 * part.
 */
#include "cli/Hc32JobSupport.h"

#include "foundation/ServiceState.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32LocalCalibExportService.h"
#include "cli/CliSupport.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <utility>

namespace {
constexpr int kPollSliceMs = 20;
}

// The forwarder is the connection's context, so lines stop being collected once it is destroyed,
// even if the service lives on.
ServiceLogForwarder::ServiceLogForwarder(const ServiceState *service, const QString &tag, QFile *log)
    : m_tag(tag), m_log(log)
{
    connect(service, &ServiceState::logLineAdded, this, [this](const QString &line) {
        m_pending << line;
    });
}

void ServiceLogForwarder::forward()
{
    // Takes the buffer before writing, leaving it empty, so each collected line is written at most
    // once.
    const QStringList lines = std::exchange(m_pending, QStringList());
    for (const QString &line : lines)
        writeCliLogLine(QStringLiteral("[%1] %2").arg(m_tag, line), m_log);
}

bool waitForServiceConnect(ServiceState *service, bool (*isConnected)(const ServiceState *), int timeoutMs,
                           QFile *log, const QString &tag)
{
    if (!service)
        return false;
    QElapsedTimer clock;
    clock.start();
    // Each pass processes events for up to 20 ms and then sleeps 20 ms, so one pass takes up to
    // about 40 ms; a timeoutMs of 0 or less skips the loop.
    while (service->running() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, kPollSliceMs);
        QThread::msleep(kPollSliceMs);
    }
    // One more pass, so a state change queued just as running() went false, or as time ran out, is
    // delivered before the checks.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, kPollSliceMs);
    if (service->running()) {
        writeCliLogLine(QStringLiteral("[%1] connect wait timeout: %2").arg(tag, service->statusText()), log);
        return false;
    }
    if (isConnected(service))
        return true;
    writeCliLogLine(QStringLiteral("[%1] connect failed after wait: %2").arg(tag, service->statusText()), log);
    return false;
}

bool waitForBatchParamConnect(Hc32BatchParamService *service, int timeoutMs, QFile *log, const QString &tag)
{
    return waitForServiceConnect(
        service,
        [](const ServiceState *s) { return static_cast<const Hc32BatchParamService *>(s)->connected(); },
        timeoutMs, log, tag);
}

bool waitForLocalCalibExportConnect(Hc32LocalCalibExportService *service, int timeoutMs, QFile *log,
                                    const QString &tag)
{
    return waitForServiceConnect(
        service,
        [](const ServiceState *s) { return static_cast<const Hc32LocalCalibExportService *>(s)->connected(); },
        timeoutMs, log, tag);
}

QString numberedSubfolder(const QString &folder, const QString &prefix, int number)
{
    // Pads the number to at least two digits: ("C:\out", "round_", 3) gives "C:/out/round_03", and
    // 123 gives "round_123".
    return QDir::fromNativeSeparators(folder) + QLatin1Char('/') + prefix
           + QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0'));
}

JobFile readJobFile(const QString &path, qint64 maxBytes)
{
    UserFiles::FileBytes file = UserFiles::readFile(path, maxBytes);
    JobFile result;
    result.outcome = file.outcome;
    // The size is kept only for a found file; the bytes are moved across whatever the outcome.
    if (result.found())
        result.size = file.size;
    result.bytes = std::move(file.bytes);
    return result;
}

QString resolvedPath(const QString &path)
{
    QString existing = QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
    // Walk up to the deepest part that exists; only that part can hold links.
    QStringList missing;
    // Example: for "out/new/a.bin" where only "out" exists, the walk stops at "out", resolves it,
    // and re-appends "new/a.bin". At the root the parent equals the path and the walk stops.
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        const QString parent = info.path();
        if (parent == existing)
            break;
        missing.prepend(info.fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = existing;
    if (missing.isEmpty())
        return resolved;
    return QDir::cleanPath(resolved + QLatin1Char('/') + missing.join(QLatin1Char('/')));
}

bool samePlace(const QString &first, const QString &second)
{
    return Platform::samePathText(resolvedPath(first), resolvedPath(second));
}

void processEventsFor(int ms)
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, ms);
}

void pauseMs(int ms)
{
    // Blocks the thread without processing events; zero or a negative value does nothing.
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}
