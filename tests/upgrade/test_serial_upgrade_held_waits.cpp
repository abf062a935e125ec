// The serial upgrade worker's own thread held past a wait for an answer while
// the answer waits in the port, as a busy machine holds it: the worker reads
// what reached the port by the end of its wait before it gives the step up,
// so the step is neither given up, sent again nor failed. Two waits: the OK
// to a GetSync (the reply wait of every boot-loader step) and the version
// read after the restart. The worker runs on this thread against the
// simulated glove over a real pseudo-terminal; a helper thread holds it there
// and has the glove answer while it is held.

#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimRole.h"
#include "sim/glove/SimWire.h"
#include "tests/common/ThreadHold.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using SimWire::HostUnit;

namespace {

constexpr quint16 kGetSync = 33;
constexpr quint16 kAckReply = 100;
const QByteArray kSyncOk = SimWire::le32(16) + SimWire::le32(0); // reply 100's result and word

// The worker's waits: for a GetSync's OK, and for the version after the restart.
constexpr qint64 kSyncWaitUs = 1000 * 1000;
constexpr qint64 kVersionWaitUs = 30000 * 1000;
// The version wait is held from this long before its end (the read begins
// after its line, so its end comes no sooner) ...
constexpr qint64 kHoldBeforeEndUs = 3000 * 1000;
// ... and each hold lasts this long past the wait's end.
constexpr qint64 kHoldPastEndUs = 300 * 1000;
// The most the answer may take to reach the port once the glove sent it.
constexpr int kReachMs = 10000;

// The main board's application leaves the version query unanswered while on.
class VersionQueriesUnanswered : public SimFeature
{
public:
    bool on = true;
    bool onFrame(SimRole &, const HostUnit &unit) override
    {
        return on && unit.isCommand(GloveSimulator::kVersionQuery);
    }
};

enum class Wait { SyncOk, Version };

void sleepUntil(qint64 us)
{
    const qint64 left = us - SimClock::nowUs();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(left));
}

} // namespace

Q_DECLARE_METATYPE(Wait)

class TestSerialUpgradeHeldWaits : public QObject
{
    Q_OBJECT
private slots:
    void heldPastAWaitWithTheAnswerInThePort_data();
    void heldPastAWaitWithTheAnswerInThePort();
};

void TestSerialUpgradeHeldWaits::heldPastAWaitWithTheAnswerInThePort_data()
{
    QTest::addColumn<Wait>("wait");
    QTest::newRow("the OK to a GetSync") << Wait::SyncOk;
    QTest::newRow("the version after the restart") << Wait::Version;
}

void TestSerialUpgradeHeldWaits::heldPastAWaitWithTheAnswerInThePort()
{
    QFETCH(Wait, wait);
    const bool sync = wait == Wait::SyncOk;
    SerialUpgradeBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    GloveSimThread &glove = bench.glove();
    // The glove answers the awaited step only when the helper has it answer.
    auto unanswered = std::make_shared<VersionQueriesUnanswered>();
    glove.call([&](GloveSimulator &sim) {
        if (sync)
            hc32BootLoader(sim, GloveSimulator::kMainBoard)->switches.syncAnswer =
                Hc32BootLoaderSwitches::SyncAnswer::None;
        else
            sim.addFeature(GloveSimulator::kMainBoard, unanswered);
    });

    // From the worker's lines, as they come on this thread.
    std::atomic<qint64> awaitedLineUs{0}; // the line before the awaited step
    std::atomic<int> givenUp{0};          // waits given up: GetSyncs unanswered, version reads timed out
    std::atomic<bool> runEnded{false};

    ThreadHold hold; // this thread runs the worker
    QString helperFailure;
    int givenUpBeforeHold = -1;
    qint64 waitEndUs = 0; // the held wait ends no later than this
    qint64 answerSentUs = 0;
    qint64 releasedUs = 0;
    std::thread helper([&] {
        while (awaitedLineUs.load() == 0 && !runEnded.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (runEnded.load()) {
            helperFailure = QStringLiteral("the run ended before the awaited step");
            return;
        }
        qint64 firstQueryUs = 0;
        if (!sync) {
            // Shortly before the read's time is up. Its time runs from before
            // its first query, which the glove received.
            sleepUntil(awaitedLineUs.load() + kVersionWaitUs - kHoldBeforeEndUs);
            for (const HostUnit &unit : glove.record().units()) {
                if (unit.isCommand(GloveSimulator::kVersionQuery) && unit.firstUs >= awaitedLineUs.load()) {
                    firstQueryUs = unit.firstUs;
                    break;
                }
            }
            if (firstQueryUs == 0) {
                helperFailure = QStringLiteral("no version query went out");
                return;
            }
        }
        QString why;
        if (!hold.holdInReadWait(10000, &why)) {
            helperFailure = QStringLiteral("the worker's thread was not held: %1").arg(why);
            return;
        }
        // The worker's lines stand still while it is held.
        givenUpBeforeHold = givenUp.load();
        waitEndUs = sync ? hold.seenWaitingUs() + kSyncWaitUs : firstQueryUs + kVersionWaitUs;
        glove.call([&](GloveSimulator &sim) {
            if (sync) {
                hc32BootLoader(sim, GloveSimulator::kMainBoard)->switches.syncAnswer =
                    Hc32BootLoaderSwitches::SyncAnswer::Ok;
                sim.sendReplyFrame(kAckReply, kSyncOk);
            } else {
                unanswered->on = false;
                sim.sendReplyFrame(GloveSimulator::kVersionReply, sim.board(GloveSimulator::kMainBoard).versionPayload);
            }
        });
        answerSentUs = SimClock::nowUs();
        const qint64 reachedByUs = answerSentUs + qint64(kReachMs) * 1000;
        while (!hold.readable() && SimClock::nowUs() < reachedByUs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!hold.readable())
            helperFailure = QStringLiteral("the answer did not reach the port within %1 ms").arg(kReachMs);
        sleepUntil(waitEndUs + kHoldPastEndUs);
        releasedUs = SimClock::nowUs();
        hold.release();
    });

    const WorkerRun run = runWorker(bench.config(package), sync ? 60000 : 120000,
                                    [&](SerialUpgradeWorker &worker, const QString &status) {
        if (sync) {
            if (awaitedLineUs.load() == 0 && status.startsWith(QStringLiteral("BootLoader sync round"))
                && status.contains(QStringLiteral("try GetSync")))
                awaitedLineUs.store(SimClock::nowUs());
            if (status.startsWith(QStringLiteral("GetSync has no OK ACK")))
                ++givenUp;
            // What follows the synchronisation is not this test's.
            if (status == QStringLiteral("BootLoader sync succeeded"))
                worker.cancel();
        } else {
            if (awaitedLineUs.load() == 0 && status == QStringLiteral("Waiting for APP version after reboot"))
                awaitedLineUs.store(SimClock::nowUs());
            if (status.startsWith(QStringLiteral("APP version query timeout")))
                ++givenUp;
        }
    });
    runEnded.store(true);
    hold.release();
    helper.join();

    const qint64 fromUs = awaitedLineUs.load();
    const QString seen =
        QStringLiteral("held from %1 ms to %2 ms after the awaited step's line; the wait ended by %3 ms; the glove "
                       "answered at %4 ms\n%5")
            .arg((hold.heldFromUs() - fromUs) / 1000)
            .arg((releasedUs - fromUs) / 1000)
            .arg((waitEndUs - fromUs) / 1000)
            .arg((answerSentUs - fromUs) / 1000)
            .arg(run.timedDump());
    QVERIFY2(helperFailure.isEmpty(), qPrintable(helperFailure + QLatin1Char('\n') + seen));
    QVERIFY2(!run.timedOut, qPrintable(seen));
    // The hold lasted past the wait's end, with the answer in the port.
    QVERIFY2(releasedUs >= waitEndUs + kHoldPastEndUs, qPrintable(seen));
    if (sync) {
        // The awaited GetSync took its OK: none given up once held, none sent after it.
        QVERIFY2(givenUp.load() == givenUpBeforeHold, qPrintable(seen));
        QVERIFY2(run.has(QStringLiteral("BootLoader sync succeeded")), qPrintable(seen));
        QCOMPARE(int(glove.record().commandFrames(kGetSync).size()), givenUpBeforeHold + 1);
    } else {
        // Held before the read's time was up (it began after its line) ...
        QVERIFY2(givenUpBeforeHold == 0 && hold.heldFromUs() < fromUs + kVersionWaitUs, qPrintable(seen));
        // ... the read took the version, with no second session.
        QVERIFY2(givenUp.load() == 0, qPrintable(seen));
        QVERIFY2(!run.hasPrefix(QStringLiteral("Retry APP version query")), qPrintable(seen));
        QCOMPARE(run.versions, QStringList{QString::number(SerialUpgradeBench::kVersionAfterCommit)});
        QVERIFY2(run.success, qPrintable(seen));
    }
}

QTEST_GUILESS_MAIN(TestSerialUpgradeHeldWaits)
#include "test_serial_upgrade_held_waits.moc"
