#pragma once
// The batch parameter-import service behind the page "参数导入", published to
// QML as "Hc32BatchParam". The connection, folder matching and imports come
// later; until then every request that would reach the device is refused.

#include "app/core/ServiceState.h"

#include <QStringList>

class Hc32BatchParamService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString folderPath READ folderPath WRITE setFolderPath NOTIFY folderPathChanged)
    Q_PROPERTY(QStringList deviceRows READ deviceRows NOTIFY deviceRowsChanged)
    Q_PROPERTY(QString f4a0RefreshText READ f4a0RefreshText NOTIFY f4a0RefreshTextChanged)
    Q_PROPERTY(QString otherParamFilePath READ otherParamFilePath WRITE setOtherParamFilePath NOTIFY
                   otherParamFilePathChanged)
    Q_PROPERTY(QString otherParamStatusText READ otherParamStatusText NOTIFY otherParamStatusTextChanged)
public:
    explicit Hc32BatchParamService(QObject *parent = nullptr);

    // "大拇指" … "手腕" for rows 0..5, "4A0主控" for row 6, else "设备%1".
    static QString deviceName(int index);

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString folderPath() const { return m_folderPath; }
    QStringList deviceRows() const { return m_deviceRows; }
    QString f4a0RefreshText() const { return m_f4a0RefreshText; }
    QString otherParamFilePath() const { return m_otherParamFilePath; }
    QString otherParamStatusText() const { return m_otherParamStatusText; }

    // Trims and keeps "/" separators.
    void setFolderPath(const QString &path);
    void setOtherParamFilePath(const QString &path);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool connectDevice(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool scanFolder();
    Q_INVOKABLE bool importAll();
    Q_INVOKABLE bool importOtherParam(const QString &path);
    Q_INVOKABLE bool importOtherParam();
    Q_INVOKABLE int validSnCount() const;

signals:
    void availablePortsChanged();
    void connectedChanged();
    void folderPathChanged();
    void deviceRowsChanged();
    void f4a0RefreshTextChanged();
    void otherParamFilePathChanged();
    void otherParamStatusTextChanged();
    void f4a0RefreshStarted(const QString &text);
    void f4a0RefreshFinished(const QString &text);

private:
    bool refuse();

    QStringList m_availablePorts;
    bool m_connected = false;
    QString m_folderPath;
    QStringList m_deviceRows;
    QString m_f4a0RefreshText;
    QString m_otherParamFilePath;
    QString m_otherParamStatusText;
};
