#pragma once
// The one place that knows which serial ports exist and what a port name
// opens. Every port list and every open of the program goes through it.
//
// It lists the system's ports (QSerialPortInfo) and, when the environment
// variable "VELMARIX_SERIAL_PORT_DIR" names a folder, every entry of that
// folder whose target exists: a symbolic link named like "COM5" that points at
// a pseudo-terminal or a device. The folder is read again at each call, so a
// link removed and made again is a port unplugged and plugged in again.

#include <QList>
#include <QStringList>
#include <QString>

class QSerialPortInfo;

namespace PortCatalogue {

inline constexpr const char *kPortDirVariable = "VELMARIX_SERIAL_PORT_DIR";

// One listed port, with the fields of QSerialPortInfo that the program shows.
struct PortInfo
{
    QString portName;       // "COM5", "ttyUSB0": what users pick and leases name
    QString systemLocation; // what QSerialPort opens: "/dev/ttyUSB0", "<port dir>/COM5"
    QString description;
    QString manufacturer;

    static PortInfo fromSystem(const QSerialPortInfo &info);
    bool operator==(const PortInfo &other) const;
    bool operator!=(const PortInfo &other) const { return !(*this == other); }
};

// The folder named by VELMARIX_SERIAL_PORT_DIR, or empty when it is unset.
QString portDirectory();

// The system's ports in the platform's order, then the port folder's entries
// in name order. A folder entry hides a system port of the same name.
QList<PortInfo> availablePorts();

// The port names of availablePorts(), each once, sorted without regard to
// case: what a page's port list offers.
QStringList sortedPortNames();

// What QSerialPort must open for a port name: the folder entry's path when the
// folder has an existing entry of that name, else the name itself (trimmed;
// QSerialPort maps a bare name to its device).
QString systemLocation(const QString &portName);

// Whether the port can be opened by that name now, as far as can be told
// cheaply enough to ask often (a wait for a port to come back): a port-folder
// entry whose target exists, else the system's port of that name, looked up
// by the name alone (Platform::serialPortExists).
bool isPresent(const QString &portName);

} // namespace PortCatalogue
