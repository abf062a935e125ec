#pragma once
// What makes a downloaded installer trustworthy: the update server publishes
// beside "latest.json" a detached Ed25519 signature "latest.json.sig" over the
// manifest's exact bytes, made with the publisher's private key. The program
// holds only the public key (a setting). The manifest names the installer's
// SHA-256 and size, so a verified manifest vouches for the installer, its
// arguments and its version, whatever the transport or a redirect did.

#include <QByteArray>
#include <QString>

namespace UpdateSignature {

// The 32-byte Ed25519 public key of a setting's text: base64 of the raw key,
// or of its 44-byte DER SubjectPublicKeyInfo form (what
// `openssl pkey -pubout -outform DER` writes), white space ignored. Empty for
// anything else.
QByteArray decodePublicKey(const QString &text);

// The 64-byte signature of a "latest.json.sig" file: the raw bytes, or base64
// text of them as `base64` or `openssl base64` write it (white space, line
// breaks included, ignored). Empty for anything else; error then says why:
// "neither 64 bytes nor base64 text" or "base64 text of %1 bytes, not 64".
QByteArray decodeSignature(const QByteArray &file, QString *error = nullptr);

// Whether signature is a valid Ed25519 signature of document under publicKey
// (both as decoded above).
bool verify(const QByteArray &document, const QByteArray &signature, const QByteArray &publicKey);

} // namespace UpdateSignature
