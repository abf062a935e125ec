// The jobs of the parameter side through the built program against a glove
// whose main board streams, as a real one does (every 10 ms, from power-on
// and again after each restart): the parameter round trips of a module and
// of the main board, the device-information refresh, the local calibration
// export, the batch import and the joint-calibration round trip. Each runs
// several rounds; every round must hold.

#include "board/Hc32LocalCalibExportService.h"
#include "sim/glove/MainBoardApp.h"
#include "sim/glove/SimDeviceInfo.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/cli/GloveJobBench.h"

#include <QDir>
#include <QtTest>

namespace {
constexpr int kJobMs = 240000;
constexpr int kStreamPeriodMs = 10;
} // namespace

class TestJobsOnAStreamingGlove : public BoardJobTest
{
    Q_OBJECT
private slots:
    void init();

    void paramRoundTrip_data();
    void paramRoundTrip();
    void deviceInfoRefresh();
    void localExport();
    void batchImport();
    void jointRoundTrip();

private:
    // The glove streams; the program finds it streaming whatever it stopped before.
    void startStream();
    bool streaming();
};

void TestJobsOnAStreamingGlove::init()
{
    setUpGlove();
    if (QTest::currentTestFailed())
        return;
    m_glove->call([](GloveSimulator &sim) { sim.mainBoard().streamPeriodMs = kStreamPeriodMs; });
    startStream();
    QVERIFY(streaming());
}

void TestJobsOnAStreamingGlove::startStream()
{
    m_glove->call([](GloveSimulator &sim) { sim.powerCycle(); });
}

bool TestJobsOnAStreamingGlove::streaming()
{
    // No program has the port open yet, so the frames go nowhere (as into a
    // closed serial port): what is judged is that the main board sends them.
    return m_glove->fetch([](GloveSimulator &sim) {
        const auto *app = dynamic_cast<MainBoardApp *>(sim.role(GloveSimulator::kMainBoard));
        return app && app->streaming();
    });
}

void TestJobsOnAStreamingGlove::paramRoundTrip_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("bodySize");
    // Bodies of many chunks: every chunk answer must be the next frame that comes.
    QTest::newRow("middle finger") << 12 << 16000;
    QTest::newRow("main board") << 0 << 20000;
}

// The parameter self-test: import the file, export it again, compare; three rounds.
void TestJobsOnAStreamingGlove::paramRoundTrip()
{
    QFETCH(int, mode);
    QFETCH(int, bodySize);
    const QString source = m_dir->filePath(QStringLiteral("source/streamed.param"));
    QVERIFY(QDir().mkpath(QFileInfo(source).absolutePath()));
    QVERIFY(BatchTest::writeFile(source, BatchTest::pattern(bodySize, mode + 1)));

    const QString exportDir = m_dir->filePath(QStringLiteral("export"));
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", QString::number(mode),
                             "--hc32-param-import", source, "--hc32-param-export-dir", exportDir,
                             "--hc32-param-repeat", "3", "--hc32-param-log-file", log}, kJobMs);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    for (int round = 1; round <= 3; ++round)
        QVERIFY2(out.contains(QStringLiteral("[HC32_PARAM] 第%1轮比对通过：导出 param 与原始文件完全一致").arg(round)),
                 qPrintable(out.join(QLatin1Char('\n'))));
    QVERIFY(out.filter(QStringLiteral("导出失败")).isEmpty());
}

void TestJobsOnAStreamingGlove::deviceInfoRefresh()
{
    m_glove->call([](GloveSimulator &sim) {
        deviceInfoBoard(sim)->identity.setSerialChanged(3, true);
        deviceInfoBoard(sim)->publish(sim);
    });
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    for (int round = 1; round <= 2; ++round) {
        startStream();
        const auto result = run({"--device-info-refresh-test", "--device-info-refresh-port", kPort,
                                 "--device-info-refresh-log-file", log}, kJobMs);
        QVERIFY(TestSupport::jobEndedAs(result, 0, log));
        const QStringList out = TestSupport::outputLines(result);
        QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO] changed detected: yes ")).size(), 1);
        QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO_ROW_AFTER] ")).size(), 6);
        // The refresh is asked again in the next round.
        m_glove->call([](GloveSimulator &sim) {
            deviceInfoBoard(sim)->identity.setSerialChanged(3, true);
            deviceInfoBoard(sim)->publish(sim);
        });
    }
}

void TestJobsOnAStreamingGlove::localExport()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    const QString problem = LocalCalibTest::exportRecords(kPort, reference, false);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const int files = int(QDir(reference).entryList(QDir::Files).size());
    QVERIFY(files >= 3);
    startStream();
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-repeat", "3", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", m_dir->filePath(QStringLiteral("repeat")),
                             "--hc32-local-calib-export-ref-dir", reference, "--hc32-local-calib-export-log-file", log},
                            kJobMs);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    for (int round = 1; round <= 3; ++round)
        QVERIFY2(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第%1轮成功").arg(round)),
                 qPrintable(out.join(QLatin1Char('\n'))));
}

void TestJobsOnAStreamingGlove::batchImport()
{
    const QString folder = m_dir->filePath(QStringLiteral("params"));
    QVERIFY(QDir().mkpath(folder));
    BatchTest::changeIdentity(*m_glove, [](SimGloveIdentity &) {});
    for (int row : {0, 4}) {
        const QString name = QStringLiteral("RX_%1_3.param").arg(BatchTest::serialOf(*m_glove, row));
        QVERIFY(BatchTest::writeFile(QDir(folder).filePath(name), BatchTest::pattern(900 + row, 5 + row)));
    }
    startStream();
    const QString log = m_dir->filePath(QStringLiteral("batch.log"));
    const auto result = run({"--hc32-batch-param-test", "--hc32-batch-param-port", kPort, "--hc32-batch-param-folder",
                             folder, "--hc32-batch-param-repeat", "3", "--hc32-batch-param-log-file", log}, kJobMs);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    for (int round = 1; round <= 3; ++round)
        QVERIFY2(!out.filter(QStringLiteral("[HC32_BATCH_PARAM] 第 %1 轮通过：").arg(round)).isEmpty(),
                 qPrintable(out.join(QLatin1Char('\n'))));
    QCOMPARE(out.last(), QStringLiteral("[HC32_BATCH_PARAM] 批量导入自测通过"));
}

void TestJobsOnAStreamingGlove::jointRoundTrip()
{
    const QString source = m_dir->filePath(QStringLiteral("source"));
    const QString problem = LocalCalibTest::exportRecords(kPort, source, true);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QStringList files = QDir(source).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    startStream();
    const QString log = m_dir->filePath(QStringLiteral("other.log"));
    const auto result = run({"--hc32-other-calib-test", "--hc32-other-calib-port", kPort, "--hc32-other-calib-import",
                             QDir(source).filePath(files.first()), "--hc32-other-calib-export-dir",
                             m_dir->filePath(QStringLiteral("other")), "--hc32-other-calib-repeat", "3",
                             "--hc32-other-calib-log-file", log}, kJobMs);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[HC32_OTHER_CALIB] all 3 rounds passed"));
}

QTEST_GUILESS_MAIN(TestJobsOnAStreamingGlove)
#include "test_jobs_on_a_streaming_glove.moc"
