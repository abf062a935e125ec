#include "link/AppShell.h"

#include "link/CanTables.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QFileInfo>

// The consoles' links are being connected: until then every request is
// refused with its status text and the properties show their initial values.

AppShell::AppShell(QObject *parent)
    : QObject(parent)
{
}

AppShell::~AppShell() = default;

QStringList AppShell::availablePorts() const
{
    return {};
}

QStringList AppShell::serialBaudRates() const
{
    return {QStringLiteral("1200"),   QStringLiteral("2400"),   QStringLiteral("4800"),
            QStringLiteral("9600"),   QStringLiteral("19200"),  QStringLiteral("38400"),
            QStringLiteral("57600"),  QStringLiteral("115200"), QStringLiteral("230400"),
            QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("1500000")};
}

bool AppShell::serialConnected() const
{
    return false;
}

bool AppShell::pcanAvailable() const
{
    return false;
}

bool AppShell::pcanConnected() const
{
    return false;
}

QString AppShell::pcanLibraryPath() const
{
    return Platform::pcanLibraryFileName();
}

QStringList AppShell::pcanChannels() const
{
    return pcanChannelNames();
}

QStringList AppShell::pcanBaudRates() const
{
    return pcanBitRateNames();
}

QString AppShell::uninstallerPath()
{
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + Platform::uninstallerFileName();
    return QFileInfo::exists(path) ? path : QString();
}

bool AppShell::uninstallAvailable() const
{
    return !uninstallerPath().isEmpty();
}

void AppShell::refreshPorts()
{
}

bool AppShell::openSerial(const QString &portName, const QString &baudRateText)
{
    return openSerialForUpgrade(portName, baudRateText);
}

bool AppShell::openSerialForUpgrade(const QString &portName, const QString &baudRateText)
{
    Q_UNUSED(baudRateText)
    if (portName.trimmed().isEmpty())
        setSerialStatusText(QStringLiteral("Select or enter a serial port name first"));
    return false;
}

bool AppShell::querySerialVersionForUpgrade()
{
    setSerialStatusText(QStringLiteral("串口未连接"));
    return false;
}

void AppShell::closeSerial()
{
}

bool AppShell::sendSerialText(const QString &payloadText, bool hexMode)
{
    Q_UNUSED(payloadText)
    Q_UNUSED(hexMode)
    return false;
}

void AppShell::clearSerialLog()
{
    setSerialLogText(QString());
}

void AppShell::setSerialHexDisplay(bool enabled)
{
    if (m_serialHexDisplay == enabled)
        return;
    m_serialHexDisplay = enabled;
    emit serialHexDisplayChanged();
}

bool AppShell::loadPcanLibrary(const QString &fileName)
{
    Q_UNUSED(fileName)
    return false;
}

bool AppShell::loadPcanLibrary()
{
    return loadPcanLibrary(QString());
}

bool AppShell::openPcan(const QString &channelName, const QString &baudName)
{
    Q_UNUSED(channelName)
    Q_UNUSED(baudName)
    return false;
}

void AppShell::closePcan()
{
}

bool AppShell::sendPcan(const QString &frameIdText, const QString &payloadHex, bool extended)
{
    Q_UNUSED(frameIdText)
    Q_UNUSED(payloadHex)
    Q_UNUSED(extended)
    return false;
}

void AppShell::clearPcanLog()
{
    setPcanLogText(QString());
}

bool AppShell::launchUninstaller()
{
    return false;
}

void AppShell::setSerialStatusText(const QString &text)
{
    if (m_serialStatusText == text)
        return;
    m_serialStatusText = text;
    emit serialStatusTextChanged();
}

void AppShell::setSerialVersionText(const QString &text)
{
    if (m_serialVersionText == text)
        return;
    m_serialVersionText = text;
    emit serialVersionTextChanged();
}

void AppShell::setSerialLogText(const QString &text)
{
    if (m_serialLogText == text)
        return;
    m_serialLogText = text;
    emit serialLogTextChanged();
}

void AppShell::setPcanStatusText(const QString &text)
{
    if (m_pcanStatusText == text)
        return;
    m_pcanStatusText = text;
    emit pcanStatusTextChanged();
}

void AppShell::setPcanLogText(const QString &text)
{
    if (m_pcanLogText == text)
        return;
    m_pcanLogText = text;
    emit pcanLogTextChanged();
}
