// The wireless-chip upgrade and the wireless version stress through the
// built program, against the simulated glove in this process (found through
// the port folder): their lines, exit codes and log files.

#include "tests/cli/GloveJobBench.h"
#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

// Each test function opens an NrfBench glove, runs the built program once through runGloveJob with
// the bench's folder as its second argument, and then checks the exit code through jobEndedAs
// together with the log file, the output lines, and what the glove's or the chip's record holds.
class TestWirelessChipJobs : public QObject
{
    Q_OBJECT
private slots:
    void nrfUpgradeSucceeds();
    void nrfUpgradeRefused();
    void nrfUpgradeTimesOut();
    void nrfUpgradeFails();
    void nrfUpgradeLateSyncAndTheErase_data();
    void nrfUpgradeLateSyncAndTheErase();
    void nrfUpgradeRunsWithoutItsLog();
    void versionStress();
    void versionStressFails();
};

void TestWirelessChipJobs::nrfUpgradeSucceeds()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(20000));
    const QString log = bench.filePath(QStringLiteral("logs/nrf.log"));
    // The image goes in the "--option=value" form and the port as a separate argument.
    // nrfUpgradeRefused does the reverse, so both spellings reach the program.
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade=" + image, "--bluetooth-nrf-port", "COM29",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // The first three lines are fixed: the start line, the image path in the platform's
    // separators, and the port with baud 460800, since no baud is passed.
    QCOMPARE(out.mid(0, 3), (QStringList{QStringLiteral("[CLI] nRF52840 UART unattended upgrade started"),
                                         QStringLiteral("[CLI] firmware: %1").arg(QDir::toNativeSeparators(image)),
                                         QStringLiteral("[CLI] port: COM29, baud: 460800")}));
    QStringList lines;
    for (const QString &line : out.mid(3, out.size() - 4)) {
        QVERIFY2(line.startsWith(QStringLiteral("[nRF52840] ")), qPrintable(line));
        lines << line.mid(int(qstrlen("[nRF52840] ")));
    }
    QCOMPARE(out.last(), QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
    // Every step the job's lines tell of was asked of the chip's boot-loader.
    QString why;
    QVERIFY2(stepsReachedTheBootLoader(lines, bench.glove(), &why), qPrintable(why));
}

void TestWirelessChipJobs::nrfUpgradeRefused()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    // absent.bin is never written, so the job cannot start. Exit 4 and a "failed to start" last
    // line are expected.
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade", bench.filePath("absent.bin"), "--bluetooth-nrf-port=COM29",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    QVERIFY2(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[CLI] failed to start nRF52840 upgrade: ")),
             qPrintable(TestSupport::outputLines(result).last()));
    // The glove received no byte at all, so the refusal came before anything was written to the
    // port.
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

void TestWirelessChipJobs::nrfUpgradeTimesOut()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // A 262144-byte image with an 800 ms limit cannot finish in time, so the job has to stop
    // itself on that limit. Exit 5, the timeout line and a last line that is not success are
    // expected.
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(262144));
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM29",
                             "--bluetooth-nrf-timeout-ms", "800", "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 5, log));
    const QStringList out = TestSupport::outputLines(result);
    QVERIFY(out.contains(QStringLiteral("[CLI] nRF52840 upgrade timeout, stopping...")));
    QVERIFY(out.last().startsWith(QStringLiteral("[CLI] nRF52840 upgrade finished: ")));
    QVERIFY(!out.last().endsWith(QStringLiteral(": success")));
}

void TestWirelessChipJobs::nrfUpgradeFails()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // A listed port that is no serial device.
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), QDir(bench.portDir()).filePath(QStringLiteral("COM8"))));
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(20000));
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM8",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    // The port opens but nothing answers on it, so the job must fail with exit 2 on its own rather
    // than through its time limit. That is why the timeout line must be absent.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    QVERIFY(!TestSupport::outputLines(result).contains(QStringLiteral("[CLI] nRF52840 upgrade timeout, stopping...")));
}

void TestWirelessChipJobs::nrfUpgradeLateSyncAndTheErase_data()
{
    QTest::addColumn<bool>("eraseRefused"); // every erase
    QTest::newRow("erase refused") << true;
    QTest::newRow("sound") << false;
}

// The boot-loader answers the first sync of the recovery loop 1300 ms late,
// after the second sync's answer: the late answer decides no step. With
// every erase refused the job fails and no program piece reaches the chip;
// otherwise it finishes.
void TestWirelessChipJobs::nrfUpgradeLateSyncAndTheErase()
{
    QFETCH(bool, eraseRefused);
    NrfBench bench;
    QVERIFY(bench.openGlove());
    bench.glove().call([&](GloveSimulator &sim) {
        // -1 has the chip refuse every erase and 0 refuses none.
        nrfChip(sim)->switches.eraseRefusals = eraseRefused ? -1 : 0;
        // One rule holds the first answer to command 33 by 1300 ms and acts only once.
        sim.setLineRules({SimLineRule::frame(33, SimLineRule::Action::Hold, 1, 1).holding(1300)});
    });
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(2000));
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    QElapsedTimer clock;
    clock.start();
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM29",
                                     "--bluetooth-nrf-log-file", log},
                                    bench.filePath(QString()));
    qInfo("%s: %lld ms", QTest::currentDataTag(), clock.elapsed());
    const QStringList out = TestSupport::outputLines(result);
    // The exit code is 2 when every erase is refused and 0 when none is.
    QVERIFY(TestSupport::jobEndedAs(result, eraseRefused ? 2 : 0, log));
    // The held answer left the glove while the job ran.
    const QList<SimLineRequest> held = bench.glove().record().lineRequests();
    // The first line request is the held one. It must have been acted on and answered exactly
    // once, so the late answer really reached the program during the job.
    QVERIFY(!held.isEmpty() && held.first().actedOn && held.first().answersUs.size() == 1);
    int pieces = -1;
    // pieces starts at -1 so that a chip callback that never ran fails both the == 0 and the >= 32
    // check.
    NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) { pieces = int(chip.programFrames().size()); });
    const QString done = QStringLiteral("[nRF52840] 备份区擦除完成");
    if (eraseRefused) {
        // Each of the three attempts came to the erase and had it refused,
        // unless a held glove answered its size query too late for it (the
        // chip's record shows it).
        int erases = 0;
        NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) {
            erases = int(std::count_if(chip.bootFrames.cbegin(), chip.bootFrames.cend(),
                                       [](const NrfBootFrame &frame) { return frame.command == 35; }));
        });
        // The third attempt started exactly once, so the procedure used all three attempts and
        // took no fourth.
        QCOMPARE(out.count(QStringLiteral("[nRF52840] 开始第 3/3 次升级流程")), 1);
        QCOMPARE(out.count(QStringLiteral("[nRF52840] 擦除备份区失败，准备重试")), erases);
        // Each attempt ended on the erase's refusal or on a size query the
        // worker gave up, which the glove's record must excuse.
        const int sizesGivenUp = int(out.filter(QStringLiteral("[nRF52840] 设备返回的APP区大小无效：")).size());
        // Every attempt ends one way or the other. For example, 2 refused erases plus 1 size query
        // given up make 3. At least one attempt must have reached the erase.
        QVERIFY2(erases >= 1 && erases + sizesGivenUp == 3, qPrintable(out.join(QLatin1Char('\n'))));
        QString why;
        QVERIFY2(nrfSizeGiveUpsExcused(out, bench.glove(), &why), qPrintable(why));
        QVERIFY2(!out.contains(done), qPrintable(out.join(QLatin1Char('\n'))));
        // No erase succeeded, so no program frame may reach the chip.
        QCOMPARE(pieces, 0);
        QVERIFY(out.last().startsWith(QStringLiteral("[CLI] nRF52840 upgrade finished: ")));
        QVERIFY(!out.last().endsWith(QStringLiteral(": success")));
    } else {
        QCOMPARE(out.count(done), 1);
        // The erase finished once and the image's program frames reached the chip.
        QVERIFY(pieces >= 32);
        QCOMPARE(out.last(), QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
    }
}

void TestWirelessChipJobs::nrfUpgradeRunsWithoutItsLog()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // blocker is a plain file, so blocker/nrf.log cannot be created because its parent is not a
    // folder. The upgrade must still succeed with no log.
    QFile blocker(bench.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(20000));
    const auto result = runGloveJob({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM29",
                             "--bluetooth-nrf-log-file", bench.filePath("blocker/nrf.log")},
                            bench.filePath(QString()));
    // No log path is passed because no log file could exist.
    QVERIFY(TestSupport::jobEndedAs(result, 0, QString()));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
}

void TestWirelessChipJobs::versionStress()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("stress.log"));
    // A gap of -1 is expected to appear as 0 ms in the start line. Baud 921600 is the stress job's
    // own rate, not the upgrade's 460800.
    const auto result = runGloveJob({"--bluetooth-version-stress", "--bluetooth-nrf-port=COM29",
                             "--bluetooth-version-stress-count", "3", "--bluetooth-version-stress-gap-ms", "-1",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[nRF_VERSION] stress start: port=COM29 baud=921600 count=3 gap=0ms"));
    // Each of the three rounds must log its open and exactly one OK line, with a non-blank version
    // after "version=".
    for (int round = 1; round <= 3; ++round) {
        QVERIFY(out.contains(QStringLiteral("[nRF_VERSION] round %1/3 open").arg(round)));
        QCOMPARE(out.filter(QRegularExpression(QStringLiteral("^\\[nRF_VERSION\\] round %1 OK version=\\S")
                                                   .arg(round))).size(),
                 1);
    }
    QVERIFY(!out.filter(QStringLiteral("[nRF_VERSION] serial: ")).isEmpty());
    // With no failed round the summary shows "-" for the failed rounds.
    QCOMPARE(out.last(), QStringLiteral("[nRF_VERSION] stress summary: ok=3 fail=0 failed_rounds=-"));
}

void TestWirelessChipJobs::versionStressFails()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("stress.log"));
    // A count of 0 runs one round; nothing listens on COM82, the default port.
    const auto result = runGloveJob({"--bluetooth-version-stress", "--bluetooth-version-stress-count", "0",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    // The defaults appear here: port COM82, a count of 0 raised to 1, and a 150 ms gap.
    QCOMPARE(out.first(), QStringLiteral("[nRF_VERSION] stress start: port=COM82 baud=921600 count=1 gap=150ms"));
    // The failed round reports its whole state: not opened, an empty version, status Idle, and the
    // serial open error.
    QVERIFY(out.contains(QStringLiteral(
        "[nRF_VERSION] round 1 FAIL opened=false version=\"\" status=\"Idle\" serial=\"Open serial port failed: COM82\"")));
    QCOMPARE(out.last(), QStringLiteral("[nRF_VERSION] stress summary: ok=0 fail=1 failed_rounds=1"));
}

QTEST_GUILESS_MAIN(TestWirelessChipJobs)
#include "test_wireless_chip_jobs.moc"
