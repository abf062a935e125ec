#include "board/Hc32BatchParamLink.h"

#include "board/DeviceInfoCodec.h"
#include "board/Hc32LocalCalibCodec.h"
#include "board/Hc32LocalCalibLink.h"
#include "board/Hc32ParamLink.h"
#include "link/DeviceVersion.h"
#include "link/PassthroughSwitch.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialRoutines.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#include <algorithm>

namespace Hc32Batch {

namespace {

constexpr int kSelectGapMs = 20;
constexpr int kSelectSettleMs = 180;
constexpr int kExitRepeats = 6;
constexpr int kTargetRepeats = 4;

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

bool isOpen(const QSerialPort *port)
{
    return port && port->isOpen();
}

} // namespace

void configurePort(QSerialPort &port, const QString &portName, int baudRate)
{
    LocalCalib::configurePort(port, portName, baudRate, kReadBufferSize);
}

bool openPort(QSerialPort &port, const QString &portName, int baudRate)
{
    configurePort(port, portName, baudRate);
    return SerialPortCoordinator::openWithRetry(&port, kOpenAttempts, kOpenPauseMs);
}

bool selectPassthroughTarget(QSerialPort *port, int target)
{
    if (!isOpen(port))
        return false;
    VelmarixDevice::PassthroughSwitchSteps steps;
    steps.repeatCount = target == 0 ? kExitRepeats : kTargetRepeats;
    steps.gapMs = kSelectGapMs;
    steps.settleMs = kSelectSettleMs;
    steps.writeWaitMs = kWriteWaitMs;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    return VelmarixDevice::switchPassthrough(port, target, steps);
}

bool readAa55Frame(QSerialPort *port, QByteArray &buffer, quint16 *command, QByteArray *payload, int timeoutMs)
{
    if (timeoutMs <= 0)
        return false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (DeviceInfo::takeAa55Frame(buffer, command, payload, kMaxFramePayload))
            return true;
        Hc32ParamLink::keepAlive();
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        if (isOpen(port)) {
            if (port->bytesAvailable() == 0)
                port->waitForReadyRead(int(std::clamp<qint64>(left, 1, kFrameReadSliceMs)));
            buffer += port->readAll();
        } else {
            QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(left, 1, kFrameReadSliceMs)));
        }
        Hc32ParamLink::keepAlive();
        if (clock.elapsed() >= timeoutMs)
            return false;
    }
}

VersionRead readAggregateVersion(QSerialPort &port, const VersionReadStyle &style, const LogFunction &log,
                                 VelmarixDevice::DeviceVersionInfo *record)
{
    const QByteArray request = VelmarixDevice::buildVersionQueryFrame();
    QByteArray buffer;
    int arrivals = 0;
    QElapsedTimer total;
    total.start();
    for (int attempt = 1;; ++attempt) {
        if (total.elapsed() >= kVersionTotalMs || interrupted())
            return VersionRead::TimedOut;
        log(QStringLiteral("读取Send_Version：发送第%1次").arg(attempt));
        if (!port.isOpen() || !VelmarixDevice::writeAllBytes(&port, request, kWriteWaitMs)) {
            log(QStringLiteral("读取Send_Version：发送失败"));
            return VersionRead::WriteFailed;
        }
        port.waitForBytesWritten(kVersionLeaveWaitMs);

        QElapsedTimer window;
        window.start();
        while (window.elapsed() < kVersionWindowMs && total.elapsed() < kVersionTotalMs && !interrupted()) {
            if (style.keepWindowAlive)
                Hc32ParamLink::keepAlive();
            if (port.bytesAvailable() == 0)
                port.waitForReadyRead(kVersionReadSliceMs);
            const QByteArray bytes = port.readAll();
            if (bytes.isEmpty())
                continue;
            ++arrivals;
            if (!style.previews)
                log(QStringLiteral("读取Send_Version：收到%1字节").arg(bytes.size()));
            else if (arrivals <= kVersionPreviews)
                log(QStringLiteral("读取Send_Version：收到%1字节，预览 %2")
                        .arg(bytes.size())
                        .arg(LocalCalib::previewHex(bytes)));
            else if (arrivals == kVersionPreviews + 1)
                log(QStringLiteral("读取Send_Version：持续收到非版本数据，后续预览已省略"));
            if (LocalCalib::takeAggregateReport(buffer, bytes, style.logNonAggregate ? log : LogFunction(), record)) {
                log(QStringLiteral("读取Send_Version成功：4A0版本 %1").arg(record->versionText()));
                return VersionRead::Ok;
            }
        }
        if (attempt >= kVersionAttempts)
            return VersionRead::TimedOut;
    }
}

bool readSendVersionJob(const QString &portName, int baudRate, const LogFunction &log,
                        VelmarixDevice::DeviceVersionInfo *record)
{
    log(QStringLiteral("读取Send_Version：准备打开串口 %1 @ %2").arg(portName).arg(baudRate));
    QSerialPort port;
    if (!openPort(port, portName, baudRate)) {
        log(QStringLiteral("打开串口失败：%1").arg(port.errorString()));
        return false;
    }
    log(QStringLiteral("读取Send_Version：串口已打开"));
    port.clear(QSerialPort::AllDirections);
    log(QStringLiteral("读取Send_Version：暂停MAG/IIC连续上报"));
    VelmarixDevice::stopDataStreamSequence(&port, log);

    log(QStringLiteral("读取Send_Version：退出透传"));
    if (!port.isOpen()
        || !VelmarixDevice::selectPassthroughChannel(&port, VelmarixDevice::PassthroughTarget::MainBoard,
                                                     kJobPassthroughRepeats)) {
        log(QStringLiteral("读取Send_Version：退出透传失败"));
        port.close();
        return false;
    }
    VelmarixDevice::stopDataStreamSequence(&port, log);
    log(QStringLiteral("读取Send_Version：开始发送版本命令"));

    VersionReadStyle style;
    style.previews = true;
    style.logNonAggregate = true;
    const bool ok = readAggregateVersion(port, style, log, record) == VersionRead::Ok;
    if (!ok)
        log(QStringLiteral("读取Send_Version超时"));
    port.close();
    return ok;
}

} // namespace Hc32Batch
