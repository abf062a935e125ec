/*
 * Wraps the shared serial routines with the batch import's settings: port opening with its
 * attempts and buffer, pass-through target selection with a 20 ms gap, the frame reader's payload
 * limit and frame waits that call keepAlive between slices. Both version reads start from one
 * common style and differ in how they leave pass-through and what they log. The thread job leaves
 * through the main-board channel, repeated six times. The main-thread read first preempts other
 * owners of the port and selects target 0.
 */
#include "board/Hc32BatchParamLink.h"

#include "board/Hc32ParamLink.h"
#include "board/MainBoardReport.h"
#include "link/Aa55FrameReader.h"
#include "link/DeviceVersion.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"

#include <QSerialPort>

namespace Hc32Batch {

namespace {

constexpr int kSelectGapMs = 20;

// What the connection job and the import's version read share.
MainBoardReport::ReadStyle reportStyle()
{
    MainBoardReport::ReadStyle style;
    style.openAttempts = kOpenAttempts;
    style.readBufferSize = kReadBufferSize;
    style.openFailedLine = QStringLiteral("打开串口失败：%1");
    style.exitLines = true;
    style.announceBeforeWrite = true;
    style.sendFailedLine = QStringLiteral("读取Send_Version：发送失败");
    style.successLine = QStringLiteral("读取Send_Version成功：4A0版本 %1");
    return style;
}

} // namespace

bool openPort(SerialPortHolder &port, const QString &portName, int baudRate)
{
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.readBufferSize = kReadBufferSize;
    // Input already waiting on the port is left in place after opening.
    options.clearInputAfterOpen = false;
    return port.open(portName, baudRate, options);
}

bool selectPassthroughTarget(QSerialPort *port, int target)
{
    return Hc32ParamLink::selectTarget(port, target, kSelectGapMs, kWriteWaitMs);
}

Aa55FrameReader importFrames()
{
    return Aa55FrameReader(Aa55FrameReader::Limits{0, kMaxFramePayload, 1, false});
}

bool readAa55Frame(QSerialPort *port, Aa55FrameReader &frames, Aa55Frame *frame, int timeoutMs)
{
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = kFrameReadSliceMs;
    // Between read slices of at most 60 ms the wait calls keepAlive.
    wait.idle = &Hc32ParamLink::keepAlive;
    return VelmarixDevice::readAa55Frame(port, frames, frame, timeoutMs, wait);
}

bool readSendVersionJob(const QString &portName, int baudRate, const LogFunction &log,
                        VelmarixDevice::DeviceVersionInfo *record, bool *gloveGone)
{
    MainBoardReport::ReadStyle style = reportStyle();
    style.leavePassthrough = [](QSerialPort *port) {
        return VelmarixDevice::selectPassthroughChannel(port, VelmarixDevice::PassthroughTarget::MainBoard,
                                                        kJobPassthroughRepeats);
    };
    // Only the thread job asks for a time-out line after a failed send; the main-thread read
    // leaves that setting as it is.
    style.timeOutLineAfterSendFailure = true;
    return MainBoardReport::read(portName, baudRate, style, log, record, gloveGone);
}

bool readAggregateVersionHere(const QString &ownerKey, const QString &portName, int baudRate,
                              const LogFunction &log, VelmarixDevice::DeviceVersionInfo *record, bool *gloveGone)
{
    MainBoardReport::ReadStyle style = reportStyle();
    style.preemptOwnerKey = ownerKey;
    style.gloveKnown = true; // read after a connection found the glove
    // Leaving pass-through here uses this file's own target selection with its 20 ms pacing, not
    // the main-board channel.
    style.leavePassthrough = [](QSerialPort *port) { return selectPassthroughTarget(port, 0); };
    style.previews = false;
    style.logOtherReplies = false;
    style.idle = &Hc32ParamLink::keepAlive;
    return MainBoardReport::read(portName, baudRate, style, log, record, gloveGone);
}

} // namespace Hc32Batch
