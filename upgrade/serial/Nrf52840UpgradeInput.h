#pragma once
// The checks of one wireless-chip upgrade that its input alone decides, in
// one place: the port and baud rate typed, and the ".bin" image (a regular
// file named *.bin, not empty, no larger than the chip's application area).
//
// The services run them before they tell the glove anything: before they
// give up their connection, which hands the main board over to the worker
// still in pass-through. The worker runs them again before it opens its
// port, as a second guard (the file may have changed in between).

#include <QByteArray>
#include <QString>

struct Nrf52840UpgradeInput
{
    enum class Fault {
        None,
        NoPort,      // no port name
        BadBaudRate, // not a baud rate of at least 1
        NotAFile,    // nothing, a folder, a pipe, ... by that name
        NotBin,      // a suffix other than "bin" (in any case)
        Unreadable,  // a regular file that could not be read
        Empty,
        TooLarge,    // more than the application area
    };

    Fault fault = Fault::None;
    QString portName;     // the port text's port name
    int baudRate = 0;
    QString absolutePath; // the image file's, trimmed
    qint64 size = 0;      // the file's size as it was looked at
    QByteArray image;     // the image, when accepted

    bool ok() const { return fault == Fault::None; }
    // Why the input is refused, as the services say it (their status text);
    // empty when it is accepted.
    QString refusalText() const;
};

// portText may be a port-list entry ("COM29 # USB Serial Device"); baudRate
// is the number already read (0 when the text was none).
Nrf52840UpgradeInput checkNrf52840UpgradeInput(const QString &portText, int baudRate, const QString &firmwarePath);
