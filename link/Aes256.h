#pragma once
// AES-256 deciphering as published in FIPS-197, for firmware packages. The
// packages are enciphered block by block (ECB); only deciphering is needed.

#include <QtGlobal>

constexpr int kAes256KeySize = 32;
constexpr int kAes256ScheduleSize = 240; // 60 words
constexpr int kAesBlockSize = 16;

// Expands a 32-byte key into the 240-byte key schedule.
void aes256ExpandKey(const quint8 *key, quint8 *schedule);

// Deciphers one 16-byte block into out (which may be the same block).
// Nothing happens when either block is absent.
void aes256DecryptBlock(const quint8 *in, quint8 *out, const quint8 *schedule);
