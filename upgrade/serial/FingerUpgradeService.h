#pragma once
// The service behind the fingertip and wrist module upgrade page, published
// to QML as "FingerUpgrade". The six modules (thumb, index, middle, ring and
// little finger, wrist) sit behind the glove's main board; the host reaches
// module i by telling the main board to forward to pass-through target
// 10 + i (command 35000) on the main board's own serial port.
//
// It offers a raw connection switched to one module, in which the module's
// application version is read; the upgrade of one module (the main board's
// data stream stopped and the silence confirmed, then one SerialUpgradeWorker
// on the module's channel with compact program packets, in a thread of its
// own); and the upgrade of all modules: every module is probed, those that
// answered are upgraded one after the other, each by a fresh worker, and
// their versions are read back for a summary.
//
// The connection's port holder tells when the glove has gone: the service
// shows it off line (deviceGone) and says so once; its next action on the
// connection opens the port again (and selects the module again) or says the
// device has gone.
//
// Everything but the worker runs on the GUI thread: the connection, the
// stream stop, the probe and the read-back block it without processing
// events. The worker reaches the service only through queued signals; a
// worker stays the service's until its thread has ended, and a run always
// ends, also when its thread had to be ended.
//
// Its members live in two files: FingerUpgradeService.cpp (properties and
// the upgrades) and FingerUpgradeConnection.cpp (the raw connection to one
// module and its version read).
//
// What the unattended fingertip job relies on: startUpgrade (one module),
// startUpgradeAll and stopUpgrade; statusTextChanged and logTextChanged
// (logLineAdded for each line); upgradeFinished once per single run whose
// worker was started (or stopped before it started), fingerFinished once per
// module of an all run and allFinished once per accepted all run.

#include "foundation/RunThreads.h"
#include "upgrade/serial/ConnectedUpgradeState.h"
#include "link/DeviceVersion.h"
#include "link/FirmwarePackage.h"
#include "link/SerialPortHolder.h"
#include "link/VersionQuestions.h"

#include <QByteArray>
#include <QList>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QVariantList>

class QThread;
class SerialUpgradeWorker;

class FingerUpgradeService : public ConnectedUpgradeState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(QVariantList targetStates READ targetStates NOTIFY targetStatesChanged)
    // The module the page's actions are for (0..5, the little finger at
    // first): picked on the page, or the one the service last connected to,
    // read or upgraded.
    Q_PROPERTY(int targetIndex READ targetIndex WRITE setTargetIndex NOTIFY targetIndexChanged)
public:
    static constexpr int kTargetCount = 6;
    // How long a worker's thread gets to end before it is ended as unresponsive
    // (Platform::endUnresponsiveThread).
    static constexpr int kThreadStopWaitMs = 5000;

    // The owner key of every port lease and of the remembered port.
    static QString ownerKey();
    // "大拇指" … "手腕" for 0..5, "未知" for any other index.
    static QString targetName(int index);
    // The pass-through mode of a target: its index plus 10.
    static int passthroughMode(int index) { return index + 10; }
    static bool isValidTarget(int index) { return index >= 0 && index < kTargetCount; }

    explicit FingerUpgradeService(QObject *parent = nullptr);
    ~FingerUpgradeService() override;

    QStringList baudRates() const;
    // One map per target ("index", "name", "state", "version"); empty before
    // the first run. States: "pending", "online", "offline", "running",
    // "success", "fail".
    QVariantList targetStates() const { return m_targetStates; }
    int targetIndex() const { return m_targetIndex; }
    // Takes a valid target (0..5); any other index changes nothing.
    void setTargetIndex(int index);
    static constexpr int kInitialTarget = 4;

    // The stop wait (kThreadStopWaitMs unless a test shortens it).
    void setThreadStopWaitMs(int ms) { m_workerRuns.setStopWaitMs(ms); }

    // Upgrades one target (0..5). False, with the reason in statusText,
    // when the run is refused or ends before its worker starts.
    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath,
                                  int targetIndex);
    // Opens the raw connection, switches it to the target and reads the
    // target's version; true when the port opened and the switch went out,
    // whether or not a version came.
    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText, int targetIndex);
    // Leaves pass-through and closes the raw connection (ignored while running).
    Q_INVOKABLE void closeSerial();
    // Reads a target's version, opening the connection when needed; true
    // only when a version was read.
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText, int targetIndex);
    // Probes the six targets and upgrades the online ones in turn; true when
    // at least one target was queued.
    Q_INVOKABLE bool startUpgradeAll(const QString &portName, const QString &baudRateText,
                                     const QString &firmwarePath);
    // Cancels the running single or all-targets run.
    Q_INVOKABLE void stopUpgrade();

signals:
    void upgradeFinished(bool success, const QString &versionText);
    void targetStatesChanged();
    void fingerFinished(int targetIndex, bool success, const QString &versionText);
    void allFinished(bool success, const QString &summary);
    void targetIndexChanged();

private:
    // ---- the raw connection (FingerUpgradeConnection.cpp)
    // Takes the port from other owners, opens it (8N1, no flow control, 12
    // tries) and holds its lease; released runs when another owner takes it.
    bool openRawPort(const QString &portName, int baudRate, std::function<void()> released);
    // For an action on the open connection: true when it can be used. One
    // whose device has gone is opened again and the module it forwarded to
    // selected again (a board that comes back has restarted without its
    // pass-through); when the device is not back it is closed and says so.
    bool rawConnectionReady();
    // Whether the open connection's device has gone (looked at now): every
    // exchange on the connection ends at once when it has, never waiting
    // out its window on a dead port.
    bool rawDeviceGone();
    // A step of a run that ended because the device went: says so (not
    // what the step would say of a board that did not answer) and closes.
    void reportRawDeviceGone();
    // Opens, or reuses with the main board selected, the connection of a run
    // (a connection whose device has gone is opened anew).
    bool ensureRawSerial(const QString &portName, int baudRate);
    void closeRawSerial(bool sendExit);
    bool writeRawFrame(const QByteArray &bytes, int timeoutMs);
    // Select frames for mode (0 leaves pass-through, 10..15 a module).
    bool writePassthroughMode(int mode);
    bool switchPassthroughTarget(int index);
    // Writes mode 0; the main board is selected again.
    void leavePassthroughTarget();
    // The version query, tries times with a window each, then one more window.
    bool queryAppVersion(QString *version, int tries, int windowMs);
    // Switches to the target, reads its version (probe and read-back form)
    // and leaves pass-through again; false without an answer.
    bool probeTargetVersion(int index, QString *version);
    // Reads, and drops, what comes until no version question but key's can
    // still be answered (VersionQuestions::settleOthers); false when the
    // glove went, or the connection was closed (a stop), meanwhile. On the
    // window's thread the window's events, the person's input included, go
    // on meanwhile, and a wait of a second or more is said in statusText.
    bool settleVersionAnswers(const QByteArray &key);
    // While such a wait goes on, an action that would talk on the
    // connection is refused (it says so): true then.
    bool windowWaitRefuses();
    // The stop sequence until an 800 ms window stays silent, three passes at most.
    bool stopDataStreamWithConfirm();
    // openSerial; *versionRead tells whether a version came.
    bool openSerialAndRead(const QString &portText, const QString &baudRateText, int targetIndex,
                           bool *versionRead);
    // The version read of the connection for the page (3 tries), with its status and log.
    bool readVersionForPage();

    // ---- runs
    // The checks of both starts; the package when accepted.
    bool acceptStart(const QString &portText, const QString &baudRateText, const QString &firmwarePath,
                     int targetIndex, bool checkTarget, QString *portName, int *baudRate,
                     VelmarixUpgrade::FirmwarePackageInfo *package);
    // What both starts reset and keep before a run: log, path, version,
    // progress, target states, port and baud rate.
    void prepareRun(const VelmarixUpgrade::FirmwarePackageInfo &package, const QString &portName, int baudRate);
    // Marks the start of a run and gives its token.
    quint64 beginRun(bool allRun);
    // The run that gave this token is still going (not ended meanwhile).
    bool runGoing(quint64 token) const { return running() && m_runToken == token; }
    // Ends the run: running false, the run's flags cleared.
    void endRun();
    void logRunHeader(const VelmarixUpgrade::FirmwarePackageInfo &package);
    void launchWorker(const VelmarixUpgrade::FirmwarePackageInfo &package, int targetIndex);
    void onWorkerProgress(quint64 runId, int percent);
    void onWorkerStatus(quint64 runId, const QString &message);
    void onWorkerVersion(quint64 runId, const QString &text);
    void onWorkerFinished(quint64 runId, bool success);
    // The worker's thread has ended: it goes with its worker, and a run
    // whose worker never reported ends now.
    void onThreadEnded(quint64 runId);
    // Another owner took the port of a running worker.
    void onRunLeaseLost();
    void startNextQueuedTarget();
    void finishUpgradeAll();

    // The version and the modules' states are of the glove on the port.
    void forgetGloveFacts() override;
    void resetTargetStates();
    void setTargetState(int index, const QString &state, const QString &version);
    QString targetState(int index) const;

    // The worker of the current run: null once it has reported its end.
    QThread *m_thread = nullptr;
    SerialUpgradeWorker *m_worker = nullptr;
    quint64 m_workerRunId = 0; // 0: no worker is running
    int m_workerTarget = -1;
    RunThreads m_workerRuns; // every worker whose thread has not been cleaned up

    bool m_stopRequested = false;
    int m_windowWaits = 0; // waits for another board's answer that serve the window's events now
    QString m_connectedPortName;
    int m_connectedBaudRate = 0;
    int m_currentTarget = -1; // the target the raw connection forwards to; -1 the main board
    QSerialPort m_rawPort;
    SerialPortHolder m_raw{&m_rawPort};
    VelmarixDevice::VersionReplyBuffer m_receiveBuffer;
    // The version questions asked of the glove on the raw connection's port,
    // by the target they went to (shared with every page and job that asks
    // one there, over this connection or another): a version answer tells
    // not which board gave it, so one to a question of another target must
    // not come any more when a target is asked.
    std::shared_ptr<VelmarixDevice::VersionQuestions> m_versionQuestions =
        std::make_shared<VelmarixDevice::VersionQuestions>();
    QVariantList m_targetStates;
    int m_targetIndex = kInitialTarget;

    quint64 m_runToken = 0; // changes at every start and end of a run
    bool m_allRun = false;  // the current run upgrades all online targets
    bool m_allMode = false; // ... and its workers are still going (cleared for the read-back)
    QList<int> m_onlineQueue;
    int m_doneCount = 0;
    int m_successCount = 0;
    int m_failCount = 0;
    VelmarixUpgrade::FirmwarePackageInfo m_savedPackage;
    QString m_savedPortName;
    int m_savedBaudRate = 0;
};
