// The update service against an HTTP server of the test's own on 127.0.0.1:
// the check and its offer, every way a check is skipped, the accepted update
// downloaded, verified, cached and started through a fake launcher, and every
// way a download or a launch is refused.

#include "foundation/AppIdentity.h"
#include "foundation/PrintableText.h"
#include "tests/update/UpdateTestServer.h"
#include "tests/update/UpdateTestSupport.h"
#include "update/LanUpdateService.h"
#include "update/UpdateManifest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#endif

#include <algorithm>
#include <memory>

using namespace UpdateTest;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory aside (256 MiB by default) before
// it reuses it, so a download that frees each buffer it has written would
// look as if it kept them all. A small quarantine keeps the resident-memory
// check meaningful under the sanitizer too.
extern "C" const char *__asan_default_options()
{
    // An 8 MiB quarantine is far below the 64 MiB growth that the memory checks allow, so freed
    // download buffers are soon reused instead of adding to the resident size.
    return "quarantine_size_mb=8";
}
#endif

namespace {

// Every manifest, signature and installer path the test servers answer lies under this path;
// path() joins names onto it, and init stores the origin plus this path as the base URL.
const QString kBasePath = QStringLiteral("/updates/d9udiv");
// The installer name the manifests name. It is also the file name of the cached copy, so
// cachedInstaller() and the server path of the installer both derive from it.
const QString kInstaller = QStringLiteral("VelmarixHost-5.9.0.run");
// The status text and updateFailed argument the tests expect whenever preparation ends before a
// launch: a refused offer, a download error, or a digest or size mismatch.
const QString kPrepareFailed = QStringLiteral("更新包准备失败，已保留当前版本");
// The text expected when the installer was verified and cached but the launcher program could not
// be started (launcherThatCannotStart).
const QString kLaunchFailed = QStringLiteral("安装程序启动失败，已保留当前版本");

// Joins a name onto the base path and gives it as UTF-8 bytes, the form the server's serve and
// requestsFor take; for example path("latest.json") gives "/updates/d9udiv/latest.json".
QByteArray path(const QString &name)
{
    return (kBasePath + QLatin1Char('/') + name).toUtf8();
}

// Runs the event loop until something quits it; the exit code, -99 when
// nothing did within timeoutMs.
int runUntilQuit(const std::function<void()> &action, int timeoutMs)
{
    // Queued with a zero delay so that action runs inside the loop that exec() starts below.
    // QCoreApplication::exit has no effect while no loop runs, so a quit that action caused
    // directly would be lost.
    QTimer::singleShot(0, action);
    // The watchdog lives on this stack frame, so it is destroyed once exec returns and cannot quit
    // a loop started later.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // -99 is the code the callers' QCOMPARE on the exit code reports as a failure, instead of the
    // test hanging when nothing quits.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    watchdog.start(timeoutMs);
    // Returns the code passed to exit: 0 when the service quits the program after launching, 7
    // from launcherThatCannotStart's own exit, or -99 from the watchdog.
    return QCoreApplication::exec();
}

// Base64 text of data in lines of width characters, each ended by eol, as
// `base64` (76) and `openssl base64` (64) write it.
QByteArray wrappedBase64(const QByteArray &data, int width, const QByteArray &eol)
{
    // A 64-byte signature is 88 base64 characters. Width 64 gives lines of 64 and 24 characters;
    // width 76 gives lines of 76 and 12.
    const QByteArray text = data.toBase64();
    QByteArray wrapped;
    // mid clamps the last piece to what is left. Each line, the last one included, ends with eol;
    // rows that want no final line break chop it off themselves.
    for (qsizetype at = 0; at < text.size(); at += width)
        wrapped += text.mid(at, width) + eol;
    return wrapped;
}

// The update log lies in the same cache folder as the cached installer. An installer whose name
// matched the log's would share its path, and offerThatIsNoSafeManifestIsRefused checks that such
// names are refused.
QString updateLogPath()
{
    return LanUpdateService::cacheDirectory() + QStringLiteral("/update.log");
}

// A line an earlier run left in the update log.
void appendUpdateLogLine()
{
    // Written through the service's own log function, so the line has the same time-stamp form as
    // the service's lines. offerThatIsNoSafeManifestIsRefused then checks that the log only grows
    // after this line.
    LanUpdateService::appendUpdateLog(QStringLiteral("[HTTP] Update check started, current version: 5.8.1, "
                                                     "manifest: earlier"));
}

} // namespace

// initTestCase makes the signer and the fake launcher once for the whole run. init gives every
// test function, and every data row, fresh servers, cleared settings and an empty cache.
class TestLanUpdate : public QObject
{
    Q_OBJECT
private slots:
    // initTestCase runs once before all tests. init runs before, and cleanup after, every test
    // function and every data row.
    void initTestCase();
    void init();
    void cleanup();

    // Each _data slot adds the rows that its partner slot runs once each; QFETCH reads the current
    // row's columns.
    void checkOffersASignedNewerVersion_data();
    void checkOffersASignedNewerVersion();
    void checkSkips_data();
    void checkSkips();
    void signatureFileForms_data();
    void signatureFileForms();
    void checkGivesUpAfterFiveSeconds();
    void headersWithoutEndAreGivenUpAtTheirBound_data();
    void headersWithoutEndAreGivenUpAtTheirBound();
    void httpsBaseUrl_data();
    void httpsBaseUrl();
    void aVersionWithALineBreakStaysOnItsLogLine();
    void baseUrlIsUsedAsStored();
    void startTwiceChecksOnce();

    // From here on the tests cover what follows the user's accept: download, verification, cache,
    // launch, and the ways these are refused.
    void acceptAndDeclineBeforeAnyOffer();
    void acceptedUpdateIsVerifiedCachedAndLaunched_data();
    void acceptedUpdateIsVerifiedCachedAndLaunched();
    void cachedInstallerIsUsedWithoutNetwork();
    void installerRefused_data();
    void installerRefused();
    void offerNotCoveredBySignatureIsRefused();
    void offerThatIsNoSafeManifestIsRefused_data();
    void offerThatIsNoSafeManifestIsRefused();
    void downloadMemoryStaysNearTheChunkSize();
    void launcherThatCannotStart();
    void busyWhilePreparingAndDeclineKeepsItRunning();
    void destroyingTheServiceStopsADownload();

private:
    // Publishes a manifest and its signature under the base path.
    void publish(UpdateTestServer &server, const QByteArray &document, const TestSigner &signer);
    // The manifest whose signature file comes in several forms.
    QByteArray signatureFormsDocument() const
    {
        // The _data slot and its test both call this, so the signatures made when the rows are
        // built match the document the test serves. A size of -1 leaves the size member out.
        return manifestJson(QStringLiteral("5.9.0"), kInstaller, fakeInstaller(), -1);
    }
    // The fake installer: a script that records its arguments.
    QByteArray fakeInstaller() const { return m_launch->installer(); }
    // Serves the installer's first bytes and then nothing more.
    void serveStallingInstaller(const QByteArray &installer);
    // A service with the fake launcher and the given installer options.
    std::unique_ptr<LanUpdateService> makeService(const LanUpdateService::InstallerOptions &options = {});
    QString installerArgsFile() const { return m_launch->installerArgsFile(); }
    QString appStartedFile() const { return m_launch->appStartedFile(); }
    QString launcherArgsFile() const { return m_launch->launcherArgsFile(); }
    // Where the service caches the installer: the cache folder plus the manifest's installer name.
    // Tests seed this path with stale or earlier bytes and later read it back.
    QString cachedInstaller() const { return LanUpdateService::cacheDirectory() + QLatin1Char('/') + kInstaller; }

    // Holds the fake launcher, the fake application and their record files; it is removed when the
    // test object is destroyed.
    QTemporaryDir m_work;
    // Made once in initTestCase. init calls reset() so that the record files of one test's launch
    // are gone before the next test.
    std::unique_ptr<FakeInstallerLaunch> m_launch;
    // Made in init and dropped in cleanup, so served paths, redirects and request lists never
    // carry over from one test to the next.
    std::unique_ptr<UpdateTestServer> m_server;
    // A second origin. Redirects point here, so a test can see whether a request or a token left
    // the first server.
    std::unique_ptr<UpdateTestServer> m_elsewhere;
    // The publisher key. Its public half is stored in the key setting by init, and publish signs
    // with it.
    std::unique_ptr<TestSigner> m_signer;
};

void TestLanUpdate::initTestCase()
{
    // Sets the application's identity. After this applicationVersion is 5.8.2, the version that
    // every "not newer" and "5.8.2 -> 5.9.0" log line the tests expect relies on.
    AppIdentity::apply();
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("5.8.2"));
    QVERIFY(m_work.isValid());
    // One key pair serves the whole run. Rows that need a signature that cannot verify make a
    // TestSigner of their own.
    m_signer = std::make_unique<TestSigner>();
    QVERIFY(m_signer->isValid());

    // Writes the launcher and the fake application into the work folder; each launch records its
    // arguments there too.
    m_launch = std::make_unique<FakeInstallerLaunch>(m_work.path());
    QVERIFY(m_launch->isValid());
}

void TestLanUpdate::init()
{
    // Clears settings so no URL, key or option set by an earlier test remains. The base URL and
    // the key are set again below.
    QSettings().clear();
    // Removes the cached installer and the update log, so updateLog() and the cache checks see
    // only what this test did.
    QDir(LanUpdateService::cacheDirectory()).removeRecursively();
    m_launch->reset();
    m_server = std::make_unique<UpdateTestServer>();
    m_elsewhere = std::make_unique<UpdateTestServer>();
    QVERIFY(m_server->listen());
    QVERIFY(m_elsewhere->listen());
    QSettings settings;
    // The service fetches latest.json and latest.json.sig by appending to this text as stored
    // (baseUrlIsUsedAsStored shows a trailing slash is kept).
    settings.setValue(LanUpdateService::baseUrlKey(), m_server->origin() + kBasePath);
    // The key in its base64 setting form. Unsigned tests remove it, and the "bad key" row
    // overwrites it with text that is no key.
    settings.setValue(LanUpdateService::publicKeyKey(), m_signer->publicKeyBase64());
}

void TestLanUpdate::cleanup()
{
    // The whole update log is printed only for a failed test, since most checks look for its
    // lines.
    if (QTest::currentTestFailed())
        qInfo().noquote() << "update.log:\n" << updateLog();
    // Dropped here so their connections close before the next init listens on new servers.
    m_server.reset();
    m_elsewhere.reset();
}

void TestLanUpdate::publish(UpdateTestServer &server, const QByteArray &document, const TestSigner &signer)
{
    // The signature is served as the raw 64 bytes. A later publish on the same server replaces
    // both files, which checkSkips uses to swap out the default manifest.
    server.serveBody(path(QStringLiteral("latest.json")), document);
    server.serveBody(path(QStringLiteral("latest.json.sig")), signer.sign(document));
}

void TestLanUpdate::serveStallingInstaller(const QByteArray &installer)
{
    // The server sends the status, headers and the first 5 body bytes, then nothing. The download
    // stays open until a stall time-out or the service's destruction ends it.
    UpdateTestServer::Response stalling{200, installer, {}};
    stalling.mode = UpdateTestServer::Mode::Stall;
    stalling.cutAfter = 5;
    m_server->serve(path(kInstaller), stalling);
}

std::unique_ptr<LanUpdateService> TestLanUpdate::makeService(const LanUpdateService::InstallerOptions &options)
{
    // The options are copied so a caller's launcherProgram is kept. Only an empty one is replaced
    // by the fake launcher, so every launch in these tests goes through the recording launcher.
    auto service = std::make_unique<LanUpdateService>();
    LanUpdateService::InstallerOptions withLauncher = options;
    if (withLauncher.launcherProgram.isEmpty())
        withLauncher.launcherProgram = m_launch->launcher();
    service->setInstallerOptions(withLauncher);
    return service;
}

void TestLanUpdate::checkOffersASignedNewerVersion_data()
{
    // Columns: whether both files come through a redirect, whether the signature file is base64
    // text, and how the server frames the bodies.
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<bool>("base64Signature");
    QTest::addColumn<int>("framing"); // UpdateTestServer::Framing of the manifest and its signature
    const int length = int(UpdateTestServer::Framing::Length);
    // Four rows: plain length framing; both files redirected to m_elsewhere with a base64
    // signature; chunked transfer encoding; a body ended by the server closing the connection.
    QTest::newRow("direct, raw signature") << false << false << length;
    QTest::newRow("manifest redirected to another server, base64 signature") << true << true << length;
    QTest::newRow("chunked") << false << false << int(UpdateTestServer::Framing::Chunked);
    QTest::newRow("ended by the server's close, base64 signature")
        << false << true << int(UpdateTestServer::Framing::Close);
}

void TestLanUpdate::checkOffersASignedNewerVersion()
{
    QFETCH(bool, redirected);
    QFETCH(bool, base64Signature);
    QFETCH(int, framing);
    QJsonObject extra;
    extra.insert(QStringLiteral("changelog"), QJsonArray{QStringLiteral("修复指尖升级超时"), QString(),
                                                         QStringLiteral("新增六面体标定")});
    // No size is named. The changelog holds an empty middle item, which the release notes leave
    // out, as the expected text below shows.
    const QByteArray document = manifestJson(QStringLiteral("5.9.0"), kInstaller, fakeInstaller(), -1, extra);
    // home is where both files are actually served. In the redirected row m_server only answers
    // with redirects.
    UpdateTestServer &home = redirected ? *m_elsewhere : *m_server;
    const QByteArray signature = m_signer->sign(document);
    const QList<QPair<QString, QByteArray>> files{
        {QStringLiteral("latest.json"), document},
        {QStringLiteral("latest.json.sig"), base64Signature ? signature.toBase64() + "\n" : signature}};
    for (const auto &file : files) {
        UpdateTestServer::Response framed{200, file.second, {}};
        framed.framing = UpdateTestServer::Framing(framing);
        home.serve(path(file.first), framed);
    }
    // latest.json is redirected with redirect()'s default status and the signature with 307, so
    // redirects of both kinds lead to the other origin.
    if (redirected)
        m_server->redirect(path(QStringLiteral("latest.json")), m_elsewhere->origin() + path(QStringLiteral("latest.json")));
    if (redirected)
        m_server->redirect(path(QStringLiteral("latest.json.sig")),
                           m_elsewhere->origin() + path(QStringLiteral("latest.json.sig")), 307);

    // The spies are made before start, so they count every signal of the check.
    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    QSignalSpy info(service.get(), &LanUpdateService::updateInfoChanged);
    QSignalSpy state(service.get(), &LanUpdateService::updateStateChanged);
    QElapsedTimer clock;
    clock.start();
    service->start();
    QVERIFY(available.wait(15000));
    // The check begins about 1000 ms after start(). 900 leaves room for timers that fire a little
    // early.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed()))); // the check waits 1000 ms
    QCOMPARE(available.count(), 1);
    // The first argument is the version. The second is the notes: each non-empty changelog item as
    // a bulleted line, joined by newlines.
    QCOMPARE(available.first().value(0).toString(), QStringLiteral("5.9.0"));
    QCOMPARE(available.first().value(1).toString(), QStringLiteral("• 修复指尖升级超时\n• 新增六面体标定"));
    // One info change and one state change: the offer is announced once, not once per field.
    QCOMPARE(info.count(), 1);
    QCOMPARE(state.count(), 1);
    QCOMPARE(service->remoteVersion(), QStringLiteral("5.9.0"));
    QCOMPARE(service->currentVersion(), QStringLiteral("5.8.2"));
    QCOMPARE(service->releaseNotes(), QStringLiteral("• 修复指尖升级超时\n• 新增六面体标定"));
    QCOMPARE(service->updateStatusText(), QStringLiteral("发现新版本，等待用户确认"));
    QVERIFY(!service->updateBusy());
    // The logged manifest URL is the stored base URL plus the file name, so in the redirected row
    // it still names m_server.
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Update check started, current version: 5.8.2, manifest: %1/latest.json")
                             .arg(m_server->origin() + kBasePath)));
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Update available: 5.8.2 -> 5.9.0")));
    // The log lines carry the local date and time with milliseconds.
    const QString first = updateLog().section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(QDateTime::fromString(first.section(QLatin1Char(' '), 0, 0), Qt::ISODateWithMs).isValid(),
             qPrintable(first));
    // Asked for the bytes as they are, without a content encoding.
    for (const UpdateTestServer::Request &request : home.requests())
        QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
    // Nothing was downloaded before the user said yes.
    QVERIFY(m_server->requestsFor(path(kInstaller)).isEmpty());
    QVERIFY(m_elsewhere->requestsFor(path(kInstaller)).isEmpty());
}

// A version from the server with a line break cannot add a line of its own
// (here a forged launch) to the update log; the log shows its first 64
// characters, the line break escaped.
void TestLanUpdate::aVersionWithALineBreakStaysOnItsLogLine()
{
    const QString forged = QStringLiteral("2026-01-01T00:00:00.000 [HTTP] Installer launched by user confirmation, "
                                          "quitting current process");
    // The full version is "5.9.0", a line break, then the forged text.
    const QString version = QStringLiteral("5.9.0\n") + forged;
    publish(*m_server, manifestJson(version, kInstaller, fakeInstaller(), -1), *m_signer);
    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    service->start();
    QVERIFY(available.wait(15000));
    // No log line starts with the forged text, so it stayed inside the "Update available" line.
    QVERIFY2(updateLogLinesStartingWith(QStringLiteral("[HTTP] Installer launched")).isEmpty(), qPrintable(updateLog()));
    // 64 characters are kept: "5.9.0" (5), the line break (1, written as the two characters \n),
    // and 58 of the forged text. cutMarker then notes the full length that was cut.
    QVERIFY2(updateLogHas(QStringLiteral("[HTTP] Update available: 5.8.2 -> 5.9.0\\n") + forged.left(58)
                          + cutMarker(version.size())),
             qPrintable(updateLog()));
}

void TestLanUpdate::checkSkips_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("expectedLines");
    // A field that breaks the manifest rules gives two lines: the rule's refusal, then the check
    // giving up.
    const QStringList incomplete{"[HTTP] Manifest fields are incomplete or unsafe",
                                 "[HTTP] No valid update manifest, skip update"};

    // Each row is a kind, which the test turns into a change to the default manifest, and the
    // log-line prefixes expected in order.
    QTest::newRow("not newer") << "same version"
                               << QStringList{"[HTTP] Remote version 5.8.2 is not newer, skip update"};
    QTest::newRow("older, more parts") << "older"
                                       << QStringList{"[HTTP] Remote version 5.8.1.99 is not newer, skip update"};
    // Only the prefix is fixed, since the network layer words its own error text.
    QTest::newRow("manifest missing") << "404" << QStringList{"[HTTP] Fetch latest.json failed: "};
    QTest::newRow("server error") << "500" << QStringList{"[HTTP] Fetch latest.json failed: "};
    QTest::newRow("not json") << "not json"
                              << QStringList{"[HTTP] Invalid latest.json: ",
                                             "[HTTP] No valid update manifest, skip update"};
    QTest::newRow("63 digits") << "short hash" << incomplete;
    QTest::newRow("installer is a path") << "path" << incomplete;
    QTest::newRow("installer holding two dots") << "two dots" << incomplete;
    // The manifest limit is 1048576 bytes (1 MiB); the row below pads the document with a 2 MiB
    // note.
    QTest::newRow("manifest too large") << "large"
                                        << QStringList{"[HTTP] Fetch latest.json failed: response larger than "
                                                       "1048576 bytes, skip update"};
    QTest::newRow("manifest cut short") << "cut" << QStringList{"[HTTP] Fetch latest.json failed: "};
    QTest::newRow("redirect to a file") << "file redirect"
                                        << QStringList{"[HTTP] Fetch latest.json failed: Unknown protocol"};
    QTest::newRow("silent arguments with a NUL") << "nul in arguments" << incomplete;
    QTest::newRow("installer named like a device") << "device" << incomplete;
    QTest::newRow("installer named like the update log") << "update log" << incomplete;
    QTest::newRow("key that is no key") << "bad key"
                                        << QStringList{"[HTTP] No valid update public key in setting "
                                                       "update/publicKey, skip update"};
    QTest::newRow("signature missing") << "no signature" << QStringList{"[HTTP] Fetch latest.json.sig failed: "};
    QTest::newRow("signed by another key") << "other key"
                                           << QStringList{"[HTTP] Signature of latest.json does not verify, skip "
                                                          "update"};
    QTest::newRow("altered after signing") << "altered"
                                           << QStringList{"[HTTP] Signature of latest.json does not verify, skip "
                                                          "update"};
    // The other server answers with an unsigned manifest, while the signature still comes from
    // m_server.
    QTest::newRow("redirect elsewhere to another manifest")
        << "redirect elsewhere" << QStringList{"[HTTP] Signature of latest.json does not verify, skip update"};
    QTest::newRow("manifest compressed, not asked for")
        << "gzip" << QStringList{"[HTTP] Fetch latest.json failed: unsupported content encoding: gzip, skip update"};
    QTest::newRow("signature in an unknown content encoding")
        << "encoded signature"
        << QStringList{"[HTTP] Fetch latest.json.sig failed: unsupported content encoding: x-velmarix, skip update"};
}

void TestLanUpdate::checkSkips()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, expectedLines);
    const QByteArray installer = fakeInstaller();
    // The default is a signed manifest that names the installer's size. Each kind below changes
    // one thing about it.
    QByteArray document = manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, installer.size());
    const QByteArray manifestPath = path(QStringLiteral("latest.json"));
    publish(*m_server, document, *m_signer);

    if (kind == QLatin1String("same version")) {
        // Publishing again on the same paths replaces the default document and its signature.
        publish(*m_server, manifestJson(QStringLiteral("5.8.2"), kInstaller, installer, -1), *m_signer);
    } else if (kind == QLatin1String("older")) {
        publish(*m_server, manifestJson(QStringLiteral("5.8.1.99"), kInstaller, installer, -1), *m_signer);
    } else if (kind == QLatin1String("404")) {
        m_server->remove(manifestPath);
    } else if (kind == QLatin1String("500")) {
        m_server->serve(manifestPath, UpdateTestServer::Response{500, document, {}});
    } else if (kind == QLatin1String("not json")) {
        // Truncated JSON, yet correctly signed, so the failure is the parse and not the signature.
        publish(*m_server, "{\"version\": \"5.9.0\",", *m_signer);
    } else if (kind == QLatin1String("short hash")) {
        // The 64-digit digest is cut to its first 63 digits. The document is signed after this
        // change, so only the field rule can refuse it.
        document.replace(sha256Hex(installer).toLatin1(), sha256Hex(installer).left(63).toLatin1());
        publish(*m_server, document, *m_signer);
    } else if (kind == QLatin1String("path")) {
        // The signature covers the "../" name, so the refusal comes from the installer-name rule.
        publish(*m_server, manifestJson(QStringLiteral("5.9.0"), QStringLiteral("../") + kInstaller, installer, -1),
                *m_signer);
    } else if (kind == QLatin1String("two dots")) {
        publish(*m_server, manifestJson(QStringLiteral("5.9.0"), QStringLiteral("Setup..exe"), installer, -1),
                *m_signer);
    } else if (kind == QLatin1String("large")) {
        QJsonObject padding;
        // 2 << 20 is 2097152 characters, twice the 1048576-byte limit.
        padding.insert(QStringLiteral("notes"), QString(2 << 20, QLatin1Char('x')));
        publish(*m_server, manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1, padding), *m_signer);
    } else if (kind == QLatin1String("cut")) {
        UpdateTestServer::Response cut{200, document, {}};
        cut.mode = UpdateTestServer::Mode::CutShort;
        // Half the document is sent, then the connection ends before the announced length.
        cut.cutAfter = document.size() / 2;
        m_server->serve(manifestPath, cut);
    } else if (kind == QLatin1String("file redirect")) {
        m_server->redirect(manifestPath, QStringLiteral("file:///etc/hostname"));
    } else if (kind == QLatin1String("nul in arguments")) {
        QJsonObject arguments;
        // A NUL inside the silent arguments. JSON can carry it, so only the manifest rule stops
        // it.
        arguments.insert(QStringLiteral("silentArgs"), QStringLiteral("/VERYSILENT /LOG=x") + QChar(0)
                                                           + QStringLiteral(" /DIR=elsewhere"));
        publish(*m_server, manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1, arguments), *m_signer);
    } else if (kind == QLatin1String("device")) {
        // A name that begins with a console device name and has a blank before the extension.
        publish(*m_server, manifestJson(QStringLiteral("5.9.0"), QStringLiteral("CONOUT$ .exe"), installer, -1),
                *m_signer);
    } else if (kind == QLatin1String("update log")) {
        // Differs from the update log's name only in the case of its letters.
        publish(*m_server, manifestJson(QStringLiteral("5.9.0"), QStringLiteral("Update.log"), installer, -1),
                *m_signer);
    } else if (kind == QLatin1String("bad key")) {
        // The key setting holds text that decodes to no public key, so the check stops before
        // fetching anything.
        QSettings().setValue(LanUpdateService::publicKeyKey(), QStringLiteral("not a key"));
    } else if (kind == QLatin1String("no signature")) {
        m_server->remove(path(QStringLiteral("latest.json.sig")));
    } else if (kind == QLatin1String("other key")) {
        // A fresh key pair, so its signature cannot verify against m_signer's public key.
        TestSigner other;
        publish(*m_server, document, other);
    } else if (kind == QLatin1String("altered")) {
        // The served document differs in one digit of the version from the one signed; the
        // signature file stays the one published above.
        m_server->serveBody(manifestPath, QByteArray(document).replace("5.9.0", "5.9.1"));
    } else if (kind == QLatin1String("redirect elsewhere")) {
        m_server->redirect(manifestPath, m_elsewhere->origin() + QString::fromUtf8(manifestPath));
        // The redirect target serves other content; the signature of the original document,
        // fetched from m_server, does not verify it.
        m_elsewhere->serveBody(manifestPath,
                               manifestJson(QStringLiteral("5.9.0"), kInstaller, QByteArray("evil"), -1));
    } else if (kind == QLatin1String("gzip")) {
        // The header claims gzip though the body is plain and the request asked for identity. The
        // check refuses the encoding instead of decoding it.
        m_server->serve(manifestPath, UpdateTestServer::Response{200, document, {{"Content-Encoding", "gzip"}}});
    } else if (kind == QLatin1String("encoded signature")) {
        // The body is a valid signature; only the unknown encoding in the header refuses it.
        m_server->serve(path(QStringLiteral("latest.json.sig")),
                        UpdateTestServer::Response{200, m_signer->sign(document), {{"Content-Encoding", "x-velmarix"}}});
    } else {
        QFAIL("unknown case");
    }

    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    QSignalSpy info(service.get(), &LanUpdateService::updateInfoChanged);
    QSignalSpy state(service.get(), &LanUpdateService::updateStateChanged);
    service->start();
    // Waits for each expected line in turn. The prefixes leave room for error wording that the
    // network layer adds.
    for (const QString &line : expectedLines)
        QTRY_VERIFY_WITH_TIMEOUT(!updateLogLinesStartingWith(line).isEmpty(), 15000);
    // Whatever the cause, the check's last line ends with ", skip update".
    const QString last = updateLog().trimmed().section(QLatin1Char('\n'), -1);
    QVERIFY2(last.endsWith(QStringLiteral(", skip update")), qPrintable(last));
    // The user sees nothing of it.
    QTest::qWait(200);
    QCOMPARE(available.count(), 0);
    QCOMPARE(info.count(), 0);
    QCOMPARE(state.count(), 0);
    QVERIFY(service->remoteVersion().isEmpty());
    QVERIFY(service->updateStatusText().isEmpty());
    // Nothing was offered, so accepting finds nothing to accept.
    QVERIFY(!service->acceptUpdate());
}

// The signature file in the forms the usual tools write, and files that are
// no signature: what the check does with each, and what its log says.
void TestLanUpdate::signatureFileForms_data()
{
    QTest::addColumn<QByteArray>("file");
    // An expected line names the log line of a refusal; rows that expect an offer leave it empty.
    QTest::addColumn<QString>("expectedLine"); // empty: the update is offered

    const QByteArray document = signatureFormsDocument();
    const QByteArray signature = m_signer->sign(document);
    const QString undecodable = QStringLiteral("[HTTP] Signature of latest.json cannot be decoded: %1, skip update");
    // Exactly 64 raw bytes are taken as the signature as they are.
    QTest::newRow("raw 64 bytes") << signature << QString();
    QTest::newRow("base64 on one line") << signature.toBase64() << QString();
    QTest::newRow("base64 with a trailing newline") << signature.toBase64() + '\n' << QString();
    // Wrapped at 64 and at 76, with LF or CRLF, and with or without the final line break: line
    // breaks are removed before decoding.
    QTest::newRow("wrapped at 64 (openssl base64)") << wrappedBase64(signature, 64, "\n") << QString();
    QTest::newRow("wrapped at 76 (base64)") << wrappedBase64(signature, 76, "\n") << QString();
    QTest::newRow("wrapped at 76, CRLF") << wrappedBase64(signature, 76, "\r\n") << QString();
    QTest::newRow("wrapped at 64, CRLF, no newline at the end")
        << wrappedBase64(signature, 64, "\r\n").chopped(2) << QString();
    // "!" at index 10 is outside the base64 alphabet, so the text is neither 64 raw bytes nor
    // base64.
    QTest::newRow("invalid base64") << wrappedBase64(signature, 64, "\n").replace(10, 1, "!")
                                    << undecodable.arg(QStringLiteral("neither 64 bytes nor base64 text"));
    // 63 raw bytes: one short of raw, and not base64 text either.
    QTest::newRow("raw bytes, one short") << signature.left(63)
                                          << undecodable.arg(QStringLiteral("neither 64 bytes nor base64 text"));
    QTest::newRow("empty file") << QByteArray()
                                << undecodable.arg(QStringLiteral("neither 64 bytes nor base64 text"));
    // 63 bytes encode to 84 base64 characters. They decode to 63 bytes, which the log line names.
    QTest::newRow("base64 of the wrong length")
        << wrappedBase64(signature.left(63), 64, "\n")
        << undecodable.arg(QStringLiteral("base64 text of 63 bytes, not 64"));
    // Well-formed base64 of a 64-byte signature made by a fresh key: decoding succeeds, and
    // verification fails.
    QTest::newRow("valid encoding of a wrong signature")
        << wrappedBase64(TestSigner().sign(document), 76, "\n")
        << QStringLiteral("[HTTP] Signature of latest.json does not verify, skip update");
}

void TestLanUpdate::signatureFileForms()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expectedLine);
    const QByteArray document = signatureFormsDocument();
    // Ed25519 signatures are 64 bytes, the size the raw rows rely on.
    QCOMPARE(m_signer->sign(document).size(), 64);
    // The wrapped rows are checked to really span more than one line; an 88-character text does at
    // widths 64 and 76.
    if (QByteArray(QTest::currentDataTag()).startsWith("wrapped"))
        QVERIFY(file.trimmed().contains('\n')); // more than one line
    m_server->serveBody(path(QStringLiteral("latest.json")), document);
    m_server->serveBody(path(QStringLiteral("latest.json.sig")), file);

    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    service->start();
    // The three line starts that can end a check: an offer, a signature problem, or a fetch
    // failure. Waiting for any of them ends the wait early whichever way the row goes.
    const QStringList ends{QStringLiteral("[HTTP] Update available: "), QStringLiteral("[HTTP] Signature of "),
                           QStringLiteral("[HTTP] Fetch latest.json")};
    const auto ended = [&] {
        return std::any_of(ends.cbegin(), ends.cend(),
                           [](const QString &end) { return !updateLogLinesStartingWith(end).isEmpty(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(ended(), 15000);
    if (expectedLine.isEmpty()) {
        QVERIFY2(updateLogHas(QStringLiteral("[HTTP] Update available: 5.8.2 -> 5.9.0")), qPrintable(updateLog()));
        QTRY_COMPARE_WITH_TIMEOUT(available.count(), 1, 5000);
        QCOMPARE(service->remoteVersion(), QStringLiteral("5.9.0"));
    } else {
        QVERIFY2(updateLogHas(expectedLine), qPrintable(updateLog()));
        // Exactly one "Signature of" line: a decoding failure and a verification failure are never
        // both logged.
        QCOMPARE(updateLogLinesStartingWith(QStringLiteral("[HTTP] Signature of ")).size(), 1);
        QTest::qWait(200);
        QCOMPARE(available.count(), 0);
    }
}

void TestLanUpdate::checkGivesUpAfterFiveSeconds()
{
    // The server takes the request and never answers.
    UpdateTestServer::Response silent;
    silent.mode = UpdateTestServer::Mode::Silent;
    m_server->serve(path(QStringLiteral("latest.json")), silent);
    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    QElapsedTimer clock;
    clock.start();
    service->start();
    // The 5000 ms count from the request, which goes out about 1000 ms after start(), so the line
    // comes near 6000 ms.
    const QString line = QStringLiteral("[HTTP] Fetch latest.json failed: timeout after 5000 ms, skip update");
    QTRY_VERIFY_WITH_TIMEOUT(updateLogHas(line), 30000);
    // 1000 ms wait + 5000 ms, on timers that may fire up to 5 % early
    QVERIFY2(clock.elapsed() >= 5650, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(available.count(), 0);
}

void TestLanUpdate::headersWithoutEndAreGivenUpAtTheirBound_data()
{
    // The file whose request gets the endless header.
    QTest::addColumn<QString>("file"); // what the server answers that way
    QTest::addColumn<int>("mode");     // UpdateTestServer::Mode
    QTest::addColumn<QString>("expectedLine");
    QTest::addColumn<int>("boundMs"); // the exchange ends at most this long after the request came

    const QString manifestFailed = QStringLiteral("[HTTP] Fetch latest.json failed: %1, skip update");
    const QString tooManyLines = QStringLiteral("response header of more than 100 lines");
    const QString tooLarge = QStringLiteral("response header larger than 65536 bytes");
    const int flood = int(UpdateTestServer::Mode::HeaderFlood);
    const int endlessLine = int(UpdateTestServer::Mode::EndlessHeaderLine);
    // Refused at the 101st line, well before the 5000 ms time-out, hence a bound of 2000 ms.
    QTest::newRow("manifest, header lines without end")
        << "latest.json" << flood << manifestFailed.arg(tooManyLines) << 2000;
    // One header line that never ends is refused once the header passes 65536 bytes.
    QTest::newRow("manifest, one endless header line")
        << "latest.json" << endlessLine << manifestFailed.arg(tooLarge) << 2000;
    // This row's trickle stays under both size bounds, so only the 5000 ms time-out ends it.
    QTest::newRow("manifest, a header line every 200 ms")
        << "latest.json" << int(UpdateTestServer::Mode::HeaderTrickle)
        << manifestFailed.arg(QStringLiteral("timeout after 5000 ms")) << 5000;
    QTest::newRow("signature, header lines without end")
        << "latest.json.sig" << flood
        << QStringLiteral("[HTTP] Fetch latest.json.sig failed: %1, skip update").arg(tooManyLines) << 2000;
    // The installer download keeps the same header bounds as the check's two fetches.
    QTest::newRow("installer, header lines without end")
        << kInstaller << flood << QStringLiteral("[HTTP] Download installer failed: %1").arg(tooManyLines) << 2000;
    QTest::newRow("installer, one endless header line")
        << kInstaller << endlessLine << QStringLiteral("[HTTP] Download installer failed: %1").arg(tooLarge) << 2000;
}

// A server that answers "200 OK" and then header lines without end, or one
// header line without end: the exchange gives up at its bound with its log
// line, closes the connection then (the server sees it), and from then on
// neither reads, nor spends the processor, nor grows the process.
void TestLanUpdate::headersWithoutEndAreGivenUpAtTheirBound()
{
    QFETCH(QString, file);
    QFETCH(int, mode);
    QFETCH(QString, expectedLine);
    QFETCH(int, boundMs);
    const QByteArray installer = fakeInstaller();
    const QByteArray document = manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1);
    publish(*m_server, document, *m_signer);
    m_server->serveBody(path(kInstaller), installer);
    // The body is empty; the mode decides what the server sends in its place.
    UpdateTestServer::Response endless{200, QByteArray(), {}};
    endless.mode = UpdateTestServer::Mode(mode);
    // A header line every 200 ms gives 25 lines in 5000 ms, under the 100-line bound, so the
    // time-out ends that row.
    endless.trickleMs = 200;
    m_server->serve(path(file), endless);

    auto service = makeService();
    const qint64 residentBefore = residentBytes();
    // The installer rows skip the check: the signed offer goes in directly and is accepted, so the
    // installer request is the one that floods.
    if (file == kInstaller) {
        service->offerUpdate(signedOffer(document, *m_signer));
        QVERIFY(service->acceptUpdate());
    } else {
        service->start();
    }
    QTRY_VERIFY_WITH_TIMEOUT(updateLogHas(expectedLine), 30000);
    const QList<UpdateTestServer::Request> answered = m_server->requestsFor(path(file));
    // One request only: the exchange is not retried.
    QCOMPARE(answered.size(), 1);
    // The connection is closed by the program, at the bound.
    const auto closedAt = [&] { return m_server->requestsFor(path(file)).first().clientClosedAtMs; };
    QTRY_VERIFY_WITH_TIMEOUT(closedAt() >= 0, 5000);
    // Measured from the request's arrival, so the check's 1000 ms start delay does not count.
    const qint64 endedAfter = closedAt() - answered.first().atMs;
    QVERIFY2(endedAfter <= boundMs + 1500, qPrintable(QStringLiteral("closed %1 ms after the request").arg(endedAfter)));
    if (UpdateTestServer::Mode(mode) == UpdateTestServer::Mode::HeaderTrickle) // kept until the whole time-out
        QVERIFY2(endedAfter >= boundMs * 9 / 10 - 100,
                 qPrintable(QStringLiteral("closed %1 ms after the request").arg(endedAfter)));

    // Nothing more is read, and the process is idle and does not grow.
    const qint64 sentAtClose = m_server->endlessBytesSent();
    const qint64 processorBefore = processorMs();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(3000);
    const qint64 processorUsed = processorMs() - processorBefore;
    const qint64 residentGrowth = residentBytes() - residentBefore;
    qInfo("the server sent %lld KiB; %lld ms of processor in the %lld ms after the close; resident memory grew by "
          "%lld KiB",
          m_server->endlessBytesSent() >> 10, processorUsed, clock.elapsed(), residentGrowth >> 10);
    QCOMPARE(m_server->endlessBytesSent(), sentAtClose);
    // Under 16 MiB sent in all: the bounds stopped the reading early.
    QVERIFY(m_server->endlessBytesSent() < qint64(16) << 20);
#ifdef Q_OS_LINUX
    // Under a quarter of the processor over the wait: no loop keeps running on the closed
    // exchange.
    QVERIFY2(processorUsed < clock.elapsed() / 4, qPrintable(QString::number(processorUsed)));
    QVERIFY2(residentGrowth < qint64(32) << 20,
             qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(residentGrowth >> 10)));
#endif
    // A failed installer download leaves no file under the installer's name, since init emptied
    // the cache.
    if (file == kInstaller) {
        QTRY_COMPARE_WITH_TIMEOUT(service->updateStatusText(), kPrepareFailed, 5000);
        QVERIFY(!QFile::exists(cachedInstaller()));
    }
}

void TestLanUpdate::httpsBaseUrl_data()
{
    QTest::addColumn<QString>("kind");
    // The column gives the start of the check's last log line; it is empty when the update is
    // offered.
    QTest::addColumn<QString>("expectedLine"); // the start of the check's last line; empty: offered

    // The test's certificate is added to the default trust, so the handshake succeeds.
    QTest::newRow("served over TLS") << "trusted" << QString();
    // A redirect from https to plain http is refused, even though the plain server holds a valid
    // signed manifest.
    QTest::newRow("redirected from https to http")
        << "to plain" << QStringLiteral("[HTTP] Fetch latest.json failed: Insecure redirect, skip update");
    // Only the prefix is fixed; the TLS library words the handshake error.
    QTest::newRow("a certificate nothing vouches for")
        << "untrusted" << QStringLiteral("[HTTP] Fetch latest.json failed: ");
    QTest::newRow("header lines without end over TLS")
        << "flood"
        << QStringLiteral("[HTTP] Fetch latest.json failed: response header of more than 100 lines, skip update");
}

// An https base URL is fetched over TLS, with the system's trust (here the
// test's own certificate added to it), and bounded as a plain one is.
void TestLanUpdate::httpsBaseUrl()
{
#if !QT_CONFIG(ssl)
    QSKIP("this Qt has no TLS");
#else
    // Qt was built with TLS, but no TLS back end could be loaded at run time.
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS library");
    QFETCH(QString, kind);
    QFETCH(QString, expectedLine);
    const UpdateTest::LoopbackCertificate made = makeLoopbackCertificate();
    const QSslCertificate certificate(made.certificatePem, QSsl::Pem);
    // Read as an elliptic-curve key in PEM form.
    const QSslKey key(made.keyPem, QSsl::Ec, QSsl::Pem);
    QVERIFY(!certificate.isNull());
    QVERIFY(!key.isNull());
    UpdateTestServer tls;
    QVERIFY(tls.listenTls(certificate, key));
    // The default configuration is process-wide. The guard restores it on every way out of this
    // function, failed checks included, so later tests see the system's trust unchanged.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(original); });
    if (kind != QLatin1String("untrusted")) {
        QSslConfiguration trusting = original;
        // Trust in the test's certificate is added to the system's own, not put in its place.
        trusting.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    QSettings().setValue(LanUpdateService::baseUrlKey(), tls.origin() + kBasePath);
    const QByteArray document = manifestJson(QStringLiteral("5.9.0"), kInstaller, fakeInstaller(), -1);
    const QByteArray manifestPath = path(QStringLiteral("latest.json"));
    publish(tls, document, *m_signer);
    // m_server serves the same files, so the "to plain" row would find a valid manifest there; the
    // test then checks that no request reached it.
    publish(*m_server, document, *m_signer);
    if (kind == QLatin1String("to plain"))
        tls.redirect(manifestPath, m_server->origin() + QString::fromUtf8(manifestPath));
    if (kind == QLatin1String("flood")) {
        UpdateTestServer::Response flood;
        flood.mode = UpdateTestServer::Mode::HeaderFlood;
        tls.serve(manifestPath, flood);
    }

    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    service->start();
    if (expectedLine.isEmpty()) {
        QVERIFY(available.wait(15000));
        // One fetch of each file over TLS.
        QCOMPARE(tls.requestsFor(manifestPath).size(), 1);
        QCOMPARE(tls.requestsFor(path(QStringLiteral("latest.json.sig"))).size(), 1);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!updateLogLinesStartingWith(expectedLine).isEmpty(), 15000);
    QTest::qWait(200);
    QCOMPARE(available.count(), 0);
    // No row reached the plain server: the insecure redirect was not followed.
    QVERIFY(m_server->requests().isEmpty()); // never the plain server
    if (kind == QLatin1String("untrusted"))
        QVERIFY(tls.requests().isEmpty()); // the handshake failed: no request went out
    if (kind == QLatin1String("flood"))
        QTRY_VERIFY_WITH_TIMEOUT(tls.requestsFor(manifestPath).value(0).clientClosedAtMs >= 0, 5000);
#endif
}

void TestLanUpdate::baseUrlIsUsedAsStored()
{
    // The base URL with a trailing slash.
    QSettings().setValue(LanUpdateService::baseUrlKey(), m_server->origin() + kBasePath + QLatin1Char('/'));
    auto service = makeService();
    service->start();
    QTRY_VERIFY_WITH_TIMEOUT(!updateLogLinesStartingWith(QStringLiteral("[HTTP] Fetch latest.json failed")).isEmpty(),
                             15000);
    QCOMPARE(m_server->requests().size(), 1);
    // "/latest.json" is appended to the stored text as it stands, giving a double slash that the
    // server does not serve. It is the only request: the signature is not fetched after the
    // failure.
    QCOMPARE(m_server->requests().first().path, QByteArray("/updates/d9udiv//latest.json"));
    QCOMPARE(m_server->requests().first().method, QByteArray("GET"));
}

void TestLanUpdate::startTwiceChecksOnce()
{
    // A manifest with the current version, so the check ends with "not newer" and offers nothing.
    publish(*m_server, manifestJson(QStringLiteral("5.8.2"), kInstaller, fakeInstaller(), -1), *m_signer);
    auto service = makeService();
    service->start();
    // The second start adds neither a request nor a log line.
    service->start();
    QTRY_VERIFY_WITH_TIMEOUT(updateLogHas(QStringLiteral("[HTTP] Remote version 5.8.2 is not newer, skip update")),
                             15000);
    // 1500 ms more: long enough for a second check, which waits 1000 ms, to have shown up.
    QTest::qWait(1500);
    QCOMPARE(m_server->requestsFor(path(QStringLiteral("latest.json"))).size(), 1);
    QCOMPARE(updateLogLinesStartingWith(QStringLiteral("[HTTP] Update check started")).size(), 1);
}

void TestLanUpdate::acceptAndDeclineBeforeAnyOffer()
{
    auto service = makeService();
    QSignalSpy state(service.get(), &LanUpdateService::updateStateChanged);
    // With no offer pending, accept returns false, and decline changes no state, text or log.
    QVERIFY(!service->acceptUpdate());
    service->declineUpdate();
    QCOMPARE(state.count(), 0);
    QVERIFY(!service->updateBusy());
    QVERIFY(service->updateStatusText().isEmpty());
    QVERIFY(updateLog().isEmpty());
}

void TestLanUpdate::acceptedUpdateIsVerifiedCachedAndLaunched_data()
{
    QTest::addColumn<bool>("signedManifest");
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<QString>("silentArgs");
    // The installer's expected arguments, before the two the program adds.
    QTest::addColumn<QStringList>("expectedArgs"); // before the two the program adds
    QTest::addColumn<int>("framing");              // UpdateTestServer::Framing of the installer

    const int length = int(UpdateTestServer::Framing::Length);
    // A log path in a folder whose name holds a blank. The quotes in the silent arguments keep it
    // one argument, with the quotes themselves removed.
    const QString logPath = m_work.filePath(QStringLiteral("a b/setup.log"));
    QTest::newRow("quoted path with a blank")
        << true << false << QStringLiteral("/VERYSILENT \"/LOG=%1\"").arg(logPath)
        << QStringList{QStringLiteral("/VERYSILENT"), QStringLiteral("/LOG=") + logPath} << length;
    // No publisher's key and a server holding only the manifest and the installer.
    const QStringList defaultArgs{QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                  QStringLiteral("/NORESTART")};
    // A null silentArgs leaves the member out, so the three default arguments apply.
    QTest::newRow("unsigned, default settings") << false << false << QString() << defaultArgs << length;
    QTest::newRow("installer chunked") << true << false << QString() << defaultArgs
                                       << int(UpdateTestServer::Framing::Chunked);
    QTest::newRow("unsigned, installer ended by the server's close")
        << false << false << QString() << defaultArgs << int(UpdateTestServer::Framing::Close);
    // Every character with a meaning to a shell reaches the installer as it is, and runs nothing.
    const QString pwned = m_work.filePath(QStringLiteral("pwned"));
    // Each item holds something a shell would expand, substitute, glob or redirect. Each arrives
    // unchanged only if no shell parses the arguments.
    const QStringList hostile{QStringLiteral("$(touch %1)").arg(pwned),
                              QStringLiteral("`touch %1`").arg(pwned),
                              QStringLiteral(";touch${IFS}%1;").arg(pwned),
                              QStringLiteral("&&"),
                              QStringLiteral("|"),
                              QStringLiteral("'"),
                              QStringLiteral("\\"),
                              QStringLiteral("*"),
                              QStringLiteral("~"),
                              QStringLiteral("$HOME"),
                              QString::fromUtf8("\u2019;x"),
                              QStringLiteral("a>%1").arg(pwned)};
    // Each item is quoted and followed by a blank, so the text splits into exactly the items of
    // the list.
    QString text;
    for (const QString &argument : hostile)
        text += QLatin1Char('"') + argument + QStringLiteral("\" ");
    QTest::newRow("shell characters, installer redirected to another server")
        << true << true << text << hostile << length;
    QTest::newRow("unsigned, shell characters, installer redirected") << false << true << text << hostile << length;
}

void TestLanUpdate::acceptedUpdateIsVerifiedCachedAndLaunched()
{
    QFETCH(bool, signedManifest);
    QFETCH(bool, redirected);
    QFETCH(QString, silentArgs);
    QFETCH(QStringList, expectedArgs);
    QFETCH(int, framing);
    const QByteArray installer = fakeInstaller();
    QJsonObject extra;
    if (!silentArgs.isNull())
        extra.insert(QStringLiteral("silentArgs"), silentArgs);
    // The signed rows name the installer's size; the unsigned ones leave it out.
    const QByteArray document =
        manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, signedManifest ? installer.size() : -1, extra);
    if (signedManifest) {
        publish(*m_server, document, *m_signer);
    } else {
        // Without the key setting the check fetches no signature file, as the request counts below
        // show.
        QSettings().remove(LanUpdateService::publicKeyKey());
        m_server->serveBody(path(QStringLiteral("latest.json")), document);
    }
    if (redirected) {
        // The installer path redirects to /mirror/ on the other server, which serves the real
        // bytes.
        m_server->redirect(path(kInstaller), m_elsewhere->origin() + QStringLiteral("/mirror/") + kInstaller);
        m_elsewhere->serveBody("/mirror/" + kInstaller.toUtf8(), installer);
    } else {
        UpdateTestServer::Response framed{200, installer, {}};
        framed.framing = UpdateTestServer::Framing(framing);
        m_server->serve(path(kInstaller), framed);
    }
    // An earlier file of that name that does not match is replaced.
    QVERIFY(QDir().mkpath(LanUpdateService::cacheDirectory()));
    QVERIFY(writeFile(cachedInstaller(), "stale"));

    auto service = makeService();
    QSignalSpy available(service.get(), &LanUpdateService::updateAvailable);
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
    service->start();
    QVERIFY(available.wait(15000));

    // Made after the offer, so it counts only what accept changes.
    QSignalSpy state(service.get(), &LanUpdateService::updateStateChanged);
    bool accepted = false;
    bool busyAtOnce = false;
    QString textAtOnce;
    // accept runs inside the loop. The service verifies, caches and launches, then asks the
    // application to quit, which ends exec with code 0.
    const int exitCode = runUntilQuit(
        [&] {
            accepted = service->acceptUpdate();
            busyAtOnce = service->updateBusy();
            textAtOnce = service->updateStatusText();
        },
        30000);
    QCOMPARE(exitCode, 0); // the program was asked to quit
    QVERIFY(accepted);
    // Busy, with the preparing text, right after accept returns: the download goes on after the
    // call.
    QVERIFY(busyAtOnce);
    QCOMPARE(textAtOnce, QStringLiteral("正在准备上位机更新..."));
    // One state change: the service becoming busy.
    QCOMPARE(state.count(), 1);
    QCOMPARE(failed.count(), 0);
    QVERIFY(service->updateBusy()); // stays busy until the program has quit

    // Downloaded once, verified and kept in the cache.
    QCOMPARE((redirected ? *m_elsewhere : *m_server).requests().size(), redirected ? 1 : signedManifest ? 3 : 2);
    QCOMPARE(m_server->requestsFor(path(QStringLiteral("latest.json.sig"))).size(), signedManifest ? 1 : 0);
    QCOMPARE(readFile(cachedInstaller()), installer);
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Update available: 5.8.2 -> 5.9.0")));
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] User accepted update to version 5.9.0")));
    // The logged URL is the one under the base path, even when the bytes came through a redirect.
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Downloading installer: %1").arg(m_server->origin() + QString::fromUtf8(path(kInstaller)))));
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Installer cached and verified: %1").arg(cachedInstaller())));
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Installer launched by user confirmation, quitting current process")));

    // The launcher got the platform's shell arguments; the installer ran with
    // exactly its arguments, then the application was started again.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(appStartedFile()), 10000);
    const QStringList launcherArgs = m_launch->launcherArgs();
    // Argument 0 is "-c"; arguments 3 and 4 are the cached installer and this test program, which
    // the launcher replaces by the fake application.
    QCOMPARE(launcherArgs.value(0), QStringLiteral("-c"));
    QCOMPARE(launcherArgs.value(3), cachedInstaller());
    QCOMPARE(launcherArgs.value(4), QCoreApplication::applicationFilePath());
    // After the manifest's arguments the program adds /FORCECLOSEAPPLICATIONS and /DIR with the
    // running application's folder.
    const QStringList expected = expectedArgs
                               + QStringList{QStringLiteral("/FORCECLOSEAPPLICATIONS"),
                                             QStringLiteral("/DIR=") + QCoreApplication::applicationDirPath()};
    QCOMPARE(m_launch->installerArgs(), expected);
    // No "pwned" file: no hostile argument was run by a shell.
    QVERIFY(!QFile::exists(m_work.filePath(QStringLiteral("pwned"))));
    // The log shows the installer and its arguments joined by blanks.
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Launching installer through sh: %1 %2")
                             .arg(cachedInstaller(), expected.join(QLatin1Char(' ')))));
}

void TestLanUpdate::cachedInstallerIsUsedWithoutNetwork()
{
    // A cached copy is used when its digest matches; with no size named, its size does not matter.
    const QByteArray installer = fakeInstaller();
    // No size is named, so only the digest decides whether the cached copy is used.
    const UpdateManifest offer =
        signedOffer(manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1), *m_signer);
    QVERIFY(QDir().mkpath(LanUpdateService::cacheDirectory()));
    QVERIFY(writeFile(cachedInstaller(), installer));
    // With m_server gone, any download attempt would fail.
    m_server.reset(); // nothing answers any more

    auto service = makeService();
    service->offerUpdate(offer);
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
    // accept runs inside the loop, which the service quits after the launch.
    const int exitCode = runUntilQuit([&] { service->acceptUpdate(); }, 30000);
    QCOMPARE(exitCode, 0);
    QCOMPARE(failed.count(), 0);
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Use cached installer: %1").arg(cachedInstaller())));
    // The cached copy was used: no download was started.
    QVERIFY(updateLogLinesStartingWith(QStringLiteral("[HTTP] Downloading installer")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(appStartedFile()), 10000);
}

void TestLanUpdate::installerRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedLine"); // a prefix
    // Whether the "earlier" bytes under the cached name survive the refusal.
    QTest::addColumn<bool>("earlierCacheKept");

    // A failed download leaves the earlier file untouched; only a digest mismatch after saving
    // removes the file.
    QTest::newRow("missing") << "404" << "[HTTP] Download installer failed: " << true;
    QTest::newRow("wrong hash") << "wrong hash" << "[HTTP] Installer SHA256 mismatch" << false;
    QTest::newRow("cut short") << "cut" << "[HTTP] Download installer failed: " << true;
    // Half the body, then silence, with stallTimeoutMs set to 700.
    QTest::newRow("stops sending") << "stall" << "[HTTP] Download installer failed: no data for 700 ms" << true;
    // One byte, then silence. The whole-download time-out of 1500 ms is far below the default
    // stall wait of a minute, so it ends first.
    QTest::newRow("slower than the whole time")
        << "slow" << "[HTTP] Download installer failed: timeout after 1500 ms" << true;
    // Both size rows pass the digest rule only if their size is checked first.
    QTest::newRow("longer than the named size") << "longer" << "[HTTP] Installer size mismatch after download"
                                                << true;
    QTest::newRow("shorter than the named size") << "shorter" << "[HTTP] Installer size mismatch after download"
                                                 << true;
    // A length of 1 TiB is announced in the header and refused there against the default limit of
    // 1073741824 bytes (1 GiB).
    QTest::newRow("announced above the limit")
        << "announced" << "[HTTP] Download installer failed: response larger than 1073741824 bytes" << true;
    // maxInstallerBytes of 4 << 20 is 4194304 bytes; an endless body is cut there.
    QTest::newRow("streamed above the limit")
        << "endless" << "[HTTP] Download installer failed: response larger than 4194304 bytes" << true;
    // A named size of 2 << 30, which is 2147483648, is refused before any download.
    QTest::newRow("named size above the limit")
        << "named huge"
        << "[HTTP] Download installer failed: installer of 2147483648 bytes is above the limit of 1073741824 bytes"
        << true;
    QTest::newRow("redirect elsewhere to other bytes") << "redirect elsewhere" << "[HTTP] Installer SHA256 mismatch"
                                                       << false;
    QTest::newRow("redirect to a file")
        << "file redirect" << "[HTTP] Download installer failed: Unknown protocol" << true;
    // Refused as soon as the header says so, not after the minute without data.
    QTest::newRow("in an encoding nothing expands")
        << "encoded" << "[HTTP] Download installer failed: unsupported content encoding: x-velmarix" << true;
    QTest::newRow("compressed, not asked for")
        << "gzip" << "[HTTP] Download installer failed: unsupported content encoding: gzip" << true;
}

void TestLanUpdate::installerRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedLine);
    QFETCH(bool, earlierCacheKept);
    const QByteArray installer = fakeInstaller();
    const QByteArray installerPath = path(kInstaller);
    // By default the manifest names the true size of the installer.
    qint64 namedSize = installer.size();
    LanUpdateService::InstallerOptions options;
    UpdateTestServer::Response response{200, installer, {}};

    if (kind == QLatin1String("404")) {
        response.status = 404;
    } else if (kind == QLatin1String("wrong hash")) {
        // "printf" becomes "PRINTF": the same size, other bytes, so only the digest catches it.
        response.body = QByteArray(installer).replace("printf", "PRINTF");
    } else if (kind == QLatin1String("cut")) {
        response.mode = UpdateTestServer::Mode::CutShort;
        response.cutAfter = installer.size() / 2;
    } else if (kind == QLatin1String("stall")) {
        response.mode = UpdateTestServer::Mode::Stall;
        response.cutAfter = installer.size() / 2;
        options.stallTimeoutMs = 700;
    } else if (kind == QLatin1String("slow")) {
        response.mode = UpdateTestServer::Mode::Stall;
        response.cutAfter = 1;
        options.downloadTimeoutMs = 1500;
    } else if (kind == QLatin1String("longer")) {
        response.body = installer + "\necho more\n";
    } else if (kind == QLatin1String("shorter")) {
        // The manifest names 10 bytes more than the body holds.
        namedSize = installer.size() + 10;
    } else if (kind == QLatin1String("announced")) {
        // No size is named, so only the header's length and the byte limit decide.
        namedSize = -1;
        response.mode = UpdateTestServer::Mode::AnnounceHuge;
        response.announcedLength = qint64(1) << 40;
    } else if (kind == QLatin1String("endless")) {
        namedSize = -1;
        response.mode = UpdateTestServer::Mode::Endless;
        options.maxInstallerBytes = 4 << 20;
    } else if (kind == QLatin1String("named huge")) {
        namedSize = qint64(2) << 30;
    } else if (kind == QLatin1String("redirect elsewhere")) {
        // A 302 with its own Location header, to bytes that differ from the installer in one word.
        response.status = 302;
        response.headers.append(qMakePair(QByteArray("Location"), (m_elsewhere->origin() + QStringLiteral("/other")).toUtf8()));
        m_elsewhere->serveBody("/other", QByteArray(installer).replace("printf", "PRINTF"));
    } else if (kind == QLatin1String("file redirect")) {
        response.status = 302;
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("file:///etc/hostname")));
    } else if (kind == QLatin1String("encoded")) {
        response.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("x-velmarix")));
    } else if (kind == QLatin1String("gzip")) {
        response.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    } else {
        QFAIL("unknown case");
    }
    m_server->serve(installerPath, response);
    QVERIFY(QDir().mkpath(LanUpdateService::cacheDirectory()));
    // Bytes under the cached name that match no digest, showing whether the refusal touched the
    // cache.
    QVERIFY(writeFile(cachedInstaller(), "earlier"));

    auto service = makeService(options);
    service->offerUpdate(signedOffer(manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, namedSize), *m_signer));
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
    QElapsedTimer clock;
    clock.start();
    // accept succeeds because an offer is pending; the failure comes later, through the signal.
    QVERIFY(service->acceptUpdate());
    QVERIFY(failed.wait(30000));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().value(0).toString(), kPrepareFailed);
    QCOMPARE(service->updateStatusText(), kPrepareFailed);
    QVERIFY(!service->updateBusy());
    const QStringList lines = updateLogLinesStartingWith(expectedLine);
    QVERIFY2(!lines.isEmpty(), qPrintable(updateLog()));
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Installer prepare failed after user accepted update")));
    QVERIFY(updateLogLinesStartingWith(QStringLiteral("[HTTP] Launching installer")).isEmpty());
    // No launcher ran: its argument file is absent.
    QVERIFY(!QFile::exists(launcherArgsFile()));
    // A failed download leaves the cache as it was; a wrong digest after saving removes the new file.
    if (earlierCacheKept)
        QCOMPARE(readFile(cachedInstaller()), QByteArray("earlier"));
    else
        QVERIFY(!QFile::exists(cachedInstaller()));
    // The cache folder holds either the earlier file and update.log (2) or only update.log (1): no
    // partial download file is left.
    const QStringList leftovers = QDir(LanUpdateService::cacheDirectory()).entryList(QDir::Files);
    QVERIFY2(leftovers.size() == (earlierCacheKept ? 2 : 1), qPrintable(leftovers.join(QLatin1Char(','))));
    // The endless body was cut well before 64 MiB had been sent.
    if (kind == QLatin1String("endless"))
        QVERIFY(m_server->endlessBytesSent() < qint64(64) << 20);
    // The refusal came well before the installer's ten minutes, and one for
    // the encoding as soon as the answer's header was there.
    QVERIFY(clock.elapsed() < 25000);
    // The encoding is refused from the answer's header, within 5 s.
    if (kind == QLatin1String("encoded") || kind == QLatin1String("gzip"))
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void TestLanUpdate::offerNotCoveredBySignatureIsRefused()
{
    const QByteArray installer = fakeInstaller();
    m_server->serveBody(path(kInstaller), installer);
    const QByteArray document = manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1);

    struct Case
    {
        const char *name;
        UpdateManifest offer;
        QString line;
    };
    // Parsed from the document, but with no signature attached.
    UpdateManifest unsigned_;
    UpdateManifestRules::parse(document, &unsigned_);
    UpdateManifest altered = signedOffer(document, *m_signer);
    // Signed, then the silent arguments are changed. The fields no longer match the signed
    // document, which is read again at accept.
    altered.silentArgs = QStringLiteral("/LOADINF=evil.inf");
    // A signature by a fresh key, which cannot verify against the setting's key.
    UpdateManifest otherKey = signedOffer(document, TestSigner());
    const QList<Case> cases{
        {"no signature", unsigned_, QStringLiteral("[HTTP] Installer refused: the manifest carries no valid signature")},
        {"signed by another key", otherKey,
         QStringLiteral("[HTTP] Installer refused: the manifest carries no valid signature")},
        {"arguments changed after the check", altered,
         QStringLiteral("[HTTP] Installer refused: the manifest differs from its signed document")},
    };
    for (const Case &c : cases) {
        // The cache is emptied between cases, so each accept would have to download.
        QDir(LanUpdateService::cacheDirectory()).removeRecursively();
        auto service = makeService();
        service->offerUpdate(c.offer);
        QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
        QVERIFY2(service->acceptUpdate(), c.name);
        QVERIFY2(failed.wait(15000), c.name);
        QCOMPARE(failed.first().value(0).toString(), kPrepareFailed);
        QVERIFY2(updateLogHas(c.line), c.name);
        // Refused before any download request was made.
        QVERIFY2(m_server->requestsFor(path(kInstaller)).isEmpty(), c.name);
    }
}

void TestLanUpdate::offerThatIsNoSafeManifestIsRefused_data()
{
    QTest::addColumn<bool>("signedManifest");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("silentArgs");
    QTest::addColumn<QString>("refusal"); // the log line

    // The refusal names the installer as given, with a line break escaped as in the "a line break"
    // row.
    const QString noFile = QStringLiteral("[HTTP] Installer refused: \"%1\" is not a plain file name for the cache "
                                          "folder");
    const QString defaultArgs = QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    QTest::newRow("the update log, unsigned") << false << "update.log" << defaultArgs << noFile.arg("update.log");
    // Capitals and a trailing dot name the log itself on file systems that ignore case and drop
    // trailing dots.
    QTest::newRow("the update log in capitals, signed") << true << "UPDATE.LOG" << defaultArgs
                                                         << noFile.arg("UPDATE.LOG");
    QTest::newRow("the update log with a trailing dot") << false << "update.log." << defaultArgs
                                                         << noFile.arg("update.log.");
    QTest::newRow("a device name") << false << "nul.exe" << defaultArgs << noFile.arg("nul.exe");
    // LPT followed by a superscript two and a blank before the extension.
    QTest::newRow("a superscript device name") << false << "LPT\u00b2 .exe" << defaultArgs
                                               << noFile.arg("LPT\u00b2 .exe");
    QTest::newRow("the console input, signed") << true << "conin$.exe" << defaultArgs << noFile.arg("conin$.exe");
    QTest::newRow("brackets") << false << "Setup[1].exe" << defaultArgs << noFile.arg("Setup[1].exe");
    // The colon would name a stream of update.log rather than a file of its own.
    QTest::newRow("an alternate data stream") << false << "update.log:x" << defaultArgs
                                              << noFile.arg("update.log:x");
    // The name stays on its log line.
    QTest::newRow("a line break") << true << "Setup\n.exe" << defaultArgs << noFile.arg("Setup\\n.exe");
    const QString controlInArgs =
        QStringLiteral("[HTTP] Installer refused: its silent arguments hold a control character");
    // A NUL and a line break in the silent arguments are both control characters.
    QTest::newRow("a NUL in the silent arguments") << false << "Setup.exe"
                                                   << QStringLiteral("/VERYSILENT") + QChar(0) + QStringLiteral("/X")
                                                   << controlInArgs;
    QTest::newRow("a line break in the silent arguments, signed")
        << true << "Setup.exe" << "/VERYSILENT\n/NORESTART" << controlInArgs;
}

void TestLanUpdate::offerThatIsNoSafeManifestIsRefused()
{
    // An offer that did not come through the check's manifest rules (a
    // signed document is read again at the accept) with an installer name
    // that is no plain file of its own in the cache folder, or with silent
    // arguments that hold a control character.
    QFETCH(bool, signedManifest);
    QFETCH(QString, name);
    QFETCH(QString, silentArgs);
    QFETCH(QString, refusal);
    // The unsigned rows remove the key, so no signature is required.
    if (!signedManifest)
        QSettings().remove(LanUpdateService::publicKeyKey());
    const QByteArray installer = fakeInstaller();
    // The installer is served under the name itself, so a request would show if the refusal came
    // only after a download.
    m_server->serveBody(path(name), installer);
    // Seeds the log with an earlier line, so the check below can tell whether the refusal rewrote
    // or truncated it.
    appendUpdateLogLine();
    const QByteArray before = readFile(updateLogPath());
    QVERIFY(!before.isEmpty());

    QJsonObject object;
    object.insert(QStringLiteral("version"), QStringLiteral("5.9.0"));
    object.insert(QStringLiteral("installer"), name);
    object.insert(QStringLiteral("sha256"), sha256Hex(installer));
    object.insert(QStringLiteral("silentArgs"), silentArgs);
    const QByteArray document = QJsonDocument(object).toJson();
    // The offer is built by hand, outside the check's manifest rules. Its fields match its
    // document, so only the rules on names and arguments can refuse it.
    UpdateManifest offer;
    offer.version = QStringLiteral("5.9.0");
    offer.installer = name;
    offer.sha256 = sha256Hex(installer);
    offer.silentArgs = silentArgs;
    offer.document = document;
    if (signedManifest)
        offer.signature = m_signer->sign(document);

    auto service = makeService();
    service->offerUpdate(offer);
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
    QVERIFY(service->acceptUpdate());
    QVERIFY(failed.wait(15000));
    QCOMPARE(failed.first().value(0).toString(), kPrepareFailed);
    // Nothing was downloaded or run, and the log is what it was plus its own lines.
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(!QFile::exists(launcherArgsFile()));
    const QByteArray after = readFile(updateLogPath());
    // The earlier log bytes are unchanged: the refusal only appends.
    QVERIFY2(after.startsWith(before), after.constData());
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Installer prepare failed after user accepted update")));
    QVERIFY2(updateLogHas(refusal), qPrintable(updateLog()));
    // Only update.log remains: nothing was written under the installer's name.
    QCOMPARE(QDir(LanUpdateService::cacheDirectory()).entryList(QDir::Files),
             QStringList{QStringLiteral("update.log")});
}

void TestLanUpdate::downloadMemoryStaysNearTheChunkSize()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the resident size from /proc");
#endif
    // A body without a length, larger than the download's bound, from a
    // server that writes as fast as the connection takes it: the download
    // reads it as it arrives, so the process does not hold what it has not
    // written yet.
    const qint64 limit = qint64(512) << 20;
    UpdateFloodServer flood(limit + (qint64(64) << 20));
    QVERIFY(flood.listen());
    // The installer URL is built from the base URL, so the download goes to the flood server.
    QSettings().setValue(LanUpdateService::baseUrlKey(), flood.origin() + kBasePath);
    LanUpdateService::InstallerOptions options;
    options.maxInstallerBytes = limit;
    auto service = makeService(options);
    service->offerUpdate(signedOffer(manifestJson(QStringLiteral("5.9.0"), kInstaller, fakeInstaller(), -1), *m_signer));
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);

    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    qint64 peak = before;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] { peak = std::max(peak, residentBytes()); });
    // Sampled every 5 ms, so a short peak of buffered data is not missed.
    sampler.start(5);
    QVERIFY(service->acceptUpdate());
    // Up to two minutes for 512 MiB to arrive on a slow machine.
    QVERIFY(failed.wait(120000));
    sampler.stop();
    // A last sample after the failure catches a peak between samples.
    peak = std::max(peak, residentBytes());
    QVERIFY2(updateLogHas(QStringLiteral("[HTTP] Download installer failed: response larger than %1 bytes").arg(limit)),
             qPrintable(updateLog()));
    // More than the limit was sent, so the download did read up to the limit.
    QVERIFY(flood.bytesSent() > limit);
    // The read buffer is a few hundred KiB; the rest is slack for the
    // framework's own buffers and a loaded machine.
    const qint64 growth = peak - before;
    qInfo("resident memory grew by %lld MiB while %lld MiB arrived", growth >> 20, flood.bytesSent() >> 20);
    // Growth under 64 MiB while more than 512 MiB arrived: the download did not hold the body in
    // memory.
    QVERIFY2(growth < qint64(64) << 20, qPrintable(QStringLiteral("resident memory grew by %1 MiB").arg(growth >> 20)));
}

void TestLanUpdate::launcherThatCannotStart()
{
    const QByteArray installer = fakeInstaller();
    m_server->serveBody(path(kInstaller), installer);
    LanUpdateService::InstallerOptions options;
    // A program that does not exist; makeService keeps it, since it is not empty.
    options.launcherProgram = m_work.filePath(QStringLiteral("no-such-shell"));
    auto service = makeService(options);
    service->offerUpdate(signedOffer(manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1), *m_signer));
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
    // 300 ms after the failure the test exits with 7. Had the service asked the program to quit,
    // exec would return 0 instead.
    const int exitCode = runUntilQuit(
        [&] {
            service->acceptUpdate();
            QObject::connect(service.get(), &LanUpdateService::updateFailed, [] {
                QTimer::singleShot(300, [] { QCoreApplication::exit(7); });
            });
        },
        30000);
    QCOMPARE(exitCode, 7); // failed, and nothing asked the program to quit
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().value(0).toString(), kLaunchFailed);
    QCOMPARE(service->updateStatusText(), kLaunchFailed);
    QVERIFY(!service->updateBusy());
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] Failed to launch installer after user accepted update")));
    // The verified copy stays for the retry, which the reopened dialog offers.
    QCOMPARE(readFile(cachedInstaller()), installer);
    QVERIFY(!QFile::exists(installerArgsFile()));
}

void TestLanUpdate::busyWhilePreparingAndDeclineKeepsItRunning()
{
    const QByteArray installer = fakeInstaller();
    serveStallingInstaller(installer);
    LanUpdateService::InstallerOptions options;
    // With a stall wait of 1500 ms the stalled download fails soon after the decline.
    options.stallTimeoutMs = 1500;
    auto service = makeService(options);
    service->offerUpdate(signedOffer(manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1), *m_signer));
    QSignalSpy failed(service.get(), &LanUpdateService::updateFailed);
    QSignalSpy state(service.get(), &LanUpdateService::updateStateChanged);
    QVERIFY(service->acceptUpdate());
    // Waits until the download request has arrived, so the decline comes during the preparation.
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requestsFor(path(kInstaller)).isEmpty(), 10000);
    // A second accept while preparing is refused.
    QVERIFY(!service->acceptUpdate()); // busy
    // Decline during preparation changes the status text and logs the decline, yet the service
    // stays busy.
    service->declineUpdate();
    QCOMPARE(service->updateStatusText(), QStringLiteral("用户已取消本次更新"));
    QVERIFY(service->updateBusy());
    // Two state changes: becoming busy at accept, and the text change at decline.
    QCOMPARE(state.count(), 2);
    // The same text again gives no change signal.
    service->declineUpdate(); // same text: no change signal
    QCOMPARE(state.count(), 2);
    QVERIFY(updateLogHas(QStringLiteral("[HTTP] User declined update to version 5.9.0")));
    // The preparation went on to its own end.
    QVERIFY(failed.wait(15000));
    QCOMPARE(service->updateStatusText(), kPrepareFailed);
    QCOMPARE(m_server->requestsFor(path(kInstaller)).size(), 1);
    // The pending offer stays: accepting again retries.
    m_server->serveBody(path(kInstaller), installer);
    const int exitCode = runUntilQuit([&] { service->acceptUpdate(); }, 30000);
    QCOMPARE(exitCode, 0);
    QCOMPARE(m_server->requestsFor(path(kInstaller)).size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(appStartedFile()), 10000);
}

void TestLanUpdate::destroyingTheServiceStopsADownload()
{
    const QByteArray installer = fakeInstaller();
    serveStallingInstaller(installer);
    // The default waits: a minute without data, ten minutes in all.
    auto service = makeService(); // default waits: a minute without data, ten minutes in all
    service->offerUpdate(signedOffer(manifestJson(QStringLiteral("5.9.0"), kInstaller, installer, -1), *m_signer));
    QVERIFY(service->acceptUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requestsFor(path(kInstaller)).isEmpty(), 10000);
    QElapsedTimer clock;
    clock.start();
    // Destroying the service ends the open download at once: in under 2500 ms, far below the
    // minute-long stall wait.
    service.reset();
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    // A short wait lets any late signal or write happen: no launch, no cached file, and no launch
    // line in the log.
    QTest::qWait(300);
    QVERIFY(!QFile::exists(launcherArgsFile()));
    QVERIFY(!QFile::exists(cachedInstaller()));
    QVERIFY(updateLogLinesStartingWith(QStringLiteral("[HTTP] Installer launched")).isEmpty());
}

// A test main with a QCoreApplication and no GUI, whose exec and exit runUntilQuit uses.
QTEST_GUILESS_MAIN(TestLanUpdate)
#include "test_lan_update.moc"
