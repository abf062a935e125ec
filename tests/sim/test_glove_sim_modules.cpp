// The glove simulator's modules behind pass-through (online or missing, with
// their versions, in either role), the switch of pass-through at the end of
// each select frame however the reads cut the host's bytes, and its main
// board that streams on through stop requests, on the test's own event loop.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/MainBoardApp.h"
#include "sim/glove/SimControl.h"
#include "sim/glove/SimModules.h"
#include "sim/glove/SimVersionPayload.h"
#include "sim/glove/SimWire.h"
#include "tests/sim/InProcessGlove.h"

#include <QtTest>

namespace {

constexpr int kWaitMs = 3000;
constexpr int kQuietMs = 150;

bool streaming(GloveSimulator &sim)
{
    const auto *app = dynamic_cast<MainBoardApp *>(sim.role(GloveSimulator::kMainBoard));
    return app && app->streaming();
}

} // namespace

class TestGloveSimModules : public QObject
{
    Q_OBJECT
private slots:
    void modulesOnlineAndMissing();
    void eachFrameGoesToTheTargetOfItsMoment_data();
    void eachFrameGoesToTheTargetOfItsMoment();
    void streamGoesOnThroughStops();
    void controlCommands();
};

void TestGloveSimModules::modulesOnlineAndMissing()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    for (int index = 0; index < SimModules::kCount; ++index) {
        QVERIFY(SimModules::isOnline(glove.sim, index));
        QCOMPARE(SimModules::appVersion(glove.sim, index), quint32(250900 + index));
    }
    SimModules::setAppVersion(glove.sim, 3, 260003);

    // Online: the ring finger answers with its version.
    QVERIFY(glove.select(SimModules::boardOf(3)));
    glove.send(SimWire::commandFrame(1));
    QTRY_VERIFY_WITH_TIMEOUT(glove.received.size() >= 10, kWaitMs);
    QCOMPARE(SimWire::readLe32(glove.received, 6), quint32(260003));

    // Missing: nothing answers, in the application or in the boot-loader,
    // and it does not enter the boot-loader either.
    SimModules::setOnline(glove.sim, 3, false);
    glove.received.clear();
    glove.send(SimWire::commandFrame(1));
    glove.send(SimWire::commandFrame(35003));
    QTest::qWait(kQuietMs);
    QVERIFY(glove.received.isEmpty());
    QCOMPARE(glove.sim.roleKind(13), SimRoleKind::Application);
    glove.sim.requestRole(13, SimRoleKind::BootLoader);
    QTRY_COMPARE_WITH_TIMEOUT(glove.sim.roleKind(13), SimRoleKind::BootLoader, kWaitMs);
    glove.send("TF85GYB_ZPRSDGYB");
    glove.send(SimWire::commandFrame(33));
    QTest::qWait(kQuietMs);
    QVERIFY(glove.received.isEmpty());
    QCOMPARE(hc32BootLoader(glove.sim, 13)->syncsAnswered, 0);
    // The host's bytes are still on record, with the board they went to.
    QCOMPARE(glove.sim.record().commandFrames(33).last().target, 13);

    // Back online, its boot-loader answers the handshake and GetSync.
    SimModules::setOnline(glove.sim, 3, true);
    glove.send("TF85GYB_ZPRSDGYB");
    glove.send(SimWire::commandFrame(33));
    QTRY_COMPARE_WITH_TIMEOUT(hc32BootLoader(glove.sim, 13)->syncsAnswered, 1, kWaitMs);
    // The others were never affected; the main board answers as before.
    QVERIFY(glove.select(0));
    glove.received.clear();
    glove.send(SimWire::commandFrame(1));
    QTRY_VERIFY_WITH_TIMEOUT(!glove.received.isEmpty(), kWaitMs);
}

namespace {

QByteArray selectFrame(int target)
{
    return SimWire::commandFrame(GloveSimulator::kPassthroughSelect, float(target));
}

QByteArray versionQuery()
{
    return SimWire::commandFrame(GloveSimulator::kVersionQuery);
}

// The bytes cut into pieces at the given places.
QByteArrayList cutAt(const QByteArray &bytes, const QList<int> &places)
{
    QByteArrayList pieces;
    int from = 0;
    for (int at : places) {
        pieces << bytes.mid(from, at - from);
        from = at;
    }
    pieces << bytes.mid(from);
    return pieces;
}

} // namespace

void TestGloveSimModules::eachFrameGoesToTheTargetOfItsMoment_data()
{
    // Each piece is one write, and the glove reads it before the next is
    // written: a piece is one read of the glove's.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QList<int>>("answeredBy"); // the board whose version answers each query, in order

    const QByteArray q = versionQuery();
    QTest::newRow("select and query in one read") << QByteArrayList{selectFrame(12) + q} << QList<int>{12};
    QTest::newRow("select cut mid-frame, query behind its end")
        << cutAt(selectFrame(13) + q, {17}) << QList<int>{13};
    QTest::newRow("select's last byte with the query") << cutAt(selectFrame(10) + q, {33}) << QList<int>{10};
    QTest::newRow("query cut, its first bytes with the select")
        << cutAt(selectFrame(14) + q, {34 + 5}) << QList<int>{14};
    QTest::newRow("select and query cut in three") << cutAt(selectFrame(15) + q, {20, 50}) << QList<int>{15};
    QList<int> everyByte;
    for (int at = 1; at < 68; ++at)
        everyByte << at;
    QTest::newRow("one byte a read") << cutAt(selectFrame(11) + q, everyByte) << QList<int>{11};
    QTest::newRow("four targets in one read")
        << QByteArrayList{q + selectFrame(11) + q + selectFrame(1) + q + selectFrame(15) + q + selectFrame(0) + q}
        << QList<int>{0, 11, 1, 15, 0};
    QTest::newRow("targets switched within reads cut anywhere")
        << cutAt(selectFrame(12) + q + selectFrame(13) + q + selectFrame(0) + q, {30, 40, 100, 130, 170})
        << QList<int>{12, 13, 0};
}

// The main board switches pass-through at the end of each select frame: the
// bytes behind it reach the new target, whether they came in the same read
// or a later one, and a select frame cut across reads switches at its end.
void TestGloveSimModules::eachFrameGoesToTheTargetOfItsMoment()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QList<int>, answeredBy);
    InProcessGlove glove;
    QVERIFY(glove.start());
    // Every board answers with a version of its own.
    for (int index = 0; index < SimModules::kCount; ++index)
        SimModules::setAppVersion(glove.sim, index, quint32(270000 + index));

    qsizetype written = 0;
    for (const QByteArray &piece : pieces) {
        glove.send(piece);
        written += piece.size();
        QTRY_COMPARE_WITH_TIMEOUT(glove.sim.record().receivedBytes().size(), written, kWaitMs);
    }
    // The glove read the pieces as they were written (without that, the
    // row would not test what it says).
    const QList<SimChunk> reads = glove.sim.record().receivedChunks();
    QCOMPARE(reads.size(), pieces.size());
    for (int i = 0; i < reads.size(); ++i)
        QCOMPARE(reads[i].bytes, pieces[i]);

    QTRY_COMPARE_WITH_TIMEOUT(gloveFramesIn(glove.received, GloveSimulator::kVersionReply).size(),
                              answeredBy.size(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs); // and nobody else answers
    const QList<GloveFrame> replies = gloveFramesIn(glove.received);
    QCOMPARE(replies.size(), answeredBy.size());
    for (int i = 0; i < replies.size(); ++i) {
        QVERIFY(replies[i].crcOk);
        QCOMPARE(replies[i].command, GloveSimulator::kVersionReply);
        QVERIFY2(replies[i].payload == glove.sim.board(answeredBy[i]).versionPayload,
                 qPrintable(QStringLiteral("answer %1: version %2 where board %3 has %4")
                                .arg(i)
                                .arg(SimWire::readLe32(replies[i].payload, 0))
                                .arg(answeredBy[i])
                                .arg(SimWire::readLe32(glove.sim.board(answeredBy[i]).versionPayload, 0))));
    }
    // The record keeps each query with the board it went to.
    const QList<SimWire::HostUnit> queries = glove.sim.record().commandFrames(GloveSimulator::kVersionQuery);
    QCOMPARE(queries.size(), answeredBy.size());
    for (int i = 0; i < queries.size(); ++i)
        QCOMPARE(queries[i].target, answeredBy[i]);
    QCOMPARE(glove.sim.passthroughTarget(), int(SimWire::readLeFloat(
                                                glove.sim.record().commandFrames(GloveSimulator::kPassthroughSelect)
                                                    .constLast()
                                                    .payload,
                                                0)));
}

void TestGloveSimModules::streamGoesOnThroughStops()
{
    for (const int ignored : {0, 1, -1}) {
        InProcessGlove glove;
        QVERIFY(glove.start());
        glove.sim.mainBoard().streamPeriodMs = 10;
        glove.sim.mainBoard().stopsIgnored = ignored;
        glove.sim.powerCycle();
        QTRY_VERIFY_WITH_TIMEOUT(streaming(glove.sim), kWaitMs);
        // Two stop sequences, each: the new-firmware line, the old one, the pause frame.
        for (int sequence = 1; sequence <= 2; ++sequence) {
            glove.received.clear();
            glove.send("AT+PC_STREAM=NO\r\n");
            glove.send("AT+SETNO\r\n");
            glove.send("AT+STREAM_MODE=0\r\n");
            glove.send(SimWire::commandFrame(3, 100.0f));
            QTRY_VERIFY_WITH_TIMEOUT(glove.received.count("\r\nOK\r\n") == 3, kWaitMs);
            const bool goesOn = ignored < 0 || sequence <= ignored;
            QTest::qWait(kQuietMs);
            QVERIFY2(streaming(glove.sim) == goesOn, qPrintable(QStringLiteral("%1/%2").arg(ignored).arg(sequence)));
            QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs);
            glove.received.clear();
            if (goesOn) {
                QTRY_VERIFY_WITH_TIMEOUT(!glove.received.isEmpty(), kWaitMs);
            } else {
                QTest::qWait(kQuietMs);
                QVERIFY(glove.received.isEmpty());
            }
        }
    }
}

void TestGloveSimModules::controlCommands()
{
    GloveSimulator sim;
    QList<GloveSimulator *> gloves{&sim};
    QCOMPARE(SimControl::apply(gloves, "module 2 off", nullptr), QByteArray("ok"));
    QVERIFY(!SimModules::isOnline(sim, 2));
    QCOMPARE(SimControl::apply(gloves, "module 2 on", nullptr), QByteArray("ok"));
    QVERIFY(SimModules::isOnline(sim, 2));
    QCOMPARE(SimControl::apply(gloves, "keep-streaming -1", nullptr), QByteArray("ok"));
    QCOMPARE(sim.mainBoard().stopsIgnored, -1);
    QVERIFY(SimControl::apply(gloves, "module 6 off", nullptr).startsWith("error"));
    QVERIFY(SimControl::apply(gloves, "module 2 maybe", nullptr).startsWith("error"));
    QVERIFY(SimControl::apply(gloves, "module 2", nullptr).startsWith("error"));
}

QTEST_GUILESS_MAIN(TestGloveSimModules)
#include "test_glove_sim_modules.moc"
