// The main board's upgrade worker against a line that answers GetSync late,
// twice or never, and a board that answers what awaits no answer or not
// (Hc32LineRows.h): with every erase refused the run fails with no packet
// after a refused erase; sound, it ends upgraded with no more GetSyncs than
// the glove's record excuses. A slow erase: nothing it must precede goes
// before its answer. Each row runs the protocol's real waits, hence "slow".

#include "sim/glove/GloveSimulator.h"
#include "tests/upgrade/Hc32LineRows.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QtTest>

class TestSerialUpgradeLateAnswers : public QObject
{
    Q_OBJECT
private slots:
    void lineRows_data();
    void lineRows();
    void slowErase_data();
    void slowErase();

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

QTEST_GUILESS_MAIN(TestSerialUpgradeLateAnswers)
#include "test_serial_upgrade_late_answers.moc"
