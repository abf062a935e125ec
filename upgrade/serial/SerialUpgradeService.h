#pragma once
// The service behind the glove main-board upgrade page, published to QML as
// "SerialUpgrade". The upgrade run itself comes with the serial upgrade
// worker; until then every request that would reach the device is refused.

#include "app/core/ServiceState.h"

#include <QStringList>

class SerialUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
public:
    explicit SerialUpgradeService(QObject *parent = nullptr);

    QStringList baudRates() const;
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }

    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath);
    Q_INVOKABLE void stopUpgrade();
    Q_INVOKABLE void clearVersionText();
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void setFirmwarePath(const QString &path);

signals:
    void firmwarePathChanged();
    void versionTextChanged();

private:
    void setVersionText(const QString &text);

    QString m_firmwarePath;
    QString m_versionText;
};
