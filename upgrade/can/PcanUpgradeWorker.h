#pragma once
// One firmware upgrade of an F460-series (HC32) CAN node through a PCAN
// adapter, with the serial boot-loader's messages cut into 8-byte CAN frames.
//
// The steps, as the broadcast boot-loader expects them: check the job
// (checkJob), load PCAN-Basic, open the channel, open the package (before anything is sent), send the
// profile's frames, broadcast the enter command so the
// application restarts into its boot-loader, open the channel again,
// broadcast the handshake text, synchronise, then up to three attempts of
// erase (sent once no answer to the GetSyncs, or to what an attempt before
// sent, can still come; decided by its own first answer), program
// 1024-byte packets (an acknowledgement each, up to 100 resends), compare
// the node's CRC with the package's (the queries sent once an earlier
// attempt's can no longer be answered) and send the reboot command; then the
// profile's frames for after the restart.
//
// process() runs in the worker's own thread and reports only through the
// three signals. cancel() may be called from any thread; every wait checks it
// (and an interruption request of the thread) at least every 20 ms, the
// receive waits every millisecond.

#include "link/CanTables.h"
#include "link/FirmwarePackage.h"
#include "upgrade/can/CanBootWorker.h"
#include "upgrade/can/PcanUpgradeProfile.h"

#include <QByteArray>
#include <QString>

class QFile;

// What the service hands to the worker for one run.
struct PcanUpgradeJob
{
    QString libraryPath;             // for the worker's own loader; empty: the search
    quint16 channel = 0x51;          // PCAN-Basic channel handle
    quint16 bitRateCode = kPcanBitRate500K; // BTR0/BTR1
    quint32 bitsPerSecond = 500000;  // the same rate, for pacing the writes
    quint32 txId = 0x64;             // every frame the worker sends
    quint32 rxId = 0x64;             // accepted besides the fixed reply ids
    bool extended = false;           // send and filter the RX id as extended ids
    VelmarixUpgrade::FirmwarePackageInfo package;
    QString displayName = QStringLiteral("PCAN");
    QList<PcanConfiguredFrame> preUpgradeFrames;
    QList<PcanConfiguredFrame> postUpgradeFrames;
    int rebootRepeatCount = 100;
};

class PcanUpgradeWorker : public CanBootWorker
{
    Q_OBJECT
public:
    // Waits of the procedure, in ms.
    static constexpr int kEnterRepeats = 100;           // enter-command broadcasts
    static constexpr int kEnterPauseMs = 20;            // after each
    static constexpr int kAfterEnterMs = 2000;          // before the channel is opened again
    static constexpr int kReopenPauseMs = 100;          // between closing and opening it
    static constexpr int kHandshakeRepeats = 100;       // handshake-text broadcasts
    static constexpr int kHandshakePauseMs = 50;        // after each
    static constexpr int kSyncPasses = 50;              // passes of the synchronisation after the broadcasts
    static constexpr int kSyncPassRepeats = 5;          // enter and handshake pairs in a pass
    static constexpr int kSyncPassPairPauseMs = 10;     // after each pair
    static constexpr int kSyncPassPauseMs = 20;         // before the GetSync of a pass
    static constexpr int kSyncRepeats = 3;              // GetSync commands of one sync
    static constexpr int kSyncPauseMs = 10;             // after each
    static constexpr int kSyncAckMs = 600;              // answer to GetSync
    static constexpr int kAttempts = 3;                 // erase-to-reboot attempts
    static constexpr int kAfterEraseMs = 2000;          // before the erase answer is awaited
    static constexpr int kEraseAckMs = 10000;           // answer to the erase
    static constexpr int kProgramAckMs = 180;           // answer to a packet
    static constexpr int kResendAckMs = 260;            // answer to a resent packet
    static constexpr int kResends = 100;                // resends of one packet
    static constexpr int kCrcQueries = 5;               // CRC queries
    static constexpr int kCrcQueryPauseMs = 10;         // after each
    static constexpr int kCrcAckMs = 2500;              // answer to the CRC query
    static constexpr int kRebootPauseMs = 10;           // between two reboot commands

    // The one check of a job, of what its input alone decides: the TX and RX
    // identifiers of the job's frame type ("PCAN 发送 ID 无效", "PCAN 接收 ID
    // 无效"), a programmed image of whole words ("固件分包大小必须保持 4 字节
    // 对齐"), and the package file, a regular file of at most the largest
    // package ("固件文件打开失败") holding the whole image
    // ("固件文件提前结束"). The service runs it on the job it builds from a
    // package its reader has checked, before anything is handed over; the
    // worker runs it again before its first frame. False with *error the
    // refusal.
    static bool checkJob(const PcanUpgradeJob &job, QString *error);

    explicit PcanUpgradeWorker(const PcanUpgradeJob &job, QObject *parent = nullptr);
    ~PcanUpgradeWorker() override;

public slots:
    // The whole run; emits finished exactly once, then returns. Progress:
    // 0 at the start, 1..81 while programming (again from 1 on a new
    // attempt), 90 while the CRC is checked, 100 when it matched.
    void process();

private:
    // The channel.
    bool openChannel();
    void closeChannel();
    void applyReceiveFilter();

    // Sending.
    bool writeCanFrame(quint32 id, const QByteArray &piece, bool extended);
    bool sendBytes(const QByteArray &message);
    bool sendCommand(quint16 command);
    // Sends a message that awaits an answer for up to waitMs, noting it in
    // the ledger of open requests.
    bool sendRequest(const QByteArray &message, int waitMs);
    QByteArray keyOf(const QByteArray &message) const;

    // Receiving.
    bool waitForOkAck(int timeoutMs);
    bool waitForProgramAck(quint32 address, int timeoutMs);
    bool waitForCrcAck(int timeoutMs);
    enum class Drain { Empty, Stopped, Failed };
    Drain drainReceive(quint32 stopId);

    // Steps.
    bool sendConfiguredFrames(const QList<PcanConfiguredFrame> &frames, const QString &phase);
    bool enterBootLoader();
    // One GetSync round. Those of the boot-loader entry are copies of one
    // request; a round before a new attempt (resync) asks anew, after what
    // the attempt before sent.
    enum class Sync { EntryRound, Resync };
    bool syncOnce(Sync kind);
    // How an attempt ended: try again from the erase, the reboot command went
    // out, or the run has failed.
    enum class AttemptEnd { Retry, Done, Fail };
    AttemptEnd runAttempt(QFile &file);
    bool eraseFlash(QFile &file);
    bool programFirmware(QFile &file);
    bool verifyCrc();
    bool sendRebootCommand(int count);

    const PcanUpgradeJob m_job;
};
