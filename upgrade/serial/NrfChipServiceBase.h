#pragma once
// What the two wireless-chip services share: one serial connection to a
// glove (the main board's port, behind which the chip is reached through
// pass-through target 1, or a port on which the chip answers directly), its
// pass-through steps, and the nRF52840 upgrade run in a worker thread.
//
// A service names itself by its owner key in the serial-port coordinator;
// the connection and a running upgrade hold their port under that key. Every
// exchange runs blocking on the GUI thread; only the upgrade has a thread.
//
// The connection's port holder tells when the glove has gone: the service
// shows it off line (deviceGone) and says so once; its next action on the
// connection opens the port again or says the device has gone.

#include "foundation/RunThreads.h"
#include "upgrade/serial/ConnectedUpgradeState.h"
#include "upgrade/serial/NrfChipSerial.h"
#include "link/SerialPortHolder.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QStringList>

class Nrf52840SerialUpgradeWorker;
class QThread;

class NrfChipServiceBase : public ConnectedUpgradeState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
public:
    ~NrfChipServiceBase() override;

    QStringList baudRates() const;
    QString ownerKey() const { return m_ownerKey; }

    // Leaves pass-through and closes the connection (ignored while an upgrade runs).
    Q_INVOKABLE void closeSerial();
    // Upgrades the chip from a ".bin" image on that port; false, with the
    // reason in statusText, when the run cannot start. The image and the
    // typed values are checked before the connection is given up.
    Q_INVOKABLE bool startUpgrade(const QString &portName, const QString &baudRateText, const QString &firmwarePath);
    // Asks a running upgrade to stop; it then ends through the worker.
    Q_INVOKABLE void stopUpgrade();

signals:
    // Once per upgrade run, after its thread has ended.
    void upgradeFinished(bool success);

protected:
    NrfChipServiceBase(const QString &ownerKey, QObject *parent);

    // The checks before an open: refused while an upgrade runs (statusText),
    // for an empty port name or a bad baud rate (serialStatusText).
    bool acceptOpenRequest(const QString &portText, const QString &baudRateText, QString *name, int *baudRate);

    // The connection.
    QSerialPort *connectionPort() { return &m_serialPort; }
    bool connectionOpen() const { return m_serialPort.isOpen(); }
    bool connectedTo(const QString &name, int baudRate) const;
    QString connectedPortName() const { return m_connectedPortName; }
    bool passthroughActive() const { return m_passthroughActive; }
    bool versionVerified() const { return m_versionVerified; }
    void setVersionVerified(bool verified) { m_versionVerified = verified; }

    // Opens the connection under the owner key: pre-empts other owners,
    // opens with retry, records it, claims the lease (a take-over closes the
    // connection with exit frames) and remembers the port. statusWhenOpen is
    // the job status shown once the port is open. False, with
    // serialStatusText "Open serial port failed: <name>", when it did not open.
    bool openConnection(const QString &name, int baudRate, const QString &statusWhenOpen);

    // Whether the connection's device has gone (the holder told it, or a
    // look now finds it).
    bool connectionGone();
    // For an action on the open connection: true when it can be used. A
    // connection whose device has gone is opened again (the device may be
    // back; a board that comes back has restarted without its pass-through,
    // so passthroughActive and versionVerified fall); when it is not back the
    // connection is closed, serialStatusText says the device has gone, and
    // the result is false. False for a closed connection.
    bool connectionReady();

    // Leaves pass-through (when sendExit and the device is there: up to five
    // exit frames, then 80 ms) and closes the connection; the state goes
    // back to Disconnected.
    void closeSerialPort(bool sendExit);
    // What a derived service forgets when the connection closes.
    virtual void connectionClosed() {}

    // The connection's write: false when closed, refused ("Serial write
    // failed: ...") or not gone within timeoutMs ("Serial write timeout: ...").
    bool writeConnectionBytes(const QByteArray &bytes, int timeoutMs);
    // "AT+UART4=NO" five times without waiting for answers: the main board
    // stops forwarding the modules' stream. Whatever answers them (the
    // board's "OK", the chip's "ERROR" once pass-through is on, or nothing)
    // is read out and dropped before the next setting (openRequests).
    bool sendUart4Off();
    // The lines written on the connection that may still draw an answer of
    // the chip's shared form (NrfChipSerial::settleBefore); every exchange
    // on it passes them on. Forgotten when the connection opens or closes.
    OpenRequests *openRequests() { return &m_openRequests; }
    // Three pass-through enter frames, then 250 ms for the main board to switch.
    bool enterPassthrough();

    // For a settle before a line whose own wait for its answer is ownWaitMs
    // (NrfChipSerial::settleBefore), on the window's thread: the window's
    // events are served between the reads, the person's input too once the
    // settle has lasted longer than the line's own wait (the connection's
    // status then says what it waits for). Elsewhere none.
    NrfChipSerial::SettleIdle settleIdle(int ownWaitMs);
    // An operation asked for while a settle serves the window's events (a
    // click meanwhile) is not taken: true, with serialStatusText saying why.
    bool refusedWhileSettling();

    using ConnectedUpgradeState::setSerialConnected;
    using ConnectedUpgradeState::setSerialStatusText;
    using ConnectedUpgradeState::setVersionText;
    using ConnectedUpgradeState::portErrorText;
    using ServiceState::appendLog;
    using ServiceState::setStatusText;

private:
    // The connection's device has gone: off line, told once.
    void onConnectionGone(const QString &text);
    void onWorkerFinished(quint64 runId, bool success);
    // The run's thread has ended: the worker goes and the run ends.
    void onThreadEnded(quint64 runId);

    const QString m_ownerKey;
    // The run: its id (0 when none), thread and worker, the worker until it
    // reports finished. A run's thread gets 5000 ms to end when stopped
    // before it is ended as unresponsive.
    RunThreads m_runThreads;
    quint64 m_runId = 0;
    QThread *m_thread = nullptr;
    Nrf52840SerialUpgradeWorker *m_worker = nullptr;
    bool m_stopRequested = false;
    bool m_workerSucceeded = false;
    bool m_canceledAtFinish = false;
    bool m_finishedReceived = false;
    bool m_passthroughActive = false;
    bool m_versionVerified = false;
    int m_connectedBaudRate = 0;
    QString m_connectedPortName;
    QSerialPort m_serialPort;
    SerialPortHolder m_connection{&m_serialPort};
    OpenRequests m_openRequests;
    // Settles serving the window's events right now.
    int m_servingEvents = 0;
};
