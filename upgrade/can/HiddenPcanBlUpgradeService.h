#pragma once
// The boot-loader repair and restore service, published to QML as
// "HiddenPcanBl". One request runs two stages one after the other, each a
// HiddenPcanBlWorker in a thread of its own:
//   1. "第一阶段：修复 BL": the node's boot-loader is rewritten with the
//      embedded image of the chosen product (":/firmware/...", sent as
//      stored);
//   2. "第二阶段：恢复出货固件": the repaired boot-loader is put into its
//      restore mode and the user's shipping firmware is written.
// Besides, it lists the PCAN channels and can open one as a listening
// connection that logs every received frame. At most 400 log lines are kept,
// each shown at once.
//
// Lives in the GUI thread; the stage workers reach it only through queued
// signals. Its destructor waits until a stage thread has finished: a running
// thread is never destroyed.

#include "link/CanTables.h"
#include "upgrade/can/CrcTaggedFirmware.h"
#include "upgrade/can/HiddenPcanBlLoader.h"
#include "upgrade/can/HiddenPcanBlWorker.h"
#include "upgrade/can/PcanServiceBase.h"

#include <QList>
#include <QStringList>


struct HiddenPcanBlProduct
{
    QString key;
    QString resourcePath; // the embedded boot-loader image
};

class HiddenPcanBlUpgradeService : public PcanServiceBase
{
    Q_OBJECT
    Q_PROPERTY(QStringList productOptions READ productOptions CONSTANT)
    Q_PROPERTY(QString selectedProduct READ selectedProduct WRITE setSelectedProduct NOTIFY selectedProductChanged)
    Q_PROPERTY(QString recoveryFirmwarePath READ recoveryFirmwarePath WRITE setRecoveryFirmwarePath NOTIFY
                   recoveryFirmwarePathChanged)
    Q_PROPERTY(QString firmwareName READ firmwareName NOTIFY firmwareNameChanged)
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY connectionTextChanged)
public:
    static constexpr quint32 kTxId = 0x64;
    static constexpr quint32 kRxId = 0xC8;
    // How long the destructor lets a stage end by itself before it must be
    // ended (the worker sees a stop within 20 ms).
    static constexpr int kThreadStopWaitMs = 2000;

    explicit HiddenPcanBlUpgradeService(QObject *parent = nullptr);
    ~HiddenPcanBlUpgradeService() override;

    static const QList<HiddenPcanBlProduct> &productTable();
    static QString stageOneLabel();
    static QString stageTwoLabel();

    QStringList productOptions() const;
    QString selectedProduct() const { return m_selectedProduct; }
    QString recoveryFirmwarePath() const { return m_recoveryFirmwarePath; }
    QString firmwareName() const { return m_firmwareName; }
    QString connectionText() const;

    void setSelectedProduct(const QString &key);
    void setRecoveryFirmwarePath(const QString &path);

    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName);
    Q_INVOKABLE bool startUpgrade(const QString &recoveryFirmwarePath, const QString &productKey,
                                  const QString &channelName, const QString &baudName, const QString &txIdText,
                                  const QString &rxIdText);
    void refreshDevices() override;
    // The channel whose plain name matches, trimmed, ignoring case.
    const PcanChannelOption *findChannelOption(const QString &name) const override;

    // An embedded image: exists and opens, a CRC tag in its name; its bytes
    // read (at most kLargestCrcTaggedFirmwareSize) into the image.
    static bool checkEmbeddedFirmware(const QString &label, const QString &path, CanFirmwareImage *image,
                                      QString *error);
    // The shipping firmware the restore writes: a CRC tag in its name,
    // readable, at least one byte and at most kLargestCrcTaggedFirmwareSize
    // (HiddenPcanBlWorker::checkImage); its bytes read, once, into the image.
    static bool prepareRecoveryFirmware(const QString &path, CanFirmwareImage *image, QString *error);

signals:
    void selectedProductChanged();
    void recoveryFirmwarePathChanged();
    void firmwareNameChanged();
    void connectionTextChanged();

private:
    const HiddenPcanBlProduct *findProduct(const QString &key) const;
    void updateFirmwareName();

    void closeConnection(bool announce) override;
    QString listenFailureText() const override;
    void startListening();
    void pollListening() override;

    struct Stage
    {
        CanFirmwareImage image;
        QString label;
        int base = 0;
        int span = 0;
        quint32 mode = 0;
    };
    HiddenPcanBlWorkerConfig stageConfig(const Stage &stage, quint16 channel, quint16 bitRate) const;
    void startStageWorker(const Stage &stage);
    // The current stage's worker: its progress within the stage's share,
    // its lines after the stage's label.
    void workerProgress(int percent) override;
    void workerStatus(const QString &message) override;
    void workerFinished(bool ok) override;
    void announceStop() override;

    Stage m_currentStage;

    QString m_selectedProduct;
    QString m_recoveryFirmwarePath;
    QString m_firmwareName;

    quint16 m_channel = 0;
    quint16 m_bitRate = kPcanBitRate500K;
    CanFirmwareImage m_pendingImage;
    bool m_stageTwoPending = false;

    HiddenPcanBlLoader m_scanLoader;
    HiddenPcanBlLoader m_listenLoader;
};
