// The simulated glove's touch sensors, read with the simulator's own frame
// code over its pseudo-terminal: the five sensors' frames in turn between the
// MAG_HAND frames, each at its rate, and each fault switch, also through the
// control channel.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimControl.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimTouchGlove.h"
#include "sim/glove/SimWire.h"
#include "tests/sim/InProcessGlove.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int kWaitMs = 3000;

bool isTouch(const GloveFrame &f)
{
    return f.command >= 20001 && f.command <= 20005;
}

QList<GloveFrame> touchFrames(const QByteArray &bytes)
{
    QList<GloveFrame> out;
    for (const GloveFrame &f : gloveFramesIn(bytes))
        if (isTouch(f))
            out << f;
    return out;
}

// How long one command's frames in bytes span on the glove's clock
// (milliseconds, stamped at payload byte 0). Each stream keeps a clock of its
// own, started a moment apart, so only one stream's stamps are compared.
qint64 stampSpanMs(const QByteArray &bytes, quint16 command)
{
    const QList<GloveFrame> frames = gloveFramesIn(bytes, command);
    if (frames.size() < 2)
        return 0;
    return qint64(SimWire::readLe32(frames.constLast().payload, 0))
           - qint64(SimWire::readLe32(frames.constFirst().payload, 0));
}

// Frames a second of one command (0: all) on the glove's clock, over the
// steps between frames that came one after the other: a step of more than
// two periods is a loss, left out. At least nine steps in ten must count.
double rateWhereItFlowed(const QList<GloveFrame> &frames, quint16 command, double periodMs)
{
    QList<quint32> stamps;
    for (const GloveFrame &f : frames)
        if (command == 0 || f.command == command)
            stamps << SimWire::readLe32(f.payload, 0);
    int steps = 0;
    double spanMs = 0;
    for (int i = 1; i < stamps.size(); ++i) {
        const double step = double(stamps[i] - stamps[i - 1]);
        if (step <= 2 * periodMs) {
            ++steps;
            spanMs += step;
        }
    }
    if (stamps.size() < 10 || steps * 10 < (stamps.size() - 1) * 9 || spanMs <= 0)
        return 0;
    return steps * 1000.0 / spanMs;
}

SimTouchGlove *startTouch(InProcessGlove &glove)
{
    if (!glove.start())
        return nullptr;
    useTouchStream(glove.sim);
    return touchGlove(glove.sim);
}

} // namespace

class TestGloveSimTouch : public QObject
{
    Q_OBJECT
private slots:
    void sensorsInTurnBetweenMagHand();
    void playerKeepsItsRateThroughAStall();
    void sendWindowIsWhatTheTransmitBufferHolds();
    void stalledGloveSendsInTimeOrder();
    void framesMadeWhileThePortIsClosedAreLost();
    void switches_data();
    void switches();
    void controlChannel();
};

void TestGloveSimTouch::sensorsInTurnBetweenMagHand()
{
    InProcessGlove glove;
    SimTouchGlove *touch = startTouch(glove);
    QVERIFY(touch);
    QTest::qWait(200); // past the start
    glove.received.clear();
    // Two seconds of the glove's stream, on its own clock: a glove whose
    // thread is held up loses frames, and the rates are judged where it flowed.
    QTRY_VERIFY_WITH_TIMEOUT(stampSpanMs(glove.received, 10002) >= 2000, 4 * kWaitMs);
    const QList<GloveFrame> all = gloveFramesIn(glove.received);

    int mag = 0;
    int magBetweenTouch = 0; // MAG_HAND frames that follow a touch frame
    QList<GloveFrame> touchOnly;
    for (int i = 0; i < all.size(); ++i) {
        QVERIFY(all[i].crcOk);
        if (all[i].command == 10002) {
            ++mag;
            magBetweenTouch += i > 0 && isTouch(all[i - 1]) ? 1 : 0;
        } else {
            QVERIFY(isTouch(all[i]));
            touchOnly << all[i];
        }
    }
    const double magRate = rateWhereItFlowed(all, 10002, 1000.0 / 120);
    const double touchRate = rateWhereItFlowed(touchOnly, 0, 1000.0 / 125) / 5.0;
    QVERIFY2(magRate > 100 && magRate < 140, qPrintable(QString::number(magRate)));
    QVERIFY2(touchRate > 20 && touchRate < 30, qPrintable(QString::number(touchRate)));
    // The two streams are woven together, not sent in blocks.
    QVERIFY2(magBetweenTouch > touchOnly.size() / 2, qPrintable(QString::number(magBetweenTouch)));

    // Sensors in turn; each sensor's frames 40 ms apart on the glove's clock;
    // every frame as the glove makes it for that sensor and frame number.
    for (int i = 0; i < touchOnly.size(); ++i) {
        const GloveFrame &f = touchOnly[i];
        const int sensor = f.command - 20001;
        QCOMPARE(f.payload.size(), 104);
        const quint32 timeMs = SimWire::readLe32(f.payload, 0);
        const quint32 number = SimWire::readLe16(f.payload, 100);
        QCOMPARE(f.payload, SimTouchGlove::payloadFor(sensor, number, timeMs));
        QCOMPARE(qint16(SimWire::readLe16(f.payload, 102)), qint16(-100 * (sensor + 1)));
        // Where none was lost between them (each step under two periods).
        const auto flowedSince = [&](int k) {
            return SimWire::readLe32(touchOnly[k].payload, 0) - SimWire::readLe32(touchOnly[k - 1].payload, 0) < 16;
        };
        if (i > 0 && flowedSince(i))
            QCOMPARE(sensor, (touchOnly[i - 1].command - 20001 + 1) % 5);
        bool flowed = i >= 5;
        for (int k = i - 4; flowed && k <= i; ++k)
            flowed = flowedSince(k);
        if (flowed) {
            QCOMPARE(touchOnly[i - 5].command, f.command);
            QCOMPARE(timeMs - SimWire::readLe32(touchOnly[i - 5].payload, 0), 40u);
            QCOMPARE(number, quint32(SimWire::readLe16(touchOnly[i - 5].payload, 100) + 1));
        }
    }
    // The record of what went out holds the same frames.
    const SimTouchSentFrame &last = touch->sentFrames().constLast();
    bool recorded = false;
    for (const SimTouchSentFrame &sent : touch->sentFrames())
        recorded = recorded || sent.payload == touchOnly.constLast().payload;
    QVERIFY(recorded);
    QVERIFY(!last.corrupt && !last.wrongLength);
}

namespace {

// A source that stamps each frame with its number and the time it was due.
class StampSource : public SimStreamSource
{
public:
    StampSource(char id, double rate)
        : m_id(id)
        , m_rate(rate)
    {
    }
    double rateHz() const override { return m_rate; }
    QByteArray nextFrame(qint64 dueUs) override { return QByteArray(1, m_id) + SimWire::le64(quint64(dueUs)); }

private:
    char m_id;
    double m_rate;
};

} // namespace

void TestGloveSimTouch::playerKeepsItsRateThroughAStall()
{
    struct Sent
    {
        char source;
        qint64 dueUs;
        qint64 sentUs;
    };
    QList<Sent> sent;
    SimStreamPlayer player([&](const QByteArray &bytes, qint64 dueUs) {
        sent << Sent{bytes.at(0), dueUs, SimClock::nowUs()};
        QCOMPARE(qint64(SimWire::readLe64(bytes, 1)), dueUs);
    });
    const QList<std::pair<char, double>> sources{{'m', 120.0}, {'t', 125.0}, {'a', 50.0}};
    QList<std::shared_ptr<SimStreamSource>> list;
    for (const auto &[id, rate] : sources)
        list << std::make_shared<StampSource>(id, rate);
    player.start(list);
    QTRY_VERIFY_WITH_TIMEOUT(sent.size() > 10, kWaitMs);
    const qint64 stallFromUs = SimClock::nowUs();
    QThread::msleep(1800); // the player's thread is held up, longer than its send window
    const qint64 stallToUs = SimClock::nowUs();
    const int beforeTick = int(sent.size());
    // One turn of the player sends all that came due within its window.
    QTRY_VERIFY_WITH_TIMEOUT(sent.size() > beforeTick, kWaitMs);
    const qint64 windowUs = player.sendWindowUs();
    QCOMPARE(windowUs, SimStreamPlayer::kMaxSendWindowUs); // nine-byte frames: the buffer holds more
    player.stop();

    // Every frame left within the send window of the time it came due; what
    // the stall kept back longer was lost, and what came due within the
    // window at its end went out, from every source.
    for (const Sent &frame : sent)
        QVERIFY2(frame.sentUs - frame.dueUs <= windowUs + 20000,
                 qPrintable(QStringLiteral("%1 sent %2 us after it was due").arg(frame.source).arg(frame.sentUs - frame.dueUs)));
    for (const auto &[id, rate] : sources) {
        const double periodUs = 1e6 / rate;
        QList<qint64> due;
        for (const Sent &frame : sent)
            if (frame.source == id)
                due << frame.dueUs;
        bool lostInStall = false;
        bool sentFromTheStallsEnd = false;
        for (int i = 1; i < due.size(); ++i) {
            // On the grid of its rate, whatever was lost between.
            const double steps = double(due[i] - due[i - 1]) / periodUs;
            QVERIFY2(steps > 0.5 && qAbs(steps - std::round(steps)) < 0.01, qPrintable(QString::number(steps)));
            lostInStall = lostInStall || (due[i - 1] < stallFromUs && due[i] > stallFromUs + 100000);
            sentFromTheStallsEnd = sentFromTheStallsEnd
                                   || (due[i] < stallToUs && due[i] > stallToUs - windowUs);
        }
        QVERIFY2(lostInStall, qPrintable(QString(QChar(id))));
        QVERIFY2(sentFromTheStallsEnd, qPrintable(QString(QChar(id))));
    }
    // What went out after the stall went out oldest first, the sources woven.
    int switches = 0;
    for (int i = beforeTick + 1; i < sent.size(); ++i) {
        QVERIFY2(sent[i].dueUs >= sent[i - 1].dueUs,
                 qPrintable(QStringLiteral("frame %1 (%2) due %3 us before frame %4 (%5)")
                                .arg(i)
                                .arg(sent[i].source)
                                .arg(sent[i - 1].dueUs - sent[i].dueUs)
                                .arg(i - 1)
                                .arg(sent[i - 1].source)));
        switches += sent[i].source != sent[i - 1].source ? 1 : 0;
    }
    QVERIFY2(switches > (sent.size() - beforeTick) / 2, qPrintable(QString::number(switches)));
}

// A board's transmit buffer holds a second of small frames but a third of a
// second of the ADC's 4.8 KB raw frames at 20 a second.
void TestGloveSimTouch::sendWindowIsWhatTheTransmitBufferHolds()
{
    class BlockSource : public SimStreamSource
    {
    public:
        double rateHz() const override { return 20.0; }
        QByteArray nextFrame(qint64) override { return QByteArray(4846, 'r'); }
    };
    int framesSent = 0;
    SimStreamPlayer player([&framesSent](const QByteArray &, qint64) { ++framesSent; });
    QCOMPARE(player.sendWindowUs(), SimStreamPlayer::kMaxSendWindowUs); // nothing sent yet
    player.start({std::make_shared<BlockSource>()});
    QCOMPARE(player.sendWindowUs(), qint64(1e6 * SimStreamPlayer::kTransmitBufferBytes / (4846.0 * 20.0)));
    QVERIFY(player.sendWindowUs() > 300000 && player.sendWindowUs() < 400000);
    // Small frames once they go out: the buffer holds more than a second of them.
    const int framesBefore = framesSent;
    player.start({std::make_shared<StampSource>('m', 120.0), std::make_shared<StampSource>('t', 125.0)});
    QTRY_VERIFY_WITH_TIMEOUT(framesSent >= framesBefore + 2, kWaitMs);
    QCOMPARE(player.sendWindowUs(), SimStreamPlayer::kMaxSendWindowUs);
    player.stop();
}

void TestGloveSimTouch::stalledGloveSendsInTimeOrder()
{
    InProcessGlove glove;
    QVERIFY(startTouch(glove));
    QTRY_VERIFY_WITH_TIMEOUT(touchFrames(glove.received).size() >= 5, kWaitMs);
    glove.received.clear();
    QThread::msleep(200); // the glove's thread is held up, within its send window
    QTRY_VERIFY_WITH_TIMEOUT(gloveFramesIn(glove.received).size() > 60, kWaitMs);
    const QList<GloveFrame> all = gloveFramesIn(glove.received);
    // Both streams stamp milliseconds since the glove started (their clocks
    // started together, within a millisecond): the backlog is in time order.
    int magBetweenTouch = 0;
    for (int i = 1; i < all.size(); ++i) {
        const qint64 previous = SimWire::readLe32(all[i - 1].payload, 0);
        const qint64 timeMs = SimWire::readLe32(all[i].payload, 0);
        QVERIFY2(timeMs + 1 >= previous,
                 qPrintable(QStringLiteral("frame %1 (%2) at %3 ms after frame %4 (%5) at %6 ms")
                                .arg(i)
                                .arg(all[i].command)
                                .arg(timeMs)
                                .arg(i - 1)
                                .arg(all[i - 1].command)
                                .arg(previous)));
        magBetweenTouch += all[i].command == 10002 && isTouch(all[i - 1]) ? 1 : 0;
    }
    QVERIFY2(magBetweenTouch > all.size() / 4, qPrintable(QString::number(magBetweenTouch)));
}

void TestGloveSimTouch::framesMadeWhileThePortIsClosedAreLost()
{
    // The glove streams from its start, as a board on its own line does; a
    // program that opens the port late starts with the frames made from then
    // on, not with a burst of everything made while nobody listened.
    InProcessGlove glove;
    QVERIFY(glove.startGlove());
    useTouchStream(glove.sim);
    QTest::qWait(1500);
    SimTouchGlove *touch = touchGlove(glove.sim);
    QVERIFY(touch);
    const qsizetype madeBeforeOpen = touch->sentFrames().size();
    QVERIFY2(madeBeforeOpen > 100, qPrintable(QString::number(madeBeforeOpen))); // it was streaming

    for (int round = 0; round < 2; ++round) {
        glove.received.clear();
        QElapsedTimer open;
        open.start();
        QVERIFY(glove.openPort());
        QTest::qWait(300);
        QTRY_VERIFY_WITH_TIMEOUT(touchFrames(glove.received).size() > 5, kWaitMs);
        glove.port.close();
        const double seconds = double(open.elapsed()) / 1000.0;
        // At 125 touch frames a second: about 38 in 300 ms, never the 190 of
        // the second and a half before the first open (or of the pause
        // before the second).
        const qsizetype got = touchFrames(glove.received).size();
        QVERIFY2(got <= qsizetype(125 * seconds) + 10,
                 qPrintable(QStringLiteral("round %1: %2 touch frames in %3 s").arg(round).arg(got).arg(seconds)));
        QTest::qWait(1500); // closed again
    }
}

void TestGloveSimTouch::switches_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("missingSensor"); // -1: all sensors send
    QTest::addColumn<int>("corrupt");
    QTest::addColumn<int>("wrongLength");
    QTest::newRow("sensor 3 missing") << QByteArray("touch-missing 3") << 2 << 0 << 0;
    QTest::newRow("two corrupt frames") << QByteArray("touch-corrupt 2") << -1 << 2 << 0;
    QTest::newRow("three of 103 bytes") << QByteArray("touch-length 3") << -1 << 0 << 3;
}

void TestGloveSimTouch::switches()
{
    QFETCH(QByteArray, command);
    QFETCH(int, missingSensor);
    QFETCH(int, corrupt);
    QFETCH(int, wrongLength);
    InProcessGlove glove;
    QVERIFY(startTouch(glove));
    QTRY_VERIFY_WITH_TIMEOUT(touchFrames(glove.received).size() >= 5, kWaitMs);
    // The count starts at the switch: everything the glove sent before it
    // has been read when what was received is cleared, and the switch comes
    // before the glove (on this thread) can make another frame. Whole frames
    // only from here on: the player sends a frame in one write.
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs);
    glove.received.clear();
    QCOMPARE(SimControl::apply({&glove.sim}, command, nullptr), QByteArray("ok"));
    // Until every sensor that sends has sent ten frames.
    const auto fewest = [&] {
        int seen[5] = {};
        for (const GloveFrame &f : touchFrames(glove.received))
            ++seen[f.command - 20001];
        int least = std::numeric_limits<int>::max();
        for (int s = 0; s < 5; ++s)
            least = s == missingSensor ? least : std::min(least, seen[s]);
        return least;
    };
    QTRY_VERIFY_WITH_TIMEOUT(fewest() >= 10, kWaitMs);
    const QList<GloveFrame> all = gloveFramesIn(glove.received);
    int seen[5] = {};
    int badCrc = 0;
    int shortFrames = 0;
    int magBad = 0;
    for (const GloveFrame &f : all) {
        if (f.command == 10002) {
            magBad += f.crcOk && f.payload.size() == 224 ? 0 : 1;
            continue;
        }
        QVERIFY(isTouch(f));
        ++seen[f.command - 20001];
        badCrc += f.crcOk ? 0 : 1;
        if (f.payload.size() != 104) {
            QCOMPARE(f.payload.size(), 103);
            ++shortFrames;
        }
    }
    QCOMPARE(magBad, 0); // the MAG_HAND stream is not touched
    for (int s = 0; s < 5; ++s) {
        if (s == missingSensor)
            QCOMPARE(seen[s], 0);
        else
            QVERIFY2(seen[s] >= 10, qPrintable(QStringLiteral("sensor %1: %2").arg(s + 1).arg(seen[s])));
    }
    QCOMPARE(badCrc, corrupt);
    QCOMPARE(shortFrames, wrongLength);
}

void TestGloveSimTouch::controlChannel()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    SimTouchGlove *touch = touchGlove(glove.sim);
    QVERIFY(touch);
    const QList<GloveSimulator *> gloves{&glove.sim};
    QVERIFY(touchFrames(glove.received).isEmpty());
    QCOMPARE(SimControl::apply(gloves, "touch-stream on COM9", nullptr), QByteArray("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(touchFrames(glove.received).size() >= 5, kWaitMs);
    const auto hasMagHand = [](const QByteArray &bytes) {
        const QList<GloveFrame> all = gloveFramesIn(bytes);
        return std::any_of(all.cbegin(), all.cend(), [](const GloveFrame &f) { return f.command == 10002; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(hasMagHand(glove.received), kWaitMs);
    QCOMPARE(SimControl::apply(gloves, "touch-missing 5", nullptr), QByteArray("ok"));
    QCOMPARE(touch->settings().missingSensor, 4);
    QCOMPARE(SimControl::apply(gloves, "touch-missing none", nullptr), QByteArray("ok"));
    QCOMPARE(touch->settings().missingSensor, -1);
    QCOMPARE(SimControl::apply(gloves, "touch-corrupt -1", nullptr), QByteArray("ok"));
    QCOMPARE(touch->settings().corruptFrames, -1);
    QCOMPARE(SimControl::apply(gloves, "touch-length 4", nullptr), QByteArray("ok"));
    QCOMPARE(touch->settings().wrongLengthFrames, 4);
    QVERIFY(SimControl::apply(gloves, "touch-missing 6", nullptr).startsWith("error"));
    QVERIFY(SimControl::apply(gloves, "touch-missing 0", nullptr).startsWith("error"));
    QVERIFY(SimControl::apply(gloves, "touch-corrupt many", nullptr).startsWith("error"));

    // Off: the touch frames stop, the MAG_HAND frames go on.
    QCOMPARE(SimControl::apply(gloves, "touch-stream off", nullptr), QByteArray("ok"));
    QVERIFY(!touch->settings().streaming);
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs); // what was on its way has arrived
    glove.received.clear();
    // Ten frames on (a stalled glove sends nothing while it stalls), none of them touch frames.
    QTRY_VERIFY_WITH_TIMEOUT(gloveFramesIn(glove.received).size() >= 10, kWaitMs);
    QVERIFY(touchFrames(glove.received).isEmpty());
    QVERIFY(hasMagHand(glove.received));
}

QTEST_GUILESS_MAIN(TestGloveSimTouch)
#include "test_glove_sim_touch.moc"
