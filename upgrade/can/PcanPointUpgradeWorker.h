#pragma once
// One point-to-point firmware upgrade of a CAN node through a PCAN adapter.
// The node's boot-loader takes the serial boot-loader's command frames and
// 81-byte program packets cut into classic frames of at most 8 bytes (the
// last one shorter, no padding) on one identifier, the job's canId, and
// answers with AA 55 replies on the same identifier. Three broadcasts on the
// fixed identifier 0x64 reach every node on the bus: the enter-boot-loader
// frame, the hold text and, at the end, the reboot command.
//
// The steps: check the job (checkJob), load PCAN-Basic, open the channel
// with the receive filter on canId, open the file, broadcast the enter frame and the hold text, synchronise, then up
// to three attempts of erase (sent once no answer to the GetSync rounds, or
// to what an attempt before sent, can still come; decided by its own first
// answer), the file in 64-byte packets from its first byte (an
// acknowledgement for each, up to 100 sends), the CRC check (its queries
// sent once an earlier attempt's can no longer be answered) against the
// number in the file name, and the reboot broadcast.
//
// process() runs in the worker's own thread and reports only through its
// three signals; cancel() may be called from any thread. Every pause is
// taken in 1 ms steps, so a stop is seen within about a millisecond.

#include "link/CanTables.h"
#include "upgrade/can/CanBootWorker.h"

#include <QByteArray>
#include <QString>

class QFile;

// What the service hands to the worker for one run.
struct PcanPointUpgradeJob
{
    QString libraryPath;           // for the worker's own loader; empty: the search
    quint16 channel = 0x51;        // PCAN-Basic channel handle
    quint16 bitRate = kPcanBitRate500K; // BTR0/BTR1
    quint32 canId = 0x64;          // commands, packets and replies
    QString firmwarePath;          // absolute path; sent as stored, whole
    QString fileName;
    quint32 expectedCrc = 0;       // from the file name
    qint64 firmwareSize = 0;       // bytes
    // How often each broadcast goes out: the protocol's counts, which a
    // bench may lower.
    int enterRepeats = 10000;
    int holdRepeats = 5000;
    int rebootRepeats = 10000;
};

class PcanPointUpgradeWorker : public CanBootWorker
{
    Q_OBJECT
public:
    // The protocol's fixed numbers; times in ms.
    static constexpr quint32 kBroadcastId = 0x64;   // enter, hold text, reboot
    static constexpr int kSliceGapMs = 1;           // between two frames of a message
    static constexpr int kPauseSliceMs = 1;         // longest sleep between two looks at a stop
    static constexpr int kSyncWindowMs = 10000;     // GetSync rounds until one is answered
    static constexpr int kSyncRoundMs = 20;         // one round, its answer included
    static constexpr int kAfterEraseMs = 2000;      // before the erase answer is read
    static constexpr int kEraseAckMs = 10000;
    static constexpr int kChunkBytes = kSmallProgramPacketDataSize;
    static constexpr int kChunkSends = 100;         // sends of one packet
    static constexpr int kFirstAckMs = 180;         // answer to a packet's first send
    static constexpr int kLaterAckMs = 260;         // answer to a send again
    static constexpr int kCrcQueries = 5;
    static constexpr int kCrcQueryPauseMs = 10;
    static constexpr int kCrcAckMs = 2500;
    static constexpr int kAttempts = 3;             // erase-to-CRC attempts
    static constexpr quint32 kResultFailure = 17;

    // The 20 bytes that keep every node waiting for its upgrade.
    static QByteArray holdText();

    // The one check of a job, of what its input alone decides: the
    // identifier one standard frame carries ("设备 ID 无效"), the file as
    // inspectCrcTaggedFirmware finds it now, and the job's own size (at least
    // one byte, at most the largest, whole words; the file holding at least
    // that many bytes). The service runs it on the job it builds before
    // anything is handed over; the worker runs it again before its first
    // frame, for the file may have changed since. False with *error the
    // refusal.
    static bool checkJob(const PcanPointUpgradeJob &job, QString *error);

    explicit PcanPointUpgradeWorker(const PcanPointUpgradeJob &job, QObject *parent = nullptr);
    ~PcanPointUpgradeWorker() override;

public slots:
    // The whole run; emits finished exactly once, then returns. Progress: 0
    // at the start; per attempt 1 (erase), 5 to 90 while sending, 90 (CRC);
    // 100 on success.
    void process();

private:
    bool writeCanFrame(quint32 id, const QByteArray &bytes);
    bool sendBytes(quint32 id, const QByteArray &message, int gapMs);
    bool broadcast(const QByteArray &message, int repeats);
    // Sends a message on canId that awaits an answer for up to waitMs,
    // noting it in the ledger of open requests.
    bool sendRequest(const QByteArray &message, int waitMs);
    QByteArray keyOf(const QByteArray &message) const;
    bool waitForOkAck(int timeoutMs);
    bool waitForProgramAck(quint32 address, int timeoutMs);
    bool waitForCrcAck(int timeoutMs);

    bool openChannel();
    bool broadcastEnterFrame();
    bool broadcastBatchUpdateText();
    // The first synchronisation, or one before a new attempt (resync), which
    // asks anew after what the attempt before sent, its GetSyncs included.
    enum class Sync { First, Resync };
    bool synchronize(Sync kind);
    bool eraseFlash();
    bool sendFirmware(QFile &file);
    bool verifyCrc();
    bool sendRebootCommand();

    const PcanPointUpgradeJob m_job;
};
