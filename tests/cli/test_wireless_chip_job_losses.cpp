// The unattended wireless-chip upgrade through the built program when the
// chip's answers to chosen boot-loader steps are lost (the chip takes each
// request and does it; its answer never comes): one erase answer, then the
// erase's and the CRC query's answer, one in each of two attempts. The job
// ends 0 within its own time limit (no "--bluetooth-nrf-timeout-ms": the
// default 180 s); the chip's record shows the procedure's retry of each lost
// step and nothing more, each retry no later than 10 s past the lost
// request's wait and what the new attempt prescribes before it.
//
// Each build runs one row (VMX_JOB_LOSSES: "erase" or "erase+crc"), so that
// the two, which mostly wait, run side by side.

#include "tests/cli/GloveJobBench.h"
#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimLine.h"
#include "tests/common/GloveHolds.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>


namespace {

using Action = SimLineRule::Action;

constexpr int kImageBytes = 20000;
constexpr int kJobBoundMs = 240000; // the test's own bound; the job's limit is its default 180 s
constexpr int kLatestPastWaitMs = 10000;
// What the new attempt prescribes before it reaches the step again, once the
// lost request can no longer draw its answer (the sync loop, the drains
// before the size query and the erase; for the CRC also the burn), and what
// a busy machine adds.
constexpr qint64 kAfterReachUs = 4000 * 1000;
constexpr qint64 kSlackUs = 3000 * 1000;
// An attempt set back by a size query answered too late: the query's wait
// and a new attempt's path up to the step.
constexpr qint64 kSizeRetryUs = 8000 * 1000;

struct Loss
{
    int command;
    int waitMs;
    int attempt; // the attempt whose request loses its answer (the first of its kind)
};

// The boot-loader requests of one command the chip took, in order.
QList<NrfBootFrame> taken(GloveSimThread &glove, int command)
{
    QList<NrfBootFrame> frames;
    NrfBench::chip(glove, [&](NrfChipBoard &chip) {
        for (const NrfBootFrame &frame : chip.bootFrames) {
            if (frame.command == command)
                frames << frame;
        }
    });
    return frames;
}

} // namespace

class TestWirelessChipJobLosses : public QObject
{
    Q_OBJECT
private slots:
    void lostAnswersCostTheRetry();

private:
    void runJob(const QList<Loss> &losses);
};

void TestWirelessChipJobLosses::lostAnswersCostTheRetry()
{
    const QString row = QStringLiteral(VMX_JOB_LOSSES);
    QList<Loss> losses{{35, 45000, 1}};
    if (row == QStringLiteral("erase+crc"))
        losses << Loss{41, 5000, 2};
    runJob(losses);
}

void TestWirelessChipJobLosses::runJob(const QList<Loss> &losses)
{
    const QString row = QStringLiteral(VMX_JOB_LOSSES);
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // The first erase's answer lost; with the CRC too, the first CRC query's
    // (in the second attempt, after the erase's retry).
    QList<SimLineRule> rules;
    for (const Loss &loss : losses)
        rules << SimLineRule::frame(loss.command, Action::LoseAnswer, 1, 1);
    bench.glove().call([&](GloveSimulator &sim) { sim.setLineRules(rules); });
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(kImageBytes, 4));
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    const qint64 startUs = SimClock::nowUs();
    QElapsedTimer clock;
    clock.start();
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM29",
                                     "--bluetooth-nrf-log-file", log},
                                    bench.filePath(QString()), kJobBoundMs);
    qInfo("%s: the job took %lld ms", qPrintable(row), clock.elapsed());
    const QStringList out = TestSupport::outputLines(result);
    const auto tell = [&] {
        for (const QString &line : out)
            qInfo("%s", qPrintable(line));
        qInfo("the glove held: %s",
              qPrintable(holdsText(bench.glove().holdsBetween(startUs, SimClock::nowUs()), startUs)));
    };
    // One attempt for each loss more, and one for each size query the worker
    // gave up on: only where the glove's record shows no answer met that
    // query's wait (a held glove answered it too late), counted from the
    // earliest the worker can have sent it.
    const QString sizeGivenUp = QStringLiteral("设备返回的APP区大小无效：");
    const int unmet = int(std::count_if(out.cbegin(), out.cend(),
                                        [&](const QString &line) { return line.contains(sizeGivenUp); }));
    QString why;
    if (!nrfSizeGiveUpsExcused(out, bench.glove(), &why))
        tell();
    QVERIFY2(nrfSizeGiveUpsExcused(out, bench.glove(), &why), qPrintable(why));
    const int attempts = int(losses.size()) + 1 + unmet;
    if (attempts > 3) {
        // The losses and the queries a held glove answered too late used up
        // the procedure's three attempts: the job fails on the last of them,
        // and takes no attempt more.
        QVERIFY(!TestSupport::jobEndedAs(result, 0, log));
        QVERIFY(out.contains(QStringLiteral("[nRF52840] 开始第 3/3 次升级流程")));
        QVERIFY(!out.isEmpty() && out.last() != QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
        return;
    }
    if (!TestSupport::jobEndedAs(result, 0, log) || out.isEmpty()
        || out.last() != QStringLiteral("[CLI] nRF52840 upgrade finished: success"))
        tell();
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QCOMPARE(out.last(), QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
    if (!out.contains(QStringLiteral("[nRF52840] 开始第 %1/3 次升级流程").arg(attempts))
        || out.contains(QStringLiteral("[nRF52840] 开始第 %1/3 次升级流程").arg(attempts + 1)))
        tell();
    QVERIFY(out.contains(QStringLiteral("[nRF52840] 开始第 %1/3 次升级流程").arg(attempts)));
    QVERIFY(!out.contains(QStringLiteral("[nRF52840] 开始第 %1/3 次升级流程").arg(attempts + 1)));
    QByteArray applied;
    NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) { applied = chip.applicationArea; });
    QCOMPARE(applied.left(kImageBytes), NrfBench::image(kImageBytes, 4));

    // Each lost step once more in each attempt that came to it after the
    // loss (an attempt set back by a size query comes to none), the first
    // retry no later than the lost one's reach and the attempt's path.
    for (const Loss &loss : losses) {
        const QList<NrfBootFrame> requests = taken(bench.glove(), loss.command);
        if (requests.size() < 2 || requests.size() > attempts - loss.attempt + 1)
            tell();
        QVERIFY2(requests.size() >= 2 && requests.size() <= attempts - loss.attempt + 1,
                 qPrintable(QStringLiteral("command %1 taken %2 times").arg(loss.command).arg(requests.size())));
        const qint64 pastWaitUs = requests.at(1).timeUs - requests.at(0).timeUs - qint64(loss.waitMs) * 1000;
        const qint64 latestUs = qint64(qMin(2 * loss.waitMs, kLatestPastWaitMs)) * 1000 + kAfterReachUs
                                + (loss.command == 41 ? qint64(kImageBytes / 64) * 10 * 1000 : 0) + kSlackUs
                                + unmet * kSizeRetryUs;
        if (pastWaitUs > latestUs)
            tell();
        QVERIFY2(pastWaitUs <= latestUs, qPrintable(QStringLiteral("command %1 sent again %2 ms past the lost one's wait")
                                                        .arg(loss.command)
                                                        .arg(pastWaitUs / 1000)));
    }
    QCOMPARE(taken(bench.glove(), 48).size(), 1);
}

QTEST_GUILESS_MAIN(TestWirelessChipJobLosses)
#include "test_wireless_chip_job_losses.moc"
