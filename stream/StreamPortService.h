#pragma once
// The window's side of a glove-stream worker (a StreamSerialWorker): runs the
// worker on a long-lived thread of its own (RunThreads), turns its queued
// connection, status and log reports into properties, and holds the
// serial-port lease under the service's owner key exactly while the worker
// has the port open; the port it opened is remembered as the page's
// preferred one.
//
// Lives in the GUI thread. While one open is on its way to the worker, a
// second one is not taken: the lease always names the port the worker really
// opened. close() returns once the worker has closed the port and what it
// said up to then is applied (not connected, no lease); it must not be
// called from a thread the worker waits for.
//
// A service makes its worker (createWorker) and connects the worker's own
// reports (connectWorker); the derived service's destructor ends the worker
// (endWorker) before its own members go.
//
// The status text and the log are the ServiceState's; the log holds only the
// worker's most recent line.

#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "link/SerialPortChoice.h"

#include <QString>

#include <functional>

class StreamSerialWorker;

class StreamPortService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString portName READ portName NOTIFY portNameChanged)
    // The open port's device has gone: the port stays open but is no longer
    // usable until it is opened again.
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    // The port of the page's box: chosen there, or the one the last open used.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    // The baud rate of the page's box, where it has one: picked there, or the
    // one of the last open (921600 at first).
    Q_PROPERTY(int baudRate READ baudRate WRITE setBaudRate NOTIFY baudRateChanged)
public:
    static constexpr int kThreadStopWaitMs = 3000;

    ~StreamPortService() override;

    bool connected() const { return m_connected; }
    QString portName() const { return m_portName; }
    bool deviceGone() const { return m_deviceGone; }
    QString ownerKey() const { return m_ownerKey; }
    SerialPortChoice *portChoice() { return &m_portChoice; }
    int baudRate() const { return m_baudRate; }
    // A rate of at least 1; anything else changes nothing.
    void setBaudRate(int baudRate);

    // True while a worker and its thread exist.
    bool hasWorker() const { return m_worker != nullptr; }

    Q_INVOKABLE void open(const QString &portName, int baudRate);
    Q_INVOKABLE void close();

signals:
    void connectedChanged();
    void portNameChanged();
    void deviceGoneChanged();
    void baudRateChanged();

public slots:
    void applyConnected(bool connected);
    void applyDeviceGone(bool gone);

protected:
    StreamPortService(const QString &ownerKey, const QString &threadName, QObject *parent);

    // Makes the worker and starts its thread, unless there is one.
    void ensureWorker();
    // The worker closes its port and ends on its own thread, the thread
    // stops, the lease goes.
    void endWorker();
    StreamSerialWorker *worker() const { return m_worker; }
    // Runs f on the worker's thread and waits for it (directly when already there).
    void runOnWorkerAndWait(const std::function<void(StreamSerialWorker *)> &f);

    virtual StreamSerialWorker *createWorker() = 0;
    // Queued connections of the worker's own reports to the service.
    virtual void connectWorker(StreamSerialWorker *worker) = 0;
    // The port closed (or the open failed): what the connection alone held
    // is forgotten.
    virtual void clearAfterDisconnect() {}

private:
    void openSettled();

    QString m_ownerKey;
    QString m_threadName;
    RunThreads m_threads;
    RunThreads::Run m_run;
    StreamSerialWorker *m_worker = nullptr;
    bool m_openPending = false; // an open went to the worker and has not finished there

    bool m_connected = false;
    QString m_portName;
    SerialPortChoice m_portChoice;
    int m_baudRate = 921600;
    bool m_deviceGone = false;
};
