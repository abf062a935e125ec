#pragma once
// Owns the magnetic-tracking glove's serial port while it is connected:
// reads the AA 55 stream, decodes it (MagHandStreamParser), keeps the glove's
// clock on UTC (MagGloveTimeSync), records every MAG_HAND frame to a CSV file
// on request, sends AT command lines typed by the user, and reports status,
// statistics and the newest frame by signals.
//
// The port is a StreamSerialWorker's: whatever thread the worker lives in
// runs its port, timers and file. The debug channel moves it to a thread of
// its own and reaches it by queued calls; the unattended time-synchronisation
// test calls openPort and closePort directly on the main thread.
//
// Towards the window it is thrifty: at most one frame map per 200 ms (the
// newest frame only) and statistics at each of those, once a second while
// open, and after an open, a reset or an outcome of the time synchronisation.

#include "foundation/RecordFile.h"
#include "stream/FrameRateWindow.h"
#include "stream/MagHandStreamParser.h"
#include "stream/StreamSerialWorker.h"

#include <QElapsedTimer>
#include <QString>
#include <QVariantMap>

class MagGloveTimeSync;

// What frameUpdated carries for one frame.
QVariantMap magGloveFrameMap(const MagHandFrame &frame);

// The CSV file (UTF-8; the text is ASCII): one header line, then one row per
// MAG_HAND frame.
QByteArray magGloveCsvHeader();
QByteArray magGloveCsvRow(quint64 rowIndex, const MagHandFrame &frame);

class MagGloveSerialWorker : public StreamSerialWorker
{
    Q_OBJECT
public:
    static constexpr int kFlushMs = 200;

    explicit MagGloveSerialWorker(QObject *parent = nullptr);
    ~MagGloveSerialWorker() override;

signals:
    void statsUpdated(const QVariantMap &stats);
    void frameUpdated(const QVariantMap &frame);
    void saveStateChanged(bool saving, const QString &filePath);

public slots:
    void sendAtCommand(const QString &command);
    void resetStats();
    void startCsvSave(const QString &filePath);
    void stopCsvSave();
    void sendTimeSyncRequest();

protected:
    // The parser and the frame rate start afresh.
    void restartForOpen() override;
    void takeBytes(const QByteArray &bytes) override;
    // The pending frame and the statistics go out.
    void publish() override;
    void afterOpen() override;
    void afterClose() override;
    // The recording ends.
    void releaseOnShutDown() override;

private:
    void restartCounting();
    QVariantMap statsMap() const;
    // The port is open and its device still there.
    bool portWritable() const;
    qint64 writeFrame(const QByteArray &frame);
    void writeCsvRow(const MagHandFrame &frame);
    // A write to the file failed: the recording ends and says so.
    void failCsv();
    void closeCsv();

    MagHandStreamParser m_parser;
    MagGloveTimeSync *m_timeSync = nullptr;

    QElapsedTimer m_fpsClock;

    MagHandFrame m_pendingFrame; // made into a frame map only when published
    bool m_pendingValid = false;

    FrameRateWindow m_fps; // rolled by m_fpsClock

    RecordFile m_csvFile; // each row reaches the file at once, whole or not at all
    QString m_csvPath;
    bool m_saving = false;
    quint64 m_rowIndex = 0;
};
