// The batch connect test, the batch import self-test and the
// other-calibration job through the built program, against the simulated
// glove in this process (found through the port folder): their lines, exit
// codes and log files.

#include "tests/board/BatchTestSupport.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/cli/GloveJobBench.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

class TestBatchJobs : public QObject
{
    Q_OBJECT
private slots:
    void batchConnectTest();
    void batchImportSelfTest();
    void batchImportRefusesABadFileBeforeAnyBoardIsWritten();
    void otherCalibRoundTrip_data();
    void otherCalibRoundTrip();
    void otherCalibMissingImportFile();
    void otherCalibHugeImportFileIsRefusedWithoutReadingIt_data();
    void otherCalibHugeImportFileIsRefusedWithoutReadingIt();
};

namespace {

// Most a job may hold at its peak while it refuses a huge file: the
// program's own needs with room to spare, far below the file.
constexpr qint64 kJobPeakBoundMiB = 400;

// Parameter boards of the glove: the main board and the six modules.
const QList<int> kParamBoards{0, 10, 11, 12, 13, 14, 15};

QList<int> paramSaves(GloveSimThread &glove)
{
    QList<int> saves;
    glove.call([&](GloveSimulator &sim) {
        for (int board : kParamBoards)
            saves << hc32ParamBoard(sim, board)->saves;
    });
    return saves;
}

} // namespace

void TestBatchJobs::batchConnectTest()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM167")));
    const QString log = bench.filePath(QStringLiteral("batch.log"));
    auto result = runGloveJob({"--hc32-batch-connect-test", "--hc32-batch-param-repeat", "2", "--hc32-batch-param-folder",
                       bench.filePath("params"), "--hc32-batch-param-log-file", log},
                      bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_BATCH_CONNECT] 第1/2次连接 COM167 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_BATCH_CONNECT] 扫描文件夹：%1")
                             .arg(QDir::toNativeSeparators(bench.filePath("params")))));
    QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_CONNECT_ROW] ")).isEmpty());
    QCOMPARE(out.last(), QStringLiteral("[HC32_BATCH_CONNECT] 连续2次连接读取SN通过"));

    result = runGloveJob({"--hc32-batch-connect-test", "--hc32-batch-param-test", "--hc32-batch-param-port", "COM9",
                  "--hc32-batch-param-log-file", log},
                 bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_BATCH_CONNECT] 第1/1次连接 COM9 @ 921600"));
    QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_CONNECT] 连接失败：")).isEmpty());
}

void TestBatchJobs::batchImportSelfTest()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM167")));
    const QString folder = bench.filePath(QStringLiteral("params"));
    QVERIFY(QDir().mkpath(folder));
    // The glove answers with its device-information identity; a record for
    // the thumb module is named after that module's chip serial number.
    BatchTest::changeIdentity(bench.glove(), [](SimGloveIdentity &) {});
    const QString thumb = QStringLiteral("RX_%1_3.param").arg(BatchTest::serialOf(bench.glove(), 0));
    QVERIFY(BatchTest::writeFile(QDir(folder).filePath(thumb), BatchTest::pattern(900, 5)));
    const QString log = bench.filePath(QStringLiteral("logs/batch-import.log"));
    auto result = runGloveJob({"--hc32-batch-param-test", "--hc32-batch-param-folder", folder, "--hc32-batch-param-repeat",
                       "2", "--hc32-batch-param-log-file", log},
                      bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_BATCH_PARAM] 连接 COM167 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_BATCH_PARAM] 文件夹：%1").arg(QDir::toNativeSeparators(folder))));
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(out.contains(QStringLiteral("[HC32_BATCH_PARAM] 第 %1/2 轮导入").arg(round)));
        QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_PARAM] 第 %1 轮通过：").arg(round)).isEmpty());
    }
    QVERIFY(!out.filter(QStringLiteral("[HC32_BATCH_PARAM_ROW] ")).filter(thumb).isEmpty());
    // The second round's forwarding does not write the first round's lines again.
    QStringList serviceLines = out.filter(QStringLiteral("[HC32_BATCH_PARAM_SERVICE] "));
    QVERIFY(!serviceLines.isEmpty());
    QCOMPARE(serviceLines.removeDuplicates(), 0);
    QCOMPARE(out.last(), QStringLiteral("[HC32_BATCH_PARAM] 批量导入自测通过"));

    // A folder with no file for any module: the import fails, exit 3.
    const QString empty = bench.filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(empty));
    result = runGloveJob({"--hc32-batch-param-test", "--hc32-batch-param-folder", empty, "--hc32-batch-param-log-file", log},
                 bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 3, log));
    out = TestSupport::outputLines(result);
    QVERIFY(out.last().startsWith(QStringLiteral("[HC32_BATCH_PARAM] 第 1 轮失败：")));
}

// Six modules' files that each module takes and the main board's own, one
// byte more than it keeps: the job's import fails (exit 3) with nothing
// written to any board, where it used to write the six modules first and
// then leave the main board's local copies of them old.
void TestBatchJobs::batchImportRefusesABadFileBeforeAnyBoardIsWritten()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM167")));
    BatchTest::changeIdentity(bench.glove(), [](SimGloveIdentity &id) { id = SimGloveIdentity::q9(); });
    const QString folder = bench.filePath(QStringLiteral("params"));
    QVERIFY(QDir().mkpath(folder));
    for (int row = 0; row < 7; ++row) {
        const QString name = QStringLiteral("%1_%2_1.param")
                                 .arg(row == 6 ? QStringLiteral("TX") : QStringLiteral("RX"),
                                      BatchTest::serialOf(bench.glove(), row));
        QVERIFY(BatchTest::writeFile(QDir(folder).filePath(name),
                                     row == 6 ? QByteArray(32505, 'x') : BatchTest::pattern(400, row)));
    }
    const QString log = bench.filePath(QStringLiteral("batch.log"));
    const auto result = runGloveJob({"--hc32-batch-param-test", "--hc32-batch-param-folder", folder,
                                     "--hc32-batch-param-log-file", log},
                                    bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 3, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.last(), QStringLiteral("[HC32_BATCH_PARAM] 第 1 轮失败：批量导入存在失败：0/7"));
    const QStringList mainRow = out.filter(QStringLiteral("[HC32_BATCH_PARAM_ROW] 4A0主控|"));
    QCOMPARE(mainRow.size(), 1);
    QVERIFY2(mainRow.first().endsWith(QStringLiteral("|失败|File size must be 1~32504 bytes")),
             qPrintable(mainRow.first()));
    QCOMPARE(out.filter(QStringLiteral("|成功|")).size(), 0);

    // The glove: no module reached, no parameter message, nothing stored,
    // no flash refresh.
    for (int target = GloveSimulator::kFirstModule; target <= GloveSimulator::kLastModule; ++target)
        QVERIFY2(bench.glove().record().receivedBytesFor(target).isEmpty(), qPrintable(QString::number(target)));
    for (const SimWire::HostUnit &unit : bench.glove().record().units()) {
        QVERIFY2(!(unit.kind == SimWire::HostUnit::Frame && unit.command >= 0x75A8 && unit.command <= 0x7607),
                 qPrintable(QStringLiteral("parameter message 0x%1").arg(unit.command, 0, 16)));
    }
    QCOMPARE(paramSaves(bench.glove()), QList<int>(kParamBoards.size(), 0));
}

// An import file named as a hidden file comes back from the glove under that
// name made safe, and the job compares with that file.
void TestBatchJobs::otherCalibRoundTrip_data()
{
    QTest::addColumn<QString>("importName"); // empty: as the page exported it
    QTest::addColumn<QString>("exportedName");
    QTest::newRow("as exported") << QString() << QString();
    QTest::newRow("a hidden file's name") << ".joint.param" << "_joint.param";
}

void TestBatchJobs::otherCalibRoundTrip()
{
    QFETCH(QString, importName);
    QFETCH(QString, exportedName);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM184")));
    LocalCalibTest::changeRecords(bench.glove(), [](SimLocalCalibStore &, SimParamBoard &) {});
    // The joint record the glove holds, exported as the window would.
    const QString source = bench.filePath(QStringLiteral("source"));
    const QString problem = LocalCalibTest::exportRecords(QStringLiteral("COM184"), source, true);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QStringList files = QDir(source).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QString importPath = QDir(source).filePath(files.first());
    if (!importName.isEmpty()) {
        QVERIFY(QFile::rename(importPath, QDir(source).filePath(importName)));
        importPath = QDir(source).filePath(importName);
    }
    const QString saved = exportedName.isEmpty() ? files.first() : exportedName;
    const QString exportDir = bench.filePath(QStringLiteral("other"));
    const QString log = bench.filePath(QStringLiteral("other.log"));
    const auto result = runGloveJob({"--hc32-other-calib-test", "--hc32-other-calib-import", importPath,
                             "--hc32-other-calib-export-dir", exportDir, "--hc32-other-calib-repeat", "2",
                             "--hc32-other-calib-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_OTHER_CALIB] round 1/2 start"));
    const qint64 bytes = QFileInfo(importPath).size();
    QVERIFY(out.contains(QStringLiteral("[HC32_OTHER_CALIB] round 1 passed, bytes=%1").arg(bytes)));
    QVERIFY(!out.filter(QStringLiteral("[HC32_OTHER_IMPORT_SERVICE] ")).isEmpty());
    QVERIFY(!out.filter(QStringLiteral("[HC32_OTHER_EXPORT_SERVICE] ")).isEmpty());
    for (const QString &round : {QStringLiteral("/round_01"), QStringLiteral("/round_02")})
        QCOMPARE(QDir(exportDir + round).entryList(QDir::Files | QDir::Hidden), QStringList{saved});
    QCOMPARE(out.last(), QStringLiteral("[HC32_OTHER_CALIB] all 2 rounds passed"));
}

void TestBatchJobs::otherCalibMissingImportFile()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM184")));
    const QString log = bench.filePath(QStringLiteral("other.log"));
    const QString missing = bench.filePath(QStringLiteral("missing.param"));
    const auto result = runGloveJob({"--hc32-other-calib-test", "--hc32-other-calib-import", missing,
                             "--hc32-other-calib-log-file", log},
                            bench.filePath(QString()));
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    QCOMPARE(TestSupport::outputLines(result), QStringList{QStringLiteral("[HC32_OTHER_CALIB] import file open failed: %1")
                                            .arg(QDir::toNativeSeparators(missing))});
    QVERIFY(bench.glove().record().receivedBytes().isEmpty());
}

// An import file far larger than a joint record, sparse (it takes no room,
// but whoever reads it reads all of it): the job reads it once and no more
// than a record holds, goes on as for any file it could open, and the
// import refuses it by its size, before anything is sent: exit 4 with the
// import's own text, and the job's memory stays far below the file.
void TestBatchJobs::otherCalibHugeImportFileIsRefusedWithoutReadingIt_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("512 MiB") << (qint64(512) << 20);
    QTest::newRow("2 GiB") << (qint64(2) << 30);
}

void TestBatchJobs::otherCalibHugeImportFileIsRefusedWithoutReadingIt()
{
    QFETCH(qint64, size);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove(QStringLiteral("COM184")));
    const QString importPath = bench.filePath(QStringLiteral("huge_joint.param"));
    QVERIFY(makeSparseFile(importPath, size));
    const QString log = bench.filePath(QStringLiteral("other.log"));
    const auto result = runGloveJob({"--hc32-other-calib-test", "--hc32-other-calib-import", importPath,
                                     "--hc32-other-calib-export-dir", bench.filePath(QStringLiteral("other")),
                                     "--hc32-other-calib-repeat", "1", "--hc32-other-calib-log-file", log},
                                    bench.filePath(QString()));
    const qint64 peakMiB = largestJobPeakMiB();
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_OTHER_CALIB] round 1/1 start"));
    QVERIFY(out.contains(QStringLiteral("[HC32_OTHER_CALIB] import status: 联合参数文件长度无效：%1 字节").arg(size)));
    QVERIFY(BatchTest::framesOf(bench.glove().record().units(), 0x7604).isEmpty());
    qInfo("largest job peak: %lld MiB", peakMiB);
    QVERIFY2(peakMiB < kJobPeakBoundMiB, qPrintable(QStringLiteral("a job held %1 MiB").arg(peakMiB)));
}

QTEST_GUILESS_MAIN(TestBatchJobs)
#include "test_batch_jobs.moc"
