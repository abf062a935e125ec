#pragma once
// The exchanges of the HC32 parameter protocol over an open serial port, for
// the service that owns the port: the three ways of sending (whole, in 32-byte
// pieces, byte by byte), the frame reader with its receive buffer, the waits
// for answers and acknowledgements, and the procedures built from them
// (information, record, body export, body import, part number, hand type).
//
// Everything runs in the owner's thread (the GUI thread for the parameter
// page). Between steps the link processes pending events other than user
// input, at most 10 ms at a time, so the window stays alive. Failures set the
// owner's status text through the status sink; log lines go to the log sink.
//
// Every wait for a frame of one type restarts its time-out at each foreign
// frame, as the protocol has it, but also ends at an overall deadline of
// kWaitDeadlineFactor times that time-out: a board that keeps sending other
// frames cannot hold a wait forever.
//
// An acknowledgement names nothing of its request but the type, a module's
// record or information nothing of the module: before such a request goes
// out, the link is read until no other request whose answer could pass for
// its own is open (Hc32RequestLedger; a write waits out its own earlier
// copies too), so the verdict of a write (a retry's CRC check above all) and
// a module's record are only ever its own request's. Such a wait (a settle)
// is not one the protocol prescribes: it serves the person's input too (a
// stop, the window's other pages), says what it waits for and can be
// stopped (SettleHooks). No frame the link reads is thrown away unheard: an
// answer that no step awaits (read in a settle, dropped by a wait for
// another frame, or cleared from the input) answers the earliest request
// still open that can have drawn it, in the glove's ledger or among its
// version questions, so a settle ends as soon as the late answers have come.

#include "board/Hc32ParamProtocol.h"
#include "board/Hc32RequestLedger.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QSerialPort;

namespace VelmarixDevice {
class VersionQuestions;
}

class Hc32ParamLink
{
public:
    using TextSink = std::function<void(const QString &)>;
    using Progress = std::function<void(quint32 offset, quint32 chunkLength)>;

    // Time-outs and pauses, all in milliseconds.
    static constexpr int kEventSliceMs = 10;           // longest event processing between steps
    static constexpr int kReadSliceMs = 50;            // longest single wait for input
    static constexpr int kWaitDeadlineFactor = 2;      // overall deadline of a wait, in time-outs
    static constexpr int kWholeWriteWaitMs = 1000;     // a whole frame or one piece must leave within
    static constexpr int kPieceSize = 32;              // bytes per piece of a target import frame
    static constexpr int kPiecePauseMs = 1;
    static constexpr int kByteWriteWaitMs = 100;       // one byte must leave within
    static constexpr int kMainByteGapMs = 1;           // pause after each byte of a main-board request
    static constexpr int kDataChunkWriteWaitMs = 1000; // after a main import data chunk
    static constexpr int kDataChunkPauseMs = 2;
    static constexpr int kChunkAnswerTimeoutMs = 8000;
    static constexpr int kTargetRecordTimeoutMs = 3000;
    static constexpr int kImportBeginAckMs = 1200;
    static constexpr int kImportCrcAckMs = 4000;
    static constexpr int kMainImportSaveAckMs = 8000;
    static constexpr int kTargetImportSaveAckMs = 6000;
    static constexpr int kPnHandAckMs = 8000;
    static constexpr int kSettleLookMs = 100;          // a settle looks again at what is still open at least this often

    Hc32ParamLink(QSerialPort *port, TextSink status, TextSink log);

    QSerialPort *port() const { return m_port; }
    // Whether the device behind the port has gone (the owner's port holder
    // tells). Once it says so, every wait ends at once, and a failed send or
    // wait says "串口错误：设备已断开" instead of the port's error or a
    // time-out: the device cannot answer, and is not to blame.
    void setGoneCheck(std::function<bool()> gone) { m_gone = std::move(gone); }
    bool deviceGone() const { return m_gone && m_gone(); }
    // Forgets what was received and not yet taken as a frame.
    void clearReceiveBuffer() { m_frames.clear(); }
    // The board the requests go to from now on (its pass-through mode: 0 the
    // main board, 10..15 a module).
    void setPlace(int place) { m_place = place; }
    // The ledger of the glove the port reaches (Hc32RequestLedger::ofPort),
    // shared with every other connection to it; by default the link's own.
    void useLedger(std::shared_ptr<Hc32RequestLedger> ledger) { m_ledger = std::move(ledger); }
    // The version questions of the glove the port reaches: a version answer
    // the link reads where no step awaits it is credited there.
    void useVersionQuestions(std::shared_ptr<VelmarixDevice::VersionQuestions> questions)
    {
        m_versions = std::move(questions);
    }

    // A settle (a wait for another request's late answers) as its owner
    // shows it.
    struct SettleHooks
    {
        // A settle began: what it waits out (the request's name, "PN写入") and
        // how long it may take (ms); ended: an empty name and 0.
        std::function<void(const QString &request, qint64 ms)> waiting;
        // The person asked to stop waiting: the settle ends, and its step is
        // not sent ("已停止等待：<request>未发送").
        std::function<bool()> stopped;
    };
    void setSettleHooks(SettleHooks hooks) { m_settle = std::move(hooks); }

    // The name a settle gives a request of type ("PN写入", "导入CRC校验", ...).
    static QString requestName(quint16 type);

    // Processes pending events other than user input, at most 10 ms.
    static void keepAlive();
    // Processes pending events, the person's input included, at most 10 ms:
    // what a settle does between its reads.
    static void serveEvents();
    // Waits ms while keeping the window alive.
    static void pause(int ms);

    // Empties the port's input and the receive buffer; the answers among
    // what was there are credited (see the top).
    void clearInput();
    // Takes what has arrived without waiting and credits the answers among
    // it, leaving the receive buffer empty.
    void creditArrived();

    // Selects pass-through target (0 leaves it) as the parameter exchanges
    // do: the input cleared, the select frame written 6 times for 0 and 4
    // times for a module, gapMs apart (each leaving within writeWaitMs),
    // 180 ms to settle, the input cleared again; the pauses keep the window
    // alive. False for a missing or closed port or a failed write.
    static bool selectTarget(QSerialPort *port, int target, int gapMs, int writeWaitMs);

    // The three send forms. A closed port or a failed write sets the status
    // ("Serial port not connected" or the port's error text) and fails.
    bool sendWhole(const QByteArray &frame);
    bool sendInPieces(const QByteArray &frame);
    bool sendByteByByte(const QByteArray &frame, int gapMs);

    // The frames a read waits for (see readFrame).
    using FrameFilter = std::function<bool(const Hc32Param::Frame &)>;

    // The next good frame within timeoutMs that accept takes (any frame when
    // it is unset; the others are dropped); false when none came. Once the
    // time is up (at once for a time-out of 0 or less), the frames already
    // received are still looked at. With
    // logTimeout a failure logs "RX timeout, buffer=<n>, port=<n>".
    bool readFrame(int timeoutMs, bool logTimeout, Hc32Param::Frame *frame, const FrameFilter &accept = {});

    // The first frame of the type with at least minPayload bytes; other frames
    // are dropped and the time-out starts again, up to the overall deadline.
    bool waitForAnswer(quint16 type, int minPayload, int timeoutMs, bool logTimeout, Hc32Param::Frame *frame);

    // The acknowledgement of requestType. Success: status 0 (for
    // TargetImportSave any status with low 4 bits 0). A non-zero status sets
    // "F4A0 command %1 error %2" / "Command %1 error %2"; none within the
    // time-out "F4A0 command %1 ACK timeout" / "Command %1 ACK timeout".
    bool waitMainAck(quint16 requestType, int timeoutMs, Hc32Param::ParamAck *ack = nullptr);
    bool waitTargetAck(quint16 requestType, int timeoutMs, Hc32Param::ParamAck *ack = nullptr);

    // A main-board request: AA 55, byte by byte with the 1 ms gap.
    bool sendMainRequest(quint16 type, const QByteArray &payload = QByteArray());
    // A target request: 55 AA, whole.
    bool sendTargetRequest(quint16 type, const QByteArray &payload = QByteArray());

    // MainInfo / MainRecord; the caller clears the input when it wants to.
    bool readMainInfo(int timeoutMs, Hc32Param::MainParamInfo *info);
    bool readMainRecord(int timeoutMs, QByteArray *record);
    // TargetInfo / TargetRecord after clearing the input; logged reads.
    bool readTargetInfo(int timeoutMs, Hc32Param::TargetParamInfo *info);
    bool readTargetRecord(int targetIndex, QByteArray *record);

    // How a body read ended.
    enum class BodyRead {
        Ok,
        SendFailed,   // status set by the sender
        BadResponse,  // no chunk answer, another type, or too short
        BadLength,    // fields that do not match the request or the information
        CrcMismatch,  // the whole body's CRC differs from the information
    };
    // Reads a body in chunks of up to 1024 bytes; progress after each chunk.
    BodyRead readMainBody(const Hc32Param::MainParamInfo &info, const Progress &progress, QByteArray *body);
    BodyRead readTargetBody(const Hc32Param::TargetParamInfo &info, const Progress &progress, QByteArray *body);

    // Milliseconds spent in each phase of a main-board import.
    struct ImportTimes
    {
        qint64 begin = 0;
        qint64 data = 0;
        qint64 crc = 0;
        qint64 save = 0;
    };
    // BEGIN, DATA, CRC (received length and CRC must match), SAVE; once.
    bool writeMainBody(const QByteArray &header, const QByteArray &body, const Progress &progress,
                       ImportTimes *times = nullptr);
    // Clears the input; the header must be 74 bytes. BEGIN, DATA, CRC with the
    // RAM check ("<name> RAM校验：..." logged, "<name> RAM校验不一致" on a
    // mismatch, no SAVE then), SAVE; once.
    bool writeTargetBody(const QString &targetName, const QByteArray &header, const QByteArray &body,
                         const Progress &progress);

    // MainPnWrite / MainHandWrite and their acknowledgement with status 0.
    bool writeMainPartNumber(const QString &trimmedPartNumber);
    bool writeMainHandType(bool rightHand);

private:
    using ChunkChecker = std::function<Hc32Param::ChunkCheck(const QByteArray &payload, quint32 offset,
                                                             quint16 requested, QByteArray *data)>;
    BodyRead readBody(quint32 length, quint32 crc, bool target, const ChunkChecker &check, const Progress &progress,
                      QByteArray *body);
    bool failSend();
    bool writeChecked(const QByteArray &bytes, int waitMs);
    // "RX timeout, buffer=<n>, port=<n>".
    void logReadTimeout();
    // The first frame that accept takes; each other frame starts the
    // time-out again, up to the overall deadline (see the top).
    bool waitFor(int timeoutMs, bool logTimeout, Hc32Param::Frame *frame, const FrameFilter &accept);
    bool waitAck(quint16 ackType, int minPayload, quint16 requestType, int timeoutMs, const QString &errorFormat,
                 const QString &timeoutFormat, Hc32Param::ParamAck *ack);
    // A request the board acknowledges: once no other request of its form is
    // open, sent (a main-board request byte by byte, a target request in
    // pieces), and its acknowledgement awaited (waitMainAck / waitTargetAck).
    // aboutTransfer: it asks about what the board received since the last
    // begin (a CRC check or a save).
    bool acknowledged(bool target, quint16 type, const QByteArray &payload, bool aboutTransfer, int timeoutMs,
                      Hc32Param::ParamAck *ack = nullptr);
    // A module's read (TargetInfo, TargetRecord): the input cleared, then,
    // once no read of another module is open, sent whole and its answer
    // awaited (waitForAnswer, logged).
    bool readFromModule(quint16 type, const QByteArray &payload, int minPayload, int timeoutMs,
                        Hc32Param::Frame *answer);
    // Reads until no request of form but key (nor key's own earlier copies,
    // with ownCopies) can draw an answer, crediting what comes; the person's
    // input is served meanwhile. False when the person stopped it (the
    // status says so) or the port can no longer be read.
    bool readOutOthers(Hc32RequestLedger::Form form, const QByteArray &key, bool ownCopies, const QString &request);
    // An answer no step awaits: credited to the earliest open request that
    // can have drawn it (the ledger's, or a version question). True when
    // one was.
    bool creditLate(const Hc32Param::Frame &frame);

    QSerialPort *m_port;
    int m_place = 0;
    quint16 m_answeredType = 0; // the request type the last acknowledgement wait took an answer of (0: none)
    std::shared_ptr<Hc32RequestLedger> m_ledger = std::make_shared<Hc32RequestLedger>();
    std::shared_ptr<VelmarixDevice::VersionQuestions> m_versions;
    SettleHooks m_settle;
    std::function<bool()> m_gone;
    TextSink m_status;
    TextSink m_log;
    Aa55FrameReader m_frames{Hc32Param::kFrameLimits};
};
