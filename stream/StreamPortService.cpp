#include "stream/StreamPortService.h"

#include "foundation/PropertyAssign.h"
#include "link/SerialPortCoordinator.h"
#include "stream/StreamSerialWorker.h"

#include <QCoreApplication>
#include <QThread>

namespace {

ServiceLogStyle lastLineOnly()
{
    ServiceLogStyle style;
    style.lineLimit = 1;
    return style;
}

} // namespace

StreamPortService::StreamPortService(const QString &ownerKey, const QString &threadName, QObject *parent)
    : ServiceState(lastLineOnly(), parent)
    , m_ownerKey(ownerKey)
    , m_threadName(threadName)
    , m_threads(
          this,
          [this](quint64 runId) {
              // The worker's thread ended on its own: nothing runs the port any more.
              RunThreads::Run run;
              if (m_threads.takeEnded(runId, &run)) {
                  RunThreads::dispose(run);
                  m_worker = nullptr;
                  m_openPending = false;
                  applyConnected(false);
              }
          },
          [this](const QString &line) { appendLogLine(line); }, kThreadStopWaitMs)
{
    setStatusText(QStringLiteral("未连接"));
}

StreamPortService::~StreamPortService()
{
    endWorker();
}

void StreamPortService::ensureWorker()
{
    if (m_worker)
        return;
    m_worker = createWorker();
    m_run = m_threads.create<StreamSerialWorker>(m_worker, nullptr, [this](quint64, StreamSerialWorker *worker) {
        connect(worker, &StreamSerialWorker::connectedChanged, this, &StreamPortService::applyConnected,
                Qt::QueuedConnection);
        connect(worker, &StreamSerialWorker::deviceGoneChanged, this, &StreamPortService::applyDeviceGone,
                Qt::QueuedConnection);
        connect(worker, &StreamSerialWorker::statusTextChanged, this, &StreamPortService::setStatusText,
                Qt::QueuedConnection);
        connect(worker, &StreamSerialWorker::logLineAdded, this, &StreamPortService::appendLogLine,
                Qt::QueuedConnection);
        connectWorker(worker);
    });
    m_run.thread->setObjectName(m_threadName);
    m_run.thread->start();
}

void StreamPortService::endWorker()
{
    // The port closes on the worker's own thread before that thread stops;
    // what the worker still says goes nowhere.
    runOnWorkerAndWait([](StreamSerialWorker *worker) { worker->shutDown(); });
    m_threads.stopAndDeleteAll();
    m_worker = nullptr;
    auto *ports = SerialPortCoordinator::instance();
    ports->releaseOwner(m_ownerKey);
    ports->releaseHolder(this);
}

void StreamPortService::runOnWorkerAndWait(const std::function<void(StreamSerialWorker *)> &f)
{
    StreamSerialWorker *worker = m_worker;
    QThread *thread = worker ? m_threads.threadOf(m_run.id) : nullptr;
    if (!worker || !thread || !thread->isRunning())
        return;
    if (QThread::currentThread() == worker->thread())
        f(worker);
    else
        QMetaObject::invokeMethod(worker, [worker, &f] { f(worker); }, Qt::BlockingQueuedConnection);
}

void StreamPortService::open(const QString &portName, int baudRate)
{
    if (portName.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("请先选择串口"));
        return;
    }
    // A second open while the first is still on its way (the worker may be
    // retrying a busy port) is not taken: its close report would otherwise
    // drop the name the first open's lease is claimed under.
    if (m_openPending)
        return;
    // What the open acts on is what the page shows from now on.
    m_portChoice.use(portName);
    setBaudRate(baudRate);
    ensureWorker();
    const QString name = SerialPortCoordinator::normalizePortName(portName);
    SerialPortCoordinator::instance()->preemptPort(m_ownerKey, name);
    m_openPending = true;
    m_portName = name;
    emit portNameChanged();
    QMetaObject::invokeMethod(m_worker, "openPort", Qt::QueuedConnection, Q_ARG(QString, name),
                              Q_ARG(int, baudRate));
    // Queued behind the open on the worker's thread, and from there behind
    // everything the open said: the open has settled when this arrives.
    QMetaObject::invokeMethod(
        m_worker, [this] { QMetaObject::invokeMethod(this, &StreamPortService::openSettled, Qt::QueuedConnection); },
        Qt::QueuedConnection);
}

void StreamPortService::setBaudRate(int baudRate)
{
    if (baudRate >= 1 && assignIfChanged(m_baudRate, baudRate))
        emit baudRateChanged();
}

void StreamPortService::openSettled()
{
    m_openPending = false;
}

void StreamPortService::close()
{
    runOnWorkerAndWait([](StreamSerialWorker *worker) { worker->closePort(); });
    // What the worker said up to its close waits in this thread's queue:
    // take it now, so that on return the service is not connected and holds
    // no lease, whoever asked for the close.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
}

void StreamPortService::applyConnected(bool connected)
{
    if (connected == m_connected)
        return;
    m_connected = connected;
    auto *ports = SerialPortCoordinator::instance();
    if (connected) {
        ports->claimPort(m_ownerKey, this, m_portName, [this] { close(); });
        ports->rememberPreferredPort(m_ownerKey, m_portName);
    } else {
        ports->releaseOwner(m_ownerKey);
        // While an open is on its way, the name is already the one it opens.
        if (!m_openPending)
            m_portName.clear();
        emit portNameChanged();
        applyDeviceGone(false);
        clearAfterDisconnect();
    }
    emit connectedChanged();
}

void StreamPortService::applyDeviceGone(bool gone)
{
    if (assignIfChanged(m_deviceGone, gone))
        emit deviceGoneChanged();
}

