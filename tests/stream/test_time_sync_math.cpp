// The arithmetic of the glove's time synchronisation: round trip and offset
// of one exchange, the read-back that confirms a downloaded offset, and when
// the next round starts. (The exchanges themselves run against the simulated
// glove in the worker's test.)

#include "stream/MagGloveTimeSync.h"

#include <QtTest>

// Registers TimeSyncReadback with Qt's meta-type system so readback_data can use it as a test
// column.
Q_DECLARE_METATYPE(TimeSyncReadback)

class TestTimeSyncMath : public QObject
{
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void readback_data();
    void readback();
    void nextRound_data();
    void nextRound();
};

void TestTimeSyncMath::exchange_data()
{
    // One exchange per row: host request t1, glove receipt t2, glove reply t3, host receipt t4, in
    // microseconds.
    QTest::addColumn<quint64>("t1");
    QTest::addColumn<quint64>("t2");
    QTest::addColumn<quint64>("t3");
    QTest::addColumn<quint64>("t4");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("rtt");
    QTest::addColumn<qint64>("offset");
    // rtt = (t4 - t1) - (t3 - t2) = 400 - 100 = 300; offset = ((t1 - t2) + (t4 - t3)) / 2 = (-4000
    // - 3700) / 2 = -3850.
    QTest::newRow("glove behind") << quint64(1000) << quint64(5000) << quint64(5100) << quint64(1400) << true
                                  << qint64(300) << qint64(-3850);
    // (1000 - 0) + (1301 - 100) = 2201: halved toward zero.
    QTest::newRow("odd sum truncates") << quint64(1000) << quint64(0) << quint64(100) << quint64(1301) << true
                                       << qint64(201) << qint64(1100);
    // (10 - 11) + (12 - 12) = -1: halved toward zero is 0, not -1.
    QTest::newRow("negative odd sum") << quint64(10) << quint64(11) << quint64(12) << quint64(12) << true
                                      << qint64(1) << qint64(0);
    // t3 below t2 gives the glove a negative holding time, so there is no measurement.
    QTest::newRow("glove sent before it received") << quint64(1000) << quint64(5100) << quint64(5000)
                                                   << quint64(1400) << false << qint64(0) << qint64(0);
    QTest::newRow("reply before request") << quint64(1400) << quint64(5000) << quint64(5100) << quint64(1000)
                                          << false << qint64(0) << qint64(0);
    const quint64 utc = 1700000000000000ULL;
    // rtt = 700 - 50 = 650; offset = (-2000000 + (700 - 2000050)) / 2 = -1999675.
    QTest::newRow("real clocks") << utc << utc + 2000000 << utc + 2000050 << utc + 700 << true << qint64(650)
                                 << qint64(-1999675);
    // Device times beyond 2^63: the differences to the host's clock do not
    // fit, so the sample is no sample (it must never become the best one).
    const quint64 beyond = (quint64(1) << 63) + 1000000000000000ULL;
    QTest::newRow("device time beyond 2^63") << utc << beyond << beyond + 50 << utc + 700 << false << qint64(0)
                                             << qint64(0);
    QTest::newRow("device time at 2^64 - 1") << utc << ~quint64(0) << ~quint64(0) << utc + 700 << false
                                             << qint64(0) << qint64(0);
    QTest::newRow("glove held it beyond 2^63") << utc << quint64(0) << ~quint64(0) << utc + 700 << false
                                               << qint64(0) << qint64(0);
    // t4 - t1 spans 2^64 - 1 µs, far beyond qint64.
    QTest::newRow("exchange beyond 2^63") << quint64(0) << utc << utc + 50 << ~quint64(0) << false << qint64(0)
                                          << qint64(0);
    // Large times whose differences fit are measured as any others.
    const quint64 high = quint64(1) << 63;
    // The differences of 4000 and 3700 fit easily, so the result matches the first row exactly.
    QTest::newRow("both clocks beyond 2^63") << high + 1000 << high + 5000 << high + 5100 << high + 1400 << true
                                             << qint64(300) << qint64(-3850);
}

void TestTimeSyncMath::exchange()
{
    QFETCH(quint64, t1);
    QFETCH(quint64, t2);
    QFETCH(quint64, t3);
    QFETCH(quint64, t4);
    QFETCH(bool, valid);
    QFETCH(qint64, rtt);
    QFETCH(qint64, offset);
    const TimeSyncMeasurement m = measureTimeSync(t1, t2, t3, t4);
    QCOMPARE(m.timingValid, valid);
    // rtt and offset are only meaningful for valid timing, so they are compared only then.
    if (valid) {
        QCOMPARE(m.rttUs, rtt);
        QCOMPARE(m.offsetUs, offset);
    }
}

void TestTimeSyncMath::readback_data()
{
    QTest::addColumn<TimeSyncReadback>("readback");
    QTest::addColumn<quint64>("host");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint64>("error");

    // Device times are host + 123 µs unless a row changes them, so rows that alter other fields
    // expect an error of 123.
    const quint64 host = 1750000000000000ULL;
    TimeSyncReadback good;
    good.version = 1;
    good.status = 0;
    good.seq = 9;
    good.flag = 1;
    good.offsetEchoUs = -3850;
    good.rttEchoUs = 300;
    good.deviceTimeUs = host + 123;
    // Copies the good read-back and applies one change, so each row differs from it in a single
    // field.
    auto changed = [&](auto change) {
        TimeSyncReadback r = good;
        change(r);
        return r;
    };
    // The read-back's seq 9 differs from the best sample's seq 4 and is still accepted.
    QTest::newRow("agrees") << good << host << true << quint64(123);
    // The tolerance is inclusive: 1000000 µs off is accepted, 1000001 is not, ahead or behind.
    QTest::newRow("1000000 us off") << changed([&](auto &r) { r.deviceTimeUs = host + 1000000; }) << host << true
                                    << quint64(1000000);
    QTest::newRow("1000001 us off") << changed([&](auto &r) { r.deviceTimeUs = host + 1000001; }) << host << false
                                    << quint64(1000001);
    QTest::newRow("1000001 us behind") << changed([&](auto &r) { r.deviceTimeUs = host - 1000001; }) << host << false
                                       << quint64(1000001);
    // The echoes must equal the best sample's offset and rtt exactly; one microsecond off rejects.
    QTest::newRow("other offset") << changed([](auto &r) { r.offsetEchoUs = -3851; }) << host << false << quint64(123);
    QTest::newRow("other rtt") << changed([](auto &r) { r.rttEchoUs = 301; }) << host << false << quint64(123);
    QTest::newRow("flag 0") << changed([](auto &r) { r.flag = 0; }) << host << false << quint64(123);
    QTest::newRow("version 2") << changed([](auto &r) { r.version = 2; }) << host << false << quint64(123);
    QTest::newRow("status 1") << changed([](auto &r) { r.status = 1; }) << host << false << quint64(123);
    // A glove without UTC time, even when the host's clock is as wrong.
    const quint64 early = 1699999999999999ULL;
    // An error of 0 shows that this rejection rests on the device time itself, not on its distance
    // to the host.
    QTest::newRow("no UTC time") << changed([&](auto &r) { r.deviceTimeUs = early; }) << early << false << quint64(0);
}

void TestTimeSyncMath::readback()
{
    QFETCH(TimeSyncReadback, readback);
    QFETCH(quint64, host);
    QFETCH(bool, accepted);
    QFETCH(quint64, error);
    // The best sample the read-back must echo: rtt 300 and offset -3850.
    TimeSyncSample best;
    best.seq = 4;
    best.rttUs = 300;
    best.offsetUs = -3850;
    QCOMPARE(timeSyncReadbackAccepted(readback, best, host), accepted);
    // The error is the absolute difference, the same whether the device is ahead or behind.
    QCOMPARE(timeSyncReadbackError(readback.deviceTimeUs, host), error);
}

void TestTimeSyncMath::nextRound_data()
{
    QTest::addColumn<bool>("clockValid");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("delayMs");
    // The delay fills up to 30000 ms after the confirmed start: 30000 - 2000 = 28000.
    QTest::newRow("confirmed after 2 s") << true << qint64(2000) << 28000;
    // 30000 - 29500 = 500 is raised to a floor of 1000 ms, as is any overdue round.
    QTest::newRow("confirmed after 29.5 s") << true << qint64(29500) << 1000;
    QTest::newRow("confirmed after 35 s") << true << qint64(35000) << 1000;
    QTest::newRow("at once") << true << qint64(0) << 30000;
    // Without a valid start the full 30000 ms is used, whatever elapsedMs says.
    QTest::newRow("start unknown") << false << qint64(12345) << 30000;
}

void TestTimeSyncMath::nextRound()
{
    QFETCH(bool, clockValid);
    QFETCH(qint64, elapsedMs);
    QFETCH(int, delayMs);
    QCOMPARE(timeSyncNextRoundDelayMs(clockValid, elapsedMs), delayMs);
}

QTEST_GUILESS_MAIN(TestTimeSyncMath)
#include "test_time_sync_math.moc"
