// The main board's upgrade worker against a line that answers GetSync late,
// twice or never, and a board that answers what awaits no answer or not
// (Hc32LineRows.h): with every erase refused the run fails with no packet
// after a refused erase; sound, it ends upgraded with no more GetSyncs than
// the glove's record excuses. A slow erase: nothing it must precede goes
// before its answer. Each row runs the protocol's real waits, hence "slow".
//
// Built once more for each slice of the rows whose line loses a step's
// answers (VMX_HC32_LOST_ROWS, the keys of addHc32LostAnswerRows): the run
// ends upgraded, the board's record shows the procedure's retry and nothing
// more, and by that record the program sent no step later than the procedure
// allows beyond 10 s a lost answer (hc32LossCostMs: a lost step's retry, and
// nothing after it waiting for the lost one); a lost commit answer (the board
// committed and restarted) fails the run no later than the procedure's own
// waits end it.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "tests/upgrade/Hc32LineRows.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QtTest>

namespace {

constexpr int kImageBytes = 2560;
constexpr int kImagePackets = 3;
// Room for a busy machine beside what a row's run may cost.
constexpr qint64 kBusySlackMs = 3000;

} // namespace

class TestSerialUpgradeLateAnswers : public QObject
{
    Q_OBJECT
private slots:
#ifdef VMX_HC32_LOST_ROWS
    void lostAnswers_data();
    void lostAnswers();
#else
    void lineRows_data();
    void lineRows();
    void slowErase_data();
    void slowErase();
    void earlierAttemptsCrcAnswerIsNotThisAttempts();
    void eraseRefusedOnceThenAccepted();
#endif

private:
    void runRow(const Hc32LineCase &lineCase);
};

void TestSerialUpgradeLateAnswers::runRow(const Hc32LineCase &lineCase)
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    applyHc32LineCase(bench.glove(), GloveSimulator::kMainBoard, lineCase);

    const WorkerRun run = runWorker(bench.config(package), 240000);
    qInfo("the run took %lld ms", run.elapsedMs);
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QCOMPARE(run.finishedCount, 1);
    QString why;
    QVERIFY2(hc32RecordAsExpected(bench.glove(), GloveSimulator::kMainBoard, lineCase, &why),
             qPrintable(why + QLatin1Char('\n') + run.timedDump()));
    if (lineCase.eraseRefused) {
        QVERIFY2(!run.success, qPrintable(run.timedDump()));
        QCOMPARE(run.count(QStringLiteral("Erase failed, prepare retry")), 3);
        QVERIFY(!run.hasPrefix(QStringLiteral("Uploading firmware")));
        QCOMPARE(run.statuses.last(), QStringLiteral("Exit HC32 passthrough mode"));
        return;
    }
    QVERIFY2(run.success, qPrintable(run.timedDump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("Serial upgrade completed"));
    QCOMPARE(run.count(QStringLiteral("Erase failed, prepare retry")), 0);
    QVERIFY2(syncRetriesExcused(run.statuses, run.statusesUs(), LineTimes::AsSaid, run.startedUs, bench.glove(), &why),
             qPrintable(why));
    QVERIFY2(syncDecidedByGetSync(bench.glove(), GloveSimulator::kMainBoard, run.statuses, run.statusesUs(), &why),
             qPrintable(why + QLatin1Char('\n') + run.timedDump()));
}

#ifdef VMX_HC32_LOST_ROWS

void TestSerialUpgradeLateAnswers::lostAnswers_data()
{
    addHc32LostAnswerRows(QStringLiteral(VMX_HC32_LOST_ROWS));
}

void TestSerialUpgradeLateAnswers::lostAnswers()
{
    QFETCH(Hc32LineCase, lineCase);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), kImageBytes, &package));
    applyHc32LineCase(bench.glove(), GloveSimulator::kMainBoard, lineCase);

    const WorkerRun run = runWorker(bench.config(package), 240000);
    qInfo("the run took %lld ms", run.elapsedMs);
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QCOMPARE(run.finishedCount, 1);
    QString why;
    QVERIFY2(hc32LostRecordAsExpected(bench.glove(), GloveSimulator::kMainBoard, lineCase, kImagePackets, &why),
             qPrintable(why + QLatin1Char('\n') + run.timedDump()));
    if (lineCase.lost & Hc32LineCase::CommitLost) {
        QVERIFY2(!run.success, qPrintable(run.timedDump()));
        QVERIFY(run.has(QStringLiteral("APP flash commit failed")));
        const qint64 endedUs = run.startedUs + run.elapsedMs * 1000;
        const qint64 endByUs = hc32CommitLostEndByUs(bench.glove(), GloveSimulator::kMainBoard);
        QVERIFY2(endedUs <= endByUs + kBusySlackMs * 1000,
                 qPrintable(QStringLiteral("the run ended %1 ms after the procedure's waits would have ended it\n%2")
                                .arg((endedUs - endByUs) / 1000)
                                .arg(run.timedDump())));
        return;
    }
    QVERIFY2(run.success, qPrintable(run.timedDump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("Serial upgrade completed"));
    QVERIFY2(syncRetriesExcused(run.statuses, run.statusesUs(), LineTimes::AsSaid, run.startedUs, bench.glove(), &why),
             qPrintable(why));
    // What the losses cost beside the procedure's own retries, by the board's record.
    QString gaps;
    const qint64 costMs = hc32LossCostMs(bench.glove(), GloveSimulator::kMainBoard, lineCase, &gaps);
    const qint64 allowedMs = qPopulationCount(quint32(lineCase.lost)) * kLostAnswerExtraMs + kBusySlackMs;
    qInfo("beyond the procedure's retries: %lld ms (%s)", costMs, qPrintable(gaps));
    QVERIFY2(costMs >= 0 && costMs <= allowedMs,
             qPrintable(QStringLiteral("the losses cost %1 ms beyond the procedure's retries (at most %2 ms): %3\n%4")
                            .arg(costMs)
                            .arg(allowedMs)
                            .arg(gaps, run.timedDump())));
}

#else

void TestSerialUpgradeLateAnswers::lineRows_data()
{
    addHc32LineRows(GloveSimulator::kMainBoard);
}

void TestSerialUpgradeLateAnswers::lineRows()
{
    QFETCH(Hc32LineCase, lineCase);
    runRow(lineCase);
}

void TestSerialUpgradeLateAnswers::slowErase_data()
{
    addHc32SlowEraseRows(GloveSimulator::kMainBoard);
}

void TestSerialUpgradeLateAnswers::slowErase()
{
    QFETCH(Hc32LineCase, lineCase);
    runRow(lineCase);
}

// The first attempt's CRC answers come 5 s late (past its 2 s wait, within
// three times it), right for the image; the attempts after it are answered
// wrong, 1.5 s late. The first attempt's late answers reach the worker
// while the second waits for its own: they are no answer of it, and no
// commit follows.
void TestSerialUpgradeLateAnswers::earlierAttemptsCrcAnswerIsNotThisAttempts()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    bench.glove().call([](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(41, SimLineRule::Action::Hold, 1, 10, GloveSimulator::kMainBoard)
                              .holding(5000)});
    });
    int verifying = 0;
    const WorkerRun run = runWorker(bench.config(package), 240000, [&](SerialUpgradeWorker &, const QString &line) {
        if (line == QLatin1String("Verifying firmware CRC") && ++verifying == 2)
            bench.glove().call([](GloveSimulator &sim) {
                hc32BootLoader(sim, GloveSimulator::kMainBoard)->switches.crcAnswer =
                    Hc32BootLoaderSwitches::CrcAnswer::Wrong;
                sim.faults().replyDelayMs = 1500;
            });
    });
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(!run.success, qPrintable(run.timedDump()));
    QCOMPARE(run.count(QStringLiteral("CRC verify failed")), 3);
    QVERIFY(!run.hasPrefix(QStringLiteral("CRC passed")));
    QCOMPARE(bench.glove().record().commandFrames(48).size(), 0);
    // The first attempt's answers did reach the worker during the second's wait.
    const QList<SimLineRequest> queries = bench.glove().record().lineRequests();
    QCOMPARE(queries.size(), 30);
    const int second = run.indexOf(QStringLiteral("Verifying firmware CRC"), run.indexOf(QStringLiteral("CRC verify failed")));
    QVERIFY(second > 0);
    const qint64 secondUs = run.statusUs(second);
    QVERIFY2(queries.first().answersUs.value(0) > secondUs - 1000 * 1000,
             qPrintable(QStringLiteral("the first attempt's answer left %1 ms before the second attempt's CRC line")
                            .arg((secondUs - queries.first().answersUs.value(0)) / 1000)));
}

// The first erase refused, the second accepted: the refused one's answer is
// no longer awaited once its repeat could have come, so the commit of the
// second attempt goes out as soon as the upload is verified.
void TestSerialUpgradeLateAnswers::eraseRefusedOnceThenAccepted()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    Hc32LineCase lineCase;
    lineCase.eraseRefused = true;
    applyHc32LineCase(bench.glove(), GloveSimulator::kMainBoard, lineCase);
    const WorkerRun run = runWorker(bench.config(package), 240000, [&](SerialUpgradeWorker &, const QString &line) {
        if (line == QLatin1String("Erase failed, prepare retry"))
            bench.glove().call([](GloveSimulator &sim) {
                hc32BootLoader(sim, GloveSimulator::kMainBoard)->switches.eraseResult = 16;
            });
    });
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QVERIFY2(run.success, qPrintable(run.timedDump()));
    QCOMPARE(run.count(QStringLiteral("Erase failed, prepare retry")), 1);
    const int uploaded = run.indexOf(QStringLiteral("Verifying firmware CRC"));
    const int committing = run.indexOf(QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash"));
    QVERIFY2(uploaded > 0 && committing > uploaded, qPrintable(run.timedDump()));
    // The CRC is answered at once; nothing else is awaited before the commit.
    QVERIFY2(run.statusTimesMs.at(committing) - run.statusTimesMs.at(uploaded) < 5000, qPrintable(run.timedDump()));
    QCOMPARE(bench.glove().record().commandFrames(35).size(), 2);
    QCOMPARE(bench.glove().record().commandFrames(48).size(), 1);
}

#endif

QTEST_GUILESS_MAIN(TestSerialUpgradeLateAnswers)
#include "test_serial_upgrade_late_answers.moc"
