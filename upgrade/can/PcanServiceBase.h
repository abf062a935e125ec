#pragma once
// What the CAN upgrade page services share: the PCAN channel list and its
// scan, the library path, the connected flag of the listening connection,
// and the bookkeeping of the one upgrade run at a time (its worker in a
// thread of its own, its stop, a thread that ends without its worker saying
// how the run went). Each service keeps its own texts, connection and run
// steps, and tells the base what it needs through the hooks below.
//
// Lives in the GUI thread; a worker reaches its service only through queued
// signals. A service calls stopAllRuns() in its own destructor (the hooks
// are gone by the time the base is destroyed).

#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "upgrade/can/PcanChannelScan.h"

#include <QList>
#include <QStringList>

#include <functional>

class PcanLoaderBase;
struct PcanBitRateEntry;

class PcanServiceBase : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList channelOptions READ channelOptions NOTIFY channelOptionsChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString libraryPath READ libraryPath WRITE setLibraryPath NOTIFY libraryPathChanged)
public:
    ~PcanServiceBase() override;

    QStringList channelOptions() const { return pcanChannelLabels(m_options); }
    const QList<PcanChannelOption> &channelOptionList() const { return m_options; }
    bool connected() const { return m_connected; }
    QString libraryPath() const { return m_libraryPath; }

    // Trims; an unchanged value is ignored.
    Q_INVOKABLE void setLibraryPath(const QString &path);

signals:
    void channelOptionsChanged();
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

    PcanServiceBase(int threadStopWaitMs, QObject *parent);

    // The service's log line (time-stamped by the service's log).
    virtual void logLine(const QString &message) = 0;
    // The current run's thread ended before its worker said how the run went.
    virtual void runEndedUnreported(quint64 runId) = 0;

    void setConnected(bool connected);

    // The library loaded through the scan loader (the library path then
    // names its file) and the channels listed. Without a library the list is
    // emptied and, when no path was given, the status says to install the
    // driver. Outside a run the status tells how many channels were found.
    void scanChannels(PcanLoaderBase &scanLoader, const ScanStyle &style);
    // The known channel and the upgrade bit rate the names give; false with
    // the reason as the status when either is not there.
    bool findChannelAndRate(const QString &channelName, const QString &baudName, const PcanChannelOption **option,
                            const PcanBitRateEntry **rate);
    // What a listening connection loads first: the scan loader (the library
    // path then names its file), then the connection's own loader; false
    // with the reason as the status.
    bool loadConnectionLoader(PcanLoaderBase &scanLoader, PcanLoaderBase &connectionLoader);

    // The upgrade run. startRun makes the worker the current run in a thread
    // of its own (connect wires its signals first) and starts it.
    template <typename Worker>
    void startRun(Worker *worker, const std::function<void(quint64 runId, Worker *worker)> &connect)
    {
        const RunThreads::Run run = m_runThreads.create<Worker>(worker, &Worker::process, connect);
        m_runId = run.id;
        m_thread = run.thread;
        m_cancelRun = run.cancel;
        m_stopRequested = false;
        run.thread->start();
    }
    bool isCurrentRun(quint64 runId) const { return runId == m_runId; }
    // The current run is over: no run is current any more; its thread, to be
    // asked to quit by the caller (null when it ended already).
    QThread *endRun();
    // When a run is going, marks the stop as requested and returns true; the
    // service then says so and calls cancelRun().
    bool beginStop();
    // The worker is asked to stop and its thread interrupted.
    void cancelRun();
    // Whether a stop was requested in this run.
    bool stopRequested() const { return m_stopRequested; }
    void clearStopRequest() { m_stopRequested = false; }
    // Every run stopped and waited for (a thread that does not stop in time
    // is ended); for the service's destructor.
    void stopAllRuns();

    QList<PcanChannelOption> m_options;

private:
    void onThreadEnded(quint64 runId);

    RunThreads m_runThreads;
    quint64 m_runId = 0;
    QThread *m_thread = nullptr;
    std::function<void()> m_cancelRun;
    bool m_stopRequested = false;
    bool m_connected = false;
    QString m_libraryPath;
};
