#pragma once
// One firmware upgrade of a GD-series CAN node through its boot-loader, over
// a PCAN channel in classic CAN or CAN FD mode.
//
// The steps: check the job (checkJob), load PCAN-Basic, open the channel,
// open the firmware file
// (before anything is sent), send the enter-upgrade
// command 100 times, synchronise (every 50 ms until answered), erase (up to
// three attempts, each sent once no answer to the synchronisation or to an
// attempt before can still come, and decided by its own first answer),
// send the file in 81-byte program packets of 64 data bytes
// with an acknowledgement for each (up to 100 resends, the channel opened
// afresh now and then), compare the node's region CRC with the package's
// (up to five queries), and send the restore-and-reboot command 100 times.
// Every message goes out cut into CAN frames of at most 8 bytes, without
// padding; the node answers with AA 55 replies on the RX identifier.
//
// Writes are paced to the bus (the classic rate of the BTR0/BTR1 code, or
// the rates of the CAN FD bit timing), so the adapter never holds more than
// a few dozen frames: a synchronisation frame
// written after the 100 enter commands goes out, and is answered, within its
// 50 ms, and no answer to an earlier synchronisation frame still queued
// behind them is taken for the erase's.
//
// In CAN FD mode a frame refused for a bus state (bus-off, error counters, a
// full controller) is sent again every 20 ms, the channel reset after the
// 5th, 15th and 30th refusal, for up to 100 attempts.
//
// process() runs in the worker's own thread and reports only through the
// three signals; finished comes exactly once, last. cancel() may be called
// from any thread; every wait checks it and the thread's interruption
// request at least every 10 ms, the receive waits every millisecond. The
// channel, its paced writes and the pauses are the shared CAN boot link's.

#include "link/CanTables.h"
#include "upgrade/can/CanBootWorker.h"

#include <QByteArray>
#include <QString>

#include <functional>

class GdCanUpgradeLoader;
class QFile;

// What the service hands to the worker for one run.
struct GdCanUpgradeJob
{
    enum Mode : quint32 { Classic = 0, CanFd = 1 };

    QString libraryPath;          // for the worker's own loader; empty: the search
    quint16 channel = 0x51;       // PCAN-Basic channel handle
    quint16 bitRateCode = kPcanBitRate500K; // BTR0/BTR1 (500K in CAN FD mode)
    QString fdBitTiming;          // CAN FD bit-timing text; empty: the default one
    quint32 mode = Classic;
    quint32 txId = 0x64;
    quint32 rxId = 0xC8;
    bool txExtended = true;
    bool rxExtended = true;
    quint32 ackTimeoutMs = 200;      // first wait for a packet's acknowledgement
    quint32 ackRetryTimeoutMs = 250; // wait after each resend
    quint32 interFrameGapMs = 0;     // between the CAN frames of one packet
    quint32 postAckGapMs = 0;        // after each acknowledged packet
    quint32 startSettleMs = 0;       // between the erase and the first packet
    bool noBrsForSmallFrames = true; // CAN FD frames of at most 8 bytes without bit-rate switch
    QString firmwarePath;            // absolute path of the ".firmware" file, sent as stored
    QString firmwareFileName;
    quint32 expectedCrc = 0;         // CRC-32 of the region as the node must report it
    qint64 firmwareSize = 0;         // bytes sent
};

class GdCanUpgradeWorker : public CanBootWorker
{
    Q_OBJECT
public:
    // Counts and waits of the procedure (ms).
    static constexpr int kEnterRepeats = 100;
    static constexpr int kSyncIntervalMs = 50;       // one synchronisation attempt
    static constexpr int kSyncSliceMs = 5;
    static constexpr int kEraseAttempts = 3;
    static constexpr int kEraseAckMs = 10000;
    static constexpr int kPacketDataSize = kSmallProgramPacketDataSize;
    static constexpr quint32 kLoggedPacketsBelow = 512; // offsets whose packets get their own lines
    static constexpr int kResends = 100;
    static constexpr int kReopenPauseMs = 50;        // before and after a channel reopened while resending
    static constexpr int kReopenSliceMs = 10;
    static constexpr int kCrcAttempts = 5;
    static constexpr int kCrcAckMs = 3000;
    static constexpr int kRebootRepeats = 100;
    static constexpr int kFdAttempts = 100;           // writes of one CAN FD frame
    static constexpr int kFdRetryPauseMs = 20;
    static constexpr int kFdResetPauseMs = 30;
    static constexpr int kFdSliceMs = 5;
    static constexpr int kYieldingReads = 49;         // empty reads in a row that only yield
    static constexpr int kShortSleepUs = 100;         // then sleep this long after an empty read
    static constexpr int kShortSleepReads = kYieldingReads + 500; // for about 50 ms
    static constexpr quint32 kNoProgramAck = 0xFFFFFFFF;

    // The nominal and data bit rates of a CAN FD bit-timing text
    // ("f_clock_mhz", "nom_brp", "nom_tseg1", "nom_tseg2", "data_brp",
    // "data_tseg1", "data_tseg2"); false when the text does not give them.
    static bool ratesOfFdTiming(const QString &timing, quint32 *nominal, quint32 *data);
    // The rate the writes are paced at: a classic frame of at most 8 bytes
    // at it takes as long as one of the job's frames (classic: the BTR0/BTR1
    // code's rate; CAN FD: about 57 bits at the nominal rate and 113 at the
    // data rate with the bit-rate switch, else at the nominal rate). 0: none.
    static quint32 pacingRateOfJob(const GdCanUpgradeJob &job);
    // The bit timing used when the job gives none.
    static QString defaultFdBitTiming();
    // Whether a refused CAN FD write is worth sending again: 0x4, 0x8, 0x10,
    // or any status with bit 0x01 or 0x40.
    static bool isRecoverableFdStatus(TPCANStatus status);

    // The one check of a job, of what its input alone decides: the mode
    // ("CAN 模式无效"), a classic rate of the bit-rate table ("标准 CAN 波特率
    // 无效") or a CAN FD bit timing that gives its rates ("CANFD 位时序参数
    // 无效"), identifiers of the frame types ("发送 ID 无效", "接收 ID 无效"),
    // and the firmware file: a regular file ("打开固件文件失败") that the GD
    // package check passes as it is now (its texts), holding the bytes the
    // job sends ("固件文件提前结束"). The service runs it on the job it
    // builds before anything is handed over; the worker runs it again before
    // its first frame. False with *error the refusal.
    static bool checkJob(const GdCanUpgradeJob &job, QString *error);

    explicit GdCanUpgradeWorker(const GdCanUpgradeJob &job, QObject *parent = nullptr);
    ~GdCanUpgradeWorker() override;

public slots:
    // The run. Progress: 0 at the start, 5 after synchronisation, 10 after
    // the erase, 10..90 while programming, 95 after the CRC, 100 when done.
    void process();

protected:
    QString unusableLibrary() const override;
    // The answers still on their way to earlier requests are read as every
    // other wait reads (waitUntil).
    bool waitForReplies(const std::function<bool()> &condition, int timeoutMs) override
    {
        return waitUntil(condition, timeoutMs);
    }
    QByteArray busSettings() const override;
    // The boot-loader may answer a CRC query with a failure code (17, 19).
    bool crcQueryDrawsResult() const override { return true; }

private:
    bool isFd() const { return m_job.mode == GdCanUpgradeJob::CanFd; }
    // The worker's loader, with its CAN FD entries.
    GdCanUpgradeLoader &fdLoader() const;

    // The channel.
    bool openChannel();
    void closeChannel();

    // Sending.
    bool sendBytes(const QByteArray &bytes, quint32 gapMs = 0);
    // Sends a message that awaits an answer for up to waitMs, noting it in
    // the ledger of open requests.
    bool sendRequest(const QByteArray &message, int waitMs, quint32 gapMs = 0);
    QByteArray keyOf(const QByteArray &message) const;
    bool sendClassicFrame(const QByteArray &piece);
    bool sendFdFrame(const QByteArray &piece);

    // Receiving.
    // One read: a reply frame taken, or a short sleep when nothing came;
    // *received (when given) tells whether a frame was read. False on a
    // read failure or a stop.
    bool receiveOnce(bool *received = nullptr);
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs);
    bool waitForOkAck(int timeoutMs);
    bool waitForProgramAck(quint32 address, int timeoutMs);
    bool waitForCrcAck(int timeoutMs);

    // Steps.
    bool enterUpgrade();
    bool synchronise(int attemptLimit);
    bool erase();
    bool program(QFile &file); // the file open, read from its start
    bool resendUntilAcknowledged(quint32 offset, const QByteArray &packet);
    bool checkCrc();
    bool restoreAndReboot(int repetitions);

    const GdCanUpgradeJob m_job;
    int m_emptyReads = 0;
};
