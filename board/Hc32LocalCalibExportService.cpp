#include "board/Hc32LocalCalibExportService.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "foundation/StopWait.h"
#include "board/Hc32LocalCalibLink.h"
#include "board/Hc32ParamLink.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QThread>


using namespace LocalCalib;

namespace {

constexpr int kDestroyWaitMs = 3000;          // for a connection thread still running
constexpr int kAfterCloseSettleMs = 800;       // a port closed by an export rests this long before it opens again

// When each port that an export closed may be opened again, by any instance
// of the service (the unattended jobs make one per round). Touched only on
// the thread the services live on.
QHash<QString, QDeadlineTimer> &settlingPorts()
{
    static QHash<QString, QDeadlineTimer> ports;
    return ports;
}

// Milliseconds the port still has to rest; 0 when it may open now.
int settleLeftMs(const QString &portName)
{
    QHash<QString, QDeadlineTimer> &ports = settlingPorts();
    const auto it = ports.constFind(portName);
    if (it == ports.constEnd())
        return 0;
    const qint64 left = it->remainingTime();
    if (left > 0)
        return static_cast<int>(left);
    ports.erase(it);
    return 0;
}

} // namespace

const QString Hc32LocalCalibExportService::kOwnerKey = QStringLiteral("Hc32LocalCalibExportPage");

Hc32LocalCalibExportService::Hc32LocalCalibExportService(QObject *parent)
    : ServiceState(parent)
    , m_rows(initialRows())
    , m_connectRuns(this, [this](quint64 runId) { m_connectRuns.disposeEnded(runId); }, {}, kDestroyWaitMs)
    , m_guard(std::make_shared<QPointer<Hc32LocalCalibExportService>>(this))
{
    setStatusText(QStringLiteral("未连接"));
    for (const LocalCalibNodeRow &row : std::as_const(m_rows))
        m_nodeRows << rowText(row);
    connect(&m_holder, &SerialPortHolder::gone, this, [this] { m_glove.markGone(); });
    // The rows (serial numbers, states) are of the glove on the port:
    // another port shows none of them until it is connected.
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, [this] {
        if (!running())
            forgetGloveRows();
    });
}

void Hc32LocalCalibExportService::forgetGloveRows()
{
    const QList<LocalCalibNodeRow> none = initialRows();
    QStringList texts;
    for (const LocalCalibNodeRow &row : none)
        texts << rowText(row);
    if (texts == m_nodeRows)
        return;
    m_rows = none;
    rebuildNodeRows();
}

Hc32LocalCalibExportService::~Hc32LocalCalibExportService()
{
    // From here on nothing queued by a connection thread reaches the service.
    m_guard->clear();
    // A connection thread that ended goes now; one that did not is left to
    // end alone (its port is its own).
    m_connectRuns.stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish);
    m_holder.close();
    SerialPortCoordinator::instance()->releaseHolder(this);
    // The service goes when its process ends (the window's, or an unattended
    // job's): a port an export has just closed rests out here, so the next
    // process to open it finds it rested too.
    if (const int settleMs = settleLeftMs(m_portName); settleMs > 0)
        QThread::msleep(static_cast<unsigned long>(settleMs));
}

const QStringList &Hc32LocalCalibExportService::exportItemNames()
{
    return LocalCalib::exportItemNames();
}

QStringList Hc32LocalCalibExportService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("115200")};
}

void Hc32LocalCalibExportService::setExportFolder(const QString &folder)
{
    if (assignIfChanged(m_exportFolder, folder))
        emit exportFolderChanged();
}

void Hc32LocalCalibExportService::refreshPorts()
{
    QStringList labels;
    for (const PortCatalogue::PortInfo &info : PortCatalogue::availablePorts()) {
        const QString description = info.description.trimmed();
        labels << (description.isEmpty() ? info.portName : QStringLiteral("%1 # %2").arg(info.portName, description));
    }
    m_availablePorts = labels;
    emit availablePortsChanged();
}

void Hc32LocalCalibExportService::setBaudRate(int baudRate)
{
    if (assignIfChanged(m_baudRate, baudRate))
        emit baudRateChanged();
}

bool Hc32LocalCalibExportService::connectDevice(const QString &portName, const QString &baudRateText)
{
    if (running())
        return false;
    // "COM7 # USB Serial" is COM7; "ttyUSB0 # USB Serial" is ttyUSB0.
    m_portName = SerialPortCoordinator::normalizePortName(portName);
    setBaudRate(readBaudRate(baudRateText));
    if (m_portName.isEmpty() || m_baudRate == 0) {
        setStatusText(QStringLiteral("请选择有效串口"));
        return false;
    }
    // The port the connection acts on is what the page shows from now on.
    m_portChoice.use(m_portName);

    setRunning(true);
    setProgress(5);
    setStatusText(QStringLiteral("正在连接 %1 @ %2，并读取Send_Version").arg(m_portName, QString::number(m_baudRate)));
    appendLog(QStringLiteral("开始连接标定参数导出串口 %1 @ %2").arg(m_portName, QString::number(m_baudRate)));
    SerialPortCoordinator::instance()->preemptPort(kOwnerKey, m_portName);

    // The thread reaches the service only by queued calls through its own
    // QThread object, which lives on the service's thread; each call first
    // asks the guard whether the service still exists.
    const auto guard = m_guard;
    const QString name = m_portName;
    const int baudRate = m_baudRate;
    const int settleMs = settleLeftMs(m_portName);
    const RunThreads::Run run = m_connectRuns.createJob([guard, name, baudRate, settleMs] {
        QThread *self = QThread::currentThread();
        // A port that an export has just closed rests first, here rather
        // than on the service's thread.
        if (settleMs > 0 && !sleepUnlessStopped(settleMs, [self] { return self->isInterruptionRequested(); }))
            return;
        const LogFunction log = [guard, self](const QString &line) {
            QMetaObject::invokeMethod(
                self,
                [guard, line] {
                    if (Hc32LocalCalibExportService *service = guard->data())
                        service->appendLog(line);
                },
                Qt::QueuedConnection);
        };
        VelmarixDevice::DeviceVersionInfo report;
        bool gone = false;
        const bool ok = readSendVersion(name, baudRate, log, &report, &gone);
        QMetaObject::invokeMethod(
            self,
            [guard, ok, report, name, gone] {
                if (Hc32LocalCalibExportService *service = guard->data())
                    service->finishConnect(ok, report, name, gone);
            },
            Qt::QueuedConnection);
    });
    run.thread->start(QThread::InheritPriority);
    return true;
}

void Hc32LocalCalibExportService::finishConnect(bool ok, const VelmarixDevice::DeviceVersionInfo &report,
                                                const QString &portName, bool gloveGone)
{
    m_connected = ok;
    emit connectedChanged();
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    if (ok) {
        applyVersionInfo(report);
        claimLease();
        ports->rememberPreferredPort(kOwnerKey, portName);
        setProgress(100);
        setStatusText(QStringLiteral("已连接，已读取4A0本地标定状态"));
    } else {
        ports->releaseOwner(kOwnerKey);
        setProgress(0);
        // A glove that has gone did not fail to answer.
        setStatusText(gloveGone ? GloveGone::statusText() : QStringLiteral("连接失败，未读取到版本信息"));
        if (gloveGone)
            appendLog(GloveGone::statusText());
    }
    setRunning(false);
}

void Hc32LocalCalibExportService::loseGlove()
{
    closePort();
    SerialPortCoordinator::instance()->releaseOwner(kOwnerKey);
    setStatusText(GloveGone::statusText());
    appendLog(GloveGone::statusText());
    if (m_connected)
        setConnected(false);
}

bool Hc32LocalCalibExportService::gloveGone()
{
    return m_port.isOpen() ? m_glove.look(m_holder) : m_glove.gone();
}

void Hc32LocalCalibExportService::applyVersionInfo(const VelmarixDevice::DeviceVersionInfo &report)
{
    applyVersionReport(m_rows, report);
    rebuildNodeRows();
    appendLog(QStringLiteral("读取Send_Version成功，4A0 SN=%1").arg(chipSerialText(report.mainChipSerial)));
}

void Hc32LocalCalibExportService::setConnected(bool connected)
{
    m_connected = connected;
    emit connectedChanged();
}

void Hc32LocalCalibExportService::disconnectDevice()
{
    closePort();
    // A connection leases the port without opening it: that lease goes too.
    SerialPortCoordinator::instance()->releaseOwner(kOwnerKey);
    setConnected(false);
    setStatusText(QStringLiteral("已断开"));
}

void Hc32LocalCalibExportService::rebuildNodeRows()
{
    m_nodeRows.clear();
    for (const LocalCalibNodeRow &row : std::as_const(m_rows))
        m_nodeRows << rowText(row);
    emit nodeRowsChanged();
}

void Hc32LocalCalibExportService::updateNodeRow(int index)
{
    if (index < 0 || index >= m_rows.size() || index >= m_nodeRows.size()) {
        rebuildNodeRows();
        return;
    }
    m_nodeRows[index] = rowText(m_rows.at(index));
    emit nodeRowsChanged();
}

void Hc32LocalCalibExportService::claimLease()
{
    const auto guard = m_guard;
    SerialPortCoordinator::instance()->claimPort(kOwnerKey, this, m_portName, [guard] {
        if (Hc32LocalCalibExportService *service = guard->data())
            service->disconnectDevice();
    });
}

bool Hc32LocalCalibExportService::openPort(const QString &purpose)
{
    if (m_port.isOpen())
        closePort();
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    ports->preemptPort(kOwnerKey, m_portName);
    // A port that an export has just closed rests first; the window keeps
    // being served meanwhile, as in every other wait of an export.
    if (const int settleMs = settleLeftMs(m_portName); settleMs > 0)
        Hc32ParamLink::pause(settleMs);
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.readBufferSize = kReadBufferSize;
    options.clearInputAfterOpen = false;
    if (!m_holder.open(m_portName, m_baudRate, options)) {
        appendLog(QStringLiteral("%1打开串口失败：%2")
                      .arg(purpose, GloveGone::portGone(m_portName) ? SerialPortHolder::kDeviceGoneText
                                                                    : m_holder.errorString()));
        return false;
    }
    claimLease();
    ports->rememberPreferredPort(kOwnerKey, m_portName);
    return true;
}

void Hc32LocalCalibExportService::closePort()
{
    if (!m_port.isOpen())
        return;
    // Nothing is left to read. What was written has left, unless a write
    // timed out: that is thrown away, so the close does not wait for it.
    m_port.clear(m_port.bytesToWrite() > 0 ? QSerialPort::AllDirections : QSerialPort::Input);
    m_holder.close();
    SerialPortCoordinator::instance()->releaseOwner(kOwnerKey);
    // The next open of this port, by an export or a connection, waits for
    // the rest; nothing blocks here.
    settlingPorts().insert(m_portName, QDeadlineTimer(kAfterCloseSettleMs));
}

void Hc32LocalCalibExportService::stopDataStream()
{
    VelmarixDevice::stopDataStreamSequence(
        &m_port, [this](const QString &line) { appendLog(line); }, &Hc32ParamLink::keepAlive);
}
