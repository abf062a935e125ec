#include "board/Hc32BatchParamService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

#include <QDir>

namespace {
constexpr int kDeviceRowCount = 7; // six modules and the main board
} // namespace

Hc32BatchParamService::Hc32BatchParamService(QObject *parent)
    : ServiceState(parent)
    , m_otherParamStatusText(QStringLiteral("未连接，未查询联合标定参数"))
{
    setStatusText(QStringLiteral("未连接"));
    // name|prefix|sn|file|status|detail, before any device was seen.
    for (int index = 0; index < kDeviceRowCount; ++index) {
        const QString prefix = index < 6 ? QStringLiteral("RX") : QStringLiteral("TX");
        m_deviceRows << QStringList{deviceName(index), prefix, QStringLiteral("-"), QStringLiteral("-"),
                                    QStringLiteral("待识别"), QString()}
                            .join(QLatin1Char('|'));
    }
}

QString Hc32BatchParamService::deviceName(int index)
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"), QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕"),
                                   QStringLiteral("4A0主控")};
    return index >= 0 && index < names.size() ? names.at(index) : QStringLiteral("设备%1").arg(index);
}

QStringList Hc32BatchParamService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

void Hc32BatchParamService::setFolderPath(const QString &path)
{
    if (assignIfChanged(m_folderPath, QDir::fromNativeSeparators(path.trimmed())))
        emit folderPathChanged();
}

void Hc32BatchParamService::setOtherParamFilePath(const QString &path)
{
    if (assignIfChanged(m_otherParamFilePath, QDir::fromNativeSeparators(path.trimmed())))
        emit otherParamFilePathChanged();
}

bool Hc32BatchParamService::refuse()
{
    setStatusText(featureNotAvailableText());
    return false;
}

void Hc32BatchParamService::refreshPorts()
{
    // The port list comes with the connection; it stays empty until then.
}

bool Hc32BatchParamService::connectDevice(const QString &, const QString &)
{
    return refuse();
}

void Hc32BatchParamService::disconnectDevice()
{
    // Never connected yet; only the status follows the request.
    setStatusText(QStringLiteral("已断开"));
}

bool Hc32BatchParamService::scanFolder()
{
    return refuse();
}

bool Hc32BatchParamService::importAll()
{
    return refuse();
}

bool Hc32BatchParamService::importOtherParam(const QString &)
{
    if (assignIfChanged(m_otherParamStatusText, featureNotAvailableText()))
        emit otherParamStatusTextChanged();
    return false;
}

bool Hc32BatchParamService::importOtherParam()
{
    return importOtherParam(QString());
}

int Hc32BatchParamService::validSnCount() const
{
    return 0; // no device has been read yet
}
