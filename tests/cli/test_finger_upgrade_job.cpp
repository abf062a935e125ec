// The fingertip and wrist module upgrade through the built program, one
// module or all online ones, against the simulated glove in this process
// (found through the port folder): its lines, exit codes and log files.

#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimModules.h"
#include "link/DeviceVersion.h"
#include "tests/cli/GloveJobBench.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

// Each slot builds its own SerialUpgradeBench, opens the simulated glove and runs the built
// program through runGloveJob, with the bench folder as the port folder. The slots then check the
// exit code, the output lines and the log file.
class TestFingerUpgradeJob : public QObject
{
    Q_OBJECT
private slots:
    void fingerSingleSucceeds();
    void fingerAllModules_data();
    void fingerAllModules();
    void fingerRefused();
    void fingerTargetRefused_data();
    void fingerTargetRefused();
    void fingerFails();
    void fingerTimesOut();
    void readBackTakesNoMainBoardAnswer();
};

void TestFingerUpgradeJob::fingerSingleSucceeds()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    // Without a target index the little finger (4) is upgraded.
    const auto result = runGloveJob({"--finger-upgrade", package.absoluteFilePath, "--finger-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // The first three lines show the start, the firmware path in native separators, and port COM5
    // @ 921600 with the default target index 4.
    QCOMPARE(out.mid(0, 3), (QStringList{QStringLiteral("[CLI] 指尖自动升级已启动"),
                                         QStringLiteral("[CLI] 固件：%1").arg(QDir::toNativeSeparators(package.absoluteFilePath)),
                                         QStringLiteral("[CLI] 串口：COM5 @ 921600，目标 index=4")}));
    QVERIFY(out.last().startsWith(QStringLiteral("[CLI] 指尖升级最终状态：")));
    // The final status ends with the version read back from the module after the upgrade.
    QVERIFY(out.last().endsWith(QStringLiteral("，版本：251777")));
    // Each log line of the service comes once.
    const QStringList forwarded = out.filter(QRegularExpression(QStringLiteral("^\\[FINGER\\] \\[\\d\\d:")));
    QVERIFY(!forwarded.isEmpty());
    QCOMPARE(QSet<QString>(forwarded.begin(), forwarded.end()).size(), forwarded.size());
}

void TestFingerUpgradeJob::fingerAllModules_data()
{
    QTest::addColumn<QList<int>>("online");
    QTest::addColumn<bool>("cutReplies");
    // Only the thumb (0) and the wrist (5) are online.
    QTest::newRow("thumb and wrist") << QList<int>{0, 5} << false;
    // Every reply cut right after its AA 55, with other bytes in front of it
    // in the same read: the probe still finds the online modules.
    QTest::newRow("index and little finger, replies cut after the marker") << QList<int>{1, 4} << true;
}

void TestFingerUpgradeJob::fingerAllModules()
{
    QFETCH(QList<int>, online);
    QFETCH(bool, cutReplies);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // Every index from 0 to kCount-1 is switched on or off, so only the listed modules answer the
    // probe.
    bench.glove().call([&](GloveSimulator &sim) {
        for (int index = 0; index < SimModules::kCount; ++index)
            SimModules::setOnline(sim, index, online.contains(index));
        if (cutReplies) {
            sim.faults().beforeReply = QByteArray::fromHex("0102030405060708090A");
            sim.faults().splitAfterMarker = true;
        }
    });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result =
        runGloveJob({"--finger-upgrade", package.absoluteFilePath, "--finger-all", "--finger-log-file", log}, bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    for (int index : online)
        QVERIFY(out.contains(QStringLiteral("[CLI] 指尖 #%1 升级成功，版本：251777").arg(index)));
    QVERIFY(out.filter(QStringLiteral("无在线指尖模块")).isEmpty());
    // With --finger-all no single-module final status is printed; the run ends with the
    // all-modules final status instead.
    QVERIFY(out.filter(QStringLiteral("[CLI] 指尖升级最终状态：")).isEmpty());
    QVERIFY(out.last().startsWith(QStringLiteral("[CLI] 全部升级最终状态：")));
}

void TestFingerUpgradeJob::fingerRefused()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = runGloveJob({"--finger-upgrade", bench.filePath("absent.firmware"), "--finger-log-file", log},
                            bench.filePath(QString()));
    // Exit code 4 marks a refused start.
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[CLI] failed to start fingertip upgrade: Firmware file does not exist"));
    // The glove received no bytes, so the refusal came before anything was sent on the port.
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

void TestFingerUpgradeJob::fingerTargetRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("shown");
    // A mistyped target is shown as the default but flashes nothing.
    QTest::newRow("letters") << QStringLiteral("abc") << QStringLiteral("4");
    QTest::newRow("a list") << QStringLiteral("1,2") << QStringLiteral("4");
    QTest::newRow("a name") << QStringLiteral("thumb") << QStringLiteral("4");
    // "9" parses, so it is shown as given, but it is still refused; text that does not parse is
    // shown as the default 4.
    QTest::newRow("out of range") << QStringLiteral("9") << QStringLiteral("9");
}

void TestFingerUpgradeJob::fingerTargetRefused()
{
    QFETCH(QString, target);
    QFETCH(QString, shown);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = runGloveJob({"--finger-upgrade", package.absoluteFilePath, "--finger-target-index", target,
                             "--finger-log-file", log},
                            bench.filePath(QString()));
    // Every bad target ends as a refused start (code 4) with no bytes sent to the glove.
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    const QStringList out = TestSupport::outputLines(result);
    QVERIFY(out.contains(QStringLiteral("[CLI] 串口：COM5 @ 921600，目标 index=%1").arg(shown)));
    QCOMPARE(out.last(), QStringLiteral("[CLI] failed to start fingertip upgrade: 目标选择无效"));
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

void TestFingerUpgradeJob::fingerFails()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // The middle finger's boot-loader refuses the commit.
    bench.glove().call([](GloveSimulator &sim) { hc32BootLoader(sim, 12)->switches.commitResult = 19; });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = runGloveJob({"--finger-upgrade", package.absoluteFilePath, "--finger-target-index", "2",
                             "--finger-log-file", log},
                            bench.filePath(QString()));
    // Exit code 2 marks a failed upgrade, as opposed to 5 for a time-out.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    // The failure is not reported as a time-out: the stopping line never appears.
    QVERIFY(!TestSupport::outputLines(result).contains(QStringLiteral("[CLI] 指尖升级超时，正在停止...")));
    QVERIFY(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[CLI] 指尖升级最终状态：")));
}

void TestFingerUpgradeJob::fingerTimesOut()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // The ring finger is missing: its boot-loader never answers the sync.
    bench.glove().call([](GloveSimulator &sim) { SimModules::setOnline(sim, 3, false); });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    // A 1500 ms time-out bounds the wait for the missing module. Exit code 5 and the stopping line
    // mark the time-out.
    const auto result = runGloveJob({"--finger-upgrade", package.absoluteFilePath, "--finger-target-index", "3",
                             "--finger-timeout-ms", "1500",
                             "--finger-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 5, log));
    QVERIFY(TestSupport::outputLines(result).contains(QStringLiteral("[CLI] 指尖升级超时，正在停止...")));
    QVERIFY(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[CLI] 指尖升级最终状态：")));
}

// After the commit the little finger's version question is answered in the
// main board's form, as the main board answers it when the question reaches
// it (a select frame lost on the way): that is no version of the module's.
// The job shows none, and fails as a read-back that found no version does.
void TestFingerUpgradeJob::readBackTakesNoMainBoardAnswer()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // Module boards are numbered from kFirstModule, so +4 is the little finger, the job's default
    // target.
    constexpr int kLittleFinger = GloveSimulator::kFirstModule + 4;
    QString mainVersion;
    bench.glove().call([&](GloveSimulator &sim) {
        hc32BootLoader(sim, kLittleFinger)->settings.versionAfterCommit = 0;
        // The little finger now answers with the main board's payload, so any version it reports
        // after the commit is the main board's.
        sim.board(kLittleFinger).versionPayload = sim.board(GloveSimulator::kMainBoard).versionPayload;
        VelmarixDevice::DeviceVersionInfo info;
        // mainVersion is set only when that payload parses as an aggregate answer, so the
        // non-empty check confirms the main board answers in that form.
        if (VelmarixDevice::parseVersionPayload(sim.board(GloveSimulator::kMainBoard).versionPayload, &info)
            && info.isAggregate)
            mainVersion = info.versionText();
    });
    QVERIFY(!mainVersion.isEmpty());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = runGloveJob({"--finger-upgrade", package.absoluteFilePath, "--finger-log-file", log},
                                    bench.filePath(QString()));
    const QStringList out = TestSupport::outputLines(result);
    const QString dump = out.join(QLatin1Char('\n'));
    // Prints the exit code and last line for diagnosis; an empty output gives an empty string
    // instead of calling last() on an empty list.
    qInfo("the job ended %d: %s", result.exitCode, qPrintable(out.isEmpty() ? QString() : out.last()));
    // The version read back is not the module's: the upgrade is not confirmed.
    QVERIFY2(TestSupport::jobEndedAs(result, 2, log), qPrintable(dump));
    // Nothing follows "版本：", so no version is shown for the module.
    QCOMPARE(out.last(), QStringLiteral("[CLI] 指尖升级最终状态：指尖升级失败，版本："));
    QVERIFY2(!out.last().contains(mainVersion), qPrintable(QStringLiteral("the main board's %1 shown as the module's\n%2")
                                                             .arg(mainVersion, dump)));
    // At least one line must record that the main board's answer, with its version, was ignored.
    QVERIFY2(out.filter(QStringLiteral("Main board version answer ignored: %1").arg(mainVersion)).size() >= 1,
             qPrintable(dump));
}

QTEST_GUILESS_MAIN(TestFingerUpgradeJob)
#include "test_finger_upgrade_job.moc"
