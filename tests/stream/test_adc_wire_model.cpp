// What the glove ADC monitor keeps of its frames, driven with a clock of the
// test's own: per-finger update rates and losses over 500 ms windows
// (counters that wrap, fingers that stall, a stream that stops and one
// whose frames come in bursts), the frame rate and its fall when frames
// stop or the glove goes, the voltage
// histories and their length, the raw curves of each transmit axis, and the
// reset. Then the CSV side: the rows and headers of both recordings, path
// resolution, and a file that fails to open or to be written.

#include "stream/AdcWireCsv.h"
#include "stream/AdcWireFrameModel.h"
#include "tests/common/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>


using namespace AdcWire;

namespace {

constexpr qint64 kT0 = 1700000000000; // ms since the epoch

VoltageFrame voltageFrame(quint16 counter, std::array<quint16, 5> fingers, double base = 0.0)
{
    VoltageFrame f;
    f.timeMs = 1000u + counter;
    f.counter = counter;
    for (int c = 0; c < kChannelCount; ++c)
        for (int k = 0; k < kVoltageCount; ++k)
            f.channels[size_t(c)].append(base + c * 10 + k + 0.125);
    f.fingerCounters = fingers;
    return f;
}

RawFrame rawFrame(int finger, double seed)
{
    RawFrame f;
    f.id = quint16(RawFrameFirst + finger);
    f.finger = finger;
    for (int s = 0; s < 12; ++s)
        for (int i = 0; i < kRawSamples; ++i)
            f.series[size_t(s)].append(seed + s * 1000 + i);
    for (int k = 0; k < kVoltageCount; ++k)
        f.voltages.append(seed + k / 8.0);
    return f;
}

QVariantMap item(const AdcWireFrameModel &m, int finger)
{
    return m.fingerUpdateItems().value(finger).toMap();
}

QStringList fields(const QByteArray &line)
{
    return QString::fromUtf8(line.endsWith('\n') ? line.chopped(1) : line).split(',');
}

} // namespace

class TestAdcWireModel : public QObject
{
    Q_OBJECT
private slots:
    void firstFrameIdleThenWindowsOf500Ms();
    void lossesAndTones();
    void countersWrap();
    void ratesFallWhenFramesStop_data();
    void ratesFallWhenFramesStop();
    void burstsOfFramesKeepTheirRate();
    void frameRate();
    void frameRateFallsWhenFramesStop_data();
    void frameRateFallsWhenFramesStop();
    void histories();
    void rawFrameAndCurves();
    void voltageFrameAndRepeats();
    void resetKeepsNothing();
    void voltageCsvColumnsMatchTheirValues();
    void rawCsvRows();
    void pathResolution_data();
    void pathResolution();
    void csvFileFailures();
    void csvWriteFailureIsReported();
    void rowTimesAreLocal_data();
    void rowTimesAreLocal();
};

void TestAdcWireModel::firstFrameIdleThenWindowsOf500Ms()
{
    AdcWireFrameModel m;
    m.applyVoltageFrame(voltageFrame(10, {1, 1, 1, 1, 1}), 0, 1000, kT0);
    QCOMPARE(m.fingerUpdateItems().size(), 5);
    for (int i = 0; i < 5; ++i) {
        const QVariantMap it = item(m, i);
        QCOMPARE(it.value("tone").toString(), QStringLiteral("idle"));
        QCOMPARE(it.value("hz").toDouble(), 0.0);
        QCOMPARE(it.value("lossDelta").toDouble(), 0.0);
        QCOMPARE(it.value("name").toString(), fingerDisplayName(i));
        QCOMPARE(it.value("counter").toInt(), 1);
    }
    // Frames within 500 ms of the window's start leave the items alone.
    for (quint16 k = 1; k < 60; ++k) {
        m.applyVoltageFrame(voltageFrame(quint16(10 + k), {quint16(1 + k), 1, 1, 1, 1}), 0, 1000, kT0 + 8 * k);
        QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("idle"));
    }
    // 500 ms after the start: 60 frames of the frame counter, thumb advanced 60.
    m.applyVoltageFrame(voltageFrame(70, {61, 1, 1, 1, 1}), 0, 1000, kT0 + 500);
    QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("ok"));
    QCOMPARE(item(m, 0).value("hz").toDouble(), 120.0);
    QCOMPARE(item(m, 0).value("counter").toInt(), 61);
    QCOMPARE(item(m, 1).value("hz").toDouble(), 0.0);
}

void TestAdcWireModel::lossesAndTones()
{
    // A window of n = 20 frames: thumb advances every frame, index stalls
    // once, middle never moves, ring advances two steps a frame.
    AdcWireFrameModel m;
    std::array<quint16, 5> c{100, 200, 300, 400, 500};
    m.applyVoltageFrame(voltageFrame(0, c), 0, 1000, kT0);
    for (quint16 t = 1; t <= 20; ++t) {
        c[0] += 1;
        if (t != 7)
            c[1] += 1;
        c[3] += 2;
        m.applyVoltageFrame(voltageFrame(t, c), 0, 1000, kT0 + (t == 20 ? 600 : 10 * t));
    }
    QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("ok"));
    QCOMPARE(item(m, 0).value("lossDelta").toDouble(), 0.0);
    QCOMPARE(item(m, 1).value("tone").toString(), QStringLiteral("warn"));
    QCOMPARE(item(m, 1).value("lossDelta").toDouble(), 1.0);
    QCOMPARE(item(m, 1).value("hz").toDouble(), 19 * 120.0 / 20);
    QCOMPARE(item(m, 2).value("tone").toString(), QStringLiteral("error"));
    QCOMPARE(item(m, 2).value("lossDelta").toDouble(), 20.0);
    QCOMPARE(item(m, 2).value("hz").toDouble(), 0.0);
    QCOMPARE(item(m, 3).value("hz").toDouble(), 240.0);
    QCOMPARE(m.lossCounts(), (std::array<quint64, 5>{0, 1, 20, 0, 20}));
    QCOMPARE(item(m, 4).value("loss").toDouble(), 20.0);

    // The next window counts its own losses; the totals go on.
    for (quint16 t = 21; t <= 30; ++t) {
        c[0] += 1;
        c[1] += 1;
        c[2] += 1;
        c[3] += 1;
        c[4] += 1;
        m.applyVoltageFrame(voltageFrame(t, c), 0, 1000, kT0 + (t == 30 ? 1200 : 600 + 10 * (t - 20)));
    }
    for (int i = 0; i < 5; ++i)
        QCOMPARE(item(m, i).value("tone").toString(), QStringLiteral("ok"));
    QCOMPARE(item(m, 2).value("loss").toDouble(), 20.0);
    QCOMPARE(item(m, 2).value("hz").toDouble(), 120.0);
}

void TestAdcWireModel::countersWrap()
{
    AdcWireFrameModel m;
    m.applyVoltageFrame(voltageFrame(65534, {65535, 65535, 0, 0, 0}), 0, 1000, kT0);
    // Frame counter 65534 -> 2 is 4 frames; thumb 65535 -> 3 is 4 steps.
    m.applyVoltageFrame(voltageFrame(2, {3, 1, 4, 4, 4}), 0, 1000, kT0 + 500);
    QCOMPARE(item(m, 0).value("hz").toDouble(), 4 * 120.0 / 4);
    QCOMPARE(item(m, 1).value("hz").toDouble(), 2 * 120.0 / 4);
    QCOMPARE(item(m, 0).value("counter").toInt(), 3);
    // A window of zero frames (the same counter again) gives 0 Hz, not a division by zero.
    m.applyVoltageFrame(voltageFrame(2, {3, 1, 4, 4, 4}), 0, 1000, kT0 + 1000);
    QCOMPARE(item(m, 0).value("hz").toDouble(), 0.0);
    QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("warn"));
}

void TestAdcWireModel::ratesFallWhenFramesStop_data()
{
    QTest::addColumn<qint64>("sinceLastFrameMs"); // when the model is looked at
    QTest::addColumn<bool>("stopped");
    QTest::newRow("just after the last frame") << qint64(0) << false;
    QTest::newRow("within the second") << qint64(999) << false;
    QTest::newRow("a second without a frame") << qint64(1000) << true;
    QTest::newRow("a minute without a frame") << qint64(60000) << true;
}

void TestAdcWireModel::ratesFallWhenFramesStop()
{
    QFETCH(qint64, sinceLastFrameMs);
    QFETCH(bool, stopped);
    AdcWireFrameModel m;
    QVERIFY(!m.ageRates(kT0 + 60000)); // nothing to age before the first frame
    QVERIFY(!m.markStreamStopped());
    QVERIFY(m.fingerUpdateItems().isEmpty());

    // 120 frames a second for 1.5 s, every finger stepping once a frame, the
    // middle finger missing one frame of the last window.
    std::array<quint16, 5> c{10, 20, 30, 40, 50};
    quint16 t = 0;
    qint64 now = kT0;
    for (; t <= 180; ++t) {
        now = kT0 + t * 25 / 3;
        for (int i = 0; i < 5; ++i)
            c[size_t(i)] += i == 2 && t == 150 ? 0 : 1;
        m.applyVoltageFrame(voltageFrame(t, c), 0, 1000, now);
        QVERIFY(!m.ageRates(now));
    }
    QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("ok"));
    QCOMPARE(item(m, 0).value("hz").toDouble(), 120.0);
    QCOMPARE(item(m, 2).value("tone").toString(), QStringLiteral("warn"));
    const QVariantList before = m.fingerUpdateItems();

    // The frames stop.
    QCOMPARE(m.ageRates(now + sinceLastFrameMs), stopped);
    if (!stopped) {
        QCOMPARE(m.fingerUpdateItems(), before);
        return;
    }
    for (int i = 0; i < 5; ++i) {
        const QVariantMap it = item(m, i);
        QCOMPARE(it.value("tone").toString(), QStringLiteral("error"));
        QCOMPARE(it.value("hz").toDouble(), 0.0);
        QCOMPARE(it.value("lossDelta").toDouble(), 0.0);
        // What the fingers last said stays.
        QCOMPARE(it.value("name").toString(), fingerDisplayName(i));
        QCOMPARE(it.value("counter"), before.at(i).toMap().value("counter"));
        QCOMPARE(it.value("loss"), before.at(i).toMap().value("loss"));
    }
    // Told once: later looks change nothing.
    const QVariantList fallen = m.fingerUpdateItems();
    QVERIFY(!m.ageRates(now + sinceLastFrameMs + 5000));
    QVERIFY(!m.markStreamStopped());
    QCOMPARE(m.fingerUpdateItems(), fallen);

    // Frames again: a new window, idle until it has run, then the real rate.
    now += sinceLastFrameMs + 5000;
    const qint64 resumedAt = now;
    for (int k = 0; k <= 60; ++k, ++t) {
        now = resumedAt + k * 25 / 3;
        for (quint16 &counter : c)
            ++counter;
        m.applyVoltageFrame(voltageFrame(t, c), 0, 1000, now);
        QVERIFY(!m.ageRates(now));
        if (k == 0)
            QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("idle"));
    }
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(item(m, i).value("tone").toString(), QStringLiteral("ok"));
        QCOMPARE(item(m, i).value("hz").toDouble(), 120.0);
    }
}

void TestAdcWireModel::burstsOfFramesKeepTheirRate()
{
    // A busy machine reads 120 frames a second in bursts: 60 at once every
    // 500 ms, or 110 at once after a pause of 900 ms. The model is looked at
    // every 250 ms in between; the rate stays 120 Hz, "ok", without a dip.
    for (const int burstFrames : {60, 110}) {
        const qint64 burstMs = burstFrames * 1000 / 120;
        AdcWireFrameModel m;
        std::array<quint16, 5> c{};
        quint16 t = 0;
        qint64 now = kT0;
        int windows = 0;
        for (int burst = 0; burst < 20; ++burst) {
            now = kT0 + burst * burstMs;
            for (int k = 0; k < burstFrames; ++k, ++t) {
                for (quint16 &counter : c)
                    ++counter;
                m.applyVoltageFrame(voltageFrame(t, c), 0, 1000, now);
            }
            for (qint64 look = now; look < now + burstMs; look += 250) {
                QVERIFY2(!m.ageRates(look), qPrintable(QString::number(look - kT0)));
                if (burst == 0)
                    continue; // the first window is still running
                ++windows;
                for (int i = 0; i < 5; ++i) {
                    QCOMPARE(item(m, i).value("tone").toString(), QStringLiteral("ok"));
                    QCOMPARE(item(m, i).value("hz").toDouble(), 120.0);
                }
            }
        }
        QVERIFY(windows > 0);
    }
}

void TestAdcWireModel::frameRate()
{
    AdcWireFrameModel m;
    m.applyRawFrame(rawFrame(0, 1), "x", 1000, kT0);
    QCOMPARE(m.fps(), 1.0 / 0.001);
    m.applyRawFrame(rawFrame(0, 2), "x", 1000, kT0);
    QCOMPARE(m.fps(), 2000.0); // a second frame in the same millisecond
    for (int k = 3; k <= 50; ++k)
        m.applyRawFrame(rawFrame(0, k), "x", 1000, kT0 + (k == 50 ? 2500 : 40 * k));
    QCOMPARE(m.frameCount(), quint64(50));
    QCOMPARE(m.fps(), 20.0);
}

void TestAdcWireModel::frameRateFallsWhenFramesStop_data()
{
    QTest::addColumn<bool>("voltage"); // MAG_HAND frames, else raw frames of the thumb
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<bool>("gone"); // the device goes, else the frames stop
    QTest::newRow("raw frames stop") << false << 50 << false;
    QTest::newRow("raw frames, the glove goes") << false << 50 << true;
    QTest::newRow("voltage frames stop") << true << 8 << false;
    QTest::newRow("voltage frames, the glove goes") << true << 8 << true;
}

// The rate shown beside the last frame's id is the average since the first
// frame while frames come; when they stop (a second without one) or the
// glove goes it falls to 0, once, and the next frames average anew.
void TestAdcWireModel::frameRateFallsWhenFramesStop()
{
    QFETCH(bool, voltage);
    QFETCH(int, intervalMs);
    QFETCH(bool, gone);
    AdcWireFrameModel m;
    quint16 t = 0;
    std::array<quint16, 5> c{};
    auto frameAt = [&](qint64 now) {
        if (voltage) {
            for (quint16 &counter : c)
                ++counter;
            m.applyVoltageFrame(voltageFrame(t++, c), 0, 1000, now);
        } else {
            m.applyRawFrame(rawFrame(0, t++), QStringLiteral("x"), 1000, now);
        }
    };
    QVERIFY(!m.ageRates(kT0));
    QVERIFY(!m.markStreamStopped()); // nothing to fall before the first frame
    QCOMPARE(m.fps(), 0.0);

    // Frames for two seconds; looks between them take nothing from the average.
    const int frames = 2000 / intervalMs + 1;
    qint64 now = kT0;
    for (int k = 0; k < frames; ++k) {
        now = kT0 + qint64(k) * intervalMs;
        frameAt(now);
        QVERIFY(!m.ageRates(now));
        QVERIFY(!m.ageRates(now + intervalMs / 2));
    }
    const double average = double(frames) / (double(now - kT0) / 1000.0);
    QCOMPARE(m.fps(), average);
    const QString id = m.latestIdText();
    QCOMPARE(id, voltage ? QStringLiteral("10002") : QStringLiteral("60000"));

    if (gone) {
        QVERIFY(m.markStreamStopped());
    } else {
        QVERIFY(!m.ageRates(now + AdcWireFrameModel::kStreamStoppedMs - 1));
        QCOMPARE(m.fps(), average);
        QVERIFY(m.ageRates(now + AdcWireFrameModel::kStreamStoppedMs));
    }
    QCOMPARE(m.fps(), 0.0);
    // Only the rate falls: the count and the last frame's id stay.
    QCOMPARE(m.frameCount(), quint64(frames));
    QCOMPARE(m.latestIdText(), id);
    // Told once.
    QVERIFY(!m.ageRates(now + 60000));
    QVERIFY(!m.markStreamStopped());
    QCOMPARE(m.fps(), 0.0);

    // Frames again a minute later: the average runs from the first of them,
    // not across the gap.
    const qint64 resumedAt = now + 60000;
    frameAt(resumedAt);
    QCOMPARE(m.fps(), 1.0 / 0.001);
    for (int k = 1; k <= 1000 / intervalMs; ++k) {
        now = resumedAt + qint64(k) * intervalMs;
        frameAt(now);
        QVERIFY(!m.ageRates(now));
    }
    QCOMPARE(m.fps(), double(1000 / intervalMs + 1) / (double(now - resumedAt) / 1000.0));
    QCOMPARE(m.frameCount(), quint64(frames + 1000 / intervalMs + 1));
}

void TestAdcWireModel::histories()
{
    AdcWireFrameModel m;
    for (int k = 0; k < 201; ++k)
        m.applyVoltageFrame(voltageFrame(quint16(k), {}, 1000.0 * k), 1, 200, kT0 + k);
    for (int v = 0; v < 9; ++v) {
        QCOMPARE(m.history(v).size(), 200);
        // The oldest (frame 0) went; channel 1's value v of frame 1 comes first.
        QCOMPARE(m.history(v).first().toDouble(), 1000.0 + 10 + v + 0.125);
        QCOMPARE(m.history(v).last().toDouble(), 200000.0 + 10 + v + 0.125);
    }
    QVERIFY(m.history(9).isEmpty());
    QVERIFY(m.history(-1).isEmpty());
    m.trimHistories(2000);
    QCOMPARE(m.history(0).size(), 200);
    m.trimHistories(50);
    QCOMPARE(m.history(8).size(), 50);
    QCOMPARE(m.history(8).first().toDouble(), 151000.0 + 18 + 0.125);
    m.clearHistories();
    QVERIFY(m.history(4).isEmpty());
}

void TestAdcWireModel::rawFrameAndCurves()
{
    AdcWireFrameModel m;
    const RawFrame f = rawFrame(3, 0.5);
    m.applyRawFrame(f, "Y", 1000, kT0);
    QCOMPARE(m.latestIdText(), QStringLiteral("60003"));
    QCOMPARE(m.latestFingerText(), QStringLiteral("无名指"));
    QCOMPARE(m.voltageItems().size(), 9);
    QCOMPARE(m.voltageItems()[8].toDouble(), 0.5 + 1.0);
    QCOMPARE(m.history(8).size(), 1);
    // The curves of transmit axis y: series 4..7.
    QCOMPARE(m.txSeries().size(), 100);
    QCOMPARE(m.txSeries()[0].toDouble(), 4000.5);
    QCOMPARE(m.rxSeries()[1].toDouble(), 5001.5);
    QCOMPARE(m.rySeries()[2].toDouble(), 6002.5);
    QCOMPARE(m.rzSeries()[99].toDouble(), 7099.5);
    m.rebuildRawCurves(" z ");
    QCOMPARE(m.txSeries()[0].toDouble(), 8000.5);
    m.rebuildRawCurves("w");
    QCOMPARE(m.txSeries()[0].toDouble(), 0.5);
    // Raw frames leave the voltage texts alone.
    QCOMPARE(m.voltageText(0), QStringLiteral("-"));
}

void TestAdcWireModel::voltageFrameAndRepeats()
{
    AdcWireFrameModel m;
    QVERIFY(!m.isRepeat(5, 7));
    QVERIFY(m.isRepeat(5, 7));
    QVERIFY(!m.isRepeat(5, 8));
    QVERIFY(!m.isRepeat(6, 8));
    m.applyVoltageFrame(voltageFrame(3, {}), 5, 1000, kT0);
    QCOMPARE(m.latestIdText(), QStringLiteral("10002"));
    QCOMPARE(m.latestFingerText(), QStringLiteral("手腕"));
    QCOMPARE(m.voltageItems()[0].toDouble(), 50.125);
    QCOMPARE(m.voltageText(0), QStringLiteral("50.1250"));
    QCOMPARE(m.voltageText(8), QStringLiteral("58.1250"));
    QCOMPARE(m.voltageText(9), QStringLiteral("-"));
    m.refreshVoltageItems(2);
    QCOMPARE(m.voltageItems()[1].toDouble(), 21.125);
    QCOMPARE(m.voltageText(1), QStringLiteral("21.1250"));
}

void TestAdcWireModel::resetKeepsNothing()
{
    AdcWireFrameModel m;
    m.applyRawFrame(rawFrame(1, 1), "x", 1000, kT0);
    m.applyVoltageFrame(voltageFrame(3, {1, 2, 3, 4, 5}), 0, 1000, kT0 + 1);
    m.countCrcFailures(3);
    QVERIFY(!m.isRepeat(1003, 3));
    QVERIFY(m.isRepeat(1003, 3));
    m.reset(4);
    QCOMPARE(m.latestIdText(), QStringLiteral("-"));
    QCOMPARE(m.latestFingerText(), QStringLiteral("小拇指"));
    QCOMPARE(m.frameCount(), quint64(0));
    QCOMPARE(m.crcFailCount(), quint64(0));
    QCOMPARE(m.fps(), 0.0);
    QVERIFY(m.record().isEmpty());
    QVERIFY(m.txSeries().isEmpty() && m.voltageItems().isEmpty() && m.fingerUpdateItems().isEmpty());
    QVERIFY(m.history(0).isEmpty());
    QCOMPARE(m.voltageText(3), QStringLiteral("-"));
    QVERIFY(!m.isRepeat(1003, 3)); // the duplicate filter forgot the frame
    m.applyVoltageFrame(voltageFrame(4, {1, 2, 3, 4, 5}), 0, 1000, kT0 + 2);
    QCOMPARE(item(m, 0).value("tone").toString(), QStringLiteral("idle"));
    QCOMPARE(m.lossCounts(), (std::array<quint64, 5>{}));
}

void TestAdcWireModel::voltageCsvColumnsMatchTheirValues()
{
    const QStringList header = fields(AdcWireCsv::voltageHeader());
    QCOMPARE(header.size(), 3 + 54 + 1 + 5 + 5);
    QCOMPARE(header.mid(0, 4), (QStringList{"pc_time", "device_time_ms", "frame_count", "ch0_v00"}));
    QCOMPARE(header[3 + 53], QStringLiteral("ch5_v22"));
    QCOMPARE(header[3 + 13], QStringLiteral("ch1_v11"));

    VoltageFrame f = voltageFrame(4321, {11, 12, 13, 14, 15});
    f.timeMs = 987654;
    const QStringList row =
        fields(AdcWireCsv::voltageRow("2024-05-01T10:00:00.123", f, 77, std::array<quint64, 5>{1, 2, 3, 4, 5}));
    QCOMPARE(row.size(), header.size());
    QMap<QString, QString> byName;
    for (int i = 0; i < header.size(); ++i)
        byName.insert(header[i], row[i]);
    QCOMPARE(byName["pc_time"], QStringLiteral("2024-05-01T10:00:00.123"));
    QCOMPARE(byName["device_time_ms"], QStringLiteral("987654"));
    QCOMPARE(byName["frame_count"], QStringLiteral("77"));
    QCOMPARE(byName["ch0_v00"], QStringLiteral("0.125000"));
    QCOMPARE(byName["ch4_v12"], QStringLiteral("45.125000"));
    QCOMPARE(byName["device_time_cnt"], QStringLiteral("4321"));
    // Each counter and loss count under its own finger's name.
    const QStringList names{"thumb", "index", "middle", "ring", "little"};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(byName[names[i] + "_update_counter"], QString::number(11 + i));
        QCOMPARE(byName[names[i] + "_loss_count"], QString::number(1 + i));
    }
}

void TestAdcWireModel::rawCsvRows()
{
    const QStringList header = fields(AdcWireCsv::rawHeader());
    QCOMPARE(header.size(), 26);
    const QByteArray rows = AdcWireCsv::rawRows("T", rawFrame(2, -0.25));
    const QList<QByteArray> lines = rows.split('\n');
    QCOMPARE(lines.size(), 101); // 100 rows and the empty rest after the last line feed
    QVERIFY(lines.last().isEmpty());
    for (int i : {0, 42, 99}) {
        const QStringList row = fields(lines[i]);
        QCOMPARE(row.size(), 26);
        QCOMPARE(row.mid(0, 5), (QStringList{"T", "60002", "2", "中指", QString::number(i)}));
        // tx_x, rx_x_x ... rx_z_z: series 0..11 at sample i
        for (int s = 0; s < 12; ++s)
            QCOMPARE(row[5 + s], QString::number(-0.25 + s * 1000 + i, 'f', 6));
        QCOMPARE(row[17], QStringLiteral("-0.250000"));
        QCOMPARE(row[25], QStringLiteral("0.750000"));
    }
    QVERIFY(AdcWireCsv::rawRows("T", RawFrame()).isEmpty());
}

void TestAdcWireModel::pathResolution_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no extension") << "/tmp/x/run" << "/tmp/x/run.csv";
    QTest::newRow("capital extension kept") << "/tmp/x/RUN.CSV" << "/tmp/x/RUN.CSV";
    QTest::newRow("blanks trimmed") << "  /tmp/x/a.csv  " << "/tmp/x/a.csv";
    QTest::newRow("relative made absolute") << "rel/b" << QDir::current().filePath("rel/b.csv");
    QTest::newRow("csv in the name is no extension") << "/tmp/x/csv" << "/tmp/x/csv.csv";
}

void TestAdcWireModel::pathResolution()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QCOMPARE(AdcWireCsv::resolvePath(given, "glove_raw_"), QDir::toNativeSeparators(expected));
}

void TestAdcWireModel::csvFileFailures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile plain(dir.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QDir(dir.path()).mkdir("taken.csv"));

    AdcCsvFile file;
    QCOMPARE(file.start(dir.filePath("plain/sub/x.csv"), "h\n"), AdcCsvFile::Start::PathError);
    QVERIFY(!file.isOpen());
    QCOMPARE(file.start(dir.filePath("taken.csv"), "h\n"), AdcCsvFile::Start::OpenFailed);
    QVERIFY(!file.errorString().isEmpty());
    QCOMPARE(file.start(dir.filePath("new/deeper/ok.csv"), "h\n"), AdcCsvFile::Start::Started);
    QVERIFY(file.write("1,2\n"));
    file.close();
    QFile written(dir.filePath("new/deeper/ok.csv"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("h\n1,2\n"));
}

void TestAdcWireModel::csvWriteFailureIsReported()
{
    // A file size limit makes the system refuse the bytes past it, as a full
    // disk would: it takes what fits of the frame that crosses it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    AdcCsvFile file;
    AdcCsvFile::Start started = AdcCsvFile::Start::PathError;
    bool refused = false;
    bool openAfter = true;
    int frames = 0;
    QByteArray kept = AdcWireCsv::rawHeader();
    const QString error = [&] {
        FileSizeLimit limit(64 * 1024);
        if (!limit.held())
            return QStringLiteral("<no limit>");
        started = file.start(dir.filePath("full.csv"), AdcWireCsv::rawHeader());
        for (; frames < 20 && !refused; ++frames) {
            const QByteArray rows = AdcWireCsv::rawRows("T", rawFrame(0, frames));
            refused = !file.write(rows);
            if (!refused)
                kept += rows;
        }
        openAfter = file.isOpen();
        return file.errorString();
    }();
    QCOMPARE(started, AdcCsvFile::Start::Started);
    QVERIFY(refused);
    QVERIFY2(frames < 10, qPrintable(QString::number(frames)));
    QVERIFY(!openAfter);
    // The system's reason, and whole frames only in the file.
    QCOMPARE(error, qt_error_string(EFBIG));
    QFile written(dir.filePath("full.csv"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), kept);
    QVERIFY(!file.write("more\n")); // nothing more goes to a failed file
}

// The rows' local time, across the two changes of a zone with summer time
// (a POSIX rule, so no zone database is needed) and within one second (the
// zone's offset is kept for the second it was taken in).
void TestAdcWireModel::rowTimesAreLocal_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QList<qint64>>("moments");
    QTest::addColumn<QByteArray>("firstText");
    const QByteArray cet = QByteArrayLiteral("CET-1CEST,M3.5.0,M10.5.0/3");
    const qint64 springChange = 1774746000000; // 2026-03-29 01:00:00 UTC
    const qint64 autumnChange = 1792890000000; // 2026-10-25 01:00:00 UTC
    QTest::newRow("into summer time") << cet << QList<qint64>{springChange - 1, springChange, springChange + 999}
                                      << QByteArray("2026-03-29T01:59:59.999");
    QTest::newRow("out of summer time")
        << cet << QList<qint64>{autumnChange - 501, autumnChange - 500, autumnChange, autumnChange + 1}
        << QByteArray("2026-10-25T02:59:59.499");
    QTest::newRow("within one second") << cet << QList<qint64>{kT0, kT0 + 1, kT0 + 998, kT0 + 999, kT0 + 1000}
                                       << QByteArray("2023-11-14T23:13:20.000");
    QTest::newRow("eight hours east") << QByteArrayLiteral("CST-8") << QList<qint64>{kT0 + 7200123, kT0 + 86399999}
                                      << QByteArray("2023-11-15T08:13:20.123");
    QTest::newRow("before 1970") << QByteArrayLiteral("UTC0") << QList<qint64>{-1, -999, -1000, -1001}
                                 << QByteArray("1969-12-31T23:59:59.999");
}

void TestAdcWireModel::rowTimesAreLocal()
{
    QFETCH(QByteArray, zone);
    QFETCH(QList<qint64>, moments);
    QFETCH(QByteArray, firstText);
    const QByteArray oldZone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    const auto restore = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");
    });
    for (qint64 ms : moments) {
        const QByteArray expected = QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODateWithMs).toUtf8();
        QCOMPARE(AdcWireCsv::pcTimeAt(ms), expected);
    }
    QCOMPARE(AdcWireCsv::pcTimeAt(moments.first()), firstText);
}

QTEST_GUILESS_MAIN(TestAdcWireModel)
#include "test_adc_wire_model.moc"
