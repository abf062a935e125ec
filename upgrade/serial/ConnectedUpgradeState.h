#pragma once
// What the upgrade services that keep a connection of their own to the glove
// (the fingertip module service and the wireless-chip services) show beside
// the common service state: whether that connection is open and what it
// says, the firmware file picked, and the version read from the board.
//
// A connection whose device has gone (a cable pulled, a hang-up: the port
// holder's gone) stays open but quiet, and deviceGone says so: the page shows
// the glove off line, as the stream pages do, until the connection is opened
// again. The service's next action on it opens it again or says the device
// has gone.
//
// What the service read of the glove (the version, and what a service adds:
// forgetGloveFacts) is of the glove on its port: dropped when the port of
// the page's box changes (a pick or a typed name, the page's preference
// step, an action of the service on another port) and when the glove has
// gone, so the page shows none of it until it is read again. A run keeps
// what it shows until it ends.

#include "foundation/ServiceState.h"
#include "link/SerialPortChoice.h"

#include <QString>

class ConnectedUpgradeState : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(bool serialConnected READ serialConnected NOTIFY serialConnectedChanged)
    Q_PROPERTY(QString serialStatusText READ serialStatusText NOTIFY serialStatusTextChanged)
    Q_PROPERTY(QString firmwarePath READ firmwarePath WRITE setFirmwarePath NOTIFY firmwarePathChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    // The port of the page's box: chosen there, or the one the service's
    // last connection or run used.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
public:
    bool serialConnected() const { return m_serialConnected; }
    QString serialStatusText() const { return m_serialStatusText; }
    QString firmwarePath() const { return m_firmwarePath; }
    QString versionText() const { return m_versionText; }
    bool deviceGone() const { return m_deviceGone; }
    SerialPortChoice *portChoice() { return &m_portChoice; }

    // Stores the trimmed path; signals only on a change.
    void setFirmwarePath(const QString &path);

signals:
    void serialConnectedChanged();
    void serialStatusTextChanged();
    void firmwarePathChanged();
    void versionTextChanged();
    void deviceGoneChanged();

protected:
    // disconnectedText: what serialStatusText says before any connection.
    ConnectedUpgradeState(const QString &disconnectedText, QObject *parent);

    // Each signals only on a change.
    void setSerialConnected(bool connected);
    void setSerialStatusText(const QString &text);
    void setVersionText(const QString &text);
    void setDeviceGone(bool gone);
    // "串口错误：<text>", what a gone device is told with (once an open).
    static QString portErrorText(const QString &text);
    // Drops what was read of the glove: the version here; a service that
    // shows more drops that too (and calls this).
    virtual void forgetGloveFacts();

private:
    SerialPortChoice m_portChoice;
    bool m_serialConnected = false;
    QString m_serialStatusText;
    QString m_firmwarePath;
    QString m_versionText;
    bool m_deviceGone = false;
};
