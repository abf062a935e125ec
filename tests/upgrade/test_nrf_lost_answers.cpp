// One lost answer on each step of the nRF52840 upgrade, as a job meets it:
// the chip takes the request and does it, and its answer never comes (the
// sync of the recovery loop, the size query, a program piece, the erase, the
// CRC query, the boot command). The upgrade finishes; the chip's record shows
// the procedure's own retry of that step and nothing more; the retry waited
// at most 10 s past the lost one's wait (the lost request may still have
// drawn its answer until then, and no answer it could draw decided a step);
// and once the retry was answered, nothing after it waited for the lost one.
//
// The rows mostly wait (an erase's wait is 45 s): each build runs one slice
// of the table (VMX_LOST_SLICE), so that the slices run side by side.

#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimLine.h"
#include "tests/common/GloveHolds.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"

#include <QtTest>

namespace {

using Action = SimLineRule::Action;

constexpr int kRunBoundMs = 150000;
constexpr int kImageSize = 256; // four pieces
constexpr int kLatestPastWaitMs = 10000; // how long past its wait a lost request may still draw its answer
// What a busy machine adds to a bound on when the worker did something: the
// glove reads a request up to a hold late, the worker's thread is held too.
constexpr qint64 kSlackUs = 2000 * 1000;

// The boot-loader's requests.
constexpr int kSync = 33;
constexpr int kSize = 34;
constexpr int kErase = 35;
constexpr int kProgram = 39;
constexpr int kCrc = 41;
constexpr int kBoot = 48;

struct LostStep
{
    const char *slice;
    const char *name;
    int command;
    int occurrence;   // which request of that command loses its answer
    int waitMs;       // the worker's wait for its answer
    int attempts;     // the attempts the run takes: 1 where the step itself retries, else 2
    // From the retry's sending to the latest the next request may go out:
    // the quiet the worker reads before the next step (400 ms) and the 500 ms
    // a taken answer is awaited for its repeat overlap; a sync's retry is a
    // copy of the round's syncs, awaited its whole reach (2 s).
    int nextWithinMs;
    // What the retry's path prescribes after the lost one's reach has
    // passed (the sync loop, the drains, the steps before it).
    int afterReachMs;
};

const LostStep kSteps[] = {
    {"sync", "the recovery loop's first sync", kSync, 1, 200, 1, 2000 + 200, 0},
    {"size", "the size query", kSize, 1, 500, 2, 500 + 500, 4000},
    {"piece", "the second piece", kProgram, 2, 1200, 1, 500, 0},
    {"erase", "the erase", kErase, 1, 45000, 2, 500, 2500},
    {"crc", "the CRC query", kCrc, 1, 5000, 2, 500 + 500, 3500},
    {"boot", "the boot command", kBoot, 1, 3000, 2, 0, 4000},
};

bool inSlice(const char *slice)
{
    const QStringList slices = QStringLiteral(VMX_LOST_SLICE).split(QLatin1Char('+'));
    return slices.contains(QString::fromLatin1(slice));
}

} // namespace

Q_DECLARE_METATYPE(LostStep)

class TestNrfLostAnswers : public QObject
{
    Q_OBJECT
private slots:
    void aLostAnswerCostsTheRetry_data();
    void aLostAnswerCostsTheRetry();
};

void TestNrfLostAnswers::aLostAnswerCostsTheRetry_data()
{
    QTest::addColumn<LostStep>("step");
    for (const LostStep &step : kSteps) {
        if (inSlice(step.slice))
            QTest::addRow("%s: its answer lost", step.name) << step;
    }
}

void TestNrfLostAnswers::aLostAnswerCostsTheRetry()
{
    QFETCH(LostStep, step);

    NrfBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    const QByteArray image = NrfBench::image(kImageSize, 7);
    const QString file = bench.writeFile(QStringLiteral("app.bin"), image);
    // The row's loss first (the first rule that picks a request rules it),
    // then every boot-loader request logged with the times its answers left.
    QList<SimLineRule> rules{SimLineRule::frame(step.command, Action::LoseAnswer, step.occurrence, 1)};
    for (const int command : {kSync, kSize, kErase, kProgram, kCrc, kBoot})
        rules << SimLineRule::frame(command, Action::Hold, 1, 0);
    bench.glove().call([&](GloveSimulator &sim) { sim.setLineRules(rules); });

    // As the unattended job runs it: the application running, its version
    // not read yet, the main board not forwarding to it.
    const NrfWorkerRun run = runNrfWorker(bench.config(file), kRunBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QCOMPARE(run.finishedCount, 1);
    qInfo("%s: %lld ms", QTest::currentDataTag(), run.elapsedMs);

    const QList<SimLineRequest> log = bench.glove().record().lineRequests();
    const QString record = QStringLiteral("%1\n%2\nthe glove held: %3")
                               .arg(run.timedDump(), lineLogText(log, run.startedUs),
                                    holdsText(bench.glove().holdsBetween(run.startedUs, SimClock::nowUs()),
                                              run.startedUs));
    QVERIFY2(run.success, qPrintable(record));
    QByteArray applied;
    NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) { applied = chip.applicationArea; });
    QCOMPARE(applied.left(image.size()), image);

    // The lost request and the requests of its step after it, as the chip took them.
    const auto lost = std::find_if(log.cbegin(), log.cend(), [](const SimLineRequest &r) { return r.actedOn; });
    QVERIFY2(lost != log.cend() && lost->fate == SimLineRequest::Fate::AnswerLost, qPrintable(record));
    QList<SimLineRequest> again; // the same step again after it (a piece: the same offset)
    QList<SimLineRequest> after; // every request after the retry
    bool retried = false;
    for (auto it = lost + 1; it != log.cend(); ++it) {
        const bool sameStep = it->unit.command == lost->unit.command
                              && (step.command != kProgram || it->unit.payload.left(4) == lost->unit.payload.left(4));
        if (sameStep)
            again << *it;
        if (retried)
            after << *it;
        retried = retried || sameStep;
    }
    QVERIFY2(!again.isEmpty(), qPrintable(record));
    const SimLineRequest &retry = again.first();

    // The procedure's retry and nothing more: the attempts it takes (one
    // more only where a wait the chip's answer met only after it had ended
    // excuses it, LateAnswers.h), and the step taken once more.
    QString why;
    QVERIFY2(extraNrfAttemptsExcused(run, step.attempts, bench.glove(), &why),
             qPrintable(why + QLatin1Char('\n') + record));
    if (step.command == kSync) {
        // The syncs of a round are copies: each one more than the retry went
        // out only after a wait of 200 ms for the one before that no sync
        // answer met. The worker said the loop began before its first sync,
        // and waited 200 ms after each: the wait for the k-th sync after the
        // lost one began no sooner than k such waits after that line.
        const int loopLine = run.indexOf(QStringLiteral("BootLoader recovery sync loop started"));
        QVERIFY2(loopLine >= 0, qPrintable(record));
        QList<qint64> syncAnswersUs;
        for (auto it = lost; it != log.cend(); ++it) {
            if (it->unit.command == kSync)
                syncAnswersUs << it->answersUs;
        }
        for (qsizetype k = 1; k < again.size(); ++k) {
            const SimLineRequest &before = again.at(k - 1);
            const AnswerWait wait{run.statusUs(loopLine) + k * qint64(step.waitMs) * 1000,
                                  qint64(step.waitMs) * 1000, before.unit.firstUs};
            QString excuse;
            QVERIFY2(gloveExcusesTheStep(wait, syncAnswersUs, bench.glove(), run.startedUs,
                                         QStringLiteral("sync %1 after the lost one sent").arg(k + 1), &excuse),
                     qPrintable(excuse + QLatin1Char('\n') + record));
        }
    } else if (nrfAttemptStarts(run).size() == step.attempts) {
        QVERIFY2(again.size() == 1, qPrintable(record));
    }
    if (step.command == kProgram) {
        QList<NrfBootFrame> pieces;
        NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) { pieces = chip.programFrames(); });
        QString excuse;
        QVERIFY2(piecesSentAgainExcused(pieces, bench.glove().record().sentChunks(), bench.glove(), run.startedUs,
                                        &excuse),
                 qPrintable(excuse + QLatin1Char('\n') + record));
    }

    // The retry waited no longer than the lost request could still draw its
    // answer, at most 10 s past its wait, and then what its path prescribes.
    const qint64 reachEndUs = lost->unit.firstUs + qint64(step.waitMs) * 1000
                              + qint64(qMin(2 * step.waitMs, kLatestPastWaitMs)) * 1000;
    const qint64 latestRetryUs = qMax(reachEndUs, lost->unit.firstUs + 2000 * 1000)
                                 + qint64(step.afterReachMs) * 1000 + kSlackUs;
    // The retry went out no sooner than the glove read it, less a hold (a held glove reads it late).
    const SimRecord &gloveRecord = bench.glove().record();
    QVERIFY2(sentNoSoonerUs(gloveRecord, retry.unit) <= latestRetryUs,
             qPrintable(QStringLiteral("the retry went out %1 ms after the lost request, %2 ms past its wait\n%3")
                            .arg((retry.unit.firstUs - lost->unit.firstUs) / 1000)
                            .arg((retry.unit.firstUs - lost->unit.firstUs) / 1000 - step.waitMs)
                            .arg(record)));

    // Answered, the retry stands alone: the next request goes out as soon
    // as the next step's own quiet and the retry's repeat allow.
    QVERIFY2(!retry.answersUs.isEmpty(), qPrintable(record));
    if (step.nextWithinMs > 0) {
        QVERIFY2(!after.isEmpty(), qPrintable(record));
        const qint64 fromUs = step.command == kSync ? retry.unit.firstUs : retry.answersUs.first();
        const qint64 nextSentUs = sentNoSoonerUs(gloveRecord, after.first().unit);
        QVERIFY2(nextSentUs <= fromUs + qint64(step.nextWithinMs) * 1000 + kSlackUs,
                 qPrintable(QStringLiteral("the request after the retry went out %1 ms after the retry's answer\n%2")
                                .arg((after.first().unit.firstUs - retry.answersUs.first()) / 1000)
                                .arg(record)));
    }
}

QTEST_GUILESS_MAIN(TestNrfLostAnswers)
#include "test_nrf_lost_answers.moc"
