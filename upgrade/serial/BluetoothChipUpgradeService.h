#pragma once
// The service behind the wireless-chip upgrade page, published to QML as
// "BluetoothChipUpgrade". Over one serial connection to a glove (the main
// board's port with the chip behind its pass-through, or a port on which the
// chip answers directly) it reads the chip application's version, role and
// radio channel, sends free AT text, configures role and channel on arms
// (through the connection) and on receiver dongles (on their own ports), and
// runs the nRF52840 upgrade of the shared base.
//
// Users think in one pairing channel per glove, the same number for the arm
// and its receiver; see NrfRoleCodes.h for what each chip stores.

#include "upgrade/serial/NrfAtReplies.h"
#include "upgrade/serial/NrfChipServiceBase.h"

#include <QList>
#include <QTimer>

#include <functional>

class SerialPortHolder;

class BluetoothChipUpgradeService : public NrfChipServiceBase
{
    Q_OBJECT
    Q_PROPERTY(QString q9RfChannelText READ q9RfChannelText NOTIFY q9RfChannelTextChanged)
    Q_PROPERTY(QString roleText READ roleText NOTIFY roleTextChanged)
    // The receiver dongle's port (the page's second box): chosen there, or
    // the one a receiver's role and channel were last read or written on.
    Q_PROPERTY(SerialPortChoice *receiverPortChoice READ receiverPortChoice CONSTANT)
    // The arm or receiver the role and channel actions are for, by its role
    // code ("A" .. "D"; "A" at first): picked on the page, or the last one
    // read or written.
    Q_PROPERTY(QString deviceRole READ deviceRole WRITE setDeviceRole NOTIFY deviceRoleChanged)
    // The command of the device action sent (sendAction) and not yet
    // answered; empty while none waits.
    Q_PROPERTY(QString pendingAction READ pendingAction NOTIFY pendingActionChanged)
public:
    static constexpr const char *kOwnerKey = "BluetoothChipUpgradePage";
    static constexpr const char *kReceiverOwnerKey = "BluetoothChipUpgradeReceiver";

    explicit BluetoothChipUpgradeService(QObject *parent = nullptr);
    ~BluetoothChipUpgradeService() override;

    // The last radio channel shown, in pairing terms, and the label of the last role.
    QString q9RfChannelText() const { return m_q9RfChannelText; }
    QString roleText() const { return m_roleText; }
    SerialPortChoice *receiverPortChoice() { return &m_receiverPortChoice; }
    QString deviceRole() const { return m_deviceRole; }
    // Takes a role code "A" .. "D" (as roleCodeFromField reads it); any other
    // text changes nothing.
    void setDeviceRole(const QString &role);
    QString pendingAction() const { return m_pendingAction; }
    // How long a device action waits for the chip's answer.
    static constexpr int kActionAnswerMs = 4000;
    // The wait (kActionAnswerMs unless a test changes it); a pending
    // action's wait starts again with it.
    void setActionAnswerMs(int ms);

    // Opens the connection and reads version, role and channel; true when the
    // port is open, also when the chip did not answer.
    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText);
    // Reads the version, opening the port when it is not the open one; true
    // when a version was read.
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText);
    // Sends the text (with CR LF unless it ends in CR or LF) and logs the answer.
    Q_INVOKABLE bool sendSerialText(const QString &text);
    // Channel of the connected chip, and writing a pairing channel to it.
    Q_INVOKABLE bool readQ9RfChannel();
    Q_INVOKABLE bool writeQ9RfChannel(int channel);
    // Role and channel of an arm ("A", "B": through the connection and the
    // main board's pass-through) or a receiver ("C", "D": on directPortName).
    Q_INVOKABLE bool configureNrfRoleChannel(const QString &target, int channel, const QString &directPortName);
    Q_INVOKABLE bool queryNrfRoleChannel(const QString &target, const QString &directPortName);
    // A device action of the page ("AT+VER", "AT+REBOOT", ...): sent as free
    // text (sendSerialText) and pending until a line the log gains from then
    // on holds "OK", "+VER:" or "+ROLE:", or kActionAnswerMs have passed
    // (pendingActionTimedOut), or the connection closes or its device goes.
    // Refused (false) while one is pending.
    Q_INVOKABLE bool sendAction(const QString &command);

signals:
    void q9RfChannelTextChanged();
    void roleTextChanged();
    void deviceRoleChanged();
    void pendingActionChanged();
    // The pending action got no answer in time.
    void pendingActionTimedOut();

protected:
    void connectionClosed() override;
    // The version, channel and role are of the glove (or receiver) they were read of.
    void forgetGloveFacts() override;

private:
    // Writes bytes repeats times on the connection, collecting answers for
    // windowMs after each write and up to 500 ms after the last. Returns the
    // chip's text of what came (chipText: a streaming main board's frames
    // around it left out). A setting goes out once no other line on the
    // connection can still draw an answer (NrfChipSerial::settleBefore), so
    // what comes is its own; a question's answer names it. The copies go
    // into the connection's ledger of open lines.
    using Awaited = NrfChipSerial::Awaited;
    QByteArray exchangeOnConnection(const QByteArray &bytes, int repeats, int windowMs,
                                    Awaited awaited = Awaited::Question);
    // One AT line (a setting) on a port, logged both ways; true when
    // accepted. open: the port's ledger of open lines.
    bool sendAtLineLogged(QSerialPort *port, const QByteArray &line, OpenRequests *open);
    void applyVersionReply(const NrfVerReply &reply);
    // Version, role and channel: directly, else up to `attempts` times through pass-through.
    bool queryNrfVersion(int attempts, NrfVerReply *reply = nullptr);
    // The version query on the connection with its texts and log lines;
    // whether the channel is logged after the version.
    enum class ChannelLine { None, IfKnown, Always };
    bool readVersionOnConnection(const QString &timeoutLogLine, ChannelLine channelLine);
    // Refuses a device exchange while an upgrade runs or the connection is closed.
    bool readyForExchange(const QString &busyText, const QString &closedText, const QString &closedLogLine);

    // The role letter of a target ("A".."D"); a null character, with the
    // reason in serialStatusText, for an unknown target or while an upgrade runs.
    QChar acceptRoleTarget(const QString &target);
    bool openReceiverPort(const QString &portText, SerialPortHolder &receiver);
    bool queryVersionOnPort(QSerialPort *port, OpenRequests *open);
    bool sendAirChannel(int airChannel);
    // The AT lines on port (open: its ledger); the relinks always on the connection.
    bool sendRoleChannelCommands(QSerialPort *port, OpenRequests *open, QChar role, int airChannel,
                                 bool viaPassthrough);
    bool enterPassthroughAfterUart4Off();
    // Runs f on the connection's port (with its ledger) when it is open on
    // that port name, else on a receiver port opened for the call (with a
    // ledger of its own). False when that open failed.
    using ReceiverAction = std::function<bool(QSerialPort *, OpenRequests *)>;
    bool onReceiverPort(const QString &directPortName, const ReceiverAction &f, bool *result);

    void setQ9RfChannelText(const QString &text);
    void setRoleText(const QString &text);

    QString m_q9RfChannelText;
    QString m_roleText;
    // What is shown was read of (or written to) a receiver on its own port.
    bool m_shownOfReceiver = false;

    // What the page's controls act with, kept here so that a page made anew
    // shows them (and an action still pending stays pending).
    void endPendingAction();
    SerialPortChoice m_receiverPortChoice;
    QString m_deviceRole = QStringLiteral("A");
    QString m_pendingAction;
    QTimer m_pendingTimer;
    // Its handlers of its own signals, dropped before the base's destructor runs.
    QList<QMetaObject::Connection> m_ownHandlers;
};
