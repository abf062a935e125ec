/*
 * Implements the touch-sensor page's service. At the first open it makes a TouchSensorSerialWorker
 * on its own RunThreads thread. It reaches the worker by queued calls (open, resetStats) or
 * blocking ones (close, destruction), and turns the worker's queued reports into properties. The
 * port lease under the owner key follows applyConnected: it is claimed when the worker reports
 * connected. It is released on a not-connected report, on close, when the thread ends on its own,
 * and in the destructor. m_openPending covers the time between posting an open and the worker
 * finishing it.
 */
#include "stream/TouchSensorDebugService.h"

#include "foundation/PropertyAssign.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "stream/TouchSensorSerialWorker.h"

#include <QCoreApplication>
#include <QThread>


namespace {

QString ownerKey()
{
    return QString::fromLatin1(TouchSensorDebugService::kOwnerKey);
}

} // namespace

TouchSensorDebugService::TouchSensorDebugService(QObject *parent)
    : QObject(parent)
    , m_threads(
          this,
          [this](quint64 runId) {
              // The worker's thread ended on its own: nothing runs the port any more.
              RunThreads::Run run;
              // When takeEnded hands back this run, the service forgets the worker so the next
              // open makes a new one. It then applies not-connected, which drops the lease and the
              // port name.
              if (m_threads.takeEnded(runId, &run)) {
                  RunThreads::dispose(run);
                  m_worker = nullptr;
                  m_openPending = false;
                  applyConnected(false);
              }
          },
          [this](const QString &line) { appendLogLine(line); }, kThreadStopWaitMs)
{
    // Filled at construction so that preferredPortIndex has a list before the page first asks.
    refreshPorts();
}

TouchSensorDebugService::~TouchSensorDebugService()
{
    // The port closes on the worker's own thread before that thread stops;
    // what the worker still says goes nowhere.
    runOnWorkerAndWait([](TouchSensorSerialWorker *worker) { worker->shutDown(); });
    m_threads.stopAndDeleteAll();
    m_worker = nullptr;
    // The worker's last connectedChanged(false) from shutDown is queued and never applied to a
    // dying object, so the lease and whatever the coordinator still ties to this object are
    // released directly.
    auto *ports = SerialPortCoordinator::instance();
    ports->releaseOwner(ownerKey());
    ports->releaseHolder(this);
}

QStringList TouchSensorDebugService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("115200"), QStringLiteral("460800"), QStringLiteral("230400")};
}

void TouchSensorDebugService::ensureWorker()
{
    if (m_worker)
        return;
    // The worker has no parent. m_threads.create pairs it with a thread in m_run, and the callback
    // wires every worker report as a queued connection, because those signals come from the
    // worker's thread while the slots change GUI-thread state.
    m_worker = new TouchSensorSerialWorker;
    m_run = m_threads.create<TouchSensorSerialWorker>(
        m_worker, nullptr, [this](quint64, TouchSensorSerialWorker *worker) {
            connect(worker, &TouchSensorSerialWorker::connectedChanged, this,
                    &TouchSensorDebugService::applyConnected, Qt::QueuedConnection);
            connect(worker, &TouchSensorSerialWorker::statusTextChanged, this,
                    &TouchSensorDebugService::applyStatusText, Qt::QueuedConnection);
            connect(worker, &TouchSensorSerialWorker::statsUpdated, this, &TouchSensorDebugService::applyStats,
                    Qt::QueuedConnection);
            connect(worker, &TouchSensorSerialWorker::frameUpdated, this, &TouchSensorDebugService::applyFrame,
                    Qt::QueuedConnection);
            connect(worker, &TouchSensorSerialWorker::magStatsUpdated, this,
                    &TouchSensorDebugService::applyMagStats, Qt::QueuedConnection);
            connect(worker, &TouchSensorSerialWorker::magFrameUpdated, this,
                    &TouchSensorDebugService::applyMagFrame, Qt::QueuedConnection);
            connect(worker, &TouchSensorSerialWorker::logLineAdded, this, &TouchSensorDebugService::appendLogLine,
                    Qt::QueuedConnection);
        });
    // Started only after the connections exist, so no report the worker makes can come before
    // them.
    m_run.thread->start(QThread::InheritPriority);
}

void TouchSensorDebugService::runOnWorkerAndWait(const std::function<void(TouchSensorSerialWorker *)> &f)
{
    TouchSensorSerialWorker *worker = m_worker;
    QThread *thread = worker ? m_threads.threadOf(m_run.id) : nullptr;
    // With no worker, no thread for the run, or a stopped thread, nothing runs: a blocking queued
    // call into a thread that no longer handles events would never return.
    if (!worker || !thread || !thread->isRunning())
        return;
    // A blocking queued call to the caller's own thread would wait on itself, so on the worker's
    // thread f runs directly. Capturing f by reference is sound because the call blocks until f is
    // done.
    if (QThread::currentThread() == worker->thread())
        f(worker);
    else
        QMetaObject::invokeMethod(worker, [worker, &f] { f(worker); }, Qt::BlockingQueuedConnection);
}

void TouchSensorDebugService::open(const QString &portName, int baudRate)
{
    // An empty or all-blank name only sets the status text; no worker is made and nothing is
    // claimed.
    if (portName.trimmed().isEmpty()) {
        applyStatusText(QStringLiteral("请先选择串口"));
        return;
    }
    // A second open while the first is still on its way (the worker may be
    // retrying a busy port) is not taken: its close report would otherwise
    // drop the name the first open's lease is claimed under.
    if (m_openPending)
        return;
    ensureWorker();
    // Normalised once. Preempt, the later claim in applyConnected (through m_portName) and the
    // preferred-port record then all use the same form of the name.
    const QString name = SerialPortCoordinator::normalizePortName(portName);
    SerialPortCoordinator::instance()->preemptPort(ownerKey(), name);
    m_openPending = true;
    // Set before the worker reports, so applyConnected(true) claims under the name this open asked
    // for.
    m_portName = name;
    emit portNameChanged();
    QMetaObject::invokeMethod(m_worker, "openPort", Qt::QueuedConnection, Q_ARG(QString, name),
                              Q_ARG(int, baudRate));
    // Queued behind the open on the worker's thread, and from there behind
    // everything the open said: the open has settled when this arrives.
    QMetaObject::invokeMethod(
        m_worker,
        [this] { QMetaObject::invokeMethod(this, &TouchSensorDebugService::openSettled, Qt::QueuedConnection); },
        Qt::QueuedConnection);
}

// Posted from the worker's thread after openPort has emitted its reports, so those queued reports,
// including applyConnected, reach this thread before this does.
void TouchSensorDebugService::openSettled()
{
    m_openPending = false;
}

void TouchSensorDebugService::close()
{
    // Blocks until the worker has closed; without a running worker nothing happens here.
    runOnWorkerAndWait([](TouchSensorSerialWorker *worker) { worker->closePort(); });
    // What the worker said up to its close waits in this thread's queue:
    // take it now, so that on return the service is not connected and holds
    // no lease, whoever asked for the close.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // Released here as well: with no worker, or a worker that had no port open, no not-connected
    // report comes.
    SerialPortCoordinator::instance()->releaseOwner(ownerKey());
}

void TouchSensorDebugService::applyConnected(bool connected)
{
    // Repeats are ignored. A failed first open reports false while already false, so nothing
    // changes here and m_portName keeps the name the open asked for.
    if (connected == m_connected)
        return;
    m_connected = connected;
    auto *ports = SerialPortCoordinator::instance();
    if (connected) {
        // close is the callback handed to the coordinator with the claim.
        ports->claimPort(ownerKey(), this, m_portName, [this] { close(); });
        ports->rememberPreferredPort(ownerKey(), m_portName);
    } else {
        ports->releaseOwner(ownerKey());
        // While an open is on its way, the name is already the one it opens.
        if (!m_openPending)
            m_portName.clear();
        emit portNameChanged();
    }
    emit connectedChanged();
}

void TouchSensorDebugService::applyStatusText(const QString &text)
{
    if (assignIfChanged(m_statusText, text))
        emit statusTextChanged();
}

void TouchSensorDebugService::applyStats(const QVariantMap &stats)
{
    // A key missing from the map reads as 0, or an empty string for the texts, through QVariant's
    // conversions.
    m_rxBytes = stats.value(QStringLiteral("rxBytes")).toULongLong();
    m_successCount = stats.value(QStringLiteral("successCount")).toULongLong();
    m_crcFailCount = stats.value(QStringLiteral("crcFailCount")).toULongLong();
    m_fieldErrorCount = stats.value(QStringLiteral("fieldErrorCount")).toULongLong();
    m_minIntervalMsText = stats.value(QStringLiteral("minIntervalMsText")).toString();
    m_maxIntervalMsText = stats.value(QStringLiteral("maxIntervalMsText")).toString();
    m_fps = stats.value(QStringLiteral("fps")).toDouble();
    emit statsChanged();
}

void TouchSensorDebugService::applyFrame(const QVariantMap &frame)
{
    // Stored as decimal text of the frame's unsigned time.
    m_lastTimeMsText = QString::number(frame.value(QStringLiteral("timeMs")).toUInt());
    m_lastCrcText = frame.value(QStringLiteral("crc")).toString();
    m_values = frame.value(QStringLiteral("values")).toList();
    m_reservedValues = frame.value(QStringLiteral("reservedValues")).toList();
    emit frameChanged();
}

void TouchSensorDebugService::applyMagStats(const QVariantMap &stats)
{
    m_magStats = stats;
    emit magStatsChanged();
}

void TouchSensorDebugService::applyMagFrame(const QVariantMap &frame)
{
    m_magFrame = frame;
    emit magFrameChanged();
}

void TouchSensorDebugService::appendLogLine(const QString &line)
{
    // Only the newest line is kept, replacing the previous one.
    m_logText = line;
    emit logTextChanged();
}

void TouchSensorDebugService::refreshPorts()
{
    const QStringList names = PortCatalogue::sortedPortNames();
    // An unchanged list emits nothing, so the page's box is not reset.
    if (names == m_portOptions)
        return;
    m_portOptions = names;
    emit portOptionsChanged();
}

int TouchSensorDebugService::preferredPortIndex() const
{
    // The coordinator picks an index into m_portOptions for this owner, with kFallbackPort as the
    // fallback candidate.
    return SerialPortCoordinator::instance()->preferredPortIndex(m_portOptions, ownerKey(),
                                                                 {QString::fromLatin1(kFallbackPort)});
}

void TouchSensorDebugService::resetStats()
{
    // Only texts, frames and the mag maps are cleared here. The counters and fps come back through
    // the worker's own resetStats publish; with no worker they keep their values.
    const QString none = QStringLiteral("-");
    m_minIntervalMsText = m_maxIntervalMsText = none;
    m_lastTimeMsText = m_lastCrcText = none;
    m_magStats.clear();
    m_magFrame.clear();
    m_values.clear();
    m_reservedValues.clear();
    emit statsChanged();
    emit frameChanged();
    emit magStatsChanged();
    emit magFrameChanged();
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, "resetStats", Qt::QueuedConnection);
}
