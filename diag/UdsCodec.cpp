/*
 * Builds UDS request payloads, splits them into 8-byte ISO-TP frames, and matches and reassembles
 * the node's responses. The request builders produce the bare service payload, and
 * buildIsoTpFrames then frames it for the bus. Responses go the other way: responseStartIn and
 * responseMatch judge a response's first bytes against the request, while IsoTpResponseAssembler
 * joins single, first and consecutive frames into one payload. The assembler keeps state for one
 * response and must be fed frames in arrival order; after a first frame it asks the caller to send
 * buildFlowControlFrame before more frames can come.
 */
#include "diag/UdsCodec.h"

#include "diag/UdsTables.h"
#include "foundation/NumberText.h"
#include "link/CanTables.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace Uds {

namespace {

// Copies the list byte by byte, so {0x22, 0xF1, 0x90} becomes the three-byte array 22 F1 90.
QByteArray bytes(std::initializer_list<quint8> list)
{
    QByteArray out;
    for (quint8 b : list)
        out.append(char(b));
    return out;
}

// Most significant byte first: 0xF190 appends F1 then 90.
void appendBigEndian16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

// Appends two big-endian halves, high half first: 0x12345678 appends 12 34 56 78.
void appendBigEndian32(QByteArray &out, quint32 value)
{
    appendBigEndian16(out, quint16(value >> 16));
    appendBigEndian16(out, quint16(value & 0xFFFF));
}

// Lists the identifiers whose write carries a 4-byte unsigned value parsed from text; every other
// identifier takes another branch of buildWriteDidRequest.
bool isFourByteConfigDid(quint16 did)
{
    switch (did) {
    case 0xF003: case 0xF004: case 0xF005: case 0xF006: case 0xF007: case 0xF008: case 0xF00A:
        return true;
    default:
        return false;
    }
}

// Pads with kPadding up to kFrameLength; a frame that is already that long or longer is returned
// unchanged.
QByteArray padded(QByteArray frame)
{
    while (frame.size() < kFrameLength)
        frame.append(kPadding);
    return frame;
}

// Consecutive-frame numbers run 1..15 and then 1 again.
quint8 nextSequenceByte(quint8 current)
{
    // 0x2F (number 15) wraps to 0x21, so the high nibble stays 2, the consecutive-frame kind, and
    // 0x20 is never produced.
    return current >= 0x2F ? 0x21 : quint8(current + 1);
}

} // namespace

QByteArray buildSessionRequest(quint8 session)
{
    return bytes({DiagnosticSessionControl, session});
}

QByteArray buildTesterPresentRequest(bool suppressResponse)
{
    // Bit 7 of the sub-function asks the node to send no positive response; 0x00 asks for one.
    return bytes({TesterPresent, quint8(suppressResponse ? 0x80 : 0x00)});
}

QByteArray buildReadDidRequest(quint16 did, int paramIndex)
{
    QByteArray out = bytes({ReadDataByIdentifier});
    appendBigEndian16(out, did);
    // The index is cut to its low 8 bits; a negative index sends the identifier alone.
    if (did == kDidOtherParam && paramIndex >= 0)
        out.append(char(quint8(paramIndex)));
    return out;
}

QByteArray buildStructSliceRequest(quint8 structType, quint16 offset, quint8 count)
{
    QByteArray out = bytes({ReadDataByIdentifier});
    appendBigEndian16(out, kDidStructSlice);
    out.append(char(structType));
    appendBigEndian16(out, offset);
    out.append(char(count));
    return out;
}

QByteArray buildDtcCountRequest(quint8 statusMask)
{
    // Sub-function 0x01 asks for the number of DTCs whose status matches the mask, and 0x02 (next
    // builder) for the DTCs themselves; 0x0A (the one after) asks for the supported DTCs and is
    // sent with a trailing 0xFF.
    return bytes({ReadDtcInformation, 0x01, statusMask});
}

QByteArray buildDtcListRequest(quint8 statusMask)
{
    return bytes({ReadDtcInformation, 0x02, statusMask});
}

QByteArray buildDtcSupportedRequest()
{
    return bytes({ReadDtcInformation, 0x0A, 0xFF});
}

QByteArray buildSelfTestStartRequest()
{
    // Control type 0x01 starts routine 0x0001; the result request below uses type 0x03 with the
    // same routine identifier.
    return bytes({RoutineControl, 0x01, 0x00, 0x01});
}

QByteArray buildSelfTestResultRequest()
{
    return bytes({RoutineControl, 0x03, 0x00, 0x01});
}

QByteArray buildWriteDidRequest(quint16 did, const QString &valueText, int paramIndex, QString *error)
{
    QByteArray out = bytes({WriteDataByIdentifier});
    // A flash-save write carries only its identifier and no data bytes.
    if (did == kDidFlashSave) {
        appendBigEndian16(out, did);
        return out;
    }
    if (isFourByteConfigDid(did)) {
        const auto value = parseCStyleUnsigned(valueText);
        // Each refusal path writes through error, so error must point to a string whenever the
        // input can be refused.
        if (!value) {
            *error = QStringLiteral("请输入合法的无符号整数或十六进制值");
            return {};
        }
        appendBigEndian16(out, did);
        appendBigEndian32(out, *value);
        return out;
    }
    if (did == kDidOtherParam) {
        if (paramIndex > kParamCount - 1 || paramIndex < 0) {
            *error = QStringLiteral("其他参数索引超出范围");
            return {};
        }
        // A parameter that has its own identifier is written through that identifier instead; the
        // recursive call gets -1 because that identifier takes no index byte.
        if (const auto dedicated = dedicatedDidForParam(paramIndex))
            return buildWriteDidRequest(*dedicated, valueText, -1, error);
        // Only a finite number is a parameter value: "nan" or "inf" would
        // reach the node as such.
        const auto number = readFiniteNumber(valueText);
        const float value = number ? float(*number) : 0.0f;
        // The check is repeated after narrowing: "1e40" is a finite double but becomes infinity as
        // a float, so it is refused here.
        if (!number || !std::isfinite(value)) {
            *error = QStringLiteral("请输入合法的浮点数");
            return {};
        }
        quint32 raw = 0;
        // Copies the float's bit pattern, not a converted integer: 1.0 is sent as 3F 80 00 00
        // after the big-endian append below.
        std::memcpy(&raw, &value, sizeof raw);
        // The layout is service, identifier, index byte, then the four value bytes, eight bytes in
        // all.
        appendBigEndian16(out, did);
        out.append(char(quint8(paramIndex)));
        appendBigEndian32(out, raw);
        return out;
    }
    *error = QStringLiteral("当前 DID 不支持写入");
    return {};
}

QString writeRefusal(quint16 did, const QString &valueText, int paramIndex)
{
    QString error;
    // Runs the builder itself and keeps only its error, so a refusal here is exactly a build that
    // would fail.
    if (buildWriteDidRequest(did, valueText, paramIndex, &error).isEmpty())
        return error;
    return QString();
}

QString paramIndexRefusal(int index)
{
    return (index < 0 || index >= kParamCount) ? QStringLiteral("其他参数索引超出范围") : QString();
}

QString structSliceRefusal(qint64 offset, int size)
{
    // For example, offset 64512 with size 1024 ends exactly at 65536 and passes, while offset
    // 65000 with size 600 reaches 65600 and is refused.
    if (size < 1 || size > kLongestStructSlice)
        return QStringLiteral("读取长度无效（1~1024）");
    // Compared in 64 bits: an offset near 2^31 plus the size must not wrap.
    if (offset < 0 || offset + qint64(size) > kStructSpace)
        return QStringLiteral("读取范围无效：偏移与长度之和不能超过 65536");
    return QString();
}

QList<QByteArray> buildIsoTpFrames(const QByteArray &payload)
{
    QList<QByteArray> frames;
    if (payload.isEmpty() || payload.size() > kMaxIsoTpPayload)
        return frames;
    // Up to 7 bytes fit in a single frame: a PCI byte 0x0N, where N is the length, then the data,
    // padded to 8.
    if (payload.size() <= 7) {
        frames.append(padded(QByteArray(1, char(payload.size())) + payload));
        return frames;
    }
    QByteArray first;
    // The first frame holds 0x1 in the high nibble, then the 12-bit length across the low nibble
    // and the next byte, then 6 payload bytes; 2 + 6 bytes fill it, so no padding is needed. A
    // 20-byte payload starts 10 14.
    first.append(char(0x10 | ((payload.size() >> 8) & 0x0F)));
    first.append(char(payload.size() & 0xFF));
    first.append(payload.left(6));
    frames.append(first);
    quint8 sequence = 0x21;
    // Each consecutive frame carries 7 more bytes. The 20-byte payload gives frame 21 with bytes
    // 6..12 and frame 22 with bytes 13..19, and only a short last frame gets padding.
    for (int at = 6; at < payload.size(); at += 7) {
        frames.append(padded(QByteArray(1, char(sequence)) + payload.mid(at, 7)));
        sequence = nextSequenceByte(sequence);
    }
    return frames;
}

QByteArray buildFlowControlFrame()
{
    // Flow status 0 means continue to send. Block size 0 lets the node send every remaining
    // consecutive frame without another flow control. Separation time byte 0xF1 is 100
    // microseconds under ISO 15765-2.
    return padded(bytes({0x30, 0x00, 0xF1}));
}

std::optional<FlowStatus> flowStatusOf(const QByteArray &frame)
{
    if (frame.isEmpty() || (quint8(frame[0]) >> 4) != quint8(IsoTpKind::FlowControl))
        return std::nullopt;
    const quint8 status = quint8(frame[0]) & 0x0F;
    if (status > quint8(FlowStatus::Overflow))
        return FlowStatus::Overflow; // reserved values: the node cannot take the message
    return FlowStatus(status);
}

QString upperHex(quint64 value)
{
    return QString::number(value, 16).toUpper();
}

bool startsWith(const QByteArray &bytes, std::initializer_list<quint8> prefix)
{
    // A prefix longer than the bytes cannot match; this check keeps the indexing below within
    // bounds.
    if (bytes.size() < qsizetype(prefix.size()))
        return false;
    int at = 0;
    for (quint8 b : prefix) {
        if (quint8(bytes[at++]) != b)
            return false;
    }
    return true;
}

namespace {

// Bytes of the request after its service byte that a positive response
// repeats: the sub-function (10, 19, 3E), the identifier (22, 2E), the
// routine's control type and identifier (31); a read of F149 also its index,
// a structure slice also its type, offset and count.
int repeatedBytes(const QByteArray &request)
{
    // Reads request[0] without a check, so the request must not be empty; both callers test for
    // that first.
    switch (quint8(request[0])) {
    case DiagnosticSessionControl:
    case ReadDtcInformation:
    case TesterPresent:
        return 1;
    case ReadDataByIdentifier:
        // The index byte or the slice fields count only when the request actually holds them, so a
        // bare 22 F1 49 still compares only its two identifier bytes.
        if (startsWith(request, {ReadDataByIdentifier, 0xF1, 0x49}) && request.size() >= 4)
            return 3;
        if (startsWith(request, {ReadDataByIdentifier, 0xF1, 0x51}) && request.size() >= 7)
            return 6;
        return 2;
    case WriteDataByIdentifier:
        return 2;
    case RoutineControl:
        return 3;
    default:
        return 0;
    }
}

} // namespace

ResponseMatch responseMatch(const QByteArray &request, const QByteArray &response)
{
    if (request.isEmpty() || response.isEmpty())
        return ResponseMatch::None;
    const quint8 service = quint8(request[0]);
    if (quint8(response[0]) == NegativeResponse)
        return response.size() >= 2 && quint8(response[1]) == service ? ResponseMatch::Service : ResponseMatch::None;
    if (quint8(response[0]) != quint8(service + PositiveOffset))
        return ResponseMatch::None;
    const int repeated = repeatedBytes(request);
    // Example: request 22 F1 49 05 repeats 3 bytes, so 62 F1 49 05 ... is Whole while 62 F1 49 06
    // is only Service. Both sizes must exceed the count, so the compared ranges are full.
    const bool whole = request.size() > repeated && response.size() > repeated
                       && response.mid(1, repeated) == request.mid(1, repeated);
    return whole ? ResponseMatch::Whole : ResponseMatch::Service;
}

QByteArray positiveAnswerStart(const QByteArray &request)
{
    if (request.isEmpty())
        return {};
    // For 31 01 00 01 this gives 71 01 00 01; for a service outside repeatedBytes it gives only
    // the service byte + 0x40.
    return char(quint8(request[0]) + PositiveOffset) + request.mid(1, repeatedBytes(request));
}

bool isResponsePending(const QByteArray &response)
{
    // Byte 1 (the service) is not checked, so a pending reply to any service counts.
    return response.size() >= 3 && quint8(response[0]) == NegativeResponse
           && quint8(response[2]) == kNrcResponsePending;
}

QByteArray responseStartIn(const QByteArray &frame)
{
    if (frame.isEmpty())
        return {};
    const quint8 pci = quint8(frame[0]);
    switch (pci >> 4) {
    case quint8(IsoTpKind::Single):
        // The low nibble is the single frame's length, so the padding beyond it is dropped.
        return frame.mid(1, pci & 0x0F);
    case quint8(IsoTpKind::First):
        // Returns everything after the 2-byte header, which is at most 6 payload bytes in an
        // 8-byte frame.
        return frame.mid(2);
    default:
        return {};
    }
}

QString nrcText(quint8 code)
{
    switch (code) {
    case 0x11: return QStringLiteral("服务不支持");
    case 0x12: return QStringLiteral("子功能不支持");
    case 0x13: return QStringLiteral("消息长度或格式错误");
    case 0x22: return QStringLiteral("条件不正确");
    case 0x24: return QStringLiteral("请求顺序错误");
    case 0x31: return QStringLiteral("请求范围错误");
    case 0x33: return QStringLiteral("安全访问被拒绝或会话权限不足");
    // A code without its own text shows as its hex value, so 0x7E gives "NRC 0x7E".
    default: return QStringLiteral("NRC 0x%1").arg(upperHex(code));
    }
}

QString negativeResponseText(quint8 service, quint8 code)
{
    return QStringLiteral("服务 0x%1 返回负响应：%2").arg(upperHex(service), nrcText(code));
}

IsoTpResponseAssembler::Step IsoTpResponseAssembler::feed(const QByteArray &frame)
{
    // Records the text and moves to Done, so every later feed returns Failed too.
    const auto fail = [this](const QString &text) {
        m_error = text;
        m_state = State::Done;
        return Step::Failed;
    };
    switch (m_state) {
    case State::Done:
        // Once finished, further frames change nothing; an empty error tells success from failure.
        return m_error.isEmpty() ? Step::Complete : Step::Failed;
    case State::Start: {
        if (frame.isEmpty())
            return fail(QStringLiteral("设备返回空响应帧"));
        const quint8 pci = quint8(frame[0]);
        switch (pci >> 4) {
        case quint8(IsoTpKind::Single): {
            // The length is clamped to the bytes present, so a PCI length past the end of a short
            // frame cannot read beyond it.
            const int length = qMin(int(pci & 0x0F), int(frame.size()) - 1);
            m_payload = frame.mid(1, length);
            m_state = State::Done;
            return Step::Complete;
        }
        case quint8(IsoTpKind::First):
            // The length spans 12 bits: 10 14 gives 20, with 6 bytes already in this frame and 14
            // to come in two consecutive frames.
            m_total = (pci & 0x0F) * 256 + (frame.size() > 1 ? quint8(frame[1]) : 0);
            m_payload = frame.mid(2);
            m_expected = 0x21;
            m_state = State::Consecutive;
            if (m_payload.size() >= m_total) {
                // Nothing follows; the node still expects its flow control.
                m_payload.truncate(m_total);
                m_state = State::Done;
            }
            // Returned even when already Done, because the node waits for flow control after any
            // first frame; finished() tells the caller whether more frames follow.
            return Step::SendFlowControl;
        default:
            break;
        }
        // Catches a reply that starts 62 F1 51 with no PCI byte: seven header bytes (service,
        // identifier, type, offset, count), then count data bytes.
        if (frame.size() >= 7 && quint8(frame[0]) == 0x62 && quint8(frame[1]) == 0xF1 && quint8(frame[2]) == 0x51) {
            // A count byte of 0x20 gives a target of 39 bytes; an 8-byte frame then leaves 31
            // bytes for later frames.
            m_total = quint8(frame[6]) + 7;
            m_payload = frame;
            m_log << QStringLiteral("检测到旧版固件返回的未封装 F151 响应，按兼容模式继续拼接，目标长度=%1").arg(m_total);
            if (m_payload.size() >= m_total) {
                m_payload.truncate(m_total);
                m_state = State::Done;
                return Step::Complete;
            }
            m_state = State::Unframed;
            return Step::NeedMore;
        }
        return fail(QStringLiteral("无法识别的 UDS 传输帧：%1").arg(formatHexBytes(frame)));
    }
    case State::Consecutive: {
        if (frame.isEmpty() || (quint8(frame[0]) >> 4) != quint8(IsoTpKind::Consecutive))
            return fail(QStringLiteral("收到的连续帧无效：%1").arg(formatHexBytes(frame)));
        const quint8 got = quint8(frame[0]);
        // A sequence mismatch is only logged; the frame's data is still appended in arrival order.
        if (got != m_expected) {
            m_log << QStringLiteral("连续帧序号与预期不同：收到 0x%1，预期 0x%2")
                         .arg(upperHex(got), upperHex(m_expected));
        }
        // The whole rest of the frame is appended, padding included; the truncate below cuts it
        // back to the announced length.
        m_payload.append(frame.mid(1));
        m_expected = nextSequenceByte(m_expected);
        if (m_payload.size() >= m_total) {
            m_payload.truncate(m_total);
            m_state = State::Done;
            return Step::Complete;
        }
        return Step::NeedMore;
    }
    case State::Unframed:
        // Later frames of the unframed reply are raw data, appended whole with no header to strip.
        m_payload.append(frame);
        if (m_payload.size() >= m_total) {
            m_payload.truncate(m_total);
            m_state = State::Done;
            return Step::Complete;
        }
        return Step::NeedMore;
    }
    return Step::Failed;
}

QString IsoTpResponseAssembler::waitFailureText(const QString &waitError) const
{
    // Only a wait during the unframed reply gets its own prefix; other waits report the caller's
    // text unchanged.
    if (m_state == State::Unframed)
        return QStringLiteral("兼容读取 F151 尾帧失败：%1").arg(waitError);
    return waitError;
}

QStringList IsoTpResponseAssembler::takeLogLines()
{
    QStringList lines;
    // Swapping hands over the lines and leaves m_log empty, so each line is returned once.
    lines.swap(m_log);
    return lines;
}

} // namespace Uds
