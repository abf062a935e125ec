/*
 * Carries out UDS diagnosis over one PCAN channel, one operation at a time, and reports everything
 * through signals rather than return values. Each public operation runs inside guarded, which sets
 * the atomic busy flag, announces it, and clears it however the operation returns. connectDevice
 * loads the PCAN library, probes or opens the channel and sets m_connected. Every later request
 * goes through sendRequest, which refuses while unconnected and closes the channel when the
 * exchange finds the adapter gone. Results leave as status texts, log lines, DID and parameter
 * values, trouble-code rows, self-test results and structure slices.
 */
#include "diag/CanUdsWorker.h"

#include "diag/UdsTables.h"
#include "foundation/ServiceState.h"
#include "foundation/StopWait.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"

#include <QScopeGuard>

using namespace Uds;

namespace {

// closeChannel does not report a close that returns this status as a failure: like ErrorOk, it is
// taken as a channel already shut.
constexpr TPCANStatus kChannelClosedAlready = PcanBasic::ErrorIllegalOperation;

// Reads the high byte from at and the low byte from at + 1. Callers check the size first: an
// answer 62 F1 90 … read at 1 gives 0xF190.
quint16 bigEndian16(const QByteArray &bytes, int at)
{
    return quint16((quint8(bytes[at]) << 8) | quint8(bytes[at + 1]));
}

// A positive answer that repeats what the request asked (its sub-function or routine).
bool namesItsRequest(const QByteArray &request, const UdsTransferResult &result)
{
    // A failed exchange never counts, whatever bytes it holds. A suppressed answer is not handled
    // here, so sendTesterPresent tests responseSuppressed itself.
    return result.ok && responseMatch(request, result.response) == ResponseMatch::Whole;
}

// Why an exchange did not bring its request's answer: its failure, or an
// answer of the right service that repeats something else.
QString failureText(const UdsTransferResult &result)
{
    // Meant for results that namesItsRequest refused. An ok result is shown by its bytes in hex,
    // so the status shows what came back instead of the expected answer.
    return result.ok ? QStringLiteral("响应格式无效：%1").arg(formatHexBytes(result.response)) : result.errorText;
}

} // namespace

// The channel takes the loader by reference, so m_loader must be built first; members are built in
// declaration order. The channel's log lines go out through appendLog, and it is given cancelled()
// as its stop check.
CanUdsWorker::CanUdsWorker(QObject *parent)
    : QObject(parent)
    , m_loader(std::make_unique<GdCanUpgradeLoader>())
    , m_channel(
          *m_loader, [this](const QString &text) { appendLog(text); }, [this] { return cancelled(); })
{
}

CanUdsWorker::~CanUdsWorker()
{
    // Closes without a status text. A worker that is still connected reports session 1 and
    // connected false on its way out.
    dropChannel();
}

// Runs one operation while holding the busy flag. The compare-exchange lets only one operation in;
// a second one that arrives while the flag is set is refused with a status and a log line and
// never runs. The scope guard clears the flag and reports busy false on every way out of the
// operation, early returns included. Each accepted operation therefore sends busy true and busy
// false as a pair.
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

// Guarded operations that talk to the node call this first. The self-test sequence and the
// structure read instead rely on sendRequest calling it for each exchange.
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
    // Each line gets the service-log format here, before it goes out as logLine.
    emit logLine(formatServiceLogLine(text));
}

bool CanUdsWorker::cancelled() const
{
    // Handed to the channel as its stop check at construction. queryAllOtherParams also tests it
    // before each index.
    return stopRequested(m_cancel);
}

// Every exchange passes through here. m_sendRefused is reset first so that it describes only this
// exchange. While unconnected nothing is sent, and the result carries only the error text;
// ensureConnected has already set the status by then.
UdsTransferResult CanUdsWorker::sendRequest(const QByteArray &payload, int timeoutMs, bool expectResponse)
{
    m_sendRefused = false;
    if (!ensureConnected()) {
        UdsTransferResult refused;
        refused.errorText = QStringLiteral("CAN 尚未连接");
        return refused;
    }
    const UdsTransferResult result = m_channel.exchange(payload, timeoutMs, expectResponse);
    // Copied from the result so that the worker still knows, after this call returns, whether the
    // adapter refused the send.
    m_sendRefused = result.sendRefused;
    // The operation's own failure then names the adapter's text.
    if (m_channel.adapterGone())
        takeAdapterGone(false);
    return result;
}

// Posted by the service's timer while the service sees the worker connected and idle. Both
// conditions are checked again here because the call may have waited in the queue behind a
// disconnect or an operation. It is not guarded, so it never reports busy.
void CanUdsWorker::lookForGone()
{
    if (m_connected && !m_busy.load() && m_channel.lookForGone())
        takeAdapterGone(true);
}

// Shared by the idle look (reportStatus true) and by an exchange that found the adapter gone
// (false, because that operation reports its own failure). The adapter text and the channel name
// are taken before the close. connectedStateChanged(false) goes out only if the worker was
// connected. adapterGone always goes out, and it makes the service scan the channels again before
// the next connect.
void CanUdsWorker::takeAdapterGone(bool reportStatus)
{
    const QString adapterText = m_channel.adapterGoneText();
    const QString text = QStringLiteral("设备已断开：%1").arg(adapterText);
    const QString channel = pcanChannelName(m_channel.handle());
    const bool wasConnected = m_connected;
    m_channel.close();
    m_connected = false;
    appendLog(QStringLiteral("%1，已关闭通道 %2").arg(text, channel));
    if (reportStatus)
        emit statusChanged(text);
    emit sessionStateChanged(1);
    if (wasConnected)
        emit connectedStateChanged(false);
    emit adapterGone(adapterText);
}

// ---------------------------------------------------------------- channel

void CanUdsWorker::dropChannel()
{
    // Closes with no status or log, because the caller says what happened. It is used before each
    // connect, after a failed probe and by the destructor. The session falls back to 1 either way.
    const bool wasConnected = m_connected;
    m_channel.close();
    m_connected = false;
    emit sessionStateChanged(1);
    if (wasConnected)
        emit connectedStateChanged(false);
}

// The user's disconnect. Only a channel that was open can report a failed close, and
// kChannelClosedAlready counts as closed. Otherwise the status reads disconnected even when
// nothing was open, and the log line is written only for a channel that was open.
void CanUdsWorker::closeChannel()
{
    const bool wasConnected = m_connected;
    const bool wasOpen = m_channel.isOpen();
    const TPCANStatus status = m_channel.close();
    m_connected = false;
    if (wasOpen && status != PcanBasic::ErrorOk && status != kChannelClosedAlready) {
        const QString text = m_loader->errorText(status);
        emit statusChanged(QStringLiteral("断开 CAN 通道失败：%1").arg(text));
        appendLog(QStringLiteral("通道断开失败：%1").arg(text));
    } else {
        emit statusChanged(QStringLiteral("CAN UDS 已断开"));
        if (wasOpen)
            appendLog(QStringLiteral("CAN UDS 通道已断开"));
    }
    emit sessionStateChanged(1);
    if (wasConnected)
        emit connectedStateChanged(false);
}

// Always drops any channel held first, so a reconnect with other settings never keeps the old
// channel. The library is loaded again from the given path, and its resolved file name is sent
// back for the service to keep.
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

        // Any mode other than canfd or fd is taken as classic. The service refuses other keys
        // before posting.
        const QString mode = modeKey.trimmed().toLower();
        const bool fd = mode == QLatin1String("canfd") || mode == QLatin1String("fd");
        // The upper-cased name is what the probe and the timing builder receive. The switch check
        // below also compares without case.
        const QString rateName = bitRateName.trimmed().toUpper();
        QString usedRate;
        if (!fd) {
            QString lastError;
            // On success the channel is open at the rate and identifiers that answered, which can
            // differ from those asked; usedRate receives the name of that rate.
            if (!m_channel.probeClassic(channel, rateName, txId, rxId, &usedRate, &lastError)) {
                // Dropped silently so that no channel stays held after a failed probe. The status
                // below lists the combinations that were tried.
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
            // The timing string is built before the library is asked about CAN FD, so a bad rate
            // pair is reported even with a library that lacks FD.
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
            const TPCANStatus status = m_channel.openFd(channel, timing, txId, rxId);
            // Judged by whether the channel is open, not by the status, which only supplies the
            // error text.
            if (!m_channel.isOpen()) {
                const QString text = m_loader->errorText(status);
                emit statusChanged(QStringLiteral("打开 CAN 通道失败：%1").arg(text));
                appendLog(QStringLiteral("初始化通道失败：%1").arg(text));
                return;
            }
        }

        // m_connected is set only here, after a channel is open. Only a classic connection then
        // reports its settings, which the service holds so the page shows the rate and identifiers
        // that actually answered.
        m_connected = true;
        if (!fd)
            emit classicSettingsUsed(usedRate, m_channel.txId(), m_channel.rxId());
        emit sessionStateChanged(1);
        emit connectedStateChanged(true);
        const QString modeText = fd ? QStringLiteral("CANFD") : QStringLiteral("标准 CAN");
        const QString rateText = fd ? m_channel.fdBitTiming() : pcanBitRateNameOr500K(m_channel.classicBitRateCode());
        const QString tx = formatCanId(m_channel.txId());
        const QString rx = formatCanId(m_channel.rxId());
        emit statusChanged(QStringLiteral("CAN UDS 已连接：%1 @ %2 TX=%3 RX=%4").arg(modeText, rateText, tx, rx));
        appendLog(QStringLiteral("打开通道成功：%1，模式=%2，波特率=%3，TX=%4，RX=%5，库=%6")
                      .arg(pcanChannelName(m_channel.handle()), modeText, rateText, tx, rx, m_libraryPath));
        // Compared without case, so 500k asked and 500K used is not a switch. An FD connection
        // never logs a switch.
        const bool switched = usedRate.compare(rateName, Qt::CaseInsensitive) != 0 || m_channel.txId() != txId
                              || m_channel.rxId() != rxId;
        if (!fd && switched)
            appendLog(QStringLiteral("已自动切换到更匹配的标准 CAN UDS 配置：波特率=%1，TX=%2，RX=%3").arg(usedRate, tx, rx));
    });
}

void CanUdsWorker::disconnectDevice()
{
    // Guarded like any other operation, so it runs after whatever was posted before it.
    guarded([&] { closeChannel(); });
}

// ---------------------------------------------------------------- operations

bool CanUdsWorker::switchSession(int sessionId)
{
    // Not guarded, because it is called inside operations that already hold the busy flag, and by
    // requestSession. The session byte is sent as quint8(sessionId), so 259 would ask for session
    // 3 and accept an answer naming 3.
    if (!ensureConnected())
        return false;
    const UdsTransferResult result = sendRequest(buildSessionRequest(quint8(sessionId)), kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("切换会话失败：%1").arg(result.errorText));
        return false;
    }
    // The answer must repeat the session asked for.
    if (result.response.size() >= 2 && quint8(result.response[0]) == DiagnosticSessionControl + PositiveOffset
        && quint8(result.response[1]) == quint8(sessionId)) {
        // Only this path moves the reported session. A failed or mismatched answer leaves it where
        // it was.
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
        // With suppressResponse the exchange expects no answer, and success rests on
        // responseSuppressed. Without it, the answer must repeat the sub-function.
        const QByteArray request = buildTesterPresentRequest(suppressResponse);
        const UdsTransferResult result = sendRequest(request, kRequestTimeoutMs, !suppressResponse);
        // An answer counts only where it repeats the sub-function asked.
        if (result.ok && (result.responseSuppressed || namesItsRequest(request, result)))
            emit statusChanged(QStringLiteral("TesterPresent 发送成功"));
        else
            emit statusChanged(QStringLiteral("TesterPresent 失败：%1").arg(failureText(result)));
    });
}

// Shared by single reads, group reads, the read-back after a write, and the self-test. The answer
// needs at least the service byte and two DID bytes, and those must name the DID asked. Everything
// from byte 3 on is the value given to formatDidValue. The key, not the DID, goes out with the
// value, so the service can update the row of that key in both of its item lists.
bool CanUdsWorker::readDid(const QString &key, quint16 did, int paramIndex, int timeoutMs)
{
    const UdsTransferResult result = sendRequest(buildReadDidRequest(did, paramIndex), timeoutMs, true);
    if (!result.ok) {
        emit statusChanged(QStringLiteral("读取 %1 失败：%2").arg(didDisplayName(did), result.errorText));
        return false;
    }
    if (result.response.size() >= 3 && quint8(result.response[0]) == ReadDataByIdentifier + PositiveOffset) {
        if (bigEndian16(result.response, 1) != did) {
            // A reply naming another DID is refused without a log line, and the status names the
            // DID that was asked for.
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
    // These two DIDs get the longer kLongReadTimeoutMs; every other read waits kRequestTimeoutMs.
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
        // A failed read moves on to the next DID unless batchEnds says otherwise. The final status
        // then says done even when some reads failed, replacing their own status texts.
        for (const UdsDidDefinition &row : identityDidDefinitions()) {
            if (!readDid(row.key, row.did, -1, readTimeoutFor(row.did)) && batchEnds()) {
                appendLog(QStringLiteral("基础信息查询中止"));
                return; // the failed read's status stands
            }
        }
        emit statusChanged(QStringLiteral("基础信息查询完成"));
    });
}

void CanUdsWorker::queryConfigGroup()
{
    guarded([&] {
        if (!ensureConnected())
            return;
        for (const UdsDidDefinition &row : configDidDefinitions()) {
            // Rows that cannot be read are skipped. These reads always use kRequestTimeoutMs, even
            // for a DID that readTimeoutFor would give the long timeout.
            if (row.readable && !readDid(row.key, row.did, -1, kRequestTimeoutMs) && batchEnds()) {
                appendLog(QStringLiteral("配置 DID 查询中止"));
                return; // the failed read's status stands
            }
        }
        emit statusChanged(QStringLiteral("配置 DID 查询完成"));
    });
}

// Refused before any frame when paramIndexRefusal objects. A parameter with a dedicated DID is
// read through that DID, and its value is reported twice: as the DID's row (didValueRead with the
// DID's key) and as the parameter. The other parameters go through kDidOtherParam with the index
// in the request.
bool CanUdsWorker::readOtherParam(int index)
{
    if (const QString refusal = paramIndexRefusal(index); !refusal.isEmpty()) {
        emit statusChanged(refusal);
        return false;
    }
    const QString name = paramName(index);
    const auto dedicated = dedicatedDidForParam(index);
    const quint16 did = dedicated ? *dedicated : kDidOtherParam;
    const UdsTransferResult result = sendRequest(buildReadDidRequest(did, index), kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(
            QStringLiteral("读取参数[%1] %2 失败：%3").arg(QString::number(index), name, result.errorText));
        return false;
    }
    const QByteArray &response = result.response;
    if (dedicated) {
        // The answer must echo the DID asked for.
        if (response.size() >= 7 && quint8(response[0]) == ReadDataByIdentifier + PositiveOffset &&
            bigEndian16(response, 1) == did) {
            // Bytes from 3 on (at least 4 of them, by the size check) are the value, formatted
            // once as the DID and once as the parameter.
            const FormattedValue didValue = formatDidValue(did, response.mid(3));
            emit didValueRead(didKeyForDid(did), didValue.display, didValue.input);
            const FormattedValue value = formatParamValue(index, response.mid(3));
            emit otherParamValueRead(index, value.display, value.input);
            emit statusChanged(QStringLiteral("已读取参数[%1] %2").arg(QString::number(index), name));
            return true;
        }
        // Not logged here, unlike the generic path below, which logs the bytes.
        emit statusChanged(QStringLiteral("读取参数[%1] 响应格式无效").arg(index));
        return false;
    }
    // The answer must echo F149 and the index asked for.
    if (response.size() >= 8 && startsWith(response, {0x62, 0xF1, 0x49}) && quint8(response[3]) == index) {
        const FormattedValue value = formatParamValue(index, response.mid(4, 4));
        emit otherParamValueRead(index, value.display, value.input);
        emit statusChanged(QStringLiteral("已读取参数[%1] %2").arg(QString::number(index), name));
        return true;
    }
    emit statusChanged(QStringLiteral("读取参数[%1] 响应格式无效").arg(index));
    appendLog(QStringLiteral("参数[%1] 响应无效：%2").arg(QString::number(index), formatHexBytes(response)));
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
        // A cancel stops the loop quietly, and the completion status is still sent. A failed read
        // is logged and the loop continues unless batchEnds says otherwise.
        for (int index = 0; index < kParamCount && !cancelled(); ++index) {
            if (readOtherParam(index))
                continue;
            if (batchEnds()) {
                appendLog(QStringLiteral("参数[%1] 查询失败，其他参数批量查询中止").arg(index));
                return; // the failed read's status stands
            }
            appendLog(QStringLiteral("参数[%1] 查询失败，继续后续项目").arg(index));
        }
        emit statusChanged(QStringLiteral("其他参数批量查询完成"));
    });
}

// Builds, sends and checks one write, with no session change; callers switch to session 3 first
// where needed. On success the written text goes out as both value and suggested input, or a fixed
// "sent" text as the value for the flash-save DID. The row therefore shows the write before any
// read-back.
bool CanUdsWorker::writeDidValue(const QString &key, quint16 did, int paramIndex, const QString &valueText)
{
    QString error;
    const QByteArray request = buildWriteDidRequest(did, valueText, paramIndex, &error);
    // An empty request means building failed, and error says why.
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
    // The answer must repeat the DID written (a late answer to another write is none).
    if (result.response.size() >= 3 && quint8(result.response[0]) == WriteDataByIdentifier + PositiveOffset
        && bigEndian16(result.response, 1) == did) {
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
        // The value is judged before the node hears anything, the session
        // request included.
        if (const QString refusal = writeRefusal(did, valueText, paramIndex); !refusal.isEmpty()) {
            emit statusChanged(refusal);
            appendLog(QStringLiteral("构造 DID 写请求失败：%1").arg(refusal));
            return;
        }
        // The flash-save DID is written in the current session. Every other DID needs session 3,
        // and the write stops when that session cannot be entered.
        if (did != kDidFlashSave && !switchSession(3))
            return;
        if (!writeDidValue(key, did, paramIndex, valueText))
            return;
        if (did == kDidFlashSave) {
            // Sent again with an empty suggested input. The service ignores an empty input, so the
            // field keeps what writeDidValue put there.
            emit didValueRead(key, QStringLiteral("已发送保存命令"), QString());
            emit statusChanged(QStringLiteral("保存配置命令发送成功"));
            return;
        }
        // Read back so the row ends with the value the node now holds, not only the text that was
        // written.
        readDid(key, did, paramIndex, kRequestTimeoutMs);
    });
}

// A parameter with a dedicated DID is written through that DID under the DID's key, with
// paramIndex -1. The rest go through kDidOtherParam with the index in the request. Unlike
// writeDidValue's own path, the generic path reports no value; writeOtherParam's read-back does
// that.
bool CanUdsWorker::writeOtherParamValue(int index, const QString &valueText)
{
    if (const QString refusal = paramIndexRefusal(index); !refusal.isEmpty()) {
        emit statusChanged(refusal);
        return false;
    }
    if (const auto dedicated = dedicatedDidForParam(index))
        return writeDidValue(didKeyForDid(*dedicated), *dedicated, -1, valueText);
    const QString name = paramName(index);
    QString error;
    const QByteArray request = buildWriteDidRequest(kDidOtherParam, valueText, index, &error);
    if (request.isEmpty()) {
        emit statusChanged(error);
        appendLog(QStringLiteral("构造参数[%1] 写请求失败：%2").arg(QString::number(index), error));
        return false;
    }
    const UdsTransferResult result = sendRequest(request, kRequestTimeoutMs, true);
    if (!result.ok) {
        emit statusChanged(
            QStringLiteral("写入参数[%1] %2 失败：%3").arg(QString::number(index), name, result.errorText));
        return false;
    }
    // Accepted on any answer of at least 7 bytes that starts 6E F1 49.
    if (result.response.size() >= 7 && startsWith(result.response, {0x6E, 0xF1, 0x49})) {
        emit statusChanged(QStringLiteral("已写入参数[%1] %2").arg(QString::number(index), name));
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
        // The index and the value are judged before the node hears anything,
        // the session request included.
        if (const QString refusal = paramIndexRefusal(index); !refusal.isEmpty()) {
            emit statusChanged(refusal);
            return;
        }
        if (const QString refusal = writeRefusal(kDidOtherParam, valueText, index); !refusal.isEmpty()) {
            emit statusChanged(refusal);
            appendLog(QStringLiteral("构造参数[%1] 写请求失败：%2").arg(QString::number(index), refusal));
            return;
        }
        // Session 3, then the write, then a read-back; each step runs only if the one before it
        // succeeded.
        if (switchSession(3) && writeOtherParamValue(index, valueText))
            readOtherParam(index);
    });
}

void CanUdsWorker::saveConfigToFlash()
{
    guarded([&] {
        if (!ensureConnected())
            return;
        // Unlike writeDid, which writes the flash-save DID in the current session, this enters
        // session 3 first.
        if (switchSession(3))
            writeDidValue(QStringLiteral("flash_save"), kDidFlashSave, -1, QString());
    });
}

// Shared by the three trouble-code queries. A failed exchange still replaces the list with one row
// naming the kind and the error, so the page never keeps the rows of an earlier query.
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
        // The request's second byte picks the parser: 0x01 the count, 0x02 the list, and any other
        // value the supported-records parser.
        const quint8 subFunction = quint8(request[1]);
        const QVariantList rows = subFunction == 0x01   ? dtcCountRows(result.response)
                                  : subFunction == 0x02 ? dtcListRows(result.response)
                                                        : dtcSupportedRows(result.response);
        // The rows go out before the check below, so even a malformed answer's single row is
        // shown.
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
    // The service checks the page's mask, but this query sends none, and it waits
    // kLongReadTimeoutMs.
    troubleCodeQuery(buildDtcSupportedRequest(), kLongReadTimeoutMs, QStringLiteral("DTC扩展"),
                     QStringLiteral("DTC扩展记录查询完成"));
}

void CanUdsWorker::startHardwareSelfTest()
{
    guarded([&] {
        // Both hardware self-test calls enter session 3 first and stop when it cannot be entered.
        if (!ensureConnected() || !switchSession(3))
            return;
        const QByteArray request = buildSelfTestStartRequest();
        const UdsTransferResult result = sendRequest(request, kRequestTimeoutMs, true);
        // Started only on an answer that repeats the start of routine 0x0001.
        if (namesItsRequest(request, result)) {
            emit statusChanged(QStringLiteral("硬件自检已启动"));
            appendLog(QStringLiteral("硬件自检例程启动成功"));
        } else {
            emit statusChanged(QStringLiteral("硬件自检启动失败：%1").arg(failureText(result)));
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
        // The answer must have at least 6 bytes and start 71 03. Bytes 4 and 5 are the Accel and
        // Gyro results, and any nonzero byte counts as pass: 01 00 there gives Accel=PASS,
        // Gyro=FAIL.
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

// Runs a fixed sequence inside one busy period and always ends with selfTestDone. It does not
// check the connection itself; each exchange goes through sendRequest, which refuses while
// unconnected. The order is: tester present, the identity DIDs and the readable config DIDs,
// parameters 42 and 81, the trouble-code count and records, then in session 3 a write-back of
// F007's own value and a flash save, and finally a return to session 1.
void CanUdsWorker::runSelfTest()
{
    guarded([&] {
        appendLog(QStringLiteral("开始执行 CAN UDS 自检序列"));
        bool success = true;
        // Every step runs even after an earlier one failed; only a send the
        // adapter refused (or an adapter gone) ends the sequence there.
        const auto step = [&](bool ok) {
            // success only ever goes from true to false. The return value says whether the
            // sequence may go on.
            success = ok && success;
            return !batchEnds();
        };
        // ranToTheEnd is false only where a step said to stop. The sequence then logs an abort and
        // counts as failed.
        const bool ranToTheEnd = [&] {
            const QByteArray present = buildTesterPresentRequest(false);
            if (!step(namesItsRequest(present, sendRequest(present, kRequestTimeoutMs, true))))
                return false;
            for (const UdsDidDefinition &row : identityDidDefinitions()) {
                if (!step(readDid(row.key, row.did, -1, readTimeoutFor(row.did))))
                    return false;
            }
            for (const UdsDidDefinition &row : configDidDefinitions()) {
                if (row.readable && !step(readDid(row.key, row.did, -1, kRequestTimeoutMs)))
                    return false;
            }
            if (!step(readOtherParam(42)) || !step(readOtherParam(81)))
                return false;

            // Each trouble-code answer is taken only as the answer to its own
            // request: 59 01 for the count, 59 0A for the records.
            const UdsTransferResult count = sendRequest(buildDtcCountRequest(0xFF), kRequestTimeoutMs, true);
            // The count query uses mask 0xFF. The count is byte 2 of an answer of at least 3 bytes
            // starting 59 01, and it is shown as a single row.
            const bool counted = count.ok && count.response.size() >= 3 && startsWith(count.response, {0x59, 0x01});
            if (!count.ok)
                appendLog(QStringLiteral("DTC统计读取失败：%1").arg(count.errorText));
            else if (!counted)
                appendLog(QStringLiteral("DTC统计读取失败：响应格式无效：%1").arg(formatHexBytes(count.response)));
            else
                emit dtcListReady({dtcRow(QStringLiteral("匹配数量"), QString::number(quint8(count.response[2])))});
            if (!step(counted))
                return false;
            const UdsTransferResult supported = sendRequest(buildDtcSupportedRequest(), kLongReadTimeoutMs, true);
            // Unlike the count, nothing is required here beyond the two leading bytes.
            const bool listed = supported.ok && startsWith(supported.response, {0x59, 0x0A});
            if (!supported.ok)
                appendLog(QStringLiteral("DTC扩展读取失败：%1").arg(supported.errorText));
            else if (!listed)
                appendLog(QStringLiteral("DTC扩展读取失败：响应格式无效：%1").arg(formatHexBytes(supported.response)));
            else
                emit dtcListReady(dtcSupportedRows(supported.response));
            if (!step(listed))
                return false;

            const bool extended = switchSession(3);
            if (!step(extended))
                return false;
            // Reached when session 3 failed but the step let the sequence go on; success is
            // already false.
            if (!extended)
                return true; // no write-back, and no session to leave
            // F007 is read once, and the same value is written back, followed by the flash save.
            const UdsTransferResult frequency = sendRequest(buildReadDidRequest(0xF007), kRequestTimeoutMs, true);
            // Written back only when the answer really is F007's value.
            if (frequency.ok && frequency.response.size() >= 7 && startsWith(frequency.response, {0x62, 0xF0, 0x07})) {
                // Value bytes 3 to 6, which the size check of at least 7 guarantees are present.
                const quint32 value = readBigEndianU32(frequency.response, 3);
                if (!step(writeDidValue(QStringLiteral("output_frequency"), 0xF007, -1, QString::number(value))) ||
                    !step(writeDidValue(QStringLiteral("flash_save"), kDidFlashSave, -1, QString())))
                    return false;
            } else {
                // A failed read counts as a failed step. If the sequence may still go on, it only
                // skips the write-back.
                if (!step(false))
                    return false;
                appendLog(QStringLiteral("自检阶段无法读取输出频率，跳过写回验证"));
            }
            // Back to the default session, whatever the write-back did. The result of this switch
            // does not change success.
            switchSession(1);
            return true;
        }();
        if (!ranToTheEnd) {
            appendLog(QStringLiteral("CAN UDS 自检序列中止"));
            success = false;
        }
        emit statusChanged(success ? QStringLiteral("CAN UDS 自检完成") : QStringLiteral("CAN UDS 自检失败"));
        emit selfTestDone(success);
    });
}

void CanUdsWorker::readStructSlice(const QString &structName, qint64 offset, int size, const QString &displayType)
{
    guarded([&] {
        // The type byte is 1 for imucalib (in any case) and 0 for every other name, unknown ones
        // included.
        const quint8 type = structName.compare(QLatin1String("imucalib"), Qt::CaseInsensitive) == 0 ? 1 : 0;
        appendLog(QStringLiteral("结构体切片读取：struct=%1 (type=0x%2), offset=%3, size=%4, type=%5")
                      .arg(structName, upperHex(type), QString::number(offset), QString::number(size),
                           displayType));
        // Every read ends with a result; one that failed begins with "读取失败".
        auto refuse = [this](const QString &reason) {
            emit statusChanged(reason);
            emit structSliceResultReady(QStringLiteral("读取失败：%1").arg(reason));
        };
        // Offsets travel as 16 bits: a slice must lie within the first 64 KiB.
        if (const QString refusal = structSliceRefusal(offset, size); !refusal.isEmpty()) {
            refuse(refusal);
            return;
        }
        QByteArray collected;
        // The refusal above bounds offset and size, so narrowing to int keeps the value.
        const int first = int(offset);
        // Read in pieces of at most 4 bytes: offset 10 with size 10 asks at 10 for 4 bytes, at 14
        // for 4 and at 18 for 2.
        for (int at = first; at < first + size;) {
            const int count = qMin(first + size - at, 4);
            const QByteArray request = buildStructSliceRequest(type, quint16(at), quint8(count));
            const UdsTransferResult result = sendRequest(request, kLongReadTimeoutMs, true);
            if (!result.ok) {
                emit statusChanged(
                    QStringLiteral("结构体切片读取失败 offset=%1：%2").arg(QString::number(at), result.errorText));
                emit structSliceResultReady(
                    QStringLiteral("读取失败 offset=%1：%2").arg(QString::number(at), result.errorText));
                return;
            }
            // The answer repeats the request's type, offset and count, then carries that many bytes.
            const QByteArray &response = result.response;
            // A piece of count bytes needs an answer of exactly 7 + count bytes whose bytes 1 to 6
            // equal the request's. An answer for another offset or count is refused rather than
            // appended.
            const bool matches = response.size() == 7 + count && quint8(response[0]) == 0x62 &&
                                 response.mid(1, 6) == request.mid(1, 6);
            if (!matches) {
                emit statusChanged(QStringLiteral("结构体切片读取响应格式无效"));
                appendLog(QStringLiteral("结构体切片响应与请求不符：offset=%1，响应=%2")
                              .arg(QString::number(at), formatHexBytes(response)));
                emit structSliceResultReady(QStringLiteral("读取失败 offset=%1：响应格式无效").arg(at));
                return;
            }
            // Bytes from 7 on are the piece's data. The first failure ends the read with only its
            // failure text and no partial result.
            collected.append(response.mid(7));
            at += count;
        }
        // The collected bytes are handed over together with the first offset of the slice.
        emit structSliceResultReady(formatStructSlice(collected, displayType, first));
        emit statusChanged(QStringLiteral("结构体切片读取完成：%1 字节").arg(collected.size()));
    });
}
