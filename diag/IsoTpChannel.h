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
// An exchange takes only a response to its own request: one of another
// service is dropped (logged) and the wait goes on. A request that went
// without its answer leaves that answer owed: one the node promised ("response
// pending", 7F SS 78, which ends the exchange as a failure) and one that did
// not come within the exchange's time. A response that answers an owed
// request (its service and what it repeats of the request) is that request's
// late answer, dropped wherever it comes (in a later exchange's wait or its
// flush), not taken for the later one's; one the node did not promise yields
// to a later request it answers just as well (the probe asks the same at each
// try). Owed answers are waited for kOwedAnswerMs at most.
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

#include "link/CanTables.h"
#include "link/PcanBasicApi.h"

#include <QByteArray>
#include <QElapsedTimer>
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
    static constexpr int kOwedAnswerMs = 5000;      // an answer owed is no longer looked for after this, in ms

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
    // rates outermost, each opened at pcanBitRateCodeOr500K of its name. True
    // with the channel open and *usedRate the rate's name; false with the
    // channel closed and *lastError what the last try met. An adapter that is
    // not there (at an open, or gone during a try) ends the probe at once.
    bool probeClassic(quint16 handle, const QString &rateName, quint32 txId, quint32 rxId, QString *usedRate,
                      QString *lastError);

    // ---- the transport

    // One request and, when expectResponse, its response: see UdsTransferResult
    // (sendRefused: the adapter refused a frame of it, or has gone).
    Uds::UdsTransferResult exchange(const QByteArray &payload, int timeoutMs, bool expectResponse);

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

    // The exchange itself; exchange() adds what a gone adapter means.
    Uds::UdsTransferResult transfer(const QByteArray &payload, int timeoutMs, bool expectResponse);
    // The next frame from the RX id within timeoutMs ("等待设备响应超时"), frames
    // of other identifiers logged and dropped; a failed read ends it with the
    // adapter's text.
    bool waitForFrame(int timeoutMs, QByteArray *data, QString *error);
    // One frame under the TX id; false with the adapter's text.
    bool writeFrame(const QByteArray &bytes, QString *error);
    // Discards what the receive queue holds, in at most maxReads reads (the
    // late answers owed among it counted off).
    void flushReceiveQueue(int maxReads = kFlushReads);
    // A request left without its answer (promised: the node said it follows).
    void oweAnswer(const QByteArray &request, bool promised);
    // Whether the response (or its first bytes) is the late answer to an
    // owed request rather than to request (empty: none under way); its
    // request then owes nothing more, unless the node put it off once more.
    bool takeOwedAnswer(const QByteArray &response, const QByteArray &request);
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
    struct OwedAnswer
    {
        QByteArray request;
        bool promised = false;
        QElapsedTimer since;
    };
    QList<OwedAnswer> m_owed; // oldest first
};
