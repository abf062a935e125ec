#pragma once
// The service behind the F460-series CAN upgrade page, published to QML as
// "PcanUpgrade" and driven by the unattended PCAN job. It lists the PCAN
// channels, opens a listening connection on a chosen channel that logs the
// frames of interest and reads the node's version, and runs the broadcast
// upgrade (PcanUpgradeWorker) in a thread of its own, turning the worker's
// signals into properties and a time-stamped log.
//
// The log is batched (CoalescingServiceLog): lines collect for 100 ms (at most 200 a
// batch, the rest summed up in one line) and at most 400 are kept, so heavy
// traffic on the listening connection cannot flood the page.
//
// Lives in the GUI thread; the worker reaches it only through queued signals.

#include "link/DeviceVersion.h"
#include "upgrade/can/PcanUpgradeLoader.h"
#include "upgrade/can/PcanUpgradeProfile.h"
#include "upgrade/can/PcanServiceBase.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

struct PcanBitRateEntry;

class PcanUpgradeService : public PcanServiceBase
{
    Q_OBJECT
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
public:
    static constexpr int kVersionQueries = 3;
    static constexpr quint32 kVersionQueryId = 0x64;
    static constexpr quint32 kDefaultRxId = 0x64;
    // How long the destructor waits for a run's thread.
    static constexpr int kThreadStopWaitMs = 5000;

    explicit PcanUpgradeService(const PcanUpgradeProfile &profile, QObject *parent = nullptr);
    ~PcanUpgradeService() override;

    const PcanUpgradeProfile &profile() const { return m_profile; }
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }
    // The profile's name trimmed, or "PCAN".
    QString displayName() const;

    // Trims; an unchanged value is ignored.
    Q_INVOKABLE void setFirmwarePath(const QString &path);

    void refreshDevices() override;
    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName,
                                   const QString &txIdText = QStringLiteral("0x64"),
                                   const QString &rxIdText = QStringLiteral("0x64"), bool useExtendedFrame = false);
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &txIdText,
                                  const QString &rxIdText, bool useExtendedFrame = false);

signals:
    void firmwarePathChanged();
    void versionTextChanged();
    // Once at the end of each upgrade, after the final status text: whether
    // the worker reported success (a stopped or cut-short run is a failure).
    void upgradeFinished(bool success);

private:
    void setVersionText(const QString &text);

    // Listening connection.
    void applyConnectionFilter();
    void startListening();
    void sendVersionQuery();
    bool sendBytesAsFrames(quint32 id, const QByteArray &bytes);
    void pollListening() override;
    bool takeFrame(const TPCANMsg &message, quint64 micros);
    bool readFailed(TPCANStatus status);
    void closeConnection(bool report) override;
    void closeOnBusError();
    QString listenFailureText() const override;

    void workerFinished(bool success) override;
    void announceStop() override;

    PcanUpgradeProfile m_profile;

    QString m_firmwarePath;
    QString m_versionText;
    VelmarixDevice::VersionReplyBuffer m_receiveBuffer;

    PcanUpgradeLoader m_scanLoader;
    PcanUpgradeLoader m_connectionLoader;
    quint32 m_rxId = kDefaultRxId;
    bool m_extended = false;
};
