#include "update/UpdateSignature.h"

#include <openssl/evp.h>

#include <memory>

namespace UpdateSignature {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kSignatureBytes = 64;
// DER SubjectPublicKeyInfo of an Ed25519 key: this prefix, then the 32 key bytes.
const QByteArray kSpkiPrefix = QByteArray::fromHex("302a300506032b6570032100");

QByteArray strictBase64(const QByteArray &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

QByteArray decodePublicKey(const QString &text)
{
    const QByteArray raw = strictBase64(text.trimmed().toLatin1());
    if (raw.size() == kKeyBytes)
        return raw;
    if (raw.size() == kSpkiPrefix.size() + kKeyBytes && raw.startsWith(kSpkiPrefix))
        return raw.mid(kSpkiPrefix.size());
    return QByteArray();
}

QByteArray decodeSignature(const QByteArray &file)
{
    if (file.size() == kSignatureBytes)
        return file;
    const QByteArray raw = strictBase64(file.trimmed());
    return raw.size() == kSignatureBytes ? raw : QByteArray();
}

bool verify(const QByteArray &document, const QByteArray &signature, const QByteArray &publicKey)
{
    if (signature.size() != kSignatureBytes || publicKey.size() != kKeyBytes)
        return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()), kKeyBytes),
        &EVP_PKEY_free);
    if (!key)
        return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            kSignatureBytes, reinterpret_cast<const unsigned char *>(document.constData()),
                            static_cast<size_t>(document.size()))
        == 1;
}

} // namespace UpdateSignature
