// The local calibration export jobs (the export test, the repeated export
// and the connect test) through the built program, against the simulated
// glove in this process (the program finds it through the port folder):
// their lines, exit codes, exported files and log files.

#include "tests/cli/GloveJobBench.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

class TestLocalExportJobs : public BoardJobTest
{
    Q_OBJECT
private slots:
    void localExportMatchesItsReference();
    void localExportMismatch();
    void hugeReferenceDiffersWithoutBeingRead();
    void repeatedExportEndsWithTheFailedRound();
    void localExportConnectTest();
};

void TestLocalExportJobs::localExportMatchesItsReference()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    const QString problem = exportLocalReference(reference);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const int files = int(QDir(reference).entryList(QDir::Files).size());
    QVERIFY(files >= 3);
    const QString exportDir = m_dir->filePath(QStringLiteral("new/exported"));
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT] connect COM7 @ 921600"));
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_BEFORE] ")).size(), 8);
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_ROW_AFTER] ")).size(), 8);
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT] export dir: %1").arg(QDir::toNativeSeparators(exportDir))));
    QCOMPARE(out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] ")).size(), files);
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT] compare passed, files=%1").arg(files));
}

void TestLocalExportJobs::localExportMismatch()
{
    const QString reference = m_dir->filePath(QStringLiteral("reference"));
    QVERIFY(exportLocalReference(reference).isEmpty());
    const QString victim = QDir(reference).entryList(QDir::Files, QDir::Name).first();
    QFile file(QDir(reference).filePath(victim));
    QVERIFY(file.open(QIODevice::Append));
    file.write("x");
    file.close();
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", m_dir->filePath("out"), "--hc32-local-calib-export-ref-dir",
                             reference, "--hc32-local-calib-export-log-file", log});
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
    const qint64 exportedSize = QFileInfo(QDir(reference).filePath(victim)).size();
    constexpr qint64 kHuge = qint64(2) << 30;
    QVERIFY(makeSparseFile(QDir(reference).filePath(victim), kHuge));
    const QString log = m_dir->filePath(QStringLiteral("export.log"));
    const auto result = run({"--hc32-local-calib-export-test", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", m_dir->filePath("out"), "--hc32-local-calib-export-ref-dir",
                             reference, "--hc32-local-calib-export-log-file", log});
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
    QDir().mkpath(exportDir + QStringLiteral("/round_02"));
    QFile stray(exportDir + QStringLiteral("/round_02/stray.param"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    const QString log = m_dir->filePath(QStringLiteral("repeat.log"));
    const auto result = run({"--hc32-local-calib-export-repeat", "3", "--hc32-local-calib-export-port", kPort,
                             "--hc32-local-calib-export-dir", exportDir, "--hc32-local-calib-export-ref-dir", reference,
                             "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    const QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第1/3轮开始，目录=%1")
                              .arg(QDir::toNativeSeparators(exportDir + QStringLiteral("/round_01"))));
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第1轮成功")));
    QVERIFY(out.filter(QStringLiteral("exported file count mismatch")).size() == 1);
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第2轮失败"));
}

void TestLocalExportJobs::localExportConnectTest()
{
    const QString log = m_dir->filePath(QStringLiteral("connect.log"));
    auto result = run({"--hc32-local-calib-export-connect-test", "--hc32-local-calib-export-repeat", "2",
                       "--hc32-local-calib-export-port", kPort, "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    QStringList out = TestSupport::outputLines(result);
    QCOMPARE(out.first(), QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第1/2次连接 COM7 @ 921600"));
    QVERIFY(out.contains(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第2/2次连接 COM7 @ 921600")));
    QVERIFY(!out.filter(QRegularExpression(QStringLiteral("^\\[HC32_LOCAL_EXPORT_CONNECT_ROW\\] 4A0[^|]*\\|[^-]"))).isEmpty());
    QCOMPARE(out.last(), QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连续2次连接读取版本通过"));

    // A port without a glove: the wait gives up and the job ends with 2.
    result = run({"--hc32-local-calib-export-connect-test", "--hc32-local-calib-export-port", "COM9",
                  "--hc32-local-calib-export-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    out = TestSupport::outputLines(result);
    QVERIFY(out.at(1).startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] connect failed after wait: ")));
    QVERIFY(out.at(2).startsWith(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连接失败：")));
    QVERIFY(!out.filter(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT_SERVICE] ")).isEmpty());
}

QTEST_GUILESS_MAIN(TestLocalExportJobs)
#include "test_local_export_jobs.moc"
