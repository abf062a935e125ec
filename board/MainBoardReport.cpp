/*
 * Reads the main board's aggregated version report on a port of its own. read opens the port
 * through a SerialPortHolder, stops the data streams, leaves pass-through with the style's
 * function and stops the streams again. queryReport then sends the version query up to kTries
 * times, reads after each one and feeds the bytes to takeAggregateReport. A GloveGone::Watch on
 * the holder is checked in every loop, so a glove that goes ends the read at once, and the failure
 * path tells the caller whether that happened. ArrivalLog and the ReadStyle decide which lines
 * reach the log.
 */
#include "board/MainBoardReport.h"

#include "board/GloveGone.h"
#include "link/HexText.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

namespace MainBoardReport {

namespace {

// Times in milliseconds.
constexpr int kBudgetMs = 5000;      // all queries and reads together
constexpr int kTries = 5;
constexpr int kWindowMs = 500;       // reading after each query
constexpr int kReadSliceMs = 50;
constexpr int kWriteWaitMs = 300;
constexpr int kPreviews = 8;         // logged previews of what came
constexpr int kPreviewBytes = 48;

const QString kPrefix = QStringLiteral("读取Send_Version：");

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// What came, as the style says: previews (eight, then one notice) or byte counts.
class ArrivalLog
{
public:
    // Holds references to the caller's style and log, so it must not outlive queryReport's
    // arguments.
    ArrivalLog(const ReadStyle &style, const LogFunction &log) : m_style(style), m_log(log) {}

    void add(const QByteArray &bytes)
    {
        // Without previews, each arrival logs its size. With previews, the first eight arrivals
        // show up to 48 bytes as hex pairs, and the ninth and later ones write a single notice,
        // once.
        if (!m_style.previews) {
            m_log(kPrefix + QStringLiteral("收到%1字节").arg(bytes.size()));
        } else if (m_count < kPreviews) {
            ++m_count;
            m_log(kPrefix
                  + QStringLiteral("收到%1字节，预览 %2")
                        .arg(QString::number(bytes.size()), hexPairs(bytes, kPreviewBytes, QStringLiteral(" ..."))));
        } else if (!m_omitted) {
            m_omitted = true;
            m_log(kPrefix + QStringLiteral("持续收到非版本数据，后续预览已省略"));
        }
    }

private:
    const ReadStyle &m_style;
    const LogFunction &m_log;
    int m_count = 0;
    bool m_omitted = false;
};

enum class Queries { Report, SendFailed, TimedOut };

Queries queryReport(QSerialPort *port, const ReadStyle &style, const LogFunction &log,
                    VelmarixDevice::DeviceVersionInfo *report, GloveGone::Watch &glove, SerialPortHolder &holder)
{
    // A glove that has gone answers nothing more: the read ends there.
    const auto over = [&] { return interrupted() || glove.look(holder); };
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    // The buffer lives across attempts and windows, so a reply split over several reads is still
    // assembled.
    VelmarixDevice::VersionReplyBuffer buffer;
    ArrivalLog arrivals(style, log);
    // An empty LogFunction makes takeAggregateReport skip its line for replies that are not the
    // report.
    const LogFunction otherReplies = style.logOtherReplies ? log : LogFunction();
    const auto reportIn = [&](const QByteArray &bytes) {
        if (bytes.isEmpty())
            return false;
        arrivals.add(bytes);
        if (!takeAggregateReport(buffer, bytes, otherReplies, report))
            return false;
        log(style.successLine.arg(report->versionText()));
        return true;
    };
    QElapsedTimer budget;
    budget.start();
    // Before each query the budget and the glove are checked, so a glove gone or an interruption
    // sends nothing more.
    for (int attempt = 1; attempt <= kTries && budget.elapsed() < kBudgetMs && !over(); ++attempt) {
        const QString sending = kPrefix + QStringLiteral("发送第%1次").arg(attempt);
        if (style.announceBeforeWrite)
            log(sending);
        // A failed write ends the queries at once as SendFailed; no later attempt is made.
        if (VelmarixDevice::writeWithin(port, query, kWriteWaitMs, style.idle)
            != VelmarixDevice::WriteResult::Written) {
            log(style.sendFailedLine);
            return Queries::SendFailed;
        }
        if (!style.announceBeforeWrite)
            log(sending);
        QElapsedTimer window;
        window.start();
        while (window.elapsed() < kWindowMs && budget.elapsed() < kBudgetMs && !over()) {
            if (style.idle)
                style.idle();
            // The read waits only when nothing is buffered, and then for at most 50 ms, so the
            // idle function runs about that often.
            if (port->bytesAvailable() == 0)
                port->waitForReadyRead(kReadSliceMs);
            if (reportIn(port->readAll()))
                return Queries::Report;
        }
        // A report that reached the port by the window's end still counts.
        if (!over() && reportIn(VelmarixDevice::takeArrived(port)))
            return Queries::Report;
    }
    return Queries::TimedOut;
}

} // namespace

bool takeAggregateReport(VelmarixDevice::VersionReplyBuffer &buffer, const QByteArray &bytes,
                         const LogFunction &log, VelmarixDevice::DeviceVersionInfo *report)
{
    // After the first pass the input is cleared, so the later calls draw only on what the buffer
    // still holds.
    QByteArray input = bytes;
    VelmarixDevice::DeviceVersionInfo info;
    while (VelmarixDevice::consumeVersionReply(buffer, input, &info)) {
        input.clear();
        if (info.isAggregate) {
            *report = info;
            return true;
        }
        if (log)
            log(kPrefix + QStringLiteral("收到版本帧，但不是4A0聚合版本帧"));
        // A fresh info is used for each reply, so fields of a reply that was not the report do not
        // carry into the next.
        info = VelmarixDevice::DeviceVersionInfo();
    }
    return false;
}

bool read(const QString &portName, int baudRate, const ReadStyle &style, const LogFunction &log,
          VelmarixDevice::DeviceVersionInfo *report, bool *gloveGone)
{
    // Only a known glove's port name is given to the watch.
    GloveGone::Watch glove(style.gloveKnown ? portName : QString());
    const auto failed = [&] {
        if (gloveGone)
            *gloveGone = glove.gone();
        return false;
    };
    // Cleared first, so every success path leaves it false.
    if (gloveGone)
        *gloveGone = false;
    log(kPrefix + QStringLiteral("准备打开串口 %1 @ %2").arg(portName, QString::number(baudRate)));
    // The port is taken from its other owners before the open.
    if (!style.preemptOwnerKey.isEmpty())
        SerialPortCoordinator::instance()->preemptPort(style.preemptOwnerKey, portName);
    SerialPortHolder holder;
    SerialPortOpenOptions options;
    options.attempts = style.openAttempts;
    options.readBufferSize = style.readBufferSize;
    options.clearInputAfterOpen = false;
    if (!holder.open(portName, baudRate, options)) {
        // The reason names the gone text when the glove has gone, else the port's own error.
        log(style.openFailedLine.arg(glove.gone() ? SerialPortHolder::kDeviceGoneText : holder.errorString()));
        return failed();
    }
    glove.watch(holder);
    QSerialPort *port = holder.port();
    log(kPrefix + QStringLiteral("串口已打开"));
    // Input is cleared here, after the open is logged, since clearInputAfterOpen is off.
    port->clear(QSerialPort::Input);
    log(kPrefix + QStringLiteral("暂停MAG/IIC连续上报"));
    VelmarixDevice::stopDataStreamSequence(port, log, style.idle);
    if (style.exitLines)
        log(kPrefix + QStringLiteral("退出透传"));
    // A port that closed during the stream stop counts as not left.
    const bool left = port->isOpen() && style.leavePassthrough(port);
    // Without exitLines, a failed exit is ignored and the queries go on.
    if (!left && style.exitLines) {
        log(kPrefix + QStringLiteral("退出透传失败"));
        return failed();
    }
    VelmarixDevice::stopDataStreamSequence(port, log, style.idle);
    if (style.exitLines)
        log(kPrefix + QStringLiteral("开始发送版本命令"));

    switch (queryReport(port, style, log, report, glove, holder)) {
    case Queries::Report:
        return true;
    case Queries::SendFailed:
        // After a send failure the read ends silently, unless the style asks for the time-out line
        // too.
        if (!style.timeOutLineAfterSendFailure)
            return failed();
        break;
    case Queries::TimedOut:
        break;
    }
    // One last look, so a glove that went just now is reported as gone instead of as a time-out.
    glove.look(holder);
    // Not a time-out of a glove that is there.
    log(glove.gone() ? kPrefix + SerialPortHolder::kDeviceGoneText : QStringLiteral("读取Send_Version超时"));
    return failed();
}

} // namespace MainBoardReport
