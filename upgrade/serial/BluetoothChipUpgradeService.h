#pragma once
// The service behind the wireless-chip upgrade page, published to QML as
// "BluetoothChipUpgrade". The serial connection, the AT exchanges, the role and
// radio-channel operations and the nRF52840 upgrade come with their worker;
// until then every device request is refused.

#include "app/core/ServiceState.h"

#include <QStringList>

class BluetoothChipUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool serialConnected READ serialConnected NOTIFY serialConnectedChanged)
    Q_PROPERTY(QString serialStatusText READ serialStatusText NOTIFY serialStatusTextChanged)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    Q_PROPERTY(QString q9RfChannelText READ q9RfChannelText NOTIFY q9RfChannelTextChanged)
    Q_PROPERTY(QString roleText READ roleText NOTIFY roleTextChanged)
public:
    explicit BluetoothChipUpgradeService(QObject *parent = nullptr);

    QStringList baudRates() const;
    bool serialConnected() const { return m_serialConnected; }
    QString serialStatusText() const { return m_serialStatusText; }
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }
    QString q9RfChannelText() const { return m_q9RfChannelText; }
    QString roleText() const { return m_roleText; }

    void setFirmwarePath(const QString &path);

    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void closeSerial();
    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath);
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE bool sendSerialText(const QString &text);
    Q_INVOKABLE bool readQ9RfChannel();
    Q_INVOKABLE bool writeQ9RfChannel(int channel);
    Q_INVOKABLE bool configureNrfRoleChannel(const QString &target, int channel, const QString &directPortName);
    Q_INVOKABLE bool queryNrfRoleChannel(const QString &target, const QString &directPortName);
    Q_INVOKABLE void stopUpgrade();

signals:
    void serialConnectedChanged();
    void serialStatusTextChanged();
    void firmwarePathChanged();
    void versionTextChanged();
    void q9RfChannelTextChanged();
    void roleTextChanged();
    void upgradeFinished(bool success);

private:
    bool refuseSerialRequest();

    bool m_serialConnected = false;
    QString m_serialStatusText;
    QString m_firmwarePath;
    QString m_versionText;
    QString m_q9RfChannelText;
    QString m_roleText;
};
