// The glove ADC wire-status service against the simulated glove over a
// pseudo-terminal: the AT sequences of opening, stream selection, gain and
// parameters with their timing, the raw and voltage streams shown as the
// glove sent them (also cut anywhere, with bad CRCs and repeated frames),
// the per-finger update rates (also as they fall when frames stop or the
// glove goes away), port take-over both ways, both CSV
// recordings compared with the frames the glove sent, their failures, and
// the frame buffer's drops when the window stalls. The gain exchange is also
// run with the glove's thread held up now and then, as on a busy machine.

#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimWire.h"
#include "stream/GloveAdcWireStatusService.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/FileSizeLimit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <memory>

namespace {

constexpr int kWaitMs = 8000;
const QString kPort = QStringLiteral("COM5");
const QString kOwner = QStringLiteral("GloveStatusPage");

struct AtLine
{
    QString text;
    qint64 timeUs = 0;
};

// Values of a raw payload as the glove built them: series s (0 Tx, 1..3 Rx)
// of transmit axis a, and the nine voltages.
QList<double> sentSeries(const QByteArray &payload, int axis, int series)
{
    QList<double> values;
    for (int i = 0; i < 100; ++i) {
        const qint16 raw = qint16(SimWire::readLe16(payload, axis * 1600 + 400 + series * 200 + 2 * i));
        values << (series == 0 ? raw / 10.0 : double(raw));
    }
    return values;
}

QList<double> sentVoltages(const QByteArray &payload)
{
    QList<double> values;
    for (int k = 0; k < 9; ++k)
        values << double(SimWire::readLeFloat(payload, 4800 + 4 * k));
    return values;
}

// Channel c of a MAG_HAND payload, each value / 20.
QList<double> sentChannel(const QByteArray &payload, int channel)
{
    QList<double> values;
    for (int k = 0; k < 9; ++k)
        values << qint16(SimWire::readLe16(payload, 6 + 2 * (channel * 9 + k))) / 20.0;
    return values;
}

QList<double> doubles(const QVariantList &list)
{
    QList<double> values;
    for (const QVariant &v : list)
        values << v.toDouble();
    return values;
}

QStringList texts(const QList<AtLine> &lines)
{
    QStringList out;
    for (const AtLine &l : lines)
        out << l.text;
    return out;
}

QStringList repeat(const QString &line, int count)
{
    return QStringList(count, line);
}

// The five fingers' update rates as "tone hz", for messages and comparisons.
QString ratesOf(const QVariantList &items)
{
    QStringList rates;
    for (const QVariant &item : items) {
        const QVariantMap m = item.toMap();
        rates << QStringLiteral("%1 %2").arg(m.value("tone").toString()).arg(m.value("hz").toDouble(), 0, 'f', 1);
    }
    return rates.join(QStringLiteral(", "));
}

// Every finger updated in every frame: 120 Hz, "ok".
bool allAtFullRate(const QVariantList &items)
{
    return ratesOf(items) == QStringList(5, QStringLiteral("ok 120.0")).join(QStringLiteral(", "));
}

// No finger "ok", none with a rate.
bool allFallen(const QVariantList &items)
{
    if (items.size() != 5)
        return false;
    for (const QVariant &item : items) {
        const QVariantMap m = item.toMap();
        if (m.value("tone").toString() == QLatin1String("ok") || m.value("hz").toDouble() != 0.0)
            return false;
    }
    return true;
}

} // namespace

class TestGloveAdcService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void openSelectsTheRawStream();
    void openFailureLeavesNothing();
    void fingersAndTransmitAxes();
    void voltageStreamAndUpdateRates();
    void updateRatesFallWhenFramesStop_data();
    void updateRatesFallWhenFramesStop();
    void framesReadBeforeTheGloveWentStayBehindTheFall();
    void voltageChannelFromRawMode();
    void repeatedAndCorruptFrames();
    void framesCutAnywhere_data();
    void framesCutAnywhere();
    void gainSetAndReadBack_data();
    void gainSetAndReadBack();
    void gainRefusedOrUnanswered();
    void parameterListAndManualLines();
    void closeSendsTheStopLines();
    void portTakenOverBothWays();
    void historyLength();
    void recordingsMatchWhatWasSent();
    void recordingStartsAndStops();
    void recordingWriteFailure();
    void stalledWindowDropsAreCounted();

private:
    void onGlove(const std::function<void(GloveSimulator &, SimAdcGlove &)> &f);
    QList<AtLine> atLines();
    void clearRecord();
    // Opens COM5 and waits for raw frames.
    void openRaw(GloveAdcWireStatusService &s);
    void waitForFrames(GloveAdcWireStatusService &s, quint64 more);
    // Stops the glove's stream and waits until every sent byte was read.
    void pauseStream(GloveAdcWireStatusService &s);
    // Ends a gain exchange: the stream stopped (as the gain sequence stops
    // it) and one more query, answered after every answer the glove still
    // owes (it answers in turn); once the service has read that answer, no
    // answer of the exchange is left to reach the next service on the port.
    void finishGainExchange(GloveAdcWireStatusService &s);
    QList<SimAdcSentFrame> sent();
    void endHolds();

    GlovePorts m_ports;
    QTemporaryDir m_home;
    std::unique_ptr<GloveSimThread> m_glove;
    bool m_held = false; // the glove's thread is held up now and then
};

void TestGloveAdcService::initTestCase()
{
    QVERIFY(m_ports.isValid() && m_home.isValid());
    // Default recording paths land in <home>/Documents, never the user's own.
    qputenv("HOME", m_home.path().toUtf8());
    QString error;
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
    m_glove->call([](GloveSimulator &sim) { useAdcStreams(sim); });
}

void TestGloveAdcService::init()
{
    if (qstrcmp(QTest::currentTestFunction(), "gainSetAndReadBack") != 0)
        endHolds();
    onGlove([](GloveSimulator &sim, SimAdcGlove &adc) {
        sim.faults() = SimFaults();
        adc.settings() = SimAdcSettings();
        adc.clearSentFrames();
    });
    clearRecord();
}

void TestGloveAdcService::endHolds()
{
    if (m_held && m_glove)
        m_glove->endHolds();
    m_held = false;
}

void TestGloveAdcService::cleanupTestCase()
{
    endHolds();
    m_glove.reset();
}

void TestGloveAdcService::onGlove(const std::function<void(GloveSimulator &, SimAdcGlove &)> &f)
{
    m_glove->call([&](GloveSimulator &sim) { f(sim, *adcGlove(sim)); });
}

QList<AtLine> TestGloveAdcService::atLines()
{
    QList<AtLine> lines;
    for (const SimWire::HostUnit &unit : m_glove->record().atLines())
        lines << AtLine{QString::fromLatin1(unit.bytes.trimmed()), unit.firstUs};
    return lines;
}

void TestGloveAdcService::clearRecord()
{
    m_glove->clearRecord();
}

QList<SimAdcSentFrame> TestGloveAdcService::sent()
{
    QList<SimAdcSentFrame> frames;
    onGlove([&](GloveSimulator &, SimAdcGlove &adc) { frames = adc.sentFrames(); });
    return frames;
}

void TestGloveAdcService::openRaw(GloveAdcWireStatusService &s)
{
    s.open(kPort, 921600);
    QVERIFY(s.connected());
    waitForFrames(s, 2);
    // The stream selection and its repeat have gone out.
    QTRY_VERIFY_WITH_TIMEOUT(texts(atLines()).count("AT+STREAM_MODE=60000") >= 5, kWaitMs);
}

void TestGloveAdcService::waitForFrames(GloveAdcWireStatusService &s, quint64 more)
{
    const quint64 target = s.frameCount() + more;
    QTRY_VERIFY_WITH_TIMEOUT(s.frameCount() >= target, kWaitMs);
}

void TestGloveAdcService::pauseStream(GloveAdcWireStatusService &s)
{
    QTest::qWait(300); // the last stream selection's repeats have gone out
    s.sendManual(QStringLiteral("AT+UART4=NO"));
    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() > 0 && atLines().last().text == "AT+UART4=NO", kWaitMs);
    // The glove sends nothing more; let what is on the way arrive.
    quint64 frames = s.frameCount();
    QElapsedTimer waited;
    waited.start();
    for (int quiet = 0; quiet < 4 && waited.elapsed() < kWaitMs;) {
        QTest::qWait(100);
        quiet = s.frameCount() == frames ? quiet + 1 : 0;
        frames = s.frameCount();
    }
}

void TestGloveAdcService::finishGainExchange(GloveAdcWireStatusService &s)
{
    QVERIFY(!s.gainBusy()); // only a reply tells gainChanged now
    QSignalSpy replies(&s, &GloveAdcWireStatusService::gainChanged);
    s.sendManual(QStringLiteral("AT+UART4=NO"));
    s.sendManual(QStringLiteral("AT+GAIN?"));
    // Bounded by the clock: on a busy machine each look may wait long.
    QVERIFY(QTest::qWaitFor([&] { return replies.count() > 0; }, kWaitMs));
}

void TestGloveAdcService::openSelectsTheRawStream()
{
    GloveAdcWireStatusService s;
    QCOMPARE(s.statusText(), QStringLiteral("未连接"));
    QVERIFY(s.portOptions().contains(kPort));
    const qint64 sentFromUs = SimClock::nowUs();
    s.open(QStringLiteral(" COM5 "), 921600);
    QVERIFY(s.connected());
    QVERIFY(!s.busy());
    QCOMPARE(s.statusText(), QStringLiteral("已连接 COM5 @ 921600"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), kOwner);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), kPort);

    QTRY_COMPARE_WITH_TIMEOUT(s.statusText(), QStringLiteral("原始值模式：大拇指"), kWaitMs);
    waitForFrames(s, 3);
    QCOMPARE(s.latestIdText(), QStringLiteral("60000"));
    QCOMPARE(s.latestFingerText(), QStringLiteral("大拇指"));
    QCOMPARE(s.crcFailCount(), 0ull);
    QVERIFY(s.fps() > 0);

    // Open lines, then the stream selection 120 ms later and its repeat 80 ms after that.
    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() >= 14, kWaitMs);
    const QList<AtLine> lines = atLines();
    const QStringList expected = repeat("AT+PC_STREAM=YES", 3) + repeat("AT+UART3=YES", 3)
                                 + repeat("AT+PC_STREAM=YES", 2) + repeat("AT+STREAM_MODE=60000", 3)
                                 + repeat("AT+PC_STREAM=YES", 1) + repeat("AT+STREAM_MODE=60000", 2);
    QCOMPARE(texts(lines).mid(0, 14), expected);
    // Stamped where the glove reads them, no sooner than they were sent: each
    // is judged from before the first line could have left.
    QVERIFY2(lines[6].timeUs - sentFromUs >= 100000, qPrintable(QString::number(lines[6].timeUs - sentFromUs)));
    QVERIFY(lines[11].timeUs - sentFromUs >= 160000);

    // The curves and voltages are those of a frame the glove sent.
    const QList<double> shown = doubles(s.voltageItems());
    const QList<SimAdcSentFrame> frames = sent();
    auto match = std::find_if(frames.begin(), frames.end(),
                              [&](const SimAdcSentFrame &f) { return sentVoltages(f.payload) == shown; });
    QVERIFY(match != frames.end());
    QCOMPARE(match->id, quint16(60000));
    QCOMPARE(doubles(s.txSeries()), sentSeries(match->payload, 0, 0));
    QCOMPARE(doubles(s.rxSeries()), sentSeries(match->payload, 0, 1));
    QCOMPARE(doubles(s.rySeries()), sentSeries(match->payload, 0, 2));
    QCOMPARE(doubles(s.rzSeries()), sentSeries(match->payload, 0, 3));
    QCOMPARE(s.curveCount(), 4);
    QCOMPARE(doubles(s.curveSeries(1)), sentSeries(match->payload, 0, 1));
    QVERIFY(s.curveSeries(4).isEmpty());
    // Raw frames fill the voltage histories but not the voltage texts.
    QVERIFY(!s.voltageCurveSeries(0).isEmpty());
    QCOMPARE(s.voltageText(0), QStringLiteral("-"));
}

void TestGloveAdcService::openFailureLeavesNothing()
{
    GloveAdcWireStatusService s;
    s.open(QStringLiteral("COM77"), 921600);
    QVERIFY(!s.connected());
    QVERIFY(!s.busy());
    QVERIFY2(s.statusText().startsWith(QStringLiteral("打开失败：")), qPrintable(s.statusText()));
    QVERIFY(s.statusText().size() > 5);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM77")), QString());
    // Commands on a closed service send nothing.
    s.sendManual(QStringLiteral("AT+X"));
    s.setGain(50);
    QVERIFY(!s.gainBusy());
    s.requestConfig();
    QCOMPARE(s.configStatusText(), QStringLiteral("正在获取..."));
    QTest::qWait(200);
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
}

void TestGloveAdcService::fingersAndTransmitAxes()
{
    GloveAdcWireStatusService s;
    openRaw(s);
    QSignalSpy fingerChanged(&s, &GloveAdcWireStatusService::currentFingerChanged);

    clearRecord();
    s.selectFinger(3);
    QCOMPARE(s.currentFinger(), 3);
    QCOMPARE(fingerChanged.count(), 1);
    QCOMPARE(s.statusText(), QStringLiteral("原始值模式：无名指"));
    QTRY_COMPARE_WITH_TIMEOUT(s.latestIdText(), QStringLiteral("60003"), kWaitMs);
    QCOMPARE(s.latestFingerText(), QStringLiteral("无名指"));
    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() >= 8, kWaitMs);
    QCOMPARE(texts(atLines()).mid(0, 8), repeat("AT+PC_STREAM=YES", 2) + repeat("AT+STREAM_MODE=60003", 3)
                                             + repeat("AT+PC_STREAM=YES", 1) + repeat("AT+STREAM_MODE=60003", 2));

    // Out of range: the thumb.
    for (int index : {7, -1}) {
        s.selectFinger(2);
        clearRecord();
        s.selectFinger(index);
        QCOMPARE(s.currentFinger(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(texts(atLines()).contains("AT+STREAM_MODE=60000"), kWaitMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.latestIdText(), QStringLiteral("60000"), kWaitMs);

    // The curves follow the transmit axis; the axis texts are normalised.
    s.setCurrentTxAxis(QStringLiteral(" Y "));
    QCOMPARE(s.currentTxAxis(), QStringLiteral("y"));
    const QList<double> shown = doubles(s.voltageItems());
    const QList<SimAdcSentFrame> frames = sent();
    auto match = std::find_if(frames.begin(), frames.end(),
                              [&](const SimAdcSentFrame &f) { return sentVoltages(f.payload) == shown; });
    QVERIFY(match != frames.end());
    QCOMPARE(doubles(s.txSeries()), sentSeries(match->payload, 1, 0));
    QCOMPARE(doubles(s.rzSeries()), sentSeries(match->payload, 1, 3));
    s.setCurrentTxAxis(QStringLiteral("z"));
    QCOMPARE(s.curveLabel(0), QStringLiteral("tx-Z"));
    QCOMPARE(doubles(s.txSeries()), sentSeries(match->payload, 2, 0));
    s.setCurrentTxAxis(QStringLiteral("q"));
    QCOMPARE(s.currentTxAxis(), QStringLiteral("x"));
    QCOMPARE(s.curveLabel(0), QStringLiteral("tx-X"));
    QCOMPARE((QStringList{s.curveLabel(1), s.curveLabel(2), s.curveLabel(3), s.curveLabel(4)}),
             (QStringList{"rx", "ry", "rz", "-"}));
    s.setCurrentAxis(QStringLiteral("Z "));
    QCOMPARE(s.currentAxis(), QStringLiteral("z"));
}

void TestGloveAdcService::voltageStreamAndUpdateRates()
{
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().stalledFinger = 2; });
    GloveAdcWireStatusService s;
    openRaw(s);
    clearRecord();
    // Each change of the update-rate window's items, with the frames the
    // service had received by then (the window turns on a frame's arrival).
    struct Window
    {
        QVariantList items;
        quint64 frames = 0;
    };
    QList<Window> windows;
    QObject watcher;
    connect(&s, &GloveAdcWireStatusService::statsChanged, &watcher, [&] {
        if (windows.isEmpty() || windows.constLast().items != s.fingerUpdateItems())
            windows.append({s.fingerUpdateItems(), s.frameCount()});
    });
    auto windowOf = [&](const QVariantList &items) {
        for (qsizetype i = windows.size() - 1; i >= 0; --i) {
            if (windows.at(i).items == items)
                return i;
        }
        return qsizetype(-1);
    };
    const qint64 sentFromUs = SimClock::nowUs();
    s.setVoltageMode(true);
    QCOMPARE(s.curveCount(), 9);
    QCOMPARE(s.frameCount(), 0ull);
    QCOMPARE(s.statusText(), QStringLiteral("电压值模式：切换中，等待 MAG_HAND"));
    QTRY_COMPARE_WITH_TIMEOUT(s.statusText(), QStringLiteral("电压值模式：等待 MAG_HAND"), kWaitMs);

    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() >= 16, kWaitMs);
    const QList<AtLine> lines = atLines();
    QCOMPARE(texts(lines).mid(0, 16), repeat("AT+PC_STREAM=YES", 2) + repeat("AT+STREAM_MODE=10000", 5)
                                          + repeat("AT+PC_STREAM=YES", 2) + repeat("AT+STREAM_MODE=10000", 3)
                                          + repeat("AT+PC_STREAM=YES", 1) + repeat("AT+STREAM_MODE=10000", 3));
    // Stamped where the glove reads them, no sooner than they were sent.
    QVERIFY(lines[7].timeUs - sentFromUs >= 40000);
    QVERIFY(lines[12].timeUs - sentFromUs >= 140000);

    QTRY_COMPARE_WITH_TIMEOUT(s.latestIdText(), QStringLiteral("10002"), kWaitMs);
    QCOMPARE(s.latestFingerText(), QStringLiteral("大拇指"));
    // Update rates come in 500 ms windows: every finger steps once a frame
    // (120 Hz on the frame counter) but the middle finger, which never moves.
    QTRY_VERIFY_WITH_TIMEOUT(s.fingerUpdateItems().size() == 5
                                 && s.fingerUpdateItems()[0].toMap().value("tone").toString() != "idle",
                             kWaitMs);
    const QVariantList items = s.fingerUpdateItems();
    for (int i : {0, 1, 3, 4}) {
        QCOMPARE(items[i].toMap().value("tone").toString(), QStringLiteral("ok"));
        QCOMPARE(items[i].toMap().value("hz").toDouble(), 120.0);
    }
    const QVariantMap middle = items[2].toMap();
    QCOMPARE(middle.value("tone").toString(), QStringLiteral("error"));
    QCOMPARE(middle.value("hz").toDouble(), 0.0);
    QVERIFY(middle.value("loss").toDouble() >= middle.value("lossDelta").toDouble());
    // A later window counts every frame the service received in it as a
    // loss of the middle finger (the glove may drop frames when held up;
    // the poll may span more than one window).
    QTRY_VERIFY_WITH_TIMEOUT(s.fingerUpdateItems() != items, kWaitMs);
    const QVariantList next = s.fingerUpdateItems();
    const auto thumbSteps = quint16(next[0].toMap().value("counter").toInt() - items[0].toMap().value("counter").toInt());
    QVERIFY(thumbSteps > 0);
    const qsizetype first = windowOf(items);
    const qsizetype last = windowOf(next);
    QVERIFY(first >= 0 && last > first);
    const quint64 windowFrames = windows.at(last).frames - windows.at(last - 1).frames;
    const quint64 framesSince = windows.at(last).frames - windows.at(first).frames;
    QVERIFY(windowFrames > 0);
    QCOMPARE(next[2].toMap().value("lossDelta").toDouble(), double(windowFrames));
    QCOMPARE(next[2].toMap().value("loss").toDouble(), middle.value("loss").toDouble() + double(framesSince));

    // The nine voltages and their texts are channel 0 of a frame the glove sent.
    const QList<double> shown = doubles(s.voltageItems());
    QCOMPARE(shown.size(), 9);
    bool found = false;
    for (const SimAdcSentFrame &f : sent())
        found = found || (f.id == 10002 && sentChannel(f.payload, 0) == shown);
    QVERIFY(found);
    QCOMPARE(s.voltageText(4), QString::number(shown[4], 'f', 4));
    QVERIFY(s.curveSeries(8).size() > 10);
    QCOMPARE(s.curveLabel(0), QStringLiteral("v00"));
    QCOMPARE(s.curveLabel(5), QStringLiteral("v12"));
    QCOMPARE(s.curveLabel(9), QStringLiteral("-"));

    // The wrist: its voltages at once, the histories start again.
    s.selectVoltageChannel(5);
    QCOMPARE(s.currentVoltageChannel(), 5);
    QTRY_COMPARE_WITH_TIMEOUT(s.latestFingerText(), QStringLiteral("手腕"), kWaitMs);
    QVERIFY(s.curveSeries(0).size() < 60);
    pauseStream(s);
    bool wrist = false;
    for (const SimAdcSentFrame &f : sent())
        wrist = wrist || (f.id == 10002 && sentChannel(f.payload, 5) == doubles(s.voltageItems()));
    QVERIFY(wrist);
    // Out of range: the thumb.
    s.selectVoltageChannel(9);
    QCOMPARE(s.currentVoltageChannel(), 0);
}

void TestGloveAdcService::updateRatesFallWhenFramesStop_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("gone"); // the port's device goes
    QTest::newRow("stream stopped") << QStringLiteral("stop") << false;
    QTest::newRow("glove silent") << QStringLiteral("silence") << false;
    QTest::newRow("hang-up") << QStringLiteral("hang-up") << true;
    QTest::newRow("unplugged") << QStringLiteral("unplug") << true;
}

void TestGloveAdcService::updateRatesFallWhenFramesStop()
{
    QFETCH(QString, how);
    QFETCH(bool, gone);
    // The glove is back for the next test, whatever the outcome.
    const auto back = qScopeGuard([this] {
        onGlove([](GloveSimulator &sim, SimAdcGlove &) {
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
        });
    });
    GloveAdcWireStatusService s;
    s.setVoltageMode(true);
    // When frames last came and when the rates fell, and every set of rates
    // shown while the glove streamed at its full rate.
    QElapsedTimer clock;
    clock.start();
    quint64 frames = 0;
    qint64 lastFrameAt = -1;
    qint64 fellAt = -1;
    bool streaming = false;
    bool stopped = false;
    QStringList dips;
    QObject watcher;
    connect(&s, &GloveAdcWireStatusService::statsChanged, &watcher, [&] {
        if (s.frameCount() != frames) {
            frames = s.frameCount();
            lastFrameAt = clock.elapsed();
        }
        if (streaming && !allAtFullRate(s.fingerUpdateItems()))
            dips << ratesOf(s.fingerUpdateItems());
        if (stopped && fellAt < 0 && allFallen(s.fingerUpdateItems()))
            fellAt = clock.elapsed();
    });
    QSignalSpy goneChanges(&s, &GloveAdcWireStatusService::deviceGoneChanged);

    s.open(kPort, 921600);
    QTRY_VERIFY2_WITH_TIMEOUT(allAtFullRate(s.fingerUpdateItems()), qPrintable(ratesOf(s.fingerUpdateItems())), kWaitMs);
    // A glove that keeps streaming keeps its rate: a look at the rates
    // between frames takes nothing from it.
    streaming = true;
    QTest::qWait(3000);
    streaming = false;
    QVERIFY2(dips.isEmpty(), qPrintable(dips.join(QStringLiteral(" | "))));
    stopped = true;

    onGlove([&](GloveSimulator &sim, SimAdcGlove &adc) {
        if (how == QLatin1String("stop"))
            adc.settings().magRateHz = 0;
        else if (how == QLatin1String("silence"))
            sim.faults().silent = true;
        else if (how == QLatin1String("hang-up"))
            sim.hangUp();
        else
            sim.unplug();
    });
    QTRY_VERIFY2_WITH_TIMEOUT(allFallen(s.fingerUpdateItems()), qPrintable(ratesOf(s.fingerUpdateItems())), kWaitMs);
    QVERIFY(s.connected());
    if (gone) {
        QVERIFY(s.deviceGone());
        QCOMPARE(goneChanges.count(), 1);
        QCOMPARE(s.statusText(), QStringLiteral("串口错误：设备已断开"));
    } else {
        // The port is there: the rates fall a second after the last frame, not sooner.
        QVERIFY(!s.deviceGone());
        QCOMPARE(goneChanges.count(), 0);
        QVERIFY2(fellAt - lastFrameAt >= 950, qPrintable(QStringLiteral("%1 ms").arg(fellAt - lastFrameAt)));
    }
    // The items stay fallen while nothing comes.
    const QVariantList fallen = s.fingerUpdateItems();
    QTest::qWait(600);
    QCOMPARE(s.fingerUpdateItems(), fallen);

    // The glove streams again (a gone one once it is back and its port is opened again).
    onGlove([&](GloveSimulator &sim, SimAdcGlove &adc) {
        adc.settings().magRateHz = 120;
        sim.faults().silent = false;
        if (gone)
            sim.replug();
    });
    if (gone)
        s.open(kPort, 921600);
    QVERIFY(!s.deviceGone());
    QTRY_VERIFY2_WITH_TIMEOUT(allAtFullRate(s.fingerUpdateItems()), qPrintable(ratesOf(s.fingerUpdateItems())), kWaitMs);
    QCOMPARE(goneChanges.count(), gone ? 2 : 0);
}

void TestGloveAdcService::framesReadBeforeTheGloveWentStayBehindTheFall()
{
    // The service's thread is held (it sleeps, as a busy machine holds it)
    // while the glove streams on and is then pulled out. When the thread runs
    // again, the frames that reached the port and the glove's going are seen
    // in one turn: the frames are read, and the holder's look finds the port
    // gone. The frames came before the glove went; their rates rise before
    // the fall, never after it, and once fallen the rates stay fallen.
    const auto back = qScopeGuard([this] {
        onGlove([](GloveSimulator &sim, SimAdcGlove &) {
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
        });
    });
    GloveAdcWireStatusService s;
    s.setVoltageMode(true);
    s.open(kPort, 921600);
    QTRY_VERIFY2_WITH_TIMEOUT(allAtFullRate(s.fingerUpdateItems()), qPrintable(ratesOf(s.fingerUpdateItems())), kWaitMs);
    const quint64 framesBefore = s.frameCount();

    // Held: until the glove has written frames into the port (a dozen, a
    // tenth of a second at its pace), then its going, and more than the
    // holder's look interval on top.
    const qint64 heldFromUs = SimClock::nowUs();
    QElapsedTimer held;
    held.start();
    const auto writtenSinceHeld = [&] {
        int chunks = 0;
        for (const SimChunk &chunk : m_glove->record().sentChunks())
            chunks += chunk.timeUs >= heldFromUs ? 1 : 0;
        return chunks;
    };
    while (writtenSinceHeld() < 12 && held.elapsed() < kWaitMs)
        QThread::msleep(20);
    QVERIFY(writtenSinceHeld() >= 12);
    onGlove([](GloveSimulator &sim, SimAdcGlove &) { sim.unplug(); });
    QThread::msleep(SerialPortHolder::kGoneLookMs + 100);

    QTRY_VERIFY_WITH_TIMEOUT(s.deviceGone(), kWaitMs);
    // What came in the hold was read (the glove streamed then) before the
    // rates fell: the frame rate and every finger's rate stand fallen (none
    // counted afresh from the frames read before the fall), and stay so.
    const auto stopped = [&s] {
        if (s.fps() != 0.0 || s.fingerUpdateItems().size() != 5)
            return false;
        for (const QVariant &item : s.fingerUpdateItems()) {
            if (item.toMap().value("tone").toString() != QLatin1String("error")
                || item.toMap().value("hz").toDouble() != 0.0)
                return false;
        }
        return true;
    };
    const auto shown = [&s] {
        return QStringLiteral("%1 frames, %2 fps; %3")
            .arg(s.frameCount())
            .arg(s.fps())
            .arg(ratesOf(s.fingerUpdateItems()));
    };
    QTest::qWait(50); // whatever was still to be done with what was read
    QVERIFY2(s.frameCount() > framesBefore, qPrintable(shown()));
    QVERIFY2(stopped(), qPrintable(shown()));
    QTest::qWait(600);
    QVERIFY2(stopped(), qPrintable(shown()));
    QCOMPARE(s.statusText(), QStringLiteral("串口错误：设备已断开"));
}

void TestGloveAdcService::voltageChannelFromRawMode()
{
    GloveAdcWireStatusService s;
    openRaw(s);
    clearRecord();
    s.selectVoltageChannel(2);
    QVERIFY(s.voltageMode());
    QCOMPARE(s.currentVoltageChannel(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(texts(atLines()).contains("AT+STREAM_MODE=10000"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(s.latestFingerText(), QStringLiteral("中指"), kWaitMs);
    pauseStream(s);
    bool found = false;
    for (const SimAdcSentFrame &f : sent())
        found = found || (f.id == 10002 && sentChannel(f.payload, 2) == doubles(s.voltageItems()));
    QVERIFY(found);
    // A finger button leaves voltage mode for that finger's raw stream.
    clearRecord();
    s.selectFinger(1);
    QVERIFY(!s.voltageMode());
    QCOMPARE(s.frameCount(), 0ull);
    QTRY_COMPARE_WITH_TIMEOUT(s.latestIdText(), QStringLiteral("60001"), kWaitMs);
}

void TestGloveAdcService::repeatedAndCorruptFrames()
{
    GloveAdcWireStatusService s;
    openRaw(s);
    // Two raw frames with a wrong CRC: counted, the stream goes on.
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().corruptFrames = 2; });
    QTRY_COMPARE_WITH_TIMEOUT(s.crcFailCount(), 2ull, kWaitMs);
    waitForFrames(s, 3);
    QCOMPARE(s.crcFailCount(), 2ull);

    // A MAG_HAND frame sent twice: the repeat is shown and not counted.
    s.setVoltageMode(true);
    QTRY_COMPARE_WITH_TIMEOUT(s.latestIdText(), QStringLiteral("10002"), kWaitMs);
    // The stream selection has ended (its last step sets the waiting text),
    // so what the status shows next comes from the frames.
    QTRY_COMPARE_WITH_TIMEOUT(s.statusText(), QStringLiteral("电压值模式：等待 MAG_HAND"), kWaitMs);
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().repeatMagFrames = 1; });
    QTRY_COMPARE_WITH_TIMEOUT(s.statusText(), QStringLiteral("电压值模式：收到重复帧，等待新数据"), kWaitMs);
    pauseStream(s);
    QSet<quint16> counters;
    int magFrames = 0;
    for (const SimAdcSentFrame &f : sent()) {
        if (f.id == 10002) {
            ++magFrames;
            counters.insert(SimWire::readLe16(f.payload, 4));
        }
    }
    QCOMPARE(magFrames, int(counters.size()) + 1);
    QCOMPARE(s.frameCount(), quint64(counters.size()));
    QCOMPARE(s.crcFailCount(), 0ull); // the mode change started the counts again
}

void TestGloveAdcService::framesCutAnywhere_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("voltage");
    QTest::newRow("raw, inside the marker") << 1 << false;
    QTest::newRow("raw, inside the length") << 5 << false;
    QTest::newRow("raw, inside the payload") << 2417 << false;
    QTest::newRow("raw, inside the CRC") << 4844 << false;
    QTest::newRow("MAG_HAND, inside the id") << 3 << true;
    QTest::newRow("MAG_HAND, inside the CRC") << 231 << true;
}

void TestGloveAdcService::framesCutAnywhere()
{
    QFETCH(int, cut);
    QFETCH(bool, voltage);
    onGlove([&](GloveSimulator &, SimAdcGlove &adc) { adc.settings().splitFramesAt = cut; });
    GloveAdcWireStatusService s;
    s.setVoltageMode(voltage);
    s.open(kPort, 921600);
    waitForFrames(s, 5);
    QCOMPARE(s.crcFailCount(), 0ull);
    QCOMPARE(s.latestIdText(), voltage ? QStringLiteral("10002") : QStringLiteral("60000"));
}

void TestGloveAdcService::gainSetAndReadBack_data()
{
    QTest::addColumn<int>("splitAt");
    QTest::addColumn<bool>("held"); // the glove's thread held up now and then
    // The reply "\r\n+GAIN:100\r\n\r\nOK\r\n", whole or in two parts 40 ms apart.
    for (const bool held : {false, true}) {
        const char *how = held ? ", glove held up" : "";
        QTest::addRow("whole%s", how) << -1 << held;
        QTest::addRow("inside the marker%s", how) << 4 << held;
        QTest::addRow("before the digits%s", how) << 8 << held;
        QTest::addRow("inside the digits%s", how) << 10 << held;
        QTest::addRow("before the line end%s", how) << 11 << held;
    }
}

void TestGloveAdcService::gainSetAndReadBack()
{
    QFETCH(int, splitAt);
    QFETCH(bool, held);
    onGlove([&](GloveSimulator &, SimAdcGlove &adc) {
        adc.settings().splitGainReplyAt = splitAt;
        adc.settings().splitGainGapMs = 40;
    });
    // The holds go on from one held row into the next, as a busy machine's do.
    if (!held) {
        endHolds();
    } else if (!m_held) {
        // Holds of 300 ms with 200 ms between them.
        m_glove->holdNowAndThen(SimThreadHolds::Pattern{300, 300, 200, 200});
        m_held = true;
    }
    GloveAdcWireStatusService s;
    openRaw(s);
    QCOMPARE(s.currentGain(), 20);
    QCOMPARE(s.gainStatusText(), QStringLiteral("20x"));
    QList<int> gainsSeen;
    connect(&s, &GloveAdcWireStatusService::gainChanged, this, [&] { gainsSeen << s.currentGain(); });

    clearRecord();
    const qint64 sentFromUs = SimClock::nowUs();
    s.setGain(100);
    QVERIFY(s.gainBusy());
    QCOMPARE(s.gainStatusText(), QStringLiteral("setting 100x"));
    QTRY_VERIFY_WITH_TIMEOUT(!s.gainBusy(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(s.currentGain(), 100, kWaitMs);
    QCOMPARE(s.gainStatusText(), QStringLiteral("100x"));
    QVERIFY2(!gainsSeen.contains(10), "a reply cut inside its digits was read early");
    int gainAfter = 0;
    onGlove([&](GloveSimulator &, SimAdcGlove &adc) { gainAfter = adc.settings().gain; });
    QCOMPARE(gainAfter, 100);

    // The last line leaves as the exchange ends; the glove reads it when its
    // thread comes to it.
    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() >= 4, kWaitMs);
    const QList<AtLine> lines = atLines();
    QCOMPARE(texts(lines), (QStringList{"AT+UART4=NO", "AT+GAIN=100", "AT+GAIN?", "AT+UART4=YES"}));
    // Stamped where the glove reads them, which is no sooner than the program
    // sent them but may be later (a busy glove reads several lines at once):
    // so the last line is judged from before the first could have left.
    QVERIFY(lines[3].timeUs - sentFromUs >= 120000);
    // The stream paused for the exchange flows again.
    waitForFrames(s, 2);

    // Reading only.
    clearRecord();
    s.requestGain();
    QCOMPARE(s.gainStatusText(), QStringLiteral("reading"));
    QTRY_VERIFY_WITH_TIMEOUT(!s.gainBusy(), kWaitMs);
    QCOMPARE(s.gainStatusText(), QStringLiteral("100x"));
    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() >= 4, kWaitMs);
    QCOMPARE(texts(atLines()), (QStringList{"AT+UART4=NO", "AT+GAIN?", "AT+GAIN?", "AT+UART4=YES"}));
    finishGainExchange(s);
}

void TestGloveAdcService::gainRefusedOrUnanswered()
{
    GloveAdcWireStatusService s;
    openRaw(s);
    clearRecord();
    s.setGain(3);
    QVERIFY(!s.gainBusy());
    QTest::qWait(400);
    QVERIFY(atLines().isEmpty());

    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().answersGain = false; });
    QElapsedTimer took;
    took.start();
    s.setGain(50);
    QCOMPARE(s.gainStatusText(), QStringLiteral("setting 50x"));
    QTRY_VERIFY_WITH_TIMEOUT(!s.gainBusy(), kWaitMs);
    QVERIFY(took.elapsed() >= 400);
    QCOMPARE(s.currentGain(), 20);
    QCOMPARE(s.gainStatusText(), QStringLiteral("20x"));
}

void TestGloveAdcService::parameterListAndManualLines()
{
    GloveAdcWireStatusService s;
    openRaw(s);
    clearRecord();
    s.requestConfig();
    QCOMPARE(s.configStatusText(), QStringLiteral("正在获取..."));
    QTRY_COMPARE_WITH_TIMEOUT(s.configStatusText(), QStringLiteral("已获取 6 个参数"), kWaitMs);
    const QList<float> params = SimAdcSettings().params;
    QCOMPARE(s.configItems().size(), params.size());
    for (int i = 0; i < params.size(); ++i) {
        QCOMPARE(s.configItems()[i].toMap().value("index").toInt(), i);
        QCOMPARE(s.configItems()[i].toMap().value("value").toDouble(), double(params[i]));
    }
    // The answer comes to the first of the three queries; the glove may read
    // the other two later (each is written on its own), so they are waited for.
    QTRY_COMPARE_WITH_TIMEOUT(texts(atLines()).mid(0, 3), repeat("AT+PCONFIG", 3), kWaitMs);

    // The parameter list is read in voltage mode too, and kept by a mode change.
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().params = {}; });
    s.setVoltageMode(true);
    QCOMPARE(s.configItems().size(), 6);
    QTRY_COMPARE_WITH_TIMEOUT(s.statusText(), QStringLiteral("电压值模式：等待 MAG_HAND"), kWaitMs);
    s.requestConfig();
    QTRY_COMPARE_WITH_TIMEOUT(s.configStatusText(), QStringLiteral("已获取 0 个参数"), kWaitMs);
    QVERIFY(s.configItems().isEmpty());
    // Three queries again; all read by the glove before its record is cleared.
    QTRY_COMPARE_WITH_TIMEOUT(texts(atLines()).count("AT+PCONFIG"), 6, kWaitMs);

    clearRecord();
    s.sendManual(QStringLiteral("AT+STREAM_MODE=60000"));
    s.sendManual(QStringLiteral("AT+PCONFIG\r\n"), true);
    s.sendManual(QStringLiteral("AT+TAIL"), false);
    s.sendManual(QString(), false);
    QTRY_VERIFY_WITH_TIMEOUT(m_glove->record().receivedBytes().endsWith("AT+TAIL"), kWaitMs);
    QCOMPARE(m_glove->record().receivedBytes(), QByteArray("AT+STREAM_MODE=60000\r\nAT+PCONFIG\r\nAT+TAIL"));
}

void TestGloveAdcService::closeSendsTheStopLines()
{
    GloveAdcWireStatusService s;
    openRaw(s);
    clearRecord();
    s.close();
    QVERIFY(!s.connected());
    QCOMPARE(s.statusText(), QStringLiteral("未连接"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QString());
    const quint64 frames = s.frameCount();
    QVERIFY(frames > 0);
    QTRY_VERIFY_WITH_TIMEOUT(atLines().size() >= 9, kWaitMs);
    QCOMPARE(texts(atLines()), repeat("AT+PC_STREAM=NO", 3) + repeat("AT+STREAM_MODE=0", 3) + repeat("AT+UART4=NO", 3));

    // Closing again sends nothing and keeps the counts.
    clearRecord();
    s.close();
    QTest::qWait(200);
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
    QCOMPARE(s.statusText(), QStringLiteral("未连接"));
    QCOMPARE(s.frameCount(), frames);
}

void TestGloveAdcService::portTakenOverBothWays()
{
    auto *ports = SerialPortCoordinator::instance();
    QObject otherPage;
    QStringList order;
    ports->claimPort(QStringLiteral("OtherPage"), &otherPage, kPort, [&] { order << "other released"; });
    GloveAdcWireStatusService s;
    connect(&s, &GloveAdcWireStatusService::connectedChanged, this, [&] { order << "connected"; });
    s.open(kPort, 921600);
    QCOMPARE(order, (QStringList{"other released", "connected"}));
    QCOMPARE(ports->leaseOwner(kPort), kOwner);
    waitForFrames(s, 1);

    // Another page takes the port: the service closes.
    clearRecord();
    ports->preemptPort(QStringLiteral("OtherPage"), kPort);
    QVERIFY(!s.connected());
    QCOMPARE(s.statusText(), QStringLiteral("未连接"));
    QTRY_VERIFY_WITH_TIMEOUT(texts(atLines()).contains("AT+PC_STREAM=NO"), kWaitMs);
}

void TestGloveAdcService::historyLength()
{
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().magRateHz = 500; });
    GloveAdcWireStatusService s;
    QSignalSpy historyChanged(&s, &GloveAdcWireStatusService::voltageHistoryCountChanged);
    s.setVoltageHistoryCount(300);
    QCOMPARE(s.voltageHistoryCount(), 1000);
    s.setVoltageHistoryCount(200);
    QCOMPARE(s.voltageHistoryCount(), 200);
    QCOMPARE(historyChanged.count(), 1);
    s.setVoltageMode(true);
    s.open(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(s.frameCount() > 260, kWaitMs);
    for (int k = 0; k < 9; ++k)
        QCOMPARE(s.voltageCurveSeries(k).size(), 200);
    s.setVoltageHistoryCount(2000);
    QVERIFY(s.curveSeries(0).size() >= 200);
    QTRY_VERIFY_WITH_TIMEOUT(s.curveSeries(0).size() > 260, kWaitMs);
    s.setVoltageHistoryCount(500);
    QVERIFY(s.curveSeries(3).size() <= 500);
}

void TestGloveAdcService::recordingsMatchWhatWasSent()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    GloveAdcWireStatusService s;
    openRaw(s);

    // Raw: every frame from the start to the stop, 100 rows each, as sent.
    s.startRawCsvSave(out.filePath("rec/raw"));
    QVERIFY(s.rawSaving());
    QCOMPARE(s.rawSavePath(), QDir::toNativeSeparators(out.filePath("rec/raw.csv")));
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("Saving CSV: 0 frames"));
    // The count is shown every 5 frames; a busy test may see a later one.
    const QRegularExpression saving(QStringLiteral("^Saving CSV: (\\d+) frames / (\\d+) rows$"));
    QTRY_VERIFY_WITH_TIMEOUT(saving.match(s.rawSaveStatusText()).captured(1).toInt() >= 10, kWaitMs);
    const QRegularExpressionMatch shown = saving.match(s.rawSaveStatusText());
    QCOMPARE(shown.captured(1).toInt() % 5, 0);
    QCOMPARE(shown.captured(2).toInt(), shown.captured(1).toInt() * 100);
    pauseStream(s);
    s.stopRawCsvSave();
    QVERIFY(!s.rawSaving());
    const QRegularExpression saved(QStringLiteral("^CSV saved: (\\d+) frames / (\\d+) rows$"));
    const QRegularExpressionMatch m = saved.match(s.rawSaveStatusText());
    QVERIFY2(m.hasMatch(), qPrintable(s.rawSaveStatusText()));
    const int frames = m.captured(1).toInt();
    QCOMPARE(m.captured(2).toInt(), frames * 100);
    QVERIFY(frames >= 10);

    QFile raw(out.filePath("rec/raw.csv"));
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = raw.readAll().split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.takeFirst(), QByteArray("pc_time,frame_id,finger_index,finger_name,sample_idx,tx_x,rx_x_x,rx_y_x,rx_z_x,"
                                           "tx_y,rx_x_y,rx_y_y,rx_z_y,tx_z,rx_x_z,rx_y_z,rx_z_z,v00,v01,v02,v10,v11,v12,"
                                           "v20,v21,v22"));
    QCOMPARE(lines.size(), frames * 100);
    const QList<SimAdcSentFrame> sentFrames = sent();
    int previousIndex = -1;
    for (int f = 0; f < frames; ++f) {
        const QStringList first = QString::fromUtf8(lines[f * 100]).split(',');
        QList<double> voltages;
        for (int k = 17; k < 26; ++k)
            voltages << first[k].toDouble();
        int index = -1;
        for (int i = 0; i < sentFrames.size() && index < 0; ++i) {
            const QList<double> v = sentVoltages(sentFrames[i].payload);
            bool same = true;
            for (int k = 0; k < 9; ++k)
                same = same && qAbs(v[k] - voltages[k]) < 1e-6;
            if (same)
                index = i;
        }
        QVERIFY2(index >= 0, qPrintable(QStringLiteral("frame %1 of the file was not sent").arg(f)));
        if (previousIndex >= 0)
            QCOMPARE(index, previousIndex + 1); // none left out, none twice
        previousIndex = index;
        const QByteArray &payload = sentFrames[index].payload;
        for (int i = 0; i < 100; ++i) {
            const QStringList row = QString::fromUtf8(lines[f * 100 + i]).split(',');
            QCOMPARE(row.size(), 26);
            QCOMPARE(row.mid(1, 4), (QStringList{"60000", "0", "大拇指", QString::number(i)}));
            QCOMPARE(row[0], first[0]);
            for (int axis = 0; axis < 3; ++axis)
                for (int series = 0; series < 4; ++series)
                    QCOMPARE(row[5 + axis * 4 + series],
                             QString::number(sentSeries(payload, axis, series)[i], 'f', 6));
        }
    }
    QCOMPARE(previousIndex, sentFrames.size() - 1); // up to the last one sent

    // Voltage: one row per MAG_HAND frame with its channels and counters.
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.clearSentFrames(); });
    s.setVoltageMode(true);
    QTRY_COMPARE_WITH_TIMEOUT(s.latestIdText(), QStringLiteral("10002"), kWaitMs);
    s.startVoltageCsvSave(out.filePath("volt.CSV"));
    QCOMPARE(s.voltageSavePath(), QDir::toNativeSeparators(out.filePath("volt.CSV")));
    // The count is shown every 10 rows; a busy test may see a later one.
    const QRegularExpression savingRows(QStringLiteral("^Saving CSV: (\\d+) rows$"));
    QTRY_VERIFY_WITH_TIMEOUT(savingRows.match(s.voltageSaveStatusText()).captured(1).toInt() >= 30, kWaitMs);
    QCOMPARE(savingRows.match(s.voltageSaveStatusText()).captured(1).toInt() % 10, 0);
    pauseStream(s);
    const quint64 framesShown = s.frameCount();
    s.stopVoltageCsvSave();
    const QRegularExpression rowsSaved(QStringLiteral("^CSV saved: (\\d+) rows$"));
    const QRegularExpressionMatch vm = rowsSaved.match(s.voltageSaveStatusText());
    QVERIFY2(vm.hasMatch(), qPrintable(s.voltageSaveStatusText()));
    const int rows = vm.captured(1).toInt();

    QFile volt(out.filePath("volt.CSV"));
    QVERIFY(volt.open(QIODevice::ReadOnly));
    QList<QByteArray> vlines = volt.readAll().split('\n');
    QCOMPARE(vlines.takeLast(), QByteArray());
    const QStringList header = QString::fromUtf8(vlines.takeFirst()).split(',');
    QCOMPARE(vlines.size(), rows);
    QMap<quint16, QByteArray> magByCounter;
    for (const SimAdcSentFrame &f : sent())
        if (f.id == 10002)
            magByCounter.insert(SimWire::readLe16(f.payload, 4), f.payload);
    quint64 previousCount = 0;
    for (const QByteArray &line : vlines) {
        const QStringList row = QString::fromUtf8(line).split(',');
        QCOMPARE(row.size(), header.size());
        QMap<QString, QString> at;
        for (int i = 0; i < header.size(); ++i)
            at.insert(header[i], row[i]);
        const quint16 counter = quint16(at["device_time_cnt"].toUInt());
        QVERIFY(magByCounter.contains(counter));
        const QByteArray &payload = magByCounter[counter];
        QCOMPARE(at["device_time_ms"].toUInt(), SimWire::readLe32(payload, 0));
        for (int c = 0; c < 6; ++c)
            for (int k = 0; k < 9; ++k)
                QCOMPARE(at[QStringLiteral("ch%1_v%2%3").arg(c).arg(k / 3).arg(k % 3)],
                         QString::number(sentChannel(payload, c)[k], 'f', 6));
        const QStringList names{"thumb", "index", "middle", "ring", "little"};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(at[names[i] + "_update_counter"].toUInt(), uint(SimWire::readLe16(payload, 214 + 2 * i)));
            QCOMPARE(at[names[i] + "_loss_count"], QStringLiteral("0"));
        }
        const quint64 count = at["frame_count"].toULongLong();
        if (previousCount)
            QCOMPARE(count, previousCount + 1);
        previousCount = count;
    }
    QCOMPARE(previousCount, framesShown);
}

void TestGloveAdcService::recordingStartsAndStops()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    GloveAdcWireStatusService s;
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("CSV idle"));

    // The default path: in the documents folder, with the time in its name.
    const QString defaultRaw = s.defaultRawCsvPath();
    QVERIFY2(QRegularExpression(QStringLiteral("/Documents/glove_raw_\\d{8}_\\d{6}\\.csv$")).match(defaultRaw).hasMatch(),
             qPrintable(defaultRaw));
    QVERIFY(defaultRaw.startsWith(m_home.path()));
    QVERIFY(s.defaultVoltageCsvPath().contains(QStringLiteral("/glove_voltage_")));
    s.startRawCsvSave(QStringLiteral("  "));
    QVERIFY(s.rawSaving());
    QVERIFY(s.rawSavePath().startsWith(m_home.filePath(QStringLiteral("Documents/glove_raw_"))));
    QVERIFY(QFile::exists(s.rawSavePath()));
    s.stopRawCsvSave();
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("CSV saved: 0 frames / 0 rows"));

    // Failures to start.
    QFile plain(out.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QDir(out.path()).mkdir("taken.csv"));
    s.startRawCsvSave(out.filePath("plain/x"));
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("CSV path error"));
    QVERIFY(!s.rawSaving());
    s.startVoltageCsvSave(out.filePath("taken.csv"));
    QVERIFY2(s.voltageSaveStatusText().startsWith(QStringLiteral("CSV open failed: ")),
             qPrintable(s.voltageSaveStatusText()));
    QVERIFY(!s.voltageSaving());

    // Mode changes end the recording that no longer gets rows.
    s.startRawCsvSave(out.filePath("r1"));
    QVERIFY(s.rawSaving());
    s.setVoltageMode(true);
    QVERIFY(!s.rawSaving());
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("CSV saved: 0 frames / 0 rows"));
    s.startRawCsvSave(out.filePath("r2"));
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("请先切换到原始值模式"));
    QVERIFY(!s.rawSaving());
    QVERIFY(!QFile::exists(out.filePath("r2.csv")));
    s.setVoltageSavePath(QStringLiteral("  ") + out.filePath("v1.csv") + QStringLiteral(" "));
    QCOMPARE(s.voltageSavePath(), out.filePath("v1.csv"));
    s.startVoltageCsvSave(s.voltageSavePath());
    QVERIFY(s.voltageSaving());
    s.selectFinger(1);
    QVERIFY(!s.voltageMode());
    QVERIFY(!s.voltageSaving());
    QCOMPARE(s.voltageSaveStatusText(), QStringLiteral("CSV saved: 0 rows"));

    // A voltage recording may start in raw mode; close ends both.
    s.startVoltageCsvSave(out.filePath("v2"));
    s.startRawCsvSave(out.filePath("r3"));
    QVERIFY(s.voltageSaving() && s.rawSaving());
    s.close();
    QVERIFY(!s.voltageSaving() && !s.rawSaving());
}

void TestGloveAdcService::recordingWriteFailure()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    GloveAdcWireStatusService s;
    openRaw(s);
    bool started = false;
    {
        // The system refuses bytes past 120 KiB, as a full disk would.
        FileSizeLimit limit(120 * 1024);
        QVERIFY(limit.held());
        s.startRawCsvSave(out.filePath("full"));
        started = s.rawSaving();
        QElapsedTimer waited;
        waited.start();
        while (s.rawSaving() && waited.elapsed() < kWaitMs)
            QTest::qWait(20);
    }
    QVERIFY(started);
    QVERIFY(!s.rawSaving());
    // The system's reason for the frame it took only in part.
    QCOMPARE(s.rawSaveStatusText(), QStringLiteral("CSV write failed: %1").arg(qt_error_string(EFBIG)));
    const QString failure = s.rawSaveStatusText();
    // The file holds the header and whole frames of 100 whole rows.
    QFile raw(out.filePath("full.csv"));
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = raw.readAll().split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.takeFirst() + '\n', AdcWireCsv::rawHeader());
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.size() % 100, 0);
    for (const QByteArray &line : lines)
        QCOMPARE(line.count(','), 25);
    // The stream goes on; a later stop keeps the failure in view.
    waitForFrames(s, 2);
    s.stopRawCsvSave();
    QCOMPARE(s.rawSaveStatusText(), failure);
}

void TestGloveAdcService::stalledWindowDropsAreCounted()
{
    onGlove([](GloveSimulator &, SimAdcGlove &adc) { adc.settings().rawRateHz = 200; });
    GloveAdcWireStatusService s;
    openRaw(s);
    QCOMPARE(s.droppedByteCount(), 0ull);
    auto *port = s.findChild<QSerialPort *>();
    QVERIFY(port);
    // The window's thread is held up while the port goes on receiving: the
    // bytes pile up unscanned.
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 1500 && s.droppedByteCount() == 0)
        port->waitForReadyRead(20);
    QVERIFY(s.droppedByteCount() > 0);
    // The oldest went, the newest 20000 bytes are kept and read on.
    const quint64 frames = s.frameCount();
    QTRY_VERIFY_WITH_TIMEOUT(s.frameCount() > frames + 3, kWaitMs);
    QCOMPARE(s.crcFailCount(), 0ull);
}

QTEST_GUILESS_MAIN(TestGloveAdcService)
#include "test_glove_adc_service.moc"
