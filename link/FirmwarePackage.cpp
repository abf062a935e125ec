/*
 * Checks enciphered .firmware packages and computes the CRC the board must report after
 * programming. For main-board and module packages, parseFirmwarePackage checks kind, suffix,
 * alignment and size; decryptFirmwareFile deciphers the whole file under the key from
 * loadFirmwareKey; findAppImageOffset locates the application's vector table; and prepareAppImage
 * lays the image into a 0xFF-filled region and takes its CRC. GD-series packages take the
 * streaming path in computeFirmwareRegionCrc, which deciphers 64-byte chunks into a 102400-byte
 * region, with checkGdFirmwarePackage adding the file checks. A failing step returns false and,
 * when an error pointer is given, a message.
 */
#include "link/FirmwarePackage.h"

#include "foundation/SettingsHelper.h"
#include "foundation/UserFiles.h"
#include "link/Aes256.h"
#include "link/Crc32.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtEndian>

#include <cstring>
#include <memory>

namespace VelmarixUpgrade {

const char *const kFirmwareKeyEnvironment = "VELMARIX_FIRMWARE_KEY";
const char *const kFirmwareKeySetting = "firmware/aesKey";

namespace {

// Firmware regions use CRC start value 0, unlike the start value 1 of frames.
constexpr quint32 kRegionCrcStart = 0;
constexpr quint32 kStackPointerLow = 0x1FFE0000u;
constexpr quint32 kStackPointerHigh = 0x2007FFFFu;
constexpr quint32 kResetAddressLow = 0x10000u;
constexpr quint32 kResetAddressHigh = 0xFFFFFu;
// 64 bytes are four AES blocks, so each full chunk read from the file holds whole blocks.
constexpr int kGdReadChunk = 64;
constexpr char kFirmwareSuffix[] = "firmware";

QString tooLargeMessage()
{
    return QStringLiteral("Firmware file is too large (at most %1 bytes)").arg(kLargestPackageSize);
}

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// 64 hexadecimal digits (surrounding blanks allowed) to 32 bytes; empty when malformed.
QByteArray keyFromHex(const QString &text)
{
    // Example: 64 hex digits with surrounding blanks pass after trimming; 63 digits, or a 'g'
    // anywhere, return an empty array, which callers treat as a malformed key.
    const QString hex = text.trimmed();
    if (hex.size() != 2 * kAes256KeySize)
        return {};
    for (QChar c : hex) {
        if (!(c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))))
            return {};
    }
    return QByteArray::fromHex(hex.toLatin1());
}

// The decipher of the firmware key; null (error set) without a usable key.
std::unique_ptr<Aes256Decipher> firmwareDecipher(QString *error)
{
    QByteArray key;
    if (!loadFirmwareKey(&key, error))
        return nullptr;
    auto decipher = std::make_unique<Aes256Decipher>(key);
    if (!decipher->isValid()) {
        fail(error, QStringLiteral("AES-256 decipher could not be set up"));
        return nullptr;
    }
    return decipher;
}

bool hasFirmwareSuffix(const QFileInfo &file)
{
    return file.suffix().compare(QLatin1String(kFirmwareSuffix), Qt::CaseInsensitive) == 0;
}

bool vectorTableAt(const QByteArray &plain, qint64 offset)
{
    const auto *d = reinterpret_cast<const uchar *>(plain.constData()) + offset;
    return isAppVectorTable(qFromLittleEndian<quint32>(d), qFromLittleEndian<quint32>(d + 4));
}

} // namespace

// A non-blank environment variable wins outright: when it is malformed, the settings file is not
// consulted and the call fails. Only a blank or unset variable falls back to the settings key.
bool loadFirmwareKey(QByteArray *key, QString *error)
{
    const QString settingsPath = SettingsHelper::settingsFilePath();
    const QString fromEnvironment = qEnvironmentVariable(kFirmwareKeyEnvironment);
    QByteArray bytes;
    if (!fromEnvironment.trimmed().isEmpty()) {
        bytes = keyFromHex(fromEnvironment);
        if (bytes.isEmpty())
            return fail(error, QStringLiteral("Firmware key in the environment variable %1 must be 64 hexadecimal digits")
                                   .arg(QLatin1String(kFirmwareKeyEnvironment)));
    } else {
        const QSettings settings(settingsPath, QSettings::IniFormat);
        const QString fromSettings = settings.value(QLatin1String(kFirmwareKeySetting)).toString();
        if (fromSettings.trimmed().isEmpty())
            return fail(error, QStringLiteral("Firmware key is not set: set the environment variable %1 or the key "
                                              "%2 in the settings file %3 to the 64 hexadecimal digits of the AES-256 key")
                                   .arg(QLatin1String(kFirmwareKeyEnvironment), QLatin1String(kFirmwareKeySetting),
                                        settingsPath));
        bytes = keyFromHex(fromSettings);
        if (bytes.isEmpty())
            return fail(error, QStringLiteral("Firmware key %1 in the settings file %2 must be 64 hexadecimal digits")
                                   .arg(QLatin1String(kFirmwareKeySetting), settingsPath));
    }
    if (key)
        *key = bytes;
    return true;
}

bool isAppVectorTable(quint32 stackPointer, quint32 resetAddress)
{
    // Example: stack pointer 0x20010000 with reset address 0x00010201 passes; the same pair with
    // 0x00010200 fails, since a Thumb reset address has its low bit set.
    return stackPointer >= kStackPointerLow && stackPointer <= kStackPointerHigh
           && resetAddress >= kResetAddressLow && resetAddress <= kResetAddressHigh && (resetAddress & 1u) != 0;
}

qint64 findAppImageOffset(const QByteArray &plain)
{
    const qint64 size = plain.size();
    // Offset 0 needs only 8 bytes; any later candidate starts at 16, so with fewer than 24 bytes
    // nothing else can hold a table.
    if (size >= 8 && vectorTableAt(plain, 0))
        return 0;
    if (size < 24)
        return -1;
    // Only 16-byte block boundaries are candidates, scanned upward, so the lowest match wins;
    // tables at 32 and 64 give 32.
    for (qint64 offset = kAesBlockSize; offset + 8 <= size; offset += kAesBlockSize) {
        if (vectorTableAt(plain, offset))
            return offset;
    }
    return -1;
}

bool parseFirmwarePackage(const QString &path, FirmwarePackageInfo *info, QString *error)
{
    const QFileInfo file(path);
    // Only a regular file is a package; a named pipe would block the read.
    if (UserFiles::kindOf(path) != UserFiles::Kind::Regular)
        return fail(error, QStringLiteral("Firmware file does not exist"));
    if (!hasFirmwareSuffix(file))
        return fail(error, QStringLiteral("Firmware file must use .firmware suffix"));
    // These size checks come before the read, so an unaligned or oversized file is refused without
    // reading or deciphering it; decryptFirmwareFile checks again on the bytes it actually read.
    if (file.size() % kAesBlockSize != 0)
        return fail(error, QStringLiteral("Encrypted firmware size must be 16-byte AES aligned"));
    if (file.size() > kLargestPackageSize)
        return fail(error, tooLargeMessage());

    QByteArray plain;
    if (!decryptFirmwareFile(file.absoluteFilePath(), &plain, error))
        return false;
    const qint64 offset = findAppImageOffset(plain);
    if (offset < 0)
        return fail(error, QStringLiteral("Firmware APP vector was not found"));
    quint32 crc = 0;
    if (!prepareAppImage(plain, offset, &crc, error))
        return false;

    if (info) {
        info->absoluteFilePath = file.absoluteFilePath();
        info->fileName = file.fileName();
        info->expectedCrc = crc;
        // plain is as long as the file, so this is the image from its vector table to the end;
        // 4096 bytes with the table at 32 give 4064.
        info->payloadSize = file.size() - offset;
        info->appOffset = offset;
    }
    return true;
}

bool decryptFirmwareFile(const QString &path, QByteArray *plain, QString *error)
{
    // Read with the same limit as the size check in parseFirmwarePackage; a TooLarge outcome gets
    // the same message.
    UserFiles::FileBytes file = UserFiles::readFile(path, kLargestPackageSize);
    if (file.outcome == UserFiles::Outcome::TooLarge)
        return fail(error, tooLargeMessage());
    if (file.outcome == UserFiles::Outcome::ReadFailed)
        return fail(error, QStringLiteral("Read firmware file failed, cannot decrypt"));
    if (!file.ok())
        return fail(error, QStringLiteral("Cannot open firmware file to decrypt"));
    QByteArray data = std::move(file.bytes);
    if (data.isEmpty())
        return fail(error, QStringLiteral("Firmware file is empty"));
    if (data.size() % kAesBlockSize != 0)
        return fail(error, QStringLiteral("Encrypted firmware size must be 16-byte AES aligned"));

    const std::unique_ptr<Aes256Decipher> decipher = firmwareDecipher(error);
    if (!decipher)
        return false;
    if (!decipher->decryptBlocks(data.data(), data.size()))
        return fail(error, QStringLiteral("AES-256 deciphering failed"));
    if (plain)
        *plain = data;
    return true;
}

bool prepareAppImage(const QByteArray &plain, qint64 offset, quint32 *crc, QString *error)
{
    const qint64 size = plain.size();
    if (offset < 0 || offset >= size)
        return fail(error, QStringLiteral("Firmware APP vector was not found"));
    const qint64 imageLength = size - offset;
    // The image must fit the 0x3C000-byte region and be a whole number of AES blocks.
    if (imageLength < 1 || imageLength > kAppRegionSize || imageLength % kAesBlockSize != 0)
        return fail(error, QStringLiteral("Detected APP image size is invalid"));

    // Bytes beyond the image stay 0xFF, the value of erased flash, and the CRC covers the whole
    // region. A 4064-byte image fills the first 4064 bytes, and 241696 bytes of 0xFF follow.
    QByteArray region(kAppRegionSize, char(0xFF));
    std::memcpy(region.data(), plain.constData() + offset, size_t(imageLength));
    if (crc)
        *crc = crc32Update(kRegionCrcStart, region);
    return true;
}

bool computeFirmwareRegionCrc(const QString &path, int regionSize, quint32 *crc, QString *error)
{
    QFile file;
    UserFiles::Outcome outcome = UserFiles::Outcome::Missing;
    qint64 size = 0;
    // Larger than the region: refused below by its size, never read.
    if (!UserFiles::openForReading(file, path, qMax(regionSize, 0), &outcome, &size)
        && outcome != UserFiles::Outcome::TooLarge)
        return fail(error, QStringLiteral("Cannot open firmware file to calculate CRC"));
    // The checks run in this order, so an empty file reports empty before alignment, and a
    // misaligned oversized file reports alignment rather than size.
    if (size < 1)
        return fail(error, QStringLiteral("Firmware file is empty"));
    // Example: with regionSize 102400, a 4100-byte file (a multiple of 4) is accepted and a
    // 4102-byte file is refused.
    if (size % 4 != 0)
        return fail(error, QStringLiteral("Firmware size must be 4-byte aligned"));
    if (regionSize < 1)
        return fail(error, QStringLiteral("CRC image size is invalid"));
    if (size > regionSize)
        return fail(error, QStringLiteral("Firmware size exceeds upgrade region (%1 bytes)").arg(regionSize));

    const std::unique_ptr<Aes256Decipher> decipher = firmwareDecipher(error);
    if (!decipher)
        return false;
    QByteArray region(regionSize, char(0xFF));
    qint64 offset = 0;
    char chunk[kGdReadChunk];
    for (;;) {
        const qint64 got = file.read(chunk, kGdReadChunk);
        // A zero-byte read means end of file unless the device reports an error; a negative count
        // is always a failure.
        if (got < 0 || (got == 0 && file.error() != QFileDevice::NoError))
            return fail(error, QStringLiteral("Read firmware file failed, cannot calculate CRC"));
        if (got == 0)
            break;
        // A chunk never overruns the region: the whole file fits, checked above.
        // Should the file grow while it is read, the rest is not taken.
        const qint64 room = regionSize - offset;
        if (room <= 0)
            break;
        const qint64 take = qMin(got, room);
        // When the file size is 4, 8 or 12 more than a multiple of 16, the last chunk ends in a
        // partial block; decryptBlocks gets the full count, and per the declaration that tail
        // stays as stored.
        if (!decipher->decryptBlocks(chunk, take))
            return fail(error, QStringLiteral("AES-256 deciphering failed"));
        std::memcpy(region.data() + offset, chunk, size_t(take));
        offset += take;
    }
    if (file.error() != QFileDevice::NoError)
        return fail(error, QStringLiteral("Read firmware file failed, cannot calculate CRC"));
    if (crc)
        *crc = crc32Update(kRegionCrcStart, region);
    return true;
}

// The same kind and suffix checks as the main-board path but no alignment or size test here;
// computeFirmwareRegionCrc applies its own limits against the 102400-byte region.
bool checkGdFirmwarePackage(const QString &path, FirmwarePackageInfo *info, QString *error)
{
    const QFileInfo file(path);
    if (UserFiles::kindOf(path) != UserFiles::Kind::Regular)
        return fail(error, QStringLiteral("固件文件不存在"));
    if (!hasFirmwareSuffix(file))
        return fail(error, QStringLiteral("固件文件必须使用 .firmware 后缀"));
    quint32 crc = 0;
    if (!computeFirmwareRegionCrc(file.absoluteFilePath(), kGdRegionSize, &crc, error))
        return false;
    if (info) {
        info->absoluteFilePath = file.absoluteFilePath();
        info->fileName = file.fileName();
        info->expectedCrc = crc;
        // The whole file counts as payload; appOffset is not set here.
        info->payloadSize = file.size();
    }
    return true;
}

} // namespace VelmarixUpgrade
