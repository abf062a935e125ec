#pragma once
// The raw CAN and CAN FD console, published to QML as "CanDebug": opens one
// PCAN channel in classic or CAN FD mode through its own CAN FD-capable
// binding, sends single frames typed as an identifier and hexadecimal bytes,
// and keeps the frames it receives as a log that can be filtered by
// identifier and shown as hexadecimal or as text. Identifiers and bytes are
// typed as plain hexadecimal digits. Its status text and log are those of
// ServiceState (the log a view of the bounded frame history). Runs on the
// GUI thread, driven by a 10 ms receive poll and a once-a-second log rebuild.
//
// The channel, mode and rates the page connects with are kept here
// (PcanChannelServiceState, bus): a connect that opened the channel holds
// those it was given; while connected they stay as they are. So is the frame
// the page sends (bus's identifier and format, sendPayloadText): a frame
// sent holds what it was sent with.
//
// A pulled adapter (the binding's adapterGone for the open channel): the poll
// stops at the read that found it, the channel is closed, connected falls and
// the status says "设备已断开: <the adapter's text>" once; the next connect
// scans the channels again.

#include "link/PcanChannelServiceState.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>

class GdCanUpgradeLoader;
class QTimer;

struct CanFrameLogEntry
{
    QDateTime receivedAt;
    quint32 id = 0;
    QByteArray data;
    bool fd = false;
    bool bitRateSwitch = false;
};

class CanDebugService : public PcanChannelServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList classicBaudRates READ classicBaudRates CONSTANT)
    Q_PROPERTY(QStringList fdNominalRates READ fdNominalRates CONSTANT)
    Q_PROPERTY(QStringList fdDataRates READ fdDataRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool hexDisplay READ hexDisplay WRITE setHexDisplay NOTIFY hexDisplayChanged)
    Q_PROPERTY(QString filterIdText READ filterIdText WRITE setFilterIdText NOTIFY filterIdTextChanged)
    Q_PROPERTY(bool filterEnabled READ filterEnabled WRITE setFilterEnabled NOTIFY filterEnabledChanged)
    // The bytes of the frame the page sends, as typed (its identifier and
    // format are bus's txIdText, extendedFrames and bitRateSwitch).
    Q_PROPERTY(QString sendPayloadText READ sendPayloadText WRITE setSendPayloadText NOTIFY sendPayloadTextChanged)
public:
    static constexpr int kPollIntervalMs = 10;
    static constexpr int kRefreshIntervalMs = 1000;
    static constexpr int kReadsPerTick = 256;
    static constexpr int kHistoryLimit = 300;
    static constexpr int kHistoryTrim = 50;

    explicit CanDebugService(QObject *parent = nullptr);
    ~CanDebugService() override;

    QStringList classicBaudRates() const;
    QStringList fdNominalRates() const;
    QStringList fdDataRates() const;
    bool connected() const { return m_connected; }
    bool hexDisplay() const { return m_hexDisplay; }
    QString filterIdText() const { return m_filterIdText; }
    bool filterEnabled() const { return m_filterEnabled; }
    const QList<CanFrameLogEntry> &history() const { return m_history; }
    QString sendPayloadText() const { return m_sendPayloadText; }
    void setSendPayloadText(const QString &text);

    void setHexDisplay(bool value);
    void setFilterIdText(const QString &text);
    void setFilterEnabled(bool value);

    void refreshDevices() override;
    Q_INVOKABLE bool connectBus(const QString &channelName, const QString &baudName, bool useFd,
                                const QString &fdDataRate);
    Q_INVOKABLE void disconnectBus();
    Q_INVOKABLE bool sendFrame(const QString &frameIdText, const QString &payloadHex, bool extended,
                               bool brsEnabled);
    // Empties the frame history and the log.
    Q_INVOKABLE void clearLog() override;

signals:
    void connectedChanged();
    void hexDisplayChanged();
    void filterIdTextChanged();
    void filterEnabledChanged();
    void sendPayloadTextChanged();

protected:
    // The channel, mode and rates are in use while the bus is connected (a
    // frame's identifier and format are each frame's own).
    bool busSettingInUse(PcanBusSettings::Setting setting) const override;
    bool channelInUse() const override { return m_connected; }

private:
    void takeAdapterGone(quint16 channel, const QString &text);
    void appendFrame(quint32 id, const QByteArray &data, bool fd, bool bitRateSwitch);
    void pollReceive();
    void rebuildLog();
    void refreshTick();
    static bool parseFrameId(const QString &text, bool extended, quint32 *id, QString *error);
    static bool parseHexPayload(const QString &text, QByteArray *payload, QString *error);
    static QString printableText(const QByteArray &data);

    std::unique_ptr<GdCanUpgradeLoader> m_loader;
    quint16 m_channel = 0;
    bool m_fdMode = false;
    QTimer *m_pollTimer = nullptr;
    QTimer *m_refreshTimer = nullptr;
    bool m_connected = false;
    bool m_hexDisplay = true;
    bool m_filterEnabled = false;
    bool m_logDirty = false;
    // The adapter went since the last channel scan: the next connect scans first.
    bool m_rescanDue = false;
    QString m_filterIdText;
    QString m_sendPayloadText = QStringLiteral("11 22 33 44");
    quint32 m_filterId = 0;
    QList<CanFrameLogEntry> m_history;
};
