#pragma once
// The service behind the glove main-board upgrade page, published to QML as
// "SerialUpgrade". It prepares a firmware package, takes the port away from
// every other owner, leases it under "SerialUpgradePage" and runs one
// SerialUpgradeWorker in a thread of its own per run. The worker's lines
// become the status and the time-stamped log, its progress only rises, and
// the version it reads back after the restart is shown. A run ends failed or
// cancelled as soon as the worker says so, and completed only once its thread
// has ended; the lease is returned when the thread has ended.
//
// Another owner taking the port stops the run (cancelled). A thread that does
// not end within the stop wait is ended as unresponsive; the run then still
// ends, as cancelled after a stop and as failed otherwise.
//
// The version it shows is the main board's on the glove of its port: the one
// its run read back, its own version read, or the main board's answer to the
// question the shared link (the serial console's, which the page shares)
// asked of it on that port. All are asked through the glove's version
// ledger (VersionQuestions). When its port changes (a pick or a typed name,
// the page's preference step, the shared link's open, a run or a read on
// another port), the version and the outcome of the last run, both of the
// glove on the old port, are dropped; so is the link's answer once the link
// has closed, moved or lost its glove.
//
// Lives in the GUI thread; the worker reaches it only through queued signals.

#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "link/DeviceVersion.h"
#include "link/SerialPortChoice.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QThread;
class SerialUpgradeWorker;

class SerialUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    // The port of the page's box: chosen there, or the port a run or a
    // version read used, or the one the serial console's link (which the
    // page shares) opened last.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    // The port the shared link holds open when it is not the page's port
    // (the page names it beside the link's state); empty otherwise.
    Q_PROPERTY(QString otherLinkPort READ otherLinkPort NOTIFY otherLinkPortChanged)
public:
    // The owner key of the port lease and of the remembered port.
    static QString ownerKey();
    // How long a thread gets to end before it is ended as unresponsive
    // (Platform::endUnresponsiveThread).
    static constexpr int kThreadStopWaitMs = 5000;

    explicit SerialUpgradeService(QObject *parent = nullptr);
    ~SerialUpgradeService() override;

    QStringList baudRates() const;
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }
    SerialPortChoice *portChoice() { return &m_portChoice; }
    QString otherLinkPort() const;

    // Starts a run; false, with the reason in statusText, while a run is
    // going, for an empty port, a bad baud rate or an unusable package. The
    // port text may be a port-list entry ("COM7 # USB Serial Device").
    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath);
    // Asks the running worker to stop; the run then ends through the worker.
    Q_INVOKABLE void stopUpgrade();
    Q_INVOKABLE void clearVersionText();
    // Reads the board's application version on a port of its own, blocking
    // for up to about 3 s (plus the open retries); takes no lease. First it
    // waits until no question of another board of the glove can still be
    // answered: past 3 s of that the person's input is served again, an
    // upgrade or another query asked for meanwhile is refused, and a pick of
    // another port ends the query unshown.
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText);
    // Stores the trimmed path.
    Q_INVOKABLE void setFirmwarePath(const QString &path);

    // The serial console's link, which the page shares, opened this port
    // (an entry or a name): it becomes the page's port, except while a run
    // of this service holds its own. Then the box keeps showing the run's
    // port until the run ends, and the action after the run acts there
    // unless the person picks another; the port the link opened meanwhile
    // is the console's alone.
    void useSharedLinkPort(const QString &portText);
    // The shared link now holds this port open (empty: closed); gloveThere:
    // its glove has not gone.
    void setSharedLinkPort(const QString &portName, bool gloveThere);
    // The main board on the port named answered the shared link's version
    // question: the page's version, while no run goes and that port is the
    // page's.
    void takeSharedLinkVersion(const QString &portName, const QString &versionText);

    // The stop wait (kThreadStopWaitMs unless a test shortens it).
    void setThreadStopWaitMs(int ms) { m_runThreads.setStopWaitMs(ms); }

signals:
    void firmwarePathChanged();
    void versionTextChanged();
    void otherLinkPortChanged();

private:
    // fromLink: the shared link's answer (dropped when the link closes or moves).
    void setVersionText(const QString &text, bool fromLink = false);
    void updateOtherLinkPort();
    // The page's port has changed: nothing read of the old port's glove stays.
    void onPortNameChanged();
    // The port name and baud rate of a request; false, with the reason in
    // statusText, for an empty port or a bad baud rate.
    bool acceptPortAndBaudRate(const QString &portText, const QString &baudRateText, QString *name, int *baudRate);
    // While a version query waits on the window's thread for another board's
    // answer and serves the person's input: says so and refuses (true).
    bool refusedWhileAskingOthers();

    // Worker signals of run runId; those of a run that has ended are dropped.
    void onWorkerProgress(quint64 runId, int percent);
    void onWorkerStatus(quint64 runId, const QString &message);
    void onWorkerVersion(quint64 runId, const QString &text);
    void onWorkerFinished(quint64 runId, bool success);
    // The thread of run runId has ended: the worker and the thread go, the
    // lease is returned (unless a newer run holds it) and the run ends.
    void onThreadEnded(quint64 runId);
    // Another owner took the port.
    void onLeaseLost();
    // Ends the current run when its worker never said how it ended.
    void endRunWithoutResult();

    // The current run: its id, thread and worker (null once the worker has
    // reported its end), and what is known of it.
    quint64 m_runId = 0;
    QThread *m_thread = nullptr;
    SerialUpgradeWorker *m_worker = nullptr;
    bool m_workerReported = false;
    bool m_stopRequested = false;
    bool m_succeeded = false;
    bool m_finishing = false;

    // Every run whose thread has not been cleaned up yet.
    RunThreads m_runThreads;

    SerialPortChoice m_portChoice;
    QString m_firmwarePath;
    QString m_versionText;
    bool m_versionFromLink = false;
    // Nested turns of the window's events inside a version query's wait.
    int m_askingOthers = 0;
    QString m_linkPort;
    QString m_shownOtherLinkPort;
    VelmarixDevice::VersionReplyBuffer m_versionReplyBuffer;
};
