/*
 * Wraps one QSerialPort together with the SerialPortHolder built on it. The constructor relays the
 * port's reads and errors, and the holder's device-gone notice, as this object's signals.
 * refreshPorts keeps each entry text mapped to its port name. openPort turns a chosen entry back
 * into a name and opens it, either directly or under the owner key's lease. The holder does every
 * open and close, while isOpen, closePort and writeBytes ask the port itself.
 */
#include "link/SerialTransport.h"

#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"

SerialTransport::SerialTransport(QObject *parent)
    : QObject(parent)
{
    // Takes everything buffered at each readyRead; an empty read emits nothing, so listeners never
    // get a zero-length chunk.
    connect(&m_port, &QSerialPort::readyRead, this, [this] {
        const QByteArray chunk = m_port.readAll();
        if (!chunk.isEmpty())
            emit bytesReceived(chunk);
    });
    // The port is not closed on an error; one whose device has gone is told
    // once by the holder, which keeps the port quiet.
    connect(&m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        // The holder decides which errors reach listeners, so a gone device's run of errors is
        // told once; the text comes from the holder, not from the port.
        if (m_holder.takeErrorToReport(error))
            emit errorOccurred(m_holder.errorText(error));
    });
    connect(&m_holder, &SerialPortHolder::gone, this, [this](const QString &text) {
        emit errorOccurred(text);
        emit connectionChanged(); // open, but off line
    });
}

SerialTransport::~SerialTransport()
{
    // Whoever listens may be half destroyed already (the transport is often a
    // member of its user): close without a word.
    m_port.disconnect(this);
    // The holder closes the port, then the lease goes back to the coordinator under this
    // transport's pointer, the same one openLeased registered.
    m_holder.close();
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QString SerialTransport::portEntryText(const PortCatalogue::PortInfo &port)
{
    // Example: blank description and manufacturer, system location "/dev/ttyUSB0", name "ttyUSB0"
    // give "ttyUSB0 # /dev/ttyUSB0".
    QString detail = port.description.trimmed();
    if (detail.isEmpty())
        detail = port.manufacturer.trimmed();
    if (detail.isEmpty())
        detail = port.systemLocation.trimmed();
    const QString name = port.portName.trimmed();
    return detail.isEmpty() ? name : QStringLiteral("%1 # %2").arg(name, detail);
}

QStringList SerialTransport::portEntryTexts(const QList<PortCatalogue::PortInfo> &ports)
{
    QStringList entries;
    for (const PortCatalogue::PortInfo &port : ports) {
        QString entry = portEntryText(port);
        // Only later duplicates get the suffix, so the first port keeps the plain text; e.g. a
        // second "ttyACM0 # Board" becomes "ttyACM0 # Board (/dev/ttyACM0)".
        if (entries.contains(entry)) {
            const QString location = port.systemLocation.trimmed();
            entry = QStringLiteral("%1 (%2)").arg(entry, location.isEmpty() ? port.portName.trimmed() : location);
        }
        entries.append(entry);
    }
    return entries;
}

void SerialTransport::refreshPorts()
{
    const QList<PortCatalogue::PortInfo> ports = PortCatalogue::availablePorts();
    const QStringList entries = portEntryTexts(ports);
    // Entries and ports share indices because portEntryTexts yields one entry per port in order;
    // if two entries are still equal, the later port's name replaces the earlier in the map.
    QHash<QString, QString> entryToName;
    for (int i = 0; i < ports.size(); ++i)
        entryToName.insert(entries.at(i), ports.at(i).portName.trimmed());
    // Nothing is emitted when both the texts and their names are as before, so repeated refreshes
    // of an unchanged catalogue stay silent.
    if (entries == m_entries && entryToName == m_entryToName)
        return;
    m_entries = entries;
    m_entryToName = entryToName;
    emit portsChanged();
}

QStringList SerialTransport::availablePorts() const
{
    return m_entries;
}

void SerialTransport::setOwnerKey(const QString &ownerKey)
{
    // Trimmed so that a blank key counts as empty and the coordinator is not used.
    m_ownerKey = ownerKey.trimmed();
}

QString SerialTransport::ownerKey() const
{
    return m_ownerKey;
}

QString SerialTransport::portNameForEntry(const QString &entryText) const
{
    const auto it = m_entryToName.constFind(entryText);
    if (it != m_entryToName.constEnd())
        return it.value();
    // A text that is not among the current entries falls back to listEntryName.
    return listEntryName(entryText);
}

bool SerialTransport::openPort(const QString &entryText, int baudRate)
{
    // Both states are captured before the holder acts. A connection change is emitted when the
    // open state flips or a gone device is left behind, so a successful reopen of a healthy open
    // port emits nothing.
    const bool wasOpen = m_port.isOpen();
    const bool wasGone = m_holder.deviceGone();
    const QString portName = portNameForEntry(entryText);
    SerialPortOpenOptions options;
    // Input already waiting on the line is not cleared after the open.
    options.clearInputAfterOpen = false;
    const bool opened = m_ownerKey.isEmpty()
                            ? m_holder.open(portName, baudRate, options)
                            : m_holder.openLeased(m_ownerKey, this, portName, baudRate, [this] { closePort(); }, options);
    if (opened != wasOpen || wasGone)
        emit connectionChanged();
    if (!opened) {
        emit errorOccurred(m_holder.errorString());
        return false;
    }
    if (!m_ownerKey.isEmpty())
        SerialPortCoordinator::instance()->rememberPreferredPort(m_ownerKey, portName);
    return true;
}

void SerialTransport::closePort()
{
    // When the port is already closed, the holder is not called and no signal is emitted, so
    // closePort may be called more than once.
    if (!m_port.isOpen())
        return;
    m_holder.close();
    emit connectionChanged();
}

bool SerialTransport::isOpen() const
{
    return m_port.isOpen();
}

bool SerialTransport::writeBytes(const QByteArray &bytes)
{
    // Writing to a closed port is reported to listeners, unlike a gone device, which returns false
    // without a message.
    if (!m_port.isOpen()) {
        emit errorOccurred(QStringLiteral("Serial port is not open"));
        return false;
    }
    if (m_holder.deviceGone())
        return false; // its error was reported when the device went
    // A short write counts as a failure; bytesWritten fires only when QSerialPort accepted the
    // whole array.
    if (m_port.write(bytes) != bytes.size()) {
        emit errorOccurred(m_port.errorString());
        return false;
    }
    emit bytesWritten(bytes);
    return true;
}
