#include "stream/StreamSerialWorker.h"

#include "link/SerialPortHolder.h"

#include <QDateTime>
#include <QSerialPort>
#include <QTimer>

StreamSerialWorker::StreamSerialWorker(int flushMs, QObject *parent)
    : QObject(parent)
{
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(flushMs);
    connect(m_flushTimer, &QTimer::timeout, this, [this] {
        m_flushScheduled = false;
        publish();
    });
    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(kStatsTickMs);
    connect(m_statsTimer, &QTimer::timeout, this, [this] { publish(); });
}

StreamSerialWorker::~StreamSerialWorker()
{
    // A worker closes its port in its own destructor (its afterClose is gone
    // by now); this one only makes sure.
    closePort();
}

void StreamSerialWorker::shutDown()
{
    closePort();
    releaseOnShutDown();
    m_flushTimer->stop();
    m_statsTimer->stop();
    m_flushScheduled = false;
}

void StreamSerialWorker::log(const QString &message)
{
    emit logLineAdded(QStringLiteral("[%1] %2").arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")),
                                                    message));
}

bool StreamSerialWorker::portOpen() const
{
    return m_port && m_port->isOpen();
}

void StreamSerialWorker::openPort(const QString &portName, int baudRate)
{
    closePort();
    restartForOpen();

    m_port = new QSerialPort(this);
    m_holder = std::make_unique<SerialPortHolder>(m_port);
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenRetryMs;
    options.readBufferSize = kReadBufferSize;
    if (!m_holder->open(portName, baudRate, options)) {
        const QString error = m_holder->errorString();
        m_holder.reset();
        m_port->deleteLater();
        m_port = nullptr;
        emit connectedChanged(false);
        emit statusTextChanged(QStringLiteral("打开失败：%1").arg(error));
        log(QStringLiteral("打开 %1 失败：%2").arg(portName, error));
        publish();
        return;
    }
    // Connected after the open, so the refused attempts of a retried open
    // are not reported as errors of the open port.
    connect(m_port, &QSerialPort::readyRead, this, &StreamSerialWorker::handleReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, &StreamSerialWorker::handleError);
    // A device that goes (an error of its port, or none while it is quiet)
    // is told once by the holder.
    connect(m_holder.get(), &SerialPortHolder::gone, this, [this](const QString &text) {
        reportError(text);
        setDeviceGone(true);
    });
    m_portName = portName;
    m_statsTimer->start();
    afterOpen();
    emit connectedChanged(true);
    emit statusTextChanged(QStringLiteral("已连接 %1 @ %2").arg(portName, QString::number(baudRate)));
    log(QStringLiteral("打开 %1 @ %2, 8N1").arg(portName, QString::number(baudRate)));
    publish();
}

void StreamSerialWorker::closePort()
{
    if (!m_port)
        return;
    const QString name = m_portName;
    m_port->disconnect(this);
    m_holder.reset(); // closes the port
    m_port->deleteLater();
    m_port = nullptr;
    m_portName.clear();
    m_statsTimer->stop();
    afterClose();
    setDeviceGone(false);
    emit connectedChanged(false);
    emit statusTextChanged(QStringLiteral("已断开"));
    log(name.isEmpty() ? QStringLiteral("串口已断开") : QStringLiteral("关闭 %1").arg(name));
}

void StreamSerialWorker::handleError()
{
    // A port whose device has gone is told by the holder's gone, once.
    if (!m_port)
        return;
    const QSerialPort::SerialPortError error = m_port->error();
    if (m_holder->takeErrorToReport(error))
        reportError(m_holder->errorText(error));
}

void StreamSerialWorker::reportError(const QString &text)
{
    const QString line = QStringLiteral("串口错误：%1").arg(text);
    log(line);
    emit statusTextChanged(line);
}

void StreamSerialWorker::setDeviceGone(bool gone)
{
    if (gone == m_deviceGone)
        return;
    m_deviceGone = gone;
    emit deviceGoneChanged(gone);
}

void StreamSerialWorker::handleReadyRead()
{
    if (!m_port)
        return;
    const QByteArray bytes = m_port->readAll();
    if (bytes.isEmpty())
        return;
    takeBytes(bytes);
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        if (!m_flushTimer->isActive())
            m_flushTimer->start();
    }
}
