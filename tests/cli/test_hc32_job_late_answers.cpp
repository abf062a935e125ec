// The unattended HC32 upgrades through the built program against a line that
// answers GetSync late, twice or never, and a board that answers what awaits
// no answer or not (tests/upgrade/Hc32LineRows.h). Built twice: for the
// main board's job (--serial-upgrade) and for a module's (--finger-upgrade,
// the little finger: pass-through, handshake texts, compact packets). With
// every erase refused the job ends 2 with its failure line and no packet
// after a refused erase; sound, it ends 0 upgraded, with no more GetSyncs
// than the glove's record excuses.
//
// Built once more for each slice of the rows whose line loses a step's
// answers (VMX_HC32_LOST_ROWS, the keys of addHc32LostAnswerRows): the job
// ends 0 upgraded within its limit, the board's record shows the procedure's
// retry and nothing more, and by that record the job sent no step later than
// the procedure allows beyond 10 s a lost answer (hc32LossCostMs); a lost
// commit answer (the board committed and restarted) ends it 2, no later than
// the procedure's own waits end it.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"
#include "tests/common/TestSupport.h"
#include "tests/upgrade/Hc32LineRows.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

#if VMX_HC32_JOB_MODULE
constexpr int kBoard = GloveSimulator::kFirstModule + 4; // the little finger, the job's default target
const QString kSucceeded = QStringLiteral("[CLI] 指尖升级最终状态：指尖升级完成，版本：251777");
const QString kFailed = QStringLiteral("[CLI] 指尖升级最终状态：指尖升级失败，版本：");
#else
constexpr int kBoard = GloveSimulator::kMainBoard;
const QString kSucceeded = QStringLiteral("[CLI] serial upgrade final: success, version: 251777");
const QString kFailed = QStringLiteral("[CLI] serial upgrade final: failed, version: ");
#endif
constexpr int kJobBoundMs = 240000;

QStringList jobArguments(const QString &firmware, const QString &log)
{
#if VMX_HC32_JOB_MODULE
    return {QStringLiteral("--finger-upgrade"), firmware, QStringLiteral("--finger-log-file"), log};
#else
    return {QStringLiteral("--serial-upgrade"), firmware, QStringLiteral("--serial-log-file"), log};
#endif
}

// The worker's lines among the job's: "[SERIAL] line", or the module
// service's log lines "[FINGER] [hh:mm:ss.zzz] line".
QStringList workerLines(const QStringList &out)
{
    static const QRegularExpression serial(QStringLiteral("^\\[SERIAL\\] (.*)$"));
    static const QRegularExpression finger(QStringLiteral("^\\[FINGER\\] \\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] (.*)$"));
    QStringList lines;
    for (const QString &line : out) {
        const QRegularExpressionMatch match = (kBoard == GloveSimulator::kMainBoard ? serial : finger).match(line);
        if (match.hasMatch() && !match.captured(1).startsWith(QLatin1String("progress ")))
            lines << match.captured(1);
    }
    return lines;
}

constexpr int kImageBytes = 2560;
constexpr int kImagePackets = 3;
// Room for a busy machine beside what a row's job may cost.
constexpr qint64 kBusySlackMs = 3000;

} // namespace

class TestHc32JobLateAnswers : public QObject
{
    Q_OBJECT
private slots:
#ifdef VMX_HC32_LOST_ROWS
    void lostAnswers_data();
    void lostAnswers();
#else
    void lineRows_data();
    void lineRows();
#endif

private:
    struct Job
    {
        TestSupport::ProcessResult result;
        QStringList out;
        QString log;
        qint64 elapsedMs = 0;
        qint64 endedUs = 0; // SimClock
    };
    // Runs the job against the bench's glove with a package of kImageBytes.
    static Job runJob(SerialUpgradeBench &bench);
};

TestHc32JobLateAnswers::Job TestHc32JobLateAnswers::runJob(SerialUpgradeBench &bench)
{
    Job job;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.makePackage(QStringLiteral("hc32.firmware"), kImageBytes, &package))
        return job;
    job.log = bench.filePath(QStringLiteral("job.log"));
    QElapsedTimer clock;
    clock.start();
    job.result = TestSupport::runProcess(TestSupport::velmarixExecutable(),
                                         jobArguments(package.absoluteFilePath, job.log), kJobBoundMs,
                                         bench.filePath(QString()), QProcessEnvironment::systemEnvironment());
    job.elapsedMs = clock.elapsed();
    job.endedUs = SimClock::nowUs();
    job.out = TestSupport::outputLines(job.result);
    qInfo("the job took %lld ms", job.elapsedMs);
    return job;
}

#ifdef VMX_HC32_LOST_ROWS

void TestHc32JobLateAnswers::lostAnswers_data()
{
    addHc32LostAnswerRows(QStringLiteral(VMX_HC32_LOST_ROWS));
}

void TestHc32JobLateAnswers::lostAnswers()
{
    QFETCH(Hc32LineCase, lineCase);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    applyHc32LineCase(bench.glove(), kBoard, lineCase);
    const Job job = runJob(bench);
    const QString dump = job.out.join(QLatin1Char('\n'));
    QString why;
    QVERIFY2(programKeptItsOutput(bench.glove(), &why), qPrintable(why));
    QVERIFY2(hc32LostRecordAsExpected(bench.glove(), kBoard, lineCase, kImagePackets, &why),
             qPrintable(why + QLatin1Char('\n') + dump));
    if (lineCase.lost & Hc32LineCase::CommitLost) {
        // It fails as the procedure's own waits end it, within the job's limit.
        QVERIFY2(TestSupport::jobEndedAs(job.result, 2, job.log), qPrintable(dump));
        QCOMPARE(job.out.last(), kFailed);
        const qint64 endByUs = hc32CommitLostEndByUs(bench.glove(), kBoard);
        QVERIFY2(job.endedUs <= endByUs + kBusySlackMs * 1000,
                 qPrintable(QStringLiteral("the job ended %1 ms after the procedure's waits would have ended it\n%2")
                                .arg((job.endedUs - endByUs) / 1000)
                                .arg(dump)));
        return;
    }
    QVERIFY2(TestSupport::jobEndedAs(job.result, 0, job.log), qPrintable(dump));
    QCOMPARE(job.out.last(), kSucceeded);
    const QStringList lines = workerLines(job.out);
    const qint64 fromUs = job.endedUs - job.elapsedMs * 1000;
    const QList<qint64> linesUs(lines.size(), fromUs);
    QVERIFY2(syncRetriesExcused(lines, linesUs, LineTimes::Relayed, fromUs, bench.glove(), &why), qPrintable(why));
    // What the losses cost beside the procedure's own retries, by the board's record.
    QString gaps;
    const qint64 costMs = hc32LossCostMs(bench.glove(), kBoard, lineCase, &gaps);
    const qint64 allowedMs = qPopulationCount(quint32(lineCase.lost)) * kLostAnswerExtraMs + kBusySlackMs;
    qInfo("beyond the procedure's retries: %lld ms (%s)", costMs, qPrintable(gaps));
    QVERIFY2(costMs >= 0 && costMs <= allowedMs,
             qPrintable(QStringLiteral("the losses cost %1 ms beyond the procedure's retries (at most %2 ms): %3\n%4")
                            .arg(costMs)
                            .arg(allowedMs)
                            .arg(gaps, dump)));
}

#else

void TestHc32JobLateAnswers::lineRows_data()
{
    addHc32LineRows(kBoard);
}

void TestHc32JobLateAnswers::lineRows()
{
    QFETCH(Hc32LineCase, lineCase);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("hc32.firmware"), 2560, &package));
    applyHc32LineCase(bench.glove(), kBoard, lineCase);

    const QString log = bench.filePath(QStringLiteral("job.log"));
    const qint64 fromUs = SimClock::nowUs();
    QElapsedTimer clock;
    clock.start();
    const auto result = TestSupport::runProcess(TestSupport::velmarixExecutable(),
                                                jobArguments(package.absoluteFilePath, log), kJobBoundMs,
                                                bench.filePath(QString()), QProcessEnvironment::systemEnvironment());
    qInfo("the job took %lld ms", clock.elapsed());
    const QStringList out = TestSupport::outputLines(result);
    const QString dump = out.join(QLatin1Char('\n'));
    QVERIFY2(TestSupport::jobEndedAs(result, lineCase.eraseRefused ? 2 : 0, log), qPrintable(dump));
    QCOMPARE(out.last(), lineCase.eraseRefused ? kFailed : kSucceeded);
    QString why;
    QVERIFY2(programKeptItsOutput(bench.glove(), &why), qPrintable(why));
    QVERIFY2(hc32RecordAsExpected(bench.glove(), kBoard, lineCase, &why), qPrintable(why + QLatin1Char('\n') + dump));
    const QStringList lines = workerLines(out);
    if (lineCase.eraseRefused) {
        QCOMPARE(lines.count(QStringLiteral("Erase failed, prepare retry")), 3);
        return;
    }
    QCOMPARE(lines.count(QStringLiteral("Erase failed, prepare retry")), 0);
    // The lines came relayed, without the times they were said at.
    const QList<qint64> linesUs(lines.size(), fromUs);
    QVERIFY2(syncRetriesExcused(lines, linesUs, LineTimes::Relayed, fromUs, bench.glove(), &why), qPrintable(why));
}

#endif

QTEST_GUILESS_MAIN(TestHc32JobLateAnswers)
#include "test_hc32_job_late_answers.moc"
