// The glove simulator's modules behind pass-through (online or missing, with
// their versions, in either role) and its main board that streams on
// through stop requests, on the test's own event loop.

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
            glove.received.clear();
            QTest::qWait(kQuietMs);
            QVERIFY(glove.received.isEmpty() != goesOn);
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
