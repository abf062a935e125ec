#include "upgrade/can/PcanServiceBase.h"

#include "foundation/PropertyAssign.h"
#include "link/CanTables.h"
#include "upgrade/can/PcanLoaderBase.h"

#include <QThread>

PcanServiceBase::PcanServiceBase(int threadStopWaitMs, QObject *parent)
    : ServiceState(parent)
    , m_runThreads(
          this, [this](quint64 runId) { onThreadEnded(runId); }, [this](const QString &line) { logLine(line); },
          threadStopWaitMs)
{
}

PcanServiceBase::~PcanServiceBase() = default;

void PcanServiceBase::setLibraryPath(const QString &path)
{
    if (assignIfChanged(m_libraryPath, path.trimmed()))
        emit libraryPathChanged();
}

void PcanServiceBase::setConnected(bool connected)
{
    if (assignIfChanged(m_connected, connected))
        emit connectedChanged();
}

void PcanServiceBase::scanChannels(PcanLoaderBase &scanLoader, const ScanStyle &style)
{
    if (!scanLoader.load(m_libraryPath.trimmed())) {
        if (style.announceEveryScan || !m_options.isEmpty()) {
            m_options.clear();
            emit channelOptionsChanged();
        }
        if (m_libraryPath.trimmed().isEmpty())
            setStatusText(QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
        return;
    }
    setLibraryPath(scanLoader.libraryFileName());
    const QList<PcanChannelOption> options = scanLoader.scanChannels(style.markOccupied);
    if (style.announceEveryScan || options != m_options) {
        m_options = options;
        emit channelOptionsChanged();
    }
    if (!running())
        setStatusText(m_options.isEmpty() ? QStringLiteral("未检测到 PCAN 设备") : style.foundText.arg(m_options.size()));
}

bool PcanServiceBase::findChannelAndRate(const QString &channelName, const QString &baudName,
                                         const PcanChannelOption **option, const PcanBitRateEntry **rate)
{
    *option = findPcanChannelOption(m_options, channelName);
    if (!*option) {
        setStatusText(QStringLiteral("请先选择已插入的 PCAN 设备"));
        return false;
    }
    *rate = findPcanBitRate(baudName);
    if (!*rate || !(*rate)->upgradeChoice) {
        setStatusText(QStringLiteral("PCAN 波特率无效"));
        return false;
    }
    return true;
}

bool PcanServiceBase::loadConnectionLoader(PcanLoaderBase &scanLoader, PcanLoaderBase &connectionLoader)
{
    if (!scanLoader.isLoaded() && !scanLoader.load(m_libraryPath.trimmed())) {
        setStatusText(QStringLiteral("加载 PCANBasic.dll 失败"));
        return false;
    }
    setLibraryPath(scanLoader.libraryFileName());
    if (!connectionLoader.isLoaded() && !connectionLoader.load(m_libraryPath.trimmed())) {
        setStatusText(QStringLiteral("加载 PCANBasic.dll 失败：%1").arg(connectionLoader.lastError()));
        return false;
    }
    return true;
}

QThread *PcanServiceBase::endRun()
{
    QThread *thread = m_thread;
    m_runId = 0;
    m_thread = nullptr;
    m_cancelRun = nullptr;
    return thread;
}

bool PcanServiceBase::beginStop()
{
    if (!running() || !m_thread || !m_cancelRun)
        return false;
    m_stopRequested = true;
    return true;
}

void PcanServiceBase::cancelRun()
{
    if (m_cancelRun)
        m_cancelRun();
    if (m_thread)
        m_thread->requestInterruption();
}

void PcanServiceBase::stopAllRuns()
{
    m_thread = nullptr;
    m_cancelRun = nullptr;
    m_runThreads.stopAndDeleteAll();
}

void PcanServiceBase::onThreadEnded(quint64 runId)
{
    RunThreads::Run run;
    if (!m_runThreads.takeEnded(runId, &run))
        return;
    RunThreads::dispose(run);
    if (runId != m_runId)
        return;
    m_thread = nullptr;
    m_cancelRun = nullptr;
    runEndedUnreported(runId);
}
