#pragma once
// What the update tests share: a publisher's Ed25519 key pair made for the
// test, manifests signed with it, the update log, and a fake installer with
// a launcher that shows what the platform's launch would have run.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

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

// The launch seam of the update tests: a launcher program given to the
// service in place of the platform's shell. It records the arguments the
// platform's launch gave it, then runs the platform's own launch script with
// a fake application in place of the test program. The fake installer
// records the arguments it was run with; the fake application notes that it
// was started after the installer.
class FakeInstallerLaunch
{
public:
    // Writes the launcher and the fake application into folder.
    explicit FakeInstallerLaunch(const QString &folder);
    bool isValid() const { return m_valid; }

    QString launcher() const { return m_launcher; }
    QByteArray installer() const; // the body the server serves
    // Removes what an earlier launch recorded.
    void reset() const;

    QString installerArgsFile() const { return m_folder + QStringLiteral("/installer-args"); }
    QString appStartedFile() const { return m_folder + QStringLiteral("/app-started"); }
    QString launcherArgsFile() const { return m_folder + QStringLiteral("/launcher-args"); }
    // What the installer and the launcher were given.
    QStringList installerArgs() const;
    QStringList launcherArgs() const;

private:
    QString m_folder;
    QString m_launcher;
    bool m_valid = false;
};

namespace UpdateTest {

// A self-signed certificate for 127.0.0.1 and its private key, made for the
// test, both in PEM form; empty when they could not be made.
struct LoopbackCertificate
{
    QByteArray certificatePem;
    QByteArray keyPem;
};
LoopbackCertificate makeLoopbackCertificate();

bool writeFile(const QString &filePath, const QByteArray &data, bool executable = false);
QByteArray readFile(const QString &filePath);
// The items of a file of NUL-terminated texts.
QStringList nulSeparated(const QByteArray &data);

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

// The process's resident memory in bytes (VmRSS; 0 where it cannot be read).
qint64 residentBytes();
// The processor time the process has used, all its threads, in ms (0
// where it cannot be read).
qint64 processorMs();

} // namespace UpdateTest
