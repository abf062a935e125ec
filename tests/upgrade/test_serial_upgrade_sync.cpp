// How the boot-loader synchronisation fails or recovers, against the
// simulated glove: a device that never sends a byte (standby after round 8,
// no round limit), one that answers garbage (gives up after round 8), and a
// cable pulled and plugged in again during the sync. Each row runs the
// boot-loader protocol's real waits (about 5 s a round), hence the "slow" label.

#include "sim/glove/Hc32BootLoader.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/LateAnswers.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QTimer>
#include <QtTest>

namespace {

enum class Scenario { Silent, Garbage, UnplugReplug };

const QString kStandby =
    QStringLiteral("设备完全无回应，转入守候模式：请重新插拔 USB 供电，插上瞬间将自动重新同步（按停止可退出）");
const QString kNotReady = QStringLiteral("BootLoader sync not ready; keep current serial port and baud, then retry");
const QString kGarbageSample = QStringLiteral("[E7 19 00 5A C3 20 62 6F 6F 74 3F 20 81 7E]");

} // namespace

Q_DECLARE_METATYPE(Scenario)

class TestSerialUpgradeSync : public QObject
{
    Q_OBJECT
private slots:
    void synchronisation_data();
    void synchronisation();
};

void TestSerialUpgradeSync::synchronisation_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<QStringList>("linesInOrder");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<int>("enterFrames");
    QTest::addColumn<bool>("success");

    QTest::newRow("device never sends a byte")
        << Scenario::Silent
        << QStringList{QStringLiteral("BootLoader sync round 1: try GetSync up to 5 times"),
                       QStringLiteral("GetSync has no OK ACK: round 1, attempt 1/5, read sample []"),
                       QStringLiteral("GetSync has no OK ACK: round 8, attempt 5/5, read sample []"), kStandby,
                       QStringLiteral("BootLoader sync round 9: send enter command 3 times at selected baud 921600"),
                       kNotReady}
        << QStringLiteral("Serial upgrade cancelled") << 27 << false;
    QTest::newRow("garbage, never OK")
        << Scenario::Garbage
        << QStringList{QStringLiteral("BootLoader sync round 1: try GetSync up to 5 times"),
                       QStringLiteral("GetSync has no OK ACK: round 8, attempt 5/5, read sample ") + kGarbageSample}
        << QStringLiteral("BootLoader sync failed") << 24 << false;
    QTest::newRow("unplugged and plugged in during sync")
        << Scenario::UnplugReplug
        << QStringList{QStringLiteral("BootLoader sync round 1: try GetSync up to 5 times"),
                       QStringLiteral("串口已断开，等待重新插拔 USB（插上后自动重新同步）"),
                       QStringLiteral("串口已打开：COM5，波特率 921600（USB reconnect）"),
                       QStringLiteral("串口已恢复，立即重新同步 BootLoader"),
                       QStringLiteral("BootLoader sync round 2: send enter command 3 times at selected baud 921600"),
                       QStringLiteral("BootLoader sync succeeded"), QStringLiteral("APP version detected: 251777")}
        << QStringLiteral("Serial upgrade completed") << 6 << true;
}

void TestSerialUpgradeSync::synchronisation()
{
    QFETCH(Scenario, scenario);
    QFETCH(QStringList, linesInOrder);
    QFETCH(QString, lastLine);
    QFETCH(int, enterFrames);
    QFETCH(bool, success);

    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 1024, &package));
    bench.glove().call([scenario](GloveSimulator &sim) {
        Hc32BootLoaderBoard *board = hc32BootLoader(sim, 0);
        if (scenario == Scenario::Silent)
            sim.faults().silent = true;
        else if (scenario == Scenario::Garbage)
            board->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::Garbage;
        else
            board->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::None;
    });

    bool standbySeen = false;
    bool unplugged = false;
    const WorkerRun run = runWorker(bench.config(package), 120000,
                                    [&](SerialUpgradeWorker &worker, const QString &status) {
        if (status == kStandby)
            standbySeen = true;
        else if (standbySeen && status == kNotReady)
            worker.cancel(); // one round in standby is enough to see it
        if (scenario == Scenario::UnplugReplug && !unplugged
            && status == QStringLiteral("BootLoader sync round 1: try GetSync up to 5 times")) {
            unplugged = true;
            bench.glove().call([](GloveSimulator &sim) {
                sim.unplug();
                // Away for longer than one GetSync wait, so the worker sees it gone.
                QTimer::singleShot(2500, &sim, [&sim] {
                    hc32BootLoader(sim, 0)->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::Ok;
                    sim.replug();
                });
            });
        }
    });

    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.success, success);
    QVERIFY2(run.inOrder(linesInOrder), qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), lastLine);
    QCOMPARE(bench.glove().record().commandFrames(35003).size(), enterFrames);

    // In standby the per-try lines are left out.
    const int standbyAt = scenario == Scenario::Silent ? run.indexOf(kStandby)
                          : scenario == Scenario::UnplugReplug
                              ? run.indexOf(QStringLiteral("串口已断开，等待重新插拔 USB（插上后自动重新同步）"))
                              : -1;
    if (standbyAt >= 0) {
        for (const QString &line : run.statuses.mid(standbyAt)) {
            QVERIFY2(!line.startsWith(QStringLiteral("GetSync has no OK ACK")), qPrintable(line));
            QVERIFY2(!line.contains(QStringLiteral("try GetSync")), qPrintable(line));
        }
    }
    // Outside standby the sync gives up after round 8.
    if (scenario == Scenario::Garbage) {
        QCOMPARE(run.count(kStandby), 0);
        QVERIFY(!run.statuses.join(QLatin1Char('\n')).contains(QStringLiteral("round 9")));
        // Each of the 40 GetSyncs read the garbage, but one whose wait no
        // garbage of the glove met (it came only after the wait, or never:
        // read in one with the round's first enter frame, the GetSync
        // reached the application before the boot-loader ran, as the first
        // bytes after the enter command reach a board slow to start it).
        const QList<TakenRound> rounds = takenRounds(bench.glove().record().units());
        const QList<qint64> garbageUs =
            gloveTextSentUs(bench.glove().record().sentChunks(), QByteArray::fromHex("E719005AC3"));
        int tries = 0;
        int round = -1;
        int attempt = 0;
        for (int i = 0; i < run.statuses.size(); ++i) {
            const QString &line = run.statuses.at(i);
            if (line.contains(QStringLiteral(": send enter command "))) {
                ++round;
                attempt = 0;
            }
            if (!line.startsWith(QStringLiteral("GetSync has no OK ACK")))
                continue;
            ++tries;
            ++attempt;
            if (line.endsWith(kGarbageSample))
                continue;
            QVERIFY2(line.endsWith(QStringLiteral("read sample []")) && round >= 0 && round < rounds.size()
                         && attempt <= rounds.at(round).getSyncsUs.size(),
                     qPrintable(line));
            // The worker said the line before it on its own thread, before
            // the GetSync went out.
            const TakenRound &took = rounds.at(round);
            const AnswerWait wait{run.statusUs(i - 1), 1000 * 1000, took.getSyncsUs.first()};
            QString why;
            QVERIFY2(gloveExcusesTheStep(wait, garbageUs, bench.glove(), run.startedUs, line, &why),
                     qPrintable(why + QLatin1Char('\n') + run.timedDump()));
            const qint64 answerUs = firstAnswerSince(took.getSyncsUs.at(attempt - 1), garbageUs);
            const qint64 nextRoundUs = round + 1 < rounds.size() ? rounds.at(round + 1).firstEnterUs : -1;
            if (answerUs < 0 || (nextRoundUs >= 0 && answerUs >= nextRoundUs))
                QVERIFY2(took.appTookGetSync(attempt - 1),
                         qPrintable(line + QStringLiteral(": no garbage ever came, though the GetSync reached the "
                                                          "boot-loader; ")
                                    + answerWaitText(wait, garbageUs, bench.glove(), run.startedUs)));
        }
        QCOMPARE(tries, 40);
    }
}

QTEST_GUILESS_MAIN(TestSerialUpgradeSync)
#include "test_serial_upgrade_sync.moc"
