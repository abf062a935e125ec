// The batch import proper: every matched file into its device, then the main
// board's local-flash refresh of the imported modules, one channel at a time.

#include "board/GloveGone.h"
#include "board/Hc32BatchParamLink.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamLink.h"
#include "board/Hc32ParamService.h"
#include "foundation/PropertyAssign.h"
#include "link/Aa55FrameReader.h"
#include "link/Frames.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <memory>

using namespace Hc32Batch;
using Hc32Param::upperHex;

namespace {

// Each device import adds this span to a running total, which is divided by the matched count.
// With 4 matched, progress goes 40, 60, 80, 100.
constexpr int kImportProgressSpan = 80; // the imports share 20..100
constexpr int kImportProgressBase = 20;

} // namespace

// Refuses while running, without a connection and port name, or without a folder. Each refusal
// only sets the status and returns before beginOperation.
bool Hc32BatchParamService::importAll()
{
    if (running())
        return false;
    if (!m_connected || m_portName.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("请先连接串口"));
        return false;
    }
    if (m_folderPath.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("请先选择文件夹"));
        return false;
    }

    // From here on, every exit must call setRunning(false), and each return below does.
    beginOperation();
    setProgress(0);
    clearLog();
    appendLog(QStringLiteral("开始批量导入：%1").arg(QDir::toNativeSeparators(m_folderPath)));
    // A fresh Watch for each batch, so an earlier batch's gone mark does not carry over, and a
    // port that vanishes now counts as the glove gone.
    m_glove = GloveGone::Watch(m_portName);

    VelmarixDevice::DeviceVersionInfo version;
    // The rows and their matches are rebuilt only from a version that was read. On failure, the
    // earlier rows stay and are counted below, but the batch ends anyway.
    const bool versionRead = queryAggregateVersion(&version);
    if (versionRead) {
        m_hasVersion = true;
        rebuildRowsFromVersion(version);
        scanFolder();
    }
    int matched = 0;
    for (const Hc32BatchDeviceRow &row : std::as_const(m_rows))
        matched += row.online && !row.filePath.isEmpty() ? 1 : 0;
    // A version read that failed because the glove went reports the lost glove, not the read
    // failure.
    if (!versionRead) {
        if (m_glove.gone())
            loseGlove();
        else
            setStatusText(QStringLiteral("读取Send_Version失败"));
        setRunning(false);
        return false;
    }
    if (matched == 0) {
        setStatusText(QStringLiteral("没有匹配到可导入PARAM文件"));
        setRunning(false);
        return false;
    }

    // Every matched file is checked (and read, within its board's bound)
    // before the first board is told anything: a file that no import would
    // take refuses the whole batch with nothing written, instead of after
    // the boards before it hold new parameters that the main board's local
    // copies then miss. The rows keep their matches; each refused one says why.
    QList<QByteArray> bodies(kDeviceRowCount);
    int refused = 0;
    // Bodies are indexed by row, so bodies.at(index) later pairs each row with its own checked
    // contents. Every refused file is marked and logged, not only the first.
    for (int index = 0; index < kDeviceRowCount && index < m_rows.size(); ++index) {
        Hc32BatchDeviceRow row = m_rows.at(index);
        if (!row.online || row.filePath.isEmpty())
            continue;
        QString error;
        if (Hc32Param::checkImportFile(row.filePath, row.passthroughMode, &bodies[index], &error))
            continue;
        ++refused;
        row.status = QStringLiteral("失败");
        row.detail = error;
        setRow(index, row);
        appendLog(QStringLiteral("%1 导入失败：%2").arg(row.name, error));
    }
    if (refused > 0) {
        // No board has been written yet, so the success count shown is 0.
        setStatusText(QStringLiteral("批量导入存在失败：%1/%2").arg(QString::number(0), QString::number(matched)));
        appendLog(statusText());
        setRunning(false);
        return false;
    }

    int successes = 0;
    bool allImported = true;
    quint8 moduleMask = 0;
    int accumulated = 0;
    // Rows are taken by value, changed, and written back through setRow, so the page sees each
    // state.
    for (int index = 0; index < kDeviceRowCount && index < m_rows.size(); ++index) {
        Hc32BatchDeviceRow row = m_rows.at(index);
        if (!row.online) {
            row.status = QStringLiteral("跳过");
            row.detail = QStringLiteral("未读取到SN");
            setRow(index, row);
            continue;
        }
        // Once a stop is asked during an earlier device, every later online row is marked skipped.
        if (m_stopAsked) {
            // Stopped while a device before it waited: nothing more is imported.
            row.status = QStringLiteral("跳过");
            row.detail = QStringLiteral("已停止");
            setRow(index, row);
            continue;
        }
        if (row.filePath.isEmpty()) {
            row.status = QStringLiteral("跳过");
            row.detail = QStringLiteral("没有匹配PARAM");
            setRow(index, row);
            continue;
        }
        row.status = QStringLiteral("导入中");
        row.detail = row.fileName;
        setRow(index, row);
        appendLog(QStringLiteral("%1 导入 %2").arg(row.name, row.fileName));
        Hc32ParamLink::keepAlive();
        const bool ok = importDevice(index, row, bodies.at(index));
        setRow(index, row);
        if (ok) {
            ++successes;
            // Only rows below kMainBoardRow are modules. Their bit, for example 1 << 2 for row 2,
            // marks them for the main board's local-flash refresh.
            if (index < kMainBoardRow)
                moduleMask |= quint8(1u << index);
        } else {
            // One failed device does not end the loop. The rest are still tried, and the batch
            // reports the failure afterwards.
            allImported = false;
        }
        accumulated += kImportProgressSpan;
        setProgress(accumulated / matched + kImportProgressBase);
        Hc32ParamLink::keepAlive();
    }
    setProgress(100);

    // Neither a stopped batch nor a partly failed batch refreshes the main board's local flash.
    if (m_stopAsked) {
        setStatusText(QStringLiteral("批量导入已停止：%1/%2").arg(QString::number(successes), QString::number(matched)));
        appendLog(statusText());
        setRunning(false);
        return false;
    }
    if (!allImported) {
        setStatusText(
            QStringLiteral("批量导入存在失败：%1/%2").arg(QString::number(successes), QString::number(matched)));
        appendLog(statusText());
        if (m_glove.gone())
            loseGlove();
        setRunning(false);
        return false;
    }
    // Every imported row was at or above kMainBoardRow, so there is nothing to refresh and the
    // batch is complete.
    if (moduleMask == 0) {
        setStatusText(QStringLiteral("批量导入完成：%1/%2").arg(QString::number(successes), QString::number(matched)));
        appendLog(statusText());
        setRunning(false);
        return true;
    }

    const QString starting = QStringLiteral("正在将%1条460标定参数重新导入4A0本地Flash...")
                                 .arg(DeviceInfo::moduleCount(moduleMask));
    setF4a0RefreshText(starting);
    emit f4a0RefreshStarted(starting);
    appendLog(starting);
    Hc32ParamLink::keepAlive();

    bool refreshed = true;
    bool restartSent = false;
    int totalWritten = 0;
    QStringList details;
    // Channels are refreshed one at a time, in ascending order, each opening its own port. last is
    // true only for the highest set bit: for mask 0x05, channel 0 gets false and channel 2 gets
    // true.
    for (int channel = 0; channel < DeviceInfo::kModuleCount; ++channel) {
        const quint8 bit = quint8(1u << channel);
        if (!(moduleMask & bit))
            continue;
        const bool last = (moduleMask >> (channel + 1)) == 0;
        int written = 0;
        QString text;
        const bool ok = refreshLocalFlash(bit, &written, &text, last, &restartSent);
        totalWritten += written;
        details << text;
        appendLog(QStringLiteral("%1同步4A0本地Flash：%2").arg(deviceName(channel), text));
        // A failed channel does not stop later ones. The gap pause follows only a success that is
        // not the last channel.
        if (!ok)
            refreshed = false;
        else if (!last)
            Hc32ParamLink::pause(kRefreshChannelGapMs);
    }

    // The restart goes out with the last channel only; say what became of it.
    const QString finished = refreshed
        ? QStringLiteral("4A0本地Flash写入完成，共成功导入%1条标定参数，%2")
              .arg(QString::number(totalWritten),
                   restartSent ? QStringLiteral("已发送软重启") : QStringLiteral("软重启发送失败"))
        : QStringLiteral("4A0本地Flash写入部分失败，已成功%1条。详情：%2")
              .arg(QString::number(totalWritten), details.join(QStringLiteral("；")));
    setF4a0RefreshText(finished);
    appendLog(finished);
    emit f4a0RefreshFinished(finished);

    setStatusText(refreshed ? QStringLiteral("批量导入完成，已写入4A0本地%1条").arg(totalWritten)
                            : QStringLiteral("批量导入完成，已写入4A0本地%1条，部分通道失败").arg(totalWritten));
    appendLog(statusText());
    // The lost glove is reported only when the refresh failed. A success keeps its own status.
    if (!refreshed && m_glove.gone())
        loseGlove();
    setRunning(false);
    return refreshed;
}

// Makes up to kImportAttempts tries. Each uses a fresh Hc32ParamService that connects in the row's
// pass-through mode, imports the pre-checked body, and is disconnected. The outcome is left in
// row.status and row.detail.
bool Hc32BatchParamService::importDevice(int rowIndex, Hc32BatchDeviceRow &row, const QByteArray &body)
{
    const QString name = row.name;
    QString lastStatus;
    for (int attempt = 1; attempt <= kImportAttempts; ++attempt) {
        auto params = std::make_unique<Hc32ParamService>();
        // Its settles are the batch's: said on the batch's page, and stopped there.
        m_deviceImport = params.get();
        // The connection ends when params destroys the service it comes from.
        connect(params.get(), &Hc32ParamService::waitingTextChanged, this,
                [this, service = params.get()] { setWaitingText(service->waitingText()); });
        if (attempt > 1)
            appendLog(QStringLiteral("%1 第%2次重试").arg(name, QString::number(attempt)));
        appendLog(QStringLiteral("%1 准备连接，模式%2").arg(name, QString::number(row.passthroughMode)));
        const bool connected =
            params->connectDeviceForBatch(m_portName, QString::number(m_baudRate), row.passthroughMode);
        appendLog(QStringLiteral("%1 连接结果：%2，状态：%3")
                      .arg(name, connected ? QStringLiteral("成功") : QStringLiteral("失败"), params->statusText()));
        bool imported = false;
        if (connected) {
            imported = params->importParamBody(row.filePath, body);
            appendLog(QStringLiteral("%1 导入返回：%2，状态：%3")
                          .arg(name, imported ? QStringLiteral("成功") : QStringLiteral("失败"),
                               params->statusText()));
            for (const QString &line : params->logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                appendLog(QStringLiteral("%1 校验明细：%2").arg(name, line));
        }
        lastStatus = params->statusText();
        m_deviceImport = nullptr;
        // A gone device seen by the per-device service is carried into the batch's watch, so later
        // failure texts name the lost glove.
        if (params->deviceGone())
            m_glove.markGone();
        if (params->connected()) {
            params->disconnectDevice();
            appendLog(QStringLiteral("%1 已断开串口").arg(name));
        }
        if (imported) {
            row.status = QStringLiteral("成功");
            row.detail = attempt == 1 ? QStringLiteral("已导入") : QStringLiteral("已导入，第%1次成功").arg(attempt);
            appendLog(QStringLiteral("%1 导入成功").arg(name));
            return true;
        }
        appendLog(QStringLiteral("%1 第%2次导入失败：%3").arg(name, QString::number(attempt), lastStatus));
        // The retry row update and the pause are skipped after the last attempt or once a stop was
        // asked.
        if (attempt < kImportAttempts && !m_stopAsked) {
            row.status = QStringLiteral("重试中");
            row.detail = lastStatus;
            setRow(rowIndex, row);
            Hc32ParamLink::keepAlive();
            Hc32ParamLink::pause(kImportRetryPauseMs);
        }
    }
    row.status = QStringLiteral("失败");
    row.detail = lastStatus;
    appendLog(QStringLiteral("%1 导入失败：%2").arg(name, lastStatus));
    return false;
}

void Hc32BatchParamService::beginOperation()
{
    m_stopAsked = false;
    setRunning(true);
}

void Hc32BatchParamService::stopWaiting()
{
    // Acts only while a wait is shown, so with no wait text a stop request is ignored. Otherwise
    // it is also forwarded to the device service importing now, if any.
    if (waitText().isEmpty())
        return;
    m_stopAsked = true;
    if (m_deviceImport)
        m_deviceImport->stopWaiting();
}

void Hc32BatchParamService::setWaitingText(const QString &text)
{
    // setWaitText reports whether the text changed, so the signal fires only on a change.
    if (setWaitText(text))
        emit waitingTextChanged();
}

void Hc32BatchParamService::showSettle(const QString &request, qint64 ms)
{
    // An empty request clears the text. Milliseconds round up to whole seconds: 1500 shows 2, and
    // 2000 shows 2.
    setWaitingText(request.isEmpty() ? QString()
                                     : QStringLiteral("等待先前的%1请求可能迟到的应答，最多%2秒")
                                           .arg(request, QString::number((ms + 999) / 1000)));
}

// The settle waits of a link built with these hooks are shown on this page, and they end when a
// stop is asked here.
Hc32ParamLink::SettleHooks Hc32BatchParamService::settleHooks()
{
    Hc32ParamLink::SettleHooks hooks;
    hooks.waiting = [this](const QString &request, qint64 ms) { showSettle(request, ms); };
    hooks.stopped = [this] { return m_stopAsked; };
    return hooks;
}

bool Hc32BatchParamService::refreshLocalFlash(quint8 mask, int *written, QString *text, bool lastChannel,
                                              bool *restartSent)
{
    QString message;
    int count = 0;
    bool sent = false;
    // Every return goes through finish. It fills only the out-parameters that are not null, and
    // for a failure while the glove is gone it replaces the message with the gone text.
    const auto finish = [&](bool ok) {
        // A failure of a glove that has gone is not the board's silence or
        // refusal: it says so.
        if (!ok && m_glove.gone())
            message = QStringLiteral("4A0本地Flash写入失败：%1").arg(SerialPortHolder::kDeviceGoneText);
        if (written)
            *written = count;
        if (text)
            *text = message;
        if (restartSent)
            *restartSent = sent;
        return ok;
    };

    writeDebugLogLine(QStringLiteral("refresh start mask=0x%1 port=%2 baud=%3")
                          .arg(upperHex(mask), m_portName, QString::number(m_baudRate)));
    RefreshTotals totals;
    // Only module bits are requested. Any other bit of mask is dropped.
    totals.pending = mask & Hc32Param::FlashRefreshAck::kModuleBits;

    SerialPortHolder holder;
    if (!openPort(holder, m_portName, m_baudRate)) {
        const QString error = GloveGone::portGone(m_portName) ? SerialPortHolder::kDeviceGoneText : holder.errorString();
        writeDebugLogLine(QStringLiteral("refresh open failed: %1").arg(error));
        message = QStringLiteral("打开串口失败，无法写入4A0本地Flash：%1").arg(holder.errorString());
        return finish(false);
    }
    m_glove.watch(holder);
    QSerialPort &port = *holder.port();
    port.clear(QSerialPort::Input);
    // Selecting target 0 leaves pass-through, as the failure's log line says, so the request
    // reaches the main board.
    if (!selectPassthroughTarget(&port, 0)) {
        writeDebugLogLine(QStringLiteral("refresh passthrough exit failed"));
        holder.close();
        message = QStringLiteral("切换4A0主控通信失败，未写入4A0本地Flash");
        return finish(false);
    }

    Aa55FrameReader frames = importFrames();
    // Each attempt requests only the still-pending modules and waits up to kRefreshAckTimeoutMs. A
    // time-out retries after a pause, and totals.take narrows pending from each accepted
    // acknowledgement.
    for (int attempt = 1; attempt <= kRefreshAttempts && totals.pending != 0; ++attempt) {
        QElapsedTimer clock;
        clock.start();
        const QByteArray request = Hc32Param::flashRefreshFrame(quint8(totals.pending));
        if (!port.isOpen() || !VelmarixDevice::writeAllBytes(&port, request, kWriteWaitMs)) {
            writeDebugLogLine(QStringLiteral("refresh command write failed attempt=%1 pending=0x%2")
                                  .arg(QString::number(attempt), upperHex(totals.pending)));
            holder.close();
            message = QStringLiteral("发送4A0本地Flash写入命令失败");
            return finish(false);
        }
        bool accepted = false;
        Hc32Param::FlashRefreshAck ack;
        // A glove that has gone answers nothing more: no further waits.
        while (!accepted && clock.elapsed() < kRefreshAckTimeoutMs && !m_glove.look(holder)) {
            Aa55Frame frame;
            // The slice is capped by the time left and never below 1 ms, so the final read stops
            // at the time-out.
            const int slice = int(std::clamp<qint64>(kRefreshAckTimeoutMs - clock.elapsed(), 1, kFrameSliceMs));
            if (!readAa55Frame(&port, frames, &frame, slice))
                continue;
            // A frame that is not a main-board acknowledgement, or that does not decode as a
            // refresh acknowledgement, is logged and dropped, and the wait goes on.
            if (frame.command == Hc32Param::MainAck && frame.payload.size() >= Hc32Param::kFlashRefreshAckMinPayload) {
                if (Hc32Param::decodeFlashRefreshAck(frame.payload, &ack)) {
                    accepted = true;
                } else {
                    writeDebugLogLine(QStringLiteral("refresh ignore ack command=%1 reply=%2")
                                          .arg(QString::number(Hc32Param::readU16(frame.payload, 0)),
                                               QString::number(Hc32Param::readU16(frame.payload, 2))));
                }
            } else {
                writeDebugLogLine(QStringLiteral("refresh ignore packet id=%1 size=%2")
                                      .arg(QString::number(frame.command), QString::number(frame.payload.size())));
            }
        }
        // Once the glove is gone, no further attempts run. pending stays non-zero, and the failure
        // below reports the gone glove through finish.
        if (!accepted && m_glove.look(holder))
            break;
        if (!accepted) {
            writeDebugLogLine(QStringLiteral("refresh timeout attempt=%1 pending=0x%2")
                                  .arg(QString::number(attempt), upperHex(totals.pending)));
            if (attempt < kRefreshAttempts)
                Hc32ParamLink::pause(kRefreshRetryPauseMs);
            continue;
        }
        const bool finished = totals.take(ack);
        writeDebugLogLine(QStringLiteral("refresh attempt=%1 reply=%2 done=0x%3 pending=0x%4 detail=0x%5")
                              .arg(QString::number(attempt), QString::number(ack.status),
                                   upperHex(ack.importedMask & Hc32Param::FlashRefreshAck::kModuleBits),
                                   upperHex(totals.pending), upperHex(ack.detail)));
        // When take reports the refresh unfinished, the next request first waits
        // kRefreshRetryPauseMs.
        if (!finished)
            Hc32ParamLink::pause(kRefreshRetryPauseMs);
    }
    count = totals.written();

    if (totals.pending != 0) {
        holder.close();
        writeDebugLogLine(QStringLiteral("refresh failed reply=%1 done=0x%2 remain=0x%3 pending=0x%4 detail=0x%5")
                              .arg(QString::number(totals.lastReply), upperHex(totals.doneMask),
                                   upperHex(totals.lastRemain & Hc32Param::FlashRefreshAck::kModuleBits),
                                   upperHex(totals.pending), upperHex(totals.lastDetail)));
        message = refreshFailureText(totals, kRefreshAckTimeoutMs);
        return finish(false);
    }

    // The soft restart goes out only with the last channel, after the earlier channels' local
    // copies are written. The waits let it drain before the port closes.
    if (lastChannel && port.isOpen()) {
        const QByteArray restart = buildCommandFrame(DeviceCommand::SoftRestart);
        port.clear(QSerialPort::Input);
        sent = VelmarixDevice::writeAllBytes(&port, restart, kWriteWaitMs);
        VelmarixDevice::waitUntilWritten(&port, kRestartLeaveWaitMs, &Hc32ParamLink::keepAlive);
        Hc32ParamLink::pause(kRestartSettleMs);
    }
    holder.close();
    // Earlier channels note that they wait for the shared restart. The last says whether the
    // restart was sent.
    const QString note = !lastChannel ? QStringLiteral("等待统一重启")
                                      : (sent ? QStringLiteral("已发送软重启") : QStringLiteral("软重启发送失败"));
    message = refreshSuccessText(count, totals.noCalibrationMask, note);
    writeDebugLogLine(QStringLiteral("refresh success written=%1 noCalib=0x%2 done=0x%3")
                          .arg(QString::number(count), upperHex(totals.noCalibrationMask), upperHex(totals.doneMask)));
    return finish(true);
}
