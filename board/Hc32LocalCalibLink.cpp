/*
 * Holds the serial exchanges of the local calibration export. readSendVersion fills a
 * MainBoardReport read style with the export's attempt count, buffer size, log lines and a
 * main-board pass-through selection, then leaves the whole version read to MainBoardReport::read.
 * writeWhole and waitForReply work on the service's open port: the first pushes a frame out under
 * the shared write bound, and the second reads AA 55 frames until one of the asked type comes, the
 * deadline passes or the caller's stop test says so.
 */
#include "board/Hc32LocalCalibLink.h"

#include "board/Hc32LocalCalibCodec.h"
#include "board/Hc32ParamLink.h"
#include "board/MainBoardReport.h"
#include "link/Aa55FrameReader.h"
#include "link/DeviceVersion.h"
#include "link/SerialRoutines.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

namespace LocalCalib {

bool readSendVersion(const QString &portName, int baudRate, const LogFunction &log,
                     VelmarixDevice::DeviceVersionInfo *report, bool *gloveGone)
{
    MainBoardReport::ReadStyle style;
    style.openAttempts = kOpenAttempts;
    style.readBufferSize = kReadBufferSize;
    style.openFailedLine = QStringLiteral("读取Send_Version打开串口失败：%1");
    // Before the version query, the port is steered to the main board by repeating the main-board
    // selection kPassthroughExitRepeat (six) times.
    style.leavePassthrough = [](QSerialPort *port) {
        return VelmarixDevice::selectPassthroughChannel(port, VelmarixDevice::PassthroughTarget::MainBoard,
                                                        kPassthroughExitRepeat);
    };
    style.sendFailedLine = QStringLiteral("读取Send_Version发送失败");
    style.successLine = QStringLiteral("读取Send_Version成功，4A0版本 %1");
    return MainBoardReport::read(portName, baudRate, style, log, report, gloveGone);
}

bool writeWhole(QSerialPort *port, const QByteArray &frame)
{
    if (!port || !port->isOpen())
        return false;
    return VelmarixDevice::writeAllBytes(port, frame, kWholeWriteWaitMs);
}

bool waitForReply(QSerialPort *port, quint16 type, int payloadBound, int timeoutMs, QByteArray *payload,
                  const std::function<bool()> &stopped)
{
    // A timeout of zero or less, or a null or closed port, gives false at once: nothing is read
    // and *payload is left as it was.
    if (timeoutMs <= 0 || !port || !port->isOpen())
        return false;
    QElapsedTimer clock;
    clock.start();
    Aa55FrameReader frames = replyFrames(payloadBound);
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = kReplyReadSliceMs;
    wait.idle = &Hc32ParamLink::keepAlive;
    wait.stopped = stopped;
    for (;;) {
        // On each pass, takeReplyFrame is asked first for a frame of the type from what the reader
        // already holds. The port is read only when it gives none.
        if (takeReplyFrame(frames, type, payload))
            return true;
        // The time left is worked out again on every pass, so frames of other types never stretch
        // the wait. For example, with timeoutMs 1500 and 1420 ms gone, the next read gets 80 ms. A
        // port closed meanwhile also ends the wait.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !port->isOpen())
            return false;
        Aa55Frame frame;
        // A failed read ends the wait with false, whether from timeout, stop or a closed port; the
        // loop does not retry it.
        if (!VelmarixDevice::readAa55Frame(port, frames, &frame, int(left), wait))
            return false;
        // A frame of another command is dropped, and the loop goes round with whatever time is
        // left.
        if (frame.command == type) {
            if (payload)
                *payload = frame.payload;
            return true;
        }
    }
}

} // namespace LocalCalib
