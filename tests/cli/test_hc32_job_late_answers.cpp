// The unattended HC32 upgrades through the built program against a line that
// answers GetSync late, twice or never, and a board that answers what awaits
// no answer or not (tests/upgrade/Hc32LineRows.h). Built twice: for the
// main board's job (--serial-upgrade) and for a module's (--finger-upgrade,
// the little finger: pass-through, handshake texts, compact packets). With
// every erase refused the job ends 2 with its failure line and no packet
// after a refused erase; sound, it ends 0 upgraded, with no more GetSyncs
// than the glove's record excuses.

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

} // namespace

class TestHc32JobLateAnswers : public QObject
{
    Q_OBJECT
private slots:
    void lineRows_data();
    void lineRows();
};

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

QTEST_GUILESS_MAIN(TestHc32JobLateAnswers)
#include "test_hc32_job_late_answers.moc"
