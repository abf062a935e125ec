// The refresh of changed module parameters: the main board is asked to read
// the named modules' calibration parameters again and keep them in its own
// flash (re-import request 0x7603, acknowledgement 0x75FC), up to three
// requests within 45 s, then it is restarted. Runs in the job's own thread.

#include "board/DeviceInfoCodec.h"
#include "board/DeviceInfoLink.h"
#include "board/DeviceInfoQueryService.h"
#include "board/GloveGone.h"
#include "link/Aa55FrameReader.h"
#include "link/Frames.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

using namespace DeviceInfo;

namespace {

// All times in milliseconds.
constexpr int kStreamStoppedPauseMs = 150;
constexpr int kBudgetMs = 45000;     // all requests and acknowledgements together
constexpr int kMaxRequests = 3;
constexpr int kRequestWriteWait = 500;
constexpr int kAckReadSlice = 300;
constexpr int kFrameWaitSlice = 60;
constexpr int kRetryPauseMs = 300;
constexpr int kRestartWriteWait = 300;
constexpr int kRestartSettleMs = 350;
constexpr int kRestartRebootMs = 1500;

// A failed refresh leaves what the page shows as it was: only the status changes.
DeviceInfoQueryResult keepShown(const DeviceInfoQueryResult &shown, const QString &statusText)
{
    DeviceInfoQueryResult result = shown;
    result.opened = false;
    result.ok = false;
    result.wirelessOk = false;
    result.noCalibrationMask = 0;
    result.statusText = statusText;
    return result;
}

// Waits for the acknowledgement of a re-import request until the budget runs out.
bool waitForAck(QSerialPort *port, Aa55FrameReader &frames, const QElapsedTimer &budget,
                Hc32Param::FlashRefreshAck *ack)
{
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = kFrameWaitSlice;
    while (budget.elapsed() < kBudgetMs) {
        const int slice = int(qBound(qint64(1), kBudgetMs - budget.elapsed(), qint64(kAckReadSlice)));
        Aa55Frame frame;
        if (VelmarixDevice::readAa55Frame(port, frames, &frame, slice, wait) && frame.command == Hc32Param::MainAck
            && Hc32Param::decodeFlashRefreshAck(frame.payload, ack))
            return true;
        if (!port->isOpen())
            return false;
    }
    return false;
}

} // namespace

DeviceInfoQueryResult DeviceInfoQueryService::runChangedFingerParamsRefresh(const DeviceInfoJobHooks &hooks,
                                                                            const DeviceInfoQueryResult &shown,
                                                                            const QString &portName, int baudRate,
                                                                            quint8 moduleMask)
{
    GloveGone::Watch glove(hooks.gloveKnown ? portName : QString()); // outlives the holder it watches
    SerialPortHolder holder;
    if (!openJobPort(holder, portName, baudRate))
        return keepShown(shown, glove.gone() ? GloveGone::statusText()
                                             : QStringLiteral("Open serial failed: %1").arg(holder.errorString()));
    glove.watch(holder);
    QSerialPort &port = *holder.port();
    // A failure of a glove that has gone says so, not what it seemed to refuse.
    const auto failed = [&](const QString &text) {
        const bool gone = glove.look(holder);
        port.close();
        return keepShown(shown, gone ? GloveGone::statusText() : text);
    };
    if (hooks.rememberPort)
        hooks.rememberPort(portName);
    port.clear(QSerialPort::Input);

    if (!leavePassthrough(&port))
        return failed(QStringLiteral("切换主控通信失败"));
    VelmarixDevice::stopDataStreamSequence(&port);
    QThread::msleep(kStreamStoppedPauseMs);

    QElapsedTimer budget;
    budget.start();
    Aa55FrameReader frames = mainBoardFrames();
    quint8 pending = moduleMask & kModuleBits;
    quint8 imported = 0;
    quint8 noCalibration = 0;
    bool upToDate = false;
    Hc32Param::FlashRefreshAck last;
    bool answered = true;
    for (int request = 1; request <= kMaxRequests && pending != 0; ++request) {
        if (!port.isOpen()
            || !VelmarixDevice::writeAllBytes(&port, Hc32Param::flashRefreshFrame(pending), kRequestWriteWait))
            return failed(QStringLiteral("发送重新导入指令失败"));
        Hc32Param::FlashRefreshAck ack;
        if (!waitForAck(&port, frames, budget, &ack)) {
            answered = false;
            break;
        }
        last = ack;
        imported |= quint8(ack.importedMask & kModuleBits);
        noCalibration |= ack.noCalibrationMask();
        pending &= quint8(~(imported | noCalibration));

        if (ack.status == 0) {
            if ((ack.importedMask & kModuleBits) == 0 && (ack.remainingMask & kModuleBits) == 0
                && ack.noCalibrationMask() == 0) {
                upToDate = true;
                pending = 0;
            }
        } else if (pending != 0 && (pending & ack.failedMask()) == 0) {
            pending &= quint8(~ack.remainingMask);
        }
        if (pending != 0)
            QThread::msleep(kRetryPauseMs);
    }
    if (!answered || pending != 0)
        return failed(reimportFailureText(last));

    bool restartSent = false;
    if (port.isOpen()) {
        port.clear(QSerialPort::Input);
        if (VelmarixDevice::writeAllBytes(&port, buildCommandFrame(DeviceCommand::SoftRestart), kRestartWriteWait)) {
            restartSent = true;
            QThread::msleep(kRestartSettleMs);
            QThread::msleep(kRestartRebootMs);
        }
    }
    port.close();

    DeviceInfoQueryResult result = shown;
    result.opened = true;
    result.ok = true;
    result.wirelessOk = false;
    result.changedMask = 0;
    result.changedText.clear();
    result.noCalibrationMask = noCalibration;
    result.statusText = reimportSuccessText(upToDate, noCalibration, imported, restartSent);
    return result;
}
