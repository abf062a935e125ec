/*
 * Sets up one OpenSSL cipher context for AES-256 in ECB mode with padding off, and keeps it only
 * if every setup step succeeded. decryptBlocks then deciphers whole blocks in place with that
 * context until the decipher is destroyed.
 */
#include "link/Aes256.h"

#include <openssl/evp.h>

struct Aes256Decipher::Context
{
    EVP_CIPHER_CTX *cipher = nullptr;
};

Aes256Decipher::Aes256Decipher(const QByteArray &key)
{
    if (key.size() != kAes256KeySize)
        return;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    if (!cipher)
        return;
    // A null IV fits ECB, which uses none.
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                           nullptr)
            != 1
        || EVP_CIPHER_CTX_set_padding(cipher, 0) != 1) {
        // Setup failed: the context is freed and m_context stays null, so isValid() is false.
        EVP_CIPHER_CTX_free(cipher);
        return;
    }
    m_context = new Context{cipher};
}

Aes256Decipher::~Aes256Decipher()
{
    if (m_context) {
        EVP_CIPHER_CTX_free(m_context->cipher);
        delete m_context;
    }
}

bool Aes256Decipher::decryptBlocks(char *data, qint64 size)
{
    if (!m_context || !data)
        return false;
    // A trailing partial block is left as it is. For example, a size of 37 gives 32 bytes
    // deciphered and 5 left.
    const qint64 whole = size - size % kAesBlockSize;
    auto *bytes = reinterpret_cast<unsigned char *>(data);
    // In slices the library's int lengths can hold; ECB keeps no state between them.
    constexpr qint64 kSlice = qint64(1) << 30;
    for (qint64 at = 0; at < whole; at += kSlice) {
        const int length = int(qMin(kSlice, whole - at));
        int written = 0;
        if (EVP_DecryptUpdate(m_context->cipher, bytes + at, &written, bytes + at, length) != 1 || written != length)
            return false;
    }
    return true;
}
