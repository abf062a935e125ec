#pragma once
// AES-256 deciphering for firmware packages, through OpenSSL's EVP interface
// (libcrypto). The packages are enciphered block by block (ECB, no padding);
// only deciphering is needed.

#include <QByteArray>
#include <QtGlobal>

constexpr int kAes256KeySize = 32;
constexpr int kAesBlockSize = 16;

class Aes256Decipher
{
public:
    // key: 32 bytes; any other size gives a decipher that is not valid.
    explicit Aes256Decipher(const QByteArray &key);
    ~Aes256Decipher();

    Aes256Decipher(const Aes256Decipher &) = delete;
    Aes256Decipher &operator=(const Aes256Decipher &) = delete;

    bool isValid() const { return m_context != nullptr; }

    // Deciphers every whole 16-byte block of data in place; a shorter tail
    // is left as it is. False (data unchanged) when the decipher is not valid
    // or the library refused.
    bool decryptBlocks(char *data, qint64 size);

private:
    struct Context;
    Context *m_context = nullptr;
};
