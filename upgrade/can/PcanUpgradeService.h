#pragma once
// The service behind the F460-series CAN upgrade page, published to QML as
// "PcanUpgrade" and driven by the unattended PCAN job. It lists the PCAN
// channels, opens a listening connection on a chosen channel that logs the
// frames of interest and reads the node's version, and runs the broadcast
// upgrade (PcanUpgradeWorker) in a thread of its own, turning the worker's
// signals into properties and a time-stamped log.
//
// The log is batched: lines collect for 100 ms (at most 200 a batch, the rest
// summed up in one line) and at most 400 are kept, so heavy traffic on the
// listening connection cannot flood the page.
//
// Lives in the GUI thread; the worker reaches it only through queued signals.

#include "link/DeviceVersion.h"
#include "upgrade/can/CanServiceLog.h"
#include "upgrade/can/PcanUpgradeLoader.h"
#include "upgrade/can/PcanUpgradeProfile.h"
#include "upgrade/can/PcanServiceBase.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QTimer>

class PcanUpgradeWorker;
struct PcanBitRateEntry;

class PcanUpgradeService : public PcanServiceBase
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
public:
    static constexpr int kPollIntervalMs = 20;     // listening connection
    static constexpr int kFramesPerPoll = 256;
    static constexpr int kVersionQueries = 3;
    static constexpr quint32 kVersionQueryId = 0x64;
    static constexpr quint32 kDefaultRxId = 0x64;
    // How long the destructor waits for a run's thread.
    static constexpr int kThreadStopWaitMs = 5000;

    explicit PcanUpgradeService(const PcanUpgradeProfile &profile, QObject *parent = nullptr);
    ~PcanUpgradeService() override;

    const PcanUpgradeProfile &profile() const { return m_profile; }
    QStringList baudRates() const;
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }
    // The profile's name trimmed, or "PCAN".
    QString displayName() const;

    // Trims; an unchanged value is ignored.
    Q_INVOKABLE void setFirmwarePath(const QString &path);

    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName,
                                   const QString &txIdText = QStringLiteral("0x64"),
                                   const QString &rxIdText = QStringLiteral("0x64"), bool useExtendedFrame = false);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &txIdText,
                                  const QString &rxIdText, bool useExtendedFrame = false);
    Q_INVOKABLE void stopUpgrade();
    Q_INVOKABLE void clearLog() override;

    // The option whose label matches the name (see findPcanChannelOption).
    const PcanChannelOption *findChannelOption(const QString &name) const;

signals:
    void firmwarePathChanged();
    void versionTextChanged();
    // Once at the end of each upgrade, after the final status text: whether
    // the worker reported success (a stopped or cut-short run is a failure).
    void upgradeFinished(bool success);

private:
    // What a connect and a start do first: a listening connection closed
    // (reported), the channels scanned when none are known, then the channel
    // and the bit rate looked up (findChannelAndRate).
    bool takeChannelAndRate(const QString &channelName, const QString &baudName, const PcanChannelOption **option,
                            const PcanBitRateEntry **rate);
    void setVersionText(const QString &text);

    // Listening connection.
    void applyConnectionFilter();
    void startListening();
    void sendVersionQuery();
    bool sendBytesAsFrames(quint32 id, const QByteArray &bytes);
    void pollReceive();
    void closeConnection(bool report);
    void closeOnBusError();

    // Log.
    void logLine(const QString &message) override;
    void flushLog();

    // Runs.
    void onWorkerProgress(quint64 runId, int percent);
    void onWorkerStatus(quint64 runId, const QString &message);
    void onWorkerFinished(quint64 runId, bool success);
    void runEndedUnreported(quint64 runId) override;

    PcanUpgradeProfile m_profile;
    QTimer m_pollTimer;
    CanServiceLog m_log;

    QString m_firmwarePath;
    QString m_versionText;
    VelmarixDevice::VersionReplyBuffer m_receiveBuffer;

    PcanUpgradeLoader m_scanLoader;
    PcanUpgradeLoader m_connectionLoader;
    quint16 m_handle = 0; // listening connection; 0 when not connected
    quint32 m_rxId = kDefaultRxId;
    bool m_extended = false;
};
