/*
 * Implements the touch-sensor worker's parsing. Every byte read is fed to both a touch parser and
 * a mag-hand parser. Touch frames are merged into flat per-sensor value and reserved arrays, and
 * the latest mag frame is kept; both kinds are counted in rate windows on one clock. publish sends
 * each pending frame once, then both statistics maps on every call. restartForOpen clears parsers,
 * arrays and rates, and resetStats reuses it.
 */
#include "stream/TouchSensorSerialWorker.h"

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
    // The whole string is uppercased, prefix included. Example: crc 0x1a2b gives "0X00001A2B".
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
    : StreamSerialWorker(kFlushMs, parent)
{
    // -1 marks cells that no frame has filled yet.
    m_values.fill(-1);
    m_clock.start();
}

TouchSensorSerialWorker::~TouchSensorSerialWorker()
{
    closePort();
}

void TouchSensorSerialWorker::restartForOpen()
{
    m_touchParser.reset();
    m_magParser.reset();
    // The rate windows read this clock, so they are reset with it.
    m_clock.restart();
    m_hasPendingFrame = false;
    m_hasPendingMagFrame = false;
    m_values.fill(-1);
    m_reservedValues.fill(0);
    m_touchRate.reset();
    m_magRate.reset();
}

void TouchSensorSerialWorker::resetStats()
{
    restartForOpen();
    log(QStringLiteral("统计已清零"));
    publish();
}

void TouchSensorSerialWorker::takeBytes(const QByteArray &bytes)
{
    // Both parsers read every byte: each passes over the other's frames.
    const TouchFeedResult touch = m_touchParser.feed(bytes);
    // The same bytes go to both parsers.
    const MagHandFeedResult mag = m_magParser.feed(bytes);
    for (const TouchFrame &frame : touch.frames)
        takeTouchFrame(frame);
    for (const MagHandFrame &frame : mag.frames) {
        // Each window is rolled to the current time before the frame is counted.
        m_magRate.roll(m_clock.elapsed());
        m_magRate.count();
        m_pendingMagFrame = frame;
        m_hasPendingMagFrame = true;
    }
}

void TouchSensorSerialWorker::takeTouchFrame(const TouchFrame &frame)
{
    // A frame with an out-of-range sensor index is dropped entirely: not stored, not counted, not
    // pending.
    if (frame.sensorIndex < 0 || frame.sensorIndex >= kTouchSensorCount)
        return;
    // Example: sensor index 2 writes from cell 2 × kTouchCellCount and reserved slot 4. Each write
    // is bounds-checked against the arrays.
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

void TouchSensorSerialWorker::publish()
{
    // Each pending frame is emitted once. Statistics go out on every call, even with no new frame.
    if (m_hasPendingFrame) {
        m_hasPendingFrame = false;
        emit frameUpdated(frameMap(m_pendingFrame));
    }
    if (m_hasPendingMagFrame) {
        m_hasPendingMagFrame = false;
        emit magFrameUpdated(touchMagFrameMap(m_pendingMagFrame));
    }
    // Rolled to now so that the rates reflect the time of publication, not that of the last frame.
    const qint64 now = m_clock.elapsed();
    m_touchRate.roll(now);
    m_magRate.roll(now);
    emit statsUpdated(statsMap());
    emit magStatsUpdated(magStatsMap());
}

QVariantMap TouchSensorSerialWorker::statsMap() const
{
    const TouchStreamStats s = m_touchParser.stats();
    // linkStatsMap supplies the common counters; the interval texts are added here, with "-" while
    // no interval is valid.
    QVariantMap map = linkStatsMap(s);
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
    // Not divided: mag frames are counted as one stream.
    map.insert(QStringLiteral("fps"), double(m_magRate.lastSecondCount()));
    return map;
}
