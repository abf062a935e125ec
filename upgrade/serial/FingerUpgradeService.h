#pragma once
// The service behind the fingertip and wrist module upgrade page, published
// to QML as "FingerUpgrade". The module connection and the upgrade runs come
// with the serial upgrade worker; until then every device request is refused.

#include "app/core/ServiceState.h"

#include <QStringList>
#include <QVariantList>

class FingerUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool serialConnected READ serialConnected NOTIFY serialConnectedChanged)
    Q_PROPERTY(QString serialStatusText READ serialStatusText NOTIFY serialStatusTextChanged)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    Q_PROPERTY(QVariantList targetStates READ targetStates NOTIFY targetStatesChanged)
public:
    explicit FingerUpgradeService(QObject *parent = nullptr);

    // "大拇指" … "手腕" for 0..5, "未知" for any other index.
    static QString targetName(int index);

    QStringList baudRates() const;
    bool serialConnected() const { return m_serialConnected; }
    QString serialStatusText() const { return m_serialStatusText; }
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }
    QVariantList targetStates() const { return m_targetStates; }

    void setFirmwarePath(const QString &path);

    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath,
                                  int targetIndex);
    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText, int targetIndex);
    Q_INVOKABLE void closeSerial();
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText, int targetIndex);
    Q_INVOKABLE bool startUpgradeAll(const QString &portName, const QString &baudRateText,
                                     const QString &firmwarePath);
    Q_INVOKABLE void stopUpgrade();

signals:
    void serialConnectedChanged();
    void serialStatusTextChanged();
    void firmwarePathChanged();
    void versionTextChanged();
    void upgradeFinished(bool success, const QString &versionText);
    void targetStatesChanged();
    void fingerFinished(int targetIndex, bool success, const QString &versionText);
    void allFinished(bool success, const QString &summary);

private:
    bool m_serialConnected = false;
    QString m_serialStatusText;
    QString m_firmwarePath;
    QString m_versionText;
    QVariantList m_targetStates; // empty before the first run
};
