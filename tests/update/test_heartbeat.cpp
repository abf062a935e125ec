// The heartbeat against an HTTP server of the test's own on 127.0.0.1: its
// schedule, its request and body, the machine id across restarts, the
// station fallback, the upload token kept out of logs and redirects, and
// answers that never end or never come.

#include "foundation/AppIdentity.h"
#include "tests/update/UpdateTestServer.h"
#include "tests/update/UpdateTestSupport.h"
#include "update/HeartbeatService.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QUuid>
#include <QtTest>

namespace {

const QByteArray kHeartbeatPath = "/api/heartbeat";

// Every Qt message of the process, while installed.
QStringList g_messages;
QMutex g_messagesMutex;
QtMessageHandler g_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_messagesMutex);
        g_messages << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

class TestHeartbeat : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void sentOnScheduleWithItsFields();
    void machineIdStaysAcrossRestarts();
    void stationFallsBackToTheHardwareTestStation();
    void localAddressesAreNonLoopbackIpv4();
    void nothingBeforeStartAndStartOnlyOnce();
    void failuresChangeNothingAndTheTokenStaysPrivate();
    void aTokenWithALineBreakAddsNoHeader();
    void answerIsNotTakenIn_data();
    void answerIsNotTakenIn();
    void anOpenBeatIsGivenUpWhenTheNextIsDue();
    void defaultScheduleFirstBeatAfterTenSeconds();

private:
    UpdateTestServer m_server;
};

void TestHeartbeat::initTestCase()
{
    AppIdentity::apply();
    QVERIFY(m_server.listen());
}

void TestHeartbeat::init()
{
    QSettings settings;
    settings.clear();
    settings.setValue(HeartbeatService::urlKey(), m_server.origin() + QString::fromLatin1(kHeartbeatPath));
    m_server.serveBody(kHeartbeatPath, "{\"ok\":true}");
}

void TestHeartbeat::sentOnScheduleWithItsFields()
{
    QSettings().setValue(HeartbeatService::stationKey(), QStringLiteral("  产线 A3 "));
    const int before = m_server.requests().size();
    HeartbeatService heartbeat;
    heartbeat.setSchedule(300, 1000);
    QElapsedTimer clock;
    clock.start();
    const qint64 start = m_server.now();
    heartbeat.start();
    // 300 ms after start, then 1000, 2000, 3000 ms after start.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() - before >= 4, 15000);
    const qint64 elapsed = clock.elapsed();
    const QList<UpdateTestServer::Request> beats = m_server.requests().mid(before);
    QVERIFY2(elapsed >= 2800, qPrintable(QString::number(elapsed)));
    QVERIFY2(beats.size() <= 5, qPrintable(QString::number(beats.size())));
    // Timers may fire up to 5 % early (coarse timers) and late on a busy machine.
    const qint64 expectedAt[] = {300, 1000, 2000, 3000};
    for (int i = 0; i < 4; ++i) {
        const qint64 at = beats.at(i).atMs - start;
        QVERIFY2(at >= expectedAt[i] * 9 / 10 - 50 && at <= expectedAt[i] + 1500,
                 qPrintable(QStringLiteral("beat %1 at %2 ms").arg(i).arg(at)));
    }

    const QString id = QSettings().value(HeartbeatService::machineIdKey()).toString();
    QVERIFY(!QUuid::fromString(id).isNull());
    QCOMPARE(id.size(), 36);
    QCOMPARE(id, id.toLower());
    for (const UpdateTestServer::Request &beat : beats) {
        QCOMPARE(beat.method, QByteArray("POST"));
        QCOMPARE(beat.path, kHeartbeatPath);
        QCOMPARE(beat.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(beat.headers.value("x-upload-token"), QByteArray("Q9U-5e8b2a07c4d19f36b0e7a2c5d8f14b93"));
        // Compact JSON, members in ascending order of their names.
        QStringList quotedIps;
        for (const QString &ip : HeartbeatService::localIpv4Addresses())
            quotedIps << QLatin1Char('"') + ip + QLatin1Char('"');
        const QString expected = QStringLiteral(R"({"app":"d9udiv","hostname":"%1","local_ips":[%2],)"
                                                R"("machine_id":"%3","station":"产线 A3","version":"5.8.2"})")
                                     .arg(QHostInfo::localHostName(), quotedIps.join(QLatin1Char(',')), id);
        QCOMPARE(QString::fromUtf8(beat.body), expected);
    }
}

void TestHeartbeat::machineIdStaysAcrossRestarts()
{
    QVERIFY(QSettings().value(HeartbeatService::machineIdKey()).toString().isEmpty());
    QString first;
    for (int run = 0; run < 2; ++run) {
        const int before = m_server.requests().size();
        HeartbeatService heartbeat;
        heartbeat.setSchedule(0, 60000);
        heartbeat.start();
        heartbeat.sendHeartbeat();
        QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() - before >= 2, 10000);
        for (const UpdateTestServer::Request &beat : m_server.requests().mid(before)) {
            const QString id = QJsonDocument::fromJson(beat.body).object().value(QStringLiteral("machine_id")).toString();
            QCOMPARE(id.size(), 36);
            if (first.isEmpty())
                first = id;
            QCOMPARE(id, first);
        }
    }
    QCOMPARE(QSettings().value(HeartbeatService::machineIdKey()).toString(), first);
}

void TestHeartbeat::stationFallsBackToTheHardwareTestStation()
{
    struct Case
    {
        QVariant station;
        QVariant hardwareTestStation;
        QString expected;
    };
    const QList<Case> cases{
        {QStringLiteral("   "), QStringLiteral(" 工位 7 "), QStringLiteral("工位 7")},
        {QVariant(), QStringLiteral("hw-3"), QStringLiteral("hw-3")},
        {QStringLiteral("main"), QStringLiteral("hw-3"), QStringLiteral("main")},
        {QVariant(), QVariant(), QString()},
    };
    for (const Case &c : cases) {
        QSettings settings;
        settings.remove(HeartbeatService::stationKey());
        settings.remove(HeartbeatService::hardwareTestStationKey());
        if (c.station.isValid())
            settings.setValue(HeartbeatService::stationKey(), c.station);
        if (c.hardwareTestStation.isValid())
            settings.setValue(HeartbeatService::hardwareTestStationKey(), c.hardwareTestStation);
        settings.sync();
        const QJsonObject body = QJsonDocument::fromJson(HeartbeatService::body()).object();
        QCOMPARE(body.value(QStringLiteral("station")).toString(), c.expected);
        QVERIFY(body.value(QStringLiteral("station")).isString());
    }
}

void TestHeartbeat::localAddressesAreNonLoopbackIpv4()
{
    const QStringList addresses = HeartbeatService::localIpv4Addresses();
    for (const QString &text : addresses) {
        QHostAddress address;
        QVERIFY2(address.setAddress(text), qPrintable(text));
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
        QVERIFY2(!address.isLoopback(), qPrintable(text));
        QCOMPARE(address.toString(), text);
    }
    // Every non-loopback IPv4 address the system has is there.
    int expected = 0;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            ++expected;
    }
    QCOMPARE(addresses.size(), expected);
    const QJsonValue ips = QJsonDocument::fromJson(HeartbeatService::body()).object().value(QStringLiteral("local_ips"));
    QVERIFY(ips.isArray()); // an empty array on a machine with loopback only
    QCOMPARE(ips.toArray().size(), addresses.size());
}

void TestHeartbeat::nothingBeforeStartAndStartOnlyOnce()
{
    const int before = m_server.requests().size();
    HeartbeatService heartbeat;
    heartbeat.sendHeartbeat();
    QTest::qWait(500);
    QCOMPARE(m_server.requests().size(), before);
    QVERIFY(!heartbeat.isStarted());

    heartbeat.setSchedule(200, 3000);
    heartbeat.start();
    heartbeat.start();
    QVERIFY(heartbeat.isStarted());
    QTest::qWait(1000);
    QCOMPARE(m_server.requests().size() - before, 1); // one first beat, not two
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size() - before, 2, 8000);
    QTest::qWait(300);
    QCOMPARE(m_server.requests().size() - before, 2);
    QCOMPARE(heartbeat.findChildren<QTimer *>().size(), 1);
}

void TestHeartbeat::failuresChangeNothingAndTheTokenStaysPrivate()
{
    const QString token = QStringLiteral("Q9U-0123456789abcdef0123456789abcdef");
    QSettings().setValue(HeartbeatService::uploadTokenKey(), token);
    UpdateTestServer elsewhere;
    QVERIFY(elsewhere.listen());
    g_messages.clear();
    g_previousHandler = qInstallMessageHandler(recordMessage);

    HeartbeatService heartbeat;
    heartbeat.setSchedule(100, 400);
    const int before = m_server.requests().size();
    // An error answer, then a redirect to another server, then no server at all.
    m_server.serve(kHeartbeatPath, UpdateTestServer::Response{500, "down", {}});
    heartbeat.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() - before >= 2, 10000);
    m_server.redirect(kHeartbeatPath, elsewhere.origin() + QStringLiteral("/collect"), 307);
    const int redirectsFrom = m_server.requests().size();
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() - redirectsFrom >= 2, 10000);
    QSettings().setValue(HeartbeatService::urlKey(), QStringLiteral("http://127.0.0.1:1/api/heartbeat"));
    QTest::qWait(900);
    // Back on schedule once the server answers again.
    QSettings().setValue(HeartbeatService::urlKey(), m_server.origin() + QString::fromLatin1(kHeartbeatPath));
    m_server.serveBody(kHeartbeatPath, "{}");
    const int backFrom = m_server.requests().size();
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() - backFrom >= 1, 10000);

    qInstallMessageHandler(g_previousHandler);
    QCOMPARE(m_server.requests().last().headers.value("x-upload-token"), token.toUtf8());
    // The redirect was not followed: the token never reached the other server.
    QVERIFY(elsewhere.requests().isEmpty());
    QMutexLocker lock(&g_messagesMutex);
    for (const QString &message : std::as_const(g_messages))
        QVERIFY2(!message.contains(token), qPrintable(message));
}

void TestHeartbeat::aTokenWithALineBreakAddsNoHeader()
{
    // The token is a setting, sent as a header: a line break in it must not
    // end the header and begin another (nor a second request) of its making.
    QSettings().setValue(HeartbeatService::uploadTokenKey(),
                         QStringLiteral("Q9U-1\r\nX-Forged: 1\r\n\r\nGET /forged HTTP/1.1"));
    const int before = m_server.requests().size();
    HeartbeatService heartbeat;
    heartbeat.setSchedule(100, 300);
    heartbeat.start();
    QTest::qWait(1500);
    const QList<UpdateTestServer::Request> seen = m_server.requests().mid(before);
    QVERIFY2(seen.isEmpty(), qPrintable(QStringLiteral("%1 requests reached the server").arg(seen.size())));

    // With a plain token the beats go out again.
    QSettings().setValue(HeartbeatService::uploadTokenKey(), QStringLiteral("Q9U-plain"));
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() > before, 10000);
    QCOMPARE(m_server.requests().last().headers.value("x-upload-token"), QByteArray("Q9U-plain"));
    QVERIFY(!m_server.requests().last().headers.contains("x-forged"));
}

void TestHeartbeat::answerIsNotTakenIn_data()
{
    QTest::addColumn<int>("mode"); // UpdateTestServer::Mode
    QTest::newRow("endless body, as fast as it goes") << int(UpdateTestServer::Mode::Endless);
    QTest::newRow("endless body, a byte every 50 ms") << int(UpdateTestServer::Mode::Trickle);
    QTest::newRow("3 GiB announced, a few bytes sent") << int(UpdateTestServer::Mode::AnnounceHuge);
    QTest::newRow("no answer at all") << int(UpdateTestServer::Mode::Silent);
    QTest::newRow("header lines without end") << int(UpdateTestServer::Mode::HeaderFlood);
    QTest::newRow("one endless header line") << int(UpdateTestServer::Mode::EndlessHeaderLine);
    QTest::newRow("a header line every 50 ms") << int(UpdateTestServer::Mode::HeaderTrickle);
}

// Whatever the server answers, the heartbeat takes in no more than the
// status line: its connections hold next to nothing, the process does not
// grow nor keep the processor busy, each connection is closed by the
// heartbeat by the time the next one is due, and every heartbeat goes out on
// time.
void TestHeartbeat::answerIsNotTakenIn()
{
    QFETCH(int, mode);
    UpdateTestServer server; // a fresh one: the endless bodies are counted per server
    QVERIFY(server.listen());
    UpdateTestServer::Response answer{200, "{\"ok\":true}", {}};
    answer.mode = UpdateTestServer::Mode(mode);
    answer.announcedLength = qint64(3) << 30;
    server.serve(kHeartbeatPath, answer);
    QSettings().setValue(HeartbeatService::urlKey(), server.origin() + QString::fromLatin1(kHeartbeatPath));

    constexpr int kFirstMs = 100;
    constexpr int kIntervalMs = 600;
    constexpr int kBeats = 9; // at 100, 600, 1200, ... 4800 ms
    HeartbeatService heartbeat;
    heartbeat.setSchedule(kFirstMs, kIntervalMs);
    qint64 bufferedPeak = 0;
    qsizetype runningPeak = 0;
    const qint64 residentBefore = UpdateTest::residentBytes();
    qint64 residentPeak = residentBefore;
    const qint64 processorBefore = UpdateTest::processorMs();
    QElapsedTimer clock;
    clock.start();
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        qint64 buffered = 0;
        qsizetype running = 0;
        for (QTcpSocket *socket : heartbeat.findChildren<QTcpSocket *>()) {
            buffered += socket->bytesAvailable();
            if (socket->state() != QAbstractSocket::UnconnectedState)
                ++running;
        }
        bufferedPeak = std::max(bufferedPeak, buffered);
        runningPeak = std::max(runningPeak, running);
        residentPeak = std::max(residentPeak, UpdateTest::residentBytes());
    });
    sampler.start(10);
    const qint64 start = server.now();
    heartbeat.start();
    // The beats are checked after what the replies kept.
    const bool allBeats = QTest::qWaitFor([&] { return server.requests().size() >= kBeats; }, 20000);
    sampler.stop();
    const qint64 processorUsed = UpdateTest::processorMs() - processorBefore;
    const qint64 wallMs = clock.elapsed();

    // Nothing kept: at most what came with the status on the connections,
    // and no connection that runs past the next heartbeat (the one before
    // may still be ending as the next one starts).
    qInfo("connections held at most %lld bytes; %lld ran at once; resident memory grew by %lld KiB; the server "
          "sent %lld KiB without end; %lld ms of processor in %lld ms",
          bufferedPeak, qint64(runningPeak), (residentPeak - residentBefore) >> 10, server.endlessBytesSent() >> 10,
          processorUsed, wallMs);
    QVERIFY2(bufferedPeak <= 64 * 1024, qPrintable(QString::number(bufferedPeak)));
    QVERIFY2(runningPeak <= 2, qPrintable(QString::number(runningPeak)));
    QVERIFY(server.endlessBytesSent() < qint64(64) << 20);
#ifdef Q_OS_LINUX
    QVERIFY(residentBefore > 0);
    QVERIFY2(residentPeak - residentBefore < qint64(64) << 20,
             qPrintable(QStringLiteral("resident memory grew by %1 MiB").arg((residentPeak - residentBefore) >> 20)));
    QVERIFY2(processorUsed < wallMs / 3, qPrintable(QStringLiteral("%1 ms of processor in %2 ms").arg(processorUsed).arg(wallMs)));
#endif
    // On time: each beat within its schedule, late by at most a loaded machine's slack.
    const QList<UpdateTestServer::Request> beats = server.requests();
    QVERIFY2(allBeats, qPrintable(QStringLiteral("%1 beats in 20 s").arg(beats.size())));
    const auto dueAt = [](int beat) { return beat == 0 ? qint64(kFirstMs) : qint64(beat) * kIntervalMs; };
    for (int i = 0; i < kBeats; ++i) {
        const qint64 due = dueAt(i);
        const qint64 at = beats.at(i).atMs - start;
        QVERIFY2(at >= due * 9 / 10 - 50 && at <= due + 1500,
                 qPrintable(QStringLiteral("beat %1 at %2 ms, due at %3 ms").arg(i).arg(at).arg(due)));
        QCOMPARE(beats.at(i).method, QByteArray("POST"));
    }
    // Each connection was closed by the heartbeat, at the latest when the next beat was due.
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().at(kBeats - 2).clientClosedAtMs >= 0, 3000);
    for (int i = 0; i + 1 < kBeats; ++i) {
        const qint64 closedAt = server.requests().at(i).clientClosedAtMs;
        QVERIFY2(closedAt >= 0 && closedAt - start <= dueAt(i + 1) + 1500,
                 qPrintable(QStringLiteral("beat %1 closed at %2 ms, the next due at %3 ms")
                                .arg(i)
                                .arg(closedAt < 0 ? -1 : closedAt - start)
                                .arg(dueAt(i + 1))));
    }
}

// A beat still unanswered when the next one is due is given up then: its
// connection is closed at that moment, also for the first beat, which comes
// before the first whole interval has passed.
void TestHeartbeat::anOpenBeatIsGivenUpWhenTheNextIsDue()
{
    UpdateTestServer server;
    QVERIFY(server.listen());
    UpdateTestServer::Response silent;
    silent.mode = UpdateTestServer::Mode::Silent;
    server.serve(kHeartbeatPath, silent);
    QSettings().setValue(HeartbeatService::urlKey(), server.origin() + QString::fromLatin1(kHeartbeatPath));

    constexpr int kFirstMs = 2000;
    constexpr int kIntervalMs = 4000; // beats at 2000, 4000 and 8000 ms
    HeartbeatService heartbeat;
    heartbeat.setSchedule(kFirstMs, kIntervalMs);
    const qint64 start = server.now();
    heartbeat.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= 2 && server.requests().at(1).clientClosedAtMs >= 0, 20000);
    const qint64 dueAt[] = {kIntervalMs, 2 * kIntervalMs};
    for (int i = 0; i < 2; ++i) {
        const qint64 closedAt = server.requests().at(i).clientClosedAtMs - start;
        QVERIFY2(closedAt >= dueAt[i] * 9 / 10 - 50 && closedAt <= dueAt[i] + 1500,
                 qPrintable(QStringLiteral("beat %1 given up at %2 ms, the next due at %3 ms")
                                .arg(i)
                                .arg(closedAt)
                                .arg(dueAt[i])));
    }
}

void TestHeartbeat::defaultScheduleFirstBeatAfterTenSeconds()
{
    const int before = m_server.requests().size();
    {
        // The default schedule: the first beat 10 s after start, then every minute.
        HeartbeatService heartbeat;
        QCOMPARE(heartbeat.firstBeatMs(), 10000);
        heartbeat.start();
        const QList<QTimer *> timers = heartbeat.findChildren<QTimer *>();
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers.first()->interval(), 60000);
        QVERIFY(!timers.first()->isSingleShot());
        QVERIFY(timers.first()->isActive());
    }
    QCOMPARE(m_server.requests().size(), before);

    // The first beat waits its whole delay (a tenth of the default here), and comes.
    constexpr int kFirstBeatMs = 1000;
    HeartbeatService heartbeat;
    heartbeat.setSchedule(kFirstBeatMs, 60000);
    QElapsedTimer clock;
    clock.start();
    heartbeat.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_server.requests().size() > before, 20000);
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= kFirstBeatMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(TestHeartbeat)
#include "test_heartbeat.moc"
