/*
 * Helpers for the update tests. TestSigner holds an Ed25519 key made with OpenSSL and signs
 * documents with it. FakeInstallerLaunch writes shell scripts that record their arguments,
 * NUL-separated, to files the tests read back. The UpdateTest functions build a self-signed
 * loopback TLS certificate, read and write files, build and sign manifest JSON, search the update
 * log, and sample the process's memory and CPU time.
 */
#include "tests/update/UpdateTestSupport.h"

#include "update/LanUpdateService.h"
#include "update/UpdateManifest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>

#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

struct TestSigner::Key
{
    // Owned by TestSigner and freed in its destructor; it is null when key generation failed.
    EVP_PKEY *pkey = nullptr;
};

TestSigner::TestSigner()
    : m_key(std::make_unique<Key>())
{
    // Key generation can return null; isValid() reports that case.
    m_key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
}

TestSigner::~TestSigner()
{
    EVP_PKEY_free(m_key->pkey);
}

bool TestSigner::isValid() const
{
    return m_key->pkey != nullptr;
}

QByteArray TestSigner::rawPublicKey() const
{
    // An Ed25519 raw public key is 32 bytes; length is updated to the size OpenSSL actually wrote.
    QByteArray raw(32, '\0');
    size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(m_key->pkey, reinterpret_cast<unsigned char *>(raw.data()), &length) != 1)
        return QByteArray();
    raw.resize(static_cast<qsizetype>(length));
    return raw;
}

QString TestSigner::publicKeyBase64() const
{
    return QString::fromLatin1(rawPublicKey().toBase64());
}

QString TestSigner::publicKeyDerBase64() const
{
    unsigned char *der = nullptr;
    // With *der null, i2d_PUBKEY allocates the buffer for the DER SubjectPublicKeyInfo, which is
    // then released with OPENSSL_free.
    const int length = i2d_PUBKEY(m_key->pkey, &der);
    if (length <= 0)
        return QString();
    const QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray TestSigner::sign(const QByteArray &document) const
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    QByteArray signature(64, '\0');
    size_t length = 64;
    // Ed25519 signs the whole message in one pass, with no digest named, and gives a 64-byte
    // signature. Any failed step yields an empty array.
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key->pkey) == 1
                 && EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char *>(document.constData()),
                                   static_cast<size_t>(document.size()))
                        == 1;
    EVP_MD_CTX_free(context);
    return ok ? signature : QByteArray();
}

FakeInstallerLaunch::FakeInstallerLaunch(const QString &folder)
    : m_folder(folder)
    , m_launcher(folder + QStringLiteral("/fake-launcher"))
{
    const QString fakeApp = folder + QStringLiteral("/fake-app");
    // fake-app touches appStartedFile only if installerArgsFile exists, that is, only after the
    // installer ran. The launcher records its arguments, exits 3 unless the first is -c, and
    // re-runs the script with fake-app in place of the fifth argument. For example, "-c S N I X A"
    // runs S with N, I, fake-app and A.
    m_valid = UpdateTest::writeFile(fakeApp,
                                    QStringLiteral("#!/bin/sh\n[ -e '%1' ] && touch '%2'\n")
                                        .arg(installerArgsFile(), appStartedFile())
                                        .toUtf8(),
                                    true)
           && UpdateTest::writeFile(m_launcher,
                                    QStringLiteral("#!/bin/sh\n"
                                                   "printf '%s\\0' \"$@\" > '%1'\n"
                                                   "[ \"$1\" = -c ] || exit 3\n"
                                                   "script=$2; name=$3; installer=$4; shift 5\n"
                                                   "exec /bin/sh -c \"$script\" \"$name\" \"$installer\" '%2' \"$@\"\n")
                                        .arg(launcherArgsFile(), fakeApp)
                                        .toUtf8(),
                                    true);
}

QByteArray FakeInstallerLaunch::installer() const
{
    // The installer only records its arguments, NUL-separated, to installerArgsFile.
    return QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > '%1'\n").arg(installerArgsFile()).toUtf8();
}

void FakeInstallerLaunch::reset() const
{
    // Removing a file that does not exist just fails quietly, so reset works on a fresh folder
    // too.
    for (const QString &file : {installerArgsFile(), appStartedFile(), launcherArgsFile()})
        QFile::remove(file);
}

QStringList FakeInstallerLaunch::installerArgs() const
{
    // A missing file reads as empty data, which gives an empty list.
    return UpdateTest::nulSeparated(UpdateTest::readFile(installerArgsFile()));
}

QStringList FakeInstallerLaunch::launcherArgs() const
{
    return UpdateTest::nulSeparated(UpdateTest::readFile(launcherArgsFile()));
}

namespace UpdateTest {

LoopbackCertificate makeLoopbackCertificate()
{
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                                  &EVP_PKEY_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate)
        return {};
    X509 *x = certificate.get();
    // The value 2 means X.509 version 3, which the extensions below require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The certificate is valid from one hour before now until 24 hours after.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1,
                               0);
    // Making the issuer the same as the subject, and signing with the same key, makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    for (const auto &[nid, value] : {std::pair<int, const char *>{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair<int, const char *>{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // Any failure returns an empty LoopbackCertificate.
        if (!extension)
            return {};
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0)
        return {};

    // The lambda copies the BIO's memory into a QByteArray before the BIO is freed; a failed write
    // gives an empty array.
    const auto pem = [](const std::function<int(BIO *)> &write) {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        if (!bio || write(bio.get()) != 1)
            return QByteArray();
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return QByteArray(data, length);
    };
    LoopbackCertificate made;
    made.certificatePem = pem([&](BIO *bio) { return PEM_write_bio_X509(bio, x); });
    made.keyPem = pem([&](BIO *bio) {
        // The key is written unencrypted, with no cipher or passphrase.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return made;
}

bool writeFile(const QString &filePath, const QByteArray &data, bool executable)
{
    QFile file(filePath);
    // A short write counts as failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

QByteArray readFile(const QString &filePath)
{
    QFile file(filePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList nulSeparated(const QByteArray &data)
{
    QStringList items;
    // "a\0b\0" splits into "a", "b" and "", and the trailing empty item is dropped, giving [a, b].
    // Empty data gives an empty list, while empty items in the middle are kept.
    for (const QByteArray &item : data.split('\0'))
        items << QString::fromUtf8(item);
    if (!items.isEmpty() && items.last().isEmpty())
        items.removeLast();
    return items;
}

QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray manifestJson(const QString &version, const QString &installer, const QByteArray &installerBody,
                        qint64 size, const QJsonObject &extra)
{
    // The fields set below overwrite any of the same name in extra.
    QJsonObject object = extra;
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("installer"), installer);
    object.insert(QStringLiteral("sha256"), sha256Hex(installerBody));
    // A negative size leaves the field out; the value is stored as a double because JSON numbers
    // are doubles.
    if (size >= 0)
        object.insert(QStringLiteral("size"), static_cast<double>(size));
    return QJsonDocument(object).toJson();
}

UpdateManifest signedOffer(const QByteArray &document, const TestSigner &signer)
{
    UpdateManifest manifest;
    // The parse result is ignored, and the signature covers the exact document bytes.
    UpdateManifestRules::parse(document, &manifest);
    manifest.signature = signer.sign(document);
    return manifest;
}

QString updateLog()
{
    QFile file(LanUpdateService::cacheDirectory() + QStringLiteral("/update.log"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QStringList updateLogLinesStartingWith(const QString &prefix)
{
    QStringList found;
    const QStringList lines = updateLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // The text before the first space is dropped and the rest is matched against prefix. Lines
        // with no space, or that begin with one, are skipped.
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        if (blank > 0 && line.mid(blank + 1).startsWith(prefix))
            found << line.mid(blank + 1);
    }
    return found;
}

bool updateLogHas(const QString &line)
{
    // True only when the text after some line's first space equals line exactly.
    return updateLogLinesStartingWith(line).contains(line);
}

qint64 residentBytes()
{
    // This reads Linux procfs; where it cannot be opened, the result is 0.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

qint64 processorMs()
{
#ifndef Q_OS_UNIX
    return 0;
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // For example, 2 s and 345678 µs becomes 2345 ms; user and system time are added together.
    const auto ms = [](const timeval &t) { return qint64(t.tv_sec) * 1000 + t.tv_usec / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
#endif
}

} // namespace UpdateTest
