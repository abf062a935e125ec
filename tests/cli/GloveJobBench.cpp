/*
 * Runs the built program for glove jobs and gives each BoardJobTest function a fresh simulated
 * glove. setUpGlove builds the folder, the port folder and the glove in that order, and cleanup
 * checks the glove's output and then releases them in reverse.
 */
#include "tests/cli/GloveJobBench.h"

#include "board/Hc32ParamService.h"
#include "tests/board/LocalCalibTestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/resource.h>

TestSupport::ProcessResult runGloveJob(const QStringList &arguments, const QString &workingDir, int timeoutMs)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return TestSupport::runProcess(TestSupport::velmarixExecutable(), arguments, timeoutMs, workingDir, environment);
}

qint64 largestJobPeakMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // RUSAGE_CHILDREN gives the largest peak resident set among children already waited for; the
    // integer division truncates, so 409500 KiB gives 399 MiB.
    return qint64(usage.ru_maxrss) / 1024; // ru_maxrss is in KiB
}

bool makeSparseFile(const QString &path, qint64 size)
{
    QFile file(path);
    // Truncating and then resizing extends the file without writing its bytes.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

const QString BoardJobTest::kPort = QStringLiteral("COM7");
const QString BoardJobTest::kBaud = QStringLiteral("921600");

void BoardJobTest::init()
{
    setUpGlove();
}

void BoardJobTest::setUpGlove()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_ports = std::make_unique<GlovePorts>(m_dir->filePath(QStringLiteral("ports")));
    QString error;
    // On failure QVERIFY2 returns from this function and m_glove stays null, so cleanup skips the
    // output check.
    QVERIFY2((m_glove = m_ports->openGlove(kPort, &error)), qPrintable(error));
    LocalCalibTest::changeRecords(*m_glove, [](SimLocalCalibStore &, SimParamBoard &) {});
}

void BoardJobTest::cleanup()
{
    QString why;
    if (m_glove)
        QVERIFY2(programKeptItsOutput(*m_glove, &why), qPrintable(why));
    // Glove first, then the ports, then the folder they live in.
    m_glove.reset();
    m_ports.reset();
    m_dir.reset();
}

TestSupport::ProcessResult BoardJobTest::run(const QStringList &arguments, int timeoutMs)
{
    return runGloveJob(arguments, m_dir->path(), timeoutMs);
}

QString BoardJobTest::exportParamFile(int mode, const QString &folder)
{
    Hc32ParamService service;
    if (!service.connectDevice(kPort, kBaud, mode) || !service.exportParams(folder))
        return QString();
    service.disconnectDevice();
    const QStringList files = QDir(folder).entryList(QDir::Files);
    // The export must leave exactly one file; none or several give an empty path.
    return files.size() == 1 ? QDir(folder).filePath(files.first()) : QString();
}

QString BoardJobTest::exportLocalReference(const QString &folder)
{
    return LocalCalibTest::exportRecords(kPort, folder, false);
}
