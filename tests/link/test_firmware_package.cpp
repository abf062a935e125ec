// Firmware packages: AES-256 against the published vectors and OpenSSL, the
// key's sources, the reader's checks in order, the vector-table search, and
// the expected CRC of packages made by the fixture tool.

#include "foundation/AppIdentity.h"
#include "foundation/SettingsHelper.h"
#include "link/Aes256.h"
#include "link/Crc32.h"
#include "link/FirmwarePackage.h"
#include "tests/common/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <openssl/evp.h>

using namespace VelmarixUpgrade;

namespace {

// kTestKeyHex is the key makePackage always hands the fixture tool with --key, and the key init
// puts into the environment, so packages made here decipher by default. kOtherKeyHex is a second
// 32-byte key, used to fill the settings source and to read a package with the wrong key.
const QByteArray kTestKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const QByteArray kOtherKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Deciphers a copy in place. It returns an empty array when decryptBlocks fails, as with a key
// that is not 32 bytes, so a comparison with the expected plain text fails instead of matching
// unchanged bytes.
QByteArray decrypt(const QByteArray &key, const QByteArray &cipher)
{
    Aes256Decipher decipher(key);
    QByteArray out = cipher;
    if (!decipher.decryptBlocks(out.data(), out.size()))
        return QByteArray();
    return out;
}

// Reference encryptor: AES-256 in ECB mode with padding turned off, so a plain text of whole
// blocks gives a cipher text of the same length. The buffer has 16 spare bytes because
// EVP_EncryptUpdate may write up to a block more than its input, and left(n) keeps only what was
// written.
QByteArray opensslEncrypt(const QByteArray &key, const QByteArray &plain)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(plain.size() + 16, '\0');
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out.left(n);
}

// Builds the first 8 bytes of an image as two little-endian words, stack pointer then reset
// address, the pair that isAppVectorTable judges. For example, (0x20010000, 0x00010201) gives 00
// 00 01 20 01 02 01 00.
QByteArray vectorTable(quint32 sp, quint32 reset)
{
    QByteArray b(8, '\0');
    qToLittleEndian(sp, b.data());
    qToLittleEndian(reset, b.data() + 4);
    return b;
}

// Makes a plain image that starts with the table the vectorTableRule rows call typical, followed
// by generator bytes. The generator is seeded with size, so a given size gives the same bytes on
// every run; left(size) also cuts the table itself when size is below 8.
QByteArray image(int size)
{
    QByteArray data = vectorTable(0x20010000u, 0x00010201u);
    QRandomGenerator rng(size);
    while (data.size() < size)
        data.append(char(rng.bounded(256)));
    return data.left(size);
}

// The CRC the fixture tool printed ("... crc=0x1234ABCD"), worked out with its own code.
quint32 toolCrc(const QString &line)
{
    // "crc=0x" is 6 characters, hence at + 6. The next 8 characters are read as hex, and a line
    // without the marker yields 0.
    const int at = line.indexOf(QLatin1String("crc=0x"));
    return at < 0 ? 0 : line.mid(at + 6, 8).toUInt(nullptr, 16);
}

// Model of the region CRC: region bytes of 0xFF with the image copied over their start, then
// CRC-32 from 0 over the whole region. A 64-byte image in kAppRegionSize gives the 64 image bytes
// followed by 0xFF to the end.
quint32 regionCrc(const QByteArray &plainImage, int region)
{
    QByteArray bytes(region, char(0xFF));
    bytes.replace(0, plainImage.size(), plainImage);
    return crc32Update(0, bytes);
}

} // namespace

// Each private slot is one Qt Test case, and init runs before every one of them. m_dir holds every
// file the cases make and is removed with the object.
class TestFirmwarePackage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void aesPublishedVectors();
    void aesAgreesWithOpenSsl();
    void aesLeavesTailAndRefusesBadKeys();

    void keyFromEnvironmentOrSettings();
    void missingKeyNamesBothPlaces();
    void malformedKeys_data();
    void malformedKeys();

    void vectorTableRule_data();
    void vectorTableRule();
    void imageOffsetSearch_data();
    void imageOffsetSearch();

    void packageChecks_data();
    void packageChecks();
    void packageChecksComeBeforeTheKey();
    void packageFromToolYieldsItsCrc();
    void packageWithPrefixBeforeTheImage();
    void packageUnderAnotherKeyHasNoVectorTable();
    void imageSizeLimits();
    void prepareAppImageChecks();

    void gdPackageChecks_data();
    void gdPackageChecks();
    void gdTailIsTakenAsStored();
    void gdRegionSizeChecked();

private:
    QString makePackage(const QString &name, const QStringList &options, QString *toolLine = nullptr);
    QString writeFile(const QString &name, const QByteArray &bytes);

    QTemporaryDir m_dir;
};

// Ends the run at once if the temporary directory could not be made or the fixture tool is not
// built, since most cases need both. AppIdentity::apply runs before any case reads
// SettingsHelper::settingsFilePath.
void TestFirmwarePackage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    AppIdentity::apply();
    QVERIFY(QFile::exists(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware")));
}

// Several cases unset the environment key or write a key to settings. Restoring the variable and
// deleting the settings file before each case keeps one case's key from deciding the next case's
// result.
void TestFirmwarePackage::init()
{
    qputenv(kFirmwareKeyEnvironment, kTestKeyHex);
    QFile::remove(SettingsHelper::settingsFilePath());
}

// Runs the fixture tool with the test key, then the given options, then the output path, with a
// 20000 ms limit. On a timeout or a nonzero exit it prints the tool's stderr and returns an empty
// string, so callers check isEmpty. toolLine, when given, receives the trimmed stdout that toolCrc
// reads.
QString TestFirmwarePackage::makePackage(const QString &name, const QStringList &options, QString *toolLine)
{
    const QString out = m_dir.filePath(name);
    const auto result = TestSupport::runProcess(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
                                                QStringList{QStringLiteral("--key"), QString::fromLatin1(kTestKeyHex)}
                                                    + options + QStringList{out},
                                                20000);
    if (!result.finished || result.exitCode != 0) {
        qWarning() << result.standardError;
        return {};
    }
    if (toolLine)
        *toolLine = QString::fromUtf8(result.standardOutput).trimmed();
    return out;
}

// Writes the bytes unchanged into m_dir, replacing any earlier file of that name, and returns an
// empty path if the file cannot be opened. The file is closed when QFile goes out of scope.
QString TestFirmwarePackage::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(bytes);
    return path;
}

void TestFirmwarePackage::aesPublishedVectors()
{
    // FIPS-197 appendix C.3.
    QCOMPARE(decrypt(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                     hex("8ea2b7ca516745bfeafc49904b496089")),
             hex("00112233445566778899aabbccddeeff"));
    // SP 800-38A F.1.6 (ECB-AES256), the four blocks.
    const QByteArray key = hex(kTestKeyHex);
    // All four blocks share one key and are deciphered one at a time; in ECB mode no block depends
    // on another.
    QCOMPARE(decrypt(key, hex("f3eed1bdb5d2a03c064b5a7e3db181f8")), hex("6bc1bee22e409f96e93d7e117393172a"));
    QCOMPARE(decrypt(key, hex("591ccb10d410ed26dc5ba74a31362870")), hex("ae2d8a571e03ac9c9eb76fac45af8e51"));
    QCOMPARE(decrypt(key, hex("b6ed21b99ca6f4f9f153e7b1beafed1d")), hex("30c81c46a35ce411e5fbc1191a0a52ef"));
    QCOMPARE(decrypt(key, hex("23304b7a39f9f3ff067d8d8f9e24ecc7")), hex("f69f2445df4f9b17ad2b417be66c3710"));
}

void TestFirmwarePackage::aesAgreesWithOpenSsl()
{
    // The fixed seed makes keys and texts the same on every run. Plain lengths cycle through 1 to
    // 5 blocks (16 to 80 bytes) with round % 5, so multi-block input is covered.
    QRandomGenerator rng(197);
    for (int round = 0; round < 50; ++round) {
        QByteArray key(32, '\0');
        QByteArray plain(16 * (1 + round % 5), '\0');
        for (char &c : key)
            c = char(rng.bounded(256));
        for (char &c : plain)
            c = char(rng.bounded(256));
        const QByteArray cipher = opensslEncrypt(key, plain);
        // Checks that OpenSSL added no padding block, so the decipher gets exactly the plain
        // length back.
        QCOMPARE(cipher.size(), plain.size());
        QCOMPARE(decrypt(key, cipher), plain);
    }
}

void TestFirmwarePackage::aesLeavesTailAndRefusesBadKeys()
{
    // A tail shorter than a block stays as it is.
    const QByteArray key = hex(kTestKeyHex);
    // One whole block followed by a 4-byte tail, 20 bytes in all.
    const QByteArray cipher = hex("f3eed1bdb5d2a03c064b5a7e3db181f8") + QByteArray("tail", 4);
    QCOMPARE(decrypt(key, cipher), hex("6bc1bee22e409f96e93d7e117393172a") + QByteArray("tail", 4));
    // A key of any other size gives no decipher, and nothing changes.
    Aes256Decipher shortKey(key.left(31));
    QVERIFY(!shortKey.isValid());
    // Deciphers a copy so the unchanged buffer can be compared with the original afterwards.
    QByteArray block = cipher;
    QVERIFY(!shortKey.decryptBlocks(block.data(), block.size()));
    QCOMPARE(block, cipher);
}

void TestFirmwarePackage::keyFromEnvironmentOrSettings()
{
    QByteArray key;
    QString error;
    // First source: the environment variable that init set.
    QVERIFY2(loadFirmwareKey(&key, &error), qPrintable(error));
    QCOMPARE(key, hex(kTestKeyHex));

    // Without the environment variable the settings file is read ...
    qunsetenv(kFirmwareKeyEnvironment);
    {
        QSettings settings(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
        // The key is written in upper case, so the reader must accept upper-case hex digits. The
        // inner scope ends the QSettings object, which writes the value to the file before
        // loadFirmwareKey reads it.
        settings.setValue(QLatin1String(kFirmwareKeySetting), QString::fromLatin1(kOtherKeyHex).toUpper());
    }
    QVERIFY2(loadFirmwareKey(&key, &error), qPrintable(error));
    QCOMPARE(key, hex(kOtherKeyHex));

    // ... and the environment wins over it.
    qputenv(kFirmwareKeyEnvironment, " " + kTestKeyHex + " ");
    QVERIFY(loadFirmwareKey(&key, &error));
    QCOMPARE(key, hex(kTestKeyHex));
}

void TestFirmwarePackage::missingKeyNamesBothPlaces()
{
    qunsetenv(kFirmwareKeyEnvironment);
    QString error;
    // A null key pointer is accepted. The one error text must name the variable, the setting and
    // the settings file.
    QVERIFY(!loadFirmwareKey(nullptr, &error));
    QVERIFY(error.contains(QLatin1String("VELMARIX_FIRMWARE_KEY")));
    QVERIFY(error.contains(QLatin1String("firmware/aesKey")));
    QVERIFY(error.contains(SettingsHelper::settingsFilePath()));

    // Every reading of a package fails with it, in both forms.
    qputenv(kFirmwareKeyEnvironment, kTestKeyHex);
    // Both package forms are made while the key is set, and then the key is removed before
    // reading.
    const QString package = makePackage(QStringLiteral("nokey.firmware"), {QStringLiteral("--demo-image"), QStringLiteral("4096")});
    const QString gd = makePackage(QStringLiteral("nokey-gd.firmware"), {QStringLiteral("--gd"), QStringLiteral("--demo-image"), QStringLiteral("4096")});
    QVERIFY(!package.isEmpty() && !gd.isEmpty());
    qunsetenv(kFirmwareKeyEnvironment);
    QString parseError, gdError;
    FirmwarePackageInfo info;
    QVERIFY(!parseFirmwarePackage(package, &info, &parseError));
    // Both readers pass on loadFirmwareKey's text unchanged, and info stays unfilled.
    QCOMPARE(parseError, error);
    QVERIFY(info.absoluteFilePath.isEmpty());
    QVERIFY(!checkGdFirmwarePackage(gd, &info, &gdError));
    QCOMPARE(gdError, error);
}

// Bad values: 62 digits (one byte short), 63 digits followed by 'g', and in settings a short key
// followed by a blank and two more digits, 65 characters. Each row gives the source the error must
// name.
void TestFirmwarePackage::malformedKeys_data()
{
    QTest::addColumn<bool>("inEnvironment");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("named");
    const QString shortKey = QString::fromLatin1(kTestKeyHex.left(62));
    const QString notHex = QString::fromLatin1(kTestKeyHex.left(63)) + QLatin1Char('g');
    QTest::newRow("environment too short") << true << shortKey << QStringLiteral("VELMARIX_FIRMWARE_KEY");
    QTest::newRow("environment not hex") << true << notHex << QStringLiteral("VELMARIX_FIRMWARE_KEY");
    QTest::newRow("settings too short") << false << shortKey << QStringLiteral("firmware/aesKey");
    QTest::newRow("settings with a blank inside") << false << QString(shortKey + QStringLiteral(" a0"))
                                                  << QStringLiteral("firmware/aesKey");
}

void TestFirmwarePackage::malformedKeys()
{
    QFETCH(bool, inEnvironment);
    QFETCH(QString, value);
    QFETCH(QString, named);
    if (inEnvironment) {
        qputenv(kFirmwareKeyEnvironment, value.toLatin1());
    } else {
        qunsetenv(kFirmwareKeyEnvironment);
        QSettings settings(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
        settings.setValue(QLatin1String(kFirmwareKeySetting), value);
    }
    // The preset value shows that a failed load leaves the caller's key untouched.
    QByteArray key = "unchanged";
    QString error;
    QVERIFY(!loadFirmwareKey(&key, &error));
    QCOMPARE(key, QByteArray("unchanged"));
    QVERIFY2(error.contains(named) && error.contains(QLatin1String("64 hexadecimal digits")), qPrintable(error));
}

// Accepted stack pointers run from 0x1FFE0000 to 0x2007FFFF, and each "below" or "above" row is
// one step outside that range. The reset address must be odd and is accepted between 0x00010001
// and 0x000FFFFF, while 0x0000FFFF and 0x00100001 are refused.
void TestFirmwarePackage::vectorTableRule_data()
{
    QTest::addColumn<quint32>("sp");
    QTest::addColumn<quint32>("reset");
    QTest::addColumn<bool>("valid");
    QTest::newRow("typical") << 0x20010000u << 0x00010201u << true;
    QTest::newRow("lowest stack") << 0x1FFE0000u << 0x00010001u << true;
    QTest::newRow("stack below") << 0x1FFDFFFFu << 0x00010001u << false;
    QTest::newRow("highest stack") << 0x2007FFFFu << 0x000FFFFFu << true;
    QTest::newRow("stack above") << 0x20080000u << 0x00010001u << false;
    QTest::newRow("even reset") << 0x20010000u << 0x00010200u << false;
    QTest::newRow("reset below") << 0x20010000u << 0x0000FFFFu << false;
    QTest::newRow("reset above") << 0x20010000u << 0x00100001u << false;
}

void TestFirmwarePackage::vectorTableRule()
{
    QFETCH(quint32, sp);
    QFETCH(quint32, reset);
    QFETCH(bool, valid);
    QCOMPARE(isAppVectorTable(sp, reset), valid);
}

// The search looks only at multiples of 16, needs all 8 table bytes at the place it tries, and
// returns the first match or -1. A table at offset 8, or one cut to 7 bytes at offset 32, is not
// found.
void TestFirmwarePackage::imageOffsetSearch_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<qint64>("offset");
    const QByteArray table = vectorTable(0x20010000u, 0x00010201u);
    const QByteArray block(16, '\0');
    QTest::newRow("at the start") << table + QByteArray(8, '\0') << qint64(0);
    QTest::newRow("only the table") << table << qint64(0);
    QTest::newRow("fewer than 8 bytes") << table.left(7) << qint64(-1);
    QTest::newRow("one prefix block") << block + table + QByteArray(8, '\0') << qint64(16);
    QTest::newRow("two prefix blocks") << block + block + table << qint64(32);
    QTest::newRow("first match wins") << block + table + QByteArray(8, '\0') + table << qint64(16);
    QTest::newRow("too short to search") << block + QByteArray(7, '\0') << qint64(-1);
    QTest::newRow("not on a 16-byte step") << QByteArray(8, '\0') + table + QByteArray(16, '\0') << qint64(-1);
    QTest::newRow("table cut short at the end") << block + block + table.left(7) << qint64(-1);
    QTest::newRow("no table") << QByteArray(256, '\x11') << qint64(-1);
}

void TestFirmwarePackage::imageOffsetSearch()
{
    QFETCH(QByteArray, plain);
    QFETCH(qint64, offset);
    QCOMPARE(findAppImageOffset(plain), offset);
}

void TestFirmwarePackage::packageChecks_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("bytes"); // written as they are
    QTest::addColumn<QString>("message");
    // An empty file name stands for a path in m_dir that is never written.
    QTest::newRow("missing") << QString() << QByteArray() << QStringLiteral("Firmware file does not exist");
    QTest::newRow("bin suffix") << QStringLiteral("image.bin") << QByteArray(32, '\0')
                                << QStringLiteral("Firmware file must use .firmware suffix");
    QTest::newRow("no suffix") << QStringLiteral("image") << QByteArray(32, '\0')
                               << QStringLiteral("Firmware file must use .firmware suffix");
    // 1000 = 62 × 16 + 8, so the size is not a whole number of blocks.
    QTest::newRow("1000 bytes") << QStringLiteral("odd.firmware") << QByteArray(1000, '\0')
                                << QStringLiteral("Encrypted firmware size must be 16-byte AES aligned");
    QTest::newRow("empty") << QStringLiteral("empty.firmware") << QByteArray()
                           << QStringLiteral("Firmware file is empty");
    // 4096 bytes are block-aligned, so this file gets past the size checks and is deciphered, but
    // no table is found in it.
    QTest::newRow("no vector table") << QStringLiteral("noise.firmware") << QByteArray(4096, '\x5A')
                                     << QStringLiteral("Firmware APP vector was not found");
}

void TestFirmwarePackage::packageChecks()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    const QString path = fileName.isEmpty() ? m_dir.filePath(QStringLiteral("absent.firmware"))
                                            : writeFile(fileName, bytes);
    FirmwarePackageInfo info;
    // A preset field shows that a failed parse leaves info as it was. The second call shows that
    // null info and error pointers are accepted.
    info.fileName = QStringLiteral("untouched");
    QString error;
    QVERIFY(!parseFirmwarePackage(path, &info, &error));
    QCOMPARE(error, message);
    QCOMPARE(info.fileName, QStringLiteral("untouched"));
    QVERIFY(!parseFirmwarePackage(path, nullptr, nullptr));
}

void TestFirmwarePackage::packageChecksComeBeforeTheKey()
{
    // A folder is not a package; sizes are checked before the key is needed.
    qunsetenv(kFirmwareKeyEnvironment);
    QString error;
    // A directory named like a package is reported as not existing.
    QDir(m_dir.path()).mkpath(QStringLiteral("folder.firmware"));
    QVERIFY(!parseFirmwarePackage(m_dir.filePath(QStringLiteral("folder.firmware")), nullptr, &error));
    QCOMPARE(error, QStringLiteral("Firmware file does not exist"));
    QVERIFY(!parseFirmwarePackage(writeFile(QStringLiteral("k.firmware"), QByteArray(1000, '\0')), nullptr, &error));
    QCOMPARE(error, QStringLiteral("Encrypted firmware size must be 16-byte AES aligned"));
    // 1002 = 250 × 4 + 2, so the region CRC refuses it for 4-byte alignment.
    QVERIFY(!computeFirmwareRegionCrc(writeFile(QStringLiteral("k2.firmware"), QByteArray(1002, '\0')), kGdRegionSize,
                                      nullptr, &error));
    QCOMPARE(error, QStringLiteral("Firmware size must be 4-byte aligned"));

    // A file larger than any package is refused by its size alone: nothing
    // of it is read or deciphered (not even a 512 MiB one), so the missing
    // key is never asked for.
    const QString tooLarge = QStringLiteral("Firmware file is too large (at most %1 bytes)").arg(kLargestPackageSize);
    // Two sizes: one block over the limit, and 512 MiB.
    for (const qint64 size : {kLargestPackageSize + 16, qint64(512) << 20}) {
        const QString big = m_dir.filePath(QStringLiteral("big-%1.firmware").arg(size));
        QVERIFY(TestSupport::writeSparseFile(big, size)); // sparse: nothing written
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!parseFirmwarePackage(big, nullptr, &error));
        QCOMPARE(error, tooLarge);
        QVERIFY(!decryptFirmwareFile(big, nullptr, &error));
        QCOMPARE(error, tooLarge);
        // The time limit shows the refusal comes from the size alone, without reading the file.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }
    // The largest accepted size still goes on to the key.
    QVERIFY(!parseFirmwarePackage(writeFile(QStringLiteral("largest.firmware"), QByteArray(int(kLargestPackageSize), '\0')),
                                  nullptr, &error));
    QVERIFY2(error.contains(QLatin1String(kFirmwareKeyEnvironment)), qPrintable(error));
}

void TestFirmwarePackage::packageFromToolYieldsItsCrc()
{
    QString line;
    // The upper-case suffix shows the suffix check ignores case.
    const QString path = makePackage(QStringLiteral("main.FIRMWARE"), {QStringLiteral("--demo-image"), QStringLiteral("20000")}, &line);
    QVERIFY(!path.isEmpty());
    FirmwarePackageInfo info;
    QString error;
    QVERIFY2(parseFirmwarePackage(path, &info, &error), qPrintable(error));
    QCOMPARE(info.absoluteFilePath, QFileInfo(path).absoluteFilePath());
    QCOMPARE(info.fileName, QStringLiteral("main.FIRMWARE"));
    // Without prefix blocks the image starts at offset 0, so the payload is the whole file.
    QCOMPARE(info.appOffset, 0);
    QCOMPARE(info.payloadSize, QFileInfo(path).size());
    // The tool computes the region CRC with its own code from the plain image.
    QCOMPARE(info.expectedCrc, toolCrc(line));

    // And it is the CRC from 0 over the image followed by 0xFF up to 0x3C000 bytes.
    QByteArray plain;
    QVERIFY(decryptFirmwareFile(path, &plain, &error));
    // 20000 = 1250 × 16, so the deciphered image keeps the package's size and starts with the
    // typical table.
    QCOMPARE(plain.size(), 20000);
    QCOMPARE(plain.left(8), vectorTable(0x20010000u, 0x00010201u));
    QCOMPARE(info.expectedCrc, regionCrc(plain, kAppRegionSize));
    // The package file is left as it was.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The deciphering is done in memory; the file on disk keeps its 20000 bytes.
    QCOMPARE(file.readAll().size(), 20000);
}

void TestFirmwarePackage::packageWithPrefixBeforeTheImage()
{
    // Two 16-byte prefix blocks come before the image, so the table is found at 32, the payload is
    // the file size minus 32, and the CRC covers only the bytes from offset 32 on.
    const QString path = makePackage(QStringLiteral("prefixed.firmware"),
                                     {QStringLiteral("--prefix-blocks"), QStringLiteral("2"), QStringLiteral("--demo-image"), QStringLiteral("4096")});
    QVERIFY(!path.isEmpty());
    FirmwarePackageInfo info;
    QString error;
    QVERIFY2(parseFirmwarePackage(path, &info, &error), qPrintable(error));
    QCOMPARE(info.appOffset, 32);
    QCOMPARE(info.payloadSize, QFileInfo(path).size() - 32);
    QByteArray plain;
    QVERIFY(decryptFirmwareFile(path, &plain, nullptr));
    QCOMPARE(info.expectedCrc, regionCrc(plain.mid(32), kAppRegionSize));
}

void TestFirmwarePackage::packageUnderAnotherKeyHasNoVectorTable()
{
    // The package is made with the test key and read with the other one. The deciphered bytes have
    // no valid table at any 16-byte step, so the error is the vector error and not a key error.
    const QString path = makePackage(QStringLiteral("other.firmware"), {QStringLiteral("--demo-image"), QStringLiteral("4096")});
    qputenv(kFirmwareKeyEnvironment, kOtherKeyHex);
    QString error;
    QVERIFY(!parseFirmwarePackage(path, nullptr, &error));
    QCOMPARE(error, QStringLiteral("Firmware APP vector was not found"));
}

void TestFirmwarePackage::imageSizeLimits()
{
    // Both packages are made with a region 16 bytes larger than 0x3C000 so the tool accepts them.
    // The reader takes an image of exactly 0x3C000 bytes and refuses one 16 bytes larger.
    const QString exact = makePackage(QStringLiteral("exact.firmware"), {QStringLiteral("--region"), QString::number(0x3C000 + 16), QStringLiteral("--demo-image"), QString::number(0x3C000)});
    const QString over = makePackage(QStringLiteral("over.firmware"), {QStringLiteral("--region"), QString::number(0x3C000 + 16), QStringLiteral("--demo-image"), QString::number(0x3C000 + 16)});
    QVERIFY(!exact.isEmpty() && !over.isEmpty());
    FirmwarePackageInfo info;
    QString error;
    QVERIFY2(parseFirmwarePackage(exact, &info, &error), qPrintable(error));
    QCOMPARE(info.payloadSize, 0x3C000);
    QVERIFY(!parseFirmwarePackage(over, &info, &error));
    QCOMPARE(error, QStringLiteral("Detected APP image size is invalid"));
}

void TestFirmwarePackage::prepareAppImageChecks()
{
    // A 64-byte image with a valid table at 0 and generator bytes after it.
    const QByteArray plain = image(64);
    quint32 crc = 0;
    QString error;
    QVERIFY(prepareAppImage(plain, 0, &crc, &error));
    QCOMPARE(crc, regionCrc(plain, kAppRegionSize));
    QVERIFY(prepareAppImage(plain, 16, &crc, nullptr));
    QCOMPARE(crc, regionCrc(plain.mid(16), kAppRegionSize));

    // An offset at or past the end, or a negative one, gives the vector error.
    QVERIFY(!prepareAppImage(plain, 64, &crc, &error));
    QCOMPARE(error, QStringLiteral("Firmware APP vector was not found"));
    QVERIFY(!prepareAppImage(plain, -16, &crc, &error));
    QCOMPARE(error, QStringLiteral("Firmware APP vector was not found"));
    // From offset 8, 56 bytes remain, and a 40-byte image is refused too; 64 and 48 remaining
    // bytes were accepted above.
    QVERIFY(!prepareAppImage(plain, 8, &crc, &error));
    QCOMPARE(error, QStringLiteral("Detected APP image size is invalid"));
    QVERIFY(!prepareAppImage(image(40), 0, &crc, &error));
    QCOMPARE(error, QStringLiteral("Detected APP image size is invalid"));
}

void TestFirmwarePackage::gdPackageChecks_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("message");
    // The first two messages are the GD check's own texts, compared exactly.
    QTest::newRow("missing") << QString() << 0 << QStringLiteral("固件文件不存在");
    QTest::newRow("bin suffix") << QStringLiteral("gd.bin") << 64 << QStringLiteral("固件文件必须使用 .firmware 后缀");
    QTest::newRow("empty") << QStringLiteral("gd-empty.firmware") << 0 << QStringLiteral("Firmware file is empty");
    // 1002 is 2 bytes past a multiple of 4.
    QTest::newRow("not 4-aligned") << QStringLiteral("gd-odd.firmware") << 1002
                                   << QStringLiteral("Firmware size must be 4-byte aligned");
    // 102404 is one 4-byte word over the 102400-byte region that the message names.
    QTest::newRow("over the region") << QStringLiteral("gd-big.firmware") << 102404
                                     << QStringLiteral("Firmware size exceeds upgrade region (102400 bytes)");
}

void TestFirmwarePackage::gdPackageChecks()
{
    QFETCH(QString, fileName);
    QFETCH(int, size);
    QFETCH(QString, message);
    const QString path = fileName.isEmpty() ? m_dir.filePath(QStringLiteral("absent-gd.firmware"))
                                            : writeFile(fileName, QByteArray(size, '\x33'));
    FirmwarePackageInfo info;
    QString error;
    QVERIFY(!checkGdFirmwarePackage(path, &info, &error));
    QCOMPARE(error, message);
    // On failure the GD check leaves info.fileName empty.
    QVERIFY(info.fileName.isEmpty());
}

void TestFirmwarePackage::gdTailIsTakenAsStored()
{
    QString line;
    // 16004 bytes: 1000 whole blocks plus a 4-byte tail that is not a full block.
    const int size = 16 * 1000 + 4;
    const QString path = makePackage(QStringLiteral("gd.firmware"), {QStringLiteral("--gd"), QStringLiteral("--demo-image"), QString::number(size)}, &line);
    QVERIFY(!path.isEmpty());
    FirmwarePackageInfo info;
    // The GD check does not touch appOffset, so the preset 77 survives.
    info.appOffset = 77; // kept as it was
    QString error;
    QVERIFY2(checkGdFirmwarePackage(path, &info, &error), qPrintable(error));
    QCOMPARE(info.payloadSize, size);
    QCOMPARE(info.appOffset, 77);
    QCOMPARE(info.fileName, QStringLiteral("gd.firmware"));

    // The last 4 bytes of the file are in the region as stored: the file's
    // tail equals the plain image's tail.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QCOMPARE(info.expectedCrc, toolCrc(line));

    // Deciphering the whole blocks ourselves and keeping the tail gives the same CRC.
    QByteArray region(kGdRegionSize, char(0xFF));
    // decrypt deciphers the 1000 blocks and leaves the 4-byte tail as stored, as
    // aesLeavesTailAndRefusesBadKeys showed.
    const QByteArray contents = decrypt(hex(kTestKeyHex), stored);
    QCOMPARE(contents.right(4), stored.right(4));
    // The region model: kGdRegionSize bytes of 0xFF with the contents over their start, CRC from
    // 0.
    region.replace(0, contents.size(), contents);
    QCOMPARE(info.expectedCrc, crc32Update(0, region));
}

void TestFirmwarePackage::gdRegionSizeChecked()
{
    const QString path = writeFile(QStringLiteral("region.firmware"), QByteArray(64, '\x01'));
    // The preset value shows that a failed call leaves crc unchanged.
    quint32 crc = 0x1234;
    QString error;
    QVERIFY(!computeFirmwareRegionCrc(path, 0, &crc, &error));
    QCOMPARE(error, QStringLiteral("CRC image size is invalid"));
    QCOMPARE(crc, 0x1234u);
    // A 60-byte region is smaller than the 64-byte file, so it is refused, and the message names
    // 60. A 64-byte region fits exactly.
    QVERIFY(!computeFirmwareRegionCrc(path, 60, &crc, &error));
    QCOMPARE(error, QStringLiteral("Firmware size exceeds upgrade region (60 bytes)"));
    QVERIFY(computeFirmwareRegionCrc(path, 64, &crc, &error));
    QVERIFY(!computeFirmwareRegionCrc(m_dir.filePath(QStringLiteral("nothing.firmware")), 64, &crc, &error));
    QCOMPARE(error, QStringLiteral("Cannot open firmware file to calculate CRC"));
}

// A QCoreApplication main with no GUI, which runs every slot in order.
QTEST_GUILESS_MAIN(TestFirmwarePackage)
#include "test_firmware_package.moc"
