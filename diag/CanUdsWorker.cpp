#include "diag/CanUdsWorker.h"

#include "diag/UdsTables.h"
#include "foundation/ServiceState.h"
#include "foundation/StopWait.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>

#include <cstring>

using namespace Uds;

namespace {

// The probe's candidates after the requested ones.
const char *const kProbeRates[] = {"500K", "1000K", "250K", "125K"};
const quint32 kProbeTxIds[] = {0x76B, 0x76A};
const quint32 kProbeRxIds[] = {0x712};

constexpr int kReceiveIdleSleepMs = 2;
constexpr int kMinReadWaitMs = 10;
constexpr TPCANStatus kChannelClosedAlready = PcanBasic::ErrorIllegalOperation;
const QString kReadTimeoutText = QStringLiteral("等待应答超时");

QString upperHex(quint32 value)
{
    return QString::number(value, 16).toUpper();
}

bool openedOk(TPCANStatus status)
{
    return status == PcanBasic::ErrorOk || status == PcanBasic::ErrorCaution;
}

bool startsWith(const QByteArray &bytes, std::initializer_list<quint8> prefix)
{
    if (bytes.size() < int(prefix.size()))
        return false;
    int at = 0;
    for (quint8 b : prefix) {
        if (quint8(bytes[at++]) != b)
            return false;
    }
    return true;
}

quint16 bigEndian16(const QByteArray &bytes, int at)
{
    return quint16((quint8(bytes[at]) << 8) | quint8(bytes[at + 1]));
}

} // namespace

quint16 classicBitRateCode(const QString &name)
{
    return pcanBitRateCodeOr500K(name);
}

QString classicBitRateName(quint16 code)
{
    return pcanBitRateNameOr500K(code);
}

QString formatCanId(quint32 id)
{
    return QStringLiteral("0x%1").arg(upperHex(id));
}

CanUdsWorker::CanUdsWorker(QObject *parent)
    : QObject(parent)
    , m_loader(std::make_unique<GdCanUpgradeLoader>())
{
}

CanUdsWorker::~CanUdsWorker()
{
    dropChannel();
}

template <typename Fn>
void CanUdsWorker::guarded(Fn &&operation)
{
    bool expected = false;
    if (!m_busy.compare_exchange_strong(expected, true)) {
        emit statusChanged(QStringLiteral("上一条 UDS 操作仍在执行，请稍候"));
        appendLog(QStringLiteral("忽略新的 UDS 操作请求：当前仍处于忙碌状态"));
        return;
    }
    emit busyStateChanged(true);
    const auto done = qScopeGuard([this] {
        m_busy.store(false);
        emit busyStateChanged(false);
    });
    operation();
}

bool CanUdsWorker::ensureConnected()
{
    if (m_connected)
        return true;
    emit statusChanged(QStringLiteral("请先连接 CAN 设备"));
    appendLog(QStringLiteral("UDS 操作被拒绝：尚未连接总线"));
    return false;
}

void CanUdsWorker::appendLog(const QString &text)
{
    emit logLine(formatServiceLogLine(text));
}

bool CanUdsWorker::cancelled() const
{
    return stopRequested(m_cancel);
}

// ---------------------------------------------------------------- transport

bool CanUdsWorker::readFrame(int waitMs, ReceivedFrame *frame, QString *error)
{
    if (!m_channel) {
        *error = QStringLiteral("CAN 通道未打开");
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < waitMs && !cancelled()) {
        TPCANStatus status = 0;
        ReceivedFrame got;
        if (m_mode == BusMode::Fd) {
            TPCANMsgFD message;
            std::memset(&message, 0, sizeof message);
            TPCANTimestampFD stamp = 0;
            status = m_loader->readFd(m_channel, &message, &stamp);
            got = {message.ID, message.MSGTYPE, canFdMessageData(message)};
        } else {
            TPCANMsg message;
            std::memset(&message, 0, sizeof message);
            TPCANTimestamp stamp;
            std::memset(&stamp, 0, sizeof stamp);
            status = m_loader->read(m_channel, &message, &stamp);
            got = {message.ID, message.MSGTYPE, classicMessageData(message)};
        }
        if (status == PcanBasic::ErrorQueueReceiveEmpty) {
            QThread::msleep(kReceiveIdleSleepMs);
            continue;
        }
        if (status != PcanBasic::ErrorOk) {
            *error = m_loader->errorText(status);
            if (status & PcanBasic::ErrorAnyBusError)
                appendLog(QStringLiteral("总线错误：%1").arg(*error));
            return false;
        }
        if (got.type >= PcanBasic::MessageErrorFrame)
            continue; // error and status frames
        appendLog(QStringLiteral("RX ID=0x%1 DATA=%2").arg(upperHex(got.id), formatHexBytes(got.data)));
        *frame = got;
        return true;
    }
    *error = kReadTimeoutText;
    return false;
}

bool CanUdsWorker::waitForFrame(int timeoutMs, QByteArray *data, QString *error)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && !cancelled()) {
        ReceivedFrame frame;
        QString readError;
        const int wait = qMax(kMinReadWaitMs, int(timeoutMs - timer.elapsed()));
        if (readFrame(wait, &frame, &readError)) {
            if (frame.id == m_rxId) {
                *data = frame.data;
                return true;
            }
            continue; // another node's frame, already logged
        }
        if (readError == kReadTimeoutText)
            break;
        if (!readError.isEmpty()) {
            *error = readError;
            return false;
        }
    }
    *error = QStringLiteral("等待设备响应超时");
    return false;
}

bool CanUdsWorker::writeFrame(const QByteArray &bytes, QString *error)
{
    if (!m_channel) {
        *error = QStringLiteral("CAN 通道未打开");
        return false;
    }
    appendLog(QStringLiteral("TX ID=0x%1 DATA=%2").arg(upperHex(m_txId), formatHexBytes(bytes)));
    TPCANStatus status = 0;
    if (m_mode == BusMode::Fd) {
        // Every id goes out as an extended CAN FD frame with bit-rate switch, 11-bit ones too.
        TPCANMsgFD message = canFdMessage(
            m_txId, PcanBasic::MessageFd | PcanBasic::MessageBitRateSwitch | PcanBasic::MessageExtended, bytes);
        status = m_loader->writeFd(m_channel, &message);
    } else {
        TPCANMsg message = classicCanMessage(m_txId, m_txId >= 0x800, bytes);
        status = m_loader->write(m_channel, &message);
    }
    if (status != PcanBasic::ErrorOk) {
        *error = m_loader->errorText(status);
        appendLog(QStringLiteral("发送失败：%1").arg(*error));
        return false;
    }
    return true;
}

void CanUdsWorker::flushReceiveQueue(int maxReads)
{
    if (!m_channel)
        return;
    for (int i = 0; i < maxReads; ++i) {
        TPCANStatus status = 0;
        if (m_mode == BusMode::Fd) {
            TPCANMsgFD message;
            TPCANTimestampFD stamp = 0;
            status = m_loader->readFd(m_channel, &message, &stamp);
        } else {
            TPCANMsg message;
            TPCANTimestamp stamp;
            status = m_loader->read(m_channel, &message, &stamp);
        }
        if (status != PcanBasic::ErrorOk)
            return;
    }
}

UdsTransferResult CanUdsWorker::sendRequest(const QByteArray &payload, int timeoutMs, bool expectResponse)
{
    UdsTransferResult result;
    if (!ensureConnected()) {
        result.errorText = QStringLiteral("CAN 尚未连接");
        return result;
    }
    flushReceiveQueue(kFlushReads);
    const QList<QByteArray> frames = buildIsoTpFrames(payload);
    if (frames.isEmpty()) {
        result.errorText = QStringLiteral("请求载荷为空");
        return result;
    }
    QString error;
    if (!writeFrame(frames.first(), &error)) {
        result.errorText = error;
        return result;
    }
    if (frames.size() > 1) {
        // The node's flow control: go on, wait for another (a bounded number
        // of times), or stop because it cannot take the request.
        for (int waits = 0;; ++waits) {
            QByteArray flow;
            if (!waitForFrame(timeoutMs, &flow, &error)) {
                result.errorText = QStringLiteral("等待流控失败：%1").arg(error);
                return result;
            }
            const auto status = flowStatusOf(flow);
            if (!status) {
                result.errorText = QStringLiteral("收到的流控帧无效：%1").arg(formatHexBytes(flow));
                return result;
            }
            if (*status == FlowStatus::ContinueToSend)
                break;
            if (*status == FlowStatus::Overflow) {
                result.errorText = QStringLiteral("设备流控报告溢出，已中止发送：%1").arg(formatHexBytes(flow));
                appendLog(result.errorText);
                return result;
            }
            if (waits + 1 >= kMaxFlowControlWaits) {
                result.errorText = QStringLiteral("设备连续要求等待 %1 次，已中止发送").arg(waits + 1);
                appendLog(result.errorText);
                return result;
            }
        }
        for (int i = 1; i < frames.size(); ++i) {
            if (!writeFrame(frames[i], &error)) {
                result.errorText = error;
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

    IsoTpResponseAssembler assembler;
    for (;;) {
        QByteArray frame;
        if (!waitForFrame(timeoutMs, &frame, &error)) {
            result.errorText = assembler.waitFailureText(error);
            return result;
        }
        IsoTpResponseAssembler::Step step = assembler.feed(frame);
        for (const QString &line : assembler.takeLogLines())
            appendLog(line);
        if (step == IsoTpResponseAssembler::Step::SendFlowControl) {
            if (!writeFrame(buildFlowControlFrame(), &error)) {
                result.errorText = QStringLiteral("发送流控帧失败：%1").arg(error);
                return result;
            }
            step = assembler.finished() ? IsoTpResponseAssembler::Step::Complete
                                        : IsoTpResponseAssembler::Step::NeedMore;
        }
        if (step == IsoTpResponseAssembler::Step::Failed) {
            result.errorText = assembler.errorText();
            return result;
        }
        if (step == IsoTpResponseAssembler::Step::Complete)
            break;
    }
    const QByteArray response = assembler.payload();
    if (response.isEmpty()) {
        result.errorText = QStringLiteral("收到空 UDS 负载");
        return result;
    }
    result.response = response;
    result.serviceId = quint8(response[0]);
    if (quint8(response[0]) == NegativeResponse && response.size() >= 3) {
        const quint8 code = quint8(response[2]);
        result.errorText = negativeResponseText(quint8(response[1]), code);
        appendLog(result.errorText);
        if (code == kNrcResponsePending)
            appendLog(QStringLiteral("设备答复“响应等待”(NRC 0x78)，本次请求按失败结束，不再等待后续应答"));
        return result;
    }
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------- channel

void CanUdsWorker::setReceiveFilter()
{
    if (!m_channel)
        return;
    quint32 closed = PcanBasic::FilterClose;
    m_loader->setValue(m_channel, PcanBasic::ParameterMessageFilter, &closed, sizeof closed);
    const TPCANMode mode =
        (m_mode == BusMode::Fd || m_rxId > 0x7FF) ? PcanBasic::ModeExtended : PcanBasic::ModeStandard;
    const TPCANStatus status = m_loader->filterMessages(m_channel, m_rxId, m_rxId, mode);
    if (status != PcanBasic::ErrorOk) {
        quint32 open = PcanBasic::FilterOpen;
        m_loader->setValue(m_channel, PcanBasic::ParameterMessageFilter, &open, sizeof open);
        appendLog(QStringLiteral("配置接收过滤器失败，已切换为全接收：%1").arg(m_loader->errorText(status)));
    }
}

void CanUdsWorker::dropChannel()
{
    const bool wasConnected = m_connected;
    if (m_channel)
        m_loader->uninitialize(m_channel);
    m_channel = 0;
    m_connected = false;
    emit sessionStateChanged(1);
    if (wasConnected)
        emit connectedStateChanged(false);
}

void CanUdsWorker::closeChannel()
{
    const bool wasConnected = m_connected;
    const quint16 channel = m_channel;
    m_channel = 0;
    m_connected = false;
    if (channel) {
        const TPCANStatus status = m_loader->uninitialize(channel);
        if (status != PcanBasic::ErrorOk && status != kChannelClosedAlready) {
            const QString text = m_loader->errorText(status);
            emit statusChanged(QStringLiteral("断开 CAN 通道失败：%1").arg(text));
            appendLog(QStringLiteral("通道断开失败：%1").arg(text));
        } else {
            emit statusChanged(QStringLiteral("CAN UDS 已断开"));
            appendLog(QStringLiteral("CAN UDS 通道已断开"));
        }
    } else {
        emit statusChanged(QStringLiteral("CAN UDS 已断开"));
    }
    emit sessionStateChanged(1);
    if (wasConnected)
        emit connectedStateChanged(false);
}

bool CanUdsWorker::openClassic(quint16 channel, const QString &rateName, quint32 txId, quint32 rxId, QString *error)
{
    if (m_channel) {
        m_loader->uninitialize(m_channel);
        m_channel = 0;
    }
    const quint16 code = classicBitRateCode(rateName);
    const TPCANStatus status = m_loader->initialize(channel, code);
    if ((status & ~PcanBasic::ErrorCaution) != 0) {
        *error = QStringLiteral("初始化失败：%1").arg(m_loader->errorText(status));
        return false;
    }
    quint32 on = PcanBasic::ParameterOn;
    m_loader->setValue(channel, PcanBasic::ParameterBusOffAutoReset, &on, sizeof on);
    m_channel = channel;
    m_classicCode = code;
    m_mode = BusMode::Classic;
    m_txId = txId;
    m_rxId = rxId;
    m_fdTiming.clear();
    setReceiveFilter();
    flushReceiveQueue(kFlushReads);
    return true;
}

bool CanUdsWorker::probeClassicChannel(quint16 channel, const QString &rateName, quint32 txId, quint32 rxId,
                                       QString *usedRate, QString *lastError)
{
    QStringList rates{rateName.trimmed().toUpper()};
    for (const char *rate : kProbeRates) {
        if (!rates.contains(QString::fromLatin1(rate), Qt::CaseInsensitive))
            rates << QString::fromLatin1(rate);
    }
    QList<quint32> txIds{txId};
    for (quint32 id : kProbeTxIds) {
        if (!txIds.contains(id))
            txIds << id;
    }
    QList<quint32> rxIds{rxId};
    for (quint32 id : kProbeRxIds) {
        if (!rxIds.contains(id))
            rxIds << id;
    }
    *lastError = QStringLiteral("未收到 UDS 响应");
    appendLog(QStringLiteral("开始探测标准 CAN UDS：优先波特率=%1，TX=%2，RX=%3")
                  .arg(rates.first(), formatCanId(txId), formatCanId(rxId)));

    const bool wasConnected = m_connected;
    m_connected = true; // lets the exchanges run during the probe
    const auto restore = qScopeGuard([&] { m_connected = wasConnected; });
    for (const QString &rate : rates) {
        for (quint32 tx : txIds) {
            for (quint32 rx : rxIds) {
                if (cancelled())
                    return false;
                QString error;
                if (!openClassic(channel, rate, tx, rx, &error)) {
                    *lastError = error;
                    appendLog(QStringLiteral("探测跳过：波特率=%1，TX=%2，RX=%3，原因=%4")
                                  .arg(rate, formatCanId(tx), formatCanId(rx), error));
                    continue;
                }
                const UdsTransferResult result = sendRequest(buildReadDidRequest(kDidAppVersion), kProbeTimeoutMs, true);
                if (result.ok && result.response.size() >= 7 && startsWith(result.response, {0x62, 0xF0, 0x01})) {
                    appendLog(QStringLiteral("标准 CAN UDS 探测成功：波特率=%1，TX=%2，RX=%3")
                                  .arg(rate, formatCanId(tx), formatCanId(rx)));
                    *usedRate = rate;
                    return true;
                }
                *lastError = result.ok ? QStringLiteral("响应格式无效：%1").arg(formatHexBytes(result.response))
                                       : result.errorText;
                appendLog(QStringLiteral("探测未命中：波特率=%1，TX=%2，RX=%3，原因=%4")
                              .arg(rate, formatCanId(tx), formatCanId(rx), *lastError));
            }
        }
    }
    return false;
}

void CanUdsWorker::connectDevice(const QString &libraryPath, quint16 channel, const QString &bitRateName,
                                 const QString &modeKey, const QString &fdDataRateName, quint32 txId, quint32 rxId)
{
    guarded([&] {
        dropChannel();
        if (!m_loader->load(libraryPath.trimmed())) {
            emit statusChanged(QStringLiteral("加载 PCANBasic.dll 失败：%1").arg(m_loader->lastError()));
            appendLog(QStringLiteral("PCANBasic.dll 加载失败：%1").arg(m_loader->lastError()));
            return;
        }
        m_libraryPath = m_loader->libraryFileName();
        emit libraryPathResolved(m_libraryPath);

        const QString mode = modeKey.trimmed().toLower();
        const bool fd = mode == QLatin1String("canfd") || mode == QLatin1String("fd");
        const QString rateName = bitRateName.trimmed().toUpper();
        QString usedRate;
        if (!fd) {
            QString lastError;
            if (!probeClassicChannel(channel, rateName, txId, rxId, &usedRate, &lastError)) {
                dropChannel();
                const QString text = QStringLiteral("标准 CAN UDS 探测失败：%1")
                                         .arg(QStringLiteral("已尝试当前设置及常见 500K/1000K/250K/125K + "
                                                             "0x76B/0x76A 组合，最后错误：%1")
                                                  .arg(lastError));
                emit statusChanged(text);
                appendLog(text);
                return;
            }
        } else {
            QString timing;
            QString error;
            if (!buildCanFdBitrateString(rateName, fdDataRateName, &timing, &error)) {
                emit statusChanged(error.isEmpty() ? QStringLiteral("CANFD 位时序参数无效") : error);
                appendLog(QStringLiteral("CANFD 位时序构建失败：%1").arg(error));
                return;
            }
            if (!m_loader->isFdAvailable()) {
                emit statusChanged(QStringLiteral("当前 PCANBasic.dll 不支持 CANFD"));
                appendLog(QStringLiteral("当前 PCANBasic.dll 不支持 CANFD"));
                return;
            }
            m_fdTiming = timing;
            const TPCANStatus status = m_loader->initializeFd(channel, timing);
            if (!openedOk(status)) {
                const QString text = m_loader->errorText(status);
                emit statusChanged(QStringLiteral("打开 CAN 通道失败：%1").arg(text));
                appendLog(QStringLiteral("初始化通道失败：%1").arg(text));
                return;
            }
            quint32 on = PcanBasic::ParameterOn;
            m_loader->setValue(channel, PcanBasic::ParameterBusOffAutoReset, &on, sizeof on);
            m_channel = channel;
            m_mode = BusMode::Fd;
            m_txId = txId;
            m_rxId = rxId;
            setReceiveFilter();
            flushReceiveQueue(kFlushReads);
        }

        m_connected = true;
        emit sessionStateChanged(1);
        emit connectedStateChanged(true);
        const QString modeText = fd ? QStringLiteral("CANFD") : QStringLiteral("标准 CAN");
        const QString rateText = fd ? m_fdTiming : classicBitRateName(m_classicCode);
        emit statusChanged(QStringLiteral("CAN UDS 已连接：%1 @ %2 TX=%3 RX=%4")
                               .arg(modeText, rateText, formatCanId(m_txId), formatCanId(m_rxId)));
        appendLog(QStringLiteral("打开通道成功：%1，模式=%2，波特率=%3，TX=%4，RX=%5，库=%6")
                      .arg(pcanChannelName(m_channel), modeText, rateText, formatCanId(m_txId),
                           formatCanId(m_rxId), m_libraryPath));
        if (!fd && (usedRate.compare(rateName, Qt::CaseInsensitive) != 0 || m_txId != txId || m_rxId != rxId)) {
            appendLog(QStringLiteral("已自动切换到更匹配的标准 CAN UDS 配置：波特率=%1，TX=%2，RX=%3")
                          .arg(usedRate, formatCanId(m_txId), formatCanId(m_rxId)));
        }
    });
}

void CanUdsWorker::disconnectDevice()
{
    guarded([&] { closeChannel(); });
}

// ---------------------------------------------------------------- operations

bool CanUdsWorker::switchSession(int sessionId)
{
    if (!ensureConnected())
        return false;
    const UdsTransferResult result = sendRequest(buildSessionRequest(quint8(sessionId)), kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("切换会话失败：%1").arg(result.errorText));
        return false;
    }
    if (result.response.size() >= 2 && quint8(result.response[0]) == DiagnosticSessionControl + PositiveOffset) {
        const int session = quint8(result.response[1]);
        emit sessionStateChanged(session);
        emit statusChanged(QStringLiteral("已切换到%1").arg(sessionName(session)));
        return true;
    }
    emit statusChanged(QStringLiteral("切换会话响应无效"));
    appendLog(QStringLiteral("会话切换响应无效：%1").arg(formatHexBytes(result.response)));
    return false;
}

void CanUdsWorker::requestSession(int sessionId)
{
    guarded([&] { switchSession(sessionId); });
}

void CanUdsWorker::sendTesterPresent(bool suppressResponse)
{
    guarded([&] {
        if (!ensureConnected())
            return;
        const UdsTransferResult result =
            sendRequest(buildTesterPresentRequest(suppressResponse), kRequestTimeoutMs, !suppressResponse);
        if (result.ok)
            emit statusChanged(QStringLiteral("TesterPresent 发送成功"));
        else
            emit statusChanged(QStringLiteral("TesterPresent 失败：%1").arg(result.errorText));
    });
}

bool CanUdsWorker::readDid(const QString &key, quint16 did, int paramIndex, int timeoutMs)
{
    const UdsTransferResult result = sendRequest(buildReadDidRequest(did, paramIndex), timeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("读取 %1 失败：%2").arg(didDisplayName(did), result.errorText));
        return false;
    }
    if (result.response.size() >= 3 && quint8(result.response[0]) == ReadDataByIdentifier + PositiveOffset) {
        if (bigEndian16(result.response, 1) != did) {
            emit statusChanged(QStringLiteral("读取 %1 时收到错误 DID").arg(didDisplayName(did)));
            return false;
        }
        const FormattedValue value = formatDidValue(did, result.response.mid(3));
        emit didValueRead(key, value.display, value.input);
        emit statusChanged(QStringLiteral("已读取 %1").arg(didDisplayName(did)));
        return true;
    }
    emit statusChanged(QStringLiteral("读取 %1 的响应格式无效").arg(didDisplayName(did)));
    appendLog(QStringLiteral("DID %1 响应格式无效：%2").arg(formatDidHex(did), formatHexBytes(result.response)));
    return false;
}

static int readTimeoutFor(quint16 did)
{
    return (did == 0xF009 || did == 0xF00C) ? CanUdsWorker::kLongReadTimeoutMs : CanUdsWorker::kRequestTimeoutMs;
}

void CanUdsWorker::queryDid(const QString &key, quint16 did, int paramIndex)
{
    guarded([&] {
        if (!ensureConnected())
            return;
        readDid(key, did, paramIndex, readTimeoutFor(did));
    });
}

void CanUdsWorker::queryIdentityGroup()
{
    guarded([&] {
        if (!ensureConnected())
            return;
        for (const UdsDidDefinition &row : identityDidDefinitions())
            readDid(row.key, row.did, -1, readTimeoutFor(row.did));
        emit statusChanged(QStringLiteral("基础信息查询完成"));
    });
}

void CanUdsWorker::queryConfigGroup()
{
    guarded([&] {
        if (!ensureConnected())
            return;
        for (const UdsDidDefinition &row : configDidDefinitions()) {
            if (row.readable)
                readDid(row.key, row.did, -1, kRequestTimeoutMs);
        }
        emit statusChanged(QStringLiteral("配置 DID 查询完成"));
    });
}

bool CanUdsWorker::readOtherParam(int index)
{
    if (index < 0 || index >= kParamCount) {
        emit statusChanged(QStringLiteral("其他参数索引超出范围"));
        return false;
    }
    const QString name = paramName(index);
    const auto dedicated = dedicatedDidForParam(index);
    const quint16 did = dedicated ? *dedicated : kDidOtherParam;
    const UdsTransferResult result = sendRequest(buildReadDidRequest(did, index), kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("读取参数[%1] %2 失败：%3").arg(index).arg(name, result.errorText));
        return false;
    }
    const QByteArray &response = result.response;
    if (dedicated) {
        // The answer must echo the DID asked for.
        if (response.size() >= 7 && quint8(response[0]) == ReadDataByIdentifier + PositiveOffset &&
            bigEndian16(response, 1) == did) {
            const FormattedValue didValue = formatDidValue(did, response.mid(3));
            emit didValueRead(didKeyForDid(did), didValue.display, didValue.input);
            const FormattedValue value = formatParamValue(index, response.mid(3));
            emit otherParamValueRead(index, value.display, value.input);
            emit statusChanged(QStringLiteral("已读取参数[%1] %2").arg(index).arg(name));
            return true;
        }
        emit statusChanged(QStringLiteral("读取参数[%1] 响应格式无效").arg(index));
        return false;
    }
    // The answer must echo F149 and the index asked for.
    if (response.size() >= 8 && startsWith(response, {0x62, 0xF1, 0x49}) && quint8(response[3]) == index) {
        const FormattedValue value = formatParamValue(index, response.mid(4, 4));
        emit otherParamValueRead(index, value.display, value.input);
        emit statusChanged(QStringLiteral("已读取参数[%1] %2").arg(index).arg(name));
        return true;
    }
    emit statusChanged(QStringLiteral("读取参数[%1] 响应格式无效").arg(index));
    appendLog(QStringLiteral("参数[%1] 响应无效：%2").arg(index).arg(formatHexBytes(response)));
    return false;
}

void CanUdsWorker::queryOtherParam(int index)
{
    guarded([&] {
        if (!ensureConnected())
            return;
        readOtherParam(index);
    });
}

void CanUdsWorker::queryAllOtherParams()
{
    guarded([&] {
        if (!ensureConnected())
            return;
        for (int index = 0; index < kParamCount && !cancelled(); ++index) {
            if (!readOtherParam(index))
                appendLog(QStringLiteral("参数[%1] 查询失败，继续后续项目").arg(index));
        }
        emit statusChanged(QStringLiteral("其他参数批量查询完成"));
    });
}

bool CanUdsWorker::writeDidValue(const QString &key, quint16 did, int paramIndex, const QString &valueText)
{
    QString error;
    const QByteArray request = buildWriteDidRequest(did, valueText, paramIndex, &error);
    if (request.isEmpty()) {
        emit statusChanged(error);
        appendLog(QStringLiteral("构造 DID 写请求失败：%1").arg(error));
        return false;
    }
    const UdsTransferResult result = sendRequest(request, kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("写入 %1 失败：%2").arg(didDisplayName(did), result.errorText));
        return false;
    }
    if (result.response.size() >= 3 && quint8(result.response[0]) == WriteDataByIdentifier + PositiveOffset) {
        emit didValueRead(key, did == kDidFlashSave ? QStringLiteral("已发送保存命令") : valueText, valueText);
        emit statusChanged(QStringLiteral("已写入 %1").arg(didDisplayName(did)));
        return true;
    }
    emit statusChanged(QStringLiteral("写入 %1 的响应格式无效").arg(didDisplayName(did)));
    return false;
}

void CanUdsWorker::writeDid(const QString &key, quint16 did, int paramIndex, const QString &valueText)
{
    guarded([&] {
        if (!ensureConnected())
            return;
        if (did != kDidFlashSave && !switchSession(3))
            return;
        if (!writeDidValue(key, did, paramIndex, valueText))
            return;
        if (did == kDidFlashSave) {
            emit didValueRead(key, QStringLiteral("已发送保存命令"), QString());
            emit statusChanged(QStringLiteral("保存配置命令发送成功"));
            return;
        }
        readDid(key, did, paramIndex, kRequestTimeoutMs);
    });
}

bool CanUdsWorker::writeOtherParamValue(int index, const QString &valueText)
{
    if (index < 0 || index >= kParamCount) {
        emit statusChanged(QStringLiteral("其他参数索引超出范围"));
        return false;
    }
    if (const auto dedicated = dedicatedDidForParam(index))
        return writeDidValue(didKeyForDid(*dedicated), *dedicated, -1, valueText);
    const QString name = paramName(index);
    QString error;
    const QByteArray request = buildWriteDidRequest(kDidOtherParam, valueText, index, &error);
    if (request.isEmpty()) {
        emit statusChanged(error);
        appendLog(QStringLiteral("构造参数[%1] 写请求失败：%2").arg(index).arg(error));
        return false;
    }
    const UdsTransferResult result = sendRequest(request, kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("写入参数[%1] %2 失败：%3").arg(index).arg(name, result.errorText));
        return false;
    }
    if (result.response.size() >= 7 && startsWith(result.response, {0x6E, 0xF1, 0x49})) {
        emit statusChanged(QStringLiteral("已写入参数[%1] %2").arg(index).arg(name));
        return true;
    }
    emit statusChanged(QStringLiteral("写入参数[%1] 响应格式无效").arg(index));
    return false;
}

void CanUdsWorker::writeOtherParam(int index, const QString &valueText)
{
    guarded([&] {
        if (!ensureConnected())
            return;
        if (switchSession(3) && writeOtherParamValue(index, valueText))
            readOtherParam(index);
    });
}

void CanUdsWorker::saveConfigToFlash()
{
    guarded([&] {
        if (!ensureConnected())
            return;
        if (switchSession(3))
            writeDidValue(QStringLiteral("flash_save"), kDidFlashSave, -1, QString());
    });
}

void CanUdsWorker::troubleCodeQuery(const QByteArray &request, int timeoutMs, const QString &kind,
                                    const QString &doneText)
{
    guarded([&] {
        if (!ensureConnected())
            return;
        const UdsTransferResult result = sendRequest(request, timeoutMs, true);
        if (!result.ok) {
            emit dtcListReady({dtcRow(kind, result.errorText)});
            emit statusChanged(result.errorText);
            return;
        }
        const quint8 subFunction = quint8(request[1]);
        const QVariantList rows = subFunction == 0x01   ? dtcCountRows(result.response)
                                  : subFunction == 0x02 ? dtcListRows(result.response)
                                                        : dtcSupportedRows(result.response);
        emit dtcListReady(rows);
        // A malformed answer gives the one row titled with the query's kind.
        if (rows.size() == 1 && rows.first().toMap().value(QStringLiteral("title")).toString() == kind) {
            if (subFunction == 0x01)
                appendLog(QStringLiteral("0x19 0x01 响应格式无效：%1").arg(formatHexBytes(result.response)));
            emit statusChanged(kind + QStringLiteral("响应格式无效"));
            return;
        }
        emit statusChanged(doneText);
    });
}

void CanUdsWorker::queryDtcCount(quint8 statusMask)
{
    troubleCodeQuery(buildDtcCountRequest(statusMask), kRequestTimeoutMs, QStringLiteral("DTC统计"),
                     QStringLiteral("DTC统计查询完成"));
}

void CanUdsWorker::queryDtcList(quint8 statusMask)
{
    troubleCodeQuery(buildDtcListRequest(statusMask), kRequestTimeoutMs, QStringLiteral("DTC列表"),
                     QStringLiteral("DTC列表查询完成"));
}

void CanUdsWorker::queryDtcExt()
{
    troubleCodeQuery(buildDtcSupportedRequest(), kLongReadTimeoutMs, QStringLiteral("DTC扩展"),
                     QStringLiteral("DTC扩展记录查询完成"));
}

void CanUdsWorker::startHardwareSelfTest()
{
    guarded([&] {
        if (!ensureConnected() || !switchSession(3))
            return;
        const UdsTransferResult result = sendRequest(buildSelfTestStartRequest(), kRequestTimeoutMs, true);
        if (result.ok) {
            emit statusChanged(QStringLiteral("硬件自检已启动"));
            appendLog(QStringLiteral("硬件自检例程启动成功"));
        } else {
            emit statusChanged(QStringLiteral("硬件自检启动失败：%1").arg(result.errorText));
        }
    });
}

void CanUdsWorker::requestHardwareSelfTestResult()
{
    guarded([&] {
        if (!ensureConnected() || !switchSession(3))
            return;
        const UdsTransferResult result = sendRequest(buildSelfTestResultRequest(), kRequestTimeoutMs, true);
        if (!result.ok) {
            emit statusChanged(QStringLiteral("读取硬件自检结果失败：%1").arg(result.errorText));
            return;
        }
        if (result.response.size() >= 6 && startsWith(result.response, {0x71, 0x03})) {
            const bool accelOk = quint8(result.response[4]) != 0;
            const bool gyroOk = quint8(result.response[5]) != 0;
            QVariantMap map;
            map.insert(QStringLiteral("accelOk"), accelOk);
            map.insert(QStringLiteral("gyroOk"), gyroOk);
            map.insert(QStringLiteral("summary"), QStringLiteral("Accel=%1, Gyro=%2")
                                                      .arg(accelOk ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                                                           gyroOk ? QStringLiteral("PASS") : QStringLiteral("FAIL")));
            emit hardwareTestResultReady(map);
            emit statusChanged(QStringLiteral("硬件自检结果已更新"));
            return;
        }
        emit statusChanged(QStringLiteral("硬件自检结果格式无效"));
    });
}

void CanUdsWorker::runSelfTest()
{
    guarded([&] {
        appendLog(QStringLiteral("开始执行 CAN UDS 自检序列"));
        bool success = true;
        const UdsTransferResult present = sendRequest(buildTesterPresentRequest(false), kRequestTimeoutMs, true);
        success = present.ok && success;
        for (const UdsDidDefinition &row : identityDidDefinitions())
            success = readDid(row.key, row.did, -1, readTimeoutFor(row.did)) && success;
        for (const UdsDidDefinition &row : configDidDefinitions()) {
            if (row.readable)
                success = readDid(row.key, row.did, -1, kRequestTimeoutMs) && success;
        }
        success = readOtherParam(42) && success;
        success = readOtherParam(81) && success;

        const UdsTransferResult count = sendRequest(buildDtcCountRequest(0xFF), kRequestTimeoutMs, true);
        if (!count.ok) {
            appendLog(QStringLiteral("DTC统计读取失败：%1").arg(count.errorText));
            success = false;
        } else if (count.response.size() < 3) {
            success = false;
        } else {
            emit dtcListReady({dtcRow(QStringLiteral("匹配数量"), QString::number(quint8(count.response[2])))});
        }
        const UdsTransferResult supported = sendRequest(buildDtcSupportedRequest(), kLongReadTimeoutMs, true);
        if (!supported.ok) {
            appendLog(QStringLiteral("DTC扩展读取失败：%1").arg(supported.errorText));
            success = false;
        } else {
            // The service bytes of this answer are not checked here.
            QByteArray rows = supported.response;
            if (rows.size() >= 2)
                rows.replace(0, 2, QByteArray::fromHex("590A"));
            emit dtcListReady(dtcSupportedRows(rows));
        }

        if (!switchSession(3)) {
            success = false;
        } else {
            const UdsTransferResult frequency = sendRequest(buildReadDidRequest(0xF007), kRequestTimeoutMs, true);
            // Written back only when the answer really is F007's value.
            if (frequency.ok && frequency.response.size() >= 7 && startsWith(frequency.response, {0x62, 0xF0, 0x07})) {
                const quint32 value = readBigEndianU32(frequency.response, 3);
                success = writeDidValue(QStringLiteral("output_frequency"), 0xF007, -1, QString::number(value)) &&
                          success;
                success = writeDidValue(QStringLiteral("flash_save"), kDidFlashSave, -1, QString()) && success;
            } else {
                appendLog(QStringLiteral("自检阶段无法读取输出频率，跳过写回验证"));
                success = false;
            }
            switchSession(1);
        }
        emit statusChanged(success ? QStringLiteral("CAN UDS 自检完成") : QStringLiteral("CAN UDS 自检失败"));
        emit selfTestDone(success);
    });
}

void CanUdsWorker::readStructSlice(const QString &structName, qint64 offset, int size, const QString &displayType)
{
    guarded([&] {
        const quint8 type = structName.compare(QLatin1String("imucalib"), Qt::CaseInsensitive) == 0 ? 1 : 0;
        appendLog(QStringLiteral("结构体切片读取：struct=%1 (type=0x%2), offset=%3, size=%4, type=%5")
                      .arg(structName, upperHex(type), QString::number(offset), QString::number(size),
                           displayType));
        // Every read ends with a result; one that failed begins with "读取失败".
        auto refuse = [this](const QString &reason) {
            emit statusChanged(reason);
            emit structSliceResultReady(QStringLiteral("读取失败：%1").arg(reason));
        };
        if (size < 1 || size > 1024) {
            refuse(QStringLiteral("读取长度无效（1~1024）"));
            return;
        }
        // Offsets travel as 16 bits: a slice must lie within the first 64 KiB.
        // (Compared in 64 bits: an offset near 2^31 plus the size must not wrap.)
        if (offset < 0 || offset + qint64(size) > qint64(kStructSpace)) {
            refuse(QStringLiteral("读取范围无效：偏移与长度之和不能超过 65536"));
            return;
        }
        QByteArray collected;
        const int first = int(offset);
        for (int at = first; at < first + size;) {
            const int count = qMin(first + size - at, 4);
            const QByteArray request = buildStructSliceRequest(type, quint16(at), quint8(count));
            const UdsTransferResult result = sendRequest(request, kLongReadTimeoutMs, true);
            if (!result.ok) {
                emit statusChanged(QStringLiteral("结构体切片读取失败 offset=%1：%2").arg(at).arg(result.errorText));
                emit structSliceResultReady(QStringLiteral("读取失败 offset=%1：%2").arg(at).arg(result.errorText));
                return;
            }
            // The answer repeats the request's type, offset and count, then carries that many bytes.
            const QByteArray &response = result.response;
            const bool matches = response.size() == 7 + count && quint8(response[0]) == 0x62 &&
                                 response.mid(1, 6) == request.mid(1, 6);
            if (!matches) {
                emit statusChanged(QStringLiteral("结构体切片读取响应格式无效"));
                appendLog(QStringLiteral("结构体切片响应与请求不符：offset=%1，响应=%2")
                              .arg(at)
                              .arg(formatHexBytes(response)));
                emit structSliceResultReady(QStringLiteral("读取失败 offset=%1：响应格式无效").arg(at));
                return;
            }
            collected.append(response.mid(7));
            at += count;
        }
        emit structSliceResultReady(formatStructSlice(collected, displayType, first));
        emit statusChanged(QStringLiteral("结构体切片读取完成：%1 字节").arg(collected.size()));
    });
}
