#pragma once
// What the BLE data service needs of a GATT back end: reach one glove,
// enable the TX notifications of its Nordic UART service (NUS), hand on what
// the glove notifies, write to its RX characteristic, and let the link go.
// Two back ends implement it: Qt Bluetooth's low-energy controller
// (QtNusBackend, the default) and the Windows GATT interface
// (WinGattNusBackend). A back end reports the steps of a connect as status
// texts and log lines and keeps nothing of the service's own state
// (connected, statistics, round trip, recording). GUI thread only.

#include <QBluetoothUuid>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace Nus {
QBluetoothUuid serviceUuid();
QBluetoothUuid rxUuid(); // host writes
QBluetoothUuid txUuid(); // glove notifies
}

class BleNusBackend : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Begins a connect to the glove at address (the text given to the
    // service); entry is the scan's BleDeviceEntry of that address, empty
    // when it was not scanned. The connect ends in subscribed or failed: the
    // Qt back end's later, as the controller answers; the Windows back end's
    // inside this call.
    virtual void connectTo(const QString &address, const QVariantMap &entry) = 0;
    // An earlier connect's link is still held: the service lets it go (with
    // its own disconnect) before the next connect begins.
    virtual bool holdsLink() const = 0;
    // Writes the bytes to RX; false when they could not be handed on (the
    // back end logs its reason where it has one).
    virtual bool write(const QByteArray &bytes) = 0;
    // Lets the link go. The link's own signals no longer reach the back end.
    virtual void release() = 0;

signals:
    // A step of the connect, for the service's status.
    void statusChanged(const QString &text);
    void logLine(const QString &line);
    // The connect failed, or the link reported an error: the status says why.
    void failed(const QString &status);
    // TX notifications are enabled: the device name to show and the status
    // that names the wait for frames.
    void subscribed(const QString &deviceName, const QString &status);
    // One notification's bytes, on the GUI thread.
    void bytesReceived(const QByteArray &bytes);
    // The glove dropped the link (only the Qt back end watches the link).
    void linkLost();
};
