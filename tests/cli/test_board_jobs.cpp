// The parameter, local calibration export and device-information jobs
// through the built program, against the simulated glove in this process
// (the program finds it through the port folder): their lines, exit codes
// and log files.

#include "board/Hc32LocalCalibExportService.h"
#include "board/Hc32ParamService.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimModules.h"
#include "sim/glove/SimParamBoard.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

namespace {
// Runs the built program's board self-test jobs as child processes against a simulated glove, then
// checks their output lines, exit codes and log files. Before each test, init builds a fresh
// temporary folder, a port folder inside it and a glove on kPort; cleanup tears them down in
// reverse order, so no test sees another's files or device state. The run helper starts the
// program with the offscreen platform inside the temporary folder. The exportParamFile and
// exportLocalReference helpers use in-process services to make the reference files that the jobs
// compare against. Tests also reach into the simulator through m_glove->call to seed or read its
// boards, and read its received-byte record to prove a job refused before sending anything.
const QString kPort = QStringLiteral("COM7");
// None of the jobs below gets a baud flag, yet every expected connect or query line reads 921600.
// Only the in-process exportParamFile passes this value explicitly.
const QString kBaud = QStringLiteral("921600");
// Allows two minutes per child process. The refusal tests pass their own 30000 ms limit instead,
// because a refusal should need no device time.
constexpr int kJobMs = 120000;
} // namespace

// Each private slot is one QtTest case, wrapped by its own init/cleanup pair. A slot ending in
// _data supplies the rows for the slot of the same name.
class TestBoardJobs : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void paramRoundTripsOverRounds();
    void paramWritesPnAndHandInQueryMode();
    void paramRefusesAnUnknownHand();
    void deviceGivenNamesStayOnTheirLine();
    void paramConnectFails();
    void paramScanFindsTheModules();
    void selfTestLogThatCannotBeOpened_data();
    void selfTestLogThatCannotBeOpened();
    void selfTestsRefuseFilesBeforeTouchingTheGlove_data();
    void selfTestsRefuseFilesBeforeTouchingTheGlove();

    void localExportMatchesItsReference();
    void localExportMismatch();
    void repeatedExportEndsWithTheFailedRound();
    void localExportConnectTest();

    void deviceInfoNothingToRefresh();
    void deviceInfoRefreshes();
    void deviceInfoRefreshFails();
    void deviceInfoBadBaud();

private:
    // Launches the program in the temporary folder and returns what runProcess collected. The log
    // path is checked by the callers through jobEndedAs.
    TestSupport::ProcessResult run(const QStringList &arguments, const QString &logPath);
    // Produces a parameter file from the simulated glove without the program under test, for use
    // as the import source.
    QString exportParamFile(int mode, const QString &folder);
    QString exportLocalReference(const QString &folder);

    // All three members are created anew by init for every test. m_glove depends on m_ports and
    // m_ports on m_dir, which fixes the order in which they are built and destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
};

void TestBoardJobs::init()
{
    // The folder must exist first, because the port folder that the glove is published through
    // lives inside it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_ports = std::make_unique<GlovePorts>(m_dir->filePath(QStringLiteral("ports")));
    QString error;
    // The assignment inside QVERIFY2 both stores the glove and fails the test, with the opener's
    // error text, when openGlove gives back null.
    QVERIFY2((m_glove = m_ports->openGlove(kPort, &error)), qPrintable(error));
    // Passes an editor that leaves the store and board as they are, so every test starts from
    // whatever state this helper leaves the glove in.
    LocalCalibTest::changeRecords(*m_glove, [](SimLocalCalibStore &, SimParamBoard &) {});
}

void TestBoardJobs::cleanup()
{
    // The glove is reset first because it was opened through m_ports, and m_ports is reset before
    // the temporary folder that holds its port folder.
    m_glove.reset();
    m_ports.reset();
    m_dir.reset();
}

TestSupport::ProcessResult TestBoardJobs::run(const QStringList &arguments, const QString &logPath)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start its Qt platform layer with no display
    // attached.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Q_UNUSED(logPath)
    return TestSupport::runProcess(TestSupport::velmarixExecutable(), arguments, kJobMs, m_dir->path(), environment);
}

QString TestBoardJobs::exportParamFile(int mode, const QString &folder)
{
    Hc32ParamService service;
    // Returns empty on a failed connect or export. In that case disconnectDevice is not reached.
    if (!service.connectDevice(kPort, kBaud, mode) || !service.exportParams(folder))
        return QString();
    service.disconnectDevice();
    const QStringList files = QDir(folder).entryList(QDir::Files);
    // An export that leaves zero files, or two or more, also counts as a failure. This way callers
    // get either exactly one path or an empty string.
    return files.size() == 1 ? QDir(folder).filePath(files.first()) : QString();
}

QString TestBoardJobs::exportLocalReference(const QString &folder)
{
    // Returns a problem text that is empty on success, which is how the local export tests check
    // it.
    return LocalCalibTest::exportRecords(kPort, folder, false);
}

// ---- parameter jobs

void TestBoardJobs::paramRoundTripsOverRounds()
{
    // Mode 11 is the board that the job's first line names below, so the job imports a file taken
    // from the same board it writes back to.
    const QString source = exportParamFile(11, m_dir->filePath(QStringLiteral("source")));
    QVERIFY(!source.isEmpty());
    const QString exportDir = m_dir->filePath(QStringLiteral("export"));
    const QString log = m_dir->filePath(QStringLiteral("logs/param.log"));
    // With a repeat of 3, each round imports the source and exports into its own subfolder of
    // exportDir, then compares. The loop below checks every round's folder.
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "11",
                             "--hc32-param-import", source, "--hc32-param-export-dir", exportDir,
                             "--hc32-param-repeat", "3", "--hc32-param-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_PARAM] 连接 COM7 @ 921600，目标 食指"));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 读取参数")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 第1/3轮导入：%1").arg(QDir::toNativeSeparators(source))));
    const QString name = QFileInfo(source).fileName();
    for (int round = 1; round <= 3; ++round) {
        // Gives run_01, run_02 and run_03 for rounds 1 to 3. The zero is literal, so this naming
        // only matches single-digit rounds.
        const QString folder = exportDir + QStringLiteral("/run_0%1").arg(round);
        QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 第%1轮导出目录：%2").arg(round).arg(QDir::toNativeSeparators(folder))));
        QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 第%1轮比对通过：导出 param 与原始文件完全一致").arg(round)));
        // Compares the bytes of each round's export with the source file, independently of the
        // job's own pass line.
        QCOMPARE(LocalCalibTest::readFile(folder + QLatin1Char('/') + name), LocalCalibTest::readFile(source));
    }
    // Each forwarding adds only what the service logged since the one before.
    QStringList serviceLines = out.filter(QStringLiteral("[HC32_PARAM_SERVICE] "));
    // Repeated service output is the sign of the whole service log being forwarded again each
    // round. Earlier lines would then appear twice, and removeDuplicates would return a nonzero
    // count.
    QVERIFY(serviceLines.size() > 3);
    QCOMPARE(serviceLines.removeDuplicates(), 0);
    // The round 3 pass line must be the last line, so the job prints nothing after its final
    // compare.
    QCOMPARE(out.last(), QStringLiteral("[HC32_PARAM] 第3轮比对通过：导出 param 与原始文件完全一致"));
}

void TestBoardJobs::paramWritesPnAndHandInQueryMode()
{
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "0",
                             "--hc32-param-set-pn", "VX-PN-0042", "--hc32-param-set-hand", "RIGHT",
                             "--hc32-param-query-only", "--hc32-param-import", m_dir->filePath("absent.param"),
                             "--hc32-param-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_PARAM] 连接 COM7 @ 921600，目标 主控板"));
    const QStringList steps = {QStringLiteral("[HC32_PARAM] 写入4A0 PN：VX-PN-0042"),
                               QStringLiteral("[HC32_PARAM] PN回读：VX-PN-0042"),
                               QStringLiteral("[HC32_PARAM] 写入4A0手型：右手"),
                               QStringLiteral("[HC32_PARAM] 手型回读：右手")};
    // Starts at -1 because indexOf returns -1 for a missing line. Each step must then sit after
    // the previous one, so a missing step (-1) or one out of order fails. For example, indexes 3,
    // 4, 7, 8 pass, but 3, 2 fails at the second step.
    int at = -1;
    for (const QString &step : steps) {
        const int next = int(out.indexOf(step));
        QVERIFY2(next > at, qPrintable(step));
        at = next;
    }
    QCOMPARE(out.last(), QStringLiteral("[HC32_PARAM] 查询模式通过：主控板 参数可读取"));
    QVERIFY(out.filter(QStringLiteral("轮导入")).isEmpty());
    QByteArray pn;
    // Reads the simulated main board's part number from inside the glove's thread. startsWith
    // allows the stored bytes to run past the written text.
    m_glove->call([&](GloveSimulator &sim) { pn = hc32ParamBoard(sim, GloveSimulator::kMainBoard)->partNumber; });
    QVERIFY2(pn.startsWith("VX-PN-0042"), pn.constData());
}

void TestBoardJobs::deviceGivenNamesStayOnTheirLine()
{
    // A board whose stored file name and part number hold line breaks and a
    // terminal escape: every report line shows them escaped, none is forged.
    m_glove->call([](GloveSimulator &sim) {
        SimParamBoard *board = hc32ParamBoard(sim, GloveSimulator::kMainBoard);
        // Besides the line breaks and the ESC byte, the name holds %1, which the expected report
        // line must keep literally.
        board->bodyFileName = "a%1.param\n[FORGED] name\r\x1b[2K";
        board->partNumber = "PN\r\n[FORGED] pn";
    });
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "0",
                             "--hc32-param-query-only", "--hc32-param-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // Each control byte must appear as a backslash escape: \n, \r, and \x1B with uppercase hex for
    // ESC.
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 文件名：a%1.param\\n[FORGED] name\\r\\x1B[2K")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] PN：PN\\r\\n[FORGED] pn")));
    // Every line must start with a bracketed tag of the program's own. A name that broke onto a
    // new line would produce a line starting with [FORGED].
    for (const QString &line : out)
        QVERIFY2(line.startsWith(QLatin1Char('[')) && !line.startsWith(QStringLiteral("[FORGED]")), qPrintable(line));
    // Checks the raw output rather than the split lines, so a carriage return or ESC hidden inside
    // one line is caught as well.
    QVERIFY(!result.standardOutput.contains('\r'));
    QVERIFY(!result.standardOutput.contains('\x1b'));
}

void TestBoardJobs::paramRefusesAnUnknownHand()
{
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    // The hand value 2 is refused with exit 10 even though it is numeric; the passing test uses
    // the word RIGHT.
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "0",
                             "--hc32-param-set-hand", "2", "--hc32-param-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 10, log));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[HC32_PARAM] 手型参数无效：2"));
}

void TestBoardJobs::paramConnectFails()
{
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    // COM9 has no glove, and mode abc is not a number. The first line still names the same target
    // as mode 0 does in the query test, and the job exits 2 after exactly two lines.
    const auto result = run({"--hc32-param-test", "--hc32-param-port", "COM9", "--hc32-param-mode", "abc",
                             "--hc32-param-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.size(), 2);
    QCOMPARE(out.at(0), QStringLiteral("[HC32_PARAM] 连接 COM9 @ 921600，目标 主控板"));
    QVERIFY2(out.at(1).startsWith(QStringLiteral("[HC32_PARAM] 连接失败：")), qPrintable(out.at(1)));
}

void TestBoardJobs::paramScanFindsTheModules()
{
    // Only indexes 0 and 5 are set online. The expected summary names exactly two boards, with
    // modes 10 and 15, while the board queried with mode 11 reports no valid record.
    m_glove->call([](GloveSimulator &sim) {
        for (int index = 0; index < SimModules::kCount; ++index)
            SimModules::setOnline(sim, index, index == 0 || index == 5);
    });
    const QString log = m_dir->filePath(QStringLiteral("scan.log"));
    // Both given: the scan runs.
    const auto result = run({"--hc32-param-test", "--hc32-param-scan", "--hc32-param-port", kPort,
                             "--hc32-param-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_PARAM] 开始扫描 COM 通道：COM7 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 查询 食指 mode=11")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 食指 查询结果：无有效记录")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 大拇指 查询结果：有效")));
    QCOMPARE(out.last(), QStringLiteral("[HC32_PARAM] 扫描完成：大拇指(mode=10), 手腕(mode=15)"));
}

void TestBoardJobs::selfTestLogThatCannotBeOpened_data()
{
    // Each row holds a job flag and that job's log-file flag. The test appends the log path, so
    // the log option is the last argument.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("parameter test") << QStringList{"--hc32-param-test", "--hc32-param-log-file"};
    QTest::newRow("local export") << QStringList{"--hc32-local-calib-export-test", "--hc32-local-calib-export-log-file"};
    QTest::newRow("export connect") << QStringList{"--hc32-local-calib-export-connect-test",
                                                   "--hc32-local-calib-export-log-file"};
    QTest::newRow("device info") << QStringList{"--device-info-refresh-test", "--device-info-refresh-log-file"};
}

void TestBoardJobs::selfTestLogThatCannotBeOpened()
{
    QFETCH(QStringList, arguments);
    // A folder that cannot be made: its parent is a plain file.
    QFile blocker(m_dir->filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The log sits under blocker/sub, and blocker is a plain file, so the folder cannot be made.
    // Every job must then exit 7 with empty standard output.
    const auto result = run(arguments << m_dir->filePath(QStringLiteral("blocker/sub/job.log")), QString());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 7);
    QVERIFY(result.standardOutput.isEmpty());
    // An empty received-byte record proves the job stopped before opening the port; no port flag
    // is given in any row anyway.
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
}

void TestBoardJobs::selfTestsRefuseFilesBeforeTouchingTheGlove_data()
{
    // "@" stands for the test's folder. Each run must end at once, before a
    // byte reaches the glove: a named pipe would block the job in its open,
    // and an export onto an input makes a compare that can only pass.
    QTest::addColumn<QStringList>("arguments");
    // code is the expected exit code and lastLine the expected final output line. The test
    // replaces @ in both the arguments and lastLine.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("lastLine");
    const QStringList param{"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "11",
                            "--hc32-param-log-file", "@/refused.log"};
    // A source that is not a regular file ends this job with exit 4. A refusal because an export
    // would overwrite the import uses exit 1.
    QTest::newRow("parameter test, import is a named pipe")
        << (param + QStringList{"--hc32-param-import", "@/pipe.param", "--hc32-param-export-dir", "@/export"}) << 4
        << "[HC32_PARAM] 导入文件不是普通文件：@/pipe.param";
    // The FIFO's name holds a newline. The expected line shows it escaped, so the name cannot open
    // a line of its own.
    QTest::newRow("parameter test, named pipe whose name holds a line break")
        << (param + QStringList{"--hc32-param-import", "@/pipe\n[FORGED] line.param", "--hc32-param-export-dir", "@/export"})
        << 4 << "[HC32_PARAM] 导入文件不是普通文件：@/pipe\\n[FORGED] line.param";
    QTest::newRow("parameter test, import is a folder")
        << (param + QStringList{"--hc32-param-import", "@/in", "--hc32-param-export-dir", "@/export"}) << 4
        << "[HC32_PARAM] 导入文件不是普通文件：@/in";
    // The expected line makes round 1 export straight into @/in, where @/in/a.param already lies.
    QTest::newRow("parameter test, export folder holds the import")
        << (param + QStringList{"--hc32-param-import", "@/in/a.param", "--hc32-param-export-dir", "@/in"}) << 1
        << "[HC32_PARAM] 拒绝运行：第1轮导出将覆盖导入文件 @/in/a.param，比对只能通过";
    // @/in-link is a symbolic link to @/in, and it has a trailing slash. The check must resolve
    // the link and ignore the slash to see the same folder.
    QTest::newRow("parameter test, export folder is a link to the import's")
        << (param + QStringList{"--hc32-param-import", "@/in/a.param", "--hc32-param-export-dir", "@/in-link/"}) << 1
        << "[HC32_PARAM] 拒绝运行：第1轮导出将覆盖导入文件 @/in/a.param，比对只能通过";
    // With three rounds, round 2 exports into @/rounds/run_02, the folder holding the import.
    // Rounds are only refused once that clash is found, and round 1 is not the one named.
    QTest::newRow("parameter test, the second of three rounds exports over the import")
        << (param + QStringList{"--hc32-param-import", "@/rounds/run_02/a.param", "--hc32-param-export-dir", "@/rounds",
                                "--hc32-param-repeat", "3"})
        << 1 << "[HC32_PARAM] 拒绝运行：第2轮导出将覆盖导入文件 @/rounds/run_02/a.param，比对只能通过";
    const QStringList local{"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                            "--hc32-local-calib-export-log-file", "@/refused.log"};
    // @/in/ and @/in differ only by the trailing slash, and must count as one folder.
    QTest::newRow("local export into its reference folder")
        << (local + QStringList{"--hc32-local-calib-export-dir", "@/in/", "--hc32-local-calib-export-ref-dir", "@/in"})
        << 1 << "[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder @/in, the compare could only pass";
    QTest::newRow("local export into a link to its reference folder")
        << (local + QStringList{"--hc32-local-calib-export-dir", "@/in-link", "--hc32-local-calib-export-ref-dir", "@/in"})
        << 1 << "[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder @/in, the compare could only pass";
    QTest::newRow("local export into a reference folder not made yet")
        << (local + QStringList{"--hc32-local-calib-export-dir", "@/later/../fresh", "--hc32-local-calib-export-ref-dir",
                                "@/fresh"})
        << 1 << "[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder @/fresh, the compare could only pass";
    // Repeated local exports write into round_0N subfolders, so round 3 lands in @/rep/round_03,
    // the reference folder.
    QTest::newRow("repeated export whose third round is the reference folder")
        << QStringList{"--hc32-local-calib-export-repeat", "3", "--hc32-local-calib-export-port", kPort,
                       "--hc32-local-calib-export-dir", "@/rep", "--hc32-local-calib-export-ref-dir", "@/rep/round_03",
                       "--hc32-local-calib-export-log-file", "@/refused.log"}
        << 1
        << "[HC32_LOCAL_EXPORT_REPEAT] refused: round 3 exports into the reference folder @/rep/round_03, the compare "
           "could only pass";
    // The other calibration job uses exit 2 for a source that is not a regular file and exit 1 for
    // an overwrite refusal. Its rounds write into round_0N folders.
    const QStringList other{"--hc32-other-calib-test", "--hc32-other-calib-port", kPort,
                            "--hc32-other-calib-log-file", "@/refused.log"};
    QTest::newRow("other calibration, import is a named pipe")
        << (other + QStringList{"--hc32-other-calib-import", "@/pipe.param", "--hc32-other-calib-export-dir", "@/oc"})
        << 2 << "[HC32_OTHER_CALIB] import file is not a regular file: @/pipe.param";
    QTest::newRow("other calibration, a round exports over the import")
        << (other + QStringList{"--hc32-other-calib-import", "@/oc/round_02/a.param", "--hc32-other-calib-export-dir",
                                "@/oc", "--hc32-other-calib-repeat", "2"})
        << 1
        << "[HC32_OTHER_CALIB] refused: round 2 would export over the import file @/oc/round_02/a.param, the compare "
           "could only pass";
}

void TestBoardJobs::selfTestsRefuseFilesBeforeTouchingTheGlove()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, lastLine);
    const QString root = m_dir->path();
    // Both FIFOs are made for every row, even rows that never name them, and mkfifo must return 0
    // for each one.
    for (const char *pipe : {"pipe.param", "pipe\n[FORGED] line.param"})
        QVERIFY(::mkfifo(QFile::encodeName(root + QLatin1Char('/') + QString::fromUtf8(pipe)).constData(), 0600) == 0);
    // Writes 64-byte regular files at each import path the rows use. Parents come from mkpath, and
    // two of these files sit in the round folders that the rows' exports would reach.
    for (const char *file : {"in/a.param", "rounds/run_02/a.param", "oc/round_02/a.param"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(file);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile param(path);
        QVERIFY(param.open(QIODevice::WriteOnly));
        param.write(QByteArray(64, 'p'));
    }
    // Gives the link rows a symbolic link @/in-link pointing at the @/in folder.
    QVERIFY(QFile::link(root + QStringLiteral("/in"), root + QStringLiteral("/in-link")));

    // Fills in the real temporary path for @ in every argument, including the log path.
    for (QString &argument : arguments)
        argument.replace(QLatin1Char('@'), root);
    const QString log = root + QStringLiteral("/refused.log");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A refusal takes no device time: a run that reached the glove's
    // exchanges or hung in a file open is ended here.
    const auto result = TestSupport::runProcess(TestSupport::velmarixExecutable(), arguments, 30000, root, environment);
    QVERIFY2(result.finished, "the job hung");
    QVERIFY(TestSupport::jobEndedAs(result, code, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.last(), QString(lastLine).replace(QLatin1Char('@'), root));
    // The escaped FIFO name may show [FORGED] once, inside the refusal line, but never more than
    // once and never at the start of a line.
    QVERIFY(out.filter(QStringLiteral("[FORGED]")).size() <= 1);
    for (const QString &line : out)
        QVERIFY2(!line.startsWith(QStringLiteral("[FORGED]")), qPrintable(line));
    QVERIFY2(m_glove->record().receivedBytes().isEmpty(), "the job talked to the glove before refusing");
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/fresh")));
}

// ---- local calibration export jobs

void TestBoardJobs::localExportMatchesItsReference()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    // Makes the reference in-process with the same glove, so an untouched export must match it
    // file for file.
    const QString problem = exportLocalReference(reference);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const int files = int(QDir(reference).entryList(QDir::Files).size());
    // At least three files, so the count checks below compare more than a trivial export.
    QVERIFY(files >= 3);
    const QString exportDir = m_dir->filePath(QStringLiteral("new/exported"));
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT] connect COM7 @ 921600"));
    // Exactly eight before rows and eight after rows are expected.
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_BEFORE] ")).size(), 8);
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_AFTER] ")).size(), 8);
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT] export dir: %1").arg(QDir::toNativeSeparators(exportDir))));
    // One compare line is expected per reference file, and the closing line must report that same
    // count.
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] ")).size(), files);
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT] compare passed, files=%1").arg(files));
}

void TestBoardJobs::localExportMismatch()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    // Takes the first reference file by name and appends one byte, so exactly that file differs
    // from the fresh export. The job must exit 6 and name it in its last line.
    const QString victim = QDir(reference).entryList(QDir::Files, QDir::Name).first();
    QFile file(QDir(reference).filePath(victim));
    QVERIFY(file.open(QIODevice::Append));
    file.write("x");
    file.close();
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", m_dir->filePath("out"), "--hc32-local-calib-export-ref-dir",
                             reference, "--hc32-local-calib-export-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 6, log));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] mismatch: %1").arg(victim));
}

void TestBoardJobs::repeatedExportEndsWithTheFailedRound()
{
    // Round 1 passes against its reference; round 2 finds a stray file in its folder.
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    const QString exportDir = m_dir->filePath(QStringLiteral("repeat"));
    // Making round_02 and an empty stray file in advance gives round 2 one extra file, while round
    // 1 still matches.
    QDir().mkpath(exportDir + QStringLiteral("/round_02"));
    QFile stray(exportDir + QStringLiteral("/round_02/stray.param"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    const QString log = m_dir->filePath(QStringLiteral("repeat.log"));
    const auto result = run({"--hc32-local-calib-export-repeat", "3", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log},
                            log);
    // Exit 2, with round 2's failure as the last line, shows the job stopped there and never began
    // round 3.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第1/3轮开始，目录=%1")
                              .arg(QDir::toNativeSeparators(exportDir + QStringLiteral("/round_01"))));
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第1轮成功")));
    // The count mismatch must be reported exactly once.
    QVERIFY(out.filter(QStringLiteral("exported file count mismatch")).size() == 1);
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第2轮失败"));
}

void TestBoardJobs::localExportConnectTest()
{
    const QString log = m_dir->filePath(QStringLiteral("connect.log"));
    auto result = run({"--hc32-local-calib-export-connect-test", "--hc32-local-calib-export-repeat", "2",
                       "--hc32-local-calib-export-port", kPort, "--hc32-local-calib-export-log-file", log},
                      log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第1/2次连接 COM7 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第2/2次连接 COM7 @ 921600")));
    // Needs a 4A0 row whose text right after the first | is not a dash.
    QVERIFY(!out.filter(QRegularExpression(QStringLiteral("^\\[HC32_LOCAL_EXPORT_CONNECT_ROW\\] 4A0[^|]*\\|[^-]"))).isEmpty());
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连续2次连接读取版本通过"));

    // A port without a glove: the wait gives up and the job ends with 2.
    result = run({"--hc32-local-calib-export-connect-test", "--hc32-local-calib-export-port", "COM9",
                  "--hc32-local-calib-export-log-file", log},
                 log);
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    out = TestSupport::outputLines(result);
    QVERIFY(out.at(1).startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] connect failed after wait: ")));
    QVERIFY(out.at(2).startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连接失败：")));
    QVERIFY(!out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT_SERVICE] ")).isEmpty());
}

// ---- device-information refresh job

void TestBoardJobs::deviceInfoNothingToRefresh()
{
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result =
        run({"--device-info-refresh-test", "--device-info-refresh-port", kPort, "--device-info-refresh-log-file", log}, log);
    // Exit 3 when no changed or local repair mask is set; the job then skips the refresh after
    // listing six before rows.
    QVERIFY(TestSupport::jobEndedAs(result, 3, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[DEVICE_INFO] query COM7 @ 921600"));
    QVERIFY(out.at(1).startsWith(QStringLiteral("[DEVICE_INFO] main version: ")));
    QVERIFY(out.contains(QStringLiteral("[DEVICE_INFO] changed detected: no ")));
    QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO_ROW_BEFORE] ")).size(), 6);
    QVERIFY(out.contains(QStringLiteral("[DEVICE_INFO] wireless version: Q9RF 1.0.0"))
            || !out.filter(QStringLiteral("[DEVICE_INFO] wireless version: ")).isEmpty());
    QVERIFY(out.filter(QStringLiteral("[DEVICE_INFO_ROW_BEFORE] ")).first().startsWith(QStringLiteral("[DEVICE_INFO_ROW_BEFORE] 大拇指|")));
    QCOMPARE(out.last(), QStringLiteral("[DEVICE_INFO] no changed/local repair mask, skip refresh"));
}

void TestBoardJobs::deviceInfoRefreshes()
{
    m_glove->call([](GloveSimulator &sim) {
        // Flags index 3 as changed and publishes that state to the simulator. The job must then
        // detect the change, refresh, exit 0 and end with six after rows.
        deviceInfoBoard(sim)->identity.setSerialChanged(3, true);
        deviceInfoBoard(sim)->publish(sim);
    });
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result =
        run({"--device-info-refresh-test", "--device-info-refresh-port", kPort, "--device-info-refresh-log-file", log}, log);
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO] changed detected: yes ")).size(), 1);
    QVERIFY(out.contains(QStringLiteral("[DEVICE_INFO] confirm dialog action: refresh changed/local calibration")));
    QVERIFY(out.filter(QStringLiteral("[DEVICE_INFO] refresh status: ")).size() == 1);
    QVERIFY(out.filter(QStringLiteral("[DEVICE_INFO] after fcode: ")).size() == 1);
    QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO_ROW_AFTER] ")).size(), 6);
    QVERIFY(out.last().startsWith(QStringLiteral("[DEVICE_INFO_ROW_AFTER] 手腕|")));
    bool asked = false;
    // A non-empty request list on the simulated board shows that the refresh really reached it,
    // not just that the job printed so.
    m_glove->call([&](GloveSimulator &sim) { asked = !deviceInfoBoard(sim)->requests.isEmpty(); });
    QVERIFY(asked);
}

void TestBoardJobs::deviceInfoRefreshFails()
{
    m_glove->call([](GloveSimulator &sim) {
        deviceInfoBoard(sim)->identity.setSerialChanged(2, true);
        // 0x04 is bit 2, the same index flagged as changed on the line above, so the one board
        // that needs a refresh is the one set to fail. The job must then exit 4.
        deviceInfoBoard(sim)->switches.failMask = 0x04;
        deviceInfoBoard(sim)->publish(sim);
    });
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result =
        run({"--device-info-refresh-test", "--device-info-refresh-port", kPort, "--device-info-refresh-log-file", log}, log);
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    QVERIFY2(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[DEVICE_INFO] refresh failed: ")),
             qPrintable(TestSupport::outputLines(result).last()));
}

void TestBoardJobs::deviceInfoBadBaud()
{
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    // An unparsable baud is echoed unchanged in the query line, and the job stops after exactly
    // one more line, with exit 2.
    const auto result = run({"--device-info-refresh-test", "--device-info-refresh-port", kPort,
                             "--device-info-refresh-baud", "abc", "--device-info-refresh-log-file", log},
                            log);
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    QCOMPARE(TestSupport::outputLines(result), (QStringList{QStringLiteral("[DEVICE_INFO] query COM7 @ abc"),
                                         QStringLiteral("[DEVICE_INFO] query failed: 波特率无效")}));
}

// Runs the tests under a core application with no GUI. The moc include that follows is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestBoardJobs)
#include "test_board_jobs.moc"
