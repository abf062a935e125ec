#pragma once
// The ServiceState of a page service that opens a serial port of its own on
// the window's thread: whether its port is open (connected), whether an open
// is under way (busy), and the names of the ports to choose from, as the
// port catalogue lists them (sortedPortNames). The service sets connected
// and busy; refreshPorts reads the list again.

#include "foundation/ServiceState.h"

#include <QStringList>

class SerialServiceState : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QStringList portOptions READ portOptions NOTIFY portOptionsChanged)
public:
    bool connected() const { return m_connected; }
    bool busy() const { return m_busy; }
    QStringList portOptions() const { return m_portOptions; }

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
};
