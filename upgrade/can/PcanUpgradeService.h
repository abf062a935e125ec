#pragma once
// The broadcast CAN upgrade service, published to QML as "PcanUpgrade" and
// driven by the unattended PCAN job. The channel scan and the upgrade come
// with the PCAN-Basic loader; until then every request that would reach a
// device is refused.

#include "foundation/ServiceState.h"
#include "upgrade/can/PcanUpgradeProfile.h"

#include <QStringList>

class PcanUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList channelOptions READ channelOptions NOTIFY channelOptionsChanged)
    Q_PROPERTY(QString libraryPath READ libraryPath WRITE setLibraryPath NOTIFY libraryPathChanged)
public:
    explicit PcanUpgradeService(const PcanUpgradeProfile &profile, QObject *parent = nullptr);

    const PcanUpgradeProfile &profile() const { return m_profile; }
    QStringList channelOptions() const { return m_channelOptions; }
    QString libraryPath() const { return m_libraryPath; }

    // Trims; an unchanged value is ignored.
    Q_INVOKABLE void setLibraryPath(const QString &path);
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &txIdText,
                                  const QString &rxIdText, bool useExtendedFrame = false);
    Q_INVOKABLE void stopUpgrade();

signals:
    void channelOptionsChanged();
    void libraryPathChanged();

private:
    PcanUpgradeProfile m_profile;
    QStringList m_channelOptions;
    QString m_libraryPath;
};
