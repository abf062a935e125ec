#include "stream/MagGloveDebugChannel.h"

#include "foundation/PropertyAssign.h"
#include "link/SerialPortCoordinator.h"
#include "stream/MagGloveSerialWorker.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QThread>

MagGloveDebugChannel::MagGloveDebugChannel(const QString &label, QObject *parent)
    : QObject(parent)
    , m_label(label)
    , m_threads(
          this,
          [this](quint64 runId) {
              // The worker's thread ended on its own: nothing runs the port any more.
              RunThreads::Run run;
              if (m_threads.takeEnded(runId, &run)) {
                  RunThreads::dispose(run);
                  m_worker = nullptr;
              }
          },
          [this](const QString &line) { appendLogLine(line); }, kThreadStopWaitMs)
{
    m_worker = new MagGloveSerialWorker;
    m_run = m_threads.create<MagGloveSerialWorker>(
        m_worker, nullptr, [this](quint64, MagGloveSerialWorker *worker) {
            connect(worker, &MagGloveSerialWorker::connectedChanged, this, &MagGloveDebugChannel::applyConnected,
                    Qt::QueuedConnection);
            connect(worker, &MagGloveSerialWorker::statusTextChanged, this,
                    &MagGloveDebugChannel::applyStatusText, Qt::QueuedConnection);
            connect(worker, &MagGloveSerialWorker::statsUpdated, this, &MagGloveDebugChannel::applyStats,
                    Qt::QueuedConnection);
            connect(worker, &MagGloveSerialWorker::frameUpdated, this, &MagGloveDebugChannel::applyFrame,
                    Qt::QueuedConnection);
            connect(worker, &MagGloveSerialWorker::saveStateChanged, this, &MagGloveDebugChannel::applySaveState,
                    Qt::QueuedConnection);
            connect(worker, &MagGloveSerialWorker::logLineAdded, this, &MagGloveDebugChannel::appendLogLine,
                    Qt::QueuedConnection);
        });
    m_run.thread->setObjectName(QStringLiteral("mag glove worker"));
    m_run.thread->start();
}

MagGloveDebugChannel::~MagGloveDebugChannel()
{
    close();
    // The port, the file and the timers end on the worker's own thread.
    runOnWorkerAndWait([](MagGloveSerialWorker *worker) { worker->shutDown(); });
    m_threads.stopAndDeleteAll();
    m_worker = nullptr;
    SerialPortCoordinator::instance()->releaseHolder(this);
}

void MagGloveDebugChannel::runOnWorkerAndWait(const std::function<void(MagGloveSerialWorker *)> &f)
{
    MagGloveSerialWorker *worker = m_worker;
    QThread *thread = worker ? m_threads.threadOf(m_run.id) : nullptr;
    if (!worker || !thread || !thread->isRunning())
        return;
    if (QThread::currentThread() == worker->thread())
        f(worker);
    else
        QMetaObject::invokeMethod(worker, [worker, &f] { f(worker); }, Qt::BlockingQueuedConnection);
}

QString MagGloveDebugChannel::defaultSaveFilePath() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    const QString hand = m_label.contains(QStringLiteral("左")) ? QStringLiteral("left") : QStringLiteral("right");
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    return QDir(folder).filePath(QStringLiteral("mag_glove_%1_%2.csv").arg(hand, stamp));
}

void MagGloveDebugChannel::open(const QString &portName, int baudRate)
{
    if (portName.trimmed().isEmpty()) {
        applyStatusText(QStringLiteral("请先选择串口"));
        return;
    }
    // A second click while the first open is still retrying changes nothing:
    // the lease always follows the port the worker really opened.
    if (m_openPending || !m_worker)
        return;
    const QString name = SerialPortCoordinator::normalizePortName(portName);
    SerialPortCoordinator::instance()->preemptPort(QString::fromLatin1(kOwnerKey), name);
    m_openPending = true;
    m_portName = name;
    emit portNameChanged();
    QMetaObject::invokeMethod(m_worker, "openPort", Qt::QueuedConnection, Q_ARG(QString, name),
                              Q_ARG(int, baudRate));
    // Queued behind the open on the worker's thread, and from there behind
    // everything the open said: the open has settled when this arrives.
    QMetaObject::invokeMethod(
        m_worker, [this] { QMetaObject::invokeMethod(this, &MagGloveDebugChannel::openSettled, Qt::QueuedConnection); },
        Qt::QueuedConnection);
}

void MagGloveDebugChannel::openSettled()
{
    m_openPending = false;
}

void MagGloveDebugChannel::close()
{
    runOnWorkerAndWait([](MagGloveSerialWorker *worker) { worker->closePort(); });
    SerialPortCoordinator::instance()->releaseOwner(QString::fromLatin1(kOwnerKey));
}

void MagGloveDebugChannel::applyConnected(bool connected)
{
    if (connected == m_connected)
        return;
    m_connected = connected;
    auto *ports = SerialPortCoordinator::instance();
    const QString owner = QString::fromLatin1(kOwnerKey);
    if (connected) {
        ports->claimPort(owner, this, m_portName, [this] { close(); });
        ports->rememberPreferredPort(owner, m_portName);
    } else {
        ports->releaseOwner(owner);
        // While an open is on its way, the port name is already the one it opens.
        if (!m_openPending)
            m_portName.clear();
        m_syncValid = false;
        m_syncStatusText = QStringLiteral("未授时");
        emit portNameChanged();
        emit statsChanged();
    }
    emit connectedChanged();
}

void MagGloveDebugChannel::applyStatusText(const QString &text)
{
    if (assignIfChanged(m_statusText, text))
        emit statusTextChanged();
}

void MagGloveDebugChannel::applyStats(const QVariantMap &stats)
{
    m_rxBytes = stats.value(QStringLiteral("rxBytes")).toULongLong();
    m_successCount = stats.value(QStringLiteral("successCount")).toULongLong();
    m_crcFailCount = stats.value(QStringLiteral("crcFailCount")).toULongLong();
    m_fieldErrorCount = stats.value(QStringLiteral("fieldErrorCount")).toULongLong();
    m_packetLossCount = stats.value(QStringLiteral("packetLossCount")).toULongLong();
    m_minIntervalMsText = stats.value(QStringLiteral("minIntervalMsText")).toString();
    m_maxIntervalMsText = stats.value(QStringLiteral("maxIntervalMsText")).toString();
    m_fps = stats.value(QStringLiteral("fps")).toDouble();
    m_syncValid = stats.value(QStringLiteral("syncValid")).toBool();
    m_syncStatusText = stats.value(QStringLiteral("syncStatusText")).toString();
    if (m_syncStatusText.isEmpty())
        m_syncStatusText = m_syncValid ? QStringLiteral("已授时") : QStringLiteral("未授时");
    emit statsChanged();
}

void MagGloveDebugChannel::applyFrame(const QVariantMap &frame)
{
    m_lastTimeMsText = QString::number(frame.value(QStringLiteral("timeMs")).toUInt());
    m_lastTimeCntText = QString::number(frame.value(QStringLiteral("timeCnt")).toInt());
    m_lastCrcText = frame.value(QStringLiteral("crc")).toString();
    m_lastTimeUsText = frame.value(QStringLiteral("timeUsText")).toString();
    m_lastBatteryMvText = frame.value(QStringLiteral("batteryMvText")).toString();
    if (m_lastBatteryMvText.isEmpty())
        m_lastBatteryMvText = QStringLiteral("-");
    m_lastVoltageText = frame.value(QStringLiteral("voltageText")).toString();
    m_lastImuText = frame.value(QStringLiteral("imuText")).toString();
    m_lastVoltageValues = frame.value(QStringLiteral("voltageValues")).toList();
    m_lastImuValues = frame.value(QStringLiteral("imuValues")).toList();
    m_lastVoltageDisplayValues = frame.value(QStringLiteral("voltageDisplayValues")).toList();
    m_lastImuDisplayValues = frame.value(QStringLiteral("imuDisplayValues")).toList();
    emit frameChanged();
}

void MagGloveDebugChannel::applySaveState(bool saving, const QString &filePath)
{
    // The last file stays shown after the recording stopped.
    const QString path = filePath.isEmpty() ? m_saveFilePath : filePath;
    if (saving == m_saving && path == m_saveFilePath)
        return;
    m_saving = saving;
    m_saveFilePath = path;
    emit saveStateChanged();
}

void MagGloveDebugChannel::appendLogLine(const QString &line)
{
    m_logText = line;
    emit logTextChanged();
}

void MagGloveDebugChannel::sendAt(const QString &command)
{
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, "sendAtCommand", Qt::QueuedConnection, Q_ARG(QString, command));
}

void MagGloveDebugChannel::resetStats()
{
    const QString none = QStringLiteral("-");
    m_minIntervalMsText = m_maxIntervalMsText = none;
    m_lastTimeMsText = m_lastTimeCntText = m_lastCrcText = m_lastTimeUsText = m_lastBatteryMvText = none;
    m_lastVoltageText = m_lastImuText = QStringLiteral("等待数据...");
    m_lastVoltageValues.clear();
    m_lastImuValues.clear();
    emit frameChanged();
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, "resetStats", Qt::QueuedConnection);
}

QString MagGloveDebugChannel::askSaveFilePath(const QString &startPath) const
{
    return QFileDialog::getSaveFileName(nullptr, QStringLiteral("保存解析数据"), startPath,
                                        QStringLiteral("CSV Files (*.csv)"));
}

void MagGloveDebugChannel::chooseSaveFilePath()
{
    if (m_saving)
        return;
    const QString answer = askSaveFilePath(m_saveFilePath.isEmpty() ? defaultSaveFilePath() : m_saveFilePath);
    if (!answer.isEmpty() && answer != m_saveFilePath) {
        m_saveFilePath = answer;
        emit saveStateChanged();
    }
}

void MagGloveDebugChannel::toggleSave()
{
    if (!m_worker)
        return;
    if (m_saving) {
        QMetaObject::invokeMethod(m_worker, "stopCsvSave", Qt::QueuedConnection);
        return;
    }
    QString path = m_saveFilePath.trimmed();
    if (path.isEmpty()) {
        path = askSaveFilePath(defaultSaveFilePath());
        if (path.isEmpty())
            return;
        m_saveFilePath = path;
        emit saveStateChanged();
    }
    QMetaObject::invokeMethod(m_worker, "startCsvSave", Qt::QueuedConnection, Q_ARG(QString, path));
}
