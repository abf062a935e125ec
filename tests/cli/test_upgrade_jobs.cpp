// The wireless-chip upgrade, the wireless version stress, the fingertip
// upgrade and the batch and other-calibration jobs through the built
// program, against the simulated glove in this process (found through the
// port folder): their lines, exit codes and log files.

#include "board/Hc32LocalCalibExportService.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimModules.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/common/TestSupport.h"
#include "tests/upgrade/NrfBench.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QDir>
#include <QtTest>

#include <memory>

namespace {
// Time limit for each run of the built program, two minutes, before runProcess stops waiting; the
// timeout tests set the program's own job timeouts far below this so it ends first.
constexpr int kJobMs = 120000;

// Runs the built program with the given arguments in workingDir, using the system environment plus
// QT_QPA_PLATFORM=offscreen so it can start with no display; every test passes its bench folder as
// workingDir.
TestSupport::ProcessResult run(const QStringList &arguments, const QString &workingDir, int timeoutMs = kJobMs)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return TestSupport::runProcess(TestSupport::velmarixExecutable(), arguments, timeoutMs, workingDir, environment);
}

} // namespace

// QtTest runs each private slot as a test, and each one builds its own bench and simulated glove,
// so no state carries from one test to the next; a slot ending in _data supplies rows for the slot
// of the same name.
class TestUpgradeJobs : public QObject
{
    Q_OBJECT
private slots:
    void nrfUpgradeSucceeds();
    void nrfUpgradeRefused();
    void nrfUpgradeTimesOut();
    void nrfUpgradeFails();
    void nrfUpgradeRunsWithoutItsLog();
    void versionStress();
    void versionStressFails();

    void fingerSingleSucceeds();
    // QtTest calls this first and then runs fingerAllModules once for each row it adds.
    void fingerAllModules_data();
    void fingerAllModules();
    void fingerRefused();
    void fingerTargetRefused_data();
    void fingerTargetRefused();
    void fingerFails();
    void fingerTimesOut();

    void batchConnectTest();
    void batchImportSelfTest();
    void otherCalibRoundTrip();
    void otherCalibMissingImportFile();
};

// ---- wireless chip

void TestUpgradeJobs::nrfUpgradeSucceeds()
{
    // The glove must be open before the program starts, because the program looks for its port
    // while it runs.
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(20000));
    const QString log = bench.filePath(QStringLiteral("logs/nrf.log"));
    // The upgrade path uses the "--option=value" form here and the port uses it in the refused
    // test, so both argument forms get parsed somewhere in this file.
    const auto result = run({"--bluetooth-nrf-upgrade=" + image, "--bluetooth-nrf-port", "COM29",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    // Exit code 0 is success; the tests below expect 4 when a job refuses to start, 2 when it
    // fails, 3 when a batch import finds nothing, and 5 when it times out.
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // The first three lines are a fixed header; the upgrade header shows baud 460800, while the
    // version stress job below reports 921600.
    QCOMPARE(out.mid(0, 3), (QStringList{QStringLiteral("[CLI] nRF52840 UART unattended upgrade started"),
                                         QStringLiteral("[CLI] firmware: %1").arg(QDir::toNativeSeparators(image)),
                                         QStringLiteral("[CLI] port: COM29, baud: 460800")}));
    // mid(3, size - 4) takes everything between the three header lines and the last line; for 10
    // lines that is indexes 3 to 8, and each one must carry the chip's prefix.
    for (const QString &line : out.mid(3, out.size() - 4))
        QVERIFY2(line.startsWith(QStringLiteral("[nRF52840] ")), qPrintable(line));
    QCOMPARE(out.last(), QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
}

void TestUpgradeJobs::nrfUpgradeRefused()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    // The image path names a file that was never written, so the job cannot start.
    const auto result = run({"--bluetooth-nrf-upgrade", bench.filePath("absent.bin"), "--bluetooth-nrf-port=COM29",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    QVERIFY2(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[CLI] failed to start nRF52840 upgrade: ")),
             qPrintable(TestSupport::outputLines(result).last()));
    // A refused start must send nothing at all to the simulated glove.
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

void TestUpgradeJobs::nrfUpgradeTimesOut()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // An image of 262144 bytes paired with an 800 ms timeout gives the transfer no time to finish,
    // so the timeout path runs instead of success.
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(262144));
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    const auto result = run({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM29",
                             "--bluetooth-nrf-timeout-ms", "800", "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 5, log));
    const QStringList out = TestSupport::outputLines(result);
    QVERIFY(out.contains(QStringLiteral("[CLI] nRF52840 upgrade timeout, stopping...")));
    // After a timeout the job still prints its final status line, and that line must not report
    // success.
    QVERIFY(out.last().startsWith(QStringLiteral("[CLI] nRF52840 upgrade finished: ")));
    QVERIFY(!out.last().endsWith(QStringLiteral(": success")));
}

void TestUpgradeJobs::nrfUpgradeFails()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // A listed port that is no serial device.
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), QDir(bench.portDir()).filePath(QStringLiteral("COM8"))));
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(20000));
    const QString log = bench.filePath(QStringLiteral("nrf.log"));
    const auto result = run({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM8",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    // Exit 2 with no timeout line shows the job failed on the port itself and not through its
    // timer.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    QVERIFY(!TestSupport::outputLines(result).contains(QStringLiteral("[CLI] nRF52840 upgrade timeout, stopping...")));
}

void TestUpgradeJobs::nrfUpgradeRunsWithoutItsLog()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    // An empty plain file named "blocker" means "blocker/nrf.log" cannot be created, because its
    // parent is a file and not a directory.
    QFile blocker(bench.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString image = bench.writeFile(QStringLiteral("chip.bin"), NrfBench::image(20000));
    const auto result = run({"--bluetooth-nrf-upgrade", image, "--bluetooth-nrf-port", "COM29",
                             "--bluetooth-nrf-log-file", bench.filePath("blocker/nrf.log")},
                            bench.filePath(QString()));
    // The log cannot be written, so an empty log path is passed; the upgrade must still run to
    // success.
    QVERIFY(TestSupport::jobEndedAs(result, 0, QString()));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[CLI] nRF52840 upgrade finished: success"));
}

void TestUpgradeJobs::versionStress()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("stress.log"));
    // A gap of -1 ms is passed on purpose; the start line then reports gap=0ms, so a negative gap
    // ends up as zero.
    const auto result = run({"--bluetooth-version-stress", "--bluetooth-nrf-port=COM29",
                             "--bluetooth-version-stress-count", "3", "--bluetooth-version-stress-gap-ms", "-1",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[nRF_VERSION] stress start: port=COM29 baud=921600 count=3 gap=0ms"));
    // Each of the three rounds must print its open line and exactly one OK line; the regex needs
    // at least one non-space character after "version=", so an empty version fails the check.
    for (int round = 1; round <= 3; ++round) {
        QVERIFY(out.contains(QStringLiteral("[nRF_VERSION] round %1/3 open").arg(round)));
        QCOMPARE(out.filter(QRegularExpression(QStringLiteral("^\\[nRF_VERSION\\] round %1 OK version=\\S")
                                                   .arg(round))).size(),
                 1);
    }
    // Serial messages from the connection are forwarded into the output with their own prefix.
    QVERIFY(!out.filter(QStringLiteral("[nRF_VERSION] serial: ")).isEmpty());
    // With no failed round, the summary shows "-" for failed_rounds instead of a list.
    QCOMPARE(out.last(), QStringLiteral("[nRF_VERSION] stress summary: ok=3 fail=0 failed_rounds=-"));
}

void TestUpgradeJobs::versionStressFails()
{
    NrfBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("stress.log"));
    // A count of 0 runs one round; nothing listens on COM82, the default port.
    const auto result = run({"--bluetooth-version-stress", "--bluetooth-version-stress-count", "0",
                             "--bluetooth-nrf-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    // With no port or gap given, the start line shows the defaults: COM82, baud 921600 and a 150
    // ms gap; the count of 0 appears as 1.
    QCOMPARE(out.first(), QStringLiteral("[nRF_VERSION] stress start: port=COM82 baud=921600 count=1 gap=150ms"));
    QVERIFY(out.contains(QStringLiteral(
        "[nRF_VERSION] round 1 FAIL opened=false version=\"\" status=\"Idle\" serial=\"Open serial port failed: COM82\"")));
    QCOMPARE(out.last(), QStringLiteral("[nRF_VERSION] stress summary: ok=0 fail=1 failed_rounds=1"));
}

// ---- fingertip

void TestUpgradeJobs::fingerSingleSucceeds()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    // Builds a firmware package with a 2048-byte image and fills in package, whose
    // absoluteFilePath is passed to the program.
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    // Without a target index the little finger (4) is upgraded.
    const auto result = run({"--finger-upgrade", package.absoluteFilePath, "--finger-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // The header shows port COM5 at 921600 and target index 4, even though no port or target was
    // passed.
    QCOMPARE(out.mid(0, 3), (QStringList{QStringLiteral("[CLI] 指尖自动升级已启动"),
                                         QStringLiteral("[CLI] 固件：%1").arg(QDir::toNativeSeparators(package.absoluteFilePath)),
                                         QStringLiteral("[CLI] 串口：COM5 @ 921600，目标 index=4")}));
    QVERIFY(out.last().startsWith(QStringLiteral("[CLI] 指尖升级最终状态：")));
    // The final status line must end with the version 251777 after the upgrade.
    QVERIFY(out.last().endsWith(QStringLiteral("，版本：251777")));
    // Each log line of the service comes once.
    const QStringList forwarded = out.filter(QRegularExpression(QStringLiteral("^\\[FINGER\\] \\[\\d\\d:")));
    QVERIFY(!forwarded.isEmpty());
    QCOMPARE(QSet<QString>(forwarded.begin(), forwarded.end()).size(), forwarded.size());
}

void TestUpgradeJobs::fingerAllModules_data()
{
    // The online column lists the module indexes to bring online; every other index up to
    // SimModules::kCount is taken offline.
    QTest::addColumn<QList<int>>("online");
    QTest::addColumn<bool>("cutReplies");
    QTest::newRow("thumb and wrist") << QList<int>{0, 5} << false;
    // Every reply cut right after its AA 55, with other bytes in front of it
    // in the same read: the probe still finds the online modules.
    QTest::newRow("index and little finger, replies cut after the marker") << QList<int>{1, 4} << true;
}

void TestUpgradeJobs::fingerAllModules()
{
    QFETCH(QList<int>, online);
    QFETCH(bool, cutReplies);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // call runs the lambda against the simulator itself, so the modules and faults are set up
    // before the program starts.
    bench.glove().call([&](GloveSimulator &sim) {
        for (int index = 0; index < SimModules::kCount; ++index)
            SimModules::setOnline(sim, index, online.contains(index));
        if (cutReplies) {
            // These bytes are sent ahead of each reply, in the same read as the reply's marker.
            sim.faults().beforeReply = QByteArray::fromHex("0102030405060708090A");
            // Cuts each reply right after its marker, so the rest arrives in a later read.
            sim.faults().splitAfterMarker = true;
        }
    });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result =
        run({"--finger-upgrade", package.absoluteFilePath, "--finger-all", "--finger-log-file", log}, bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // Each online module must get its own success line with the expected version.
    for (int index : online)
        QVERIFY(out.contains(QStringLiteral("[CLI] 指尖 #%1 升级成功，版本：251777").arg(index)));
    // No line may say that no fingertip module is online; this would show the probe missed the
    // modules.
    QVERIFY(out.filter(QStringLiteral("无在线指尖模块")).isEmpty());
    // In all-modules mode the per-finger final line is not printed; only the overall final status
    // line ends the output.
    QVERIFY(out.filter(QStringLiteral("[CLI] 指尖升级最终状态：")).isEmpty());
    QVERIFY(out.last().startsWith(QStringLiteral("[CLI] 全部升级最终状态：")));
}

void TestUpgradeJobs::fingerRefused()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = run({"--finger-upgrade", bench.filePath("absent.firmware"), "--finger-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    // A missing firmware file is refused with this exact message before the glove is touched, as
    // the check below shows.
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[CLI] failed to start fingertip upgrade: Firmware file does not exist"));
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

void TestUpgradeJobs::fingerTargetRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("shown");
    // A mistyped target is shown as the default but flashes nothing.
    QTest::newRow("letters") << QStringLiteral("abc") << QStringLiteral("4");
    QTest::newRow("a list") << QStringLiteral("1,2") << QStringLiteral("4");
    QTest::newRow("a name") << QStringLiteral("thumb") << QStringLiteral("4");
    // A number out of range is shown as typed, unlike the rows above, which show the default 4; it
    // is still refused.
    QTest::newRow("out of range") << QStringLiteral("9") << QStringLiteral("9");
}

void TestUpgradeJobs::fingerTargetRefused()
{
    QFETCH(QString, target);
    QFETCH(QString, shown);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = run({"--finger-upgrade", package.absoluteFilePath, "--finger-target-index", target,
                             "--finger-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    const QStringList out = TestSupport::outputLines(result);
    // The header is printed before the target is checked, so it appears even when the start is
    // refused.
    QVERIFY(out.contains(QStringLiteral("[CLI] 串口：COM5 @ 921600，目标 index=%1").arg(shown)));
    // Each row ends with the same invalid-target message and exit code 4, and sends the glove no
    // bytes.
    QCOMPARE(out.last(), QStringLiteral("[CLI] failed to start fingertip upgrade: 目标选择无效"));
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

void TestUpgradeJobs::fingerFails()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // The middle finger's boot-loader refuses the commit.
    bench.glove().call([](GloveSimulator &sim) { hc32BootLoader(sim, 12)->switches.commitResult = 19; });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    const auto result = run({"--finger-upgrade", package.absoluteFilePath, "--finger-target-index", "2",
                             "--finger-log-file", log},
                            bench.filePath(QString()));
    // A refused commit ends the job with exit 2 and no timeout line, so the failure does not come
    // from the timer.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    QVERIFY(!TestSupport::outputLines(result).contains(QStringLiteral("[CLI] 指尖升级超时，正在停止...")));
    QVERIFY(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[CLI] 指尖升级最终状态：")));
}

void TestUpgradeJobs::fingerTimesOut()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    // The ring finger is missing: its boot-loader never answers the sync.
    bench.glove().call([](GloveSimulator &sim) { SimModules::setOnline(sim, 3, false); });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("finger.firmware"), 2048, &package));
    const QString log = bench.filePath(QStringLiteral("finger.log"));
    // A 1500 ms timeout makes the job stop quickly while it waits for an answer that never comes.
    const auto result = run({"--finger-upgrade", package.absoluteFilePath, "--finger-target-index", "3",
                             "--finger-timeout-ms", "1500",
                             "--finger-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 5, log));
    QVERIFY(TestSupport::outputLines(result).contains(QStringLiteral("[CLI] 指尖升级超时，正在停止...")));
    // After stopping on a timeout the job still prints its final status line.
    QVERIFY(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[CLI] 指尖升级最终状态：")));
}

// ---- batch and other-calibration jobs

void TestUpgradeJobs::batchConnectTest()
{
    SerialUpgradeBench bench;
    // The glove is opened on COM167 here, which is the port the batch header reports when no port
    // is passed.
    QVERIFY(bench.openGlove(QStringLiteral("COM167")));
    const QString log = bench.filePath(QStringLiteral("batch.log"));
    // A repeat count of 2 gives two connections, which the first line shows as 1/2; the params
    // folder need not exist for the connect test to pass.
    auto result = run({"--hc32-batch-connect-test", "--hc32-batch-param-repeat", "2", "--hc32-batch-param-folder",
                       bench.filePath("params"), "--hc32-batch-param-log-file", log},
                      bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_BATCH_CONNECT] 第1/2次连接 COM167 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_BATCH_CONNECT] 扫描文件夹：%1")
                             .arg(QDir::toNativeSeparators(bench.filePath("params")))));
    QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_CONNECT_ROW] ")).isEmpty());
    // The last line reports both connections passed, each one reading the serial number.
    QCOMPARE(out.last(), QStringLiteral("[HC32_BATCH_CONNECT] 连续2次连接读取SN通过"));

    // Both batch flags are given here, and the first line shows the connect job runs; COM9 has no
    // glove behind it.
    result = run({"--hc32-batch-connect-test", "--hc32-batch-param-test", "--hc32-batch-param-port", "COM9",
                  "--hc32-batch-param-log-file", log},
                 bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    out = TestSupport::outputLines(result);
    // With no repeat count given, a single connection is made, shown as 1/1.
    QCOMPARE(out.first(), QStringLiteral("[HC32_BATCH_CONNECT] 第1/1次连接 COM9 @ 921600"));
    QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_CONNECT] 连接失败：")).isEmpty());
}

void TestUpgradeJobs::batchImportSelfTest()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM167")));
    const QString folder = bench.filePath(QStringLiteral("params"));
    QVERIFY(QDir().mkpath(folder));
    // The glove answers with its device-information identity; a record for
    // the thumb module is named after that module's chip serial number.
    BatchTest::changeIdentity(bench.glove(), [](SimGloveIdentity &) {});
    // Module 0's chip serial number is put into the file name, so the import can match this file
    // to the thumb.
    const QString thumb = QStringLiteral("RX_%1_3.param").arg(BatchTest::serialOf(bench.glove(), 0));
    // Writes the record contents for the thumb file into the folder.
    QVERIFY(BatchTest::writeFile(QDir(folder).filePath(thumb), BatchTest::pattern(900, 5)));
    const QString log = bench.filePath(QStringLiteral("logs/batch-import.log"));
    auto result = run({"--hc32-batch-param-test", "--hc32-batch-param-folder", folder, "--hc32-batch-param-repeat",
                       "2", "--hc32-batch-param-log-file", log},
                      bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_BATCH_PARAM] 连接 COM167 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_BATCH_PARAM] 文件夹：%1").arg(QDir::toNativeSeparators(folder))));
    // Each round must print its start line and a pass line.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(out.contains(QStringLiteral("[HC32_BATCH_PARAM] 第 %1/2 轮导入").arg(round)));
        QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_PARAM] 第 %1 轮通过：").arg(round)).isEmpty());
    }
    // At least one row line must name the thumb's file, which shows the file was found and used.
    QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_PARAM_ROW] ")).filter(thumb).isEmpty());
    // The second round's forwarding does not write the first round's lines again.
    QStringList serviceLines = out.filter(QStringLiteral("[HC32_BATCH_PARAM_SERVICE] "));
    QVERIFY(!serviceLines.isEmpty());
    // removeDuplicates returns how many lines it removed; 0 means no service line appears twice
    // across the two rounds.
    QCOMPARE(serviceLines.removeDuplicates(), 0);
    QCOMPARE(out.last(), QStringLiteral("[HC32_BATCH_PARAM] 批量导入自测通过"));

    // A folder with no file for any module: the import fails, exit 3.
    const QString empty = bench.filePath(QStringLiteral("empty"));
    // The empty folder is made in the same bench, and the log path from the first run is reused.
    QVERIFY(QDir().mkpath(empty));
    result = run({"--hc32-batch-param-test", "--hc32-batch-param-folder", empty, "--hc32-batch-param-log-file", log},
                 bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 3, log));
    out = TestSupport::outputLines(result);
    // The job stops on its first round, and the last line is the round 1 failure.
    QVERIFY(out.last().startsWith(QStringLiteral("[HC32_BATCH_PARAM] 第 1 轮失败：")));
}

void TestUpgradeJobs::otherCalibRoundTrip()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM184")));
    // Called with a lambda that changes nothing, so the stored records stay as they are.
    LocalCalibTest::changeRecords(bench.glove(), [](SimLocalCalibStore &, SimParamBoard &) {});
    // The joint record the glove holds, exported as the window would.
    const QString source = bench.filePath(QStringLiteral("source"));
    // Exports the glove's records into source before the program runs; a non-empty return is an
    // error message, shown if the check fails.
    const QString problem = LocalCalibTest::exportRecords(QStringLiteral("COM184"), source, true);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QStringList files = QDir(source).entryList(QDir::Files);
    // The export must produce exactly one file, which then becomes the import file for the job.
    QCOMPARE(files.size(), 1);
    const QString importPath = QDir(source).filePath(files.first());
    const QString exportDir = bench.filePath(QStringLiteral("other"));
    const QString log = bench.filePath(QStringLiteral("other.log"));
    const auto result = run({"--hc32-other-calib-test", "--hc32-other-calib-import", importPath,
                             "--hc32-other-calib-export-dir", exportDir, "--hc32-other-calib-repeat", "2",
                             "--hc32-other-calib-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_OTHER_CALIB] round 1/2 start"));
    // The pass line reports the byte count, which must equal the size of the import file on disk.
    const qint64 bytes = QFileInfo(importPath).size();
    QVERIFY(out.contains(QStringLiteral("[HC32_OTHER_CALIB] round 1 passed, bytes=%1").arg(bytes)));
    QVERIFY(!out.filter(QStringLiteral("[HC32_OTHER_IMPORT_SERVICE] ")).isEmpty());
    QVERIFY(!out.filter(QStringLiteral("[HC32_OTHER_EXPORT_SERVICE] ")).isEmpty());
    // Each round exports into its own numbered subfolder; round 2 must hold a file with the same
    // name as the import file.
    QVERIFY(QFile::exists(exportDir + QStringLiteral("/round_02/") + files.first()));
    // The last line confirms both rounds passed, with the count taken from
    // --hc32-other-calib-repeat.
    QCOMPARE(out.last(), QStringLiteral("[HC32_OTHER_CALIB] all 2 rounds passed"));
}

void TestUpgradeJobs::otherCalibMissingImportFile()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM184")));
    const QString log = bench.filePath(QStringLiteral("other.log"));
    const QString missing = bench.filePath(QStringLiteral("missing.param"));
    // The import file does not exist, so the job stops before it talks to the glove.
    const auto result = run({"--hc32-other-calib-test", "--hc32-other-calib-import", missing,
                             "--hc32-other-calib-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    // The whole output is this single line, with the path in native separators; nothing else is
    // printed before the job stops.
    QCOMPARE(TestSupport::outputLines(result), QStringList{QStringLiteral("[HC32_OTHER_CALIB] import file open failed: %1")
                                            .arg(QDir::toNativeSeparators(missing))});
    // No bytes may reach the glove when the import file cannot be opened.
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

// Creates a main that runs the tests with no GUI application; the moc include below is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpgradeJobs)
#include "test_upgrade_jobs.moc"
