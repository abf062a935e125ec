#pragma once
// Owns the glove port on which the main board streams its five touch sensors
// (frames 20001..20005) beside the MAG_HAND frames (10002), while that port
// is open (a StreamSerialWorker): decodes both with their stream parsers,
// keeps the newest cell values of every sensor in one buffer, counts frame
// rates, and reports status, statistics and the newest frames by signals. It
// never writes to the port.
//
// The touch-sensor service moves it to a thread and reaches it by queued
// calls. Reads within 160 ms of a first read give one flush, with the newest
// touch frame and the newest MAG_HAND frame only and one pair of statistics
// maps; a 1 s tick adds one flush while the port is open, and an open and a
// reset flush at once.

#include "stream/FrameRateWindow.h"
#include "stream/MagHandStreamParser.h"
#include "stream/StreamSerialWorker.h"
#include "stream/TouchStreamParser.h"

#include <QElapsedTimer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <array>

// "0X" and the CRC as 8 upper-case hexadecimal digits.
QString touchCrcText(quint32 crc);

// What magFrameUpdated carries for one MAG_HAND frame.
QVariantMap touchMagFrameMap(const MagHandFrame &frame);

class TouchSensorSerialWorker : public StreamSerialWorker
{
    Q_OBJECT
public:
    static constexpr int kFlushMs = 160;
    static constexpr int kValueCount = kTouchSensorCount * kTouchCellCount; // 480
    static constexpr int kReservedCount = kTouchSensorCount * 2;           // 10

    explicit TouchSensorSerialWorker(QObject *parent = nullptr);
    ~TouchSensorSerialWorker() override;

signals:
    void statsUpdated(const QVariantMap &stats);
    void frameUpdated(const QVariantMap &frame);
    void magStatsUpdated(const QVariantMap &stats);
    void magFrameUpdated(const QVariantMap &frame);

public slots:
    void resetStats();

protected:
    // Parsers, buffers, pending frames and both rates start afresh.
    void restartForOpen() override;
    void takeBytes(const QByteArray &bytes) override;
    // The pending frames and both statistics maps go out.
    void publish() override;

private:
    void takeTouchFrame(const TouchFrame &frame);
    QVariantMap frameMap(const TouchFrame &frame) const;
    QVariantMap statsMap() const;
    QVariantMap magStatsMap() const;

    TouchStreamParser m_touchParser;
    MagHandStreamParser m_magParser;

    // The newest 96 cells of each sensor (-1: not received since the open or
    // reset) and each sensor's two reserved values.
    std::array<int, kValueCount> m_values{};
    std::array<int, kReservedCount> m_reservedValues{};

    QElapsedTimer m_clock;
    FrameRateWindow m_touchRate;
    FrameRateWindow m_magRate;

    // The newest frames not yet reported; their maps are made when they go
    // out (the buffers then hold what they held after the newest frame).
    TouchFrame m_pendingFrame;
    bool m_hasPendingFrame = false;
    MagHandFrame m_pendingMagFrame;
    bool m_hasPendingMagFrame = false;
};
