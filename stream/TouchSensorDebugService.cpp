#include "stream/TouchSensorDebugService.h"

#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "stream/TouchSensorSerialWorker.h"

TouchSensorDebugService::TouchSensorDebugService(QObject *parent)
    : StreamPortService(QString::fromLatin1(kOwnerKey), QStringLiteral("touch sensor worker"), parent)
{
    refreshPorts();
}

TouchSensorDebugService::~TouchSensorDebugService()
{
    endWorker();
}

QStringList TouchSensorDebugService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("115200"), QStringLiteral("460800"), QStringLiteral("230400")};
}

StreamSerialWorker *TouchSensorDebugService::createWorker()
{
    return new TouchSensorSerialWorker;
}

void TouchSensorDebugService::connectWorker(StreamSerialWorker *base)
{
    auto *worker = static_cast<TouchSensorSerialWorker *>(base);
    connect(worker, &TouchSensorSerialWorker::statsUpdated, this, &TouchSensorDebugService::applyStats,
            Qt::QueuedConnection);
    connect(worker, &TouchSensorSerialWorker::frameUpdated, this, &TouchSensorDebugService::applyFrame,
            Qt::QueuedConnection);
    connect(worker, &TouchSensorSerialWorker::magStatsUpdated, this, &TouchSensorDebugService::applyMagStats,
            Qt::QueuedConnection);
    connect(worker, &TouchSensorSerialWorker::magFrameUpdated, this, &TouchSensorDebugService::applyMagFrame,
            Qt::QueuedConnection);
}

void TouchSensorDebugService::applyStats(const QVariantMap &stats)
{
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

void TouchSensorDebugService::refreshPorts()
{
    const QStringList names = PortCatalogue::sortedPortNames();
    if (names == m_portOptions)
        return;
    m_portOptions = names;
    emit portOptionsChanged();
}

int TouchSensorDebugService::preferredPortIndex() const
{
    return SerialPortCoordinator::instance()->preferredPortIndex(m_portOptions, ownerKey(),
                                                                 {QString::fromLatin1(kFallbackPort)});
}

void TouchSensorDebugService::resetStats()
{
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
    if (worker())
        QMetaObject::invokeMethod(worker(), "resetStats", Qt::QueuedConnection);
}
