#include "upgrade/serial/BluetoothChipUpgradeService.h"

#include "app/core/FeaturePending.h"
#include "app/core/PropertyAssign.h"

BluetoothChipUpgradeService::BluetoothChipUpgradeService(QObject *parent)
    : ServiceState(parent)
    , m_serialStatusText(QStringLiteral("Serial disconnected"))
{
    setStatusText(QStringLiteral("Idle"));
}

QStringList BluetoothChipUpgradeService::baudRates() const
{
    return {QStringLiteral("115200"), QStringLiteral("230400"), QStringLiteral("460800"), QStringLiteral("921600"),
            QStringLiteral("1000000")};
}

void BluetoothChipUpgradeService::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

bool BluetoothChipUpgradeService::refuseSerialRequest()
{
    if (assignIfChanged(m_serialStatusText, featureNotAvailableText()))
        emit serialStatusTextChanged();
    return false;
}

bool BluetoothChipUpgradeService::openSerial(const QString &, const QString &)
{
    return refuseSerialRequest();
}

void BluetoothChipUpgradeService::closeSerial()
{
    // No connection can be open yet.
}

bool BluetoothChipUpgradeService::startUpgrade(const QString &, const QString &, const QString &)
{
    setStatusText(featureNotAvailableText());
    return false;
}

bool BluetoothChipUpgradeService::queryVersion(const QString &, const QString &)
{
    return refuseSerialRequest();
}

bool BluetoothChipUpgradeService::sendSerialText(const QString &)
{
    return refuseSerialRequest();
}

bool BluetoothChipUpgradeService::readQ9RfChannel()
{
    return refuseSerialRequest();
}

bool BluetoothChipUpgradeService::writeQ9RfChannel(int)
{
    return refuseSerialRequest();
}

bool BluetoothChipUpgradeService::configureNrfRoleChannel(const QString &, int, const QString &)
{
    return refuseSerialRequest();
}

bool BluetoothChipUpgradeService::queryNrfRoleChannel(const QString &, const QString &)
{
    return refuseSerialRequest();
}

void BluetoothChipUpgradeService::stopUpgrade()
{
    // Nothing runs yet, so there is nothing to stop.
}
