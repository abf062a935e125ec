#pragma once
// What the CAN upgrade page services share: the PCAN channel list and its
// scan (with the chosen channel kept by PcanChannelServiceState), the upgrade
// bit rates, the library path, the listening connection
// (its channel, the connected flag and the poll of its receive queue), the
// bounded log, and the bookkeeping of the one upgrade run at a time (its
// worker in a thread of its own, the worker's three signals, its stop, a
// thread that ends without its worker saying how the run went). Each service
// keeps its own texts, connection and run steps, and tells the base what it
// needs through the hooks below.
//
// A pulled adapter is taken here, one way for every service: the binding's
// one adapterGone signal. On the listening connection's channel the
// connection ends at once: no further read (no loop on a dead channel),
// connected falls, the channel is closed (uninitialised, so the adapter put
// back serves a new connection), and the service's own failure text with the
// library's (listenFailureText) shows once as the status and in the log. On
// a run's channel the worker ends the run by itself. Either way the next
// connect or start scans the channels again before it looks its channel up,
// and opens anew: the channel named, which the page passes as it was chosen
// (chosenChannel), never another that the list happens to hold; while the
// chosen one is not back, the action is refused.
//
// Lives in the GUI thread; a worker reaches its service only through queued
// signals. A service calls shutDown() in its own destructor (the hooks and
// the loaders are gone by the time the base is destroyed).

#include "foundation/CoalescingServiceLog.h"
#include "foundation/RunThreads.h"
#include "link/PcanBasicApi.h"
#include "link/PcanChannelServiceState.h"
#include "upgrade/can/CanBootWorker.h"

#include <QList>
#include <QStringList>
#include <QTimer>

#include <functional>

class PcanLoaderBase;
struct PcanBitRateEntry;

class PcanServiceBase : public PcanChannelServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString libraryPath READ libraryPath WRITE setLibraryPath NOTIFY libraryPathChanged)
public:
    static constexpr int kPollIntervalMs = 20; // listening connection
    static constexpr int kReadsPerPoll = 256;  // frames read at most in one poll

    ~PcanServiceBase() override;

    // The bit-rate names the page offers: the upgrade bit rates of the table.
    virtual QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString libraryPath() const { return m_libraryPath; }

    // Trims; an unchanged value is ignored.
    Q_INVOKABLE void setLibraryPath(const QString &path);
    // Empties the log, kept and waiting lines alike.
    Q_INVOKABLE void clearLog() override;
    // The listening connection closed, saying so.
    Q_INVOKABLE void disconnectDevice();
    // Asks a going run to stop (the service says so first); nothing otherwise.
    Q_INVOKABLE void stopUpgrade();
    // How long the service's end waits for a run's thread (the service's
    // own wait unless a caller that bounds its whole run shortens it).
    void setThreadStopWaitMs(int ms) { m_runThreads.setStopWaitMs(ms); }

signals:
    void connectedChanged();
    void libraryPathChanged();

protected:
    // How a service's scan shows: whether occupied channels are marked,
    // whether every scan announces the list (else only a changed one), and
    // the status text of a scan that found channels (%1 their number).
    struct ScanStyle
    {
        bool markOccupied = true;
        bool announceEveryScan = false;
        QString foundText;
    };

    // batchedLog: the log collects lines for a moment before the page sees
    // them (a listening connection that logs every frame); else each line
    // shows at once. The status starts as "等待开始"; the bus settings as
    // busDefaults.
    PcanServiceBase(int threadStopWaitMs, bool batchedLog, const PcanBusSettings::Values &busDefaults,
                    QObject *parent);

    // The channel and the bus settings are in use while the listening
    // connection is open or a run goes.
    bool busSettingInUse(PcanBusSettings::Setting setting) const override;
    bool channelInUse() const override { return m_connected || running(); }

    // For the service's destructor: the listening connection closed, every
    // run stopped and waited for (a thread that does not stop in time, its
    // worker stuck inside a library call, is left to finish alone).
    void shutDown();

    // The log (CoalescingServiceLog): one line, several lines shown together, and
    // what is waiting shown now.
    void logLine(const QString &message);
    void logLines(const QStringList &messages);
    void flushLog();

    void setConnected(bool connected);

    // The library loaded through the scan loader (the library path then
    // names its file) and the channels listed. Without a library the list is
    // emptied and, when no path was given, the status says to install the
    // driver. Outside a run the status tells how many channels were found.
    void scanChannels(PcanLoaderBase &scanLoader, const ScanStyle &style);
    // What a connect and a start do first: a listening connection closed
    // (said), the channels scanned when an adapter has gone since the last
    // action. The channel is then looked up with lookUpChannel.
    void leaveListening();
    // The same, then the channel of the name (lookUpChannel; no name finds
    // none) and the bit rate of the name, trimmed, among those the page
    // offers (baudRates); false with the reason as the status when either is
    // not there (noChannelText for the channel).
    bool takeChannelAndRate(const QString &channelName, const QString &baudName, const PcanChannelOption **option,
                            const PcanBitRateEntry **rate,
                            const QString &noChannelText = QStringLiteral("请先选择已插入的 PCAN 设备"));
    // What a listening connection loads first: the scan loader (the library
    // path then names its file), then the connection's own loader; false
    // with the reason as the status.
    bool loadConnectionLoader(PcanLoaderBase &scanLoader, PcanLoaderBase &connectionLoader);

    // The listening connection. openListening initialises the channel through
    // initialise (classic or CAN FD) on the connection's loader and switches
    // the automatic reset after bus-off on; a refusal other than a caution
    // gives failureText (%1 the library's text) as the status and false.
    // Polling, once started, calls pollListening every kPollIntervalMs.
    // closeListening stops the polling, clears the connected flag and
    // uninitialises the channel; it returns the library's answer (0 when no
    // channel was open).
    bool openListening(PcanLoaderBase &loader, quint16 handle, const std::function<TPCANStatus()> &initialise,
                       const QString &failureText);
    // The same for a classic channel at a BTR0/BTR1 code.
    bool openListening(PcanLoaderBase &loader, quint16 handle, quint16 bitRateCode, const QString &failureText);
    // Every identifier passes the connection's receive filter.
    void acceptAllFrames();
    void startPolling() { m_pollTimer.start(); }
    TPCANStatus closeListening();
    // The open channel of the listening connection, 0 when there is none.
    quint16 listenHandle() const { return m_listenHandle; }
    // Reads the classic channel of the listening connection, at most
    // kReadsPerPoll frames, until its queue is empty: each frame goes to
    // onFrame, any other answer than an empty queue to onFailure; either
    // returns whether the reading goes on. Nothing while listeningReadable()
    // is false; a pulled adapter ends the poll without onFailure.
    void readListened(const std::function<bool(const TPCANMsg &, quint64 micros)> &onFrame,
                      const std::function<bool(TPCANStatus)> &onFailure);
    // Whether a poll may read the listening connection: it is open, no run
    // goes, and its adapter has not gone.
    bool listeningReadable() const;
    // Whether a read's status is the pulled adapter, which the base takes
    // (the poll then ends without a failure line of its own).
    static bool leftToAdapterGone(TPCANStatus status);
    // The service's text for a failed read of its listening connection, %1
    // being the library's text: what shows when its adapter is pulled.
    virtual QString listenFailureText() const = 0;
    // Called every kPollIntervalMs while polling.
    virtual void pollListening() = 0;
    // The service's close of its listening connection, saying so when report.
    virtual void closeConnection(bool report) = 0;

    // The upgrade run. startRun makes the worker the current run in a thread
    // of its own, its signals going to the hooks below (a worker's signals
    // after its run is no longer current are dropped), and starts it.
    template <typename Worker>
    void startRun(Worker *worker)
    {
        const RunThreads::Run run = m_runThreads.create<Worker>(worker, &Worker::process,
                                                                [this](quint64 runId, Worker *w) { wire(runId, w); });
        m_runId = run.id;
        m_thread = run.thread;
        m_cancelRun = run.cancel;
        m_stopRequested = false;
        run.thread->start();
    }
    // The current run's worker said its progress (default: the progress),
    // a status line (default: the status text and a log line), or how the
    // run ended; a thread that ended without its worker saying so ends the
    // run as a failure.
    virtual void workerProgress(int percent);
    virtual void workerStatus(const QString &message);
    virtual void workerFinished(bool success) = 0;

    bool isCurrentRun(quint64 runId) const { return runId == m_runId; }
    // The current run is over: no run is current any more; its thread, to be
    // asked to quit by the caller (null when it ended already).
    QThread *endRun();
    // What the service says when a stop of a going run is asked for.
    virtual void announceStop() = 0;
    // Whether a stop was requested in this run.
    bool stopRequested() const { return m_stopRequested; }
    void clearStopRequest() { m_stopRequested = false; }

private:
    // The binding's adapterGone for the listening connection (queued).
    void listeningAdapterGone(quint16 channel, const QString &text);
    // The worker is asked to stop and its thread interrupted.
    void cancelRun();
    void wire(quint64 runId, CanBootWorker *worker);
    void onThreadEnded(quint64 runId);

    CoalescingServiceLog m_log;
    QTimer m_pollTimer;
    PcanLoaderBase *m_listenLoader = nullptr;
    quint16 m_listenHandle = 0;

    RunThreads m_runThreads;
    quint64 m_runId = 0;
    QThread *m_thread = nullptr;
    std::function<void()> m_cancelRun;
    bool m_stopRequested = false;
    bool m_connected = false;
    // An adapter went away since the channels were last scanned for an action.
    bool m_adapterGone = false;
    QString m_libraryPath;
};
