#include "upgrade/serial/SerialUpgradeService.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "link/DeviceVersion.h"
#include "link/FirmwarePackage.h"
#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "link/VersionQuestions.h"
#include "upgrade/serial/Hc32UpgradeInput.h"
#include "upgrade/serial/SerialUpgradeWorker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

namespace {

// Opening a port of our own: refused opens are retried this often, this far apart (ms).
constexpr int kOpenAttempts = 12;
constexpr int kOpenRetryPauseMs = 250;
// The version query: overall limit and the slice of each wait for data (ms).
constexpr int kVersionQueryMs = 3000;
constexpr int kVersionReadSliceMs = 100;
// On the window's thread, the longest read between two turns of its events
// while another board's question is waited out (ms).
constexpr int kWindowEventSliceMs = 10;


QString upperHex(quint64 value)
{
    return QString::number(value, 16).toUpper();
}

const QString kWaitingOthers = QStringLiteral("正在等待其他板卡的版本应答结束");
const QString kCancelledStatus = QStringLiteral("串口升级已取消");
const QString kFailedStatus = QStringLiteral("串口升级失败");

} // namespace

QString SerialUpgradeService::ownerKey()
{
    return QStringLiteral("SerialUpgradePage");
}

SerialUpgradeService::SerialUpgradeService(QObject *parent)
    : ServiceState(parent)
    , m_runThreads(
          this, [this](quint64 runId) { onThreadEnded(runId); }, [this](const QString &line) { appendLog(line); },
          kThreadStopWaitMs, QStringLiteral("升级线程 %1 ms 内未能停止，已强制结束"))
{
    setStatusText(QStringLiteral("Idle"));
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, &SerialUpgradeService::onPortNameChanged);
    connect(&m_portChoice, &SerialPortChoice::portChanged, this, &SerialUpgradeService::updateOtherLinkPort);
}

SerialUpgradeService::~SerialUpgradeService()
{
    m_thread = nullptr;
    m_worker = nullptr;
    const bool hadRuns = m_runThreads.stopAndDeleteAll();
    auto *ports = SerialPortCoordinator::instance();
    if (hadRuns)
        ports->releaseOwner(ownerKey());
    ports->releaseHolder(this);
}

QStringList SerialUpgradeService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

void SerialUpgradeService::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

void SerialUpgradeService::clearVersionText()
{
    setVersionText(QString());
}

void SerialUpgradeService::setVersionText(const QString &text, bool fromLink)
{
    m_versionFromLink = fromLink && !text.isEmpty();
    if (assignIfChanged(m_versionText, text))
        emit versionTextChanged();
}

void SerialUpgradeService::onPortNameChanged()
{
    // A run keeps its own port: only its start moves the port, before it runs.
    if (running())
        return;
    setVersionText(QString());
    // How the last run or read on the old port ended is not the new one's.
    setProgress(0);
    setStatusText(QStringLiteral("Idle"));
}

QString SerialUpgradeService::otherLinkPort() const
{
    return m_shownOtherLinkPort;
}

void SerialUpgradeService::updateOtherLinkPort()
{
    const QString other =
        listEntryName(m_linkPort) != listEntryName(m_portChoice.port()) ? m_linkPort : QString();
    if (assignIfChanged(m_shownOtherLinkPort, other))
        emit otherLinkPortChanged();
}

void SerialUpgradeService::setSharedLinkPort(const QString &portName, bool gloveThere)
{
    m_linkPort = portName.trimmed();
    // The link's answer was of the glove it held on the page's port: gone
    // with the link, its glove or its port.
    if (m_versionFromLink && (!gloveThere || listEntryName(m_linkPort) != listEntryName(m_portChoice.port())))
        setVersionText(QString());
    updateOtherLinkPort();
}

void SerialUpgradeService::takeSharedLinkVersion(const QString &portName, const QString &versionText)
{
    // A run shows only what it read; the link on another port is another glove.
    if (running() || listEntryName(portName) != listEntryName(m_portChoice.port()))
        return;
    setVersionText(versionText, true);
}

bool SerialUpgradeService::acceptPortAndBaudRate(const QString &portText, const QString &baudRateText, QString *name,
                                                 int *baudRate)
{
    *name = listEntryName(portText);
    if (name->isEmpty()) {
        setStatusText(QStringLiteral("请先选择串口"));
        return false;
    }
    *baudRate = readBaudRate(baudRateText);
    if (*baudRate == 0) {
        setStatusText(QStringLiteral("波特率无效：%1").arg(baudRateText));
        return false;
    }
    return true;
}

void SerialUpgradeService::useSharedLinkPort(const QString &portText)
{
    if (running())
        return;
    m_portChoice.use(portText);
}

// ---------------------------------------------------------------- a run

bool SerialUpgradeService::startUpgrade(const QString &portName, const QString &baudRateText,
                                        const QString &firmwarePath)
{
    if (running()) {
        setStatusText(QStringLiteral("升级任务已在运行中"));
        return false;
    }
    if (refusedWhileAskingOthers())
        return false;
    // Everything the input alone decides is checked before the board is told anything.
    const Hc32UpgradeInput input = checkHc32UpgradeInput(portName, readBaudRate(baudRateText), 0, firmwarePath);
    switch (input.fault) {
    case Hc32UpgradeInput::Fault::None:
        break;
    case Hc32UpgradeInput::Fault::NoPort:
        setStatusText(QStringLiteral("请先选择串口"));
        return false;
    case Hc32UpgradeInput::Fault::BadBaudRate:
        setStatusText(QStringLiteral("波特率无效：%1").arg(baudRateText));
        return false;
    case Hc32UpgradeInput::Fault::NoPackageFile:
    case Hc32UpgradeInput::Fault::Package:
        setStatusText(input.packageError);
        return false;
    case Hc32UpgradeInput::Fault::BadTarget:        // never for the main board itself
    case Hc32UpgradeInput::Fault::MainBoardPackage: // only a module refuses those
        return false;
    }
    const QString &name = input.portName;
    const int baudRate = input.baudRate;
    const VelmarixUpgrade::FirmwarePackageInfo &package = input.package;
    m_portChoice.use(name);

    setFirmwarePath(package.absoluteFilePath);
    clearLog();
    setVersionText(QString());
    setProgress(0);
    setRunning(true);
    m_stopRequested = false;
    m_finishing = false;
    m_succeeded = false;
    m_workerReported = false;
    setStatusText(QStringLiteral("串口升级已开始"));

    appendLog(QStringLiteral("固件包：%1").arg(package.fileName));
    if (package.appOffset > 0)
        appendLog(QStringLiteral("检测到固件前缀 0x%1 字节，已从 APP 向量表处开始升级").arg(upperHex(quint64(package.appOffset))));
    appendLog(QStringLiteral("目标串口：%1，升级全程固定使用波特率 %2").arg(name, QString::number(baudRate)));
    appendLog(QStringLiteral("本地计算的预期 CRC = 0x%1").arg(upperHex(package.expectedCrc)));

    SerialUpgradeWorkerConfig config;
    config.portName = name;
    config.baudRate = baudRate;
    config.package = package;
    config.passthroughChannel = 0;
    config.compactProgramPackets = false;

    // The worker stays ours until its thread has ended, so a stop never
    // reaches a worker that its own thread has already deleted.
    auto *created = new SerialUpgradeWorker(config);
    const RunThreads::Run run = createWorkerRun(m_runThreads, this, created, &SerialUpgradeService::onWorkerProgress,
                                                &SerialUpgradeService::onWorkerStatus,
                                                &SerialUpgradeService::onWorkerVersion,
                                                &SerialUpgradeService::onWorkerFinished);

    m_runId = run.id;
    m_thread = run.thread;
    m_worker = created;
    // The worker opens the port on its own thread; the lease is ours.
    SerialPortHolder::leasePort(ownerKey(), this, name, [this] { onLeaseLost(); });
    SerialPortCoordinator::instance()->rememberPreferredPort(ownerKey(), name);
    run.thread->start(QThread::InheritPriority);
    return true;
}

void SerialUpgradeService::onWorkerProgress(quint64 runId, int percent)
{
    if (runId != m_runId || !running() || percent >= 100)
        return;
    // A new attempt starts again from 1: what was shown stays.
    if (percent > progress())
        setProgress(percent);
}

void SerialUpgradeService::onWorkerStatus(quint64 runId, const QString &message)
{
    if (runId != m_runId)
        return;
    appendLog(message);
    if (running() && !m_finishing)
        setStatusText(message);
}

void SerialUpgradeService::onWorkerVersion(quint64 runId, const QString &text)
{
    if (runId != m_runId)
        return;
    setVersionText(text);
    if (running()) {
        m_finishing = true;
        setStatusText(QStringLiteral("正在完成升级"));
    }
}

void SerialUpgradeService::onWorkerFinished(quint64 runId, bool success)
{
    if (runId != m_runId || m_workerReported)
        return;
    m_workerReported = true;
    const bool stopped = m_stopRequested;
    m_stopRequested = false;
    if (success) {
        m_succeeded = true; // shown once the thread has ended
    } else {
        setRunning(false);
        setStatusText(stopped ? kCancelledStatus : kFailedStatus);
    }
    if (m_thread)
        m_thread->quit();
    m_thread = nullptr;
    m_worker = nullptr;
}

void SerialUpgradeService::onThreadEnded(quint64 runId)
{
    if (!m_runThreads.disposeEnded(runId))
        return; // already cleaned up

    if (runId != m_runId)
        return; // a newer run holds the port now
    m_runId = 0;
    m_thread = nullptr;
    m_worker = nullptr;
    SerialPortCoordinator::instance()->releaseOwner(ownerKey());
    if (!m_workerReported) {
        endRunWithoutResult();
    } else if (m_succeeded) {
        m_succeeded = false;
        m_finishing = false;
        setProgress(100);
        setStatusText(QStringLiteral("串口升级完成"));
        setRunning(false);
    }
    m_workerReported = false;
}

void SerialUpgradeService::endRunWithoutResult()
{
    const bool stopped = m_stopRequested;
    m_stopRequested = false;
    m_succeeded = false;
    m_finishing = false;
    setRunning(false);
    setStatusText(stopped ? kCancelledStatus : kFailedStatus);
}

void SerialUpgradeService::stopUpgrade()
{
    if (!running() || !m_thread)
        return;
    m_stopRequested = true;
    appendLog(QStringLiteral("用户请求停止升级"));
    setStatusText(QStringLiteral("正在停止串口升级"));
    m_worker->cancel();
    m_thread->requestInterruption();
}

void SerialUpgradeService::onLeaseLost()
{
    if (!running() || !m_thread)
        return;
    m_stopRequested = true;
    // The run ends before the other owner goes on with the port.
    m_runThreads.stopBeforeHandOver(m_runId);
}

// ---------------------------------------------------------------- version query

bool SerialUpgradeService::refusedWhileAskingOthers()
{
    if (m_askingOthers == 0)
        return false;
    setStatusText(kWaitingOthers);
    return true;
}

bool SerialUpgradeService::queryVersion(const QString &portName, const QString &baudRateText)
{
    if (running()) {
        setStatusText(QStringLiteral("升级任务运行中，请先停止升级"));
        return false;
    }
    if (refusedWhileAskingOthers())
        return false;
    QString name;
    int baudRate = 0;
    if (!acceptPortAndBaudRate(portName, baudRateText, &name, &baudRate)) {
        if (!name.isEmpty())
            setVersionText(QString()); // the baud rate was refused
        return false;
    }

    m_portChoice.use(name);
    SerialPortCoordinator::instance()->preemptPort(ownerKey(), name);
    SerialPortHolder holder;
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenRetryPauseMs;
    options.clearInputAfterOpen = false;
    if (!holder.open(name, baudRate, options)) {
        setStatusText(QStringLiteral("无法打开串口：%1").arg(name));
        setVersionText(QString());
        return false;
    }
    SerialPortCoordinator::instance()->rememberPreferredPort(ownerKey(), name);
    QSerialPort &port = *holder.port();

    // A version answer names no board: the main board is asked once no
    // question another page or job asked of another board of this glove can
    // still be answered, what comes meanwhile read and dropped. On the
    // window's thread its events (but the person's input) go on meanwhile.
    const std::shared_ptr<VelmarixDevice::VersionQuestions> questions = VelmarixDevice::VersionQuestions::ofPort(name);
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    const QByteArray key = VelmarixDevice::VersionQuestions::key(VelmarixDevice::PassthroughTarget::MainBoard, query);
    VelmarixDevice::VersionQuestions::Settle settle;
    settle.sliceMs = kVersionReadSliceMs;
    // Within the query's own wait the person's input waits, as it waits for
    // the query itself; past it, the wait for another board's answer shuts
    // nothing out, and an operation asked for meanwhile is refused.
    QElapsedTimer settled;
    settled.start();
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        settle.sliceMs = kWindowEventSliceMs;
        settle.idle = [this, &settled] {
            const bool input = settled.elapsed() >= kVersionQueryMs;
            ++m_askingOthers;
            QCoreApplication::processEvents(input ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents,
                                            kWindowEventSliceMs);
            --m_askingOthers;
        };
    }
    // The port the answer is shown for: a pick of another port meanwhile
    // leaves it unshown (the page shows nothing of a port it does not show).
    const auto portMoved = [this, &name] { return m_portChoice.port() != name; };
    settle.stopped = portMoved;
    if (questions->othersOpenMs(key) > 0)
        setStatusText(kWaitingOthers);
    if (!questions->settleOthers(&port, key, settle) || portMoved()) {
        holder.close();
        if (!portMoved()) {
            setVersionText(QString());
            setStatusText(QStringLiteral("查询版本号超时"));
        }
        return false;
    }
    port.clear(QSerialPort::Input);

    m_versionReplyBuffer.clear();
    port.write(query);
    port.flush();
    questions->asked(key, kVersionQueryMs);
    QElapsedTimer clock;
    clock.start();
    // The last look, past the time, takes what reached the port by then.
    for (bool last = false; !last;) {
        last = clock.elapsed() >= kVersionQueryMs;
        if (!last && !port.waitForReadyRead(kVersionReadSliceMs))
            continue;
        VelmarixDevice::DeviceVersionInfo info;
        const QByteArray bytes = last ? VelmarixDevice::takeArrived(&port) : port.readAll();
        if (VelmarixDevice::consumeVersionReply(m_versionReplyBuffer, bytes, &info)) {
            questions->answered(key);
            setVersionText(info.versionText());
            holder.close();
            setStatusText(QStringLiteral("查询版本号成功"));
            return true;
        }
    }
    holder.close();
    setVersionText(QString());
    setStatusText(QStringLiteral("查询版本号超时"));
    return false;
}
