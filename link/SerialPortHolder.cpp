#include "link/SerialPortHolder.h"

#include "link/SerialPortCoordinator.h"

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
    if (m_port->isOpen())
        m_port->close();
    if (!m_ownerKey.isEmpty()) {
        SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
        m_ownerKey.clear();
    }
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
