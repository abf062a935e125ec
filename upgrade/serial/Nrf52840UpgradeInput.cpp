/*
 * Turns the typed port text, baud rate and firmware path into one checked upgrade input. The port
 * name, baud rate, file kind and ".bin" suffix are checked in that order, stopping at the first
 * fault; only then is the image read, bounded by the chip's image limit. refusalText turns the
 * stored fault into status text, using the stored path and size.
 */
#include "upgrade/serial/Nrf52840UpgradeInput.h"

#include "foundation/UserFiles.h"
#include "link/ListEntryName.h"
#include "upgrade/serial/Nrf52840BootProtocol.h"

#include <QFileInfo>

using Fault = Nrf52840UpgradeInput::Fault;

QString Nrf52840UpgradeInput::refusalText() const
{
    switch (fault) {
    case Fault::None:
        return QString();
    case Fault::NoPort:
        return QStringLiteral("Please select or enter a serial port");
    case Fault::BadBaudRate:
        return QStringLiteral("Invalid serial baud rate");
    case Fault::NotAFile:
        return QStringLiteral("Please choose a valid .bin APP firmware");
    case Fault::NotBin:
        return QStringLiteral("nRF52840 serial upgrade currently uses .bin firmware");
    case Fault::Unreadable:
        return QStringLiteral("固件文件打开失败：%1").arg(absolutePath);
    case Fault::Empty:
        return QStringLiteral("固件文件为空");
    case Fault::TooLarge:
        return QStringLiteral("固件超过 nRF52840 APP 区上限：%1 > %2")
            .arg(QString::number(size), QString::number(Nrf52840Boot::kMaxImageSize));
    }
    // Reached only by a fault value outside the enumerators, which yields empty text like None.
    return QString();
}

Nrf52840UpgradeInput checkNrf52840UpgradeInput(const QString &portText, int baudRate, const QString &firmwarePath)
{
    Nrf52840UpgradeInput input;
    input.portName = listEntryName(portText);
    input.baudRate = baudRate;
    const QFileInfo file(firmwarePath.trimmed());
    // Filled before any check, so every refusal carries the path, Unreadable's text among them.
    input.absolutePath = file.absoluteFilePath().trimmed();
    if (input.portName.isEmpty()) {
        input.fault = Fault::NoPort;
        return input;
    }
    // A baud rate of 0, meaning the text held no number, is refused here too.
    if (baudRate < 1) {
        input.fault = Fault::BadBaudRate;
        return input;
    }
    if (UserFiles::kindOf(file.filePath()) != UserFiles::Kind::Regular) {
        input.fault = Fault::NotAFile;
        return input;
    }
    if (file.suffix().compare(QLatin1String("bin"), Qt::CaseInsensitive) != 0) {
        input.fault = Fault::NotBin;
        return input;
    }
    // Refused by its size before any of it is read; a file that grows
    // meanwhile is still read no further than one byte past the limit.
    UserFiles::FileBytes bytes = UserFiles::readFile(file.filePath(), Nrf52840Boot::kMaxImageSize);
    // Kept whatever the outcome, so the TooLarge text can set the size against the limit.
    input.size = bytes.size;
    // TooLarge is tested first, so an oversized file is reported as such before any other failed
    // read.
    if (bytes.outcome == UserFiles::Outcome::TooLarge)
        input.fault = Fault::TooLarge;
    else if (!bytes.ok())
        input.fault = Fault::Unreadable;
    else if (bytes.bytes.isEmpty())
        input.fault = Fault::Empty;
    else
        input.image = std::move(bytes.bytes);
    return input;
}
