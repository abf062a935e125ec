// velmarix-make-firmware: makes ".firmware" packages from a plain image, for
// tests and for trying the program by hand. The package is the image (after
// an optional prefix) enciphered block by block with AES-256 in ECB mode
// under the given key, as the boards' boot-loaders expect it.
//
//   velmarix-make-firmware [--key HEX] [--prefix-blocks N] [--gd] [--region BYTES]
//                          (--demo-image BYTES | IMAGE) OUTPUT
//
// Main-board form (default): the image is filled up to a multiple of 16 with
// 0xFF and put behind N prefix blocks of 16 zero bytes; the whole is
// enciphered. GD form (--gd): the image must be a multiple of 4 bytes; its
// complete 16-byte blocks are enciphered and a tail of 4, 8 or 12 bytes is
// stored as it is.
//
// The key is 64 hexadecimal digits, from --key or VELMARIX_FIRMWARE_KEY.
// --demo-image makes a plain image of that many bytes that begins with a
// valid vector table. The tool prints one line: the output, its size, where
// the image begins, and the CRC-32 (start value 0) of the upgrade region
// (0x3C000 bytes, or --region; default 102400 for --gd) that a board reports
// after programming it.

#include "sim/glove/SimWire.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

namespace {

constexpr int kBlock = 16;
constexpr int kAppRegion = 0x3C000;
constexpr int kGdRegion = 102400;
constexpr quint32 kDemoStackPointer = 0x20010000u;
constexpr quint32 kDemoResetAddress = 0x00010201u;

int fail(const QString &message)
{
    std::fprintf(stderr, "velmarix-make-firmware: %s\n", qPrintable(message));
    return 2;
}

QByteArray keyFromHex(const QString &text)
{
    const QByteArray hex = text.trimmed().toLatin1();
    if (hex.size() != 64)
        return {};
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    return QByteArray::fromHex(hex);
}

QByteArray demoImage(int size)
{
    QByteArray image = SimWire::le32(kDemoStackPointer) + SimWire::le32(kDemoResetAddress);
    QRandomGenerator rng(0x5EED);
    while (image.size() < size)
        image.append(char(rng.bounded(256)));
    return image.left(size);
}

// Enciphers the first `length` bytes (a multiple of 16) in place.
bool encipher(QByteArray &data, int length, const QByteArray &key)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int out = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.constData()), nullptr) == 1
              && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    QByteArray cipher(length + kBlock, '\0');
    ok = ok
         && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &out,
                              reinterpret_cast<const unsigned char *>(data.constData()), length) == 1
         && out == length;
    EVP_CIPHER_CTX_free(ctx);
    if (ok)
        data.replace(0, length, cipher.left(length));
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Makes .firmware packages from a plain image."));
    parser.addHelpOption();
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("AES-256 key, 64 hex digits."),
                                       QStringLiteral("hex"));
    const QCommandLineOption prefixOption(QStringLiteral("prefix-blocks"),
                                          QStringLiteral("16-byte zero blocks before the image."),
                                          QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption gdOption(QStringLiteral("gd"), QStringLiteral("GD-series form."));
    const QCommandLineOption regionOption(QStringLiteral("region"), QStringLiteral("Upgrade region size in bytes."),
                                          QStringLiteral("bytes"));
    const QCommandLineOption demoOption(QStringLiteral("demo-image"),
                                        QStringLiteral("Make a plain image of this many bytes."),
                                        QStringLiteral("bytes"));
    parser.addOptions({keyOption, prefixOption, gdOption, regionOption, demoOption});
    parser.addPositionalArgument(QStringLiteral("image"), QStringLiteral("Plain image (unless --demo-image)."));
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The .firmware package to write."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const bool demo = parser.isSet(demoOption);
    if (args.size() != (demo ? 1 : 2))
        return fail(QStringLiteral("give an image and an output, or --demo-image and an output"));
    const QString outputPath = args.last();

    const QByteArray key = keyFromHex(parser.isSet(keyOption) ? parser.value(keyOption)
                                                              : qEnvironmentVariable("VELMARIX_FIRMWARE_KEY"));
    if (key.isEmpty())
        return fail(QStringLiteral("the key must be 64 hexadecimal digits (--key or VELMARIX_FIRMWARE_KEY)"));

    QByteArray image;
    if (demo) {
        image = demoImage(parser.value(demoOption).toInt());
    } else {
        QFile input(args.first());
        if (!input.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1").arg(args.first()));
        image = input.readAll();
    }
    if (image.isEmpty())
        return fail(QStringLiteral("the image is empty"));

    const bool gd = parser.isSet(gdOption);
    const int region = parser.isSet(regionOption) ? parser.value(regionOption).toInt() : (gd ? kGdRegion : kAppRegion);
    const int prefixBlocks = parser.value(prefixOption).toInt();
    QByteArray package;
    int imageOffset = 0;
    if (gd) {
        if (image.size() % 4 != 0)
            return fail(QStringLiteral("a GD image must be a multiple of 4 bytes"));
        package = image;
    } else {
        if (prefixBlocks < 0)
            return fail(QStringLiteral("--prefix-blocks must not be negative"));
        image.append(QByteArray((kBlock - image.size() % kBlock) % kBlock, char(0xFF)));
        imageOffset = prefixBlocks * kBlock;
        package = QByteArray(imageOffset, '\0') + image;
    }
    if (image.size() > region)
        return fail(QStringLiteral("the image (%1 bytes) does not fit the region (%2 bytes)").arg(image.size()).arg(region));

    QByteArray regionBytes(region, char(0xFF));
    regionBytes.replace(0, image.size(), image);
    const quint32 crc = SimWire::crc32(0, regionBytes);

    if (!encipher(package, package.size() / kBlock * kBlock, key))
        return fail(QStringLiteral("enciphering failed"));
    QFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) || output.write(package) != package.size())
        return fail(QStringLiteral("cannot write %1").arg(outputPath));

    std::printf("%s size=%lld offset=%d crc=0x%08X\n", qPrintable(outputPath), static_cast<long long>(package.size()),
                imageOffset, crc);
    return 0;
}
