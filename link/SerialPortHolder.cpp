#include "link/SerialPortHolder.h"

#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "platform/Platform.h"

#include <QSocketNotifier>

#include <utility>

SerialPortHolder::SerialPortHolder(QSerialPort *port)
    : m_port(port ? port : new QSerialPort)
    , m_ownsPort(port == nullptr)
{
}

SerialPortHolder::~SerialPortHolder()
{
    close();
    if (m_ownsPort)
        delete m_port;
}

void SerialPortHolder::configure(QSerialPort *port, const QString &portName, int baudRate,
                                 qint64 readBufferSize)
{
    port->setPortName(portName);
    port->setBaudRate(baudRate, QSerialPort::AllDirections);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    port->setReadBufferSize(readBufferSize);
}

bool SerialPortHolder::open(const QString &portName, int baudRate, const SerialPortOpenOptions &options)
{
    close();
    m_error.clear();
    m_port->clearError();
    m_portName = portName;
    configure(m_port, portName, baudRate, options.readBufferSize);
    if (!SerialPortCoordinator::openWithRetry(m_port, options.attempts, options.retryPauseMs)) {
        m_error = m_port->errorString();
        return false;
    }
    if (options.clearInputAfterOpen)
        m_port->clear(QSerialPort::AllDirections);
    watchForDeviceGone();
    return true;
}

bool SerialPortHolder::openLeased(const QString &ownerKey, QObject *leaseHolder, const QString &portName,
                                  int baudRate, std::function<void()> released,
                                  const SerialPortOpenOptions &options)
{
    close();
    auto *coordinator = SerialPortCoordinator::instance();
    coordinator->preemptPort(ownerKey, portName);
    if (!open(portName, baudRate, options)) {
        coordinator->releaseOwner(ownerKey);
        return false;
    }
    m_ownerKey = ownerKey;
    coordinator->claimPort(ownerKey, leaseHolder, portName, std::move(released));
    return true;
}

void SerialPortHolder::close()
{
    QObject::disconnect(m_goneWatch);
    m_deviceGone = false;
    m_goneReported = false;
    if (m_port->isOpen())
        m_port->close();
    if (!m_ownerKey.isEmpty()) {
        SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
        m_ownerKey.clear();
    }
}

bool SerialPortHolder::showsDeviceGone(QSerialPort::SerialPortError error)
{
    // A read that finds nothing on a port the system called readable, or a
    // write the device refuses, does not heal: the next turn finds the same.
    return error == QSerialPort::ResourceError || error == QSerialPort::ReadError
        || error == QSerialPort::WriteError;
}

bool SerialPortHolder::isPassingReadError(QSerialPort::SerialPortError error) const
{
    // A live port can be called readable when its bytes have already been
    // taken (a wait for data read them in the same turn of the event loop):
    // the read then finds nothing, which Qt reports as a read error. The
    // device is still there, and the next bytes it sends come as before.
    return error == QSerialPort::ReadError && !m_deviceGone && !deviceVanished();
}

const QString SerialPortHolder::kDeviceGoneText = QStringLiteral("设备已断开");

bool SerialPortHolder::deviceVanished() const
{
    return m_port->isOpen()
           && (!PortCatalogue::isPresent(m_portName) || Platform::serialLineHungUp(qintptr(m_port->handle())));
}

QString SerialPortHolder::errorText(QSerialPort::SerialPortError error) const
{
    if ((m_deviceGone || showsDeviceGone(error)) && deviceVanished())
        return kDeviceGoneText;
    return m_port->errorString();
}

bool SerialPortHolder::takeSilentDeviceGone()
{
    if (m_goneReported || !deviceVanished())
        return false;
    silence();
    m_goneReported = true;
    return true;
}

void SerialPortHolder::watchForDeviceGone()
{
    QObject::disconnect(m_goneWatch);
    m_goneWatch = QObject::connect(m_port, &QSerialPort::errorOccurred, m_port,
                                   [this](QSerialPort::SerialPortError error) {
                                       // An owner that asks takeErrorToReport has the
                                       // error decided (and the port silenced) there.
                                       if (m_ownerDecides)
                                           return;
                                       if ((m_deviceGone || showsDeviceGone(error)) && !isPassingReadError(error))
                                           silence();
                                   });
}

bool SerialPortHolder::takeErrorToReport(QSerialPort::SerialPortError error)
{
    m_ownerDecides = true;
    if (error == QSerialPort::NoError || (m_port->isOpen() && isPassingReadError(error)))
        return false;
    if (!m_port->isOpen() || (!m_deviceGone && !showsDeviceGone(error)))
        return true;
    silence();
    if (m_goneReported)
        return false;
    m_goneReported = true;
    return true;
}

void SerialPortHolder::silence()
{
    m_deviceGone = true;
    // The port reads and writes when its notifiers say the device is ready,
    // and a gone device is ready at every turn: turned off, they keep the
    // port open and quiet. (A read or write asked of the port may turn one
    // on again; its error then comes back here and it is turned off again.)
    const auto notifiers = m_port->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers)
        notifier->setEnabled(false);
}

void SerialPortHolder::leasePort(const QString &ownerKey, QObject *leaseHolder, const QString &portName,
                                 std::function<void()> released)
{
    auto *coordinator = SerialPortCoordinator::instance();
    coordinator->preemptPort(ownerKey, portName);
    coordinator->claimPort(ownerKey, leaseHolder, portName, std::move(released));
}

void SerialPortHolder::releaseLease(const QString &ownerKey)
{
    SerialPortCoordinator::instance()->releaseOwner(ownerKey);
}
