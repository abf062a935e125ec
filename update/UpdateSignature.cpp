#include "update/UpdateSignature.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace UpdateSignature {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kSignatureBytes = 64;
// DER SubjectPublicKeyInfo of an Ed25519 key: this prefix, then the 32 key bytes.
const QByteArray kSpkiPrefix = QByteArray::fromHex("302a300506032b6570032100");

// Base64 text as the usual tools write it: wrapped into lines (LF or CRLF)
// and ending with a line break. The white space is dropped; anything else
// that is not base64 makes the text invalid.
std::optional<QByteArray> base64Text(const QByteArray &text)
{
    QByteArray compact;
    compact.reserve(text.size());
    for (const char c : text) {
        if (c != ' ' && (c < '\t' || c > '\r')) // blank, tab, line feed, vertical tab, form feed, return
            compact.append(c);
    }
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || compact.isEmpty())
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

QByteArray decodePublicKey(const QString &text)
{
    const QByteArray raw = base64Text(text.toLatin1()).value_or(QByteArray());
    if (raw.size() == kKeyBytes)
        return raw;
    if (raw.size() == kSpkiPrefix.size() + kKeyBytes && raw.startsWith(kSpkiPrefix))
        return raw.mid(kSpkiPrefix.size());
    return QByteArray();
}

QByteArray decodeSignature(const QByteArray &file, QString *error)
{
    if (file.size() == kSignatureBytes)
        return file;
    const std::optional<QByteArray> raw = base64Text(file);
    QString why;
    if (!raw)
        why = QStringLiteral("neither %1 bytes nor base64 text").arg(kSignatureBytes);
    else if (raw->size() != kSignatureBytes)
        why = QStringLiteral("base64 text of %1 bytes, not %2")
                  .arg(QString::number(raw->size()), QString::number(kSignatureBytes));
    if (error)
        *error = why;
    return why.isEmpty() ? *raw : QByteArray();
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
