#pragma once
// The plain serial link of the serial console and the glove hardware test:
// lists the ports as readable entries, opens one entry at a baud rate under the
// owner key of its user (pre-emption, lease and preferred port through
// SerialPortCoordinator), writes byte arrays and hands on every received chunk.
// No framing of its own. Main thread only.

#include "link/PortCatalogue.h"
#include "link/SerialPortHolder.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

class SerialTransport : public QObject
{
    Q_OBJECT
public:
    explicit SerialTransport(QObject *parent = nullptr);
    // Closes the port without signals and returns the transport's lease.
    ~SerialTransport() override;

    // "<name> # <detail>", the detail being the description, else the
    // manufacturer, else the system location; the bare name when all are empty.
    static QString portEntryText(const PortCatalogue::PortInfo &port);
    // The entry of each port, in order: a text already taken becomes
    // "<entry> (<system location, else name>)".
    static QStringList portEntryTexts(const QList<PortCatalogue::PortInfo> &ports);

    // Rebuilds the entries from the port catalogue; portsChanged only when
    // the entries or their port names changed.
    void refreshPorts();
    QStringList availablePorts() const;

    // Empty: the transport does not use the coordinator.
    void setOwnerKey(const QString &ownerKey);
    QString ownerKey() const;

    // The port name of an entry: the listed entry's port, else the name part
    // of "<name> # <description>", else the trimmed text.
    QString portNameForEntry(const QString &entryText) const;

    // 8 data bits, no parity, one stop bit, no flow control; a busy port is
    // retried 12 times 250 ms apart. An open port is closed first.
    bool openPort(const QString &entryText, int baudRate);
    // Closes an open port and returns the lease; a closed port gives no signal.
    void closePort();
    bool isOpen() const;
    // The name of the port open; empty while closed.
    QString portName() const { return m_port.isOpen() ? m_holder.portName() : QString(); }
    // Whether the open port's device has gone: told once by errorOccurred
    // (and connectionChanged), the port then stays open and quiet until it is
    // closed or opened again.
    bool deviceGone() const { return m_holder.deviceGone(); }

    // Hands the bytes to the port without waiting for them to leave.
    bool writeBytes(const QByteArray &bytes);

signals:
    void portsChanged();
    // Opened, closed, or its device gone (open, but off line) or back.
    void connectionChanged();
    void bytesReceived(const QByteArray &bytes);
    void bytesWritten(const QByteArray &bytes);
    void errorOccurred(const QString &message);

private:
    QSerialPort m_port;
    SerialPortHolder m_holder{&m_port};
    QStringList m_entries;                 // in the catalogue's order
    QHash<QString, QString> m_entryToName; // entry text -> trimmed port name
    QString m_ownerKey;
};
