#include "upgrade/serial/ConnectedUpgradeState.h"

#include "foundation/PrintableText.h"
#include "foundation/PropertyAssign.h"

ConnectedUpgradeState::ConnectedUpgradeState(const QString &disconnectedText, QObject *parent)
    : ServiceState(parent)
    , m_serialStatusText(disconnectedText)
{
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, [this] {
        if (!running())
            forgetGloveFacts();
    });
}

void ConnectedUpgradeState::forgetGloveFacts()
{
    setVersionText(QString());
}

void ConnectedUpgradeState::setFirmwarePath(const QString &path)
{
    if (assignIfChanged(m_firmwarePath, path.trimmed()))
        emit firmwarePathChanged();
}

void ConnectedUpgradeState::setSerialConnected(bool connected)
{
    if (assignIfChanged(m_serialConnected, connected))
        emit serialConnectedChanged();
}

// The connection's texts can carry what the chip said: bounded before a
// page lays them out, as every status is.
void ConnectedUpgradeState::setSerialStatusText(const QString &text)
{
    if (assignIfChanged(m_serialStatusText, boundedText(text)))
        emit serialStatusTextChanged();
}

void ConnectedUpgradeState::setVersionText(const QString &text)
{
    if (assignIfChanged(m_versionText, boundedText(text)))
        emit versionTextChanged();
}

void ConnectedUpgradeState::setDeviceGone(bool gone)
{
    if (!assignIfChanged(m_deviceGone, gone))
        return;
    // The glove that comes back on the port may be another.
    if (gone && !running())
        forgetGloveFacts();
    emit deviceGoneChanged();
}

QString ConnectedUpgradeState::portErrorText(const QString &text)
{
    return QStringLiteral("串口错误：%1").arg(text);
}
