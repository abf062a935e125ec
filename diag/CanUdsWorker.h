#pragma once
// The UDS worker: owns the PCAN channel of the diagnostic page and runs every
// UDS operation on the one long-lived thread CanUdsService gives it. The
// service reaches it only by queued calls of the operations below and hears
// back only through its twelve signals.
//
// Where things live: the UDS operations, the connected state, the busy guard
// and the signals are here; the channel itself (opening it on classic CAN
// with the probe or on CAN FD, closing it) and the ISO-TP transport over it
// (sendRequest's exchange, the frame reads, writes and waits) are
// IsoTpChannel's (diag/IsoTpChannel.h), which this worker owns with the
// PCAN-Basic loader; the request bytes and the value rules are UdsCodec's and
// UdsTables'.
//
// A pulled adapter (the binding's adapterGone, taken by the channel) is taken
// here one way, whether an exchange or the look while idle found it: the
// channel is closed, connected falls, the log says it once (and the status,
// when no operation's own failure says it), and adapterGone tells the
// service, whose next connect scans the channels again. An operation that
// sends several requests ends at the first one the adapter refuses (or after
// which it has gone), with that request's failure as its status.

#include "diag/IsoTpChannel.h"
#include "diag/UdsCodec.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>

class GdCanUpgradeLoader;

class CanUdsWorker : public QObject
{
    Q_OBJECT
public:
    // Time-outs of the exchanges, in ms (the probe's is the channel's).
    static constexpr int kRequestTimeoutMs = 800;
    static constexpr int kLongReadTimeoutMs = 1500; // F009, F00C, 19 0A FF, structure slices

    explicit CanUdsWorker(QObject *parent = nullptr);
    ~CanUdsWorker() override;

    // Thread-safe: makes every wait end at once (the service's end).
    void cancel() { m_cancel.store(true); }

    // Operations (run on the worker's thread through queued calls).
    void connectDevice(const QString &libraryPath, quint16 channel, const QString &bitRateName,
                       const QString &modeKey, const QString &fdDataRateName, quint32 txId, quint32 rxId);
    void disconnectDevice();
    void requestSession(int sessionId);
    void sendTesterPresent(bool suppressResponse);
    void queryDid(const QString &key, quint16 did, int paramIndex);
    void queryIdentityGroup();
    void queryConfigGroup();
    void queryOtherParam(int index);
    void queryAllOtherParams();
    void writeDid(const QString &key, quint16 did, int paramIndex, const QString &valueText);
    void writeOtherParam(int index, const QString &valueText);
    void saveConfigToFlash();
    void queryDtcCount(quint8 statusMask);
    void queryDtcList(quint8 statusMask);
    void queryDtcExt();
    void startHardwareSelfTest();
    void requestHardwareSelfTestResult();
    void runSelfTest();
    void readStructSlice(const QString &structName, qint64 offset, int size, const QString &displayType);

    // One exchange over the channel (IsoTpChannel::exchange) while connected;
    // "CAN 尚未连接" otherwise.
    Uds::UdsTransferResult sendRequest(const QByteArray &payload, int timeoutMs, bool expectResponse);

    // While connected and idle: one look at the channel for a pulled
    // adapter (no operation, no busy state). The service posts it now and then.
    void lookForGone();

    // Says markReached(mark): queued behind operations, it tells that they
    // have all ended (no operation, no busy state).
    void reachMark(quint64 mark) { emit markReached(mark); }

signals:
    void connectedStateChanged(bool connected);
    void busyStateChanged(bool busy);
    void sessionStateChanged(int sessionId);
    void statusChanged(const QString &text);
    void logLine(const QString &line);
    void libraryPathResolved(const QString &libraryPath);
    void didValueRead(const QString &key, const QString &displayValue, const QString &suggestedInput);
    void otherParamValueRead(int index, const QString &displayValue, const QString &suggestedInput);
    void dtcListReady(const QVariantList &items);
    void hardwareTestResultReady(const QVariantMap &result);
    void structSliceResultReady(const QString &result);
    void selfTestDone(bool success);
    // The adapter of the connected channel has gone (the channel is closed).
    void adapterGone(const QString &text);
    // A classic connection came up with these settings (the probe may have
    // found the node at another rate or identifiers than those asked for).
    void classicSettingsUsed(const QString &bitRateName, quint32 txId, quint32 rxId);
    // Every operation queued before reachMark(mark) has ended.
    void markReached(quint64 mark);

private:
    // Busy guard: refuses while another operation runs, else runs it between busy true and false.
    template <typename Fn>
    void guarded(Fn &&operation);
    bool ensureConnected();
    void appendLog(const QString &text);

    bool readDid(const QString &key, quint16 did, int paramIndex, int timeoutMs);
    bool readOtherParam(int index);
    // 19 01 / 19 02 / 19 0A: the rows always go out, the completion text only after a well-formed answer.
    void troubleCodeQuery(const QByteArray &request, int timeoutMs, const QString &kind, const QString &doneText);
    bool writeDidValue(const QString &key, quint16 did, int paramIndex, const QString &valueText);
    bool writeOtherParamValue(int index, const QString &valueText);
    bool switchSession(int sessionId);
    // Closes without messages (connect, failed connect, destruction).
    void dropChannel();
    // The channel's adapter has gone: closed, off line, told once.
    void takeAdapterGone(bool reportStatus);
    // The last exchange's send was refused or the bus is gone: a batch ends.
    bool batchEnds() const { return m_sendRefused || !m_connected; }
    void closeChannel();
    bool cancelled() const;

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_cancel{false};
    bool m_connected = false;
    // The adapter refused a frame of the last exchange, or has gone.
    bool m_sendRefused = false;
    QString m_libraryPath;
    // The loader first: the channel uses it to its end.
    std::unique_ptr<GdCanUpgradeLoader> m_loader;
    IsoTpChannel m_channel;
};
