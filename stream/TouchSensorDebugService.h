#pragma once
// The touch-sensor page's service, published to QML as "TouchSensorDebug":
// a StreamPortService that runs a TouchSensorSerialWorker (made at the first
// open) and holds the serial-port lease under the owner key
// "TouchSensorDataPage" exactly while the worker has the port open; it turns
// the worker's statistics and newest frames into properties.

#include "stream/StreamPortService.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class TouchSensorDebugService : public StreamPortService
{
    Q_OBJECT
    Q_PROPERTY(QStringList portOptions READ portOptions NOTIFY portOptionsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(qulonglong rxBytes READ rxBytes NOTIFY statsChanged)
    Q_PROPERTY(qulonglong successCount READ successCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong crcFailCount READ crcFailCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong fieldErrorCount READ fieldErrorCount NOTIFY statsChanged)
    Q_PROPERTY(QString minIntervalMsText READ minIntervalMsText NOTIFY statsChanged)
    Q_PROPERTY(QString maxIntervalMsText READ maxIntervalMsText NOTIFY statsChanged)
    Q_PROPERTY(double fps READ fps NOTIFY statsChanged)
    Q_PROPERTY(QVariantMap magStats READ magStats NOTIFY magStatsChanged)
    Q_PROPERTY(QString lastTimeMsText READ lastTimeMsText NOTIFY frameChanged)
    Q_PROPERTY(QString lastCrcText READ lastCrcText NOTIFY frameChanged)
    Q_PROPERTY(QVariantMap magFrame READ magFrame NOTIFY magFrameChanged)
    Q_PROPERTY(QVariantList values READ values NOTIFY frameChanged)
    Q_PROPERTY(QVariantList reservedValues READ reservedValues NOTIFY frameChanged)
public:
    static constexpr const char *kOwnerKey = "TouchSensorDataPage";
    static constexpr const char *kFallbackPort = "COM184";

    explicit TouchSensorDebugService(QObject *parent = nullptr);
    ~TouchSensorDebugService() override;

    QStringList portOptions() const { return m_portOptions; }
    QStringList baudRates() const;
    qulonglong rxBytes() const { return m_rxBytes; }
    qulonglong successCount() const { return m_successCount; }
    qulonglong crcFailCount() const { return m_crcFailCount; }
    qulonglong fieldErrorCount() const { return m_fieldErrorCount; }
    QString minIntervalMsText() const { return m_minIntervalMsText; }
    QString maxIntervalMsText() const { return m_maxIntervalMsText; }
    double fps() const { return m_fps; }
    QVariantMap magStats() const { return m_magStats; }
    QString lastTimeMsText() const { return m_lastTimeMsText; }
    QString lastCrcText() const { return m_lastCrcText; }
    QVariantMap magFrame() const { return m_magFrame; }
    QVariantList values() const { return m_values; }
    QVariantList reservedValues() const { return m_reservedValues; }

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE int preferredPortIndex() const;
    Q_INVOKABLE void resetStats();

signals:
    void portOptionsChanged();
    void statsChanged();
    void frameChanged();
    void magStatsChanged();
    void magFrameChanged();

public slots:
    void applyStats(const QVariantMap &stats);
    void applyFrame(const QVariantMap &frame);
    void applyMagStats(const QVariantMap &stats);
    void applyMagFrame(const QVariantMap &frame);

protected:
    StreamSerialWorker *createWorker() override;
    void connectWorker(StreamSerialWorker *worker) override;

private:
    QStringList m_portOptions;
    qulonglong m_rxBytes = 0;
    qulonglong m_successCount = 0;
    qulonglong m_crcFailCount = 0;
    qulonglong m_fieldErrorCount = 0;
    QString m_minIntervalMsText = QStringLiteral("-");
    QString m_maxIntervalMsText = QStringLiteral("-");
    double m_fps = 0;
    QVariantMap m_magStats;
    QString m_lastTimeMsText = QStringLiteral("-");
    QString m_lastCrcText = QStringLiteral("-");
    QVariantMap m_magFrame;
    QVariantList m_values;
    QVariantList m_reservedValues;
};
