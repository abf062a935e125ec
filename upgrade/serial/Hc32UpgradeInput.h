#pragma once
// The checks of one HC32 serial upgrade (the main board itself, or one of its
// modules behind the pass-through) that its input alone decides, in one
// place: the port and baud rate typed, the target, and the firmware package
// (read, deciphered and measured by the package reader; a module never takes
// a main board's package, whose file name holds "4a0").
//
// The services run them before they tell the glove anything (before the
// port is opened, the stream stopped or a module selected); the worker runs
// them again before it opens its port, as a second guard, and takes only the
// package that was prepared for it (the file may have changed in between).

#include "link/FirmwarePackage.h"

#include <QString>

struct Hc32UpgradeInput
{
    enum class Fault {
        None,
        NoPort,           // no port name
        BadBaudRate,      // not a baud rate of at least 1
        BadTarget,        // neither the main board nor a module
        NoPackageFile,    // no regular file by that name
        Package,          // the package reader refused it (packageError says why)
        MainBoardPackage, // a main board's package for a module
    };

    Fault fault = Fault::None;
    QString portName;     // the port text's port name
    int baudRate = 0;
    QString packageError; // the package reader's text (NoPackageFile, Package)
    VelmarixUpgrade::FirmwarePackageInfo package; // when accepted

    bool ok() const { return fault == Fault::None; }
    // Whether the package is the one prepared before (same file, image and CRC).
    bool hasPackage(const VelmarixUpgrade::FirmwarePackageInfo &prepared) const;
};

// The pass-through channel of the target: 0 for the main board, 10..15 for
// the thumb, index, middle, ring and little finger and wrist modules.
// portText may be a port-list entry ("COM5 # USB Serial Device"); baudRate is
// the number already read (0 when the text was none).
Hc32UpgradeInput checkHc32UpgradeInput(const QString &portText, int baudRate, int passthroughChannel,
                                       const QString &packagePath);
