#include "tests/cli/CanJobBench.h"

#include "sim/pcan/PcanSimControl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

namespace {
// How long past a case's endsWithinMs its process is left to run, in ms.
constexpr int kEndsWithinMarginMs = 5000;
} // namespace

// The test key in hex: both package makers build under it, and runProgram gives the same text to
// the program in VELMARIX_FIRMWARE_KEY.
const char *const CanJobBench::kKeyHex = "3c91e0a7b2d4f6185a0c3e7b9d2f4a6c8e1b3d5f7a9c0e2b4d6f8a1c3e5b7d92";

CanJobBench::CanJobBench() = default;

QString CanJobBench::makePackage(const QString &fileName, int imageBytes)
{
    const QString path = filePath(fileName);
    // An empty path tells the caller the tool failed; initTestCase checks for exactly that.
    return TestSupport::makeFirmwarePackage(path, kKeyHex, imageBytes) ? path : QString();
}

QString CanJobBench::makeGdPackage(const QString &fileName, int imageBytes)
{
    const QString path = filePath(fileName);
    return TestSupport::makeGdFirmwarePackage(path, kKeyHex, imageBytes) ? path : QString();
}

TestSupport::ProcessResult CanJobBench::runProgram(const QString &program, const CanJobCase &jobCase,
                                                   const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("VELMARIX_FIRMWARE_KEY"), QString::fromLatin1(kKeyHex));
    // Missing names a path inside the bench's folder that the bench never creates.
    environment.insert(QStringLiteral("PEAK_PCAN_BASIC_DLL"),
                       jobCase.library == CanJobLibrary::StandIn ? PcanSimControl::libraryPath()
                                                                 : filePath(QStringLiteral("absent/libpcanbasic.so")));
    environment.insert(QStringLiteral("VMX_PCAN_SIM_SETUP"), jobCase.setup);
    // An empty program means the built executable; the case's timeoutMs bounds the process, which
    // runs in the bench's folder.
    return TestSupport::runProcess(program.isEmpty() ? TestSupport::velmarixExecutable() : program, arguments,
                                   jobCase.timeoutMs, m_dir.path(), environment);
}

bool canJobLineMatches(const QString &line, const QString &pattern)
{
    // The trailing '*' is tested first, so "*ab*" is a prefix match on "*ab", and a lone "*"
    // leaves an empty prefix that matches every line.
    if (pattern.endsWith(QLatin1Char('*')))
        return line.startsWith(pattern.chopped(1));
    if (pattern.startsWith(QLatin1Char('*')))
        return line.endsWith(pattern.mid(1));
    return line == pattern;
}

bool CanJobBench::checkCase(const CanJobCase &jobCase, const QString &logOption)
{
    // Incremented first, so the first run uses run1 or blocker1 and no run reuses another's log
    // path.
    ++m_runs;
    QString logPath;
    if (jobCase.log == CanJobLog::File) {
        logPath = filePath(QStringLiteral("run%1/logs/job.log").arg(m_runs));
    } else {
        // A plain file where the log's folder would go, so no folder can be made below it; if even
        // this file cannot be made, the case fails without a warning.
        QFile blocker(filePath(QStringLiteral("blocker%1").arg(m_runs)));
        if (!blocker.open(QIODevice::WriteOnly))
            return false;
        logPath = blocker.fileName() + QStringLiteral("/job.log");
    }
    // A job that must end soon is not waited for much longer: a stuck run
    // is killed a few seconds past its bound and fails the check below.
    CanJobCase bounded = jobCase;
    if (jobCase.endsWithinMs > 0)
        bounded.timeoutMs = qMin(jobCase.timeoutMs, jobCase.endsWithinMs + kEndsWithinMarginMs);
    QElapsedTimer clock;
    clock.start();
    const TestSupport::ProcessResult result =
        runProgram(QString(), bounded, jobCase.arguments + QStringList{QStringLiteral("--") + logOption, logPath});
    const qint64 elapsedMs = clock.elapsed();
    m_lastOutput = TestSupport::outputLines(result);
    const QString dump = m_lastOutput.join(QLatin1Char('\n'));
    // Tested before the exit code, so a killed run fails with its time and the output dump.
    if (jobCase.endsWithinMs > 0 && elapsedMs > jobCase.endsWithinMs) {
        qWarning("the job ended after %lld ms, not within %d ms:\n%s", elapsedMs, jobCase.endsWithinMs,
                 qPrintable(dump));
        return false;
    }
    // A blocked case passes an empty log path, so jobEndedAs gets no log file to compare.
    if (!TestSupport::jobEndedAs(result, jobCase.exitCode,
                                 jobCase.log == CanJobLog::File ? logPath : QString()))
        return false;
    if (jobCase.log == CanJobLog::Blocked && QFile::exists(logPath)) {
        qWarning("a log file was written below a plain file");
        return false;
    }
    qsizetype from = 0;
    for (const QString &pattern : jobCase.linesInOrder) {
        // Each pattern is searched from the line after the previous match, so two patterns never
        // match the same line; for A then B, a B before the first A is passed over.
        qsizetype at = from;
        while (at < m_lastOutput.size() && !canJobLineMatches(m_lastOutput.at(at), pattern))
            ++at;
        if (at >= m_lastOutput.size()) {
            qWarning("no line \"%s\" in order in:\n%s", qPrintable(pattern), qPrintable(dump));
            return false;
        }
        from = at + 1;
    }
    if (!jobCase.lastLine.isEmpty() && !canJobLineMatches(m_lastOutput.last(), jobCase.lastLine)) {
        qWarning("the last line is \"%s\", not \"%s\"", qPrintable(m_lastOutput.last()),
                 qPrintable(jobCase.lastLine));
        return false;
    }
    // Every output line is tested against every absent pattern, and the first hit fails the case.
    for (const QString &pattern : jobCase.absentLines) {
        for (const QString &line : m_lastOutput) {
            if (canJobLineMatches(line, pattern)) {
                qWarning("unexpected line \"%s\" in:\n%s", qPrintable(line), qPrintable(dump));
                return false;
            }
        }
    }
    return true;
}

CanJobTest::CanJobTest(const QString &logOption, Package package, int imageBytes)
    : m_logOption(logOption), m_packageKind(package), m_imageBytes(imageBytes)
{
}

void CanJobTest::initTestCase()
{
    QVERIFY(m_bench.isValid());
    if (m_packageKind == Package::Broadcast)
        m_package = m_bench.makePackage(QStringLiteral("node.firmware"), m_imageBytes);
    else if (m_packageKind == Package::Gd)
        m_package = m_bench.makeGdPackage(QStringLiteral("gd.firmware"), m_imageBytes);
    // A job without a package skips this check and keeps m_package empty.
    if (m_packageKind != Package::None)
        QVERIFY(!m_package.isEmpty());
}

void CanJobTest::runs()
{
    // Reads the jobCase column of the derived class's runs_data row.
    QFETCH(CanJobCase, jobCase);
    QVERIFY(checkCase(jobCase));
}
