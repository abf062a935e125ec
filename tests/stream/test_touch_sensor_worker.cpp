// The touch-sensor worker against the simulated glove over a pseudo-terminal:
// open and close with their reports, the cell buffers after each frame, the
// coalescing of a burst into one report, the statistics and frame rates, the
// MAG_HAND frame map, clearing while streaming, and the glove's real stream
// with each of its fault switches. The worker runs on the test's thread, the
// glove on a thread of its own.

#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimTouchGlove.h"
#include "stream/TouchSensorSerialWorker.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/PortFolderLooks.h"
#include "tests/stream/TouchStreamFixtures.h"


#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace TouchStreamFixtures;

namespace {

constexpr int kWaitMs = 5000;
constexpr int kRateSettleMs = 20000;
const QString kPort = QStringLiteral("COM184");

QVariantMap lastMap(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QVariantMap() : spy.constLast().at(0).toMap();
}

QList<int> ints(const QVariant &list)
{
    QList<int> out;
    for (const QVariant &v : list.toList())
        out << v.toInt();
    return out;
}

// Every signal of one worker, recorded.
struct WorkerSpies
{
    explicit WorkerSpies(TouchSensorSerialWorker *w)
        : connected(w, &TouchSensorSerialWorker::connectedChanged)
        , status(w, &TouchSensorSerialWorker::statusTextChanged)
        , stats(w, &TouchSensorSerialWorker::statsUpdated)
        , frame(w, &TouchSensorSerialWorker::frameUpdated)
        , magStats(w, &TouchSensorSerialWorker::magStatsUpdated)
        , magFrame(w, &TouchSensorSerialWorker::magFrameUpdated)
        , log(w, &TouchSensorSerialWorker::logLineAdded)
    {
    }
    void clear()
    {
        for (QSignalSpy *spy : {&connected, &status, &stats, &frame, &magStats, &magFrame, &log})
            spy->clear();
    }
    QSignalSpy connected, status, stats, frame, magStats, magFrame, log;
};

bool stampedLine(const QString &line, const QString &message)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    return stamp.match(line).hasMatch() && line.mid(11) == message;
}

void expectZeroed(const QVariantMap &stats, const QVariantMap &magStats)
{
    for (const char *key : {"rxBytes", "successCount", "crcFailCount", "fieldErrorCount", "resyncDropBytes"})
        QCOMPARE(stats.value(QLatin1String(key)).toULongLong(), 0ULL);
    QCOMPARE(stats.value(QStringLiteral("minIntervalMsText")).toString(), QStringLiteral("-"));
    QCOMPARE(stats.value(QStringLiteral("maxIntervalMsText")).toString(), QStringLiteral("-"));
    QCOMPARE(stats.value(QStringLiteral("fps")).toDouble(), 0.0);
    for (const char *key : {"successCount", "crcFailCount", "fieldErrorCount", "packetLossCount"})
        QCOMPARE(magStats.value(QLatin1String(key)).toULongLong(), 0ULL);
    QCOMPARE(magStats.value(QStringLiteral("minIntervalMsText")).toString(), QStringLiteral("-"));
    QCOMPARE(magStats.value(QStringLiteral("fps")).toDouble(), 0.0);
}

// The MAG_HAND frames the glove's record shows lost between its frames
// numbered `from` and `to` (the newest such pair): frames its thread, held
// past what the board's transmit buffer holds, counted on and never sent.
// -1 when the record holds no such pair.
qint64 magFramesLostBetween(const QList<SimMagSentFrame> &sent, quint16 from, quint16 to)
{
    qsizetype end = sent.size() - 1;
    while (end >= 0 && sent[end].timeCnt != to)
        --end;
    qsizetype begin = end;
    while (begin >= 0 && sent[begin].timeCnt != from)
        --begin;
    if (begin < 0)
        return -1;
    qint64 lost = 0;
    for (qsizetype k = begin + 1; k <= end; ++k)
        lost += quint16(sent[k].timeCnt - sent[k - 1].timeCnt) - 1;
    return lost;
}

} // namespace

class TestTouchSensorWorker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void openAndClose();
    void openOfAMissingPort();
    void firstFrameFillsItsSensorOnly();
    void burstGivesOneReport();
    void statistics();
    void magHandFrameMap();
    void clearWhileStreaming();
    void serialErrorKeepsThePort();
    void glovesOwnStream();
    void glovesFaults_data();
    void glovesFaults();

private:
    void open();
    void send(const QByteArray &bytes);

    std::unique_ptr<PortFolderLooks> m_looks;
    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<TouchSensorSerialWorker> m_worker;
    std::unique_ptr<WorkerSpies> m_spies;
};

void TestTouchSensorWorker::init()
{
    // The glove's port lies in a folder whose looks a test can count.
    m_looks = std::make_unique<PortFolderLooks>();
    QVERIFY(m_looks->isValid());
    m_ports = std::make_unique<GlovePorts>(m_looks->path());
    QVERIFY(m_ports->isValid());
    QString error;
    QVERIFY2((m_glove = m_ports->openGlove(kPort, &error)), qPrintable(error));
    m_worker = std::make_unique<TouchSensorSerialWorker>();
    m_spies = std::make_unique<WorkerSpies>(m_worker.get());
}

void TestTouchSensorWorker::cleanup()
{
    m_spies.reset();
    m_worker.reset();
    m_glove.reset();
    m_ports.reset();
    m_looks.reset();
}

void TestTouchSensorWorker::open()
{
    m_worker->openPort(kPort, 921600);
    QVERIFY(!m_spies->connected.isEmpty());
    QVERIFY(m_spies->connected.constLast().at(0).toBool());
}

// The glove sends these bytes now, as one write.
void TestTouchSensorWorker::send(const QByteArray &bytes)
{
    m_glove->call([bytes](GloveSimulator &sim) { sim.sendUnsolicited(bytes); });
}

void TestTouchSensorWorker::openAndClose()
{
    m_worker->openPort(kPort, 921600);
    // Reported before openPort returns: connected, status, log, zeroed statistics.
    QCOMPARE(m_spies->connected.size(), 1);
    QCOMPARE(m_spies->connected[0].at(0).toBool(), true);
    QCOMPARE(m_spies->status.constLast().at(0).toString(), QStringLiteral("已连接 COM184 @ 921600"));
    QCOMPARE(m_spies->log.size(), 1);
    QVERIFY2(stampedLine(m_spies->log[0].at(0).toString(), QStringLiteral("打开 COM184 @ 921600, 8N1")),
             qPrintable(m_spies->log[0].at(0).toString()));
    QCOMPARE(m_spies->stats.size(), 1);
    QCOMPARE(m_spies->magStats.size(), 1);
    expectZeroed(lastMap(m_spies->stats), lastMap(m_spies->magStats));
    QVERIFY(m_spies->frame.isEmpty() && m_spies->magFrame.isEmpty());

    // The statistics go out once a second while the port is open, and not after.
    QTRY_VERIFY_WITH_TIMEOUT(m_spies->stats.size() >= 3, kWaitMs);
    m_spies->clear();
    m_worker->closePort();
    QCOMPARE(m_spies->connected.size(), 1);
    QCOMPARE(m_spies->connected[0].at(0).toBool(), false);
    QCOMPARE(m_spies->status.constLast().at(0).toString(), QStringLiteral("已断开"));
    QVERIFY(stampedLine(m_spies->log.constLast().at(0).toString(), QStringLiteral("关闭 COM184")));
    QTest::qWait(1300);
    QVERIFY(m_spies->stats.isEmpty());

    // Nothing is open: a second close says nothing.
    m_spies->clear();
    m_worker->closePort();
    QVERIFY(m_spies->connected.isEmpty() && m_spies->status.isEmpty() && m_spies->log.isEmpty());

    // Open again, and open while open: the port is closed first, then opened.
    open();
    m_spies->clear();
    open();
    QCOMPARE(m_spies->connected.size(), 2);
    QCOMPARE(m_spies->connected[0].at(0).toBool(), false);
    QCOMPARE(m_spies->connected[1].at(0).toBool(), true);
}

void TestTouchSensorWorker::openOfAMissingPort()
{
    // The looks are seen: the glove's port, free, opens at its first attempt.
    PortFolderLooks &looks = *m_looks;
    {
        TouchSensorSerialWorker present;
        looks.take();
        present.openPort(kPort, 921600);
        const int oneOpen = looks.take();
        QVERIFY2(looks.tellOf(1, oneOpen), qPrintable(looks.told(oneOpen)));
    }
    const QString missing = GlovePorts::uniquePortName();
    looks.take();
    m_worker->openPort(missing, 921600);
    // Only a port held elsewhere is tried again; a missing one fails at its first open.
    const int missingOpen = looks.take();
    QVERIFY2(looks.tellOf(1, missingOpen), qPrintable(looks.told(missingOpen)));
    QCOMPARE(m_spies->connected.size(), 1);
    QCOMPARE(m_spies->connected[0].at(0).toBool(), false);
    const QString status = m_spies->status.constLast().at(0).toString();
    QVERIFY2(status.startsWith(QStringLiteral("打开失败：")) && status.size() > 5, qPrintable(status));
    const QString error = status.mid(5);
    QVERIFY(stampedLine(m_spies->log.constLast().at(0).toString(), QStringLiteral("打开 %1 失败：%2").arg(missing, error)));
    QCOMPARE(m_spies->stats.size(), 1);
    expectZeroed(lastMap(m_spies->stats), lastMap(m_spies->magStats));
    // Closed: no statistics tick, and closing says nothing.
    m_spies->clear();
    QTest::qWait(1300);
    QVERIFY(m_spies->stats.isEmpty());
    m_worker->closePort();
    QVERIFY(m_spies->connected.isEmpty());
}

void TestTouchSensorWorker::firstFrameFillsItsSensorOnly()
{
    open();
    send(touchFrame(2, 123456, 40, -2, 300));
    QTRY_COMPARE_WITH_TIMEOUT(m_spies->frame.size(), 1, kWaitMs);
    const QVariantMap frame = lastMap(m_spies->frame);
    QCOMPARE(frame.value(QStringLiteral("timeMs")).toUInt(), 123456u);
    QCOMPARE(frame.value(QStringLiteral("id")).toInt(), 20003);
    QCOMPARE(frame.value(QStringLiteral("sensorIndex")).toInt(), 2);
    const QByteArray sent = touchFrame(2, 123456, 40, -2, 300);
    QCOMPARE(frame.value(QStringLiteral("crc")).toString(),
             QStringLiteral("0X%1").arg(SimWire::readLe32(sent, sent.size() - 4), 8, 16, QLatin1Char('0')).toUpper());
    const QList<int> values = ints(frame.value(QStringLiteral("values")));
    QCOMPARE(values.size(), 480);
    for (int i = 0; i < 480; ++i) {
        const int expected = i >= 192 && i < 288 ? cellValue(40, i - 192) : -1;
        QVERIFY2(values[i] == expected, qPrintable(QStringLiteral("cell %1: %2").arg(i).arg(values[i])));
    }
    QCOMPARE(ints(frame.value(QStringLiteral("reservedValues"))), (QList<int>{0, 0, 0, 0, -2, 300, 0, 0, 0, 0}));

    // The next sensor's frame keeps the first sensor's cells.
    send(touchFrame(4, 123460, 7));
    QTRY_COMPARE_WITH_TIMEOUT(m_spies->frame.size(), 2, kWaitMs);
    const QList<int> both = ints(lastMap(m_spies->frame).value(QStringLiteral("values")));
    QCOMPARE(both[192], cellValue(40, 0));
    QCOMPARE(both[384], cellValue(7, 0));
    QCOMPARE(both[479], cellValue(7, 95));
    QCOMPARE(both[0], -1);

    QCOMPARE(touchCrcText(0x1A2B3C4Du), QStringLiteral("0X1A2B3C4D"));
    QCOMPARE(touchCrcText(0x00A1B2C3u), QStringLiteral("0X00A1B2C3"));
}

void TestTouchSensorWorker::burstGivesOneReport()
{
    open();
    // Start right after a statistics tick, so none comes during the burst.
    const int ticks = m_spies->stats.size();
    QTRY_VERIFY_WITH_TIMEOUT(m_spies->stats.size() > ticks, kWaitMs);
    m_spies->clear();
    QElapsedTimer clock;
    clock.start();
    QByteArray first;
    QByteArray second;
    for (int i = 0; i < 10; ++i) {
        (i < 5 ? first : second) += touchFrame(i % 5, 1000 + 8 * quint32(i), i);
        if (i % 4 == 1)
            (i < 5 ? first : second) += magFrame(quint16(50 + i / 4));
    }
    send(first);
    // The worker has read the first part before the second leaves.
    QTRY_VERIFY_WITH_TIMEOUT(m_glove->fetch([](GloveSimulator &sim) { return sim.allSentRead(); }), kWaitMs);
    send(second);
    QTRY_COMPARE_WITH_TIMEOUT(m_spies->frame.size(), 1, kWaitMs);
    const qint64 reportedAfter = clock.elapsed();
    QCOMPARE(m_spies->magFrame.size(), 1);
    // The flush waits for its delay after the first read (timers may fire a little early).
    QVERIFY2(reportedAfter >= 140, qPrintable(QString::number(reportedAfter)));
    QCOMPARE(lastMap(m_spies->frame).value(QStringLiteral("timeMs")).toUInt(), 1072u); // the tenth
    QCOMPARE(lastMap(m_spies->magFrame).value(QStringLiteral("timeCnt")).toInt(), 52); // the third
    QCOMPARE(m_spies->stats.size(), 1);
    QCOMPARE(lastMap(m_spies->stats).value(QStringLiteral("successCount")).toULongLong(), 10ULL);
    QCOMPARE(lastMap(m_spies->magStats).value(QStringLiteral("successCount")).toULongLong(), 3ULL);
    // Every sensor's cells are in that one report.
    const QList<int> values = ints(lastMap(m_spies->frame).value(QStringLiteral("values")));
    for (int s = 0; s < 5; ++s)
        QCOMPARE(values[s * 96 + 1], cellValue(5 + s, 1));
    QTest::qWait(300);
    QCOMPARE(m_spies->frame.size(), 1);
    QCOMPARE(m_spies->magFrame.size(), 1);
}

void TestTouchSensorWorker::statistics()
{
    open();
    QByteArray stream;
    stream += touchFrame(0, 1000) + touchFrame(1, 1010) + touchFrame(0, 1040) + touchFrame(1, 1055);
    stream += withBadCrc(touchFrame(2, 1060));
    stream += rawFrame(20004, 103, QByteArray(107, '\x01'));
    stream += QByteArray("\x01\x02\x03", 3);
    stream += magFrame(10, 1000) + magFrame(11, 1008) + magFrame(14, 1017) + withBadCrc(magFrame(15));
    stream += touchFrame(1, 1090);
    send(stream);
    QTRY_VERIFY_WITH_TIMEOUT(lastMap(m_spies->stats).value(QStringLiteral("successCount")).toULongLong() == 5, kWaitMs);
    const QVariantMap stats = lastMap(m_spies->stats);
    QCOMPARE(stats.value(QStringLiteral("rxBytes")).toULongLong(), qulonglong(stream.size()));
    QCOMPARE(stats.value(QStringLiteral("crcFailCount")).toULongLong(), 1ULL);
    QCOMPARE(stats.value(QStringLiteral("fieldErrorCount")).toULongLong(), 1ULL);
    QVERIFY(stats.value(QStringLiteral("resyncDropBytes")).toULongLong() >= 3);
    QCOMPARE(stats.value(QStringLiteral("minIntervalMsText")).toString(), QStringLiteral("35"));
    QCOMPARE(stats.value(QStringLiteral("maxIntervalMsText")).toString(), QStringLiteral("45"));
    const QVariantMap mag = lastMap(m_spies->magStats);
    QCOMPARE(mag.value(QStringLiteral("successCount")).toULongLong(), 3ULL);
    QCOMPARE(mag.value(QStringLiteral("crcFailCount")).toULongLong(), 1ULL);
    QCOMPARE(mag.value(QStringLiteral("fieldErrorCount")).toULongLong(), 0ULL);
    QCOMPARE(mag.value(QStringLiteral("packetLossCount")).toULongLong(), 2ULL);
    QCOMPARE(mag.value(QStringLiteral("minIntervalMsText")).toString(), QStringLiteral("8"));
    QCOMPARE(mag.value(QStringLiteral("maxIntervalMsText")).toString(), QStringLiteral("9"));
    // Only the keys the page reads.
    QCOMPARE(stats.keys().size(), 8);
    QCOMPARE(mag.keys().size(), 7);
}

void TestTouchSensorWorker::magHandFrameMap()
{
    open();
    QByteArray payload = magPayload(777, 4242);
    // IMU group 1: raw 256, 0, 0, 100, 0, 0, 0.
    payload.replace(114, 2, SimWire::le16(256));
    payload.replace(114 + 6, 2, SimWire::le16(100));
    // IMU group 7's temperature: raw -512.
    payload.replace(114 + 2 * 48, 2, SimWire::le16(quint16(qint16(-512))));
    payload.replace(6, 2, SimWire::le16(quint16(qint16(-20))));      // voltage 1
    payload.replace(6 + 2 * 53, 2, SimWire::le16(1000));            // voltage 54
    payload.replace(212, 8, SimWire::le64(1700000000123456ULL));
    const QByteArray frame = SimWire::deviceFrame(10002, payload);
    send(frame);
    QTRY_COMPARE_WITH_TIMEOUT(m_spies->magFrame.size(), 1, kWaitMs);
    const QVariantMap map = lastMap(m_spies->magFrame);
    QCOMPARE(map.value(QStringLiteral("timeMs")).toUInt(), 4242u);
    QCOMPARE(map.value(QStringLiteral("timeCnt")).toInt(), 777);
    QCOMPARE(map.value(QStringLiteral("timeUsText")).toString(), QStringLiteral("1700000000123456"));
    QCOMPARE(map.value(QStringLiteral("crc")).toString(),
             QStringLiteral("0X%1").arg(SimWire::readLe32(frame, frame.size() - 4), 8, 16, QLatin1Char('0')).toUpper());
    const QVariantList volts = map.value(QStringLiteral("voltageDisplayValues")).toList();
    QCOMPARE(volts.size(), 54);
    QCOMPARE(volts[0].toDouble(), -1.0);
    QCOMPARE(volts[53].toDouble(), 50.0);
    const QVariantList imu = map.value(QStringLiteral("imuDisplayValues")).toList();
    QCOMPARE(imu.size(), 49);
    const QList<double> group1{25.0, 14.0, 0.0, 0.0, 62.464, 0.0, 0.0};
    for (int k = 0; k < 7; ++k)
        QVERIFY2(qFuzzyCompare(1.0 + imu[k].toDouble(), 1.0 + group1[k]), qPrintable(QString::number(k)));
    QCOMPARE(imu[42].toDouble(), 23.0);
    QCOMPARE(map.keys().size(), 6);
    // The touch side saw nothing.
    QVERIFY(m_spies->frame.isEmpty());
    QCOMPARE(lastMap(m_spies->stats).value(QStringLiteral("successCount")).toULongLong(), 0ULL);
}

void TestTouchSensorWorker::clearWhileStreaming()
{
    open();
    QByteArray all;
    for (int s = 0; s < 5; ++s)
        all += touchFrame(s, 2000 + quint32(s), 10 * s, qint16(s), qint16(-s));
    send(all + magFrame(1));
    QTRY_VERIFY_WITH_TIMEOUT(!ints(lastMap(m_spies->frame).value(QStringLiteral("values"))).contains(-1), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_spies->magFrame.isEmpty(), kWaitMs);

    m_spies->clear();
    m_worker->resetStats();
    // Zeroed statistics at once, and no frame report.
    QCOMPARE(m_spies->stats.size(), 1);
    expectZeroed(lastMap(m_spies->stats), lastMap(m_spies->magStats));
    QVERIFY(stampedLine(m_spies->log.constLast().at(0).toString(), QStringLiteral("统计已清零")));
    QVERIFY(m_spies->frame.isEmpty() && m_spies->magFrame.isEmpty());
    QVERIFY(m_spies->connected.isEmpty()); // the port stays open

    // The next frame restores its own sensor's cells only.
    send(touchFrame(4, 3000, 99));
    QTRY_COMPARE_WITH_TIMEOUT(m_spies->frame.size(), 1, kWaitMs);
    const QList<int> values = ints(lastMap(m_spies->frame).value(QStringLiteral("values")));
    for (int i = 0; i < 480; ++i)
        QCOMPARE(values[i], i >= 384 ? cellValue(99, i - 384) : -1);
    QCOMPARE(ints(lastMap(m_spies->frame).value(QStringLiteral("reservedValues"))), QList<int>(10, 0));
    QCOMPARE(lastMap(m_spies->stats).value(QStringLiteral("successCount")).toULongLong(), 1ULL);
    QCOMPARE(lastMap(m_spies->stats).value(QStringLiteral("rxBytes")).toULongLong(), 114ULL);
}

void TestTouchSensorWorker::serialErrorKeepsThePort()
{
    open();
    m_spies->clear();
    // The glove's end of the line goes away under the open port.
    m_glove->call([](GloveSimulator &sim) { sim.close(); });
    QTRY_VERIFY_WITH_TIMEOUT(!m_spies->status.isEmpty(), kWaitMs);
    const QString status = m_spies->status.constLast().at(0).toString();
    QVERIFY2(status.startsWith(QStringLiteral("串口错误：")), qPrintable(status));
    QVERIFY(stampedLine(m_spies->log.constLast().at(0).toString(), status));
    QVERIFY(m_spies->connected.isEmpty());
    // Only a close closes it.
    m_worker->closePort();
    QCOMPARE(m_spies->connected.size(), 1);
    QCOMPARE(m_spies->connected[0].at(0).toBool(), false);
}

void TestTouchSensorWorker::glovesOwnStream()
{
    // When each report came, and the glove's time of the newest touch frame in it.
    struct Report
    {
        qint64 us = 0;
        quint32 timeMs = 0;
    };
    QList<Report> reports;
    QObject reportsSeen;
    connect(m_worker.get(), &TouchSensorSerialWorker::frameUpdated, &reportsSeen, [&reports](const QVariantMap &frame) {
        reports << Report{SimClock::nowUs(), frame.value(QStringLiteral("timeMs")).toUInt()};
    });
    m_glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    open();
    QElapsedTimer clock;
    clock.start();
    const qint64 startedUs = SimClock::nowUs();
    // 25 frames a second per sensor, 120 MAG_HAND frames a second. A busy
    // machine may hold either side up for a while, and a second of the
    // catch-up that follows counts more; the rates settle within a few.
    const auto fps = [this] { return lastMap(m_spies->stats).value(QStringLiteral("fps")).toDouble(); };
    const auto magFps = [this] { return lastMap(m_spies->magStats).value(QStringLiteral("fps")).toDouble(); };
    const auto received = [this] { return lastMap(m_spies->stats).value(QStringLiteral("successCount")).toULongLong(); };
    QTRY_VERIFY2_WITH_TIMEOUT(received() >= 150 && fps() >= 18 && fps() <= 32 && magFps() >= 95 && magFps() <= 145,
                              qPrintable(QStringLiteral("%1 / %2 after %3").arg(fps()).arg(magFps()).arg(received())),
                              kRateSettleMs);
    // A few seconds of stream give the reports' times below something to judge.
    QTest::qWait(int(qMax<qint64>(0, 5000 - clock.elapsed())));
    const QVariantMap stats = lastMap(m_spies->stats);
    const QVariantMap mag = lastMap(m_spies->magStats);
    QVERIFY(stats.value(QStringLiteral("successCount")).toULongLong() >= 150);
    QCOMPARE(stats.value(QStringLiteral("crcFailCount")).toULongLong(), 0ULL);
    QCOMPARE(stats.value(QStringLiteral("fieldErrorCount")).toULongLong(), 0ULL);
    QCOMPARE(stats.value(QStringLiteral("minIntervalMsText")).toString(), QStringLiteral("40"));
    QCOMPARE(stats.value(QStringLiteral("maxIntervalMsText")).toString(), QStringLiteral("40"));
    QCOMPARE(mag.value(QStringLiteral("packetLossCount")).toULongLong(), 0ULL);
    QCOMPARE(mag.value(QStringLiteral("crcFailCount")).toULongLong(), 0ULL);
    QVERIFY(!ints(lastMap(m_spies->frame).value(QStringLiteral("values"))).contains(-1));
    // Coalesced: about six reports a second, however fast the frames come;
    // none while the glove sends nothing (held or busy, as a silent glove):
    // at least three a second of the time the glove's record shows it
    // sending, its pauses longer than a report's wait left out.
    const qint64 endedUs = SimClock::nowUs();
    const double reportsPerSecond = m_spies->frame.size() * 1000.0 / double(clock.elapsed());
    QList<qint64> touchSentUs;
    for (const SentGloveFrame &frame : gloveFramesSent(m_glove->record().sentChunks())) {
        if (frame.timeUs >= startedUs && frame.timeUs <= endedUs && frame.command >= SimTouchGlove::kFirstId
            && frame.command < SimTouchGlove::kFirstId + 5)
            touchSentUs << frame.timeUs;
    }
    constexpr qint64 kReportWaitUs = 250 * 1000;
    qint64 pausedUs = 0;
    qint64 lastUs = startedUs;
    touchSentUs << endedUs;
    for (const qint64 us : std::as_const(touchSentUs)) {
        if (us - lastUs > kReportWaitUs)
            pausedUs += us - lastUs + kAnswerReachUs;
        lastUs = us;
    }
    const double sendingSeconds = qMax<qint64>(0, endedUs - startedUs - pausedUs) / 1e6;
    QVERIFY2(m_spies->frame.size() >= 3 * sendingSeconds && reportsPerSecond <= 8.5,
             qPrintable(QStringLiteral("%1 reports, %2 a second; the glove sent for %3 s of %4 s")
                            .arg(m_spies->frame.size())
                            .arg(reportsPerSecond)
                            .arg(sendingSeconds)
                            .arg(double(endedUs - startedUs) / 1e6)));
    QVERIFY(m_spies->magFrame.size() <= m_spies->frame.size() + 2);
    // Each touch frame is reported within a flush (reads within 160 ms of a
    // first read give one) once the glove wrote it, and the time the frame
    // takes to reach the worker and the worker's thread to come round on a
    // busy machine: the first report holding it or a newer one comes no
    // later. Judged over the frames the glove wrote in a stretch without a
    // hold, past the backlog a hold leaves it to write at once when it ends.
    constexpr qint64 kReportBoundUs = 160 * 1000 + 2 * kAnswerReachUs + 100 * 1000;
    int judged = 0;
    for (const SentGloveFrame &frame : gloveFramesSent(m_glove->record().sentChunks())) {
        if (frame.timeUs < startedUs || frame.timeUs + kReportBoundUs > endedUs
            || frame.command < SimTouchGlove::kFirstId || frame.command >= SimTouchGlove::kFirstId + 5
            || !m_glove->holdsBetween(frame.timeUs - kAnswerReachUs, frame.timeUs).empty())
            continue;
        const quint32 timeMs = SimWire::readLe32(frame.payload, 0);
        const auto report = std::find_if(reports.cbegin(), reports.cend(),
                                         [timeMs](const Report &r) { return r.timeMs >= timeMs; });
        ++judged;
        QVERIFY2(report != reports.cend() && report->us - frame.timeUs <= kReportBoundUs,
                 qPrintable(QStringLiteral("the touch frame of %1 ms (sensor %2), written at %3 ms, %4; the glove %5")
                                .arg(timeMs)
                                .arg(frame.command - SimTouchGlove::kFirstId + 1)
                                .arg((frame.timeUs - startedUs) / 1000)
                                .arg(report == reports.cend()
                                         ? QStringLiteral("never reported")
                                         : QStringLiteral("first reported %1 ms later").arg((report->us - frame.timeUs) / 1000),
                                     holdsText(m_glove->holdsBetween(frame.timeUs, endedUs), startedUs))));
    }
    // Most frames come in stretches without a hold: a good many are judged.
    QVERIFY2(judged >= 100, qPrintable(QStringLiteral("%1 touch frames judged").arg(judged)));

    // The newest report holds what the glove sent last for each sensor.
    QList<SimTouchSentFrame> sent;
    m_glove->call([&sent](GloveSimulator &sim) {
        touchGlove(sim)->settings().streaming = false;
        sent = touchGlove(sim)->sentFrames();
    });
    QVERIFY(!sent.isEmpty());
    // Reported once the glove's last frame has been taken (and its report flushed).
    QTRY_COMPARE_WITH_TIMEOUT(lastMap(m_spies->frame).value(QStringLiteral("timeMs")).toUInt(), sent.last().timeMs,
                              kWaitMs);
    const QList<int> values = ints(lastMap(m_spies->frame).value(QStringLiteral("values")));
    for (int s = 0; s < 5; ++s) {
        const auto last = std::find_if(sent.crbegin(), sent.crend(), [s](const SimTouchSentFrame &f) { return f.sensor == s; });
        QVERIFY(last != sent.crend());
        for (int k = 0; k < 96; ++k)
            QCOMPARE(values[s * 96 + k], int(quint8(last->payload.at(4 + k))));
    }
}

void TestTouchSensorWorker::glovesFaults_data()
{
    QTest::addColumn<int>("missingSensor");
    QTest::addColumn<int>("corrupt");
    QTest::addColumn<int>("wrongLength");
    QTest::newRow("sensor 2 missing") << 1 << 0 << 0;
    QTest::newRow("three corrupt frames") << -1 << 3 << 0;
    QTest::newRow("two frames of 103 bytes") << -1 << 0 << 2;
}

void TestTouchSensorWorker::glovesFaults()
{
    QFETCH(int, missingSensor);
    QFETCH(int, corrupt);
    QFETCH(int, wrongLength);
    m_glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    open();
    QTRY_VERIFY_WITH_TIMEOUT(!m_spies->frame.isEmpty(), kWaitMs);
    // The sensor goes missing, then the cells are cleared once its last
    // frames have arrived; the counted faults all come after the clearing.
    quint32 lastSentBefore = 0;
    m_glove->call([&](GloveSimulator &sim) {
        touchGlove(sim)->settings().missingSensor = missingSensor;
        lastSentBefore = touchGlove(sim)->sentFrames().constLast().timeMs;
    });
    // Every frame sent before the change has been taken once a later one is reported.
    QTRY_VERIFY_WITH_TIMEOUT(lastMap(m_spies->frame).value(QStringLiteral("timeMs")).toUInt() > lastSentBefore, kWaitMs);
    // The cleared MAG_HAND parser reads on from a frame after the last one
    // reported now, and the first one reported after the clearing is among
    // those it read.
    const auto magCnt = [this] { return quint16(lastMap(m_spies->magFrame).value(QStringLiteral("timeCnt")).toUInt()); };
    QVERIFY(!m_spies->magFrame.isEmpty());
    const quint16 magReportedBefore = magCnt();
    m_worker->resetStats();
    m_spies->magFrame.clear();
    m_glove->call([&](GloveSimulator &sim) {
        SimTouchGloveSettings &settings = touchGlove(sim)->settings();
        settings.corruptFrames = corrupt;
        settings.wrongLengthFrames = wrongLength;
    });
    const auto counted = [this](const char *key) { return lastMap(m_spies->stats).value(QLatin1String(key)).toULongLong(); };
    QTRY_VERIFY_WITH_TIMEOUT(counted("successCount") >= 100 && counted("crcFailCount") >= qulonglong(corrupt)
                                 && counted("fieldErrorCount") >= qulonglong(wrongLength),
                             kWaitMs);
    const QVariantMap stats = lastMap(m_spies->stats);
    QCOMPARE(stats.value(QStringLiteral("crcFailCount")).toULongLong(), qulonglong(corrupt));
    QCOMPARE(stats.value(QStringLiteral("fieldErrorCount")).toULongLong(), qulonglong(wrongLength));
    QVERIFY(stats.value(QStringLiteral("successCount")).toULongLong() >= 100);
    // The MAG_HAND side goes on untouched: no frame of it is taken for
    // broken, and the frames it counts lost are the ones the glove's record
    // shows lost between the frames read since the clearing (a glove that a
    // busy machine held past its transmit buffer loses some, never sends them).
    const QVariantMap mag = lastMap(m_spies->magStats);
    QCOMPARE(mag.value(QStringLiteral("crcFailCount")).toULongLong(), 0ULL);
    QCOMPARE(mag.value(QStringLiteral("fieldErrorCount")).toULongLong(), 0ULL);
    QVERIFY(!m_spies->magFrame.isEmpty());
    const quint16 magFirstReported = quint16(m_spies->magFrame.constFirst().at(0).toMap().value(QStringLiteral("timeCnt")).toUInt());
    const quint16 magLastReported = magCnt();
    qint64 lostAtMost = -1;
    qint64 lostAtLeast = -1;
    m_glove->call([&](GloveSimulator &sim) {
        const QList<SimMagSentFrame> &sent = magGlove(sim)->sentFrames();
        lostAtMost = magFramesLostBetween(sent, magReportedBefore, magLastReported);
        lostAtLeast = magFramesLostBetween(sent, magFirstReported, magLastReported);
    });
    const qint64 lost = qint64(mag.value(QStringLiteral("packetLossCount")).toULongLong());
    QVERIFY2(lostAtLeast >= 0 && lostAtMost >= 0 && lost >= lostAtLeast && lost <= lostAtMost,
             qPrintable(QStringLiteral("%1 MAG_HAND frames counted lost; the glove's record: %2 lost from frame %3, "
                                       "%4 from frame %5, to frame %6")
                            .arg(lost)
                            .arg(lostAtMost)
                            .arg(magReportedBefore)
                            .arg(lostAtLeast)
                            .arg(magFirstReported)
                            .arg(magLastReported)));
    const QList<int> values = ints(lastMap(m_spies->frame).value(QStringLiteral("values")));
    for (int s = 0; s < 5; ++s) {
        const bool received = !values.mid(s * 96, 96).contains(-1);
        QVERIFY2(received == (s != missingSensor), qPrintable(QStringLiteral("sensor %1").arg(s + 1)));
    }
}

QTEST_GUILESS_MAIN(TestTouchSensorWorker)
#include "test_touch_sensor_worker.moc"
