/*
 * Turns the typed port, baud rate, channel and package path into an Hc32UpgradeInput, keeping only
 * the first fault found, in this order: port, baud rate, target, package, then a main board's
 * package given to a module. hasPackage lets a later check confirm it holds the very package that
 * was prepared earlier.
 */
#include "upgrade/serial/Hc32UpgradeInput.h"

#include "foundation/UserFiles.h"
#include "link/ListEntryName.h"

using Fault = Hc32UpgradeInput::Fault;

namespace {

constexpr int kMainBoardChannel = 0;
constexpr int kFirstModuleChannel = 10;
constexpr int kLastModuleChannel = 15;

} // namespace

bool Hc32UpgradeInput::hasPackage(const VelmarixUpgrade::FirmwarePackageInfo &prepared) const
{
    // The path alone is not enough. The CRC, payload size and application offset must match too.
    return package.absoluteFilePath == prepared.absoluteFilePath && package.expectedCrc == prepared.expectedCrc
           && package.payloadSize == prepared.payloadSize && package.appOffset == prepared.appOffset;
}

Hc32UpgradeInput checkHc32UpgradeInput(const QString &portText, int baudRate, int passthroughChannel,
                                       const QString &packagePath)
{
    Hc32UpgradeInput input;
    input.portName = listEntryName(portText);
    input.baudRate = baudRate;
    // Channels 10..15 are modules. Channel 0 passes the target check without being a module, so it
    // skips the main-board package check. Channel 7, for example, is neither and gives BadTarget.
    const bool module = passthroughChannel >= kFirstModuleChannel && passthroughChannel <= kLastModuleChannel;
    if (input.portName.isEmpty())
        input.fault = Fault::NoPort;
    else if (baudRate < 1)
        input.fault = Fault::BadBaudRate;
    else if (!module && passthroughChannel != kMainBoardChannel)
        input.fault = Fault::BadTarget;
    else if (!VelmarixUpgrade::parseFirmwarePackage(packagePath, &input.package, &input.packageError))
        input.fault = UserFiles::kindOf(packagePath) == UserFiles::Kind::Regular ? Fault::Package
                                                                                 : Fault::NoPackageFile;
    // "4a0" covers "f4a0": a main-board package, whatever the case and place.
    else if (module && input.package.fileName.toLower().contains(QLatin1String("4a0")))
        input.fault = Fault::MainBoardPackage;
    // A refused input carries no package, so no caller can use a half-checked one. packageError is
    // kept.
    if (!input.ok())
        input.package = VelmarixUpgrade::FirmwarePackageInfo();
    return input;
}
