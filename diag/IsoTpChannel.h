#pragma once
// The ISO-TP channel of the UDS worker: one PCAN channel, opened on classic
// CAN (at a rate and identifiers the probe may find) or on CAN FD, with the
// request identifier (TX id) and the response identifier (RX id), and the
// transport over it. The transport sends 8-byte ISO-TP frames padded with
// 0xAA in both bus modes, waits for the node's flow control before the
// consecutive frames of a long request, answers a node's first frame with
// one fixed flow control, and treats every negative response as final.
// Every exchange flushes the receive queue first, and every wait keeps the
// late-read rule of the CAN waits (readUntil, foundation/StopWait.h): an
// answer already queued when the time is up is still taken.
//
// An exchange takes only a response that can be only its own request's. A
// request is what it asks and where: its bytes, the transmit and response
// ids and the bus settings (classic rate, or CAN FD and its bit timing) it
// went out on. Every request sent is kept in a ledger (foundation/
// OpenRequests.h) for as long as it may still draw an answer: up to twice
// its wait past its wait, at most 10 s past it, at least 2 s in all; once
// answered, a repeat of its answer for 500 ms; a "response pending"
// (7F SS 78) opens its window anew. An answer dropped as late (by the flush
// before a request, by the wait for other requests, or by an exchange that
// it does not answer) still answers its request: it is credited to the
// earliest open request that can have drawn it, which from then on draws
// only a repeat of it, so a later refusal of the same service is not
// mistaken for its answer.
// Copies of one request, as the node sees them (the same bytes to the same
// transmit id on the same settings, whichever response id the channel
// listened to), are one request: an answer to any copy
// is its answer (a read repeated after its answer did not come takes the
// answer whichever copy drew it). A request on other settings draws nothing
// here: a frame is only received at the rates it was sent at, and a channel
// opened anew at other rates starts with an empty queue.
//
// A response is judged by what it names of its request (its service, and the
// sub-function, identifier, index, slice or routine it repeats):
//   - one of another service, or one that names another open request, is a
//     late answer (logged and dropped, also by the flush before a request)
//     and the wait goes on;
//   - a positive one that names this request is its answer; where another
//     open request (another transmit id, or other bytes with the same answer,
//     such as a write of another value to the same DID) could have drawn it
//     just as well, it is only unconfirmed (UdsTransferResult::unconfirmed).
//     An exchange therefore first reads the channel (dropping what comes)
//     until no such request is open, so that its answer is its own; the probe
//     instead confirms a hit by asking again once the others have closed;
//   - a refusal (7F SS NRC) names only the service: it is this request's
//     verdict where no other open request of the service could have drawn it;
//     otherwise the exchange fails safe ("无法确认归属的负响应：…"): nothing is
//     done on it, and it is never shown as this request's own refusal (an
//     answered request's "repeat" is an answer that names what its own
//     answer named: the same refusal, or a positive answer naming it).
//
// Where things live: the byte layouts (requests, ISO-TP frames, the
// reassembly of a response) are UdsCodec's; the channel, its probe and the
// exchanges are here; the UDS operations, the connected state, the busy
// guard and the signals to the service are CanUdsWorker's, which owns the
// PCAN-Basic loader and this channel.
//
// A pulled adapter: the channel takes the binding's adapterGone for its open
// handle (told on this thread, by the read or write that found it). From then
// on it reads and writes nothing more (no loop on a dead channel): the
// exchange under way, and every later one until the channel is closed, ends
// with the adapter's text. The owner closes the channel and shows itself
// off line (CanUdsWorker::takeAdapterGone); a look while idle
// (lookForGone) finds it without an exchange.
//
// Used from the worker's thread only; the stop predicate may look at flags
// that other threads set. Log lines go out through the log it is given.

#include "diag/UdsCodec.h"

#include "foundation/OpenRequests.h"
#include "link/CanTables.h"
#include "link/PcanBasicApi.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QString>

#include <functional>

class GdCanUpgradeLoader;

// "0x%1", upper-case hex without padding.
QString formatCanId(quint32 id);

class IsoTpChannel
{
public:
    enum class BusMode { Classic, Fd };

    static constexpr int kFlushReads = 512;         // reads of the flush before each exchange
    static constexpr int kMaxFlowControlWaits = 10; // flow controls "wait" before the one that lets a request go on
    static constexpr int kProbeTimeoutMs = 250;     // each probe request, in ms
    static constexpr int kArrivalMarginMs = 100;    // an answer sent as a window closes is in the queue after this, in ms

    using Log = std::function<void(const QString &text)>;
    using Stopped = std::function<bool()>;

    IsoTpChannel(GdCanUpgradeLoader &loader, Log log, Stopped stopped);
    // Closes an open channel.
    ~IsoTpChannel();

    IsoTpChannel(const IsoTpChannel &) = delete;
    IsoTpChannel &operator=(const IsoTpChannel &) = delete;

    // ---- the channel

    // Closes any open channel, then opens handle at the classic bit-rate code
    // with the automatic reset after bus-off, the receive filter on the RX id
    // and the receive queue flushed. False with *error "初始化失败：…" when the
    // adapter refused (caution counts as opened), and *status its answer.
    bool openClassic(quint16 handle, quint16 bitRateCode, quint32 txId, quint32 rxId, QString *error,
                     TPCANStatus *status = nullptr);
    // The same on CAN FD with a PCAN-Basic bit-timing text; the status of the
    // initialisation (0 and caution open the channel).
    TPCANStatus openFd(quint16 handle, const QString &bitTiming, quint32 txId, quint32 rxId);
    // Uninitialises an open channel and returns the adapter's answer; 0 when
    // none was open. A gone adapter is forgotten with it.
    TPCANStatus close();

    // The binding told the open channel's adapter gone; its text.
    bool adapterGone() const { return !m_goneText.isEmpty(); }
    QString adapterGoneText() const { return m_goneText; }
    // One read of the open channel while no exchange runs (what it reads is
    // dropped, as every exchange's flush drops it): whether the adapter has gone.
    bool lookForGone();

    bool isOpen() const { return m_handle != 0; }
    quint16 handle() const { return m_handle; }
    quint16 classicBitRateCode() const { return m_classicCode; }
    QString fdBitTiming() const { return m_fdTiming; }
    quint32 txId() const { return m_txId; }
    quint32 rxId() const { return m_rxId; }

    // Opens handle on classic CAN with the first combination under which a
    // node answers 22 F0 01: rates [rateName, 500K, 1000K, 250K, 125K], TX
    // ids [txId, 0x76B, 0x76A], RX ids [rxId, 0x712] (each without repeats),
    // rates outermost, each opened at pcanBitRateCodeOr500K of its name. A
    // hit while an earlier combination at the same rate but another TX id
    // may still draw an answer of the same form is not a hit yet: the probe
    // reads the channel until those have closed and asks once more. True
    // with the channel open and *usedRate the rate's name; false with the
    // channel closed and *lastError what the last try met. An adapter that is
    // not there (at an open, or gone during a try) ends the probe at once.
    bool probeClassic(quint16 handle, const QString &rateName, quint32 txId, quint32 rxId, QString *usedRate,
                      QString *lastError);

    // ---- the transport

    // One request and, when expectResponse, its response: see UdsTransferResult
    // (sendRefused: the adapter refused a frame of it, or has gone). Before
    // the request goes out, the channel is read until no other open request
    // could draw an answer that names it as well; a response that is still
    // unconfirmed fails the exchange.
    Uds::UdsTransferResult exchange(const QByteArray &payload, int timeoutMs, bool expectResponse);

    // The bus settings requests now go out on ("classic 001C", "fd <timing>").
    QString busSettings() const;

private:
    struct ReceivedFrame
    {
        quint32 id = 0;
        quint8 type = 0;
        QByteArray data;
    };
    enum class ReadResult {
        Data,    // a data frame, logged
        Skipped, // an error or status frame
        Empty,   // the receive queue is empty
        Failed,  // the adapter's error text says why
    };

    // A request as the ledger keeps it: everything that makes it itself, and
    // the answer taken for it (empty while none was).
    struct SentRequest
    {
        QByteArray bytes;
        quint32 txId = 0;
        quint32 rxId = 0;
        QString settings;
        QByteArray answer;
    };

    // The exchange itself, without the wait for other requests; exchange()
    // adds that wait and what a gone adapter means.
    Uds::UdsTransferResult transfer(const QByteArray &payload, int timeoutMs, bool expectResponse);
    // The next frame from the RX id within timeoutMs ("等待设备响应超时"), frames
    // of other identifiers logged and dropped; a failed read ends it with the
    // adapter's text.
    bool waitForFrame(int timeoutMs, QByteArray *data, QString *error);
    // One frame under the TX id; false with the adapter's text.
    bool writeFrame(const QByteArray &bytes, QString *error);
    // Discards what the receive queue holds, in at most maxReads reads (late
    // answers of requests still open among it logged).
    void flushReceiveQueue(int maxReads = kFlushReads);

    // ---- the ledger of requests that may still draw an answer

    // The ledger's name of payload sent now (bytes, TX id, RX id, settings).
    QByteArray requestKey(const QByteArray &payload) const;
    // payload went out now (or was put off by the node: its window opens anew).
    void noteSent(const QByteArray &payload, int waitMs);
    // payload's answer was taken.
    void noteAnswered(const QByteArray &payload, const QByteArray &answer);
    // Whether request is payload as the node sees it now (same bytes, TX id
    // and settings): its answers are payload's.
    bool isCopy(const SentRequest &request, const QByteArray &payload) const;
    // Whether request, still open, could draw answer (or the first bytes of
    // one): unanswered, any answer naming it or a refusal of its service;
    // answered, a repeat of its answer.
    static bool couldDraw(const SentRequest &request, const QByteArray &answer);
    // An answer read where no exchange awaits it (see the top): credited to
    // the earliest open, unanswered request on the current settings that
    // can have drawn it. False when none can have.
    bool creditLate(const QByteArray &answer);
    // The open requests on the current settings, copies of payload left out
    // (empty payload: none left out), that could have drawn answer.
    QList<SentRequest> othersThatCouldDraw(const QByteArray &payload, const QByteArray &answer) const;
    // Reads the channel, dropping what comes, until no open request but the
    // copies of payload could draw a positive answer naming payload. False
    // when a stop or a gone adapter cut the wait short.
    bool waitOutOthersNaming(const QByteArray &payload);
    TPCANStatus readRaw(ReceivedFrame *frame);
    ReadResult readFrame(ReceivedFrame *frame, QString *error);
    // The node's go-ahead for the consecutive frames of a request.
    bool waitForFlowControl(int timeoutMs, QString *error);
    // Switches the automatic reset after bus-off on and keeps the channel's settings.
    void opened(quint16 handle, BusMode mode, quint32 txId, quint32 rxId);
    void setReceiveFilter();

    GdCanUpgradeLoader &m_loader;
    Log m_log;
    Stopped m_stopped;
    QMetaObject::Connection m_goneConnection;
    // The adapter's text once the binding told the open channel's adapter gone.
    QString m_goneText;
    quint16 m_handle = 0;
    quint16 m_classicCode = kPcanBitRate500K;
    BusMode m_mode = BusMode::Classic;
    QString m_fdTiming;
    quint32 m_txId = 0x76B;
    quint32 m_rxId = 0x712;
    // Every request that may still draw an answer, kept across opens of the
    // channel (a request on the same settings reaches a channel opened anew).
    OpenRequests m_open;
    QHash<QByteArray, SentRequest> m_sent; // by requestKey; pruned as the ledger closes them
};
