#pragma once
// One firmware upgrade of an HC32 board over the main board's serial
// boot-loader: the main board itself (pass-through channel 0) or one of the
// six fingertip and wrist modules behind it (channels 10 to 15).
//
// The steps, as the boot-loader expects them: check the run's input again as
// the service did and open the package (before the port), leave pass-through, stop the main board's data stream (channel 0),
// synchronise (enter frames, for a module the handshake text, GetSync),
// erase, program 1024-byte packets one at a time with an acknowledgement
// each, compare the device's CRC with the package's, commit, wait for the
// restart with the port closed, reopen and read the new application version
// back. A run succeeds only when that version has been read.
//
// GetSync, the erase and the commit are all answered by reply 100, which
// does not say which request it answers. Every request that goes out is
// kept in a ledger of the link (OpenRequests), each copy with how long it
// may still draw an answer; every reply 100 read is credited to the
// earliest open request that can have drawn it (GetSync takes only a 16),
// also one read while no step awaits it, so a request whose late answer has
// come closes then. Before the erase and the commit go out, what comes is
// read until no request of that form can still draw an answer, their own
// earlier copies included (so the retry of a step whose answer was lost
// waits out at most 10 s past the lost one's wait, and then stands alone),
// and the step's verdict is then the first reply 100 after it: 16 accepted,
// any other result a refusal, which no later 16 overwrites. After a commit
// no answer came to, the board may have committed and restarted: the steps
// after it go out at once, and an answer an earlier request can still draw
// is credited to it and decides nothing. What is sent awaiting no answer
// (enter frames, pass-through selects, the handshake text) is followed by a
// read until the line is quiet before GetSync, so a board that answers
// those or not is the same. CRC answers (reply 30012) have a ledger of their
// own, kept the same way; program acknowledgements name the address they
// answer. A step a stop kept from going out says nothing of its failure.
//
// process() runs the whole procedure in the calling thread and reports only
// through the four signals; every way out of it emits finished once. cancel()
// may be called from any thread; every wait checks for it (and for an
// interruption request of the thread) at least every 20 ms. A port whose
// device has gone (the holder's look, asked in the reply waits) counts as
// lost: before the synchronisation the worker waits for it to come back.

#include "foundation/OpenRequests.h"
#include "foundation/RunThreads.h"
#include "link/DeviceVersion.h"
#include "link/FirmwarePackage.h"
#include "link/Frames.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QFile;
class QSerialPort;
class SerialPortHolder;

// The options of one run.
struct SerialUpgradeWorkerConfig
{
    QString portName;                          // trimmed (upper-cased on Windows) when used
    int baudRate = 921600;                     // every open of the run
    VelmarixUpgrade::FirmwarePackageInfo package;
    int passthroughChannel = 0;                // 0 main board; 10..15 thumb .. wrist module
    bool compactProgramPackets = false;        // true: packets without the zero padding
    bool waitForAbsentPort = true;             // a port missing at the start is waited for (standby);
                                               // false: the open fails and ends the run
};

class SerialUpgradeWorker : public QObject
{
    Q_OBJECT
public:
    explicit SerialUpgradeWorker(const SerialUpgradeWorkerConfig &config, QObject *parent = nullptr);
    ~SerialUpgradeWorker() override;

public slots:
    // Runs the whole upgrade; emits finished exactly once, then returns.
    void process();
    // Asks the running procedure to stop. Safe from any thread.
    void cancel();

signals:
    // 0 at the start, 1..80 during the upload (again from 1 on a new
    // attempt), 80 after the commit, 81..99 while the version is awaited,
    // 99 when it could not be read, 100 on success.
    void progressChanged(int percent);
    void statusChanged(const QString &message);
    void versionDetected(const QString &versionText);
    void finished(bool success);

private:
    // Boot-loader commands of this procedure.
    enum BootCommand : quint16 {
        GetSync = DeviceCommand::BootSync,      // answered by reply 100, result 16
        Erase = DeviceCommand::BootErase,       // answered by reply 100, result 16
        CrcQuery = DeviceCommand::BootCrcQuery, // answered by reply 30012
        Commit = DeviceCommand::BootCommit,     // answered by reply 100: 16 done, 17 or 19 failed
    };

    bool stopped() const;
    void status(const QString &message);

    // Port handling.
    QString usedPortName() const;
    bool isPortPresent() const;
    bool portHealthy() const;
    // The run says "串口错误：..." when the holder's port's device has gone.
    void tellGone(SerialPortHolder &holder);
    bool openPort(int baudRate, const QString &tag);
    bool waitForPortReturn();
    bool sleepChecked(int ms);
    void closePort();
    // Forgets every byte received and every partial reply.
    void clearReplies();

    // Writing. readyToWrite says why nothing can be written.
    bool readyToWrite(const QByteArray &bytes);
    bool writeFrame(const QByteArray &bytes);
    bool writeBytewise(const QByteArray &bytes, int gapMs);

    // Replies.
    bool pumpReplies(const std::function<bool()> &condition);
    bool waitForReply(const std::function<bool()> &condition, int timeoutMs);
    bool waitForProgramAck(quint32 address, int timeoutMs);
    // The CRC check of an attempt: its queries, and the device's CRC beside
    // the package's. NotAsked: stopped before a query went out.
    enum class CrcCheck { Matched, Failed, NotAsked };
    CrcCheck checkCrc(int timeoutMs, int attempt);

    // What a request is named by in its ledger: its bytes and where they go
    // (the pass-through channel), and for a CRC query the attempt whose
    // image it asks about.
    QByteArray requestKey(const QByteArray &bytes, int attempt = 0) const;
    // Sends a command answered by reply 100, awaited for waitMs, and keeps
    // it in the link's ledger; the replies 100 read from now on that answer
    // it are counted as its (pumpReplies).
    bool sendAwaitedAck(quint16 command, int waitMs);
    // Reads, and drops, what comes until no request of the ledger (of the
    // step's reply form) can still draw an answer, the step's own earlier
    // copies included: an answer read meanwhile still answers the request
    // it can be (pumpReplies), so the wait ends once the late answers have
    // come. A wait of a second or more is said (before: what the step does).
    // False when stopped.
    bool settleBefore(OpenRequests &ledger, const QString &before);
    // Reads, and drops, what comes for at least leastMs and until nothing
    // has come for quietMs, at most boundMs; false when stopped.
    bool readUntilQuiet(int leastMs, int quietMs, int boundMs);
    // The step awaiting reply 100 (its answer read since it went out):
    // Accepted on 16 with no other result beside it, Refused on any other
    // result, None when nothing came.
    enum class Verdict { None, Accepted, Refused };
    Verdict ackVerdict() const;

    // Pass-through.
    bool selectPassthrough(int target);
    bool reselectPassthrough();
    bool exitPassthrough();

    // Steps of process(); each says in its status lines why it failed.
    enum class Reach { Open, Failed, Stopped };
    // The checks of the run's input (those the service ran), again; false,
    // with the reason said, when the run must not go on.
    bool inputStillAccepted();
    Reach reachPort();
    bool leaveStreamAndPassthrough();
    bool stopF4a0DataStream();
    enum class SyncResult { Synchronised, Failed, Ended };
    SyncResult synchronise();
    enum class AttemptsResult { Upgraded, VersionNotRead, Failed };
    AttemptsResult eraseUploadVerifyCommit(QFile &file);
    bool eraseApp();
    bool uploadFirmware(QFile &file);
    bool commitFirmware();
    enum class RestartResult { VersionRead, Failed, Stopped };
    RestartResult restartAndReadVersion();
    bool readAppVersion(int timeoutMs, int *progressCounter);
    bool queryAppVersionAfterReboot();
    void leaveAfterRun();

    const SerialUpgradeWorkerConfig m_config;

    // The run's current port (the first session's, after the commit the
    // reopened one's), owned by process(); null outside it.
    SerialPortHolder *m_holder = nullptr;
    QSerialPort *m_port = nullptr;
    Aa55FrameReader m_replies{kReplyFrameLimits};
    // Version replies framed either way.
    VelmarixDevice::VersionReplyBuffer m_versionReplyBuffer{true};
    // The replies 100 read since the awaited request went out.
    struct AckReplies
    {
        int count = 0;
        bool accepted = false; // a 16 came
        bool refused = false;  // another result came
    };
    AckReplies m_acks;
    // The requests of the link that reply 100 answers (GetSync, erase,
    // commit), and the CRC queries (reply 30012), each with how long it may
    // still draw an answer; the one whose answer is awaited now.
    OpenRequests m_ackRequests;
    OpenRequests m_crcRequests;
    QByteArray m_awaitedAck;
    // A commit drew no answer: the board may have committed and restarted
    // (its answer lost); the erases and commits after it wait for nothing
    // no answer came to.
    bool m_commitUnanswered = false;
    // GetSync's name in the ledger (a copy of it takes only a 16).
    const QByteArray m_syncKey;
    QByteArray m_awaitedCrc;
    quint32 m_lastProgramAckAddress = 0xFFFFFFFF;
    quint32 m_deviceCrc = 0;
    QByteArray m_syncSample;
    bool m_captureSyncSample = false;
    bool m_standby = false;
    std::atomic<bool> m_cancelRequested{false};
};

// A new run of worker in the owner's keeper, the worker's four signals
// delivered to the owner's handlers (on the owner's thread) with the run's id.
// The caller starts the run's thread.
template <typename Owner>
RunThreads::Run createWorkerRun(RunThreads &runs, Owner *owner, SerialUpgradeWorker *worker,
                                void (Owner::*onProgress)(quint64, int),
                                void (Owner::*onStatus)(quint64, const QString &),
                                void (Owner::*onVersion)(quint64, const QString &),
                                void (Owner::*onFinished)(quint64, bool))
{
    return runs.create<SerialUpgradeWorker>(
        worker, &SerialUpgradeWorker::process, [=](quint64 runId, SerialUpgradeWorker *w) {
            QObject::connect(w, &SerialUpgradeWorker::progressChanged, owner,
                             [=](int percent) { (owner->*onProgress)(runId, percent); });
            QObject::connect(w, &SerialUpgradeWorker::statusChanged, owner,
                             [=](const QString &message) { (owner->*onStatus)(runId, message); });
            QObject::connect(w, &SerialUpgradeWorker::versionDetected, owner,
                             [=](const QString &text) { (owner->*onVersion)(runId, text); });
            QObject::connect(w, &SerialUpgradeWorker::finished, owner,
                             [=](bool success) { (owner->*onFinished)(runId, success); });
        });
}
