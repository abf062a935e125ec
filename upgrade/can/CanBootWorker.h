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
// the same reply 100 (result 16 accepted, 17 refused), and an answer may
// come long after the wait for it has ended. So every request that awaits
// an answer goes into the worker's ledger of open requests (requestSent),
// named by everything that makes it itself: its bytes, the identifier it
// went out on and the bus settings (requestKey). Copies of one request
// (the GetSyncs of a round, a command sent again) are one request: an
// answer to any of them confirms it. Before a step whose acceptance looks
// like another request's answer goes out, the channel is read and what
// comes dropped until no other request can still draw an answer
// (settleBefore); the step's verdict is then the first reply 100 that comes
// after it (CanBootReplies::firstResult), and a refusal is never overwritten
// by a later acceptance. Answers that name their request (a programmed
// address) are matched by it.

#include "foundation/OpenRequests.h"
#include "link/PcanLoaderBase.h"
#include "upgrade/can/CanBootLink.h"
#include "upgrade/can/CanBootMessages.h"

#include <QByteArray>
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
    // A copy of the request named key went out; its answer is awaited up to
    // waitMs.
    void requestSent(const QByteArray &key, int waitMs) { m_openRequests.sent(key, waitMs); }
    // An answer to it was taken.
    void requestAnswered(const QByteArray &key) { m_openRequests.answered(key); }
    // Before the step named key goes out: reads the channel, dropping what
    // comes, until no other request can still draw an answer, then drops a
    // reply left half read, so that nothing that began before the step
    // passes for its answer. What the replies read leave behind (the last
    // result, the last address) the step clears before it waits. False
    // when the run was stopped meanwhile.
    bool settleBefore(const QByteArray &key);

private:
    const std::unique_ptr<PcanLoaderBase> m_ownLoader;

protected:
    PcanLoaderBase &m_loader;
    CanBootReplies m_replies;
    CanBootLink m_link;
    std::atomic_bool m_cancel{false};

private:
    OpenRequests m_openRequests;
};
