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
// Every wait takes only the answer to its own request. A boot-loader
// answers GetSync, the erase and the other commands with the same reply 100:
// where a step sends its command more than once, or a wait may end on a late
// answer to an earlier round, the answers still on their way are read and
// dropped (dropLateReplies) before the next command goes out, so they cannot
// pass for its answer.

#include "link/PcanLoaderBase.h"
#include "upgrade/can/CanBootLink.h"
#include "upgrade/can/CanBootMessages.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class CanBootWorker : public QObject
{
    Q_OBJECT
public:
    // Late answers: none more after this long without one (ms), and the
    // longest they are read (ms).
    static constexpr int kLateReplyQuietMs = 100;
    static constexpr int kLateReplyMostMs = 1000;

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
    // Reads and drops the replies still on their way to the requests sent
    // so far, until none has come for quietMs, for at most mostMs (the
    // answers to a command sent several times, of which the first answer
    // ended the wait, or the answers to a round whose wait a late answer to
    // the round before ended). What they leave behind (the last result, the
    // last address) the next step clears before it sends.
    void dropLateReplies(int quietMs = kLateReplyQuietMs, int mostMs = kLateReplyMostMs);

private:
    const std::unique_ptr<PcanLoaderBase> m_ownLoader;

protected:
    PcanLoaderBase &m_loader;
    CanBootReplies m_replies;
    CanBootLink m_link;
    std::atomic_bool m_cancel{false};
};
