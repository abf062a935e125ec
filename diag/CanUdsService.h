#pragma once
// The object behind the UDS diagnosis page, published to QML as "CanUds",
// also driven without a window by the GD CAN upgrade page (Node_ID) and the
// unattended structure read. It lists the PCAN channels, checks a command's
// arguments and posts the command to its one long-lived CanUdsWorker thread;
// what the worker reports becomes properties, item lists and log lines here.
// It does no bus traffic itself.
//
// Each item group (identity, configuration, other parameters) has one store,
// a UdsItemModel, given out two ways: as a QVariantList property with its
// change signal, which the GD CAN upgrade page reads, and as the model
// itself, whose changed rows are announced one by one, which the UDS page
// shows: a "全部读取" of 127 parameters then updates 127 rows instead of
// rebuilding the page's lists 127 times.
//
// The channel, mode, rates and identifiers the page connects with are kept
// here (PcanChannelServiceState, bus): an accepted connect holds those it was
// given, and a classic connection that the probe brought up at another rate
// or identifiers holds those; while connected or busy they stay as they are.
//
// A caller that takes several steps through the service (the GD CAN upgrade
// page's Node_ID fetch, which the window makes and joins to the service, so
// the page finds it here as gdNodeIdFetch) knows
// which reports are its own: the worker runs the operations one after another
// in the order posted, and a mark posted behind them (markPostedOperations)
// comes back (postedOperationsDone) once they have all ended and what they
// reported has been taken here; every read value is announced as it comes
// (otherParamValueRead), changed or not; and acceptedConnects tells whether
// the connection it made is still the last one accepted.
//
// A pulled adapter: while connected and idle the service has its worker look
// at the channel every kGoneLookMs (an exchange finds it by itself). The
// worker closes the channel and reports connected false, with the adapter's
// text once; the next connect scans the channels again before it looks the
// channel up.

#include "diag/UdsItemModel.h"
#include "foundation/CoalescingServiceLog.h"
#include "link/PcanChannelServiceState.h"

#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class CanUdsWorker;
class GdCanUpgradeLoader;
class QTimer;
class RunThreads;

class CanUdsService : public PcanChannelServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(QStringList fdNominalRates READ fdNominalRates CONSTANT)
    Q_PROPERTY(QStringList fdDataRates READ fdDataRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(int currentSession READ currentSession NOTIFY currentSessionChanged)
    Q_PROPERTY(QString libraryPath READ libraryPath WRITE setLibraryPath NOTIFY libraryPathChanged)
    Q_PROPERTY(QVariantList identityItems READ identityItems NOTIFY identityItemsChanged)
    Q_PROPERTY(QVariantList configItems READ configItems NOTIFY configItemsChanged)
    Q_PROPERTY(QVariantList otherParamItems READ otherParamItems NOTIFY otherParamItemsChanged)
    Q_PROPERTY(QAbstractItemModel *identityItemModel READ identityItemModel CONSTANT)
    Q_PROPERTY(QAbstractItemModel *configItemModel READ configItemModel CONSTANT)
    Q_PROPERTY(QAbstractItemModel *otherParamItemModel READ otherParamItemModel CONSTANT)
    Q_PROPERTY(QVariantList dtcItems READ dtcItems NOTIFY dtcItemsChanged)
    Q_PROPERTY(QVariantMap hardwareTestResult READ hardwareTestResult NOTIFY hardwareTestResultChanged)
    Q_PROPERTY(QString structSliceResult READ structSliceResult NOTIFY structSliceResultChanged)
    // The GD CAN upgrade page's Node_ID fetch over this service.
    // The GD CAN upgrade page's Node_ID fetch, joined by the window before
    // the page can look (null where no window made one).
    Q_PROPERTY(QObject *gdNodeIdFetch READ gdNodeIdFetch CONSTANT)
public:
    // Lines the log keeps.
    static constexpr int kLogLineLimit = 500;
    // How long the destructor waits for the worker thread, in ms; a thread
    // that has not ended by then is left to finish alone.
    static constexpr int kStopWaitMs = 5000;
    // How often a connected, idle worker looks for a pulled adapter, in ms.
    static constexpr int kGoneLookMs = 250;

    explicit CanUdsService(QObject *parent = nullptr);
    ~CanUdsService() override;

    // The destructor's wait (kStopWaitMs unless a caller that bounds its
    // whole run shortens it).
    void setThreadStopWaitMs(int ms);

    QStringList baudRates() const;
    QStringList fdNominalRates() const;
    QStringList fdDataRates() const;
    bool connected() const { return m_connected; }
    bool busy() const { return m_busy; }
    int currentSession() const { return m_currentSession; }
    QString libraryPath() const { return m_libraryPath; }
    void setLibraryPath(const QString &path);
    QVariantList identityItems() const { return m_identityItems.items(); }
    QVariantList configItems() const { return m_configItems.items(); }
    QVariantList otherParamItems() const { return m_otherParamItems.items(); }
    QAbstractItemModel *identityItemModel() { return &m_identityItems; }
    QAbstractItemModel *configItemModel() { return &m_configItems; }
    QAbstractItemModel *otherParamItemModel() { return &m_otherParamItems; }
    QVariantList dtcItems() const { return m_dtcItems; }
    QVariantMap hardwareTestResult() const { return m_hardwareTestResult; }
    QString structSliceResult() const { return m_structSliceResult; }
    QObject *gdNodeIdFetch() const { return m_gdNodeIdFetch; }
    // Joins the fetch (kept by its maker, which makes it go first).
    void setGdNodeIdFetch(QObject *fetch) { m_gdNodeIdFetch = fetch; }

    // A mark posted behind every operation posted so far: postedOperationsDone
    // (the mark) follows once they have all ended and their reports are taken.
    quint64 markPostedOperations();
    // How many connects the service has accepted (and posted) so far.
    quint64 acceptedConnects() const { return m_acceptedConnects; }

    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName, const QString &modeKey,
                                   const QString &fdDataRate, const QString &txIdText, const QString &rxIdText);
    Q_INVOKABLE void disconnectDevice();
    void refreshDevices() override;
    Q_INVOKABLE void clearLog() override;
    Q_INVOKABLE void requestSession(int sessionId);
    Q_INVOKABLE void sendTesterPresent(bool suppressResponse);
    Q_INVOKABLE void queryIdentityGroup();
    Q_INVOKABLE void queryConfigGroup();
    Q_INVOKABLE void queryDid(const QString &key);
    Q_INVOKABLE void writeDid(const QString &key, const QString &valueText);
    Q_INVOKABLE void setDidInputValue(const QString &key, const QString &valueText);
    Q_INVOKABLE void queryOtherParam(int index);
    Q_INVOKABLE void writeOtherParam(int index, const QString &valueText);
    Q_INVOKABLE void queryAllOtherParams();
    Q_INVOKABLE void queryDtcCount(const QString &statusMaskText);
    Q_INVOKABLE void queryDtcList(const QString &statusMaskText);
    Q_INVOKABLE void queryDtcExt(const QString &statusMaskText);
    Q_INVOKABLE void startHardwareSelfTest();
    Q_INVOKABLE void requestHardwareSelfTestResult();
    Q_INVOKABLE void saveConfigToFlash();
    Q_INVOKABLE void runSelfTest();
    // The offset is taken as the page's number is: one that no int holds
    // (4294967312, say) is refused as past the structure, never cut to 32 bits.
    Q_INVOKABLE void readStructSlice(const QString &structName, double offset, int size, const QString &displayType);

signals:
    void connectedChanged();
    void busyChanged();
    void currentSessionChanged();
    void libraryPathChanged();
    void identityItemsChanged();
    void configItemsChanged();
    void otherParamItemsChanged();
    void dtcItemsChanged();
    void hardwareTestResultChanged();
    void structSliceResultChanged();
    void selfTestFinished(bool success);
    // The operations posted before markPostedOperations gave this mark have ended.
    void postedOperationsDone(quint64 mark);
    // A parameter's value as a read reported it, each time, changed or not.
    void otherParamValueRead(int index, const QString &displayValue, const QString &suggestedInput);

protected:
    bool busSettingInUse(PcanBusSettings::Setting setting) const override;
    bool channelInUse() const override { return m_connected || m_busy; }

private:
    template <typename Fn>
    void post(Fn &&call);
    // What a classic connection came up with, when the probe moved it.
    void holdClassicSettingsUsed(const QString &bitRateName, quint32 txId, quint32 rxId);
    void connectWorker();
    void addLogLine(const QString &line);
    void applyDidValue(const QString &key, const QString &displayValue, const QString &suggestedInput);
    void applyParamValue(int index, const QString &displayValue, const QString &suggestedInput);

    std::unique_ptr<RunThreads> m_threads;
    CanUdsWorker *m_worker = nullptr;
    QTimer *m_goneLook = nullptr;
    // The adapter went since the last channel scan: the next connect scans first.
    bool m_rescanDue = false;
    quint64 m_runId = 0;
    bool m_connected = false;
    bool m_busy = false;
    int m_currentSession = 1;
    // Every line is announced (logLineAdded) as it comes; the log text, a
    // re-layout of the whole text on the page, follows at most ten times a
    // second (a "全部读取" logs some 500 lines in well under a second).
    CoalescingServiceLog m_log;
    QString m_libraryPath;
    UdsItemModel m_identityItems;
    UdsItemModel m_configItems;
    UdsItemModel m_otherParamItems;
    QVariantList m_dtcItems;
    QVariantMap m_hardwareTestResult;
    QString m_structSliceResult;
    std::unique_ptr<GdCanUpgradeLoader> m_scanLoader;
    quint64 m_lastMark = 0;
    quint64 m_acceptedConnects = 0;
    QPointer<QObject> m_gdNodeIdFetch;
};
