#pragma once
// The unattended CAN jobs run as the built program against the CAN stand-in:
// each run is a process of its own whose stand-in is set up by the
// VMX_PCAN_SIM_SETUP script of its case (channels, nodes and their fault
// switches), found through PEAK_PCAN_BASIC_DLL, with a test firmware key.
// A job's table of cases is checked row by row by checkCase; CanJobTest is
// the test object such a table hangs on.

#include "tests/common/TestSupport.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Where a case's job writes its log.
enum class CanJobLog {
    File,     // a file in a folder the job must create
    Blocked,  // a path below a plain file: the job runs with standard output only
};

// Whether the program finds the CAN library.
enum class CanJobLibrary {
    StandIn, // PEAK_PCAN_BASIC_DLL names the stand-in
    Missing, // it names a file that is not there, and no option names another
};

struct CanJobCase
{
    QStringList arguments;  // the job's options (log file option added by the bench)
    QString setup;          // the stand-in's set-up script
    CanJobLibrary library = CanJobLibrary::StandIn;
    CanJobLog log = CanJobLog::File;
    int exitCode = 0;
    // Lines that must come in this order (others may stand between them); a
    // pattern ending in '*' matches every line that begins with the rest, one
    // beginning with '*' every line that ends with it.
    QStringList linesInOrder;
    // The last line, the same way.
    QString lastLine;
    // Lines that must not come at all (same matching).
    QStringList absentLines;
    int timeoutMs = 90000; // bound of the whole process
    // When above 0: the process must have ended within this many ms (a job
    // whose run is stuck still ends soon after its own time-out).
    int endsWithinMs = 0;
};
Q_DECLARE_METATYPE(CanJobCase)

class CanJobBench
{
public:
    static const char *const kKeyHex;

    CanJobBench();
    bool isValid() const { return m_dir.isValid(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Packages made by the fixture tool under the test key; the path, or an
    // empty text when the tool failed.
    QString makePackage(const QString &fileName, int imageBytes);
    QString makeGdPackage(const QString &fileName, int imageBytes);

    // Runs the program with logOption set as the case's log says, and checks
    // its exit code, its lines and that the log file holds what it printed.
    // Says what differed (qWarning) and returns false when a check fails.
    bool checkCase(const CanJobCase &jobCase, const QString &logOption);

    // Runs program (empty: the built one) with exactly these arguments under
    // the case's stand-in set-up and library.
    TestSupport::ProcessResult runProgram(const QString &program, const CanJobCase &jobCase,
                                          const QStringList &arguments);

    // The standard output of the last run, as lines.
    QStringList lastOutput() const { return m_lastOutput; }

private:

    QTemporaryDir m_dir;
    int m_runs = 0;
    QStringList m_lastOutput;
};

// The test object of one job's table: its bench, the firmware package its
// cases upgrade with (made once, before the first case), and the test that
// runs each row of the derived class's runs_data() with the job's log option.
class CanJobTest : public QObject
{
    Q_OBJECT
public:
    enum class Package { None, Broadcast, Gd };

protected:
    CanJobTest(const QString &logOption, Package package = Package::None, int imageBytes = 0);
    // The bench's check of one case, the log going where the job's log option says.
    bool checkCase(const CanJobCase &jobCase) { return m_bench.checkCase(jobCase, m_logOption); }

    CanJobBench m_bench;
    QString m_package; // empty for a job without a package

private slots:
    void initTestCase();
    void runs();

private:
    const QString m_logOption;
    const Package m_packageKind;
    const int m_imageBytes;
};

// Whether line matches the pattern (exact, a prefix when the pattern ends in
// '*', or an end when it begins with '*': a log line after its time stamp).
bool canJobLineMatches(const QString &line, const QString &pattern);
