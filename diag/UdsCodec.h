#pragma once
// UDS requests and their ISO-TP framing as the node speaks them: every frame
// the host builds is 8 bytes padded with 0xAA (in classic and in CAN FD mode),
// consecutive frames are numbered 1..15 and then 1 again (0 is never used),
// and one fixed flow control answers a node's first frame. Pure code: the
// exchanges themselves run in CanUdsWorker.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>

namespace Uds {

// The host's CAN frames.
constexpr int kFrameLength = 8;
constexpr char kPadding = char(0xAA);
constexpr int kMaxIsoTpPayload = 4095; // 12-bit length field of a first frame

// Service bytes.
enum ServiceId : quint8 {
    DiagnosticSessionControl = 0x10,
    ReadDtcInformation = 0x19,
    ReadDataByIdentifier = 0x22,
    WriteDataByIdentifier = 0x2E,
    RoutineControl = 0x31,
    TesterPresent = 0x3E,
    NegativeResponse = 0x7F,
    PositiveOffset = 0x40, // a positive answer is the service byte + 0x40
};

// Negative response codes with a text of their own (nrcText).
constexpr quint8 kNrcResponsePending = 0x78;

// ISO-TP frame kinds: the high nibble of byte 0.
enum class IsoTpKind : quint8 { Single = 0, First = 1, Consecutive = 2, FlowControl = 3 };

// Flow status of a flow-control frame (low nibble of byte 0).
enum class FlowStatus : quint8 { ContinueToSend = 0, Wait = 1, Overflow = 2 };

struct UdsTransferResult
{
    bool ok = false;
    bool responseSuppressed = false;
    quint8 serviceId = 0;
    QByteArray response;
    QString errorText;
    // The adapter refused a frame of the request (or of the flow control it
    // answered), or has gone: a batch of requests ends here.
    bool sendRefused = false;
    // The response answers the request, but another request still open
    // could have drawn it just as well: it decides nothing until confirmed.
    bool unconfirmed = false;
};

QByteArray buildSessionRequest(quint8 session);
QByteArray buildTesterPresentRequest(bool suppressResponse);
// 22 DH DL, and for F149 with an index of 0 or more the index byte.
QByteArray buildReadDidRequest(quint16 did, int paramIndex = -1);
// 22 F1 51 TT OH OL NN
QByteArray buildStructSliceRequest(quint8 structType, quint16 offset, quint8 count);
QByteArray buildDtcCountRequest(quint8 statusMask);
QByteArray buildDtcListRequest(quint8 statusMask);
QByteArray buildDtcSupportedRequest();
QByteArray buildSelfTestStartRequest();
QByteArray buildSelfTestResultRequest();

// The request, or an empty array with *error set.
QByteArray buildWriteDidRequest(quint16 did, const QString &valueText, int paramIndex, QString *error);

// What a command's typed input alone decides, judged before any frame of the
// command goes on the bus. Each check is run twice: by CanUdsService before it
// posts the command (a refusal there sets its status only, nothing is posted)
// and by CanUdsWorker before the command's first frame, the extended-session
// request of a write included. Each gives the refusal text, empty when the
// input is good.

// Largest byte offset + length of a structure slice (16-bit offsets), and the
// longest slice one read asks for.
constexpr qint64 kStructSpace = 65536;
constexpr int kLongestStructSlice = 1024;

// A write of valueText to did (F149 with its parameter index): the texts of
// buildWriteDidRequest ("其他参数索引超出范围", "请输入合法的无符号整数或十六进制值",
// "请输入合法的浮点数", "当前 DID 不支持写入").
QString writeRefusal(quint16 did, const QString &valueText, int paramIndex);
// A parameter index outside 0..126: "其他参数索引超出范围".
QString paramIndexRefusal(int index);
// A structure slice: a size outside 1..1024 ("读取长度无效（1~1024）"), then a
// slice that does not lie within the first 64 KiB
// ("读取范围无效：偏移与长度之和不能超过 65536").
QString structSliceRefusal(qint64 offset, int size);

// 8-byte frames: none for an empty payload, one single frame up to 7 bytes,
// else a first frame and consecutive frames. Payloads above 4095 bytes give none.
QList<QByteArray> buildIsoTpFrames(const QByteArray &payload);
// 30 00 F1 AA AA AA AA AA
QByteArray buildFlowControlFrame();

// Flow status of a node's flow-control frame; nullopt when the frame is none.
std::optional<FlowStatus> flowStatusOf(const QByteArray &frame);

// Upper-case hexadecimal digits without prefix or padding ("7FF").
QString upperHex(quint64 value);
// Whether bytes begin with the bytes of prefix (a response's service and
// identifier bytes, 62 F0 01).
bool startsWith(const QByteArray &bytes, std::initializer_list<quint8> prefix);

// Whether a response (or its first bytes) answers a request: a negative
// response naming the request's service (7F SS ..: Service, all a negative
// response tells), or a positive one (the service byte + 0x40) that repeats
// what the service repeats of the request: its sub-function (10, 19, 3E), its
// identifier (22, 2E: two bytes; a read of F149 also its index, a structure
// slice also its type, offset and count) or its routine's control type and
// identifier (31: three bytes) (Whole); Service for a positive response of
// the service that repeats something else; None for another service's.
enum class ResponseMatch { None, Service, Whole };
ResponseMatch responseMatch(const QByteArray &request, const QByteArray &response);
// The first bytes of every positive response that answers the request as a
// whole (the service byte + 0x40 and what it repeats): two requests with the
// same start draw answers that cannot be told apart.
QByteArray positiveAnswerStart(const QByteArray &request);
// A negative response "response pending" (7F SS 78): the answer follows.
bool isResponsePending(const QByteArray &response);
// The first bytes of a response as one frame of the response identifier
// carries them: a single frame's payload, or what a first frame holds after
// its length; empty for another frame.
QByteArray responseStartIn(const QByteArray &frame);

QString nrcText(quint8 code);
// "服务 0x22 返回负响应：请求范围错误"
QString negativeResponseText(quint8 service, quint8 code);

// Reassembles one response from the frames of the response identifier.
// Feed it frames; it says when it wants the flow control sent, when it
// is done, and what went wrong. Log lines (a wrong sequence number, the old
// firmware's unframed structure reply) are collected for the caller.
class IsoTpResponseAssembler
{
public:
    enum class Step {
        NeedMore,        // wait for the next frame
        SendFlowControl, // a first frame came: send buildFlowControlFrame(), then wait
        Complete,        // payload() holds the response
        Failed,          // errorText() says why
    };

    Step feed(const QByteArray &frame);
    // True once the response is whole or the exchange has failed (a first
    // frame that already holds the whole response still asks for its flow control).
    bool finished() const { return m_state == State::Done; }
    QByteArray payload() const { return m_payload; }
    QString errorText() const { return m_error; }
    // Lines for the log since the last call.
    QStringList takeLogLines();
    // What a failed wait in the middle of the response is reported as.
    QString waitFailureText(const QString &waitError) const;

private:
    enum class State { Start, Consecutive, Unframed, Done };
    State m_state = State::Start;
    QByteArray m_payload;
    int m_total = 0;
    quint8 m_expected = 0x21;
    QString m_error;
    QStringList m_log;
};

} // namespace Uds
