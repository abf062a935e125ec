#pragma once
// The service behind the device-information page, published to QML as
// "DeviceInfoQuery". The query and the refresh of changed module parameters
// come later; until then every request that would reach the device is refused.

#include <QObject>
#include <QStringList>
#include <QVariantList>

class DeviceInfoQueryService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString hc32VersionText READ hc32VersionText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32BlVersionText READ hc32BlVersionText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32BoardText READ hc32BoardText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32SnText READ hc32SnText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32PnText READ hc32PnText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32HandText READ hc32HandText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32FcodeText READ hc32FcodeText NOTIFY resultChanged)
    Q_PROPERTY(QString bluetoothVersionText READ bluetoothVersionText NOTIFY resultChanged)
    Q_PROPERTY(QString bluetoothNameText READ bluetoothNameText NOTIFY resultChanged)
    Q_PROPERTY(QString deviceTypeText READ deviceTypeText NOTIFY resultChanged)
    Q_PROPERTY(QString channelText READ channelText NOTIFY resultChanged)
    Q_PROPERTY(QVariantList fingerDevices READ fingerDevices NOTIFY resultChanged)
    Q_PROPERTY(bool changedFingerParamsDetected READ changedFingerParamsDetected NOTIFY resultChanged)
    Q_PROPERTY(QString changedFingerParamsText READ changedFingerParamsText NOTIFY resultChanged)
public:
    explicit DeviceInfoQueryService(QObject *parent = nullptr);

    // "大拇指" … "手腕" for 0..5.
    static QString moduleName(int index);

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool running() const { return m_running; }
    QString statusText() const { return m_statusText; }
    QString hc32VersionText() const { return QString(); }
    QString hc32BlVersionText() const { return QString(); }
    QString hc32BoardText() const { return QString(); }
    QString hc32SnText() const { return QString(); }
    QString hc32PnText() const { return QString(); }
    QString hc32HandText() const { return QString(); }
    QString hc32FcodeText() const { return QString(); }
    QString bluetoothVersionText() const { return QString(); }
    QString bluetoothNameText() const { return QString(); }
    QString deviceTypeText() const { return QString(); }
    QString channelText() const { return QString(); }
    // One map per module, built anew on every read.
    QVariantList fingerDevices() const;
    bool changedFingerParamsDetected() const { return false; }
    QString changedFingerParamsText() const { return QString(); }

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool query(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE bool refreshChangedFingerParams(const QString &portName, const QString &baudRateText);

    // Blocking forms for the unattended jobs.
    bool queryBlocking(const QString &portName, const QString &baudRateText);
    bool refreshChangedFingerParamsBlocking(const QString &portName, const QString &baudRateText);

signals:
    void availablePortsChanged();
    void runningChanged();
    void statusTextChanged();
    void resultChanged();

private:
    void setStatusText(const QString &text);

    QStringList m_availablePorts;
    bool m_running = false;
    QString m_statusText;
};
