#pragma once
// Owns the glove port on which the main board streams its five touch sensors
// (frames 20001..20005) beside the MAG_HAND frames (10002), while that port
// is open: decodes both with their stream parsers, keeps the newest cell
// values of every sensor in one buffer, counts frame rates, and reports
// status, statistics and the newest frames by signals. It never writes to
// the port.
//
// It has no thread of its own: the touch-sensor service moves it to a thread
// and reaches it by queued calls; openPort emits connectedChanged before it
// returns.
//
// Towards the window it is thrifty: reads within 160 ms of a first read give
// one flush, with the newest touch frame and the newest MAG_HAND frame only
// and one pair of statistics maps; a 1 s tick adds one flush while the port
// is open, and an open and a reset flush at once.
//
// Every log line is "[HH:mm:ss] message".

#include "stream/FrameRateWindow.h"
#include "stream/MagHandStreamParser.h"
#include "stream/TouchStreamParser.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <memory>

class QSerialPort;
class QTimer;
class SerialPortHolder;

// "0X" and the CRC as 8 upper-case hexadecimal digits.
QString touchCrcText(quint32 crc);

// What magFrameUpdated carries for one MAG_HAND frame.
QVariantMap touchMagFrameMap(const MagHandFrame &frame);

class TouchSensorSerialWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFlushMs = 160;
    static constexpr int kStatsTickMs = 1000;
    static constexpr int kOpenAttempts = 12;
    static constexpr int kOpenRetryMs = 250;
    static constexpr qint64 kReadBufferSize = 65536;
    static constexpr int kValueCount = kTouchSensorCount * kTouchCellCount; // 480
    static constexpr int kReservedCount = kTouchSensorCount * 2;           // 10

    explicit TouchSensorSerialWorker(QObject *parent = nullptr);
    ~TouchSensorSerialWorker() override;

    // For the thread keeper: nothing here waits on a flag (the worker's
    // waits are its thread's timers), so there is nothing to cancel.
    void cancel() {}
    // On the worker's own thread, before that thread ends: the port closed
    // and every timer stopped.
    void shutDown();

signals:
    void connectedChanged(bool connected);
    void statusTextChanged(const QString &text);
    void statsUpdated(const QVariantMap &stats);
    void frameUpdated(const QVariantMap &frame);
    void magStatsUpdated(const QVariantMap &stats);
    void magFrameUpdated(const QVariantMap &frame);
    void logLineAdded(const QString &line);

public slots:
    void openPort(const QString &portName, int baudRate);
    void closePort();
    void resetStats();
    void handleReadyRead();
    void handleError();

private:
    void log(const QString &message);
    // Parsers, buffers, pending frames and both rates start afresh.
    void restart();
    void takeTouchFrame(const TouchFrame &frame);
    QVariantMap frameMap(const TouchFrame &frame) const;
    void flushPending();
    QVariantMap statsMap() const;
    QVariantMap magStatsMap() const;

    QSerialPort *m_port = nullptr;
    std::unique_ptr<SerialPortHolder> m_holder;
    QString m_portName;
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

    QTimer *m_flushTimer = nullptr;
    QTimer *m_statsTimer = nullptr;
    bool m_flushScheduled = false;
};
