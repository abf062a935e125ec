// The simulated glove's magnetic-tracking side, read with the simulator's own
// frame code over its pseudo-terminal: the MAG_HAND stream at its rate in
// both tail forms, the glove's clock, the time-synchronisation answers, and
// each fault switch, also through the control channel.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/MainBoardApp.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimControl.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimWire.h"
#include "tests/sim/InProcessGlove.h"

#include <QElapsedTimer>
#include <QtTest>

#include <chrono>

namespace {

constexpr int kWaitMs = 3000;
constexpr quint64 kLeastUtcUs = 1700000000000000ULL;

quint64 utcNowUs()
{
    using namespace std::chrono;
    return quint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

using DeviceFrame = GloveFrame;

// The frames the glove sent, from the first whole frame on: when the test
// began listening in the middle of the stream, the cut-off end of a frame
// ahead of it is skipped (it may hold AA 55 by chance). A whole frame is one
// whose CRC matches, or a MAG_HAND frame of its size whose CRC was spoilt on
// purpose.
QList<DeviceFrame> frames(const QByteArray &bytes)
{
    for (int pos = 0; pos + 10 <= bytes.size(); ++pos) {
        if (quint8(bytes[pos]) != 0xAA || quint8(bytes[pos + 1]) != 0x55)
            continue;
        const int length = SimWire::readLe16(bytes, pos + 4);
        if (pos + 10 + length > bytes.size())
            continue;
        const bool magHand = SimWire::readLe16(bytes, pos + 2) == 10002 && length == 224;
        if (magHand || SimWire::crc32(1, bytes.mid(pos, 6 + length)) == SimWire::readLe32(bytes, pos + 6 + length))
            return gloveFramesIn(bytes.mid(pos));
    }
    return {};
}

QList<DeviceFrame> framesOf(const QByteArray &bytes, quint16 command)
{
    QList<DeviceFrame> out;
    for (const DeviceFrame &f : frames(bytes))
        if (f.command == command)
            out << f;
    return out;
}

QByteArray measureRequest(quint32 seq, quint64 t1)
{
    return SimWire::hostFrame(10030, SimWire::le16(1) + SimWire::le16(1) + SimWire::le32(seq) + SimWire::le64(t1));
}

QByteArray setOffset(quint32 seq, qint64 offset, quint64 hostUs, quint32 rtt)
{
    return SimWire::hostFrame(10032, SimWire::le16(1) + SimWire::le16(1) + SimWire::le32(seq)
                                         + SimWire::le64(quint64(offset)) + SimWire::le64(hostUs)
                                         + SimWire::le32(rtt) + SimWire::le32(0));
}

QByteArray readbackQuery(quint32 seq)
{
    return SimWire::hostFrame(10033, SimWire::le16(1) + SimWire::le16(0) + SimWire::le32(seq));
}

SimMagGlove *startMag(InProcessGlove &glove, SimMagTail tail = SimMagTail::TimeStamped)
{
    if (!glove.start())
        return nullptr;
    useMagHandStream(glove.sim, tail);
    return magGlove(glove.sim);
}

} // namespace

class TestGloveSimMag : public QObject
{
    Q_OBJECT
private slots:
    void streamsAtItsRate();
    void counterTail();
    void timeSyncExchange();
    void timeSyncFaults_data();
    void timeSyncFaults();
    void streamFaults();
    void stopSequenceStopsIt();
    void frameDueBeforeTheClockRestarted();
    void controlChannel();
};

void TestGloveSimMag::streamsAtItsRate()
{
    InProcessGlove glove;
    SimMagGlove *mag = startMag(glove);
    QVERIFY(mag);
    QTest::qWait(200); // past the start
    glove.received.clear();
    // Five seconds of the glove's own clock (its time in ms and its frame
    // counter): a glove whose thread is held up loses frames, and counts them.
    const auto spanMs = [&glove] {
        const QList<DeviceFrame> frames = framesOf(glove.received, 10002);
        return frames.size() < 2 ? 0u
                                 : SimWire::readLe32(frames.constLast().payload, 0)
                                       - SimWire::readLe32(frames.constFirst().payload, 0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(spanMs() >= 5000, 4 * kWaitMs);
    const QList<DeviceFrame> got = framesOf(glove.received, 10002);
    const quint16 counted = SimWire::readLe16(got.constLast().payload, 4) - SimWire::readLe16(got.constFirst().payload, 4);
    const double rate = counted * 1000.0 / double(spanMs());
    QVERIFY2(rate > 100 && rate < 140, qPrintable(QString::number(rate)));
    for (int i = 1; i < got.size(); ++i) {
        QVERIFY(got[i].crcOk);
        QCOMPARE(got[i].payload.size(), 224);
        const auto cntStep = quint16(SimWire::readLe16(got[i].payload, 4) - SimWire::readLe16(got[i - 1].payload, 4));
        QVERIFY(cntStep >= 1);
        // The glove samples on its own clock: 120 Hz is 8 or 9 ms a frame.
        const quint32 step = SimWire::readLe32(got[i].payload, 0) - SimWire::readLe32(got[i - 1].payload, 0);
        QVERIFY2(qAbs(double(step) - cntStep * 1000.0 / 120) < 1.0, qPrintable(QString::number(step)));
        // Without a time from the host its clock counts from its start.
        QVERIFY(SimWire::readLe64(got[i].payload, 212) < kLeastUtcUs);
    }
    // The record of what went out holds the same frames.
    const quint16 lastCnt = SimWire::readLe16(got.constLast().payload, 4);
    bool recorded = false;
    for (const SimMagSentFrame &sent : mag->sentFrames())
        recorded = recorded || (sent.timeCnt == lastCnt && sent.payload == got.constLast().payload);
    QVERIFY(recorded);
}

void TestGloveSimMag::counterTail()
{
    InProcessGlove glove;
    SimMagGlove *mag = startMag(glove, SimMagTail::Counters);
    QVERIFY(mag);
    QTRY_VERIFY_WITH_TIMEOUT(framesOf(glove.received, 10002).size() >= 3, kWaitMs);
    const QByteArray p = framesOf(glove.received, 10002).at(2).payload;
    const quint16 cnt = SimWire::readLe16(p, 4);
    QCOMPARE(SimWire::readLe16(p, 212), mag->settings().batteryMv);
    for (int finger = 0; finger < 5; ++finger)
        QCOMPARE(SimWire::readLe16(p, 214 + 2 * finger), quint16(cnt * (finger + 1)));
}

void TestGloveSimMag::timeSyncExchange()
{
    InProcessGlove glove;
    SimMagGlove *mag = startMag(glove);
    QVERIFY(mag);
    const quint64 t1 = utcNowUs();
    glove.send(measureRequest(41, t1));
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(glove.received, 10031).size(), 1, kWaitMs);
    const QByteArray reply = framesOf(glove.received, 10031).at(0).payload;
    QCOMPARE(reply.size(), 32);
    QCOMPARE(SimWire::readLe16(reply, 0), quint16(1));
    QCOMPARE(SimWire::readLe16(reply, 2), quint16(0));
    QCOMPARE(SimWire::readLe32(reply, 4), 41u);
    QCOMPARE(SimWire::readLe64(reply, 8), t1);
    const quint64 t2 = SimWire::readLe64(reply, 16);
    const quint64 t3 = SimWire::readLe64(reply, 24);
    QVERIFY(t3 >= t2);
    QVERIFY(t2 < kLeastUtcUs); // not set yet

    // The host's offset moves the glove's clock onto UTC.
    const qint64 offset = qint64(t1) - qint64(t2);
    glove.send(setOffset(41, offset, t1, 250));
    QTRY_VERIFY_WITH_TIMEOUT(mag->clockSet(), kWaitMs);
    QCOMPARE(mag->lastOffsetUs(), offset);
    glove.send(readbackQuery(42));
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(glove.received, 10034).size(), 1, kWaitMs);
    const QByteArray rb = framesOf(glove.received, 10034).at(0).payload;
    QCOMPARE(rb.size(), 48);
    QCOMPARE(SimWire::readLe32(rb, 4), 42u);
    QCOMPARE(SimWire::readLe16(rb, 8), quint16(1));
    QCOMPARE(qint64(SimWire::readLe64(rb, 12)), offset);
    QCOMPARE(SimWire::readLe32(rb, 28), 250u);
    const quint64 deviceNow = SimWire::readLe64(rb, 40);
    const quint64 hostNow = utcNowUs();
    QVERIFY2(qAbs(qint64(deviceNow - hostNow)) < 200000, qPrintable(QString::number(qint64(deviceNow - hostNow))));

    // The stream now carries UTC time stamps; losing the clock takes them away.
    glove.received.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 10002).isEmpty(), kWaitMs);
    QVERIFY(SimWire::readLe64(framesOf(glove.received, 10002).constLast().payload, 212) >= kLeastUtcUs);
    mag->loseClock();
    QVERIFY(!mag->clockSet());
    glove.received.clear();
    // The frames made from then on count from the glove's restart.
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 10002).isEmpty()
                                 && SimWire::readLe64(framesOf(glove.received, 10002).constLast().payload, 212)
                                        < kLeastUtcUs,
                             kWaitMs);
    QCOMPARE(mag->measureRequests(), 1);
    QCOMPARE(mag->offsetsApplied(), 1);
    QCOMPARE(mag->readbackQueries(), 1);
}

void TestGloveSimMag::timeSyncFaults_data()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("no measurement replies") << int(SimTimeSyncFault::NoMeasureReplies);
    QTest::newRow("no read-back") << int(SimTimeSyncFault::NoReadback);
    QTest::newRow("read-back time off") << int(SimTimeSyncFault::ReadbackTimeOff);
    QTest::newRow("read-back echo wrong") << int(SimTimeSyncFault::ReadbackEchoWrong);
    QTest::newRow("measurement refused") << int(SimTimeSyncFault::MeasureRefused);
    QTest::newRow("t1 echo wrong") << int(SimTimeSyncFault::T1EchoWrong);
    QTest::newRow("times reversed") << int(SimTimeSyncFault::TimesReversed);
    QTest::newRow("stray replies") << int(SimTimeSyncFault::StrayReplies);
}

void TestGloveSimMag::timeSyncFaults()
{
    QFETCH(int, fault);
    const auto f = SimTimeSyncFault(fault);
    InProcessGlove glove;
    SimMagGlove *mag = startMag(glove);
    QVERIFY(mag);
    mag->settings().streaming = false; // only the answers on the line
    mag->settings().timeSyncFault = f;
    const quint64 t1 = utcNowUs();
    glove.send(measureRequest(7, t1));
    glove.send(setOffset(7, 1000, t1, 300));
    glove.send(readbackQuery(8));
    QTRY_COMPARE_WITH_TIMEOUT(mag->readbackQueries(), 1, kWaitMs);
    QTest::qWait(100);
    const QList<DeviceFrame> replies = framesOf(glove.received, 10031);
    const QList<DeviceFrame> readbacks = framesOf(glove.received, 10034);

    QCOMPARE(replies.size(), f == SimTimeSyncFault::NoMeasureReplies ? 0 : f == SimTimeSyncFault::StrayReplies ? 2 : 1);
    QCOMPARE(readbacks.size(), f == SimTimeSyncFault::NoReadback ? 0 : 1);
    if (!replies.isEmpty()) {
        const QByteArray own = replies.constLast().payload;
        QCOMPARE(SimWire::readLe32(own, 4), 7u);
        QCOMPARE(SimWire::readLe16(own, 2), quint16(f == SimTimeSyncFault::MeasureRefused ? 1 : 0));
        QCOMPARE(SimWire::readLe64(own, 8) == t1, f != SimTimeSyncFault::T1EchoWrong);
        QCOMPARE(SimWire::readLe64(own, 24) < SimWire::readLe64(own, 16), f == SimTimeSyncFault::TimesReversed);
        if (f == SimTimeSyncFault::StrayReplies)
            QVERIFY(SimWire::readLe32(replies.first().payload, 4) != 7u);
    }
    if (!readbacks.isEmpty()) {
        const QByteArray rb = readbacks.first().payload;
        QCOMPARE(qint64(SimWire::readLe64(rb, 12)) == 1000, f != SimTimeSyncFault::ReadbackEchoWrong);
        const qint64 error = qint64(SimWire::readLe64(rb, 40)) - qint64(mag->deviceTimeUs(SimClock::nowUs()));
        QCOMPARE(error > 4000000, f == SimTimeSyncFault::ReadbackTimeOff);
    }
}

void TestGloveSimMag::streamFaults()
{
    InProcessGlove glove;
    SimMagGlove *mag = startMag(glove);
    QVERIFY(mag);
    QTRY_VERIFY_WITH_TIMEOUT(framesOf(glove.received, 10002).size() >= 2, kWaitMs);

    // One corrupt frame, then a counter that steps back by 5. A glove that
    // was held up makes its frames in a burst, so each fault is waited for
    // until the glove has made it, and the frames are judged once everything
    // made by then has been read.
    glove.received.clear();
    mag->settings().corruptFrames = 1;
    QTRY_VERIFY_WITH_TIMEOUT(mag->settings().corruptFrames == 0, kWaitMs);
    mag->settings().counterStepBack = 5;
    QTRY_VERIFY_WITH_TIMEOUT(mag->settings().counterStepBack == 0, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(framesOf(glove.received, 10002).size() >= 8, kWaitMs);
    const QList<DeviceFrame> got = framesOf(glove.received, 10002);
    int corrupt = 0;
    int stepsBack = 0;
    for (int i = 0; i < got.size(); ++i) {
        corrupt += got[i].crcOk ? 0 : 1;
        if (i > 0) {
            const quint16 step = quint16(SimWire::readLe16(got[i].payload, 4) - SimWire::readLe16(got[i - 1].payload, 4));
            // Frames made since the one before, on the glove's clock (more
            // than one where a held-up glove lost some, and counted them).
            const int made = qRound(double(SimWire::readLe32(got[i].payload, 0) - SimWire::readLe32(got[i - 1].payload, 0))
                                    * 120.0 / 1000.0);
            if (step != quint16(made)) {
                QCOMPARE(step, quint16(made - 5)); // back by 5 from the next one due
                ++stepsBack;
            }
        }
    }
    QCOMPARE(corrupt, 1);
    QCOMPARE(stepsBack, 1);

    // The stream stops; the board still answers. (Frames sent before the
    // stop may still be on the line ahead of the answer; none come after it.)
    mag->settings().streaming = false;
    glove.received.clear();
    glove.send(measureRequest(1, utcNowUs()));
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(glove.received, 10031).size(), 1, kWaitMs);
    QTest::qWait(200);
    const QList<DeviceFrame> after = frames(glove.received);
    QCOMPARE(after.constLast().command, quint16(10031));
}

void TestGloveSimMag::stopSequenceStopsIt()
{
    InProcessGlove glove;
    QVERIFY(startMag(glove));
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 10002).isEmpty(), kWaitMs);
    glove.send("AT+SETNO\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!dynamic_cast<MainBoardApp *>(glove.sim.role(GloveSimulator::kMainBoard))->streaming(),
                             kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs); // what was on its way has arrived
    glove.received.clear();
    QTest::qWait(150);
    QVERIFY(framesOf(glove.received, 10002).isEmpty());
}

// A late player makes a frame that came due just before the glove's clock
// started again: it is stamped at the restart, not before the glove's zero.
void TestGloveSimMag::frameDueBeforeTheClockRestarted()
{
    SimMagGlove mag;
    mag.loseClock();
    const QByteArray payload = mag.payloadFor(7, SimClock::nowUs() - 5000);
    QCOMPARE(SimWire::readLe32(payload, 0), 0u);
    QCOMPARE(SimWire::readLe64(payload, 212), 0ull);
    QCOMPARE(mag.deviceTimeUs(SimClock::nowUs() - 5000), 0ull);
}

void TestGloveSimMag::controlChannel()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    SimMagGlove *mag = magGlove(glove.sim);
    QVERIFY(mag);
    const QList<GloveSimulator *> gloves{&glove.sim};
    QCOMPARE(SimControl::apply(gloves, "mag-stream on", nullptr), QByteArray("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(glove.received, 10002).isEmpty(), kWaitMs);
    QCOMPARE(SimControl::apply(gloves, "time-sync no-readback COM9", nullptr), QByteArray("ok"));
    QCOMPARE(mag->settings().timeSyncFault, SimTimeSyncFault::NoReadback);
    QCOMPARE(SimControl::apply(gloves, "mag-corrupt -1", nullptr), QByteArray("ok"));
    QCOMPARE(mag->settings().corruptFrames, -1);
    QCOMPARE(SimControl::apply(gloves, "mag-step-back 3", nullptr), QByteArray("ok"));
    QCOMPARE(SimControl::apply(gloves, "mag-tail counters", nullptr), QByteArray("ok"));
    QCOMPARE(mag->settings().tail, SimMagTail::Counters);
    QCOMPARE(SimControl::apply(gloves, "clock-loss", nullptr), QByteArray("ok"));
    QCOMPARE(SimControl::apply(gloves, "mag-stream off", nullptr), QByteArray("ok"));
    QVERIFY(!mag->settings().streaming);
    QVERIFY(SimControl::apply(gloves, "time-sync sometimes", nullptr).startsWith("error"));
    QVERIFY(SimControl::apply(gloves, "mag-tail sideways", nullptr).startsWith("error"));
}

QTEST_GUILESS_MAIN(TestGloveSimMag)
#include "test_glove_sim_mag.moc"
