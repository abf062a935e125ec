#pragma once
// The touch-sensor page's service, published to QML as "TouchSensorDebug":
// runs a TouchSensorSerialWorker on a long-lived thread of its own (made at
// the first open), turns the worker's queued signals into properties, and
// holds the serial-port lease under the owner key "TouchSensorDataPage"
// exactly while the worker has the port open.
//
// Lives in the GUI thread. While one open is on its way to the worker, a
// second one is not taken: the lease always names the port the worker really
// opened. close() returns once the worker has closed the port and what it
// said up to then is applied (not connected, no lease); it must not be
// called from a thread the worker waits for.

#include "foundation/RunThreads.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class TouchSensorSerialWorker;

class TouchSensorDebugService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString portName READ portName NOTIFY portNameChanged)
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
    Q_PROPERTY(QString logText READ logText NOTIFY logTextChanged)
public:
    static constexpr const char *kOwnerKey = "TouchSensorDataPage";
    static constexpr const char *kFallbackPort = "COM184";
    static constexpr int kThreadStopWaitMs = 3000;

    explicit TouchSensorDebugService(QObject *parent = nullptr);
    ~TouchSensorDebugService() override;

    bool connected() const { return m_connected; }
    QString statusText() const { return m_statusText; }
    QString portName() const { return m_portName; }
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
    QString logText() const { return m_logText; }

    // True once the first open made the worker and its thread.
    bool hasWorker() const { return m_worker != nullptr; }

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE int preferredPortIndex() const;
    Q_INVOKABLE void open(const QString &portName, int baudRate);
    Q_INVOKABLE void close();
    Q_INVOKABLE void resetStats();

signals:
    void connectedChanged();
    void statusTextChanged();
    void portNameChanged();
    void portOptionsChanged();
    void statsChanged();
    void frameChanged();
    void magStatsChanged();
    void magFrameChanged();
    void logTextChanged();

public slots:
    void applyConnected(bool connected);
    void applyStatusText(const QString &text);
    void applyStats(const QVariantMap &stats);
    void applyFrame(const QVariantMap &frame);
    void applyMagStats(const QVariantMap &stats);
    void applyMagFrame(const QVariantMap &frame);
    void appendLogLine(const QString &line);

private:
    void ensureWorker();
    void openSettled();
    // Runs f on the worker's thread and waits for it (directly when already there).
    void runOnWorkerAndWait(const std::function<void(TouchSensorSerialWorker *)> &f);

    RunThreads m_threads;
    RunThreads::Run m_run;
    TouchSensorSerialWorker *m_worker = nullptr;
    bool m_openPending = false; // an open went to the worker and has not finished there

    bool m_connected = false;
    QString m_statusText = QStringLiteral("未连接");
    QString m_portName;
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
    QString m_logText;
};
