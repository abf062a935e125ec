#include "link/SerialPortHolder.h"

#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "platform/Platform.h"

#include <QSocketNotifier>
#include <QTimer>

#include <utility>

SerialPortHolder::SerialPortHolder(QSerialPort *port, QObject *parent)
    : QObject(parent)
    , m_port(port ? port : new QSerialPort)
    , m_ownsPort(port == nullptr)
    , m_goneLook(new QTimer(this))
{
    m_goneLook->setInterval(kGoneLookMs);
    connect(m_goneLook, &QTimer::timeout, this, &SerialPortHolder::lookForGone);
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
    m_portName = portName;
    m_baudRate = baudRate;
    m_options = options;
    return openPort();
}

bool SerialPortHolder::openPort()
{
    m_error.clear();
    m_port->clearError();
    configure(m_port, m_portName, m_baudRate, m_options.readBufferSize);
    if (!SerialPortCoordinator::openWithRetry(m_port, m_options.attempts, m_options.retryPauseMs)) {
        m_error = m_port->errorString();
        return false;
    }
    if (m_options.clearInputAfterOpen)
        m_port->clear(QSerialPort::Input);
    watchForDeviceGone();
    return true;
}

bool SerialPortHolder::reopen()
{
    if (m_portName.isEmpty())
        return false;
    // The lease stays: only the port is closed and opened again.
    QObject::disconnect(m_goneWatch);
    m_goneLook->stop();
    m_deviceGone = false;
    m_goneReported = false;
    if (m_port->isOpen())
        m_port->close();
    if (openPort())
        return true;
    close();
    return false;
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
    m_goneLook->stop();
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

bool SerialPortHolder::hungUp(const QSerialPort &port)
{
    return port.isOpen() && showsDeviceGone(port.error()) && Platform::serialLineHungUp(qintptr(port.handle()));
}

bool SerialPortHolder::isPassingReadError(QSerialPort::SerialPortError error) const
{
    // A live port can be called readable when its bytes have already been
    // taken (a wait for data read them in the same turn of the event loop):
    // the read then finds nothing, which Qt reports as a read error, or as a
    // resource error saying "try again" where the system call before it left
    // that behind. The device is still there, and the next bytes it sends
    // come as before.
    const bool foundNothing = error == QSerialPort::ReadError
                              || (error == QSerialPort::ResourceError && Platform::saysTryAgain(m_port->errorString()));
    return foundNothing && !m_deviceGone && !deviceVanished();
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

bool SerialPortHolder::lookForGone()
{
    if (!m_port->isOpen())
        return false;
    if (!m_goneReported && deviceVanished())
        takeGone(kDeviceGoneText);
    return m_deviceGone;
}

void SerialPortHolder::watchForDeviceGone()
{
    QObject::disconnect(m_goneWatch);
    // Connected on the port itself before any owner's handler of a port
    // opened here; an owner that connected earlier asks takeErrorToReport,
    // which decides the same way.
    m_goneWatch = connect(m_port, &QSerialPort::errorOccurred, this,
                          [this](QSerialPort::SerialPortError error) { takeErrorToReport(error); });
    m_goneLook->start();
}

bool SerialPortHolder::takeErrorToReport(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError)
        return false;
    if (!m_port->isOpen())
        return true;
    if (isPassingReadError(error)) {
        passReadError();
        return false;
    }
    if (!m_deviceGone && !showsDeviceGone(error))
        return true;
    takeGone(errorText(error));
    return false;
}

void SerialPortHolder::takeGone(const QString &text)
{
    silence();
    if (m_goneReported)
        return;
    m_goneReported = true;
    m_goneLook->stop();
    emit gone(text);
}

void SerialPortHolder::passReadError()
{
    // Qt turns the port's read notifier off after a read that met a resource
    // error, waiting for the owner to read by itself; an owner that reads on
    // readyRead would hear nothing more. The port is read on as before the
    // read. (Its error stays as Qt set it: whoever asks whether the device
    // is gone asks the holder, not the port's last error.)
    const auto notifiers = m_port->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read)
            notifier->setEnabled(true);
    }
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
