// The joint-calibration file import into the main board: begin, data pieces,
// CRC check and commit, each attempt on a port of its own, with a read-back
// of the joint record when the commit was not acknowledged.

#include "board/GloveGone.h"
#include "board/Hc32BatchParamLink.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32ParamLink.h"
#include "board/Hc32RequestLedger.h"
#include "foundation/UserFiles.h"
#include "link/Aa55FrameReader.h"
#include "link/Crc32.h"
#include "link/Frames.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>

#include <algorithm>
#include <functional>

using namespace Hc32Batch;

namespace {

const QString kUnknownError = QStringLiteral("未知错误");

// The name a settle gives a joint request.
QString jointRequestName(quint16 request)
{
    switch (request) {
    case kJointBegin:
        return QStringLiteral("联合参数导入开始");
    case kJointCrc:
        return QStringLiteral("联合参数CRC校验");
    case kJointCommit:
        return QStringLiteral("联合参数提交");
    default:
        return QStringLiteral("命令%1").arg(request);
    }
}

enum class AckWait { Ok, BadStatus, TimedOut };

// An acknowledgement no step awaits answers the earliest open request it
// echoes (the glove's ledger); false for any other frame.
bool creditLateAck(Hc32RequestLedger &acks, const Aa55Frame &frame)
{
    JointAck late;
    return frame.command == Hc32Param::MainAck && decodeJointAck(frame.payload, &late)
           && acks.answeredFirst(Hc32RequestLedger::Form{Hc32Param::MainAck, late.echoed});
}

// Waits for the main board's acknowledgement of request, skipping every
// other frame (another request's acknowledgement credited to it); the
// acknowledgement's fields go to ack.
AckWait waitJointAck(QSerialPort *port, Aa55FrameReader &frames, Hc32RequestLedger &acks, quint16 request,
                     int timeoutMs, JointAck *ack, const std::function<bool()> &gone)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs && !gone()) {
        Aa55Frame frame;
        const int slice = int(std::clamp<qint64>(timeoutMs - clock.elapsed(), 1,
                                                 Hc32BatchParamService::kFrameSliceMs));
        if (!readAa55Frame(port, frames, &frame, slice))
            continue;
        JointAck received;
        if (frame.command != Hc32Param::MainAck || !decodeJointAck(frame.payload, &received)
            || received.echoed != request) {
            creditLateAck(acks, frame);
            continue;
        }
        if (ack)
            *ack = received;
        return received.status == 0 ? AckWait::Ok : AckWait::BadStatus;
    }
    return AckWait::TimedOut;
}

bool writeFrame(QSerialPort *port, quint16 command, const QByteArray &payload = QByteArray())
{
    return port->isOpen()
           && VelmarixDevice::writeAllBytes(port, buildAa55Frame(command, payload), kWriteWaitMs);
}

// Reads until no acknowledgement of form (the request's own earlier copies
// included) can still come, crediting each acknowledgement read; the
// person's input is served meanwhile, and the wait is said and can be
// stopped (false then, as for a port that can no longer be read).
bool readOut(QSerialPort *port, Aa55FrameReader &frames, Hc32RequestLedger &acks, Hc32RequestLedger::Form form,
             const QString &request, const std::function<bool()> &gone, const Hc32ParamLink::SettleHooks &hooks)
{
    qint64 open = acks.openMs(form);
    if (open <= 0)
        return true;
    if (hooks.waiting)
        hooks.waiting(request, open);
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = Hc32ParamLink::kEventSliceMs;
    wait.idle = &Hc32ParamLink::serveEvents;
    wait.stopped = [&] { return gone() || (hooks.stopped && hooks.stopped()); };
    // A credited acknowledgement may close what was open: looked at again at once.
    wait.accept = [&acks](const Aa55Frame &frame) { return creditLateAck(acks, frame); };
    bool settled = true;
    for (; open > 0; open = acks.openMs(form)) {
        if (!port->isOpen() || wait.stopped()) {
            settled = false;
            break;
        }
        Aa55Frame credited;
        VelmarixDevice::readAa55Frame(port, frames, &credited,
                                      int(std::min<qint64>(open, Hc32ParamLink::kSettleLookMs)), wait);
    }
    if (hooks.waiting)
        hooks.waiting(QString(), 0);
    return settled;
}

// One request the main board acknowledges, as the glove's ledger has it:
// sent once no request of its form (its own earlier copies included) can
// still draw an acknowledgement, and its own awaited. written says whether
// it went out; a stopped wait sends nothing.
AckWait acknowledged(QSerialPort *port, Aa55FrameReader &frames, Hc32RequestLedger &acks, quint16 request,
                     const QByteArray &payload, bool aboutTransfer, int timeoutMs, JointAck *ack,
                     const std::function<bool()> &gone, const Hc32ParamLink::SettleHooks &hooks,
                     bool *written = nullptr)
{
    const Hc32RequestLedger::Form form{Hc32Param::MainAck, request};
    const QByteArray frame = buildAa55Frame(request, payload);
    const QByteArray key = acks.key(0, frame, aboutTransfer);
    if (written)
        *written = false;
    if (!readOut(port, frames, acks, form, jointRequestName(request), gone, hooks) && hooks.stopped
        && hooks.stopped())
        return AckWait::TimedOut;
    // What has come before it goes out is no answer of its own.
    frames.append(VelmarixDevice::takeArrived(port));
    for (Aa55Frame early; frames.next(&early);)
        creditLateAck(acks, early);
    frames.clear();
    const bool sent = port->isOpen() && VelmarixDevice::writeAllBytes(port, frame, kWriteWaitMs);
    if (written)
        *written = sent;
    if (!sent)
        return AckWait::TimedOut;
    acks.sent(form, key, timeoutMs);
    const AckWait answer = waitJointAck(port, frames, acks, request, timeoutMs, ack, gone);
    if (answer != AckWait::TimedOut)
        acks.answered(form, key); // a refusal is an answer too
    return answer;
}

} // namespace

void Hc32BatchParamService::setJointTexts(const QString &text)
{
    setOtherParamStatusText(text);
    setStatusText(text);
}

bool Hc32BatchParamService::importOtherParam()
{
    return importOtherParam(QString());
}

bool Hc32BatchParamService::importOtherParam(const QString &path)
{
    if (running())
        return false;
    if (!m_connected || m_portName.trimmed().isEmpty()) {
        setJointTexts(QStringLiteral("请先连接4A0"));
        return false;
    }
    const QString given = QDir::fromNativeSeparators(path.trimmed());
    const QString filePath = given.isEmpty() ? m_otherParamFilePath : given;
    if (filePath.isEmpty()) {
        setJointTexts(QStringLiteral("请先选择联合参数文件"));
        return false;
    }
    // Never more of it than a joint record holds: refused by its size
    // before it is read.
    UserFiles::FileBytes source = UserFiles::readFile(filePath, kJointMaxFileSize);
    if (source.outcome == UserFiles::Outcome::TooLarge || (source.ok() && source.bytes.isEmpty())) {
        setJointTexts(QStringLiteral("联合参数文件长度无效：%1 字节").arg(source.size));
        return false;
    }
    if (!source.ok()) {
        setJointTexts(source.outcome == UserFiles::Outcome::NotRegular ? QStringLiteral("联合参数文件不是普通文件")
                                                                       : QStringLiteral("联合参数文件打开失败"));
        return false;
    }
    const QByteArray file = std::move(source.bytes);

    beginOperation();
    setProgress(0);
    const QString fileName = QFileInfo(filePath).fileName();
    appendLog(QStringLiteral("开始导入联合标定参数：%1，%2字节").arg(fileName, QString::number(file.size())));
    const quint32 crc = crc32Update(1, file);
    // Built once: every attempt sends the same time stamp.
    const QByteArray begin = jointBeginPayload(file, quint64(QDateTime::currentMSecsSinceEpoch()), fileName);

    bool ok = false;
    QString error = kUnknownError;
    m_glove = GloveGone::Watch(m_portName);
    for (int attempt = 1; attempt <= kJointAttempts && !ok; ++attempt) {
        appendLog(QStringLiteral("联合参数导入第%1次尝试").arg(attempt));
        ok = runJointAttempt(file, crc, begin, &error);
        // A glove that has gone is not tried again, and is not blamed; a
        // stopped wait ends the import.
        if (!ok && m_glove.gone()) {
            error = SerialPortHolder::kDeviceGoneText;
            break;
        }
        if (!ok && m_stopAsked)
            break;
        if (!ok && attempt < kJointAttempts) {
            appendLog(QStringLiteral("联合参数导入第%1次失败：%2，准备重试").arg(QString::number(attempt), error));
            error = kUnknownError;
            Hc32ParamLink::pause(kJointRetryPauseMs);
        }
    }
    if (ok)
        setProgress(100);
    setRunning(false);
    const QString result = ok ? QStringLiteral("联合参数导入成功：%1").arg(fileName)
                              : QStringLiteral("联合参数导入失败：%1").arg(error);
    setJointTexts(result);
    appendLog(result);
    if (!ok && m_glove.gone())
        loseGlove();
    return ok;
}

bool Hc32BatchParamService::runJointAttempt(const QByteArray &file, quint32 crc, const QByteArray &begin,
                                            QString *error)
{
    SerialPortHolder holder;
    QSerialPort &port = *holder.port();
    Aa55FrameReader frames = importFrames();
    const auto endAttempt = [&](bool ok) {
        if (port.isOpen()) {
            // What was written leaves before the port closes; only what
            // could not leave in time is thrown away.
            port.clear(QSerialPort::Input);
            if (!VelmarixDevice::waitUntilWritten(&port, kJointCloseFlushMs, &Hc32ParamLink::keepAlive))
                port.clear(QSerialPort::Output);
            holder.close();
        }
        Hc32ParamLink::pause(kJointSettleMs);
        return ok;
    };
    const auto fail = [&](const QString &text) {
        *error = text;
        return endAttempt(false);
    };

    if (!openPort(holder, m_portName, m_baudRate))
        return fail(QStringLiteral("打开串口失败：%1").arg(holder.errorString()));
    m_glove.watch(holder);
    const auto gone = [this, &holder] { return m_glove.look(holder); };
    port.clear(QSerialPort::Input);
    if (!selectPassthroughTarget(&port, 0))
        return fail(QStringLiteral("退出透传失败"));
    stopDataStream(&port);
    Hc32ParamLink::pause(kJointSettleMs);
    port.clear(QSerialPort::Input);

    // Begin: a non-zero status ends the wait at once.
    // The glove's ledger: what an earlier attempt's port (or another
    // connection's) asked may still be answered on this one.
    Hc32RequestLedger &acks = *Hc32RequestLedger::ofPort(m_portName);
    const Hc32ParamLink::SettleHooks hooks = settleHooks();
    const AckWait begun =
        acknowledged(&port, frames, acks, kJointBegin, begin, false, kJointBeginAckMs, nullptr, gone, hooks);
    acks.transferBegun();
    if (m_stopAsked)
        return fail(QStringLiteral("已停止等待：%1未发送").arg(jointRequestName(kJointBegin)));
    if (begun != AckWait::Ok) {
        if (*error == kUnknownError)
            *error = QStringLiteral("等待导入开始ACK超时");
        return endAttempt(false);
    }

    // Data: no acknowledgement per piece.
    for (int offset = 0; offset < file.size(); offset += kJointChunk) {
        const int length = std::min(kJointChunk, int(file.size()) - offset);
        if (!writeFrame(&port, kJointData, jointDataPayload(file, offset)))
            return fail(QStringLiteral("发送导入分包失败，offset=%1").arg(offset));
        VelmarixDevice::waitUntilWritten(&port, kJointDataLeaveWaitMs, &Hc32ParamLink::keepAlive);
        Hc32ParamLink::pause(kJointDataPauseMs);
        setProgress(int(std::min<qint64>(qint64(offset + length) * 70 / file.size() + 5, 100)));
        Hc32ParamLink::keepAlive();
    }

    // CRC check: the board's length and CRC must be the file's.
    JointAck ack;
    const AckWait crcAck =
        acknowledged(&port, frames, acks, kJointCrc, QByteArray(), true, kJointCrcAckMs, &ack, gone, hooks);
    if (m_stopAsked)
        return fail(QStringLiteral("已停止等待：%1未发送").arg(jointRequestName(kJointCrc)));
    if (crcAck == AckWait::BadStatus)
        appendLog(QStringLiteral("导入CRC ACK返回状态%1").arg(ack.status));
    if (crcAck != AckWait::Ok)
        return fail(QStringLiteral("等待导入CRC ACK超时"));
    if (ack.length != quint32(file.size()) || ack.crc != crc)
        return fail(QStringLiteral("导入CRC不一致，设备长度=%1 CRC=0x%2")
                        .arg(QString::number(ack.length), Hc32Param::upperHex(ack.crc)));
    setProgress(85);

    // Commit; without its acknowledgement the record read back decides.
    bool commitWritten = false;
    const AckWait commitAck = acknowledged(&port, frames, acks, kJointCommit, QByteArray(), true, kJointCommitAckMs,
                                           &ack, gone, hooks, &commitWritten);
    if (m_stopAsked && !commitWritten)
        return fail(QStringLiteral("已停止等待：%1未发送").arg(jointRequestName(kJointCommit)));
    if (commitWritten) {
        if (commitAck == AckWait::Ok)
            return endAttempt(true);
        if (commitAck == AckWait::BadStatus)
            appendLog(QStringLiteral("导入提交ACK返回状态%1").arg(ack.status));
    }
    *error = QStringLiteral("等待导入提交ACK超时");
    if (commitWritten && !gone() && verifyJointParamReadBack(&port, &frames, file, crc))
        return endAttempt(true);
    return endAttempt(false);
}

bool Hc32BatchParamService::verifyJointParamReadBack(QSerialPort *port, Aa55FrameReader *frames,
                                                     const QByteArray &data, quint32 crc)
{
    if (!port || !port->isOpen() || !frames || data.isEmpty())
        return false;
    for (int pass = 1; pass <= kReadBackPasses; ++pass) {
        Hc32ParamLink::pause(pass == 1 ? kReadBackFirstPauseMs : kReadBackPauseMs);
        stopDataStream(port);
        port->clear(QSerialPort::Input);
        frames->clear();
        if (!writeFrame(port, kJointReadBack))
            continue;
        QElapsedTimer clock;
        clock.start();
        QByteArray answer;
        bool answered = false;
        while (!answered && clock.elapsed() < kReadBackTimeoutMs) {
            Aa55Frame frame;
            const int slice = int(std::clamp<qint64>(kReadBackTimeoutMs - clock.elapsed(), 1, kFrameSliceMs));
            if (readAa55Frame(port, *frames, &frame, slice) && frame.command == kJointReadBack
                && frame.payload.size() >= kJointRecordHeader) {
                answer = frame.payload;
                answered = true;
            }
        }
        if (answered && readBackHoldsFile(answer, data, crc)) {
            appendLog(QStringLiteral("提交ACK超时后读回校验成功，确认联合参数已写入"));
            return true;
        }
    }
    return false;
}
