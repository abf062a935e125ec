#include "board/Hc32ParamService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

Hc32ParamService::Hc32ParamService(QObject *parent)
    : ServiceState(parent)
{
    setStatusText(QStringLiteral("Not connected"));
}

QStringList Hc32ParamService::baudRates() const
{
    return {QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("230400"), QStringLiteral("115200")};
}

void Hc32ParamService::setFilePath(const QString &path)
{
    if (assignIfChanged(m_filePath, path))
        emit filePathChanged();
}

void Hc32ParamService::setSavePath(const QString &path)
{
    if (assignIfChanged(m_savePath, path))
        emit savePathChanged();
}

void Hc32ParamService::setLastOperation(const QString &text, bool ok)
{
    const bool textChanged = assignIfChanged(m_lastOperationText, text);
    const bool okChanged = assignIfChanged(m_lastOperationOk, ok);
    if (textChanged || okChanged)
        emit lastOperationChanged();
}

bool Hc32ParamService::refuse()
{
    setStatusText(featureNotAvailableText());
    setLastOperation(featureNotAvailableText(), false);
    return false;
}

void Hc32ParamService::refreshPorts()
{
    // The port list comes with the parameter protocol; it stays empty until then.
}

bool Hc32ParamService::connectDevice(const QString &, const QString &, int)
{
    return refuse();
}

bool Hc32ParamService::connectDeviceForBatch(const QString &, const QString &, int)
{
    return refuse();
}

void Hc32ParamService::disconnectDevice()
{
    // Never connected yet; only the status follows the request.
    setStatusText(QStringLiteral("Disconnected"));
}

void Hc32ParamService::refreshParams()
{
    readDeviceParams();
}

void Hc32ParamService::readDeviceParams()
{
    refuse();
}

bool Hc32ParamService::switchTarget(int)
{
    return refuse();
}

bool Hc32ParamService::setMainBoardPn(const QString &)
{
    return refuse();
}

bool Hc32ParamService::setMainBoardHandType(int)
{
    return refuse();
}

bool Hc32ParamService::importParams(const QString &)
{
    return refuse();
}

bool Hc32ParamService::exportParams(const QString &)
{
    return refuse();
}
