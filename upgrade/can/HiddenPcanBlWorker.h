#pragma once
// One stage of the boot-loader repair of an HC32-based CAN node, run in a
// thread of its own over one PCAN channel:
//   mode 0, repair: the running node is told to enter its boot-loader, the
//     boot-loader's "HC32_UPL" broadcast is searched at 500K, 1000K and 250K,
//     and an image (an embedded boot-loader) is written;
//   mode 1, restore: the repaired boot-loader's running indicator is awaited
//     at 500K, its restore mode triggered and confirmed, its broadcast
//     searched again (round and round until seen), and an image (the
//     shipping firmware) is written.
// Both end in the same erase (sent once no answer to the synchronisation,
// to an erase tried before or to what an attempt before sent can still
// come; decided by its own first answer), 64-byte program packets, CRC
// check against the number in the image's file name (its queries sent once
// an earlier attempt's can no longer be answered), and restart. Frames are classic, standard
// identifiers, 8 data bytes padded with 0xFF; replies come on rxId or 0x64.
//
// The image's bytes come with the configuration, read once by the service
// when it checked the image (CanFirmwareImage::bytes), and are sent exactly
// as stored: the shipping firmware of the second stage is the one checked
// before the first stage rewrote the node's boot-loader, whatever became of
// its file since. A configuration checkConfig refuses ends the stage before
// the node is told anything. process() reports
// through its three signals only; requestStop() (or cancel()) may be called
// from any thread, and every wait and pause ends within 20 ms of a stop.

#include "link/CanTables.h"
#include "upgrade/can/CanBootWorker.h"
#include "upgrade/can/CrcTaggedFirmware.h"

#include <QByteArray>
#include <QString>

// What the texts about the recovery file call it.
inline const QString kShippingFirmware = QStringLiteral("出货固件");

struct HiddenPcanBlWorkerConfig
{
    QString libraryPath;       // the PCANBasic library the service resolved
    quint16 channel = 0x51;
    quint16 bitRate = kPcanBitRate500K; // BTR0/BTR1 of the first bit rate
    quint32 txId = 0x64;
    quint32 rxId = 0xC8;
    CanFirmwareImage image;
    quint32 mode = 0;          // 0 repair, 1 restore; anything else fails at once
};

class HiddenPcanBlWorker : public CanBootWorker
{
    Q_OBJECT
public:
    enum Mode : quint32 { Repair = 0, Restore = 1 };

    // Times in ms and counts of the protocol.
    static constexpr quint32 kBroadcastId = 0x64;
    static constexpr int kEnterRounds = 20;
    static constexpr int kRoundPauseMs = 20;       // after an enter round, a match round
    static constexpr int kProbeMs = 3000;          // per bit rate
    static constexpr int kReopenPauseMs = 550;     // before a channel is opened at another rate
    static constexpr int kAfterSwitchMs = 30;
    static constexpr int kMatchRounds = 20;
    static constexpr int kSyncRounds = 5;
    static constexpr int kSyncReplyMs = 200;
    static constexpr int kSyncRetryPauseMs = 50;
    static constexpr int kAfterEraseMs = 2000;
    static constexpr int kEraseReplyMs = 10000;
    static constexpr int kEraseTriesPerAttempt = 4;
    static constexpr int kAttempts = 3;
    static constexpr int kChunkBytes = kSmallProgramPacketDataSize;
    static constexpr int kFirstPacketReplyMs = 100;
    static constexpr int kResendReplyMs = 200;
    static constexpr int kMaxResends = 100;
    static constexpr int kCrcQueries = 5;
    static constexpr int kBeforeCrcReplyMs = 200;
    static constexpr int kCrcReplyMs = 2000;
    static constexpr int kRestartRounds = 100;
    static constexpr int kIndicatorWaitMs = 15000;
    static constexpr int kConfirmWaitMs = 10000;
    static constexpr int kTriggerTries = 3;
    static constexpr int kLongestReplyPayload = 1000;

    static QByteArray broadcastSignature();   // "HC32_UPL"
    static QByteArray runningIndicator();     // 55 x 8
    static QByteArray restoreTrigger();       // 46 84 57 17 91 38 54 40
    static QByteArray restoreConfirmation();  // 22 22 33 33 55 55 77 77

    // The one check of a stage's image, of what its bytes alone decide: at
    // least one byte ("固件数据为空"), at most kLargestCrcTaggedFirmwareSize
    // (firmwareTooLargeText). False with *error the refusal.
    static bool checkImage(const CanFirmwareImage &image, QString *error);
    // The one check of a stage: a mode of the two (another has no text: the
    // stage fails at once without a line, *error empty) and its image
    // (checkImage). The service runs it on both stages' configurations
    // before the first is started; the worker runs it again before its first
    // frame.
    static bool checkConfig(const HiddenPcanBlWorkerConfig &config, QString *error);

    explicit HiddenPcanBlWorker(const HiddenPcanBlWorkerConfig &config, QObject *parent = nullptr);
    ~HiddenPcanBlWorker() override;

    // Asks the run to stop (cancel()); safe from any thread.
    void requestStop() { cancel(); }

public slots:
    void process();

protected:
    bool waitForReplies(const std::function<bool()> &condition, int timeoutMs) override;

private:
    bool runRepair();
    bool runRestore();

    bool openChannel();
    void closeChannel();
    void setReceiveFilter(quint32 first, quint32 last);
    // Opens the channel afresh at a rate of the table (by its name, which
    // the lines show), unless it is open at that rate already.
    bool switchBitRate(const QString &rateName, const QString &context);

    bool sendFrame(quint32 id, const QByteArray &bytes);
    bool sendData(const QByteArray &bytes);
    // Sends a message that awaits an answer for up to waitMs through
    // sendData, noting it in the ledger of open requests.
    bool sendRequest(const QByteArray &message, int waitMs);
    QByteArray keyOf(const QByteArray &message) const;
    bool sendOnBroadcastId(const QByteArray &message, int pauseAfterFrameMs);
    void waitReplies(int timeoutMs);
    bool waitForFrame(quint32 id, const QByteArray &pattern, int timeoutMs);

    bool probeBroadcast(bool repeat, int timeoutMs);
    bool sendMatchString(int rounds);
    bool syncBootLoader(int rounds);
    bool eraseFlash();
    bool programImage(int base, int span);
    bool upgradeImage(int base, int span);

    const HiddenPcanBlWorkerConfig m_config;
    quint16 m_currentBitRate;
    const QByteArray &m_image; // the image's bytes as stored, read at the check
};
