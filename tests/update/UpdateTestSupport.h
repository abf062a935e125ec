#pragma once
// What the update tests share: a publisher's Ed25519 key pair made for the
// test, manifests signed with it, and the update log.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

struct UpdateManifest;

class TestSigner
{
public:
    TestSigner();
    ~TestSigner();
    TestSigner(const TestSigner &) = delete;
    TestSigner &operator=(const TestSigner &) = delete;

    bool isValid() const;
    QByteArray rawPublicKey() const;        // 32 bytes
    QString publicKeyBase64() const;        // the setting's form
    QString publicKeyDerBase64() const;     // base64 of the DER SubjectPublicKeyInfo
    QByteArray sign(const QByteArray &document) const; // 64 raw bytes

private:
    struct Key;
    std::unique_ptr<Key> m_key;
};

namespace UpdateTest {

// SHA-256 of data as lower-case hex.
QString sha256Hex(const QByteArray &data);

// A manifest document: version, installer, sha256 and size (size < 0: left
// out) plus any further members.
QByteArray manifestJson(const QString &version, const QString &installer, const QByteArray &installerBody,
                        qint64 size, const QJsonObject &extra = QJsonObject());

// The manifest as the check would offer it: parsed from document, with the
// signature of signer attached.
UpdateManifest signedOffer(const QByteArray &document, const TestSigner &signer);

// The update log's whole text, and whether it holds line (as the end of one
// of its lines, after the time stamp).
QString updateLog();
bool updateLogHas(const QString &line);
// Lines of the update log that start (after the time stamp) with prefix.
QStringList updateLogLinesStartingWith(const QString &prefix);

} // namespace UpdateTest
