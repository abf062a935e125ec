#pragma once
// Owns the magnetic-tracking glove's serial port while it is connected:
// reads the AA 55 stream, decodes it (MagHandStreamParser), keeps the glove's
// clock on UTC (MagGloveTimeSync), records every MAG_HAND frame to a CSV file
// on request, sends AT command lines typed by the user, and reports status,
// statistics and the newest frame by signals.
//
// It has no thread of its own: whatever thread it lives in runs its port,
// timers and file. The debug channel moves it to a thread of its own and
// reaches it by queued calls; the unattended time-synchronisation test calls
// openPort and closePort directly on the main thread. openPort emits
// connectedChanged before it returns.
//
// Towards the window it is thrifty: at most one frame map per 200 ms (the
// newest frame only) and statistics at each of those, once a second while
// open, and after an open, a reset or an outcome of the time synchronisation.
//
// Every log line is "[HH:mm:ss] message".

#include "stream/MagHandStreamParser.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class MagGloveTimeSync;
class QSerialPort;
class QTimer;
class SerialPortHolder;

// What frameUpdated carries for one frame.
QVariantMap magGloveFrameMap(const MagHandFrame &frame);

// The CSV file (UTF-8; the text is ASCII): one header line, then one row per
// MAG_HAND frame.
QByteArray magGloveCsvHeader();
QByteArray magGloveCsvRow(quint64 rowIndex, const MagHandFrame &frame);

class MagGloveSerialWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFlushMs = 200;
    static constexpr int kStatsTickMs = 1000;
    static constexpr int kOpenAttempts = 12;
    static constexpr int kOpenRetryMs = 250;
    static constexpr qint64 kReadBufferSize = 65536;
    static constexpr quint64 kCsvFlushRows = 100;

    explicit MagGloveSerialWorker(QObject *parent = nullptr);
    ~MagGloveSerialWorker() override;

    // For the thread keeper: the worker runs nothing that waits on a flag
    // (its waits are timers of its thread), so there is nothing to cancel.
    void cancel() {}
    // On the worker's own thread, before that thread ends: the port closed,
    // the recording stopped and every timer stopped.
    void shutDown();

signals:
    void connectedChanged(bool connected);
    void statusTextChanged(const QString &text);
    void statsUpdated(const QVariantMap &stats);
    void frameUpdated(const QVariantMap &frame);
    void saveStateChanged(bool saving, const QString &filePath);
    void logLineAdded(const QString &line);

public slots:
    void openPort(const QString &portName, int baudRate);
    void closePort();
    void sendAtCommand(const QString &command);
    void resetStats();
    void startCsvSave(const QString &filePath);
    void stopCsvSave();
    void handleReadyRead();
    void handleError();
    void sendTimeSyncRequest();

private:
    void log(const QString &message);
    void publish();
    void restartCounting();
    void updateFps();
    void flushDue();
    QVariantMap statsMap() const;
    bool portOpen() const;
    qint64 writeFrame(const QByteArray &frame);
    void writeCsvRow(const MagHandFrame &frame);
    // Writes to the file; false when it did not take every byte.
    bool writeCsv(const QByteArray &bytes);
    // A write to the file failed: the recording ends and says so.
    void failCsv();
    void closeCsv();

    QSerialPort *m_port = nullptr;
    std::unique_ptr<SerialPortHolder> m_holder;
    QString m_portName;
    MagHandStreamParser m_parser;
    MagGloveTimeSync *m_timeSync = nullptr;

    QTimer *m_flushTimer = nullptr;
    QTimer *m_statsTimer = nullptr;
    QElapsedTimer m_fpsClock;

    MagHandFrame m_pendingFrame; // made into a frame map only when published
    bool m_pendingValid = false;
    bool m_flushScheduled = false;

    qint64 m_fpsSecond = 0;
    quint64 m_fpsCount = 0;
    quint64 m_fpsResult = 0;
    bool m_fpsStarted = false;

    QFile m_csvFile;
    QString m_csvPath;
    bool m_saving = false;
    quint64 m_rowIndex = 0;
};
