#pragma once
// The service behind the point-to-point CAN upgrade page, published to QML as
// "PcanPointUpgrade". It lists the PCAN channels, opens a listening
// connection on a chosen channel that logs every received frame and asks the
// node for its version, checks a firmware file whose name carries its CRC,
// and runs one PcanPointUpgradeWorker per upgrade in a thread of its own,
// turning the worker's signals into properties and a time-stamped log.
//
// The log is batched and bounded like the broadcast service's (CanServiceLog):
// a busy bus on the listening connection cannot flood the page.
//
// Lives in the GUI thread; the worker reaches it only through queued signals.

#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "link/Frames.h"
#include "upgrade/can/CanServiceLog.h"
#include "upgrade/can/PcanChannelScan.h"
#include "upgrade/can/PcanPointUpgradeLoader.h"

#include <QList>
#include <QStringList>
#include <QTimer>

class PcanPointUpgradeWorker;
struct PcanPointUpgradeJob;
struct PcanBitRateEntry;

// A firmware file that passed the name check.
struct CrcTaggedFirmware
{
    QString absoluteFilePath;
    QString fileName;
    quint32 crc = 0;
    qint64 size = 0;
};

class PcanPointUpgradeService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList channelOptions READ channelOptions NOTIFY channelOptionsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString libraryPath READ libraryPath WRITE setLibraryPath NOTIFY libraryPathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
public:
    static constexpr int kPollIntervalMs = 20;
    static constexpr int kReadsPerPoll = 256;
    static constexpr int kVersionQueries = 3;
    static constexpr quint32 kVersionQueryId = 0x64;
    static constexpr int kVersionPayloadSize = 58;
    static constexpr int kThreadStopWaitMs = 5000;

    explicit PcanPointUpgradeService(QObject *parent = nullptr);
    ~PcanPointUpgradeService() override;

    QStringList channelOptions() const { return pcanChannelLabels(m_options); }
    const QList<PcanChannelOption> &channelOptionList() const { return m_options; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString firmwarePath() const { return m_firmwarePath; }
    QString libraryPath() const { return m_libraryPath; }
    QString versionText() const { return m_versionText; }

    // Trim; an unchanged value is ignored.
    void setFirmwarePath(const QString &path);
    void setLibraryPath(const QString &path);

    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool startUpgrade(const QString &firmwarePath, const QString &libraryPath,
                                  const QString &channelName, const QString &baudName, const QString &txIdText,
                                  const QString &rxIdText);
    Q_INVOKABLE void stopUpgrade();
    Q_INVOKABLE void clearLog() override;
    Q_INVOKABLE void refreshDevices();

    // The file checks of a start: exists and is a file, suffix "firmware",
    // a CRC tag in the name that fits 32 bits. False with *error the
    // page's text otherwise.
    static bool inspectCrcTaggedFirmware(const QString &path, CrcTaggedFirmware *firmware, QString *error);

signals:
    void channelOptionsChanged();
    void connectedChanged();
    void firmwarePathChanged();
    void libraryPathChanged();
    void versionTextChanged();

private:
    const PcanBitRateEntry *findBitRate(const QString &name) const;
    // What a connect and a start do first: a listening connection closed
    // (reported), the channels scanned when none are known, then the channel
    // and the bit rate looked up; false, with the reason in statusText, when
    // either is not there.
    bool takeChannelAndRate(const QString &channelName, const QString &baudName, const PcanChannelOption **option,
                            const PcanBitRateEntry **rate);
    void setConnected(bool connected);
    void setVersionText(const QString &text);

    void closeConnection(bool report);
    void sendVersionQuery();
    void pollReceive();
    void readVersionReply(const TPCANMsg &message);

    void logLine(const QString &message);

    void startRun(const PcanPointUpgradeJob &job);
    void onWorkerStatus(quint64 runId, const QString &message);
    void onWorkerFinished(quint64 runId, bool success);
    void onThreadEnded(quint64 runId);

    RunThreads m_runThreads;
    quint64 m_runId = 0;
    QThread *m_thread = nullptr;
    PcanPointUpgradeWorker *m_worker = nullptr;
    QTimer m_pollTimer;
    CanServiceLog m_log;
    bool m_stopRequested = false;
    bool m_connected = false;

    QString m_firmwarePath;
    QString m_libraryPath;
    QString m_versionText;
    QList<PcanChannelOption> m_options;

    PcanPointUpgradeLoader m_scanLoader;
    PcanPointUpgradeLoader m_listenLoader;
    Aa55FrameReader m_replyParser{kReplyFrameLimits};
    quint16 m_listenHandle = 0;
};
