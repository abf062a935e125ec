/*
 * Builds a MagGloveSerialWorker for one glove, sends it commands as queued calls and copies back
 * the maps it reports. Stats, frame and save-state maps each land in their own apply method, which
 * fills this object's fields and emits one change signal. Saving is a round trip: toggleSave asks
 * the worker to start or stop, and m_saving changes only when the worker's saveStateChanged
 * reaches applySaveState. The owner key and worker name go to StreamPortService.
 */
#include "stream/MagGloveDebugChannel.h"

#include "stream/MagGloveSerialWorker.h"
#include "foundation/SaveFileChoice.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

MagGloveDebugChannel::MagGloveDebugChannel(const QString &label, QObject *parent)
    : StreamPortService(QString::fromLatin1(kOwnerKey), QStringLiteral("mag glove worker"), parent)
    , m_label(label)
{
    ensureWorker();
}

MagGloveDebugChannel::~MagGloveDebugChannel()
{
    // The port, the file and the timers end on the worker's own thread.
    endWorker();
}

StreamSerialWorker *MagGloveDebugChannel::createWorker()
{
    return new MagGloveSerialWorker;
}

void MagGloveDebugChannel::connectWorker(StreamSerialWorker *base)
{
    // The cast holds only because createWorker returns a MagGloveSerialWorker; change one and the
    // other must follow.
    auto *worker = static_cast<MagGloveSerialWorker *>(base);
    // Queued, so each update reaches this object as an event and its fields are written only on
    // this object's thread.
    connect(worker, &MagGloveSerialWorker::statsUpdated, this, &MagGloveDebugChannel::applyStats,
            Qt::QueuedConnection);
    connect(worker, &MagGloveSerialWorker::frameUpdated, this, &MagGloveDebugChannel::applyFrame,
            Qt::QueuedConnection);
    connect(worker, &MagGloveSerialWorker::saveStateChanged, this, &MagGloveDebugChannel::applySaveState,
            Qt::QueuedConnection);
}

QString MagGloveDebugChannel::defaultSaveFilePath() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // With no writable Documents folder the file goes to the home folder.
    if (folder.isEmpty())
        folder = QDir::homePath();
    // Any label containing "左" gives "left"; every other label, an empty one too, gives "right",
    // as in mag_glove_right_<yyyyMMdd_HHmmss>.csv.
    const QString hand = m_label.contains(QStringLiteral("左")) ? QStringLiteral("left") : QStringLiteral("right");
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    return QDir(folder).filePath(QStringLiteral("mag_glove_%1_%2.csv").arg(hand, stamp));
}

void MagGloveDebugChannel::clearAfterDisconnect()
{
    // Only the sync state falls back; the counters keep their last values until the next stats map
    // or resetStats.
    m_syncValid = false;
    m_syncStatusText = QStringLiteral("未授时");
    emit statsChanged();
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
    // An empty text from the worker is rebuilt from syncValid, so the label is never blank.
    if (m_syncStatusText.isEmpty())
        m_syncStatusText = m_syncValid ? QStringLiteral("已授时") : QStringLiteral("未授时");
    emit statsChanged();
}

void MagGloveDebugChannel::applyFrame(const QVariantMap &frame)
{
    // Missing keys read as 0 here, so the time shows "0", not "-".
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
    // An unchanged state and path emit nothing, so repeated worker reports don't refire bindings.
    if (saving == m_saving && path == m_saveFilePath)
        return;
    m_saving = saving;
    m_saveFilePath = path;
    emit saveStateChanged();
}

void MagGloveDebugChannel::sendAt(const QString &command)
{
    if (worker())
        QMetaObject::invokeMethod(worker(), "sendAtCommand", Qt::QueuedConnection, Q_ARG(QString, command));
}

void MagGloveDebugChannel::resetStats()
{
    const QString none = QStringLiteral("-");
    m_minIntervalMsText = m_maxIntervalMsText = none;
    // The local fields clear at once; the worker's counters reset only when its queued call runs,
    // so the shown counts stay old until its next stats map.
    m_lastTimeMsText = m_lastTimeCntText = m_lastCrcText = m_lastTimeUsText = m_lastBatteryMvText = none;
    m_lastVoltageText = m_lastImuText = QStringLiteral("等待数据...");
    m_lastVoltageValues.clear();
    m_lastImuValues.clear();
    emit frameChanged();
    if (worker())
        QMetaObject::invokeMethod(worker(), "resetStats", Qt::QueuedConnection);
}

QString MagGloveDebugChannel::askSaveFilePath(const QString &startPath) const
{
    return SaveFileChoice::ask({QStringLiteral("保存解析数据"), startPath, QStringLiteral("CSV Files (*.csv)")});
}

void MagGloveDebugChannel::chooseSaveFilePath()
{
    // The path is fixed while a recording runs.
    if (m_saving)
        return;
    const QString answer = askSaveFilePath(m_saveFilePath.isEmpty() ? defaultSaveFilePath() : m_saveFilePath);
    // A cancelled dialog (empty answer) or the same path changes nothing.
    if (!answer.isEmpty() && answer != m_saveFilePath) {
        m_saveFilePath = answer;
        emit saveStateChanged();
    }
}

void MagGloveDebugChannel::toggleSave()
{
    if (!worker())
        return;
    // Only the stop is asked for; m_saving stays true until the worker reports back.
    if (m_saving) {
        QMetaObject::invokeMethod(worker(), "stopCsvSave", Qt::QueuedConnection);
        return;
    }
    // The trimmed path is sent, while m_saveFilePath keeps the text as it was set.
    QString path = m_saveFilePath.trimmed();
    if (path.isEmpty()) {
        path = askSaveFilePath(defaultSaveFilePath());
        // Cancelling the dialog starts no recording.
        if (path.isEmpty())
            return;
        m_saveFilePath = path;
        emit saveStateChanged();
    }
    QMetaObject::invokeMethod(worker(), "startCsvSave", Qt::QueuedConnection, Q_ARG(QString, path));
}
