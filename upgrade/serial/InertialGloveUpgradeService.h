#pragma once
// The service behind the inertial glove wireless-chip upgrade page, published
// to QML as "InertialGloveUpgrade". The pass-through connection and the
// nRF52840 upgrade come with their worker; until then every device request is
// refused.

#include "app/core/ServiceState.h"

#include <QStringList>

class InertialGloveUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool serialConnected READ serialConnected NOTIFY serialConnectedChanged)
    Q_PROPERTY(QString serialStatusText READ serialStatusText NOTIFY serialStatusTextChanged)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
public:
    explicit InertialGloveUpgradeService(QObject *parent = nullptr);

    QStringList baudRates() const;
    bool serialConnected() const { return m_serialConnected; }
    QString serialStatusText() const { return m_serialStatusText; }
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }

    void setFirmwarePath(const QString &path);

    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void closeSerial();
    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath);
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void stopUpgrade();

signals:
    void serialConnectedChanged();
    void serialStatusTextChanged();
    void firmwarePathChanged();
    void versionTextChanged();
    void upgradeFinished(bool success);

private:
    bool m_serialConnected = false;
    QString m_serialStatusText;
    QString m_firmwarePath;
    QString m_versionText;
};
