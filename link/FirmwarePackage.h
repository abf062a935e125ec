#pragma once
// Reading and checking ".firmware" packages: files enciphered whole with
// AES-256 (ECB) under the firmware key. The host deciphers a package only to
// find the application image and compute the CRC the board must report after
// programming; workers send the package bytes as stored.
//
// The key is not part of the program: it comes from the environment variable
// "VELMARIX_FIRMWARE_KEY" (64 hexadecimal digits), else from the key
// "firmware/aesKey" of the settings file.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace VelmarixUpgrade {

constexpr int kAppRegionSize = 0x3C000;      // upgrade region of the main board and the modules
constexpr int kGdRegionSize = 102400;        // upgrade region of the GD-series CAN nodes
// The largest package file read at all: the largest image behind a prefix no
// longer than the image's region. A larger file is refused by its size,
// before anything of it is read or deciphered.
constexpr qint64 kLargestPackageSize = 2 * qint64(kAppRegionSize);
extern const char *const kFirmwareKeyEnvironment; // "VELMARIX_FIRMWARE_KEY"
extern const char *const kFirmwareKeySetting;     // "firmware/aesKey"

// A prepared firmware package, handed to the upgrade workers.
struct FirmwarePackageInfo
{
    QString absoluteFilePath;
    QString fileName;
    quint32 expectedCrc = 0; // CRC-32 from 0 over the 0xFF-filled upgrade region
    qint64 payloadSize = 0;  // package bytes from appOffset to the end
    qint64 appOffset = 0;    // where the application image begins (a multiple of 16)
};

// The 32-byte firmware key from the environment or the settings file; false
// with a message naming both places when neither holds a usable key.
bool loadFirmwareKey(QByteArray *key, QString *error);

// True when two words form the start of a Cortex-M vector table of these
// boards: stack pointer in 0x1FFE0000..0x2007FFFF, odd reset address in
// 0x10000..0xFFFFF.
bool isAppVectorTable(quint32 stackPointer, quint32 resetAddress);

// Where the application image begins in deciphered data: 0 when the data
// starts with a vector table, else the first 16-byte step that does; -1 when none.
qint64 findAppImageOffset(const QByteArray &plain);

// Checks, deciphers and measures a main-board or module package.
bool parseFirmwarePackage(const QString &path, FirmwarePackageInfo *info, QString *error);

// Reads and deciphers a whole package.
bool decryptFirmwareFile(const QString &path, QByteArray *plain, QString *error);

// Places the image found at offset into a 0xFF-filled region of 0x3C000
// bytes and gives the region's CRC-32 from 0.
bool prepareAppImage(const QByteArray &plain, qint64 offset, quint32 *crc, QString *error);

// The GD-series form: deciphers the file (complete 16-byte blocks; a tail of
// 4, 8 or 12 bytes stays as stored) into a 0xFF-filled region of regionSize
// bytes and gives its CRC-32 from 0.
bool computeFirmwareRegionCrc(const QString &path, int regionSize, quint32 *crc, QString *error);

// Checks a GD-series package against the 102400-byte region.
bool checkGdFirmwarePackage(const QString &path, FirmwarePackageInfo *info, QString *error);

} // namespace VelmarixUpgrade
