#pragma once
// Firmware files whose name carries the CRC the node must report after the
// upgrade: "<name>#CRC<decimal>.firmware", the tag and the suffix matched
// without regard to case. Only the name is looked at; the content is sent as
// stored.

#include "link/FirmwarePackage.h"

#include <QByteArray>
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

// The refusal of a job whose file holds fewer bytes than the job sends:
// "固件文件提前结束".
QString firmwareEndsEarlyText();

// A firmware file that passed the name and size checks.
struct CrcTaggedFirmware
{
    QString absoluteFilePath;
    QString fileName;
    quint32 crc = 0;
    qint64 size = 0;
};

// The checks of such a file the point-to-point boot-loader is to take, in
// this order: it is a regular file ("固件文件不存在"), its suffix is
// "firmware" in any case ("固件文件必须使用 .firmware 后缀"), its name
// carries a CRC tag ("固件文件名必须包含 #CRC<值>") of at most 32 bits
// ("固件文件 CRC 无效"), it holds at least one byte ("固件文件为空") and at
// most kLargestCrcTaggedFirmwareSize (firmwareTooLargeText), a whole number
// of words (firmwareWordAlignmentText). Only the name and the size are
// looked at. False with *error the refusal otherwise.
bool inspectCrcTaggedFirmware(const QString &path, CrcTaggedFirmware *firmware, QString *error);

// A firmware image named with its CRC, and its bytes as stored, read once
// when the image was checked: what is sent is what was checked, whatever
// becomes of the file afterwards (a removable drive pulled, a file emptied
// on a network share while an earlier stage ran).
struct CanFirmwareImage
{
    QString label;         // the product key, or what the image is for
    QString path;          // a file path or a resource path
    QString fileName;
    quint32 expectedCrc = 0;
    qint64 size = 0;       // bytes
    QByteArray bytes;      // the image as stored, read at the check
};
