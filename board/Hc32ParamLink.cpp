/*
 * Runs the HC32 parameter exchanges over a serial port owned by the caller. Requests are framed
 * and sent whole, in pieces or byte by byte, and their answers are read through the receive buffer
 * m_frames by waits that keep the event loop turning. Before an acknowledged write or a module
 * read goes out, readOutOthers reads the port until the shared request ledger shows no open
 * request whose answer could be mistaken for this one. Each request is then recorded with sent,
 * and with answered once its answer is taken. Any frame that no wait takes goes to creditLate,
 * which passes it to the ledger or to the version questions. Body export and import are built on
 * these steps: export uses one chunk request per answer, and import runs BEGIN, DATA, CRC and SAVE
 * in that order.
 */
#include "board/Hc32ParamLink.h"

#include "board/GloveGone.h"
#include "board/Hc32ParamRecord.h"
#include "link/Crc32.h"
#include "link/DeviceVersion.h"
#include "link/Frames.h"
#include "link/PassthroughSwitch.h"
#include "link/SerialRoutines.h"
#include "link/VersionQuestions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#include <algorithm>

using namespace Hc32Param;

namespace {

// selectTarget picks the count from the target alone: target 0 gets kLeaveSelects and any other
// target gets kTargetSelects.
constexpr int kLeaveSelects = 6;   // select frames that leave pass-through
constexpr int kTargetSelects = 4;  // select frames that enter a module
constexpr int kSelectSettleMs = 180;

} // namespace

// The status and log sinks may be empty. Every call site in this file tests them before calling.
Hc32ParamLink::Hc32ParamLink(QSerialPort *port, TextSink status, TextSink log)
    : m_port(port)
    , m_status(std::move(status))
    , m_log(std::move(log))
{
}

void Hc32ParamLink::keepAlive()
{
    // User input stays queued, so the person's clicks are not handled in the middle of a send or a
    // read. serveEvents is the variant that lets input through.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, kEventSliceMs);
}

void Hc32ParamLink::serveEvents()
{
    // Only readOutOthers uses this, as the idle step of a settle, because a settle is the one wait
    // the person can stop.
    QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
}

QString Hc32ParamLink::requestName(quint16 type)
{
    // Main-board and module types that do the same job share one label. Any unlisted type gets the
    // fallback text with its number filled in.
    switch (type) {
    case MainPnWrite:
        return QStringLiteral("PN写入");
    case MainHandWrite:
        return QStringLiteral("手型写入");
    case MainImportBegin:
    case TargetImportBegin:
        return QStringLiteral("导入开始");
    case MainImportCrc:
    case TargetImportCrc:
        return QStringLiteral("导入CRC校验");
    case MainImportSave:
    case TargetImportSave:
        return QStringLiteral("导入保存");
    case TargetInfo:
        return QStringLiteral("参数信息读取");
    case TargetRecord:
        return QStringLiteral("参数记录读取");
    default:
        return QStringLiteral("命令%1").arg(type);
    }
}

void Hc32ParamLink::pause(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Events are served once before the loop, so even ms <= 0 keeps the window alive once.
    keepAlive();
    // Each sleep is capped at kEventSliceMs so that events are served between sleeps. For ms = 25
    // with no events pending, the sleeps are about 10, 10 and 5 ms.
    for (qint64 left = ms - clock.elapsed(); left > 0; left = ms - clock.elapsed()) {
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, kEventSliceMs)));
        keepAlive();
    }
}

bool Hc32ParamLink::selectTarget(QSerialPort *port, int target, int gapMs, int writeWaitMs)
{
    VelmarixDevice::PassthroughSwitchSteps steps;
    // Target 0 leaves pass-through with six select frames, and any other target is entered with
    // four.
    steps.repeatCount = target == 0 ? kLeaveSelects : kTargetSelects;
    steps.gapMs = gapMs;
    steps.settleMs = kSelectSettleMs;
    steps.writeWaitMs = writeWaitMs;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    VelmarixDevice::PassthroughSwitchHooks hooks;
    // The hook always reports true, so a switch can never be cut short through its pauses.
    hooks.pause = [](int ms) {
        pause(ms);
        return true;
    };
    return VelmarixDevice::switchPassthrough(port, target, steps, hooks);
}

void Hc32ParamLink::clearInput()
{
    // Credits first: bytes already in m_frames and bytes still at the port are parsed for answers
    // before the port's input is discarded. Otherwise a late acknowledgement in them would leave
    // its ledger entry open, and a later settle would wait for it.
    creditArrived();
    if (m_port && m_port->isOpen())
        m_port->clear(QSerialPort::Input);
}

void Hc32ParamLink::creditArrived()
{
    // takeArrived does not wait. Each complete frame in the buffer is then offered to creditLate.
    if (m_port && m_port->isOpen())
        m_frames.append(VelmarixDevice::takeArrived(m_port));
    Aa55Frame frame;
    while (m_frames.next(&frame))
        creditLate(Frame{frame.command, frame.payload});
    // Trailing bytes that have not formed a whole frame are discarded too, so a frame split across
    // this call is lost.
    m_frames.clear();
}

bool Hc32ParamLink::creditLate(const Frame &frame)
{
    // An acknowledgement carries only its request's type. It is matched in the ledger by the pair
    // (ack type, echoed type), which is the same pair that acknowledged() records. Info and record
    // answers match the pair (type, type) that readFromModule records.
    switch (frame.type) {
    case MainAck:
    case TargetAck: {
        ParamAck ack;
        if (!decodeAck(frame.payload, frame.type == MainAck ? kMainAckMinPayload : kTargetAckMinPayload, &ack))
            return false;
        return m_ledger->answeredFirst(Hc32RequestLedger::Form{frame.type, ack.echoedType});
    }
    case TargetInfo:
    case TargetRecord:
        return m_ledger->answeredFirst(Hc32RequestLedger::Form{frame.type, frame.type});
    case ReplyCommand::Version: {
        VelmarixDevice::DeviceVersionInfo answer;
        // With no version questions attached, a version answer is credited nowhere.
        return m_versions && VelmarixDevice::parseVersionPayload(frame.payload, &answer)
               && m_versions->answeredLate(answer);
    }
    default:
        return false;
    }
}

bool Hc32ParamLink::failSend()
{
    // Precedence: a missing or closed port comes first, then a gone device, then the port's own
    // error text. The result is always false, so callers can write return failSend().
    if (m_status)
        m_status(!m_port || !m_port->isOpen() ? QStringLiteral("Serial port not connected")
                 : deviceGone()               ? GloveGone::statusText()
                                              : m_port->errorString());
    return false;
}

bool Hc32ParamLink::writeChecked(const QByteArray &bytes, int waitMs)
{
    // A gone device stops a write before any byte is attempted.
    return m_port && m_port->isOpen() && !deviceGone() && VelmarixDevice::writeAllBytes(m_port, bytes, waitMs);
}

bool Hc32ParamLink::sendWhole(const QByteArray &frame)
{
    if (!writeChecked(frame, kWholeWriteWaitMs))
        return failSend();
    return true;
}

bool Hc32ParamLink::sendInPieces(const QByteArray &frame)
{
    if (!m_port || !m_port->isOpen())
        return failSend();
    // A 70-byte frame goes out as 32, 32 and 6 bytes, with a 1 ms sleep after each piece, the last
    // one included. No events are served between pieces.
    for (int offset = 0; offset < frame.size(); offset += kPieceSize) {
        if (!writeChecked(frame.mid(offset, kPieceSize), kWholeWriteWaitMs))
            return failSend();
        QThread::msleep(kPiecePauseMs);
    }
    return true;
}

bool Hc32ParamLink::sendByteByByte(const QByteArray &frame, int gapMs)
{
    if (!m_port || !m_port->isOpen())
        return failSend();
    // Events are served before each byte and the gap is slept after it. With gapMs = 1, a 20-byte
    // frame takes at least about 20 ms.
    for (char byte : frame) {
        keepAlive();
        if (!writeChecked(QByteArray(1, byte), kByteWriteWaitMs))
            return failSend();
        if (gapMs > 0)
            QThread::msleep(static_cast<unsigned long>(gapMs));
    }
    return true;
}

bool Hc32ParamLink::readFrame(int timeoutMs, bool logTimeout, Frame *frame, const FrameFilter &accept)
{
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = kReadSliceMs;
    // The wait serves only non-input events and ends at once when the device is gone.
    wait.idle = &Hc32ParamLink::keepAlive;
    wait.stopped = [this] { return deviceGone(); };
    // A frame the read does not take is an answer no step awaits.
    if (accept)
        wait.accept = [this, &accept](const Aa55Frame &received) {
            // A rejected frame is not lost: it is credited as a late answer before the read goes
            // on. accept is captured by reference, which holds because the lambda lives only for
            // this call.
            const Frame offered{received.command, received.payload};
            if (accept(offered))
                return true;
            creditLate(offered);
            return false;
        };
    // With no time left the frames already held are still looked at.
    Aa55Frame taken;
    // A negative time left, as waitFor can pass, becomes 0, so frames already buffered are still
    // examined.
    if (VelmarixDevice::readAa55Frame(m_port, m_frames, &taken, qMax(0, timeoutMs), wait)) {
        if (frame) {
            frame->type = taken.command;
            frame->payload = taken.payload;
        }
        return true;
    }
    // waitFor passes false here and logs once itself, so a restarted wait does not log each pass.
    if (logTimeout)
        logReadTimeout();
    return false;
}

void Hc32ParamLink::logReadTimeout()
{
    if (m_log && !deviceGone())
        m_log(QStringLiteral("RX timeout, buffer=%1, port=%2")
                  .arg(QString::number(m_frames.bufferedBytes()),
                       QString::number(m_port && m_port->isOpen() ? m_port->bytesAvailable() : 0)));
}

bool Hc32ParamLink::waitFor(int timeoutMs, bool logTimeout, Frame *frame, const FrameFilter &accept)
{
    QElapsedTimer clock;
    clock.start();
    // With timeoutMs = 1200 the deadline is 2400. A foreign frame at 700 moves the end to 1900,
    // and another at 1500 moves it to min(2700, 2400) = 2400.
    const qint64 deadline = qint64(timeoutMs) * kWaitDeadlineFactor;
    // When the last foreign frame was taken: the time-out runs from there.
    qint64 foreignAtMs = 0;
    // accept must be set because watch calls it unconditionally. Both callers in this file pass
    // one.
    const FrameFilter watch = [&](const Frame &received) {
        if (accept(received))
            return true;
        foreignAtMs = clock.elapsed();
        return false;
    };
    for (;;) {
        const qint64 startedAtMs = foreignAtMs;
        const qint64 endMs = std::min(foreignAtMs + timeoutMs, deadline);
        if (readFrame(int(endMs - clock.elapsed()), false, frame, watch))
            return true;
        // If no foreign frame arrived during this pass, the full time-out has run since the last
        // one and the wait fails. Otherwise the window reopens from the newest foreign frame,
        // until the deadline.
        if (foreignAtMs == startedAtMs || clock.elapsed() >= deadline) {
            if (logTimeout)
                logReadTimeout();
            return false;
        }
    }
}

bool Hc32ParamLink::waitForAnswer(quint16 type, int minPayload, int timeoutMs, bool logTimeout, Frame *frame)
{
    return waitFor(timeoutMs, logTimeout, frame,
                   [type, minPayload](const Frame &f) { return f.type == type && f.payload.size() >= minPayload; });
}

bool Hc32ParamLink::waitAck(quint16 ackType, int minPayload, quint16 requestType, int timeoutMs,
                            const QString &errorFormat, const QString &timeoutFormat, ParamAck *ack)
{
    ParamAck received;
    // Each decode attempt writes into received. Since waitFor returns on the first frame isAck
    // takes, received then holds that frame's fields.
    const auto isAck = [&](const Frame &f) {
        return f.type == ackType && decodeAck(f.payload, minPayload, &received) && received.echoedType == requestType;
    };
    // Cleared so that acknowledged() can tell a time-out, where nothing answered, from a refusal.
    // Only an answer closes the ledger entry.
    m_answeredType = 0;
    if (!waitFor(timeoutMs, false, nullptr, isAck)) {
        if (m_status)
            m_status(deviceGone() ? GloveGone::statusText() : timeoutFormat.arg(requestType));
        return false;
    }
    m_answeredType = requestType; // a refusal is an answer too
    if (ack)
        *ack = received;
    // A status of 0x30 on TargetImportSave succeeds because its low four bits are 0, while 0x31
    // fails. Every other type needs a status of exactly 0.
    const bool saved = requestType == TargetImportSave && (received.status & 0x0F) == 0;
    if (received.status == 0 || saved)
        return true;
    if (m_status)
        m_status(errorFormat.arg(QString::number(requestType), QString::number(received.status)));
    return false;
}

bool Hc32ParamLink::waitMainAck(quint16 requestType, int timeoutMs, ParamAck *ack)
{
    return waitAck(MainAck, kMainAckMinPayload, requestType, timeoutMs, QStringLiteral("F4A0 command %1 error %2"),
                   QStringLiteral("F4A0 command %1 ACK timeout"), ack);
}

bool Hc32ParamLink::waitTargetAck(quint16 requestType, int timeoutMs, ParamAck *ack)
{
    return waitAck(TargetAck, kTargetAckMinPayload, requestType, timeoutMs, QStringLiteral("Command %1 error %2"),
                   QStringLiteral("Command %1 ACK timeout"), ack);
}

bool Hc32ParamLink::acknowledged(bool target, quint16 type, const QByteArray &payload, bool aboutTransfer,
                                 int timeoutMs, ParamAck *ack)
{
    // This pair is the form creditLate builds from an acknowledgement's echoed type, so a late
    // acknowledgement of this request closes this entry.
    const Hc32RequestLedger::Form form{target ? TargetAck : MainAck, type};
    const QByteArray frame = buildFrame(type, payload, target ? Marker::Target : Marker::MainBoard);
    const QByteArray key = m_ledger->key(m_place, frame, aboutTransfer);
    // A write: its own earlier copy's acknowledgement could pass for its own too.
    if (!readOutOthers(form, key, true, requestName(type)) && m_settle.stopped && m_settle.stopped())
        return false;
    // What has come before it went out is no answer of its own (a repeat
    // that came in time while nothing was read, a data phase, say).
    creditArrived();
    if (!(target ? sendInPieces(frame) : sendByteByByte(frame, kMainByteGapMs)))
        return false;
    // Recorded only once the bytes are out, with the time-out this request's answer may take.
    m_ledger->sent(form, key, timeoutMs);
    const bool ok = target ? waitTargetAck(type, timeoutMs, ack) : waitMainAck(type, timeoutMs, ack);
    // After a time-out the entry stays open, so the next request of this form first waits out a
    // possible late acknowledgement.
    if (m_answeredType == type)
        m_ledger->answered(form, key);
    return ok;
}

bool Hc32ParamLink::readOutOthers(Hc32RequestLedger::Form form, const QByteArray &key, bool ownCopies,
                                  const QString &request)
{
    // With ownCopies the wait covers every open request of the form; without it, all but key's
    // own. A result of 0 or less means nothing needs waiting for.
    const auto openNow = [&] { return ownCopies ? m_ledger->openMs(form) : m_ledger->othersOpenMs(form, key); };
    qint64 open = openNow();
    if (open <= 0)
        return true;
    // The hook is told the request and the expected wait here. It is told an empty name and 0
    // after the loop, because every exit from the loop passes there.
    if (m_settle.waiting)
        m_settle.waiting(request, open);
    const auto stopAsked = [this] { return m_settle.stopped && m_settle.stopped(); };
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = kEventSliceMs;
    wait.idle = &Hc32ParamLink::serveEvents;
    wait.stopped = [&] { return deviceGone() || stopAsked(); };
    // An answer credited may close what was open: looked at again at once.
    wait.accept = [this](const Aa55Frame &received) { return creditLate(Frame{received.command, received.payload}); };
    bool settled = true;
    for (; open > 0; open = openNow()) {
        if (stopAsked() || !m_port || !m_port->isOpen() || deviceGone()) {
            settled = false;
            break;
        }
        Aa55Frame credited;
        // Each look lasts at most kSettleLookMs, so the open time is re-read at least every 100 ms
        // even with no input. The read's own result is ignored: only the ledger decides.
        VelmarixDevice::readAa55Frame(m_port, m_frames, &credited, int(std::min<qint64>(open, kSettleLookMs)), wait);
    }
    if (m_settle.waiting)
        m_settle.waiting(QString(), 0);
    // The status is set only for the person's stop. A lost port or gone device is reported by the
    // send that follows.
    if (!settled && stopAsked() && m_status)
        m_status(QStringLiteral("已停止等待：%1未发送").arg(request));
    return settled;
}

bool Hc32ParamLink::readFromModule(quint16 type, const QByteArray &payload, int minPayload, int timeoutMs,
                                   Frame *answer)
{
    clearInput();
    // The pair (type, type) is the form creditLate gives a module's info or record answer.
    const Hc32RequestLedger::Form form{type, type};
    const QByteArray frame = buildFrame(type, payload, Marker::Target);
    const QByteArray key = m_ledger->key(m_place, frame, false);
    // Another module's read that may still be answered is read out first
    // (the same module's is a copy: its answer is this one's).
    if (!readOutOthers(form, key, false, requestName(type)) && m_settle.stopped && m_settle.stopped())
        return false;
    if (!sendWhole(frame))
        return false;
    m_ledger->sent(form, key, timeoutMs);
    if (!waitForAnswer(type, minPayload, timeoutMs, true, answer))
        return false;
    m_ledger->answered(form, key);
    return true;
}

bool Hc32ParamLink::sendMainRequest(quint16 type, const QByteArray &payload)
{
    return sendByteByByte(buildFrame(type, payload, Marker::MainBoard), kMainByteGapMs);
}

bool Hc32ParamLink::sendTargetRequest(quint16 type, const QByteArray &payload)
{
    return sendWhole(buildFrame(type, payload, Marker::Target));
}

bool Hc32ParamLink::readMainInfo(int timeoutMs, MainParamInfo *info)
{
    Frame answer;
    // No ledger step and no clearing here. A frame of another type restarts the time-out.
    return sendMainRequest(MainInfo) && waitForAnswer(MainInfo, kMainInfoMinPayload, timeoutMs, false, &answer)
        && decodeMainParamInfo(answer.payload, info);
}

bool Hc32ParamLink::readMainRecord(int timeoutMs, QByteArray *record)
{
    Frame answer;
    if (!sendMainRequest(MainRecord) || !waitForAnswer(MainRecord, 0, timeoutMs, false, &answer))
        return false;
    if (record)
        *record = answer.payload;
    return true;
}

bool Hc32ParamLink::readTargetInfo(int timeoutMs, TargetParamInfo *info)
{
    Frame answer;
    return readFromModule(TargetInfo, QByteArray(), kTargetInfoMinPayload, timeoutMs, &answer)
        && decodeTargetParamInfo(answer.payload, info);
}

bool Hc32ParamLink::readTargetRecord(int targetIndex, QByteArray *record)
{
    Frame answer;
    // The module index is the single payload byte, so it is part of the frame and of the ledger
    // key.
    if (!readFromModule(TargetRecord, QByteArray(1, char(targetIndex)), 0, kTargetRecordTimeoutMs, &answer))
        return false;
    if (record)
        *record = answer.payload;
    return true;
}

Hc32ParamLink::BodyRead Hc32ParamLink::readBody(quint32 length, quint32 crc, bool target, const ChunkChecker &check,
                                                const Progress &progress, QByteArray *body)
{
    const quint16 type = target ? TargetExportChunk : MainExportChunk;
    // The output is pre-sized and zero-filled, and each chunk is written at its offset. With
    // length 2500 the requests are at 0 (1024 bytes), at 1024 (1024) and at 2048 (452).
    QByteArray out(int(length), '\0');
    for (quint32 offset = 0; offset < length; offset += kMaxChunk) {
        const auto requested = quint16(std::min<quint32>(kMaxChunk, length - offset));
        const QByteArray request = exportChunkRequest(offset, requested);
        if (!(target ? sendTargetRequest(type, request) : sendMainRequest(type, request)))
            return BodyRead::SendFailed;
        // Only the next frame counts.
        Frame answer;
        // Only the next frame is read, with no filter. A frame of another type is credited as a
        // late answer and fails the read rather than being skipped.
        if (!readFrame(kChunkAnswerTimeoutMs, false, &answer))
            return BodyRead::BadResponse;
        if (answer.type != type) {
            creditLate(answer);
            return BodyRead::BadResponse;
        }
        QByteArray data;
        switch (check(answer.payload, offset, requested, &data)) {
        case ChunkCheck::BadResponse:
            return BodyRead::BadResponse;
        case ChunkCheck::BadLength:
            return BodyRead::BadLength;
        case ChunkCheck::Ok:
            break;
        }
        out.replace(int(offset), data.size(), data);
        if (progress)
            progress(offset, quint32(data.size()));
    }
    // The CRC covers the whole assembled body. body is written only when the CRC matches. A length
    // of 0 sends nothing and checks the CRC of the empty array.
    if (crc32Update(1, out) != crc)
        return BodyRead::CrcMismatch;
    if (body)
        *body = out;
    return BodyRead::Ok;
}

Hc32ParamLink::BodyRead Hc32ParamLink::readMainBody(const MainParamInfo &info, const Progress &progress,
                                                    QByteArray *body)
{
    return readBody(info.length, info.crc, false,
                    [&info](const QByteArray &payload, quint32 offset, quint16 requested, QByteArray *data) {
                        // The main-board check also receives the information's CRC, while the
                        // module check receives only the length.
                        return checkMainChunk(payload, offset, requested, info.length, info.crc, data);
                    },
                    progress, body);
}

Hc32ParamLink::BodyRead Hc32ParamLink::readTargetBody(const TargetParamInfo &info, const Progress &progress,
                                                      QByteArray *body)
{
    return readBody(info.length, info.crc, true,
                    [&info](const QByteArray &payload, quint32 offset, quint16 requested, QByteArray *data) {
                        return checkTargetChunk(payload, offset, requested, info.length, data);
                    },
                    progress, body);
}

bool Hc32ParamLink::writeMainBody(const QByteArray &header, const QByteArray &body, const Progress &progress,
                                  ImportTimes *times)
{
    ImportTimes spent;
    QElapsedTimer phase;
    // Computed up front to compare with the CRC the board reports after DATA.
    const quint32 bodyCrc = crc32Update(1, body);
    // The times gathered so far are copied out on every exit, failing ones included, so a caller
    // sees how far the import got.
    auto finish = [&](bool ok) {
        if (times)
            *times = spent;
        return ok;
    };

    phase.start();
    const bool begun = acknowledged(false, MainImportBegin, header, false, kImportBeginAckMs);
    // Called before begun is tested, so it runs whether or not BEGIN was acknowledged.
    m_ledger->transferBegun();
    spent.begin = phase.restart();
    if (!begun)
        return finish(false);

    for (int offset = 0; offset < body.size(); offset += kMaxChunk) {
        const QByteArray data = body.mid(offset, kMaxChunk);
        // Data frames get no acknowledgement and no ledger entry. Each is sent byte by byte with
        // no gap, drained from the port, then followed by a 2 ms pause.
        if (!sendByteByByte(buildFrame(MainImportData, dataChunk(quint32(offset), data), Marker::MainBoard), 0))
            return finish(false);
        if (!VelmarixDevice::waitUntilWritten(m_port, kDataChunkWriteWaitMs, &Hc32ParamLink::keepAlive))
            return finish(failSend());
        QThread::msleep(kDataChunkPauseMs);
        if (progress)
            progress(quint32(offset), quint32(data.size()));
    }
    spent.data = phase.restart();

    ParamAck crcAck;
    const bool checked = acknowledged(false, MainImportCrc, QByteArray(), true, kImportCrcAckMs, &crcAck);
    spent.crc = phase.restart();
    if (!checked)
        return finish(false);
    // Both the length and the CRC the board received must equal those of the local body.
    if (crcAck.receivedLength != quint32(body.size()) || crcAck.crc != bodyCrc) {
        if (m_status)
            m_status(QStringLiteral("%1 RAM校验不一致").arg(hc32TargetName(0)));
        return finish(false);
    }

    const bool saved = acknowledged(false, MainImportSave, QByteArray(), true, kMainImportSaveAckMs);
    spent.save = phase.restart();
    return finish(saved);
}

bool Hc32ParamLink::writeTargetBody(const QString &targetName, const QByteArray &header, const QByteArray &body,
                                    const Progress &progress)
{
    clearInput();
    // A wrong header size fails without sending anything and without setting a status.
    if (header.size() != kTargetImportHeaderSize)
        return false;
    const bool begun = acknowledged(true, TargetImportBegin, header, false, kImportBeginAckMs);
    m_ledger->transferBegun();
    if (!begun)
        return false;
    for (int offset = 0; offset < body.size(); offset += kMaxChunk) {
        const QByteArray data = body.mid(offset, kMaxChunk);
        // Module data frames go out in 32-byte pieces, and events are served after each chunk.
        if (!sendInPieces(buildFrame(TargetImportData, dataChunk(quint32(offset), data), Marker::Target)))
            return false;
        if (progress)
            progress(quint32(offset), quint32(data.size()));
        keepAlive();
    }
    ParamAck crcAck;
    if (!acknowledged(true, TargetImportCrc, QByteArray(), true, kImportCrcAckMs, &crcAck))
        return false;
    // The board's length and CRC are logged before the comparison, so a mismatch can be read from
    // the log.
    if (m_log)
        m_log(QStringLiteral("%1 RAM校验：长度%2 CRC 0x%3")
                  .arg(targetName, QString::number(crcAck.receivedLength), upperHex(crcAck.crc)));
    if (crcAck.receivedLength != quint32(body.size()) || crcAck.crc != crc32Update(1, body)) {
        if (m_status)
            m_status(QStringLiteral("%1 RAM校验不一致").arg(targetName));
        return false;
    }
    // SAVE is sent only after the RAM check passed.
    return acknowledged(true, TargetImportSave, QByteArray(), true, kTargetImportSaveAckMs);
}

bool Hc32ParamLink::writeMainPartNumber(const QString &trimmedPartNumber)
{
    // The payload comes from partNumberPayload, and success needs an acknowledgement with status
    // 0.
    return acknowledged(false, MainPnWrite, partNumberPayload(trimmedPartNumber), false, kPnHandAckMs);
}

bool Hc32ParamLink::writeMainHandType(bool rightHand)
{
    return acknowledged(false, MainHandWrite, handTypePayload(rightHand), false, kPnHandAckMs);
}
