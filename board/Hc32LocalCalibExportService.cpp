#include "board/Hc32LocalCalibExportService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

Hc32LocalCalibExportService::Hc32LocalCalibExportService(QObject *parent)
    : ServiceState(parent)
{
    setStatusText(QStringLiteral("未连接"));
    // name|serial|imported|file|export state|detail, before any report.
    for (const QString &name : exportItemNames()) {
        m_nodeRows << QStringList{name, QStringLiteral("-"), QStringLiteral("未查询"), QStringLiteral("-"),
                                  QStringLiteral("待导出"), QString()}
                          .join(QLatin1Char('|'));
    }
}

const QStringList &Hc32LocalCalibExportService::exportItemNames()
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"),   QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕"),
                                   QStringLiteral("4A0参数导出"), QStringLiteral("联合参数")};
    return names;
}

QStringList Hc32LocalCalibExportService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("115200")};
}

void Hc32LocalCalibExportService::setExportFolder(const QString &folder)
{
    if (assignIfChanged(m_exportFolder, folder))
        emit exportFolderChanged();
}

bool Hc32LocalCalibExportService::refuse()
{
    setStatusText(featureNotAvailableText());
    return false;
}

void Hc32LocalCalibExportService::refreshPorts()
{
    // The port list comes with the connection; it stays empty until then.
}

bool Hc32LocalCalibExportService::connectDevice(const QString &, const QString &)
{
    return refuse();
}

void Hc32LocalCalibExportService::disconnectDevice()
{
    // Never connected yet; only the status follows the request.
    setStatusText(QStringLiteral("已断开"));
}

bool Hc32LocalCalibExportService::exportAll()
{
    return refuse();
}

bool Hc32LocalCalibExportService::exportOther()
{
    return refuse();
}
