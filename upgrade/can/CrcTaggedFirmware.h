#pragma once
// Firmware files whose name carries the CRC the node must report after the
// upgrade: "<name>#CRC<decimal>.firmware", the tag and the suffix matched
// without regard to case. Only the name is looked at; the content is sent as
// stored.

#include "link/FirmwarePackage.h"

#include <QString>

enum class CrcTag {
    Missing, // no "#CRC<digits>" right before ".firmware" at the end
    Invalid, // digits that do not fit 32 bits
    Found,
};

// Reads the tag of a file name; *crc the number and *digits the digits as
// written (both only when there are digits).
CrcTag readCrcTag(const QString &fileName, quint32 *crc, QString *digits = nullptr);

// The largest such file a node takes. These nodes run the HC32 boot-loader
// of the glove's boards, and no package of theirs is larger than this: a file
// that is would have the node erased and then be programmed for hours before
// the CRC check could fail. Refused by its size, before anything is sent.
constexpr qint64 kLargestCrcTaggedFirmwareSize = VelmarixUpgrade::kLargestPackageSize;

// The refusal of such a file of size bytes, larger than the largest:
// "<what>文件过大（<size> 字节），最多 <largest> 字节", what naming the file
// ("固件", "出货固件").
QString firmwareTooLargeText(const QString &what, qint64 size);

// The point-to-point boot-loader programs whole 32-bit words: every packet's
// data, and so the whole file, is a multiple of this many bytes.
constexpr int kFirmwareWordBytes = 4;
// The refusal of a file or a packet that is not: "固件分包大小必须保持 4 字节对齐".
QString firmwareWordAlignmentText();

// A firmware image named with its CRC, ready to be sent as stored.
struct CanFirmwareImage
{
    QString label;         // the product key, or what the image is for
    QString path;          // a file path or a resource path
    QString fileName;
    quint32 expectedCrc = 0;
    qint64 size = 0;       // bytes
};
