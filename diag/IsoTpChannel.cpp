#include "diag/IsoTpChannel.h"

#include "diag/UdsTables.h"
#include "foundation/StopWait.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QThread>

#include <cstring>
#include <utility>

using namespace Uds;

namespace {

// The probe's candidates after the requested ones.
const char *const kProbeRates[] = {"500K", "1000K", "250K", "125K"};
const quint32 kProbeTxIds[] = {0x76B, 0x76A};
const quint32 kProbeRxIds[] = {0x712};

constexpr int kReceiveIdleSleepMs = 2; // after a read that found the receive queue empty

bool openedOk(TPCANStatus status)
{
    return status == PcanBasic::ErrorOk || status == PcanBasic::ErrorCaution;
}

template <typename T>
void appendNew(QList<T> &list, const T &value)
{
    if (!list.contains(value))
        list << value;
}

// The probe's hit: an answer to 22 F0 01 of at least 7 bytes that repeats F001.
bool probeHit(const UdsTransferResult &result)
{
    return result.ok && result.response.size() >= 7 && startsWith(result.response, {0x62, 0xF0, 0x01});
}

} // namespace

QString formatCanId(quint32 id)
{
    return QStringLiteral("0x%1").arg(upperHex(id));
}

IsoTpChannel::IsoTpChannel(GdCanUpgradeLoader &loader, Log log, Stopped stopped)
    : m_loader(loader)
    , m_log(std::move(log))
    , m_stopped(std::move(stopped))
{
    // Told on this thread, inside the read or write that found it: only noted
    // here, the exchange then ends on its own.
    m_goneConnection = QObject::connect(
        &m_loader, &PcanLoaderBase::adapterGone, &m_loader,
        [this](quint16 channel, const QString &text) {
            if (m_handle && channel == m_handle && m_goneText.isEmpty())
                m_goneText = text.isEmpty() ? m_loader.errorText(PcanBasic::ErrorIllegalHardware) : text;
        },
        Qt::DirectConnection);
}

IsoTpChannel::~IsoTpChannel()
{
    QObject::disconnect(m_goneConnection);
    close();
}

// ---------------------------------------------------------------- channel

TPCANStatus IsoTpChannel::close()
{
    const quint16 handle = std::exchange(m_handle, quint16(0));
    m_goneText.clear();
    return handle ? m_loader.uninitialize(handle) : PcanBasic::ErrorOk;
}

bool IsoTpChannel::lookForGone()
{
    if (m_handle && !adapterGone()) {
        ReceivedFrame dropped;
        readRaw(&dropped);
    }
    return adapterGone();
}

void IsoTpChannel::opened(quint16 handle, BusMode mode, quint32 txId, quint32 rxId)
{
    quint32 on = PcanBasic::ParameterOn;
    m_loader.setValue(handle, PcanBasic::ParameterBusOffAutoReset, &on, sizeof on);
    m_handle = handle;
    m_mode = mode;
    m_txId = txId;
    m_rxId = rxId;
    setReceiveFilter();
    flushReceiveQueue();
}

bool IsoTpChannel::openClassic(quint16 handle, quint16 bitRateCode, quint32 txId, quint32 rxId, QString *error,
                               TPCANStatus *openStatus)
{
    close();
    const TPCANStatus status = m_loader.initialize(handle, bitRateCode);
    if (openStatus)
        *openStatus = status;
    if (!openedOk(status)) {
        *error = QStringLiteral("初始化失败：%1").arg(m_loader.errorText(status));
        return false;
    }
    m_classicCode = bitRateCode;
    m_fdTiming.clear();
    opened(handle, BusMode::Classic, txId, rxId);
    return true;
}

TPCANStatus IsoTpChannel::openFd(quint16 handle, const QString &bitTiming, quint32 txId, quint32 rxId)
{
    close();
    m_fdTiming = bitTiming;
    const TPCANStatus status = m_loader.initializeFd(handle, bitTiming);
    if (openedOk(status))
        opened(handle, BusMode::Fd, txId, rxId);
    return status;
}

void IsoTpChannel::setReceiveFilter()
{
    if (!m_handle)
        return;
    quint32 closed = PcanBasic::FilterClose;
    m_loader.setValue(m_handle, PcanBasic::ParameterMessageFilter, &closed, sizeof closed);
    const TPCANMode mode =
        (m_mode == BusMode::Fd || m_rxId > 0x7FF) ? PcanBasic::ModeExtended : PcanBasic::ModeStandard;
    const TPCANStatus status = m_loader.filterMessages(m_handle, m_rxId, m_rxId, mode);
    if (status != PcanBasic::ErrorOk) {
        quint32 open = PcanBasic::FilterOpen;
        m_loader.setValue(m_handle, PcanBasic::ParameterMessageFilter, &open, sizeof open);
        m_log(QStringLiteral("配置接收过滤器失败，已切换为全接收：%1").arg(m_loader.errorText(status)));
    }
}

bool IsoTpChannel::probeClassic(quint16 handle, const QString &rateName, quint32 txId, quint32 rxId,
                                QString *usedRate, QString *lastError)
{
    QStringList rates{rateName.trimmed().toUpper()};
    for (const char *rate : kProbeRates) {
        if (!rates.contains(QString::fromLatin1(rate), Qt::CaseInsensitive))
            rates << QString::fromLatin1(rate);
    }
    QList<quint32> txIds{txId};
    for (quint32 id : kProbeTxIds)
        appendNew(txIds, id);
    QList<quint32> rxIds{rxId};
    for (quint32 id : kProbeRxIds)
        appendNew(rxIds, id);
    *lastError = QStringLiteral("未收到 UDS 响应");
    m_log(QStringLiteral("开始探测标准 CAN UDS：优先波特率=%1，TX=%2，RX=%3")
              .arg(rates.first(), formatCanId(txId), formatCanId(rxId)));

    for (const QString &rate : rates) {
        for (quint32 tx : txIds) {
            for (quint32 rx : rxIds) {
                if (m_stopped()) {
                    close();
                    return false;
                }
                QString error;
                TPCANStatus status = PcanBasic::ErrorOk;
                if (!openClassic(handle, pcanBitRateCodeOr500K(rate), tx, rx, &error, &status)) {
                    *lastError = error;
                    m_log(QStringLiteral("探测跳过：波特率=%1，TX=%2，RX=%3，原因=%4")
                              .arg(rate, formatCanId(tx), formatCanId(rx), error));
                    // No other combination opens an adapter that is not there.
                    if (PcanLoaderBase::showsAdapterGone(status))
                        return false;
                    continue;
                }
                const QByteArray request = buildReadDidRequest(kDidAppVersion);
                UdsTransferResult result = transfer(request, kProbeTimeoutMs, true);
                if (probeHit(result) && result.unconfirmed) {
                    // Another combination's request may still draw the very
                    // same answer: asked again once those have closed.
                    m_log(QStringLiteral("探测应答待确认：波特率=%1，TX=%2，RX=%3，其他组合的请求仍可能收到同样的应答，"
                                         "待其时限结束后重新询问")
                              .arg(rate, formatCanId(tx), formatCanId(rx)));
                    if (!waitOutOthersNaming(request)) {
                        close();
                        return false;
                    }
                    result = transfer(request, kProbeTimeoutMs, true);
                    if (probeHit(result) && result.unconfirmed) {
                        result.ok = false;
                        result.errorText = QStringLiteral("无法确认应答属于本组合：%1").arg(formatHexBytes(result.response));
                    }
                }
                const bool hit = probeHit(result);
                if (hit) {
                    m_log(QStringLiteral("标准 CAN UDS 探测成功：波特率=%1，TX=%2，RX=%3")
                              .arg(rate, formatCanId(tx), formatCanId(rx)));
                    *usedRate = rate;
                    return true;
                }
                *lastError = result.ok ? QStringLiteral("响应格式无效：%1").arg(formatHexBytes(result.response))
                                       : result.errorText;
                m_log(QStringLiteral("探测未命中：波特率=%1，TX=%2，RX=%3，原因=%4")
                          .arg(rate, formatCanId(tx), formatCanId(rx), *lastError));
                if (adapterGone()) {
                    close();
                    return false;
                }
            }
        }
    }
    close();
    return false;
}

// ---------------------------------------------------------------- transport

TPCANStatus IsoTpChannel::readRaw(ReceivedFrame *frame)
{
    if (m_mode == BusMode::Fd) {
        TPCANMsgFD message;
        std::memset(&message, 0, sizeof message);
        TPCANTimestampFD stamp = 0;
        const TPCANStatus status = m_loader.readFd(m_handle, &message, &stamp);
        *frame = {message.ID, message.MSGTYPE, canFdMessageData(message)};
        return status;
    }
    TPCANMsg message;
    std::memset(&message, 0, sizeof message);
    TPCANTimestamp stamp;
    std::memset(&stamp, 0, sizeof stamp);
    const TPCANStatus status = m_loader.read(m_handle, &message, &stamp);
    *frame = {message.ID, message.MSGTYPE, classicMessageData(message)};
    return status;
}

IsoTpChannel::ReadResult IsoTpChannel::readFrame(ReceivedFrame *frame, QString *error)
{
    if (adapterGone()) {
        *error = m_goneText;
        return ReadResult::Failed;
    }
    const TPCANStatus status = readRaw(frame);
    if (status == PcanBasic::ErrorQueueReceiveEmpty)
        return ReadResult::Empty;
    if (status != PcanBasic::ErrorOk) {
        *error = adapterGone() ? m_goneText : m_loader.errorText(status);
        if (status & PcanBasic::ErrorAnyBusError)
            m_log(QStringLiteral("总线错误：%1").arg(*error));
        return ReadResult::Failed;
    }
    if (frame->type >= PcanBasic::MessageErrorFrame)
        return ReadResult::Skipped; // error and status frames
    m_log(QStringLiteral("RX ID=0x%1 DATA=%2").arg(upperHex(frame->id), formatHexBytes(frame->data)));
    return ReadResult::Data;
}

bool IsoTpChannel::waitForFrame(int timeoutMs, QByteArray *data, QString *error)
{
    if (!m_handle) {
        *error = QStringLiteral("CAN 通道未打开");
        return false;
    }
    bool received = false;
    QString failure;
    readUntil([&] { return received; }, timeoutMs,
              [&](bool timeUp) {
                  ReceivedFrame frame;
                  QString readError;
                  switch (readFrame(&frame, &readError)) {
                  case ReadResult::Data:
                      // Another node's frame is dropped (it is in the log).
                      if (frame.id == m_rxId) {
                          *data = frame.data;
                          received = true;
                      }
                      return ReadOutcome::Frame;
                  case ReadResult::Skipped:
                      return ReadOutcome::Frame; // read on at once: the queue holds more
                  case ReadResult::Empty:
                      if (!timeUp)
                          QThread::msleep(kReceiveIdleSleepMs);
                      return ReadOutcome::Nothing;
                  case ReadResult::Failed:
                      break;
                  }
                  failure = readError;
                  return ReadOutcome::End;
              },
              m_stopped);
    if (received)
        return true;
    *error = failure.isEmpty() ? QStringLiteral("等待设备响应超时") : failure;
    return false;
}

bool IsoTpChannel::writeFrame(const QByteArray &bytes, QString *error)
{
    if (!m_handle) {
        *error = QStringLiteral("CAN 通道未打开");
        return false;
    }
    if (adapterGone()) {
        *error = m_goneText;
        return false;
    }
    m_log(QStringLiteral("TX ID=0x%1 DATA=%2").arg(upperHex(m_txId), formatHexBytes(bytes)));
    TPCANStatus status = 0;
    if (m_mode == BusMode::Fd) {
        // Every id goes out as an extended CAN FD frame with bit-rate switch, 11-bit ones too.
        TPCANMsgFD message = canFdMessage(
            m_txId, PcanBasic::MessageFd | PcanBasic::MessageBitRateSwitch | PcanBasic::MessageExtended, bytes);
        status = m_loader.writeFd(m_handle, &message);
    } else {
        TPCANMsg message = classicCanMessage(m_txId, m_txId >= 0x800, bytes);
        status = m_loader.write(m_handle, &message);
    }
    if (status != PcanBasic::ErrorOk) {
        *error = m_loader.errorText(status);
        m_log(QStringLiteral("发送失败：%1").arg(*error));
        return false;
    }
    return true;
}

void IsoTpChannel::flushReceiveQueue(int maxReads)
{
    if (!m_handle || adapterGone())
        return;
    for (int i = 0; i < maxReads; ++i) {
        ReceivedFrame discarded;
        if (readRaw(&discarded) != PcanBasic::ErrorOk)
            return;
        if (discarded.id != m_rxId || discarded.type >= PcanBasic::MessageErrorFrame)
            continue;
        const QByteArray start = responseStartIn(discarded.data);
        if (!start.isEmpty() && (creditLate(start) || !othersThatCouldDraw(QByteArray(), start).isEmpty()))
            m_log(QStringLiteral("丢弃先前请求的迟到应答：%1").arg(formatHexBytes(start)));
    }
}

// ---------------------------------------------------------------- the ledger

QString IsoTpChannel::busSettings() const
{
    if (m_mode == BusMode::Fd)
        return QStringLiteral("fd ") + m_fdTiming;
    return QStringLiteral("classic %1").arg(m_classicCode, 4, 16, QLatin1Char('0'));
}

QByteArray IsoTpChannel::requestKey(const QByteArray &payload) const
{
    return busSettings().toLatin1() + " tx=" + QByteArray::number(m_txId, 16) + " rx="
           + QByteArray::number(m_rxId, 16) + ' ' + payload.toHex();
}

void IsoTpChannel::noteSent(const QByteArray &payload, int waitMs)
{
    // What the ledger has closed can draw nothing more.
    for (auto it = m_sent.begin(); it != m_sent.end();) {
        if (m_open.isOpen(it.key()))
            ++it;
        else
            it = m_sent.erase(it);
    }
    const QByteArray key = requestKey(payload);
    m_open.sent(key, waitMs);
    // A copy sent anew may draw any answer of its form again.
    m_sent.insert(key, SentRequest{payload, m_txId, m_rxId, busSettings(), QByteArray()});
}

void IsoTpChannel::noteAnswered(const QByteArray &payload, const QByteArray &answer)
{
    const QByteArray key = requestKey(payload);
    m_open.answered(key);
    const auto it = m_sent.find(key);
    if (it != m_sent.end())
        it->answer = answer;
}

bool IsoTpChannel::creditLate(const QByteArray &answer)
{
    if (answer.isEmpty())
        return false;
    const QString settings = busSettings();
    const QByteArray key = m_open.answeredFirst([&](const QByteArray &candidate) {
        const auto it = m_sent.constFind(candidate);
        return it != m_sent.cend() && it->settings == settings && it->answer.isEmpty() && couldDraw(*it, answer);
    });
    if (key.isEmpty())
        return false;
    const auto it = m_sent.find(key);
    if (it != m_sent.end())
        it->answer = answer;
    return true;
}

bool IsoTpChannel::isCopy(const SentRequest &request, const QByteArray &payload) const
{
    return request.bytes == payload && request.txId == m_txId && request.settings == busSettings();
}

bool IsoTpChannel::couldDraw(const SentRequest &request, const QByteArray &answer)
{
    if (answer.isEmpty() || request.bytes.isEmpty())
        return false;
    if (!request.answer.isEmpty()) {
        // Answered: only a repeat of its answer, as far as that answer names
        // something (a refusal its service and code, a positive answer what
        // it repeats of its request).
        const qsizetype named = qMax<qsizetype>(3, positiveAnswerStart(request.bytes).size());
        return answer.left(named) == request.answer.left(named);
    }
    if (quint8(answer[0]) == NegativeResponse)
        return answer.size() >= 2 && answer[1] == request.bytes[0];
    return responseMatch(request.bytes, answer) == ResponseMatch::Whole;
}

QList<IsoTpChannel::SentRequest> IsoTpChannel::othersThatCouldDraw(const QByteArray &payload,
                                                                    const QByteArray &answer) const
{
    QList<SentRequest> others;
    const QString settings = busSettings();
    for (auto it = m_sent.cbegin(); it != m_sent.cend(); ++it) {
        const SentRequest &request = it.value();
        if (request.settings != settings || (!payload.isEmpty() && isCopy(request, payload)))
            continue;
        if (couldDraw(request, answer) && m_open.isOpen(it.key()))
            others << request;
    }
    return others;
}

bool IsoTpChannel::waitOutOthersNaming(const QByteArray &payload)
{
    const QByteArray named = positiveAnswerStart(payload);
    const QString settings = busSettings();
    const auto openNow = [&] {
        return m_open.openMs([&](const QByteArray &key) {
            const auto it = m_sent.constFind(key);
            return it != m_sent.cend() && it->settings == settings && !isCopy(*it, payload)
                   && couldDraw(*it, named);
        });
    };
    const qint64 openMs = openNow();
    if (openMs <= 0)
        return true;
    // Nothing is sent meanwhile, so no window grows: read until the last one
    // has closed, and as long again as an answer sent at its end takes to
    // reach the queue. A late answer read meanwhile closes its request
    // (creditLate): the wait is shortened to what is still open then.
    qint64 waitMs = openMs + kArrivalMarginMs;
    m_log(QStringLiteral("先前的请求仍可能收到与本次请求相同的应答，等待其时限结束：%1 ms").arg(waitMs));
    QElapsedTimer waited;
    waited.start();
    for (qint64 leftMs = waitMs; leftMs > 0; leftMs = waitMs - waited.elapsed()) {
        if (m_stopped() || adapterGone() || !m_handle)
            return false;
        // Whatever comes in the meantime is dropped (an answer that names an
        // open request is logged as its late answer, and answers it).
        QByteArray frame;
        QString error;
        if (waitForFrame(int(qMin<qint64>(leftMs, kStopSliceMs)), &frame, &error)) {
            const QByteArray start = responseStartIn(frame);
            const bool credited = !start.isEmpty() && creditLate(start);
            m_log(credited || (!start.isEmpty() && !othersThatCouldDraw(QByteArray(), start).isEmpty())
                      ? QStringLiteral("丢弃先前请求的迟到应答：%1").arg(formatHexBytes(start))
                      : QStringLiteral("丢弃与本次请求无关的应答：%1").arg(formatHexBytes(frame)));
            if (credited)
                waitMs = qMin(waitMs, waited.elapsed() + openNow() + kArrivalMarginMs);
        } else if (error != QStringLiteral("等待设备响应超时")) {
            return false; // a failed read: the exchange meets it again
        }
    }
    return true;
}

bool IsoTpChannel::waitForFlowControl(int timeoutMs, QString *error)
{
    // The node's flow control: go on, wait for another (a bounded number of
    // times), or stop because it cannot take the request.
    for (int waits = 1;; ++waits) {
        QByteArray flow;
        QString waitError;
        if (!waitForFrame(timeoutMs, &flow, &waitError)) {
            *error = QStringLiteral("等待流控失败：%1").arg(waitError);
            return false;
        }
        const auto status = flowStatusOf(flow);
        if (!status) {
            *error = QStringLiteral("收到的流控帧无效：%1").arg(formatHexBytes(flow));
            return false;
        }
        if (*status == FlowStatus::ContinueToSend)
            return true;
        if (*status == FlowStatus::Overflow) {
            *error = QStringLiteral("设备流控报告溢出，已中止发送：%1").arg(formatHexBytes(flow));
            m_log(*error);
            return false;
        }
        if (waits >= kMaxFlowControlWaits) {
            *error = QStringLiteral("设备连续要求等待 %1 次，已中止发送").arg(waits);
            m_log(*error);
            return false;
        }
    }
}

UdsTransferResult IsoTpChannel::exchange(const QByteArray &payload, int timeoutMs, bool expectResponse)
{
    // An answer that names this request must be its own: others that could
    // draw the same answer are waited out first. A wait cut short by a
    // failed read or a gone adapter lets the exchange meet it.
    if (expectResponse && !payload.isEmpty())
        waitOutOthersNaming(payload);
    UdsTransferResult result = transfer(payload, timeoutMs, expectResponse);
    if (result.ok && result.unconfirmed) {
        // Only after a wait cut short: nothing is done on it.
        result.ok = false;
        result.errorText = QStringLiteral("无法确认应答属于本次请求：%1").arg(formatHexBytes(result.response));
        m_log(result.errorText);
    }
    // Whatever ended the exchange, an adapter found gone on the way ends the
    // batch it belongs to.
    if (adapterGone())
        result.sendRefused = true;
    return result;
}

UdsTransferResult IsoTpChannel::transfer(const QByteArray &payload, int timeoutMs, bool expectResponse)
{
    UdsTransferResult result;
    flushReceiveQueue();
    const QList<QByteArray> frames = buildIsoTpFrames(payload);
    if (frames.isEmpty()) {
        result.errorText = QStringLiteral("请求载荷为空");
        return result;
    }
    QString error;
    if (!writeFrame(frames.first(), &error)) {
        result.errorText = error;
        result.sendRefused = true;
        return result;
    }
    // From its first frame on, the node may answer it (or refuse it); a
    // request sent awaiting no answer may still draw a refusal.
    noteSent(payload, timeoutMs);
    if (frames.size() > 1) {
        if (!waitForFlowControl(timeoutMs, &error)) {
            result.errorText = error;
            return result;
        }
        for (int i = 1; i < frames.size(); ++i) {
            if (!writeFrame(frames[i], &error)) {
                result.errorText = error;
                result.sendRefused = true;
                return result;
            }
        }
    }
    if (!expectResponse) {
        result.ok = true;
        result.responseSuppressed = true;
        result.errorText = QStringLiteral("请求已发送（抑制正响应）");
        return result;
    }

    // The response's first frame is awaited until timeoutMs after the
    // request, also after a response that was not this request's was
    // dropped; each further frame of it timeoutMs after the one before. A
    // request left without its answer stays open in the ledger: an answer
    // that comes later is its own, never a later request's.
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    IsoTpResponseAssembler assembler;
    bool responseBegun = false;
    for (;;) {
        QByteArray frame;
        const int waitMs = responseBegun ? timeoutMs : int(qMax<qint64>(0, timeoutMs - sinceRequest.elapsed()));
        if (!waitForFrame(waitMs, &frame, &error)) {
            result.errorText = assembler.waitFailureText(error);
            return result;
        }
        responseBegun = true;
        IsoTpResponseAssembler::Step step = assembler.feed(frame);
        for (const QString &line : assembler.takeLogLines())
            m_log(line);
        if (step == IsoTpResponseAssembler::Step::SendFlowControl) {
            if (!writeFrame(buildFlowControlFrame(), &error)) {
                result.errorText = QStringLiteral("发送流控帧失败：%1").arg(error);
                result.sendRefused = true;
                return result;
            }
            step = assembler.finished() ? IsoTpResponseAssembler::Step::Complete
                                        : IsoTpResponseAssembler::Step::NeedMore;
        }
        if (step == IsoTpResponseAssembler::Step::Failed) {
            result.errorText = assembler.errorText();
            return result;
        }
        if (step != IsoTpResponseAssembler::Step::Complete)
            continue;
        // A response of another service, or a positive one that names another
        // open request rather than this one, is a late answer: dropped, and
        // the wait goes on.
        const QByteArray response = assembler.payload();
        const ResponseMatch match = responseMatch(payload, response);
        const bool refusal = !response.isEmpty() && quint8(response[0]) == NegativeResponse;
        const bool namesAnother = match == ResponseMatch::Service && !refusal
                                  && !othersThatCouldDraw(payload, response).isEmpty();
        if (!response.isEmpty() && (match == ResponseMatch::None || namesAnother)) {
            m_log(creditLate(response) || !othersThatCouldDraw(QByteArray(), response).isEmpty()
                      ? QStringLiteral("丢弃先前请求的迟到应答：%1").arg(formatHexBytes(response))
                      : QStringLiteral("丢弃与本次请求无关的应答：%1").arg(formatHexBytes(response)));
            assembler = IsoTpResponseAssembler();
            responseBegun = false;
            continue;
        }
        break;
    }
    const QByteArray response = assembler.payload();
    if (response.isEmpty()) {
        result.errorText = QStringLiteral("收到空 UDS 负载");
        return result;
    }
    result.response = response;
    result.serviceId = quint8(response[0]);
    const bool anotherCouldHaveDrawnIt = !othersThatCouldDraw(payload, response).isEmpty();
    if (quint8(response[0]) == NegativeResponse && response.size() >= 3) {
        const quint8 code = quint8(response[2]);
        result.errorText = negativeResponseText(quint8(response[1]), code);
        if (anotherCouldHaveDrawnIt) {
            // A refusal names only the service: another open request of it
            // may have drawn this one. The request fails, and the refusal is
            // not shown as its own.
            result.errorText = QStringLiteral("无法确认归属的负响应：%1").arg(result.errorText);
        }
        m_log(result.errorText);
        if (code == kNrcResponsePending) {
            m_log(QStringLiteral("设备答复“响应等待”(NRC 0x78)，本次请求按失败结束，不再等待后续应答"));
            // The answer it put off is still to come: its window opens anew,
            // and no later request takes that answer for its own.
            noteSent(payload, timeoutMs);
        } else if (!anotherCouldHaveDrawnIt) {
            noteAnswered(payload, response);
        }
        return result;
    }
    result.ok = true;
    // An answer of the service that repeats something else, that no other
    // open request could have drawn, is this request's answer in a wrong
    // form (the caller says so).
    if (anotherCouldHaveDrawnIt)
        result.unconfirmed = true;
    else
        noteAnswered(payload, response);
    return result;
}
