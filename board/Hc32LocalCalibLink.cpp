#include "board/Hc32LocalCalibLink.h"

#include "board/Hc32LocalCalibCodec.h"
#include "board/Hc32ParamLink.h"
#include "link/DeviceVersion.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialRoutines.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

namespace LocalCalib {

namespace {

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// Logs the preview of one read: eight previews, then a single line that says
// the rest are left out.
class PreviewLog
{
public:
    explicit PreviewLog(const LogFunction &log) : m_log(log) {}

    void add(const QByteArray &bytes)
    {
        if (m_count < kVersionPreviews) {
            ++m_count;
            m_log(QStringLiteral("读取Send_Version：收到%1字节，预览 %2").arg(bytes.size()).arg(previewHex(bytes)));
        } else if (!m_omitted) {
            m_omitted = true;
            m_log(QStringLiteral("读取Send_Version：持续收到非版本数据，后续预览已省略"));
        }
    }

private:
    const LogFunction &m_log;
    int m_count = 0;
    bool m_omitted = false;
};

} // namespace

void configurePort(QSerialPort &port, const QString &portName, int baudRate, int readBufferSize)
{
    port.setPortName(portName);
    port.setBaudRate(baudRate, QSerialPort::AllDirections);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setReadBufferSize(readBufferSize);
}

bool takeAggregateReport(QByteArray &buffer, const QByteArray &bytes, const LogFunction &log,
                         VelmarixDevice::DeviceVersionInfo *report)
{
    QByteArray input = bytes;
    VelmarixDevice::DeviceVersionInfo info;
    while (VelmarixDevice::consumeVersionReply(buffer, input, &info)) {
        input.clear();
        if (info.isAggregate) {
            *report = info;
            return true;
        }
        if (log)
            log(QStringLiteral("读取Send_Version：收到版本帧，但不是4A0聚合版本帧"));
        info = VelmarixDevice::DeviceVersionInfo();
    }
    return false;
}

bool readSendVersion(const QString &portName, int baudRate, const LogFunction &log,
                     VelmarixDevice::DeviceVersionInfo *report)
{
    log(QStringLiteral("读取Send_Version：准备打开串口 %1 @ %2").arg(portName).arg(baudRate));
    QSerialPort port;
    configurePort(port, portName, baudRate);
    if (!SerialPortCoordinator::openWithRetry(&port, kOpenAttempts, kOpenPauseMs)) {
        log(QStringLiteral("读取Send_Version打开串口失败：%1").arg(port.errorString()));
        return false;
    }
    log(QStringLiteral("读取Send_Version：串口已打开"));
    port.clear(QSerialPort::AllDirections);
    log(QStringLiteral("读取Send_Version：暂停MAG/IIC连续上报"));
    VelmarixDevice::stopDataStreamSequence(&port, log);
    VelmarixDevice::selectPassthroughChannel(&port, VelmarixDevice::PassthroughTarget::MainBoard,
                                             kPassthroughExitRepeat);
    VelmarixDevice::stopDataStreamSequence(&port, log);

    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    QByteArray buffer;
    PreviewLog previews(log);
    QElapsedTimer budget;
    budget.start();
    for (int attempt = 1; attempt <= kVersionTries && budget.elapsed() < kVersionBudgetMs; ++attempt) {
        if (interrupted())
            break;
        if (!VelmarixDevice::writeAllBytes(&port, query, kVersionWriteWaitMs)) {
            log(QStringLiteral("读取Send_Version发送失败"));
            port.close();
            return false;
        }
        log(QStringLiteral("读取Send_Version：发送第%1次").arg(attempt));
        QElapsedTimer sinceSend;
        sinceSend.start();
        while (sinceSend.elapsed() < kVersionReplyWindowMs && budget.elapsed() < kVersionBudgetMs && !interrupted()) {
            if (port.bytesAvailable() == 0)
                port.waitForReadyRead(kVersionReadSliceMs);
            const QByteArray bytes = port.readAll();
            if (bytes.isEmpty())
                continue;
            previews.add(bytes);
            if (takeAggregateReport(buffer, bytes, log, report)) {
                log(QStringLiteral("读取Send_Version成功，4A0版本 %1").arg(report->versionText()));
                port.close();
                return true;
            }
        }
    }
    log(QStringLiteral("读取Send_Version超时"));
    port.close();
    return false;
}

bool writeWhole(QSerialPort *port, const QByteArray &frame)
{
    if (!port || !port->isOpen())
        return false;
    return VelmarixDevice::writeAllBytes(port, frame, kWholeWriteWaitMs);
}

bool waitForReply(QSerialPort *port, quint16 type, int payloadBound, int timeoutMs, QByteArray *payload)
{
    if (timeoutMs <= 0 || !port || !port->isOpen())
        return false;
    QElapsedTimer clock;
    clock.start();
    QByteArray buffer;
    for (;;) {
        if (port->bytesAvailable() == 0)
            port->waitForReadyRead(kReplyReadSliceMs);
        buffer += port->readAll();
        if (takeReplyFrame(buffer, type, payloadBound, payload))
            return true;
        Hc32ParamLink::keepAlive();
        if (clock.elapsed() >= timeoutMs || !port->isOpen())
            return false;
    }
}

} // namespace LocalCalib
