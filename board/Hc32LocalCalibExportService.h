#pragma once
// The local calibration export service behind the page "标定参数导出",
// published to QML as "Hc32LocalCalibExport". The connection and the exports
// come later; until then every request that would reach the device is refused.

#include "app/core/ServiceState.h"

#include <QStringList>

class Hc32LocalCalibExportService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString exportFolder READ exportFolder WRITE setExportFolder NOTIFY exportFolderChanged)
    Q_PROPERTY(QStringList nodeRows READ nodeRows NOTIFY nodeRowsChanged)
public:
    explicit Hc32LocalCalibExportService(QObject *parent = nullptr);

    // The eight export items in table order: the six modules (pass-through
    // 10..15), the main board's parameters, the joint parameters.
    static const QStringList &exportItemNames();

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString exportFolder() const { return m_exportFolder; }
    QStringList nodeRows() const { return m_nodeRows; }

    void setExportFolder(const QString &folder);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool connectDevice(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool exportAll();
    Q_INVOKABLE bool exportOther();

signals:
    void availablePortsChanged();
    void connectedChanged();
    void exportFolderChanged();
    void nodeRowsChanged();

private:
    bool refuse();

    QStringList m_availablePorts;
    bool m_connected = false;
    QString m_exportFolder;
    QStringList m_nodeRows;
};
