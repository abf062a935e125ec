#pragma once
// The GD-series CAN / CAN FD upgrade service, published to QML as
// "GdCanUpgrade" and driven by the unattended GD CAN job. The channel scan
// and the upgrade come with the GD CAN loader; until then every request that
// would reach a device is refused.

#include "foundation/ServiceState.h"

#include <QStringList>

class GdCanUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList channelOptions READ channelOptions NOTIFY channelOptionsChanged)
public:
    explicit GdCanUpgradeService(QObject *parent = nullptr);

    QStringList channelOptions() const { return m_channelOptions; }

    // Program-phase timing of the next upgrade; negative values become 0.
    void setProgramTiming(int interFragmentGapMs, int postAckGapMs, int startSettleMs,
                          bool smallPacketsWithoutBrs);
    int interFragmentGapMs() const { return m_interFragmentGapMs; }
    int postAckGapMs() const { return m_postAckGapMs; }
    int startSettleMs() const { return m_startSettleMs; }
    bool smallPacketsWithoutBrs() const { return m_smallPacketsWithoutBrs; }

    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &modeKey,
                                  const QString &fdBitrate, const QString &txIdText, const QString &rxIdText);
    Q_INVOKABLE void stopUpgrade();

signals:
    void channelOptionsChanged();
    void upgradeFinished(bool success);

private:
    QStringList m_channelOptions;
    int m_interFragmentGapMs = 0;
    int m_postAckGapMs = 0;
    int m_startSettleMs = 0;
    bool m_smallPacketsWithoutBrs = false;
};
