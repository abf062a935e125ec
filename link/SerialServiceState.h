#pragma once
// The ServiceState of a page service that opens a serial port of its own on
// the window's thread: whether its port is open (connected), whether an open
// is under way (busy), the names of the ports to choose from, as the port
// catalogue lists them (sortedPortNames), and the port chosen. The service
// sets connected and busy and records the port it opens; refreshPorts reads
// the list again.

#include "foundation/ServiceState.h"
#include "link/SerialPortChoice.h"

#include <QStringList>

class SerialServiceState : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QStringList portOptions READ portOptions NOTIFY portOptionsChanged)
    // The port of the page's box: chosen there, or the one the service last
    // opened (recorded by the service as it opens).
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
public:
    bool connected() const { return m_connected; }
    bool busy() const { return m_busy; }
    QStringList portOptions() const { return m_portOptions; }
    SerialPortChoice *portChoice() { return &m_portChoice; }

    // portOptionsChanged only when the list differs.
    Q_INVOKABLE void refreshPorts();

signals:
    void connectedChanged();
    void busyChanged();
    void portOptionsChanged();

protected:
    explicit SerialServiceState(QObject *parent = nullptr);

    // Each emits its change signal only on a change.
    void setConnected(bool connected);
    void setBusy(bool busy);

private:
    bool m_connected = false;
    bool m_busy = false;
    QStringList m_portOptions;
    SerialPortChoice m_portChoice;
};
