#pragma once
// What the broadcast and point-to-point CAN upgrade workers share: their
// PCAN-Basic loader and the link over it, the boot-loader replies they
// collect, the stop (cancel() from any thread, or an interruption request of
// the worker's thread), the three signals they report through, the load of
// the library and the wait for a reply with its status text on a failed
// read.
//
// Each worker runs its own steps in process(), in the worker's own thread.

#include "upgrade/can/CanBootLink.h"
#include "upgrade/can/CanBootMessages.h"
#include "upgrade/can/PcanUpgradeLoader.h"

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

protected:
    // loader: the worker's own binding; replies: which frames carry replies.
    CanBootWorker(std::unique_ptr<PcanUpgradeLoader> loader, const CanBootReplies &replies, QObject *parent);

    bool isCancelled() const;
    void status(const QString &message) { emit statusChanged(message); }

    // Loads the library (empty path: the search), saying how it went.
    bool loadLibrary(const QString &libraryPath);

    // Receiving: every frame read goes to the replies; waitFor reads until
    // the condition holds, the time is up or the run is stopped, and says
    // so when a read failed.
    void handleFrame(const TPCANMsg &message);
    bool waitFor(const std::function<bool()> &condition, int timeoutMs);

private:
    const std::unique_ptr<PcanUpgradeLoader> m_ownLoader;

protected:
    PcanUpgradeLoader &m_loader;
    CanBootReplies m_replies;
    CanBootLink m_link;
    std::atomic_bool m_cancel{false};
};
