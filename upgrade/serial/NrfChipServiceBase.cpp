#include "upgrade/serial/NrfChipServiceBase.h"

#include "foundation/NumberText.h"
#include "link/GloveAtCommands.h"
#include "link/PassthroughSwitch.h"
#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialRoutines.h"
#include "upgrade/serial/Nrf52840SerialUpgradeWorker.h"
#include "upgrade/serial/Nrf52840UpgradeInput.h"

#include <QCoreApplication>
#include <QThread>

#include <memory>

namespace {

// Times in milliseconds.
constexpr int kOpenAttempts = 12;             // opens refused as busy are retried...
constexpr int kOpenRetryPause = 250;          // ...this far apart
constexpr int kUart4OffWrite = 200;
constexpr int kPassthroughFrameWrite = 120;
constexpr int kPassthroughSettle = 250;       // the main board switching to the chip
constexpr int kAfterExitFrames = 80;
constexpr int kThreadStopWait = 5000;
constexpr int kWindowEventSlice = 10;        // a settle on the window's thread serves its events this long a turn

// Counts.
constexpr int kUart4OffLines = 5;
constexpr int kPassthroughEnterFrames = 3;
constexpr int kPassthroughExitFrames = 5;


} // namespace

NrfChipServiceBase::NrfChipServiceBase(const QString &ownerKey, QObject *parent)
    : ConnectedUpgradeState(QStringLiteral("Serial disconnected"), parent)
    , m_ownerKey(ownerKey)
    , m_runThreads(this, [this](quint64 runId) { onThreadEnded(runId); }, {}, kThreadStopWait)
{
    setStatusText(QStringLiteral("Idle"));
    connect(&m_connection, &SerialPortHolder::gone, this, &NrfChipServiceBase::onConnectionGone);
}

NrfChipServiceBase::~NrfChipServiceBase()
{
    m_thread = nullptr;
    m_worker = nullptr;
    m_runId = 0;
    if (m_runThreads.stopAndDeleteAll())
        SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
    closeSerialPort(true);
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QStringList NrfChipServiceBase::baudRates() const
{
    return {QStringLiteral("115200"), QStringLiteral("230400"), QStringLiteral("460800"), QStringLiteral("921600"),
            QStringLiteral("1000000")};
}

bool NrfChipServiceBase::acceptOpenRequest(const QString &portText, const QString &baudRateText, QString *name,
                                           int *baudRate)
{
    if (running()) {
        setStatusText(QStringLiteral("Please stop the running upgrade before opening serial"));
        return false;
    }
    if (refusedWhileSettling())
        return false;
    *name = listEntryName(portText);
    if (name->isEmpty()) {
        setSerialStatusText(QStringLiteral("Please select or enter a serial port"));
        return false;
    }
    *baudRate = readBaudRate(baudRateText);
    if (*baudRate == 0) {
        setSerialStatusText(QStringLiteral("Invalid serial baud rate"));
        return false;
    }
    // What the connection acts on is what the page shows from now on.
    portChoice()->use(*name);
    return true;
}

bool NrfChipServiceBase::connectedTo(const QString &name, int baudRate) const
{
    return m_serialPort.isOpen() && m_connectedPortName == name && m_connectedBaudRate == baudRate;
}

// ---------------------------------------------------------------- connection

bool NrfChipServiceBase::openConnection(const QString &name, int baudRate, const QString &statusWhenOpen)
{
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenRetryPause;
    // Another owner taking the port closes the connection with exit frames.
    if (!m_connection.openLeased(m_ownerKey, this, name, baudRate, [this] { closeSerialPort(true); }, options)) {
        setSerialStatusText(QStringLiteral("Open serial port failed: %1").arg(name));
        return false;
    }
    m_connectedPortName = name;
    m_connectedBaudRate = baudRate;
    m_passthroughActive = false;
    m_versionVerified = false;
    m_openRequests.clear();
    setSerialConnected(true);
    const QString connected = QStringLiteral("Serial connected: %1 @ %2").arg(name, QString::number(baudRate));
    setSerialStatusText(connected);
    setStatusText(statusWhenOpen);
    appendLog(connected);
    SerialPortCoordinator::instance()->rememberPreferredPort(m_ownerKey, name);
    return true;
}

void NrfChipServiceBase::onConnectionGone(const QString &text)
{
    // Told once an open: the port stays open but quiet until it is opened again.
    setDeviceGone(true);
    const QString line = portErrorText(text);
    setSerialStatusText(line);
    appendLog(line);
}

bool NrfChipServiceBase::connectionGone()
{
    return m_serialPort.isOpen() && m_connection.lookForGone();
}

bool NrfChipServiceBase::connectionReady()
{
    if (!m_serialPort.isOpen())
        return false;
    if (!m_connection.lookForGone())
        return true;
    // The device may be back: the same port is opened again, its lease kept.
    // A board that comes back has restarted, without its pass-through.
    if (m_connection.reopen()) {
        m_passthroughActive = false;
        m_versionVerified = false;
        m_openRequests.clear();
        setDeviceGone(false);
        const QString connected =
            QStringLiteral("Serial connected: %1 @ %2").arg(m_connectedPortName, QString::number(m_connectedBaudRate));
        setSerialStatusText(connected);
        appendLog(connected);
        return true;
    }
    closeSerialPort(false);
    setSerialStatusText(portErrorText(SerialPortHolder::kDeviceGoneText));
    return false;
}

void NrfChipServiceBase::closeSerialPort(bool sendExit)
{
    // A device that has gone hears nothing more.
    if (m_serialPort.isOpen() && sendExit && !m_connection.deviceGone()) {
        int written = 0;
        VelmarixDevice::PassthroughSwitchSteps steps;
        steps.repeatCount = kPassthroughExitFrames;
        steps.clearInputAfter = false;
        VelmarixDevice::PassthroughSwitchHooks hooks;
        hooks.writeFrame = [&](const QByteArray &frame) {
            const bool ok = VelmarixDevice::writeAllBytes(&m_serialPort, frame, kPassthroughFrameWrite);
            written += ok ? 1 : 0;
            return ok;
        };
        VelmarixDevice::switchPassthrough(&m_serialPort, VelmarixDevice::PassthroughTarget::MainBoard, steps, hooks);
        appendLog(QStringLiteral("HC32 passthrough exit frame sent %1 times").arg(written));
        QThread::msleep(kAfterExitFrames);
    }
    m_connection.close();
    setDeviceGone(false);
    m_passthroughActive = false;
    m_versionVerified = false;
    m_openRequests.clear();
    m_connectedPortName.clear();
    m_connectedBaudRate = 0;
    SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
    setSerialConnected(false);
    setSerialStatusText(QStringLiteral("Serial disconnected"));
    connectionClosed();
}

void NrfChipServiceBase::closeSerial()
{
    if (running() || refusedWhileSettling())
        return;
    closeSerialPort(true);
}

bool NrfChipServiceBase::writeConnectionBytes(const QByteArray &bytes, int timeoutMs)
{
    if (!m_serialPort.isOpen())
        return false;
    switch (VelmarixDevice::writeWithin(&m_serialPort, bytes, timeoutMs)) {
    case VelmarixDevice::WriteResult::Written:
        return true;
    case VelmarixDevice::WriteResult::Refused:
        setSerialStatusText(QStringLiteral("Serial write failed: %1").arg(m_serialPort.errorString()));
        return false;
    case VelmarixDevice::WriteResult::TimedOut:
        setSerialStatusText(QStringLiteral("Serial write timeout: %1").arg(m_serialPort.errorString()));
        return false;
    }
    return false;
}

bool NrfChipServiceBase::sendUart4Off()
{
    if (!m_serialPort.isOpen())
        return false;
    for (int attempt = 1; attempt <= kUart4OffLines; ++attempt) {
        // Not waited for: whatever answers it is read out and dropped before
        // the next setting. The five lines, written back to back, are one
        // request: the board's answers to the others are its repeats.
        if (attempt == 1)
            m_openRequests.sent(GloveAt::uart4No, kUart4OffWrite);
        if (!writeConnectionBytes(GloveAt::uart4No, kUart4OffWrite)) {
            appendLog(QStringLiteral("AT+UART4=NO send failed at attempt %1").arg(attempt));
            return false;
        }
    }
    appendLog(QStringLiteral("AT+UART4=NO sent %1 times").arg(kUart4OffLines));
    return true;
}

bool NrfChipServiceBase::enterPassthrough()
{
    if (!m_serialPort.isOpen())
        return false;
    VelmarixDevice::PassthroughSwitchSteps steps;
    steps.repeatCount = kPassthroughEnterFrames;
    steps.clearInputAfter = false;
    VelmarixDevice::PassthroughSwitchHooks hooks;
    hooks.writeFrame = [this](const QByteArray &frame) { return writeConnectionBytes(frame, kPassthroughFrameWrite); };
    if (!VelmarixDevice::switchPassthrough(&m_serialPort, VelmarixDevice::PassthroughTarget::WirelessChip, steps,
                                           hooks))
        return false;
    m_passthroughActive = true;
    appendLog(QStringLiteral("HC32 passthrough enter frame sent %1 times").arg(kPassthroughEnterFrames));
    appendLog(QStringLiteral("Wait %1 ms for HC32 passthrough task to take effect").arg(kPassthroughSettle));
    // What answers the lines before (the "AT+UART4=NO") is read and credited
    // meanwhile: the next setting need not wait for it again.
    NrfChipSerial::listen(&m_serialPort, m_openRequests, kPassthroughSettle);
    return true;
}

NrfChipSerial::SettleIdle NrfChipServiceBase::settleIdle(int ownWaitMs)
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return {};
    auto told = std::make_shared<bool>(false);
    return [this, ownWaitMs, told](qint64 settledMs) {
        // Within the line's own wait the person's input waits, as it waits
        // for the line itself; past it, a wait for other lines' answers
        // shuts nothing out.
        const bool input = settledMs >= ownWaitMs;
        if (input && !*told) {
            *told = true;
            setSerialStatusText(QStringLiteral("Waiting for the chip's answers to earlier lines"));
        }
        ++m_servingEvents;
        QCoreApplication::processEvents(input ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents,
                                        kWindowEventSlice);
        --m_servingEvents;
    };
}

bool NrfChipServiceBase::refusedWhileSettling()
{
    if (m_servingEvents == 0)
        return false;
    setSerialStatusText(QStringLiteral("Waiting for the chip's answers to earlier lines"));
    return true;
}

// ---------------------------------------------------------------- upgrade run

bool NrfChipServiceBase::startUpgrade(const QString &portName, const QString &baudRateText,
                                      const QString &firmwarePath)
{
    if (running()) {
        setStatusText(QStringLiteral("Upgrade task is already running"));
        return false;
    }
    if (refusedWhileSettling())
        return false;
    // Everything the input alone decides is checked before the glove is
    // told anything: giving up the connection below hands the main board
    // over to the worker still in pass-through.
    const Nrf52840UpgradeInput input = checkNrf52840UpgradeInput(portName, readBaudRate(baudRateText), firmwarePath);
    if (!input.ok()) {
        setStatusText(input.refusalText());
        return false;
    }
    const QString &name = input.portName;
    const int baudRate = input.baudRate;
    portChoice()->use(name);

    // A connection whose device has gone hands nothing over: a board that
    // comes back has restarted without its pass-through.
    const bool reuse = connectedTo(name, baudRate) && m_passthroughActive && !connectionGone();
    const bool verified = reuse && m_versionVerified;
    // The chip may still answer lines the connection sent on this port: the
    // worker's first setting waits for them as for its own.
    const qint64 linesOpenMs = connectedTo(name, baudRate) ? m_openRequests.othersOpenMs() : 0;
    // No exit frames on the port the worker takes over: its main board stays
    // in pass-through for the worker. A connection to another glove is closed
    // as closing it always does, or its board would go on forwarding to its
    // chip behind a page that says disconnected.
    if (m_serialPort.isOpen())
        closeSerialPort(m_connectedPortName != name);

    clearLog();
    const QString &absolutePath = input.absolutePath;
    setFirmwarePath(absolutePath);
    setProgress(0);
    m_stopRequested = false;
    m_workerSucceeded = false;
    m_canceledAtFinish = false;
    m_finishedReceived = false;
    setRunning(true);
    setStatusText(QStringLiteral("Bluetooth chip upgrade started"));
    appendLog(QStringLiteral("Port: %1, baud: %2").arg(name, QString::number(baudRate)));
    appendLog(QStringLiteral("Firmware: %1").arg(absolutePath));
    if (reuse)
        appendLog(QStringLiteral("Reuse connected HC32 passthrough state, skip extra passthrough command before upgrade"));

    Nrf52840UpgradeConfig config;
    config.portName = name;
    config.baudRate = baudRate;
    config.firmwarePath = absolutePath;
    config.appVersionAlreadyVerified = verified;
    config.passthroughAlreadyActive = reuse;
    config.earlierLinesOpen = QDeadlineTimer(linesOpenMs, Qt::PreciseTimer);

    // The worker stays ours until its thread has ended, so a stop request
    // never reaches a worker that is already gone.
    auto *created = new Nrf52840SerialUpgradeWorker(config);
    const RunThreads::Run run = m_runThreads.create<Nrf52840SerialUpgradeWorker>(
        created, &Nrf52840SerialUpgradeWorker::process,
        [this](quint64 runId, Nrf52840SerialUpgradeWorker *worker) {
            connect(worker, &Nrf52840SerialUpgradeWorker::progressChanged, this, [this, runId](int percent) {
                if (runId == m_runId)
                    setProgress(percent);
            });
            connect(worker, &Nrf52840SerialUpgradeWorker::statusChanged, this,
                    [this, runId](const QString &message) {
                        if (runId != m_runId)
                            return;
                        setStatusText(message);
                        appendLog(message);
                    });
            connect(worker, &Nrf52840SerialUpgradeWorker::finished, this,
                    [this, runId](bool success) { onWorkerFinished(runId, success); });
        });
    m_runId = run.id;
    m_thread = run.thread;
    m_worker = created;
    SerialPortHolder::leasePort(m_ownerKey, this, name, [this] {
        if (!running() || !m_thread)
            return;
        m_stopRequested = true;
        m_runThreads.stopBeforeHandOver(m_runId);
    });
    SerialPortCoordinator::instance()->rememberPreferredPort(m_ownerKey, name);
    run.thread->start(QThread::InheritPriority);
    return true;
}

void NrfChipServiceBase::onWorkerFinished(quint64 runId, bool success)
{
    if (runId != m_runId || m_finishedReceived)
        return;
    m_workerSucceeded = success;
    m_canceledAtFinish = m_stopRequested;
    m_finishedReceived = true;
    m_worker = nullptr;
    if (m_thread)
        m_thread->quit();
}

void NrfChipServiceBase::onThreadEnded(quint64 runId)
{
    if (!m_runThreads.disposeEnded(runId))
        return; // cleaned up already
    if (runId != m_runId)
        return;
    m_runId = 0;
    m_thread = nullptr;
    m_worker = nullptr;
    SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);

    const bool success = m_finishedReceived && m_workerSucceeded;
    const bool canceled = m_finishedReceived ? m_canceledAtFinish : m_stopRequested;
    m_stopRequested = false;
    m_workerSucceeded = false;
    m_canceledAtFinish = false;
    m_finishedReceived = false;
    m_passthroughActive = false;
    m_versionVerified = false;
    setSerialConnected(false);
    setSerialStatusText(QStringLiteral("Serial disconnected"));
    setRunning(false);
    if (success)
        setStatusText(QStringLiteral("Bluetooth chip upgrade completed"));
    else if (canceled)
        setStatusText(QStringLiteral("Bluetooth chip upgrade canceled"));
    else
        setStatusText(QStringLiteral("Bluetooth chip upgrade failed"));
    emit upgradeFinished(success);
}

void NrfChipServiceBase::stopUpgrade()
{
    if (!running() || !m_thread)
        return;
    m_stopRequested = true;
    appendLog(QStringLiteral("Upgrade stop requested"));
    setStatusText(QStringLiteral("Stopping upgrade..."));
    if (m_worker)
        m_worker->cancel();
    m_thread->requestInterruption();
}

