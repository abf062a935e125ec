#include "board/DeviceInfoQueryService.h"

#include "foundation/PrintableText.h"

#include "board/DeviceInfoLink.h"
#include "board/PortLabel.h"
#include "foundation/NumberText.h"
#include "link/ListEntryName.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"

#include <QPointer>
#include <QThread>
#include <QVariantMap>

using namespace DeviceInfo;

namespace {

constexpr int kDestroyWaitMs = 3000;

const QString kOwner = QString::fromLatin1(kOwnerKey);

// The service as a job's thread may name it: read only on the service's own
// thread, where it turns null once the service is gone.
using ServiceGuard = std::shared_ptr<const QPointer<DeviceInfoQueryService>>;

// Runs f with the service on the service's thread, later, if it still exists
// then. Called from a job's thread: the queued call goes through that
// thread's own QThread object, which lives on the service's thread and
// outlives every call the job makes.
void deliver(const ServiceGuard &guard, const std::function<void(DeviceInfoQueryService *)> &f)
{
    QMetaObject::invokeMethod(
        QThread::currentThread(),
        [guard, f] {
            if (DeviceInfoQueryService *service = guard->data())
                f(service);
        },
        Qt::QueuedConnection);
}

// The preferred port is kept by the coordinator, on its own thread.
std::function<void(const QString &)> rememberPortHook()
{
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    return [ports](const QString &portName) {
        QMetaObject::invokeMethod(
            ports, [ports, portName] { ports->rememberPreferredPort(kOwner, portName); }, Qt::AutoConnection);
    };
}

} // namespace

DeviceInfoQueryService::DeviceInfoQueryService(QObject *parent)
    : ServiceState(parent)
    , m_jobs(this, [this](quint64 runId) { m_jobs.disposeEnded(runId); }, {}, kDestroyWaitMs)
{
    refreshPorts();
    m_shown.fingers = moduleRows(QStringLiteral("未查询"));
    // What a query read is of the glove on its port: another port (a pick,
    // a typed name, the page's preference, a job elsewhere) shows none of
    // it, and has nothing of it to refresh, until it is queried there. A
    // job starting shows its own start.
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, [this] {
        if (running())
            return;
        DeviceInfoQueryResult none;
        none.fingers = moduleRows(QStringLiteral("未查询"));
        setResult(none);
    });
}

DeviceInfoQueryService::~DeviceInfoQueryService()
{
    m_activeJobId = 0;
    // A job that ended goes now, with the results it still had queued; one
    // that did not is left to end alone, and what it still sends finds no
    // service.
    m_jobs.stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish);
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QString DeviceInfoQueryService::moduleName(int index)
{
    return DeviceInfo::moduleName(index);
}

QStringList DeviceInfoQueryService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

QVariantList DeviceInfoQueryService::fingerDevices() const
{
    QVariantList rows;
    for (const FingerDeviceInfo &row : m_shown.fingers) {
        rows << QVariantMap{{QStringLiteral("name"), row.name},
                            {QStringLiteral("statusText"), row.statusText},
                            {QStringLiteral("versionText"), row.versionText},
                            {QStringLiteral("boardText"), row.boardText},
                            {QStringLiteral("snText"), row.snText},
                            {QStringLiteral("fcodeText"), row.fcodeText},
                            {QStringLiteral("calibText"), row.calibText},
                            {QStringLiteral("online"), row.online}};
    }
    return rows;
}

void DeviceInfoQueryService::refreshPorts()
{
    QStringList labels;
    for (const PortCatalogue::PortInfo &info : PortCatalogue::availablePorts())
        labels << portLabel(info);
    if (labels == m_availablePorts)
        return;
    m_availablePorts = labels;
    emit availablePortsChanged();
}

QString DeviceInfoQueryService::portNameFromLabel(const QString &portText) const
{
    return listEntryName(portText);
}

bool DeviceInfoQueryService::query(const QString &portName, const QString &baudRateText)
{
    QString port;
    int baud = 0;
    if (running() || !acceptPortAndBaudRate(portName, baudRateText, &port, &baud))
        return false;
    DeviceInfoQueryResult cleared;
    cleared.fingers = moduleRows(QStringLiteral("等待查询"));
    setResult(cleared);
    startThreadedJob(port, QStringLiteral("正在查询主控板..."),
                     [port, baud](const DeviceInfoJobHooks &hooks) { return runQuery(hooks, port, baud); });
    return true;
}

bool DeviceInfoQueryService::refreshChangedFingerParams(const QString &portName, const QString &baudRateText)
{
    if (running())
        return false;
    if (changedMaskFor(portName) == 0) {
        refuse(QStringLiteral("4A0本地参数已与460记录一致，无需重新导入"), true);
        return false;
    }
    QString port;
    int baud = 0;
    if (!acceptPortAndBaudRate(portName, baudRateText, &port, &baud))
        return false;
    const DeviceInfoQueryResult shown = m_shown;
    const quint8 mask = m_shown.changedMask;
    startThreadedJob(port, QStringLiteral("正在导入未同步的460标定参数..."),
                     [shown, port, baud, mask](const DeviceInfoJobHooks &hooks) {
                         return runChangedFingerParamsRefresh(hooks, shown, port, baud, mask);
                     });
    return true;
}

bool DeviceInfoQueryService::queryBlocking(const QString &portName, const QString &baudRateText)
{
    int baud = 0;
    if (!acceptBaudRate(baudRateText, &baud))
        return false;
    const QString port = portNameFromLabel(portName);
    return takeFinalResult(runQuery(blockingHooks(port), port, baud));
}

bool DeviceInfoQueryService::refreshChangedFingerParamsBlocking(const QString &portName,
                                                                const QString &baudRateText)
{
    if (changedMaskFor(portName) == 0) {
        refuse(QStringLiteral("4A0本地参数已与460记录一致，无需重新导入"), true);
        return false;
    }
    int baud = 0;
    if (!acceptBaudRate(baudRateText, &baud))
        return false;
    const QString port = portNameFromLabel(portName);
    return takeFinalResult(runChangedFingerParamsRefresh(blockingHooks(port), m_shown, port,
                                                         baud, m_shown.changedMask));
}

quint8 DeviceInfoQueryService::changedMaskFor(const QString &portText) const
{
    // The modules to refresh are those the query found on the glove of the
    // page's port; another port's glove was not queried.
    const QString chosen = listEntryName(m_portChoice.port());
    if (!chosen.isEmpty() && portNameFromLabel(portText) != chosen)
        return 0;
    return m_shown.changedMask;
}

bool DeviceInfoQueryService::acceptPortAndBaudRate(const QString &portText, const QString &baudRateText,
                                                   QString *port, int *baud)
{
    *port = portNameFromLabel(portText);
    if (port->isEmpty()) {
        refuse(QStringLiteral("请选择串口"), false);
        return false;
    }
    return acceptBaudRate(baudRateText, baud);
}

bool DeviceInfoQueryService::acceptBaudRate(const QString &baudRateText, int *baud)
{
    *baud = readBaudRate(baudRateText);
    if (*baud == 0)
        refuse(QStringLiteral("波特率无效"), false);
    return *baud != 0;
}

bool DeviceInfoQueryService::takeFinalResult(const DeviceInfoQueryResult &result)
{
    if (result.ok)
        m_glovePort = m_jobPort;
    applyResult(result);
    setLastJobOk(result.ok);
    return result.ok;
}

DeviceInfoJobHooks DeviceInfoQueryService::blockingHooks(const QString &port)
{
    m_portChoice.use(port);
    m_jobPort = port;
    // The caller's thread is blocked until the job ends: an intermediate
    // result could only arrive after the final one, so none is sent.
    DeviceInfoJobHooks hooks;
    hooks.rememberPort = rememberPortHook();
    hooks.gloveKnown = port == m_glovePort;
    return hooks;
}

void DeviceInfoQueryService::startThreadedJob(const QString &port, const QString &status, const Job &job)
{
    setRunning(true);
    setStatusText(status);
    // The port the job acts on is what the page shows from now on.
    m_portChoice.use(port);
    SerialPortCoordinator::instance()->preemptPort(kOwner, port);
    const quint64 jobId = ++m_lastJobId;
    m_activeJobId = jobId;
    const auto guard = std::make_shared<const QPointer<DeviceInfoQueryService>>(this);

    m_jobPort = port;
    DeviceInfoJobHooks hooks;
    hooks.rememberPort = rememberPortHook();
    hooks.gloveKnown = port == m_glovePort;
    hooks.postPartialResult = [guard, jobId](const DeviceInfoQueryResult &partial) {
        deliver(guard, [jobId, partial](DeviceInfoQueryService *service) {
            if (jobId == service->m_activeJobId)
                service->applyResult(partial);
        });
    };

    const RunThreads::Run run = m_jobs.createJob([job, hooks, guard, jobId] {
        const DeviceInfoQueryResult result = job(hooks);
        deliver(guard, [jobId, result](DeviceInfoQueryService *service) { service->finishJob(jobId, result); });
    });
    run.thread->start(QThread::InheritPriority);
}

void DeviceInfoQueryService::finishJob(quint64 jobId, const DeviceInfoQueryResult &result)
{
    if (jobId != m_activeJobId)
        return;
    m_activeJobId = 0;
    takeFinalResult(result);
    setRunning(false);
}

void DeviceInfoQueryService::applyResult(const DeviceInfoQueryResult &result)
{
    DeviceInfoQueryResult shown = result;
    // The wireless chip's answers are free text that the page lays out:
    // bounded before they are published (a line without an end could run to
    // all that came within the read).
    for (QString *text : {&shown.bluetoothVersionText, &shown.bluetoothNameText, &shown.deviceTypeText,
                          &shown.channelText})
        *text = boundedText(*text);
    shown.changedMask = quint8(result.changedMask & ~result.noCalibrationMask & kModuleBits);
    shown.changedText = joinModuleNames(shown.changedMask);
    setResult(shown);
    setStatusText(result.statusText);
}

void DeviceInfoQueryService::setResult(const DeviceInfoQueryResult &shown)
{
    const DeviceInfoQueryResult &s = m_shown;
    const bool same = s.hc32VersionText == shown.hc32VersionText && s.hc32BlVersionText == shown.hc32BlVersionText
                      && s.hc32BoardText == shown.hc32BoardText && s.hc32SnText == shown.hc32SnText
                      && s.hc32PnText == shown.hc32PnText && s.hc32HandText == shown.hc32HandText
                      && s.hc32FcodeText == shown.hc32FcodeText
                      && s.bluetoothVersionText == shown.bluetoothVersionText
                      && s.bluetoothNameText == shown.bluetoothNameText && s.deviceTypeText == shown.deviceTypeText
                      && s.channelText == shown.channelText && s.fingers == shown.fingers
                      && s.changedMask == shown.changedMask && s.changedText == shown.changedText;
    if (same)
        return;
    m_shown = shown;
    emit resultChanged();
}

void DeviceInfoQueryService::setLastJobOk(bool ok)
{
    if (m_lastJobOk == ok)
        return;
    m_lastJobOk = ok;
    emit lastJobOkChanged();
}

// A job refused before it started; its outcome is what the page shows next.
void DeviceInfoQueryService::refuse(const QString &status, bool ok)
{
    setLastJobOk(ok);
    setStatusText(status);
}
