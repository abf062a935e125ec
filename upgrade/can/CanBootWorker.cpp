#include "upgrade/can/CanBootWorker.h"

#include "foundation/StopWait.h"

#include <QThread>

#include <algorithm>
#include <limits>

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

QByteArray CanBootWorker::requestKey(const QByteArray &message, quint32 txId, bool extended) const
{
    QByteArray key = message;
    key += '|';
    key += QByteArray::number(txId, 16);
    key += extended ? 'x' : 's';
    key += '|';
    key += busSettings();
    return key;
}

QByteArray CanBootWorker::busSettings() const
{
    return QByteArray::number(m_link.bitRateCode(), 16);
}

bool CanBootWorker::settleBefore(const QByteArray &key)
{
    const qint64 openMs = m_openRequests.othersOpenMs(key);
    // Read out at least what is queued already, however long the others are open.
    waitForReplies([] { return false; }, int(std::min<qint64>(openMs, std::numeric_limits<int>::max())));
    m_replies.resetParser();
    return !isCancelled();
}
