// The nRF52840 boot-loader's answers, each taken only for its own request.
// Sync, size, erase and boot are all answered by reply 100: a sync answered
// late or twice (its repeat at once, inside the 500 ms a taken answer is
// awaited for it), syncs a boot-loader still starting ignores, a sync or its
// answer lost, a size answered late or twice, an erase answered twice;
// each row once with the erase (or the boot) refused (the refusal is the
// step's verdict, and no program piece goes out) and once sound (the
// upgrade finishes, no piece before the erase's own answer, with no more
// attempts than the loss explains, as the chip's record shows). The line between worker and
// chip holds back, repeats or loses the chosen request (SimLine.h); the
// sync loops run both ways in: the chip already in its boot-loader (the
// four syncs before the size query) and the application sent into it by
// "AT+DFU" (the recovery loop), one build of this table for each (so the
// two run side by side): NRF_BOOT_ANSWERS_RECOVERY_LOOP set, the recovery
// loop with the size query's rows and the program pieces'; else the sync
// loop with the boot command's.

#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/TestSupport.h"

#include <QtTest>

namespace {

constexpr int kRunBoundMs = 120000;
constexpr int kImageSize = 256;
constexpr int kRepeatAwaitedMs = 500; // how long a taken answer is awaited for its repeat
constexpr int kAnswerReachMs = 100;   // how long an answer takes at most to reach the worker
constexpr int kDrainQuietMs = 400;    // the quiet the worker waits for before the size, the erase, the boot

enum class Path {
    SyncLoop,     // the chip already in its boot-loader: the sync loop of four
    RecoveryLoop, // the application sent into its boot-loader: the recovery loop
};

enum class Refused { None, Erase, Boot };

#if NRF_BOOT_ANSWERS_RECOVERY_LOOP
constexpr Path kPath = Path::RecoveryLoop;
#else
constexpr Path kPath = Path::SyncLoop;
#endif

const QString kEraseDone = QStringLiteral("备份区擦除完成");
const QString kEraseFailed = QStringLiteral("擦除备份区失败，准备重试");
const QString kEraseRefused = QStringLiteral("BootLoader refused command 35, return code: 0x11");
const QString kBootAccepted = QStringLiteral("BootLoader accepted BOOT command, waiting for APP copy result");
const QString kBootFailed = QStringLiteral("发送启动APP命令失败");
const QString kBootRefused = QStringLiteral("BootLoader refused command 48, return code: 0x11");
const QString kDone = QStringLiteral("nRF52840 串口升级完成");

QString pathName(Path path)
{
    return path == Path::SyncLoop ? QStringLiteral("sync loop") : QStringLiteral("recovery loop");
}

} // namespace

Q_DECLARE_METATYPE(Path)
Q_DECLARE_METATYPE(Refused)
Q_DECLARE_METATYPE(SimLineRule)

class TestNrfBootAnswers : public QObject
{
    Q_OBJECT
private slots:
    void eachStepTakesItsOwnAnswer_data();
    void eachStepTakesItsOwnAnswer();

private slots:
#if NRF_BOOT_ANSWERS_RECOVERY_LOOP
    void pieceAnswersTiedByOffset_data();
    void pieceAnswersTiedByOffset();
#endif
};

void TestNrfBootAnswers::eachStepTakesItsOwnAnswer_data()
{
    using Action = SimLineRule::Action;
    QTest::addColumn<Path>("path");
    QTest::addColumn<SimLineRule>("rule");
    QTest::addColumn<Refused>("refused");
    QTest::addColumn<int>("eraseMs"); // how long the chip takes to answer an erase

    // An erase the chip answers after 1.5 s: a late answer to another
    // request may come before the erase's own, and is not it.
    constexpr int kSlowErase = 1500;
    struct Case
    {
        const char *name;
        SimLineRule rule;
    };
    // The sync's wait is 200 ms; no answer up to 2 s late (its reach: twice
    // the wait past it, at least 2 s in all) may decide a step after it.
    const QList<Case> syncCases{
        {"first sync answered 180 ms late (0.9x)", SimLineRule::frame(33, Action::Hold, 1, 1).holding(180)},
        {"first sync answered 240 ms late (1.2x)", SimLineRule::frame(33, Action::Hold, 1, 1).holding(240)},
        {"first sync answered 400 ms late (2x)", SimLineRule::frame(33, Action::Hold, 1, 1).holding(400)},
        {"first sync answered 600 ms late (3x)", SimLineRule::frame(33, Action::Hold, 1, 1).holding(600)},
        {"first sync answered 1900 ms late (inside the least reach)",
         SimLineRule::frame(33, Action::Hold, 1, 1).holding(1900)},
        {"every sync answered 240 ms late (1.2x)", SimLineRule::frame(33, Action::Hold, 1, -1).holding(240)},
        // A repeat comes at once: within the 500 ms a taken answer is awaited for it.
        {"first sync answered twice, 300 ms apart", SimLineRule::frame(33, Action::Twice, 1, 1).repeatingAfter(300)},
        {"first two syncs ignored (boot-loader starting)", SimLineRule::frame(33, Action::Ignore, 1, 2)},
        {"first sync lost on the line", SimLineRule::frame(33, Action::LoseRequest, 1, 1)},
        {"first sync's answer lost", SimLineRule::frame(33, Action::LoseAnswer, 1, 1)},
    };
    // The size query's wait is 500 ms.
    const QList<Case> sizeCases{
        {"size answered 600 ms late (1.2x)", SimLineRule::frame(34, Action::Hold, 1, 1).holding(600)},
        {"size answered twice, 300 ms apart", SimLineRule::frame(34, Action::Twice, 1, 1).repeatingAfter(300)},
    };
    const QList<Case> cases = kPath == Path::RecoveryLoop ? syncCases + sizeCases : syncCases;
    for (const Case &c : cases) {
        for (const Refused refused : {Refused::Erase, Refused::None}) {
            QTest::addRow("%s, %s, %s", qPrintable(pathName(kPath)), c.name,
                          refused == Refused::Erase ? "erase refused" : "sound")
                << kPath << c.rule << refused << kSlowErase;
        }
    }
    // Past the least reach an answer may pass for the next step's, but never
    // overturns a refusal that came first (the erase refused at once).
    QTest::addRow("%s, first sync answered 5000 ms late (past the reach), erase refused at once",
                  qPrintable(pathName(kPath)))
        << kPath << SimLineRule::frame(33, Action::Hold, 1, 1).holding(5000) << Refused::Erase << 20;
    if (kPath == Path::SyncLoop) {
        // Every sync of the loop answered only after the loop's wait: the
        // worker goes on through "AT+DFU" (which a boot-loader does not
        // acknowledge) and the recovery loop; the late answers decide
        // nothing after it.
        for (const Refused refused : {Refused::Erase, Refused::None}) {
            QTest::addRow("sync loop, four syncs answered 1200 ms late (the loop left), %s",
                          refused == Refused::Erase ? "erase refused" : "sound")
                << kPath << SimLineRule::frame(33, Action::Hold, 1, 4).holding(1200) << refused << kSlowErase;
        }
        // The boot command is answered by reply 100 as well: an erase's
        // answer repeated is not the boot's.
        QTest::newRow("sync loop, erase answered twice, 300 ms apart, boot refused")
            << kPath << SimLineRule::frame(35, Action::Twice, 1, 1).repeatingAfter(300) << Refused::Boot << 20;
        QTest::newRow("sync loop, erase answered twice, 300 ms apart, sound")
            << kPath << SimLineRule::frame(35, Action::Twice, 1, 1).repeatingAfter(300) << Refused::None << 20;
        // Repeated later than a repeat is awaited, the erase's answer may
        // pass for the boot's; never over the boot's refusal, which came first.
        QTest::newRow("sync loop, erase answered twice, 1500 ms apart, boot refused at once")
            << kPath << SimLineRule::frame(35, Action::Twice, 1, 1).repeatingAfter(1500) << Refused::Boot << 20;
    }
}

void TestNrfBootAnswers::eachStepTakesItsOwnAnswer()
{
    QFETCH(Path, path);
    QFETCH(SimLineRule, rule);
    QFETCH(Refused, refused);
    QFETCH(int, eraseMs);

    NrfBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    const QByteArray image = NrfBench::image(kImageSize, 5);
    const QString file = bench.writeFile(QStringLiteral("app.bin"), image);
    Nrf52840UpgradeConfig config = bench.config(file);
    bench.glove().call([&](GloveSimulator &sim) {
        if (path == Path::SyncLoop) {
            sim.requestRole(GloveSimulator::kWirelessChip, SimRoleKind::BootLoader);
        } else {
            // The service left the main board forwarding to the chip, whose
            // version it has read: the worker sends "AT+DFU" at once.
            sim.setPassthroughTarget(GloveSimulator::kWirelessChip);
        }
        NrfChipBoard &chip = *nrfChip(sim);
        chip.settings.eraseMs = eraseMs;
        chip.switches.eraseRefusals = refused == Refused::Erase ? -1 : 0;
        chip.switches.bootRefusals = refused == Refused::Boot ? -1 : 0;
        // The row's rule, and every erase logged with the times its answers
        // left (held back by nothing).
        sim.setLineRules({rule, SimLineRule::frame(35, SimLineRule::Action::Hold).holding(0)});
    });
    if (path == Path::RecoveryLoop) {
        config.appVersionAlreadyVerified = true;
        config.passthroughAlreadyActive = true;
    }

    // A refused step ends the attempt; the attempts after it go as the first
    // (every erase, every boot refused): the run is stopped there.
    const QString failedLine = refused == Refused::Boot ? kBootFailed : kEraseFailed;
    const NrfWorkerRun run =
        runNrfWorker(config, kRunBoundMs, [&](Nrf52840SerialUpgradeWorker &worker, const QString &status) {
            if (refused != Refused::None && status == failedLine)
                worker.cancel();
        });
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QCOMPARE(run.finishedCount, 1);
    qInfo("%s: %lld ms", QTest::currentDataTag(), run.elapsedMs);

    const QList<SimLineRequest> log = bench.glove().record().lineRequests();
    const QString record = QStringLiteral("%1\n%2").arg(run.timedDump(), lineLogText(log, run.startedUs));
    QVERIFY2(std::any_of(log.cbegin(), log.cend(), [](const SimLineRequest &r) { return r.rule == 0 && r.actedOn; }),
             qPrintable(record));
    // A row whose answer is repeated judges the repeat as one that comes at
    // once only where the glove's record shows it left soon enough to reach
    // the worker within the 500 ms the worker awaits it: a held glove writes
    // what fell due meanwhile only once it runs again, and a repeat that left
    // later (as the 1500 ms row's always does) may, by the worker's own
    // rule, pass for a later step's answer. The row then judges what holds
    // at any lateness: a refusal that came first is its step's verdict, and
    // a sound chip's upgrade finishes.
    const QList<SentGloveFrame> sent = gloveFramesSent(bench.glove().record().sentChunks());
    qint64 lateRepeatUs = -1; // when a repeat left too late for the worker's wait for it
    if (rule.action == SimLineRule::Action::Twice) {
        for (const SimLineRequest &request : log) {
            if (request.rule != 0 || !request.actedOn)
                continue;
            const quint16 answer = request.unit.command == 39 ? 30013 : 100;
            QList<qint64> leftUs;
            QByteArray first;
            for (const SentGloveFrame &frame : sent) {
                if (frame.timeUs < request.unit.firstUs || frame.command != answer
                    || (!first.isEmpty() && frame.payload != first))
                    continue;
                first = frame.payload;
                leftUs << frame.timeUs;
            }
            if (leftUs.size() >= 2 && leftUs.at(1) - leftUs.at(0) > (kRepeatAwaitedMs - kAnswerReachMs) * 1000) {
                lateRepeatUs = leftUs.at(1);
                qInfo("the repeat left %lld ms after the answer (at %lld ms): judged at any lateness",
                      (leftUs.at(1) - leftUs.at(0)) / 1000, (leftUs.at(1) - run.startedUs) / 1000);
                break;
            }
        }
    }
    // The first refusal (reply 100 with another word than 16) the glove sent.
    qint64 refusalUs = -1;
    for (const SentGloveFrame &frame : sent) {
        if (frame.command == 100 && frame.payload.size() >= 8 && SimWire::readLe32(frame.payload, 0) != 16) {
            refusalUs = frame.timeUs;
            break;
        }
    }
    // Whether the refused step's verdict is judged: the row's premise held,
    // or the late repeat cannot have passed for the step's answer: it left
    // the glove after the refusal (which then reached the worker first), or
    // soon enough to reach the worker before the quiet the worker waits for
    // after the step's line (400 ms) had passed, so before the step's request
    // went out (the worker reads and drops it).
    const QString stepLine = refused == Refused::Boot ? QStringLiteral("Ask BootLoader to copy firmware and start APP")
                                                      : QStringLiteral("正在擦除BootLoader备份区");
    const int stepLineAt = run.indexOf(stepLine);
    const bool repeatDrained =
        stepLineAt >= 0 && lateRepeatUs <= run.statusUs(stepLineAt) + (kDrainQuietMs - kAnswerReachMs) * 1000;
    const bool refusalFirst =
        lateRepeatUs < 0 || repeatDrained || (refusalUs >= 0 && refusalUs < lateRepeatUs);

    QList<NrfBootFrame> frames;
    int copies = 0;
    QByteArray applied;
    NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) {
        frames = chip.bootFrames;
        copies = chip.copies;
        applied = chip.applicationArea;
    });
    QList<NrfBootFrame> pieces;
    for (const NrfBootFrame &frame : frames) {
        if (frame.command == 39)
            pieces << frame;
    }

    // A sync loop the worker left unsynchronised (a held glove answered its
    // syncs after their waits, as its record must show) goes on through
    // "AT+DFU" and the recovery loop.
    const bool syncLoopLeft = path == Path::SyncLoop && !run.has(QStringLiteral("BootLoader 同步成功"));
    if (syncLoopLeft) {
        QString why;
        QVERIFY2(nrfSyncLoopsLeftExcused(run, bench.glove(), &why), qPrintable(why + QLatin1Char('\n') + record));
        qInfo("the sync loop was left unsynchronised, as the glove's record excuses");
    }
    const QStringList recovered{QStringLiteral("BootLoader recovery sync loop started"),
                                QStringLiteral("BootLoader sync succeeded")};
    const QStringList inBootLoader =
        path == Path::RecoveryLoop
            ? QStringList{QStringLiteral("AT+DFU acknowledged by APP")} + recovered
            : syncLoopLeft ? QStringList{QStringLiteral("正在同步 nRF52840 BootLoader"),
                                         QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader"),
                                         QStringLiteral("Run HC32 passthrough + GET_SYNC + AT+DFU recovery loop")}
                                 + recovered
                           : QStringList{QStringLiteral("正在同步 nRF52840 BootLoader"),
                                         QStringLiteral("BootLoader 同步成功"),
                                         QStringLiteral("Device is already in BootLoader")};
    if (refused != Refused::None && !refusalFirst) {
        // The late repeat left before the refusal: by the worker's rule it
        // may pass for the refused step's answer, and the refusal then
        // answers nothing the worker still awaits. What holds at any
        // lateness: no piece went out before the glove had sent the answer
        // the worker could take for the erase's; a boot every answer of
        // the chip refuses starts nothing.
        qInfo("the late repeat left before the refusal: the refused step's verdict is not judged");
        if (refused == Refused::Erase) {
            for (const NrfBootFrame &piece : pieces)
                QVERIFY2(piece.timeUs > lateRepeatUs, qPrintable(record));
        } else {
            QVERIFY2(!run.success, qPrintable(record));
            QCOMPARE(copies, 0);
        }
        return;
    }
    switch (refused) {
    case Refused::Erase:
        // The refusal is the erase's verdict: no other answer, before or
        // after it, passes for the erase's, and no piece goes out.
        QVERIFY2(!run.success, qPrintable(record));
        QVERIFY2(run.inOrder(inBootLoader + QStringList{QStringLiteral("正在擦除BootLoader备份区"), kEraseRefused,
                                                        kEraseFailed}),
                 qPrintable(record));
        QVERIFY2(!run.has(kEraseDone), qPrintable(record));
        QVERIFY2(pieces.isEmpty(), qPrintable(record));
        break;
    case Refused::Boot:
        QVERIFY2(!run.success, qPrintable(record));
        QVERIFY2(run.inOrder({kEraseDone, QStringLiteral("Ask BootLoader to copy firmware and start APP"), kBootRefused,
                              kBootFailed}),
                 qPrintable(record));
        QVERIFY2(!run.has(kBootAccepted), qPrintable(record));
        QCOMPARE(copies, 0);
        break;
    case Refused::None: {
        QVERIFY2(run.success, qPrintable(record));
        QVERIFY2(run.inOrder(inBootLoader + QStringList{QStringLiteral("设备APP区大小：262144 字节"), kEraseDone,
                                                        kBootAccepted, kDone}),
                 qPrintable(record));
        QVERIFY2(!run.hasPrefix(QStringLiteral("BootLoader refused")), qPrintable(record));
        // Every answer the row's rule held back or repeated left the glove
        // while the worker ran: it was there to be taken.
        const qint64 endUs = run.startedUs + run.elapsedMs * 1000;
        for (const SimLineRequest &request : log) {
            for (const qint64 us : request.answersUs)
                QVERIFY2(us < endUs, qPrintable(record));
        }
        // Each piece went out only once the chip had answered the erase
        // before it (or, a repeat past its wait, had sent that repeat,
        // which may pass for the erase's answer).
        for (const NrfBootFrame &piece : pieces) {
            if (lateRepeatUs >= 0 && lateRepeatUs < piece.timeUs)
                continue;
            qint64 eraseAnsweredUs = -1;
            for (const SimLineRequest &request : log) {
                if (request.unit.command == 35 && request.unit.firstUs < piece.timeUs)
                    eraseAnsweredUs = request.answersUs.value(0, -1);
            }
            QVERIFY2(eraseAnsweredUs >= 0 && eraseAnsweredUs < piece.timeUs,
                     qPrintable(QStringLiteral("the piece at %1 went out at %2 ms, the erase before it was answered "
                                               "at %3 ms\n%4")
                                    .arg(piece.offset)
                                    .arg((piece.timeUs - run.startedUs) / 1000)
                                    .arg(eraseAnsweredUs < 0 ? -1 : (eraseAnsweredUs - run.startedUs) / 1000)
                                    .arg(record)));
        }
        // No more attempts than the loss explains: one, unless an attempt
        // ended on a wait the chip's answer met only after it had ended.
        QString why;
        QVERIFY2(extraNrfAttemptsExcused(run, 1, bench.glove(), &why), qPrintable(why + QLatin1Char('\n') + record));
        QVERIFY2(dfuRequestsExcused(run, bench.glove(), &why), qPrintable(why));
        QCOMPARE(applied.left(image.size()), image);
        break;
    }
    }
}

#if NRF_BOOT_ANSWERS_RECOVERY_LOOP
void TestNrfBootAnswers::pieceAnswersTiedByOffset_data()
{
    using Action = SimLineRule::Action;
    QTest::addColumn<SimLineRule>("rule");
    QTest::addColumn<int>("firstPieceSendings"); // how often the first piece goes out
    // The first piece's answer repeated 300 ms later comes while a later
    // piece is awaited: it is the first piece's, and costs nothing.
    QTest::newRow("first piece answered twice, 300 ms apart")
        << SimLineRule::frame(39, Action::Twice, 1, 1).repeatingAfter(300) << 1;
    // Answered 1440 ms late (1.2x its 1200 ms wait): the piece goes out
    // again, once; the late answer then comes while a later piece is
    // awaited.
    QTest::newRow("first piece answered 1440 ms late (1.2x)")
        << SimLineRule::frame(39, Action::Hold, 1, 1).holding(1440) << 2;
}

void TestNrfBootAnswers::pieceAnswersTiedByOffset()
{
    QFETCH(SimLineRule, rule);
    QFETCH(int, firstPieceSendings);

    NrfBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    // Enough pieces that the burn outlasts the late answer.
    const QByteArray image = NrfBench::image(16000, 9);
    const QString file = bench.writeFile(QStringLiteral("app.bin"), image);
    Nrf52840UpgradeConfig config = bench.config(file);
    config.appVersionAlreadyVerified = true;
    config.passthroughAlreadyActive = true;
    bench.glove().call([&](GloveSimulator &sim) {
        sim.setPassthroughTarget(GloveSimulator::kWirelessChip);
        sim.setLineRules({rule});
    });

    const NrfWorkerRun run = runNrfWorker(config, kRunBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    const QList<SimLineRequest> log = bench.glove().record().lineRequests();
    const QString record = QStringLiteral("%1\n%2").arg(run.timedDump(), lineLogText(log, run.startedUs));
    QVERIFY2(run.success, qPrintable(record));
    QString why;
    QVERIFY2(extraNrfAttemptsExcused(run, 1, bench.glove(), &why), qPrintable(why));

    QList<NrfBootFrame> frames;
    NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) { frames = chip.bootFrames; });
    QList<NrfBootFrame> pieces;
    for (const NrfBootFrame &frame : frames) {
        if (frame.command == 39)
            pieces << frame;
    }
    QVERIFY(!pieces.isEmpty());
    // The extra answer left the glove while pieces after the first were
    // still to come.
    QVERIFY2(!log.isEmpty() && !log.first().answersUs.isEmpty(), qPrintable(record));
    QVERIFY2(log.first().answersUs.last() < pieces.last().timeUs, qPrintable(record));
    // A piece went out again only where no answer naming it met the
    // worker's wait (an answer naming the piece before excuses nothing);
    // the first as often as its late answer makes it.
    QVERIFY2(piecesSentAgainExcused(frames, bench.glove().record().sentChunks(), bench.glove(), run.startedUs, &why),
             qPrintable(why + QLatin1Char('\n') + record));
    const auto firstSent = std::count_if(pieces.cbegin(), pieces.cend(), [](const NrfBootFrame &f) { return f.offset == 0; });
    QVERIFY2(firstSent >= firstPieceSendings, qPrintable(record));
}
#endif

QTEST_GUILESS_MAIN(TestNrfBootAnswers)
#include "test_nrf_boot_answers.moc"
