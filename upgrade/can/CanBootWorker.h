#pragma once
// What the CAN upgrade workers (broadcast, point-to-point, boot-loader
// repair, GD series) share: their PCAN-Basic loader and the link over it,
// the boot-loader replies they collect, the stop (cancel() from any thread,
// or an interruption request of the worker's thread), the three signals they
// report through, the load of the library, the pauses that end at a stop and
// the wait for a reply with its status text on a failed read.
//
// Each worker runs its own steps in process(), in the worker's own thread.
//
// A step is decided only by an answer that can be only its own. A
// boot-loader answers GetSync, the erase and the packets it refuses with
// the same reply 100 (result 16 accepted, 17 refused), the CRC query with
// reply 30012 and a programmed packet with reply 30013 naming its address;
// an answer may come long after the wait for it has ended. So every request
// that awaits an answer goes into the worker's ledger of open requests
// (requestSent), named by everything that makes it itself: its bytes, the
// identifier it went out on and the bus settings (requestKey); each sending
// is one copy. Every reply the worker reads, in a step's wait or between
// steps, is credited to the earliest unanswered copy that can have drawn it
// (the earliest one of its reply form; an acknowledgement to a packet of its
// address), so a request that has had its answer is awaited only for a
// repeat of it. A request a broadcast boot-loader takes may be answered by
// every node on the bus: the answers beyond the first find no copy left,
// as a repeat does, and credit nothing.
//
// Before a step goes out, the channel is read until no other request of
// the step's reply form can still draw an answer (settleBefore): the
// answers read meanwhile still answer their requests, so the wait ends as
// soon as the late ones have come, and requests of another form (the CRC
// queries for an erase, GetSync and the erase for a CRC check) are not
// waited for. A step whose copies are one request by design (the GetSyncs
// of a synchronisation) does not wait for its own earlier copies: an answer
// to any of them is its answer. Any other step (an erase, a CRC check of a
// new attempt) waits for its own earlier copies too, so its retry after a
// lost answer waits out the lost one's reach (at most 10 s past its wait)
// and then stands alone. The step's verdict is then the first reply of its
// form that comes after it (CanBootReplies::firstResult), and a refusal is
// never overwritten by a later acceptance.

#include "foundation/OpenRequests.h"
#include "link/PcanLoaderBase.h"
#include "upgrade/can/CanBootLink.h"
#include "upgrade/can/CanBootMessages.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class CanBootWorker : public QObject
{
    Q_OBJECT
public:
    ~CanBootWorker() override;

public slots:
    // Asks the run to stop. Safe from any thread.
    void cancel();

signals:
    void progressChanged(int percent);
    void statusChanged(const QString &message);
    void finished(bool success);
    // The binding found the run's adapter pulled out (once per opening of
    // the channel, in the worker's thread). The run ends by itself: its
    // next write or read fails.
    void adapterGone(quint16 channel, const QString &text);

protected:
    // loader: the worker's own binding; replies: which frames carry replies.
    CanBootWorker(std::unique_ptr<PcanLoaderBase> loader, const CanBootReplies &replies, QObject *parent);

    bool isCancelled() const;
    void status(const QString &message) { emit statusChanged(message); }
    // Waits totalMs in sleeps of at most sliceMs; false as soon as a stop is seen.
    bool pause(int totalMs, int sliceMs = CanBootLink::kSliceMs) { return m_link.pause(totalMs, sliceMs); }

    // Loads the library (empty path: the search), saying how it went; a
    // library that loaded but cannot serve the run (unusableLibrary) fails.
    bool loadLibrary(const QString &libraryPath);
    // The same, saying only a failure to load.
    bool loadLibraryQuietly(const QString &libraryPath);
    // Why the loaded library cannot serve this run; empty when it can.
    virtual QString unusableLibrary() const { return {}; }

    // Receiving: every frame read goes to the replies; waitFor reads until
    // the condition holds, the time is up or the run is stopped, and says
    // so when a read failed.
    void handleFrame(const TPCANMsg &message);
    bool waitFor(const std::function<bool()> &condition, int timeoutMs);
    // The wait through which the worker reads its replies (a worker that
    // reads its channel its own way, CAN FD say, gives its own).
    virtual bool waitForReplies(const std::function<bool()> &condition, int timeoutMs)
    {
        return waitFor(condition, timeoutMs);
    }
    // The ledger of requests awaiting an answer.
    // A request's name: its bytes, the identifier it goes out on (and its
    // width) and the bus settings it goes out with.
    QByteArray requestKey(const QByteArray &message, quint32 txId, bool extended) const;
    // The bus settings a request goes out with: the channel's bit-rate code
    // (a worker that opens its channel otherwise, CAN FD say, gives its own).
    virtual QByteArray busSettings() const;
    // A copy of message, named key, went out; its answer is awaited up to
    // waitMs.
    void requestSent(const QByteArray &message, const QByteArray &key, int waitMs);
    // Whether the boot-loader may answer a CRC query with a reply 100 (a
    // failure code) as well as with its CRC.
    virtual bool crcQueryDrawsResult() const { return false; }

    // The reply forms a step waits for.
    enum class ReplyForm {
        Result, // reply 100: GetSync, the erase (and a packet's refusal)
        Crc,    // reply 30012: the CRC query
    };
    // Before a step whose answer has the form goes out: reads the channel
    // until no request that may draw an answer of that form is open, but
    // for the copies of ownCopies (the step's own earlier copies, when they
    // are one request with it by design; empty: none), then reads out what
    // is already queued and drops a reply left half read, so that nothing
    // that began before the step passes for its answer. What the replies read
    // leave behind (the last result, the last address) the step clears
    // before it waits. False when the run was stopped meanwhile.
    bool settleBefore(ReplyForm form, const QByteArray &ownCopies = {});

private:
    const std::unique_ptr<PcanLoaderBase> m_ownLoader;

protected:
    PcanLoaderBase &m_loader;
    CanBootReplies m_replies;
    CanBootLink m_link;
    std::atomic_bool m_cancel{false};

private:
    // What the ledger needs to know of a request it holds.
    struct RequestShape
    {
        quint16 command = 0;   // 33 GetSync, 35 erase, 39 packet, 41 CRC query
        qint64 address = -1;   // a packet's
    };
    bool drawsForm(const QByteArray &key, ReplyForm form) const;
    // A reply read (its command, and its second word: the CRC, the
    // programmed address): credited to the earliest unanswered copy that
    // can have drawn it.
    void replyRead(quint16 command, quint32 detail);

    OpenRequests m_openRequests;
    // Of every request sent in the run (a few thousand packets at most).
    QHash<QByteArray, RequestShape> m_shapes;
    // Replies credited to a request so far.
    quint64 m_credited = 0;
};
