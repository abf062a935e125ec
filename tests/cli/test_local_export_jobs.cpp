// The local calibration export jobs (the export test, the repeated export
// and the connect test) through the built program, against the simulated
// glove in this process (the program finds it through the port folder):
// their lines, exit codes, exported files and log files.

#include "sim/glove/SimLocalCalib.h"
#include "tests/cli/GloveJobBench.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

// Each test runs the built program as its own process through run(), against the glove in m_glove
// reached as kPort, and writes references, exports and logs under m_dir; these come from
// BoardJobTest and GloveJobBench.h, not from this class.
class TestLocalExportJobs : public BoardJobTest
{
    Q_OBJECT
private slots:
    void localExportMatchesItsReference();
    void localExportMismatch();
    void hugeReferenceDiffersWithoutBeingRead();
    void repeatedExportEndsWithTheFailedRound();
    void recordsOfOneNameFailTheExport();
    void aHiddenFileInTheFolderCounts();
    void localExportConnectTest();
};

// The reference is made by exportLocalReference from the same glove, so an unchanged glove must
// export the same files again, and the job prints one COMPARE line per reference file.
void TestLocalExportJobs::localExportMatchesItsReference()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    const QString problem = exportLocalReference(reference);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const int files = int(QDir(reference).entryList(QDir::Files).size());
    // At least three files, so the per-file compare count checked below covers several records and
    // not only one.
    QVERIFY(files >= 3);
    const QString exportDir = m_dir->filePath(QStringLiteral("new/exported"));
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT] connect COM7 @ 921600"));
    // Eight rows each before and after the export: the job lists the whole table twice, once
    // before it reads and once with each row's result.
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_BEFORE] ")).size(), 8);
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_AFTER] ")).size(), 8);
    // The job prints the folder with native separators, so the expected line is built the same way
    // to match on every platform.
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT] export dir: %1").arg(QDir::toNativeSeparators(exportDir))));
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] ")).size(), files);
    // The count in the last line is the reference's file count; for example, three reference files
    // give "compare passed, files=3".
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT] compare passed, files=%1").arg(files));
}

void TestLocalExportJobs::localExportMismatch()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    // The first file by name is the one altered, so the mismatch line can name it; appending one
    // byte leaves the export one byte shorter than the reference.
    const QString victim = QDir(reference).entryList(QDir::Files, QDir::Name).first();
    QFile file(QDir(reference).filePath(victim));
    QVERIFY(file.open(QIODevice::Append));
    file.write("x");
    file.close();
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", m_dir->filePath("out"), "--hc32-local-calib-export-ref-dir",
                             reference, "--hc32-local-calib-export-log-file", log});
    // Exit code 6 is what the job ends with when a compare fails; jobEndedAs also checks it
    // against the log file.
    QVERIFY(TestSupport::jobEndedAs(result, 6, log));
    QCOMPARE(TestSupport::outputLines(result).last(), QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] mismatch: %1").arg(victim));
}

// A reference far larger than any exported record (2 GiB, sparse: it takes
// no room, but whoever reads it reads all of it) can only differ from the
// export: the job says so (exit 6, its size in the compare line) without
// reading it, and its memory stays far below the file.
void TestLocalExportJobs::hugeReferenceDiffersWithoutBeingRead()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    const QString victim = QDir(reference).entryList(QDir::Files, QDir::Name).first();
    // The exported size is taken before the file is replaced, because the compare line reports
    // both sizes side by side.
    const qint64 exportedSize = QFileInfo(QDir(reference).filePath(victim)).size();
    // 2 << 30 is 2147483648 bytes, 2 GiB.
    constexpr qint64 kHuge = qint64(2) << 30;
    QVERIFY(makeSparseFile(QDir(reference).filePath(victim), kHuge));
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", m_dir->filePath("out"), "--hc32-local-calib-export-ref-dir",
                             reference, "--hc32-local-calib-export-log-file", log});
    // Read straight after the job ends; 400 MiB is a fifth of the 2 GiB file, so a job that read
    // the reference into memory whole would fail the check at the end.
    const qint64 peakMiB = largestJobPeakMiB();
    QVERIFY(TestSupport::jobEndedAs(result, 6, log));
    const QStringList out = TestSupport::outputLines(result);
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] %1 exported=%2 reference=%3")
                             .arg(victim)
                             .arg(exportedSize)
                             .arg(kHuge)));
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] mismatch: %1").arg(victim));
    qInfo("largest job peak: %lld MiB", peakMiB);
    QVERIFY2(peakMiB < 400, qPrintable(QStringLiteral("a job held %1 MiB").arg(peakMiB)));
}

void TestLocalExportJobs::repeatedExportEndsWithTheFailedRound()
{
    // Round 1 passes against its reference; round 2 finds a stray file in its folder.
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    const QString exportDir = m_dir->filePath(QStringLiteral("repeat"));
    // Only round_02 is prepared, with one empty stray.param; round_01 is left for the job, so
    // round 1 passes and round 2 finds one file too many.
    QDir().mkpath(exportDir + QStringLiteral("/round_02"));
    QFile stray(exportDir + QStringLiteral("/round_02/stray.param"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    const QString log = m_dir->filePath(QStringLiteral("repeat.log"));
    const auto result = run({"--hc32-local-calib-export-repeat", "3", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log});
    // Exit code 2 ends a repeated export whose round failed.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第1/3轮开始，目录=%1")
                              .arg(QDir::toNativeSeparators(exportDir + QStringLiteral("/round_01"))));
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第1轮成功")));
    // Exactly one count mismatch: the job stops after round 2 fails and never runs round 3.
    QVERIFY(out.filter(QStringLiteral("exported file count mismatch")).size() == 1);
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第2轮失败"));
}

// The thumb's and the middle finger's records carry one name. The export
// writes the thumb's record and fails the middle finger's row saying why,
// and the job ends with the export failed (3), the row and the reason in
// its lines, not on a file count or a compare that hides which record went.
void TestLocalExportJobs::recordsOfOneNameFailTheExport()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    QByteArray thumb;
    // Records 0 and 2 are the thumb and the middle finger, as the expected row lines show; the
    // thumb's bytes are copied inside the call so they can be compared with the file written
    // later.
    m_glove->call([&](GloveSimulator &sim) {
        localCalibStore(sim)->record(0).fileName = "same.param";
        localCalibStore(sim)->record(2).fileName = "same.param";
        thumb = localCalibStore(sim)->record(0).data;
    });
    const QString exportDir = m_dir->filePath(QStringLiteral("one-name"));
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log});
    // Exit code 3 is the export failing, raised here before any file count or compare can run.
    QVERIFY(TestSupport::jobEndedAs(result, 3, log));
    const QStringList out = TestSupport::outputLines(result);
    // Eight rows expected and seven written: only the middle finger's row fails, every other
    // record is exported.
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT] export failed: 导出失败：应导出8条，实际成功7条")));
    const QStringList clash = out.filter(QStringLiteral("中指未写入：文件名与大拇指重复：same.param"));
    QCOMPARE(clash.size(), 1);
    // The reason comes from the export service's own line, not from the job's summary.
    QVERIFY2(clash.first().startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_SERVICE] ")), qPrintable(clash.first()));
    const QStringList middle = out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_AFTER] 中指|"));
    QCOMPARE(middle.size(), 1);
    QVERIFY2(middle.first().endsWith(QStringLiteral("|失败|文件名与大拇指重复：same.param")), qPrintable(middle.first()));
    QVERIFY(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_AFTER] 大拇指|")).value(0).contains(
        QStringLiteral("|same.param|成功|")));
    QFile same(exportDir + QStringLiteral("/same.param"));
    QVERIFY(same.open(QIODevice::ReadOnly));
    // The file on disk holds the thumb's bytes, so the later record with the same name did not
    // overwrite the one already written.
    QCOMPARE(same.readAll(), thumb);
}

// A hidden file in the export folder is a file of the folder: the job
// counts it (8), as it counts any file it did not expect.
void TestLocalExportJobs::aHiddenFileInTheFolderCounts()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    const int files = int(QDir(reference).entryList(QDir::Files).size());
    const QString exportDir = m_dir->filePath(QStringLiteral("hidden"));
    QVERIFY(QDir().mkpath(exportDir));
    // A leading dot makes the file hidden on Unix-like systems, and QDir::Files without
    // QDir::Hidden would not list it, yet the job must still count it.
    QFile hidden(exportDir + QStringLiteral("/.profile"));
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 8, log));
    // With three reference files the expected line reads "expected=3 actual=4"; exit code 8 marks
    // the count mismatch.
    QCOMPARE(TestSupport::outputLines(result).last(),
             QStringLiteral("[HC32_LOCAL_EXPORT] exported file count mismatch: expected=%1 actual=%2")
                 .arg(QString::number(files), QString::number(files + 1)));
}

void TestLocalExportJobs::localExportConnectTest()
{
    const QString log = m_dir->filePath(QStringLiteral("connect.log"));
    // A repeat of 2 gives two connect attempts, announced as 1/2 and 2/2.
    auto result = run({"--hc32-local-calib-export-connect-test", "--hc32-local-calib-export-repeat", "2",
                       "--hc32-local-calib-export-port", kPort, "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第1/2次连接 COM7 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第2/2次连接 COM7 @ 921600")));
    // At least one row line must start with the text in the pattern and have a next field that
    // does not begin with '-'.
    QVERIFY(!out.filter(QRegularExpression(QStringLiteral("^\\[HC32_LOCAL_EXPORT_CONNECT_ROW\\] 4A0[^|]*\\|[^-]"))).isEmpty());
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连续2次连接读取版本通过"));

    // A port without a glove: the wait gives up and the job ends with 2.
    result = run({"--hc32-local-calib-export-connect-test", "--hc32-local-calib-export-port", "COM9",
                  "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    out = TestSupport::outputLines(result);
    // The failure lines are the second and third lines; the first line is not checked here.
    QVERIFY(out.at(1).startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] connect failed after wait: ")));
    QVERIFY(out.at(2).startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连接失败：")));
    // The service's own lines must appear as well, not only the job's summary of the failure.
    QVERIFY(!out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT_SERVICE] ")).isEmpty());
}

// The moc output is included here because the Q_OBJECT class is defined in this .cpp file, and the
// test runs without a GUI application.
QTEST_GUILESS_MAIN(TestLocalExportJobs)
#include "test_local_export_jobs.moc"
