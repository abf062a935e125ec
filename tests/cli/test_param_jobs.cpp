// The parameter self-test and the pass-through scan through the built
// program, against the simulated glove in this process (the program finds it
// through the port folder): their lines, exit codes and log files; and what
// every board self-test refuses before it touches the glove (a log file that
// cannot be opened, a named pipe, an export onto its own input).

#include "sim/glove/SimModules.h"
#include "sim/glove/SimParamBoard.h"
#include "tests/board/LocalCalibTestSupport.h"
#include "tests/cli/GloveJobBench.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

// Drives the built program's parameter self-test, its module scan and several other board
// self-tests against the simulated glove held in m_glove. Each check makes one run through the
// base class and judges the run's exit code, log file and output lines. Tests that need a board
// state set it inside m_glove->call before the run, and some read the simulator back afterwards.
// The refusal cases build pipes, files and a folder link under m_dir and write "@" in their data
// for that folder, swapping it in just before the run. They then check that the glove's record
// holds no received bytes, which shows each refusal came before any exchange with the glove.
class TestParamJobs : public BoardJobTest
{
    Q_OBJECT
private slots:
    void paramRoundTripsOverRounds_data();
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
};

// An import file named as a hidden file comes back from the board under
// that name made safe, and the job compares with that file.
void TestParamJobs::paramRoundTripsOverRounds_data()
{
    QTest::addColumn<QString>("importName"); // empty: as the page exported it
    // When empty, the export is expected under the import's own file name (see the name chosen
    // below).
    QTest::addColumn<QString>("exportedName");
    QTest::newRow("as exported") << QString() << QString();
    // Only the leading dot differs between the two names: ".module.param" is expected back as
    // "_module.param".
    QTest::newRow("a hidden file's name") << ".module.param" << "_module.param";
}

void TestParamJobs::paramRoundTripsOverRounds()
{
    QFETCH(QString, importName);
    QFETCH(QString, exportedName);
    // The 11 matches the mode the job is given below; the scan test reports mode 11 as 食指, the
    // target named in the first output line.
    QString source = exportParamFile(11, m_dir->filePath(QStringLiteral("source")));
    QVERIFY(!source.isEmpty());
    if (!importName.isEmpty()) {
        // The file stays in its folder and only its name changes, so the job imports the
        // hidden-named file.
        const QString renamed = QFileInfo(source).dir().filePath(importName);
        QVERIFY(QFile::rename(source, renamed));
        source = renamed;
    }
    const QString exportDir = m_dir->filePath(QStringLiteral("export"));
    const QString log = m_dir->filePath(QStringLiteral("logs/param.log"));
    // With a repeat of 3, the loop below expects one export folder for each round under exportDir,
    // named run_01 to run_03.
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "11",
                             "--hc32-param-import", source, "--hc32-param-export-dir", exportDir,
                             "--hc32-param-repeat", "3", "--hc32-param-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_PARAM] 连接 COM7 @ 921600，目标 食指"));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 读取参数")));
    // Only round 1's import line is checked. Paths are printed with native separators, so the
    // expected text converts them the same way.
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 第1/3轮导入：%1").arg(QDir::toNativeSeparators(source))));
    const QString name = exportedName.isEmpty() ? QFileInfo(source).fileName() : exportedName;
    for (int round = 1; round <= 3; ++round) {
        // The round number follows a fixed "run_0" prefix, so round 2 gives export/run_02.
        const QString folder = exportDir + QStringLiteral("/run_0%1").arg(round);
        QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 第%1轮导出目录：%2").arg(round).arg(QDir::toNativeSeparators(folder))));
        QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 第%1轮比对通过：导出 param 与原始文件完全一致").arg(round)));
        QCOMPARE(LocalCalibTest::readFile(folder + QLatin1Char('/') + name), LocalCalibTest::readFile(source));
        // The listing includes hidden files, so the round passes only if the single expected name
        // is present and no other file sits beside it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }
    // Each forwarding adds only what the service logged since the one before.
    QStringList serviceLines = out.filter(QStringLiteral("[HC32_PARAM_SERVICE] "));
    // removeDuplicates returns how many copies it dropped. A result of 0 means no forwarding
    // repeated a service line already printed.
    QVERIFY(serviceLines.size() > 3);
    QCOMPARE(serviceLines.removeDuplicates(), 0);
    // The last line must be round 3's pass, so nothing is printed after the final compare.
    QCOMPARE(out.last(), QStringLiteral("[HC32_PARAM] 第3轮比对通过：导出 param 与原始文件完全一致"));
}

void TestParamJobs::paramWritesPnAndHandInQueryMode()
{
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    // Mode 0 targets 主控板. The import path names a file that was never made; in query-only mode no
    // round runs, which the absence of any round import line confirms.
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "0",
                             "--hc32-param-set-pn", "VX-PN-0042", "--hc32-param-set-hand", "RIGHT",
                             "--hc32-param-query-only", "--hc32-param-import", m_dir->filePath("absent.param"),
                             "--hc32-param-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_PARAM] 连接 COM7 @ 921600，目标 主控板"));
    const QStringList steps = {QStringLiteral("[HC32_PARAM] 写入4A0 PN：VX-PN-0042"),
                               QStringLiteral("[HC32_PARAM] PN回读：VX-PN-0042"),
                               QStringLiteral("[HC32_PARAM] 写入4A0手型：右手"),
                               QStringLiteral("[HC32_PARAM] 手型回读：右手")};
    // indexOf gives -1 for a missing line, so each step must be present and come after the one
    // before it. For example, steps at indices 3, 4, 5, 6 pass, while a missing step gives -1,
    // which is not above the previous index.
    int at = -1;
    for (const QString &step : steps) {
        const int next = int(out.indexOf(step));
        QVERIFY2(next > at, qPrintable(step));
        at = next;
    }
    QCOMPARE(out.last(), QStringLiteral("[HC32_PARAM] 查询模式通过：主控板 参数可读取"));
    QVERIFY(out.filter(QStringLiteral("轮导入")).isEmpty());
    QByteArray pn;
    // Reads the part number from the simulated main board after the run, inside the simulator's
    // call.
    m_glove->call([&](GloveSimulator &sim) { pn = hc32ParamBoard(sim, GloveSimulator::kMainBoard)->partNumber; });
    // Only the prefix is compared, so any bytes the board keeps after the written text do not
    // matter.
    QVERIFY2(pn.startsWith("VX-PN-0042"), pn.constData());
}

void TestParamJobs::paramRefusesAnUnknownHand()
{
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "0",
                             "--hc32-param-set-hand", "2", "--hc32-param-log-file", log});
    // The hand value "2" is refused with exit code 10, and the refusal is the run's last line.
    QVERIFY(TestSupport::jobEndedAs(result, 10, log));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[HC32_PARAM] 手型参数无效：2"));
}

void TestParamJobs::deviceGivenNamesStayOnTheirLine()
{
    // A board whose stored file name and part number hold line breaks and a
    // terminal escape: every report line shows them escaped, none is forged.
    m_glove->call([](GloveSimulator &sim) {
        SimParamBoard *board = hc32ParamBoard(sim, GloveSimulator::kMainBoard);
        // The "%1" must come back unchanged in the report, and the escape byte must come back
        // written out as \x1B.
        board->bodyFileName = "a%1.param\n[FORGED] name\r\x1b[2K";
        board->partNumber = "PN\r\n[FORGED] pn";
    });
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    const auto result = run({"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "0",
                             "--hc32-param-query-only", "--hc32-param-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // Line breaks are expected as \n and \r, and the escape byte as \x1B in upper-case hex, all
    // inside the one 文件名 line.
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 文件名：a%1.param\\n[FORGED] name\\r\\x1B[2K")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] PN：PN\\r\\n[FORGED] pn")));
    // Every line must begin with a bracketed tag, and none may begin with [FORGED], so no stored
    // text opened a line of its own.
    for (const QString &line : out)
        QVERIFY2(line.startsWith(QLatin1Char('[')) && !line.startsWith(QStringLiteral("[FORGED]")), qPrintable(line));
    // The raw output must hold no carriage return or escape byte anywhere, not just at line
    // starts.
    QVERIFY(!result.standardOutput.contains('\r'));
    QVERIFY(!result.standardOutput.contains('\x1b'));
}

void TestParamJobs::paramConnectFails()
{
    const QString log = m_dir->filePath(QStringLiteral("param.log"));
    // The port differs from kPort, and the mode "abc" is no number; the first line still names
    // 主控板, as mode 0 does, before the connection fails.
    const auto result = run({"--hc32-param-test", "--hc32-param-port", "COM9", "--hc32-param-mode", "abc",
                             "--hc32-param-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    // Exactly two lines: the connect attempt and its failure.
    QCOMPARE(out.size(), 2);
    QCOMPARE(out.at(0), QStringLiteral("[HC32_PARAM] 连接 COM9 @ 921600，目标 主控板"));
    QVERIFY2(out.at(1).startsWith(QStringLiteral("[HC32_PARAM] 连接失败：")), qPrintable(out.at(1)));
}

void TestParamJobs::paramScanFindsTheModules()
{
    m_glove->call([](GloveSimulator &sim) {
        // Only modules 0 and 5 are online. The final line names 大拇指 (mode=10) and 手腕 (mode=15),
        // and 食指 at mode 11 is reported with no valid record.
        for (int index = 0; index < SimModules::kCount; ++index)
            SimModules::setOnline(sim, index, index == 0 || index == 5);
    });
    const QString log = m_dir->filePath(QStringLiteral("scan.log"));
    // Both given: the scan runs.
    const auto result = run({"--hc32-param-test", "--hc32-param-scan", "--hc32-param-port", kPort,
                             "--hc32-param-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_PARAM] 开始扫描 COM 通道：COM7 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 查询 食指 mode=11")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 食指 查询结果：无有效记录")));
    QVERIFY(out.contains(QStringLiteral("[HC32_PARAM] 大拇指 查询结果：有效")));
    QCOMPARE(out.last(), QStringLiteral("[HC32_PARAM] 扫描完成：大拇指(mode=10), 手腕(mode=15)"));
}

void TestParamJobs::selfTestLogThatCannotBeOpened_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each row's second entry is the log-file option, and the test appends that option's value.
    QTest::newRow("parameter test") << QStringList{"--hc32-param-test", "--hc32-param-log-file"};
    QTest::newRow("local export") << QStringList{"--hc32-local-calib-export-test", "--hc32-local-calib-export-log-file"};
    QTest::newRow("export connect") << QStringList{"--hc32-local-calib-export-connect-test",
                                                   "--hc32-local-calib-export-log-file"};
    QTest::newRow("device info") << QStringList{"--device-info-refresh-test", "--device-info-refresh-log-file"};
}

void TestParamJobs::selfTestLogThatCannotBeOpened()
{
    QFETCH(QStringList, arguments);
    // A folder that cannot be made: its parent is a plain file.
    QFile blocker(m_dir->filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The appended path becomes the value of the log-file option.
    const auto result = run(arguments << m_dir->filePath(QStringLiteral("blocker/sub/job.log")));
    QVERIFY(result.finished);
    // Every listed self-test must end with code 7, print nothing and send nothing to the glove.
    QCOMPARE(result.exitCode, 7);
    QVERIFY(result.standardOutput.isEmpty());
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
}

void TestParamJobs::selfTestsRefuseFilesBeforeTouchingTheGlove_data()
{
    // "@" stands for the test's folder. Each run must end at once, before a
    // byte reaches the glove: a named pipe would block the job in its open,
    // and an export onto an input makes a compare that can only pass.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    // Holds "@" like the arguments do, and the test replaces it the same way before comparing.
    QTest::addColumn<QString>("lastLine");
    const QStringList param{"--hc32-param-test", "--hc32-param-port", kPort, "--hc32-param-mode", "11",
                            "--hc32-param-log-file", "@/refused.log"};
    QTest::newRow("parameter test, import is a named pipe")
        << (param + QStringList{"--hc32-param-import", "@/pipe.param", "--hc32-param-export-dir", "@/export"}) << 4
        << "[HC32_PARAM] 导入文件不是普通文件：@/pipe.param";
    QTest::newRow("parameter test, named pipe whose name holds a line break")
        << (param + QStringList{"--hc32-param-import", "@/pipe\n[FORGED] line.param", "--hc32-param-export-dir", "@/export"})
        << 4 << "[HC32_PARAM] 导入文件不是普通文件：@/pipe\\n[FORGED] line.param";
    QTest::newRow("parameter test, import is a folder")
        << (param + QStringList{"--hc32-param-import", "@/in", "--hc32-param-export-dir", "@/export"}) << 4
        << "[HC32_PARAM] 导入文件不是普通文件：@/in";
    // With no repeat given, the expected line has round 1 overwriting @/in/a.param when the export
    // folder is @/in itself.
    QTest::newRow("parameter test, export folder holds the import")
        << (param + QStringList{"--hc32-param-import", "@/in/a.param", "--hc32-param-export-dir", "@/in"}) << 1
        << "[HC32_PARAM] 拒绝运行：第1轮导出将覆盖导入文件 @/in/a.param，比对只能通过";
    // The link points at @/in, so the trailing-slash link path must give the same refusal and the
    // same import path as the row above.
    QTest::newRow("parameter test, export folder is a link to the import's")
        << (param + QStringList{"--hc32-param-import", "@/in/a.param", "--hc32-param-export-dir", "@/in-link/"}) << 1
        << "[HC32_PARAM] 拒绝运行：第1轮导出将覆盖导入文件 @/in/a.param，比对只能通过";
    // With three rounds, only round 2's folder @/rounds/run_02 holds the import, so the refusal
    // names round 2.
    QTest::newRow("parameter test, the second of three rounds exports over the import")
        << (param + QStringList{"--hc32-param-import", "@/rounds/run_02/a.param", "--hc32-param-export-dir", "@/rounds",
                                "--hc32-param-repeat", "3"})
        << 1 << "[HC32_PARAM] 拒绝运行：第2轮导出将覆盖导入文件 @/rounds/run_02/a.param，比对只能通过";
    const QStringList local{"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                            "--hc32-local-calib-export-log-file", "@/refused.log"};
    // The trailing slash on the export folder must not hide that it is the reference folder.
    QTest::newRow("local export into its reference folder")
        << (local + QStringList{"--hc32-local-calib-export-dir", "@/in/", "--hc32-local-calib-export-ref-dir", "@/in"})
        << 1 << "[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder @/in, the compare could only pass";
    QTest::newRow("local export into a link to its reference folder")
        << (local + QStringList{"--hc32-local-calib-export-dir", "@/in-link", "--hc32-local-calib-export-ref-dir", "@/in"})
        << 1 << "[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder @/in, the compare could only pass";
    // "@/later/../fresh" and "@/fresh" name the same folder, though neither that folder nor
    // "later" exists; the test later checks that fresh is never made.
    QTest::newRow("local export into a reference folder not made yet")
        << (local + QStringList{"--hc32-local-calib-export-dir", "@/later/../fresh", "--hc32-local-calib-export-ref-dir",
                                "@/fresh"})
        << 1 << "[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder @/fresh, the compare could only pass";
    // Here the repeated export's rounds go into round_01 to round_03, so round 3 lands on the
    // reference folder.
    QTest::newRow("repeated export whose third round is the reference folder")
        << QStringList{"--hc32-local-calib-export-repeat", "3", "--hc32-local-calib-export-port", kPort,
                       "--hc32-local-calib-export-dir", "@/rep", "--hc32-local-calib-export-ref-dir", "@/rep/round_03",
                       "--hc32-local-calib-export-log-file", "@/refused.log"}
        << 1
        << "[HC32_LOCAL_EXPORT_REPEAT] refused: round 3 exports into the reference folder @/rep/round_03, the compare "
           "could only pass";
    const QStringList other{"--hc32-other-calib-test", "--hc32-other-calib-port", kPort,
                            "--hc32-other-calib-log-file", "@/refused.log"};
    // The other calibration uses exit code 2 for a file that is not regular and code 1 for an
    // export over the import.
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

void TestParamJobs::selfTestsRefuseFilesBeforeTouchingTheGlove()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, lastLine);
    const QString root = m_dir->path();
    for (const char *pipe : {"pipe.param", "pipe\n[FORGED] line.param"})
        QVERIFY(::mkfifo(QFile::encodeName(root + QLatin1Char('/') + QString::fromUtf8(pipe)).constData(), 0600) == 0);
    // Each import gets 64 bytes, and its folders are made first. This also gives the folder @/in
    // that one row imports directly.
    for (const char *file : {"in/a.param", "rounds/run_02/a.param", "oc/round_02/a.param"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(file);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile param(path);
        QVERIFY(param.open(QIODevice::WriteOnly));
        param.write(QByteArray(64, 'p'));
    }
    // The link rows reach @/in through this link.
    QVERIFY(QFile::link(root + QStringLiteral("/in"), root + QStringLiteral("/in-link")));

    // Swaps "@" for the test folder in every argument, including the pipe name that holds a line
    // break.
    for (QString &argument : arguments)
        argument.replace(QLatin1Char('@'), root);
    const QString log = root + QStringLiteral("/refused.log");

    // A refusal takes no device time: a run that reached the glove's
    // exchanges or hung in a file open is ended here.
    const auto result = runGloveJob(arguments, root, 30000);
    // Fails if the job was still running when runGloveJob's 30 s limit ran out.
    QVERIFY2(result.finished, "the job hung");
    QVERIFY(TestSupport::jobEndedAs(result, code, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.last(), QString(lastLine).replace(QLatin1Char('@'), root));
    // Only the escaped refusal line may carry "[FORGED]", and the loop below checks that no line
    // starts with it.
    QVERIFY(out.filter(QStringLiteral("[FORGED]")).size() <= 1);
    for (const QString &line : out)
        QVERIFY2(!line.startsWith(QStringLiteral("[FORGED]")), qPrintable(line));
    QVERIFY2(m_glove->record().receivedBytes().isEmpty(), "the job talked to the glove before refusing");
    // The refused local export must not have made its reference folder.
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/fresh")));
}

QTEST_GUILESS_MAIN(TestParamJobs)
#include "test_param_jobs.moc"
