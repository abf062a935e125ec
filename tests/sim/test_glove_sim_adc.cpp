// The simulated glove's coil front end, read with the simulator's own frame
// code over its pseudo-terminal: the raw ADC stream of the finger the host
// selects at its rate, the MAG_HAND voltage stream with the update counters
// (and a stalled finger), the modules' stream paused by AT+UART4=NO, the
// gain and parameter answers (also cut in two), frames cut anywhere without
// an answer landing inside one, and the control channel's commands.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/SimControl.h"
#include "sim/glove/SimWire.h"
#include "tests/sim/InProcessGlove.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

constexpr int kWaitMs = 3000;

// Frames with a wrong CRC are not listed: the search goes on inside them.
QList<GloveFrame> frames(const QByteArray &bytes)
{
    return gloveFramesIn(bytes, true);
}

QList<GloveFrame> framesOf(const QByteArray &bytes, quint16 command)
{
    return gloveFramesIn(bytes, command, true);
}

SimAdcGlove *startAdc(InProcessGlove &glove)
{
    if (!glove.start())
        return nullptr;
    useAdcStreams(glove.sim);
    return adcGlove(glove.sim);
}

} // namespace

class TestGloveSimAdc : public QObject
{
    Q_OBJECT
private slots:
    void silentUntilAModeIsChosen();
    void rawStreamOfTheChosenFinger();
    void voltageStreamWithUpdateCounters();
    void modulesPausedAndResumed();
    void gainAndParameters();
    void gainAnswerCutInTwo();
    void framesCutWithoutAnswersInside();
    void controlChannel();
};

void TestGloveSimAdc::silentUntilAModeIsChosen()
{
    InProcessGlove glove;
    QVERIFY(startAdc(glove));
    QTest::qWait(300);
    QVERIFY(frames(glove.received).isEmpty());
}

void TestGloveSimAdc::rawStreamOfTheChosenFinger()
{
    InProcessGlove glove;
    SimAdcGlove *adc = startAdc(glove);
    QVERIFY(adc);
    adc->settings().rawRateHz = 50;
    glove.send("AT+STREAM_MODE=60002\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 60002).isEmpty(), kWaitMs);
    glove.received.clear();
    // The rate is the glove's: judged by the numbers (payload byte 6) of the
    // frames it made in three seconds of the test's clock. A glove whose
    // thread was held up loses frames, and its numbers go on; what the port
    // has carried to the test by then may lag behind on a busy machine (the
    // test reads on the glove's own thread, and the bytes wait for it).
    const auto lastMade = [adc] { return SimWire::readLe16(adc->sentFrames().constLast().payload, 6); };
    const quint16 before = lastMade();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(3000);
    const quint16 numbered = quint16(lastMade() - before);
    const double rate = numbered * 1000.0 / double(clock.elapsed());
    QVERIFY2(rate > 35 && rate < 65, qPrintable(QString::number(rate)));
    const QList<GloveFrame> got = framesOf(glove.received, 60002);
    QVERIFY(got.size() >= 2);
    QCOMPARE(frames(glove.received).size(), got.size()); // nothing else
    for (const GloveFrame &f : got) {
        QCOMPARE(f.payload.size(), 4836);
        // Every frame its own: the one with these voltages went out once.
        int same = 0;
        for (const SimAdcSentFrame &sent : adc->sentFrames())
            same += sent.payload == f.payload ? 1 : 0;
        QCOMPARE(same, 1);
    }
    // The layout: axis y's Tx block at 1600 + 400, the voltages at 4800.
    const QByteArray expected = adc->rawPayload(2, 7);
    QCOMPARE(expected.size(), 4836);
    QCOMPARE(expected.mid(1600, 2), QByteArray("\xAA\x55", 2)); // filler
    QVERIFY(SimWire::readLeFloat(expected, 4800 + 4 * 8) > SimWire::readLeFloat(expected, 4800));
}

void TestGloveSimAdc::voltageStreamWithUpdateCounters()
{
    InProcessGlove glove;
    SimAdcGlove *adc = startAdc(glove);
    QVERIFY(adc);
    adc->settings().stalledFinger = 3;
    adc->settings().fingerCounterStart = 65534;
    glove.send("AT+STREAM_MODE=10000\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(framesOf(glove.received, 10002).size() >= 20, kWaitMs);
    const QList<GloveFrame> got = framesOf(glove.received, 10002);
    QCOMPARE(SimWire::readLe16(got[0].payload, 214), quint16(65534));
    for (int i = 1; i < got.size(); ++i) {
        QCOMPARE(got[i].payload.size(), 224);
        QCOMPARE(SimWire::readLe16(got[i].payload, 4), quint16(SimWire::readLe16(got[i - 1].payload, 4) + 1));
        for (int finger = 0; finger < 5; ++finger) {
            const quint16 now = SimWire::readLe16(got[i].payload, 214 + 2 * finger);
            const quint16 before = SimWire::readLe16(got[i - 1].payload, 214 + 2 * finger);
            QCOMPARE(now, quint16(finger == 3 ? before : before + 1)); // wraps past 65535
        }
    }
    // One repeated frame when asked.
    adc->settings().repeatMagFrames = 1;
    glove.received.clear();
    // The next frame is the repeated one; a few more show it comes once.
    QTRY_VERIFY_WITH_TIMEOUT(framesOf(glove.received, 10002).size() >= 10, kWaitMs);
    const QList<GloveFrame> again = framesOf(glove.received, 10002);
    int repeats = 0;
    for (int i = 1; i < again.size(); ++i)
        repeats += again[i].payload == again[i - 1].payload ? 1 : 0;
    QCOMPARE(repeats, 1);
}

void TestGloveSimAdc::modulesPausedAndResumed()
{
    InProcessGlove glove;
    QVERIFY(startAdc(glove));
    glove.send("AT+STREAM_MODE=60000\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 60000).isEmpty(), kWaitMs);
    glove.send("AT+UART4=NO\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(glove.received.endsWith("\r\nOK\r\n"), kWaitMs);
    QTest::qWait(100);
    glove.received.clear();
    QTest::qWait(300);
    QVERIFY(glove.received.isEmpty());
    glove.send("AT+UART4=YES\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 60000).isEmpty(), kWaitMs);
    QVERIFY(glove.received.startsWith("\r\nOK\r\n"));
}

void TestGloveSimAdc::gainAndParameters()
{
    InProcessGlove glove;
    SimAdcGlove *adc = startAdc(glove);
    QVERIFY(adc);
    const QList<QPair<QByteArray, QByteArray>> exchanges{
        {"AT+GAIN?\r\n", "\r\n+GAIN:20\r\n\r\nOK\r\n"},
        {"AT+GAIN=3\r\n", "\r\nERROR\r\n"},
        {"AT+GAIN=50\r\n", "\r\nOK\r\n"},
        {"AT+GAIN?\r\n", "\r\n+GAIN:50\r\n\r\nOK\r\n"},
        {"AT+UART3=YES\r\n", "\r\nOK\r\n"},
    };
    for (const auto &exchange : exchanges) {
        glove.received.clear();
        glove.send(exchange.first);
        QTRY_COMPARE_WITH_TIMEOUT(glove.received, exchange.second, kWaitMs);
    }
    QCOMPARE(adc->settings().gain, 50);

    glove.received.clear();
    adc->settings().params = {0.5f, -7.0f};
    glove.send("AT+PCONFIG\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(glove.received, 61000).size(), 1, kWaitMs);
    const QByteArray payload = framesOf(glove.received, 61000)[0].payload;
    QCOMPARE(payload, SimWire::leFloat(0.5f) + SimWire::leFloat(-7.0f));

    adc->settings().answersGain = false;
    glove.received.clear();
    glove.send("AT+GAIN?\r\n");
    QTest::qWait(200);
    QVERIFY(glove.received.isEmpty());
}

void TestGloveSimAdc::gainAnswerCutInTwo()
{
    InProcessGlove glove;
    SimAdcGlove *adc = startAdc(glove);
    QVERIFY(adc);
    adc->settings().gain = 100;
    adc->settings().splitGainReplyAt = 10;
    adc->settings().splitGainGapMs = 80;
    QElapsedTimer clock;
    clock.start();
    glove.send("AT+GAIN?\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("\r\n+GAIN:10"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("\r\n+GAIN:100\r\n\r\nOK\r\n"), kWaitMs);
    QVERIFY(clock.elapsed() >= 70);

    // A second question before the rest went: the rest comes first.
    glove.received.clear();
    adc->settings().splitGainGapMs = 2000;
    glove.send("AT+GAIN?\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("\r\n+GAIN:10"), kWaitMs);
    glove.send("AT+GAIN?\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("\r\n+GAIN:100\r\n\r\nOK\r\n\r\n+GAIN:10"), kWaitMs);
}

void TestGloveSimAdc::framesCutWithoutAnswersInside()
{
    InProcessGlove glove;
    SimAdcGlove *adc = startAdc(glove);
    QVERIFY(adc);
    adc->settings().splitFramesAt = 2000;
    adc->settings().rawRateHz = 100;
    glove.send("AT+STREAM_MODE=60001\r\n");
    // AT lines while frames leave in two parts: every answer lies between frames.
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(7);
        glove.send("AT+UART3=YES\r\n");
    }
    QTest::qWait(300);
    // No new frames; the ones on their way are read (a busy machine may hold
    // them up a while). Every frame arrived whole (the last one's rest waits
    // for the next).
    adc->settings().rawRateHz = 0;
    QTRY_VERIFY_WITH_TIMEOUT(quint64(framesOf(glove.received, 60001).size()) + 1 >= adc->sentFrameCount(), 10000);
    const QList<GloveFrame> got = framesOf(glove.received, 60001);
    QVERIFY(got.size() >= 10);
    QVERIFY2(quint64(got.size()) + 1 >= adc->sentFrameCount(),
             qPrintable(QStringLiteral("%1 of %2").arg(got.size()).arg(adc->sentFrameCount())));
    int answers = 0;
    for (int from = 0; (from = int(glove.received.indexOf("\r\nOK\r\n", from))) >= 0; from += 6) {
        ++answers;
        for (const GloveFrame &f : got)
            QVERIFY2(from < f.at || from >= f.at + 10 + f.payload.size(), "an answer inside a frame");
    }
    QCOMPARE(answers, 21); // the stream mode's and the twenty others
}

void TestGloveSimAdc::controlChannel()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    const QList<GloveSimulator *> gloves{&glove.sim};
    QCOMPARE(SimControl::apply(gloves, "adc-rate 40", nullptr), QByteArray("error: cannot understand adc-rate 40"));
    QCOMPARE(SimControl::apply(gloves, "adc-stream", nullptr), QByteArray("ok"));
    SimAdcGlove *adc = adcGlove(glove.sim);
    QVERIFY(adc);
    QCOMPARE(SimControl::apply(gloves, "adc-rate 40", nullptr), QByteArray("ok"));
    QCOMPARE(adc->settings().rawRateHz, 40.0);
    QCOMPARE(SimControl::apply(gloves, "adc-stall 2 COM9", nullptr), QByteArray("ok"));
    QCOMPARE(adc->settings().stalledFinger, 2);
    QCOMPARE(SimControl::apply(gloves, "adc-stall 5", nullptr), QByteArray("error: cannot understand adc-stall 5"));
    QCOMPARE(SimControl::apply(gloves, "adc-stall -1", nullptr), QByteArray("ok"));
    QCOMPARE(adc->settings().stalledFinger, -1);
    glove.send("AT+STREAM_MODE=60004\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 60004).isEmpty(), kWaitMs);
}

QTEST_GUILESS_MAIN(TestGloveSimAdc)
#include "test_glove_sim_adc.moc"
