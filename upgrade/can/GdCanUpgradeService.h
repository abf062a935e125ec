#pragma once
// The service behind the GD-series CAN / CAN FD upgrade page, published to
// QML as "GdCanUpgrade" and driven by the unattended GD CAN job. It lists the
// PCAN channels, keeps an optional monitor connection that logs the node's
// replies on the RX identifier and recognises the boot-loader's
// "GD32_UPLOADER" announcement, checks the user's choices (channel, classic
// or CAN FD mode, bit rates, identifiers, firmware file), and runs one
// upgrade at a time (GdCanUpgradeWorker) in a thread of its own, turning the
// worker's signals into its properties and a time-stamped log of at most 400
// lines.
//
// Identifiers are 29-bit extended identifiers: a text that is not a number,
// 0, or above 0x1FFFFFFF is refused.
//
// Lives in the GUI thread; the worker reaches it only through queued signals.

#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"
#include "upgrade/can/PcanServiceBase.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

class GdCanUpgradeWorker;

class GdCanUpgradeService : public PcanServiceBase
{
    Q_OBJECT
    Q_PROPERTY(QString defaultFdBitrate READ defaultFdBitrate CONSTANT)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    // The node's Node_ID as the page's field shows it (decimal text, empty
    // for none). Writing it sets bus.rxIdText to the receive identifier it
    // calls for (empty while it is not a valid Node_ID); an accepted action
    // with another receive identifier keeps the Node_ID that gives it (empty
    // when none does).
    Q_PROPERTY(QString nodeIdText READ nodeIdText WRITE setNodeIdText NOTIFY nodeIdTextChanged)
public:
    static constexpr int kReceiveBufferBytes = 256;
    static constexpr quint32 kDefaultTxId = 0x64;
    static constexpr quint32 kDefaultRxId = 0xC8;
    static constexpr quint32 kLargestNodeId = 0xFFFFF;
    static constexpr int kThreadStopWaitMs = 5000;

    explicit GdCanUpgradeService(QObject *parent = nullptr);
    ~GdCanUpgradeService() override;

    // "GD系列CAN", the family's name in the texts.
    static QString displayName();
    // The CAN bus mode of a key ("canfd", "fd"; "classic", "classiccan",
    // "standard", "can"; trimmed, any case): 1 CAN FD, 0 classic, -1 none.
    static int modeOfKey(const QString &key);
    // An identifier text with automatic base ("0x" hexadecimal, a leading 0
    // octal, else decimal); 0 when it is not a number, 0, or above 0x1FFFFFFF.
    static quint32 parseId(const QString &text);
    // The BTR0/BTR1 code of a classic rate name ("250K", "500K", "1M"), 0 for another.
    static quint16 classicBitRateCode(const QString &name);
    // A node id written as decimal digits with an optional fraction of
    // zeros ("3", "3.000000"): true with *nodeId when it is whole and at most
    // 0xFFFFF.
    static bool parseNodeId(const QString &text, quint32 *nodeId);

    // The classic rate names of the GD page.
    QStringList baudRates() const override;
    QString defaultFdBitrate() const;
    QString firmwarePath() const { return m_firmwarePath; }
    QString nodeIdText() const { return m_nodeIdText; }

    // Trimmed; an unchanged value is ignored.
    Q_INVOKABLE void setFirmwarePath(const QString &path);
    // A person's Node_ID, kept as written; refused while the receive
    // identifier is in use. One that is not valid says so in the status.
    void setNodeIdText(const QString &text);

    // Program-phase timing of the next upgrade (the unattended job's options);
    // negative values become 0. The page leaves 0, 0, 0 and true.
    void setProgramTiming(int interFrameGapMs, int postAckGapMs, int startSettleMs, bool noBrsForSmallFrames);
    int interFrameGapMs() const { return m_interFrameGapMs; }
    int postAckGapMs() const { return m_postAckGapMs; }
    int startSettleMs() const { return m_startSettleMs; }
    bool noBrsForSmallFrames() const { return m_noBrsForSmallFrames; }

    void refreshDevices() override;
    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName, const QString &modeKey,
                                   const QString &fdBitrate, const QString &txIdText, const QString &rxIdText);
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &modeKey,
                                  const QString &fdBitrate, const QString &txIdText, const QString &rxIdText);

    // The RX identifier text for a node id given as decimal text: "0xC8" for
    // an empty text or 0, "0x%1" of 0x64 + the id for 1..0xFFFFF. A text that
    // is not a whole number in that range ("3.5", "-1", "1e3") gives an empty
    // text and a status saying so.
    Q_INVOKABLE QString receiveIdForNode(const QString &nodeIdText);
    // The Node_ID field's text for the value of the node's parameter 45 as a
    // UDS read shows it (a float such as "3.000000"): the whole number in
    // decimal ("3"); empty when the value is not a whole number from 0 to
    // 0xFFFFF.
    Q_INVOKABLE QString nodeIdFromParameter(const QString &value) const;

signals:
    void firmwarePathChanged();
    void nodeIdTextChanged();
    void upgradeFinished(bool success);

private:
    // What connect and start check, in this order; false with the reason as
    // the status.
    struct Choices
    {
        const PcanChannelOption *channel = nullptr;
        bool fd = false;
        quint16 bitRateCode = 0;
        QString fdBitTiming;
        quint32 txId = 0;
        quint32 rxId = 0;
    };
    bool checkChoices(const QString &channelName, const QString &baudName, const QString &modeKey,
                      const QString &fdBitrate, const QString &txIdText, const QString &rxIdText, Choices *choices);
    // An accepted action's choices become the ones held: the channel, the
    // mode with its rates, the identifiers and the Node_ID that gives the
    // receive identifier.
    void holdChoices(const PcanChannelOption &channel, const Choices &choices, const QString &baudName,
                     const QString &fdBitrate, const QString &txIdText, const QString &rxIdText);
    // The receive identifier's text for a Node_ID text ("0xC8" for none);
    // empty when the text is no Node_ID.
    static QString receiveIdText(const QString &nodeIdText);

    // Monitor connection.
    void pollListening() override;
    void closeConnection(bool report) override;
    QString listenFailureText() const override;

    void workerFinished(bool success) override;
    void announceStop() override;

    QString m_firmwarePath;
    QString m_nodeIdText;
    GdCanUpgradeLoader m_scanLoader;
    GdCanUpgradeLoader m_monitorLoader;

    // Monitor settings.
    quint16 m_monitorBitRateCode = kPcanBitRate500K;
    bool m_monitorFd = false;
    QString m_monitorFdBitTiming;
    quint32 m_monitorTxId = kDefaultTxId;
    quint32 m_monitorRxId = kDefaultRxId;
    QByteArray m_receiveBuffer;
    bool m_uploaderDetected = false;

    int m_interFrameGapMs = 0;
    int m_postAckGapMs = 0;
    int m_startSettleMs = 0;
    bool m_noBrsForSmallFrames = true;
};
