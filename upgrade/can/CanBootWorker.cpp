#include "upgrade/can/CanBootWorker.h"

#include "foundation/StopWait.h"

#include <QElapsedTimer>
#include <QThread>

CanBootWorker::CanBootWorker(std::unique_ptr<PcanLoaderBase> loader, const CanBootReplies &replies,
                             QObject *parent)
    : QObject(parent)
    , m_ownLoader(std::move(loader))
    , m_loader(*m_ownLoader)
    , m_replies(replies)
    , m_link(m_loader, [this] { return isCancelled(); })
{
    connect(&m_loader, &PcanLoaderBase::adapterGone, this, &CanBootWorker::adapterGone);
}

CanBootWorker::~CanBootWorker() = default;

void CanBootWorker::cancel()
{
    m_cancel.store(true);
}

bool CanBootWorker::isCancelled() const
{
    return stopRequested(m_cancel);
}

bool CanBootWorker::loadLibraryQuietly(const QString &libraryPath)
{
    if (m_loader.load(libraryPath))
        return true;
    status(QStringLiteral("加载 PCANBasic.dll 失败：%1").arg(m_loader.lastError()));
    return false;
}

bool CanBootWorker::loadLibrary(const QString &libraryPath)
{
    if (!loadLibraryQuietly(libraryPath))
        return false;
    const QString unusable = unusableLibrary();
    if (!unusable.isEmpty()) {
        status(unusable);
        return false;
    }
    status(QStringLiteral("PCAN DLL 加载成功：%1").arg(m_loader.libraryFileName()));
    return true;
}

void CanBootWorker::handleFrame(const TPCANMsg &message)
{
    m_replies.take(message);
}

bool CanBootWorker::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    TPCANStatus failed = PcanBasic::ErrorOk;
    const bool met = m_link.waitFor(condition, timeoutMs, [this](const TPCANMsg &message) { handleFrame(message); },
                                    &failed);
    if (failed != PcanBasic::ErrorOk)
        status(QStringLiteral("PCAN 接收失败：%1").arg(m_loader.errorText(failed)));
    return met;
}

void CanBootWorker::dropLateReplies(int quietMs, int mostMs)
{
    QElapsedTimer reading;
    reading.start();
    while (reading.elapsed() < mostMs && !isCancelled()) {
        const quint64 before = m_replies.wordReplies();
        if (!waitForReplies([this, before] { return m_replies.wordReplies() > before; }, quietMs))
            break;
    }
}
