#include "board/DeviceInfoQueryService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

#include <QVariantMap>

namespace {
constexpr int kModuleCount = 6;
} // namespace

DeviceInfoQueryService::DeviceInfoQueryService(QObject *parent)
    : QObject(parent)
{
}

QString DeviceInfoQueryService::moduleName(int index)
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"), QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕")};
    return index >= 0 && index < names.size() ? names.at(index) : QString();
}

QStringList DeviceInfoQueryService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

QVariantList DeviceInfoQueryService::fingerDevices() const
{
    QVariantList rows;
    for (int index = 0; index < kModuleCount; ++index) {
        rows << QVariantMap{{QStringLiteral("name"), moduleName(index)},
                            {QStringLiteral("statusText"), QStringLiteral("未查询")},
                            {QStringLiteral("versionText"), QString()},
                            {QStringLiteral("boardText"), QString()},
                            {QStringLiteral("snText"), QString()},
                            {QStringLiteral("fcodeText"), QString()},
                            {QStringLiteral("calibText"), QString()},
                            {QStringLiteral("online"), false}};
    }
    return rows;
}

void DeviceInfoQueryService::setStatusText(const QString &text)
{
    if (assignIfChanged(m_statusText, text))
        emit statusTextChanged();
}

void DeviceInfoQueryService::refreshPorts()
{
    // The port list comes with the query; it stays empty until then.
}

bool DeviceInfoQueryService::query(const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

bool DeviceInfoQueryService::refreshChangedFingerParams(const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

bool DeviceInfoQueryService::queryBlocking(const QString &portName, const QString &baudRateText)
{
    return query(portName, baudRateText);
}

bool DeviceInfoQueryService::refreshChangedFingerParamsBlocking(const QString &portName,
                                                                const QString &baudRateText)
{
    return refreshChangedFingerParams(portName, baudRateText);
}
