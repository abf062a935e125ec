/*
 * Declares the glove channel's QML-facing state. Each property reads a plain member copy, and the
 * page re-reads it when statsChanged, frameChanged or saveStateChanged fires. Worker results come
 * in through applyStats, applyFrame and applySaveState, so the page never touches the worker.
 * createWorker and connectWorker are the base class's hooks for making the worker and wiring it
 * up. Text members start as "-" or a waiting message, so the page shows placeholders before the
 * first statistics or frame arrive.
 */
#pragma once
// One magnetic-tracking glove as its debug page sees it: a StreamPortService
// that runs a MagGloveSerialWorker in a thread of its own (made with the
// channel) and holds the serial-port lease under the owner key
// "MagGloveDebugPage" exactly while connected; it turns the worker's
// statistics, newest frame and time synchronisation into properties and
// drives CSV recording with a save-file dialog.

#include "stream/StreamPortService.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

class MagGloveDebugChannel : public StreamPortService
{
    Q_OBJECT
    Q_PROPERTY(qulonglong rxBytes READ rxBytes NOTIFY statsChanged)
    Q_PROPERTY(qulonglong successCount READ successCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong crcFailCount READ crcFailCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong fieldErrorCount READ fieldErrorCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong packetLossCount READ packetLossCount NOTIFY statsChanged)
    Q_PROPERTY(QString minIntervalMsText READ minIntervalMsText NOTIFY statsChanged)
    Q_PROPERTY(QString maxIntervalMsText READ maxIntervalMsText NOTIFY statsChanged)
    Q_PROPERTY(double fps READ fps NOTIFY statsChanged)
    Q_PROPERTY(QString lastTimeMsText READ lastTimeMsText NOTIFY frameChanged)
    Q_PROPERTY(QString lastTimeCntText READ lastTimeCntText NOTIFY frameChanged)
    Q_PROPERTY(QString lastCrcText READ lastCrcText NOTIFY frameChanged)
    Q_PROPERTY(QString lastTimeUsText READ lastTimeUsText NOTIFY frameChanged)
    Q_PROPERTY(QString lastBatteryMvText READ lastBatteryMvText NOTIFY frameChanged)
    Q_PROPERTY(QString syncStatusText READ syncStatusText NOTIFY statsChanged)
    Q_PROPERTY(bool syncValid READ syncValid NOTIFY statsChanged)
    Q_PROPERTY(QString lastVoltageText READ lastVoltageText NOTIFY frameChanged)
    Q_PROPERTY(QString lastImuText READ lastImuText NOTIFY frameChanged)
    Q_PROPERTY(QVariantList lastVoltageValues READ lastVoltageValues NOTIFY frameChanged)
    Q_PROPERTY(QVariantList lastImuValues READ lastImuValues NOTIFY frameChanged)
    Q_PROPERTY(QVariantList lastVoltageDisplayValues READ lastVoltageDisplayValues NOTIFY frameChanged)
    Q_PROPERTY(QVariantList lastImuDisplayValues READ lastImuDisplayValues NOTIFY frameChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY saveStateChanged)
    Q_PROPERTY(QString saveFilePath READ saveFilePath NOTIFY saveStateChanged)
public:
    // MagGloveDebugService passes this same key to SerialPortCoordinator::preferredPortIndex, so
    // the port this page stored is looked up under it.
    static constexpr const char *kOwnerKey = "MagGloveDebugPage";

    // The label decides the default file name: the service's label "串口" holds no "左", so its
    // default path uses "right".
    MagGloveDebugChannel(const QString &label, QObject *parent = nullptr);
    ~MagGloveDebugChannel() override;

    QString label() const { return m_label; }
    qulonglong rxBytes() const { return m_rxBytes; }
    qulonglong successCount() const { return m_successCount; }
    qulonglong crcFailCount() const { return m_crcFailCount; }
    qulonglong fieldErrorCount() const { return m_fieldErrorCount; }
    qulonglong packetLossCount() const { return m_packetLossCount; }
    QString minIntervalMsText() const { return m_minIntervalMsText; }
    QString maxIntervalMsText() const { return m_maxIntervalMsText; }
    double fps() const { return m_fps; }
    QString lastTimeMsText() const { return m_lastTimeMsText; }
    QString lastTimeCntText() const { return m_lastTimeCntText; }
    QString lastCrcText() const { return m_lastCrcText; }
    QString lastTimeUsText() const { return m_lastTimeUsText; }
    QString lastBatteryMvText() const { return m_lastBatteryMvText; }
    QString syncStatusText() const { return m_syncStatusText; }
    bool syncValid() const { return m_syncValid; }
    QString lastVoltageText() const { return m_lastVoltageText; }
    QString lastImuText() const { return m_lastImuText; }
    QVariantList lastVoltageValues() const { return m_lastVoltageValues; }
    QVariantList lastImuValues() const { return m_lastImuValues; }
    QVariantList lastVoltageDisplayValues() const { return m_lastVoltageDisplayValues; }
    QVariantList lastImuDisplayValues() const { return m_lastImuDisplayValues; }
    bool saving() const { return m_saving; }
    QString saveFilePath() const { return m_saveFilePath; }

    // "<documents>/mag_glove_<left|right>_<yyyyMMdd_HHmmss>.csv": left when
    // the label holds "左".
    QString defaultSaveFilePath() const;

    Q_INVOKABLE void sendAt(const QString &command);
    Q_INVOKABLE void resetStats();
    Q_INVOKABLE void chooseSaveFilePath();
    Q_INVOKABLE void toggleSave();

signals:
    void statsChanged();
    void frameChanged();
    void saveStateChanged();

public slots:
    // The stats property names (packetLossCount, minIntervalMsText, maxIntervalMsText, fps,
    // syncValid, syncStatusText) are the keys that MagGloveSerialWorker::statsMap puts in its map.
    void applyStats(const QVariantMap &stats);
    // The frame property names follow magGloveFrameMap's keys. That map's batteryMvText is always
    // an empty string, which the page shows as "-".
    void applyFrame(const QVariantMap &frame);
    // Its signature matches MagGloveSerialWorker::saveStateChanged. On a stop or a failed
    // recording the worker sends false with an empty path.
    void applySaveState(bool saving, const QString &filePath);

protected:
    StreamSerialWorker *createWorker() override;
    void connectWorker(StreamSerialWorker *worker) override;
    // The glove's clock counts as not synchronised any more.
    void clearAfterDisconnect() override;

private:
    QString askSaveFilePath(const QString &startPath) const;

    QString m_label;
    qulonglong m_rxBytes = 0;
    qulonglong m_successCount = 0;
    qulonglong m_crcFailCount = 0;
    qulonglong m_fieldErrorCount = 0;
    qulonglong m_packetLossCount = 0;
    // "-" is also what the worker's statsMap sends while no interval has been measured, so the
    // text looks the same before and after the first statistics.
    QString m_minIntervalMsText = QStringLiteral("-");
    QString m_maxIntervalMsText = QStringLiteral("-");
    double m_fps = 0;
    QString m_lastTimeMsText = QStringLiteral("-");
    QString m_lastTimeCntText = QStringLiteral("-");
    QString m_lastCrcText = QStringLiteral("-");
    QString m_lastTimeUsText = QStringLiteral("-");
    QString m_lastBatteryMvText = QStringLiteral("-");
    // This is the same text MagGloveTimeSync::stopAfterClose sets, so a new channel and a closed
    // one read alike.
    QString m_syncStatusText = QStringLiteral("未授时");
    bool m_syncValid = false;
    QString m_lastVoltageText = QStringLiteral("等待数据...");
    QString m_lastImuText = QStringLiteral("等待数据...");
    // These lists stay empty until the first frame map arrives.
    QVariantList m_lastVoltageValues;
    QVariantList m_lastImuValues;
    QVariantList m_lastVoltageDisplayValues;
    QVariantList m_lastImuDisplayValues;
    bool m_saving = false;
    QString m_saveFilePath;
};
