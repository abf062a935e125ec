#pragma once
// The service behind the point-to-point CAN upgrade page, published to QML as
// "PcanPointUpgrade". It lists the PCAN channels, opens a listening
// connection on a chosen channel that logs every received frame and asks the
// node for its version, checks a firmware file whose name carries its CRC,
// and runs one PcanPointUpgradeWorker per upgrade in a thread of its own,
// turning the worker's signals into properties and a time-stamped log.
//
// The log is batched and bounded like the broadcast service's (CoalescingServiceLog):
// a busy bus on the listening connection cannot flood the page.
//
// Lives in the GUI thread; the worker reaches it only through queued signals.

#include "link/Frames.h"
#include "upgrade/can/CrcTaggedFirmware.h"
#include "upgrade/can/PcanPointUpgradeLoader.h"
#include "upgrade/can/PcanServiceBase.h"

#include <QList>
#include <QStringList>

struct PcanPointUpgradeJob;
struct PcanBitRateEntry;

class PcanPointUpgradeService : public PcanServiceBase
{
    Q_OBJECT
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
public:
    static constexpr int kVersionQueries = 3;
    static constexpr quint32 kVersionQueryId = 0x64;
    static constexpr int kVersionPayloadSize = 58;
    static constexpr int kThreadStopWaitMs = 5000;

    explicit PcanPointUpgradeService(QObject *parent = nullptr);
    ~PcanPointUpgradeService() override;

    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }

    // Trims; an unchanged value is ignored.
    void setFirmwarePath(const QString &path);

    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName);
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &txIdText,
                                  const QString &rxIdText);
    void refreshDevices() override;

    // The file checks of a start (the free inspectCrcTaggedFirmware): exists
    // and is a file, suffix "firmware", a CRC tag in the name that fits 32
    // bits, at least one byte and at most kLargestCrcTaggedFirmwareSize, a
    // whole number of words (kFirmwareWordBytes). False with *error the
    // page's text otherwise.
    static bool inspectCrcTaggedFirmware(const QString &path, CrcTaggedFirmware *firmware, QString *error);

signals:
    void firmwarePathChanged();
    void versionTextChanged();

protected:
    bool busSettingInUse(PcanBusSettings::Setting setting) const override;

private:
    void setVersionText(const QString &text);

    void closeConnection(bool report) override;
    QString listenFailureText() const override;
    void sendVersionQuery();
    void pollListening() override;
    bool takeFrame(const TPCANMsg &message, quint64 micros);
    void readVersionReply(const TPCANMsg &message);

    void workerFinished(bool success) override;
    void announceStop() override;

    QString m_firmwarePath;
    QString m_versionText;

    PcanPointUpgradeLoader m_scanLoader;
    PcanPointUpgradeLoader m_listenLoader;
    Aa55FrameReader m_replyParser{kReplyFrameLimits};
};
