#include "stream/TouchSensorSerialWorker.h"

#include "link/SerialPortHolder.h"

#include <QDateTime>
#include <QSerialPort>
#include <QTimer>

namespace {

const QString kNoInterval = QStringLiteral("-");

template <size_t N>
QVariantList variantList(const std::array<int, N> &values)
{
    QVariantList list;
    list.reserve(int(N));
    for (int v : values)
        list << v;
    return list;
}

} // namespace

QString touchCrcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

QVariantMap touchMagFrameMap(const MagHandFrame &frame)
{
    QVariantMap map;
    map.insert(QStringLiteral("timeMs"), uint(frame.timeMs));
    map.insert(QStringLiteral("timeCnt"), int(frame.timeCnt));
    map.insert(QStringLiteral("crc"), touchCrcText(frame.crc));
    map.insert(QStringLiteral("timeUsText"), QString::number(frame.timeUs));
    map.insert(QStringLiteral("voltageDisplayValues"), magHandVoltageDisplayValues(frame.voltages));
    map.insert(QStringLiteral("imuDisplayValues"), magHandImuDisplayValues(frame.imu));
    return map;
}

TouchSensorSerialWorker::TouchSensorSerialWorker(QObject *parent)
    : QObject(parent)
{
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushMs);
    connect(m_flushTimer, &QTimer::timeout, this, [this] {
        m_flushScheduled = false;
        flushPending();
    });
    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(kStatsTickMs);
    connect(m_statsTimer, &QTimer::timeout, this, &TouchSensorSerialWorker::flushPending);
    m_values.fill(-1);
    m_clock.start();
}

TouchSensorSerialWorker::~TouchSensorSerialWorker()
{
    closePort();
}

void TouchSensorSerialWorker::shutDown()
{
    closePort();
    m_flushTimer->stop();
    m_statsTimer->stop();
    m_flushScheduled = false;
}

void TouchSensorSerialWorker::log(const QString &message)
{
    emit logLineAdded(QStringLiteral("[%1] %2").arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")),
                                                    message));
}

void TouchSensorSerialWorker::restart()
{
    m_touchParser.reset();
    m_magParser.reset();
    m_clock.restart();
    m_hasPendingFrame = false;
    m_hasPendingMagFrame = false;
    m_values.fill(-1);
    m_reservedValues.fill(0);
    m_touchRate.reset();
    m_magRate.reset();
}

void TouchSensorSerialWorker::openPort(const QString &portName, int baudRate)
{
    closePort();
    restart();

    m_port = new QSerialPort(this);
    m_holder = std::make_unique<SerialPortHolder>(m_port);
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenRetryMs;
    options.readBufferSize = kReadBufferSize;
    if (!m_holder->open(portName, baudRate, options)) {
        const QString error = m_holder->errorString();
        m_holder.reset();
        m_port->deleteLater();
        m_port = nullptr;
        emit connectedChanged(false);
        emit statusTextChanged(QStringLiteral("打开失败：%1").arg(error));
        log(QStringLiteral("打开 %1 失败：%2").arg(portName, error));
        flushPending();
        return;
    }
    // Connected after the open, so the refused attempts of a retried open
    // are not reported as errors of the open port.
    connect(m_port, &QSerialPort::readyRead, this, &TouchSensorSerialWorker::handleReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, &TouchSensorSerialWorker::handleError);
    m_portName = portName;
    m_statsTimer->start();
    emit connectedChanged(true);
    emit statusTextChanged(QStringLiteral("已连接 %1 @ %2").arg(portName).arg(baudRate));
    log(QStringLiteral("打开 %1 @ %2, 8N1").arg(portName).arg(baudRate));
    flushPending();
}

void TouchSensorSerialWorker::closePort()
{
    if (!m_port)
        return;
    const QString name = m_portName;
    m_port->disconnect(this);
    m_holder.reset(); // closes the port
    m_port->deleteLater();
    m_port = nullptr;
    m_portName.clear();
    m_statsTimer->stop();
    emit connectedChanged(false);
    emit statusTextChanged(QStringLiteral("已断开"));
    log(name.isEmpty() ? QStringLiteral("串口已断开") : QStringLiteral("关闭 %1").arg(name));
}

void TouchSensorSerialWorker::resetStats()
{
    restart();
    log(QStringLiteral("统计已清零"));
    flushPending();
}

void TouchSensorSerialWorker::handleError()
{
    if (!m_port || m_port->error() == QSerialPort::NoError)
        return;
    const QString text = QStringLiteral("串口错误：%1").arg(m_port->errorString());
    log(text);
    emit statusTextChanged(text);
}

void TouchSensorSerialWorker::handleReadyRead()
{
    if (!m_port)
        return;
    const QByteArray bytes = m_port->readAll();
    if (bytes.isEmpty())
        return;
    // Both parsers read every byte: each passes over the other's frames.
    const TouchFeedResult touch = m_touchParser.feed(bytes);
    const MagHandFeedResult mag = m_magParser.feed(bytes);
    for (const TouchFrame &frame : touch.frames)
        takeTouchFrame(frame);
    for (const MagHandFrame &frame : mag.frames) {
        m_magRate.roll(m_clock.elapsed());
        m_magRate.count();
        m_pendingMagFrame = frame;
        m_hasPendingMagFrame = true;
    }
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        if (!m_flushTimer->isActive())
            m_flushTimer->start();
    }
}

void TouchSensorSerialWorker::takeTouchFrame(const TouchFrame &frame)
{
    if (frame.sensorIndex < 0 || frame.sensorIndex >= kTouchSensorCount)
        return;
    const size_t cells = size_t(frame.sensorIndex) * kTouchCellCount;
    for (size_t i = 0; i < frame.values.size() && cells + i < m_values.size(); ++i)
        m_values[cells + i] = frame.values[i];
    const size_t reserved = size_t(frame.sensorIndex) * 2;
    for (size_t i = 0; i < frame.reserved.size() && reserved + i < m_reservedValues.size(); ++i)
        m_reservedValues[reserved + i] = frame.reserved[i];
    m_touchRate.roll(m_clock.elapsed());
    m_touchRate.count();
    m_pendingFrame = frame;
    m_hasPendingFrame = true;
}

QVariantMap TouchSensorSerialWorker::frameMap(const TouchFrame &frame) const
{
    QVariantMap map;
    map.insert(QStringLiteral("timeMs"), uint(frame.timeMs));
    map.insert(QStringLiteral("id"), int(frame.id));
    map.insert(QStringLiteral("sensorIndex"), frame.sensorIndex);
    map.insert(QStringLiteral("crc"), touchCrcText(frame.crc));
    map.insert(QStringLiteral("values"), variantList(m_values));
    map.insert(QStringLiteral("reservedValues"), variantList(m_reservedValues));
    return map;
}

void TouchSensorSerialWorker::flushPending()
{
    if (m_hasPendingFrame) {
        m_hasPendingFrame = false;
        emit frameUpdated(frameMap(m_pendingFrame));
    }
    if (m_hasPendingMagFrame) {
        m_hasPendingMagFrame = false;
        emit magFrameUpdated(touchMagFrameMap(m_pendingMagFrame));
    }
    const qint64 now = m_clock.elapsed();
    m_touchRate.roll(now);
    m_magRate.roll(now);
    emit statsUpdated(statsMap());
    emit magStatsUpdated(magStatsMap());
}

QVariantMap TouchSensorSerialWorker::statsMap() const
{
    const TouchStreamStats s = m_touchParser.stats();
    QVariantMap map;
    map.insert(QStringLiteral("rxBytes"), qulonglong(s.rxBytes));
    map.insert(QStringLiteral("successCount"), qulonglong(s.successCount));
    map.insert(QStringLiteral("crcFailCount"), qulonglong(s.crcFailCount));
    map.insert(QStringLiteral("fieldErrorCount"), qulonglong(s.fieldErrorCount));
    map.insert(QStringLiteral("resyncDropBytes"), qulonglong(s.resyncDropBytes));
    map.insert(QStringLiteral("minIntervalMsText"), s.intervalValid ? QString::number(s.minIntervalMs) : kNoInterval);
    map.insert(QStringLiteral("maxIntervalMsText"), s.intervalValid ? QString::number(s.maxIntervalMs) : kNoInterval);
    // Five sensors share the stream: the rate of one.
    map.insert(QStringLiteral("fps"), double(m_touchRate.lastSecondCount()) / double(kTouchSensorCount));
    return map;
}

QVariantMap TouchSensorSerialWorker::magStatsMap() const
{
    const MagHandStreamStats s = m_magParser.stats();
    QVariantMap map;
    map.insert(QStringLiteral("successCount"), qulonglong(s.successCount));
    map.insert(QStringLiteral("crcFailCount"), qulonglong(s.crcFailCount));
    map.insert(QStringLiteral("fieldErrorCount"), qulonglong(s.fieldErrorCount));
    map.insert(QStringLiteral("packetLossCount"), qulonglong(s.packetLossCount));
    map.insert(QStringLiteral("minIntervalMsText"), s.intervalValid ? QString::number(s.minIntervalMs) : kNoInterval);
    map.insert(QStringLiteral("maxIntervalMsText"), s.intervalValid ? QString::number(s.maxIntervalMs) : kNoInterval);
    map.insert(QStringLiteral("fps"), double(m_magRate.lastSecondCount()));
    return map;
}
