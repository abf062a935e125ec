// The command line: its options and their order, the choice of mode, and
// (through the built program) help, version, malformed lines and the log
// files of the runner jobs.

#include "app/CommandLine.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::runProcess;

// Checks the option table and the choice of mode in process, and runs the built program for help,
// exit codes and log files. Each process run gets a temporary working folder and a 30 s limit,
// except the export run, which gets 60 s.
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void optionsAreLongOnlyWithHelpAfterThePcanGroup();
    void chainOrderFirstPresentJobWins();
    void chooseJob_data();
    void chooseJob();
    void opensWindow_data();
    void opensWindow();
    void everyJobsLogOptionIsRegistered();
    void withoutADisplayAnOptionIsToldItsJobs_data();
    void withoutADisplayAnOptionIsToldItsJobs();
    void numbersThatDoNotParseBecomeZero();
    void malformedLinesAreRejected();
    void windowsDefaultPathsLieInTheDataFolder();

    // Through the built program.
    void helpListsEveryOptionInOrder();
    void malformedLineExitsWithOne_data();
    void malformedLineExitsWithOne();
    void jobLogFileDefaultsBesideTheExecutable();
    void runnerLogFolderIsCreated();
    void unopenableRunnerLogEndsWithSevenAndNoOutput_data();
    void unopenableRunnerLogEndsWithSevenAndNoOutput();
    void bleProbeRunsWithoutItsLogFile();
    void aDefaultFolderIsMadeInTheDataFolder();

private:
    // The option of the job the arguments choose; empty for the window.
    static QString choose(const QStringList &arguments);
    static QString readFile(const QString &path);
};

// Parses the arguments behind a program name and asks the parsed line for its job. A line that
// fails to parse also yields the empty string, the same as the window, so these rows cannot tell a
// malformed line from no job; malformedLinesAreRejected covers that case.
QString TestCommandLine::choose(const QStringList &arguments)
{
    CommandLine commandLine;
    const QStringList all = QStringList{QStringLiteral("VelmarixHost")} + arguments;
    if (!commandLine.parse(all))
        return QString();
    const CliJobEntry *job = commandLine.chooseJob(all);
    return job ? QString::fromUtf8(job->option.name) : QString();
}

QString TestCommandLine::readFile(const QString &path)
{
    // An unreadable or missing file gives the empty string, so the checks that a log is not empty
    // also prove it was written.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void TestCommandLine::optionsAreLongOnlyWithHelpAfterThePcanGroup()
{
    const QList<CliOptionSpec> &specs = CommandLine::optionSpecs();
    // The table holds 111 options; adding or removing one changes this count.
    QCOMPARE(specs.size(), 111);
    QSet<QString> names;
    for (const CliOptionSpec &spec : specs) {
        const QString name = QString::fromUtf8(spec.name);
        // A name longer than one character means no registered option has a one-letter form.
        QVERIFY2(name.size() > 1, spec.name);
        QVERIFY2(!names.contains(name), spec.name);
        names.insert(name);
        // Every description ends with a full stop or a closing parenthesis.
        QVERIFY2(QString::fromUtf8(spec.description).endsWith(QLatin1Char('.'))
                     || QString::fromUtf8(spec.description).endsWith(QLatin1Char(')')),
                 spec.name);
        // A flag has neither value name nor default.
        if (QByteArray(spec.valueName).isEmpty())
            QVERIFY2(QByteArray(spec.defaultValue).isEmpty(), spec.name);
    }
    // Nine options come before help and version, the last of them "pcan-timeout-ms". Index 9, the
    // first option after help and version, is "gd-can-upgrade".
    QCOMPARE(CommandLine::optionsBeforeHelp(), 9);
    QCOMPARE(QString::fromUtf8(specs.at(CommandLine::optionsBeforeHelp() - 1).name), QStringLiteral("pcan-timeout-ms"));
    // Help and version are registered between the two groups; the help text
    // (helpListsEveryOptionInOrder) shows that order.
    QCOMPARE(QString::fromUtf8(specs.at(CommandLine::optionsBeforeHelp()).name), QStringLiteral("gd-can-upgrade"));
}

// Every job trigger, in the order the choice tests them.
static const QList<QStringList> &triggers()
{
    // This list must keep the order of cliJobsInChoiceOrder, which is checked entry by entry
    // below. Valued triggers carry a non-blank value so that their job counts as present.
    static const QList<QStringList> list = {
        {"--mag-glove-time-sync-test"},
        {"--touch-sensor-smoke"},
        {"--ble-data-probe"},
        {"--hc32-batch-connect-test"},
        {"--hc32-batch-param-test"},
        {"--hc32-other-calib-test"},
        {"--hc32-local-calib-export-connect-test"},
        {"--hc32-local-calib-export-test"},
        {"--hc32-local-calib-export-repeat", "3"},
        {"--device-info-refresh-test"},
        {"--hc32-param-scan"},
        {"--hc32-param-test"},
        {"--pcan-upgrade", "a.firmware"},
        {"--gd-can-upgrade", "b.firmware"},
        {"--bluetooth-nrf-upgrade", "c.bin"},
        {"--bluetooth-version-stress"},
        {"--serial-upgrade", "d.firmware"},
        {"--finger-upgrade", "e.firmware"},
        {"--can-uds-read-struct", "imutest"},
    };
    return list;
}

void TestCommandLine::chainOrderFirstPresentJobWins()
{
    // With the triggers i..end all present, job i runs; given in reverse
    // order on the line, so the position on the line does not matter.
    const auto &list = triggers();
    // There is one trigger per job, so a job added to the table without a row here fails this
    // count.
    QCOMPARE(qsizetype(cliJobsInChoiceOrder().size()), list.size());
    for (int i = 0; i < list.size(); ++i) {
        // mid(2) drops the leading dashes; for example, "--pcan-upgrade" gives "pcan-upgrade", the
        // form the table stores.
        const QString option = list.at(i).first().mid(2);
        QCOMPARE(QString::fromUtf8(cliJobsInChoiceOrder().at(size_t(i))->option.name), option);
        QStringList arguments;
        // For i = 17 the line is "--can-uds-read-struct imutest --finger-upgrade e.firmware", and
        // the expected job is "finger-upgrade" even though its trigger comes second.
        for (int j = list.size() - 1; j >= i; --j)
            arguments += list.at(j);
        // The table check above still runs for this entry; only its choice is left to the
        // chooseJob rows "scan wins over test" and "param test alone".
        if (option == QLatin1String("hc32-param-test"))
            continue; // covered below: the scan wins over the test
        QCOMPARE(choose(arguments), option);
    }
    // An empty line chooses no job, which means the window.
    QCOMPARE(choose({}), QString());
}

void TestCommandLine::chooseJob_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("job"); // its option; empty for the window
    const QString window;
    QTest::newRow("nothing: the window") << QStringList() << window;
    QTest::newRow("touch before ble") << QStringList{"--ble-data-probe", "--touch-sensor-smoke"}
                                      << "touch-sensor-smoke";
    QTest::newRow("scan wins over test") << QStringList{"--hc32-param-test", "--hc32-param-scan"}
                                         << "hc32-param-scan";
    QTest::newRow("param test alone") << QStringList{"--hc32-param-test"} << "hc32-param-test";
    // An empty value after "--pcan-upgrade" leaves that job absent, so the choice goes on to the
    // next job in order.
    QTest::newRow("empty pcan value goes on") << QStringList{"--pcan-upgrade", "", "--gd-can-upgrade", "g.fw"}
                                              << "gd-can-upgrade";
    // A value of blanks only also counts as empty; with no other job present the window opens.
    QTest::newRow("blank pcan value alone") << QStringList{"--pcan-upgrade=   "} << window;
    QTest::newRow("nrf value after equals") << QStringList{"--bluetooth-nrf-upgrade=c.bin"}
                                            << "bluetooth-nrf-upgrade";
    QTest::newRow("nrf value as next") << QStringList{"--bluetooth-nrf-upgrade", "c.bin"}
                                       << "bluetooth-nrf-upgrade";
    QTest::newRow("nrf blank value") << QStringList{"--bluetooth-nrf-upgrade= ", "--serial-upgrade", "s.fw"}
                                     << "serial-upgrade";
    // The raw lookup takes the first value, the parser the last.
    QTest::newRow("nrf first value blank") << QStringList{"--bluetooth-nrf-upgrade= ", "--bluetooth-nrf-upgrade=c.bin"}
                                           << window;
    // The export test comes before the export repeat in the choice order, so when both are given
    // the test runs, whatever their places on the line.
    QTest::newRow("export test wins over repeat")
        << QStringList{"--hc32-local-calib-export-repeat", "2", "--hc32-local-calib-export-test"}
        << "hc32-local-calib-export-test";
    // Options that belong to a job but do not start one, such as "--finger-all" and
    // "--hc32-param-query-only", choose nothing on their own.
    QTest::newRow("finger-all alone") << QStringList{"--finger-all"} << window;
    QTest::newRow("query-only alone") << QStringList{"--hc32-param-query-only"} << window;
    QTest::newRow("finger-all with firmware") << QStringList{"--finger-all", "--finger-upgrade", "f.fw"}
                                              << "finger-upgrade";
    // Values such as "COM9" or "USB1" given to other options are never read as triggers.
    QTest::newRow("values of other options select nothing")
        << QStringList{"--serial-port", "COM9", "--serial-timeout-ms", "5", "--pcan-channel", "USB1"} << window;
    // Without the leading dashes, "serial-upgrade" is a positional argument and starts no job.
    QTest::newRow("positional arguments select nothing") << QStringList{"serial-upgrade", "x"} << window;
}

void TestCommandLine::chooseJob()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, job);
    QCOMPARE(choose(arguments), job);
}

// Decided before the application object exists: only the window needs a display.
void TestCommandLine::opensWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("window");
    QTest::newRow("nothing") << QStringList{} << true;
    // A job's sub-option given without the job itself still opens the window, and so does a
    // firmware value of a single blank.
    QTest::newRow("a job's sub-option only") << QStringList{"--serial-port", "COM3"} << true;
    QTest::newRow("an empty firmware is no job") << QStringList{"--serial-upgrade", " "} << true;
    QTest::newRow("flag job") << QStringList{"--hc32-param-test"} << false;
    QTest::newRow("valued job") << QStringList{"--finger-upgrade=a.firmware"} << false;
    QTest::newRow("raw-argument job") << QStringList{"--bluetooth-nrf-upgrade", "chip.bin"} << false;
    // Help, version and a malformed line each print text and end, so none of them needs a window.
    QTest::newRow("help") << QStringList{"--help"} << false;
    QTest::newRow("help, short") << QStringList{"-h"} << false;
    QTest::newRow("version") << QStringList{"--version"} << false;
    QTest::newRow("malformed") << QStringList{"--no-such-option"} << false;
}

void TestCommandLine::opensWindow()
{
    QFETCH(QStringList, arguments);
    QTEST(CommandLine::opensWindow(QStringList{QStringLiteral("VelmarixHost")} + arguments), "window");
}

// A job's log option is an option of the command line that takes a value,
// and its default file lies beside the executable.
void TestCommandLine::everyJobsLogOptionIsRegistered()
{
    // Collects the names of the options that take a value, that is, those with a non-empty value
    // name.
    QSet<QString> withValue;
    for (const CliOptionSpec &spec : CommandLine::optionSpecs()) {
        if (!QByteArray(spec.valueName).isEmpty())
            withValue.insert(QString::fromUtf8(spec.name));
    }
    for (const CliJobEntry *job : cliJobsInChoiceOrder()) {
        // Each job's log option must be one of the valued options and must end in "log-file". Its
        // default name starts with '/' and ends with ".log", and
        // jobLogFileDefaultsBesideTheExecutable checks where that file lands.
        QVERIFY2(withValue.contains(QString::fromUtf8(job->logOption)), job->option.name);
        QVERIFY2(QByteArray(job->logOption).endsWith("log-file"), job->option.name);
        QVERIFY2(QByteArray(job->defaultLogName).startsWith('/'), job->option.name);
        QVERIFY2(QByteArray(job->defaultLogName).endsWith(".log"), job->option.name);
    }
}

// An option given without its job's own option: the jobs it belongs to
// are the jobs of its group in the table, whatever option is registered
// next to it.
void TestCommandLine::withoutADisplayAnOptionIsToldItsJobs_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line");
    QTest::newRow("one job") << QStringList{"--serial-port", "COM5"}
                             << "  --serial-port belongs to the job started by --serial-upgrade <firmware>.";
    QTest::newRow("a flag") << QStringList{"--finger-all"}
                            << "  --finger-all belongs to the job started by --finger-upgrade <firmware>.";
    QTest::newRow("two jobs") << QStringList{"--hc32-param-query-only"}
                              << "  --hc32-param-query-only belongs to the jobs started by --hc32-param-test or "
                                 "--hc32-param-scan.";
    // "--device-info-refresh-port" follows a group whose last option belongs to a job; it must
    // still be credited to its own group's job.
    QTest::newRow("after a group whose last option is a job's")
        << QStringList{"--device-info-refresh-port", "COM3"}
        << "  --device-info-refresh-port belongs to the job started by --device-info-refresh-test.";
    QTest::newRow("before a job's own option")
        << QStringList{"--hc32-local-calib-export-log-file", "x.log"}
        << "  --hc32-local-calib-export-log-file belongs to the jobs started by --hc32-local-calib-export-test or "
           "--hc32-local-calib-export-connect-test.";
    QTest::newRow("the wireless-chip upgrade's") << QStringList{"--bluetooth-nrf-timeout-ms", "5"}
                                                 << "  --bluetooth-nrf-timeout-ms belongs to the job started by "
                                                    "--bluetooth-nrf-upgrade <firmware>.";
    QTest::newRow("the version stress's") << QStringList{"--bluetooth-version-stress-gap-ms", "5"}
                                          << "  --bluetooth-version-stress-gap-ms belongs to the job started by "
                                             "--bluetooth-version-stress.";
    // A job's own option given with only blanks gets a different line, one that names the value it
    // needs.
    QTest::newRow("a job option without its value")
        << QStringList{"--can-uds-read-struct", " "}
        << "  --can-uds-read-struct starts its job only with a value: --can-uds-read-struct <struct-name>.";
}

void TestCommandLine::withoutADisplayAnOptionIsToldItsJobs()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    // The text is split into lines, and one line must equal the expected one exactly, including
    // its two leading blanks.
    const QStringList lines =
        CommandLine::noWindowText(QStringList{QStringLiteral("VelmarixHost")} + arguments).split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(line), qPrintable(lines.join(QLatin1Char('\n'))));
    // Exactly one line of either kind appears, so a single stray option gets one explanation even
    // when it belongs to two jobs.
    QCOMPARE(lines.filter(QStringLiteral("belongs to")).size() + lines.filter(QStringLiteral("starts its job")).size(),
             1);
}

void TestCommandLine::numbersThatDoNotParseBecomeZero()
{
    CommandLine commandLine;
    // " 42 " is read as 42, so blanks around a number are dropped. "abc" gives 0, and parse still
    // succeeds.
    QVERIFY(commandLine.parse({"VelmarixHost", "--touch-sensor-min-frames", " 42 ", "--touch-sensor-baud=abc"}));
    QCOMPARE(commandLine.intValue(QStringLiteral("touch-sensor-min-frames")), 42);
    QCOMPARE(commandLine.intValue(QStringLiteral("touch-sensor-baud")), 0);
    // Options not on the line give their registered defaults: 6000 for the timeout and "COM5" for
    // the serial port.
    QCOMPARE(commandLine.intValue(QStringLiteral("touch-sensor-timeout-ms")), 6000); // registered default
    QCOMPARE(commandLine.value(QStringLiteral("serial-port")), QStringLiteral("COM5"));
}

void TestCommandLine::malformedLinesAreRejected()
{
    CommandLine unknown;
    // Three malformed kinds fail parse: an unknown name, a valued option at the end with no value,
    // and a value given with "=" to a flag.
    QVERIFY(!unknown.parse({"VelmarixHost", "--no-such-option"}));
    CommandLine missing;
    QVERIFY(!missing.parse({"VelmarixHost", "--serial-port"}));
    CommandLine flagWithValue;
    QVERIFY(!flagWithValue.parse({"VelmarixHost", "--finger-all=yes"}));
}

// The test bench's default paths are Windows paths ("F:/参数文件"). On this
// system a drive letter would make a relative path (a folder "F:" in the
// working folder): they lie in the per-user data folder instead.
void TestCommandLine::windowsDefaultPathsLieInTheDataFolder()
{
#ifdef Q_OS_WIN
    QSKIP("On Windows the test bench's paths are taken as they are.");
#endif
    CommandLine commandLine;
    QVERIFY(commandLine.parse({QStringLiteral("VelmarixHost")}));
    // The per-user data folder must resolve, because every drive-letter default is moved into it.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY(!data.isEmpty());
    // Only defaults that start with a drive letter, a colon and a slash are checked.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
    int checked = 0;
    for (const CliOptionSpec &spec : CommandLine::optionSpecs()) {
        const QString windowsPath = QString::fromUtf8(spec.defaultValue);
        if (!drive.match(windowsPath).hasMatch())
            continue;
        ++checked;
        const QString value = commandLine.value(QString::fromUtf8(spec.name));
        // The drive letter and colon are dropped and the rest is appended, so a default "X:/a/b"
        // becomes the data folder plus "/a/b", an absolute path.
        QCOMPARE(value, data + windowsPath.mid(2));
        QVERIFY2(QDir::isAbsolutePath(value), qPrintable(value));
    }
    // Seven registered defaults carry a drive letter; a new one changes this count.
    QCOMPARE(checked, 7);
    // A value given on the command line is taken as it is.
    CommandLine given;
    QVERIFY(given.parse({QStringLiteral("VelmarixHost"), QStringLiteral("--hc32-batch-param-folder"),
                         QStringLiteral("F:/参数文件")}));
    QCOMPARE(given.value(QStringLiteral("hc32-batch-param-folder")), QStringLiteral("F:/参数文件"));
}

void TestCommandLine::helpListsEveryOptionInOrder()
{
    QTemporaryDir work;
    // Help must finish within 30 s and end with exit code 0.
    auto help = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--help")}, 30000, work.path());
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.standardOutput);
    QVERIFY(text.contains(QStringLiteral("Velmarix Host with GD CAN / PCAN unattended upgrade support")));
    qsizetype last = -1;
    int index = 0;
    for (const CliOptionSpec &spec : CommandLine::optionSpecs()) {
        const QString name = QString::fromUtf8(spec.name);
        // Long names wrap in the help text, so only the name is looked for.
        const QString entry = QStringLiteral("--") + name;
        // The name must be followed by white space, so a match cannot fall inside a longer option
        // name that begins with this one.
        const QRegularExpression pattern(QRegularExpression::escape(entry) + QStringLiteral("\\s"));
        // Each search starts after the previous match, so the names must appear in the table's
        // order.
        const qsizetype at = text.indexOf(pattern, last + 1);
        QVERIFY2(at > last, qPrintable(entry));
        last = at;
        // After the ninth option the help text lists help and version. The search jumps past
        // "--version" and checks that "--help" appears before it.
        if (++index == CommandLine::optionsBeforeHelp()) {
            last = text.indexOf(QStringLiteral("--version"), last);
            QVERIFY(text.indexOf(QStringLiteral("--help"), 0) < last);
        }
    }
    // Every description is shown as registered, in the right-hand column,
    // wrapped at blanks.
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype column = -1;
    for (const QString &line : lines) {
        // The description column is where "Run one" starts on the line of "--pcan-upgrade"; if
        // several lines match, the last one sets it.
        if (line.contains(QStringLiteral("--pcan-upgrade")))
            column = line.indexOf(QStringLiteral("Run one"));
    }
    QVERIFY(column > 0);
    QString flowing;
    // Every line is cut at that column and joined with blanks, then simplified() collapses the
    // runs of white space. This turns wrapped descriptions back into unbroken text, so each
    // registered description must appear whole.
    for (const QString &line : lines)
        flowing += line.mid(column) + QLatin1Char(' ');
    flowing = flowing.simplified();
    for (const CliOptionSpec &spec : CommandLine::optionSpecs())
        QVERIFY2(flowing.contains(QString::fromUtf8(spec.description)), spec.description);
}

void TestCommandLine::malformedLineExitsWithOne_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mentioned");
    // A registered name with one extra letter is still unknown; no prefix of it is matched.
    QTest::newRow("unknown option") << QStringList{"--serial-upgrades", "x"} << "serial-upgrades";
    // The option missing its value comes last; the valid job before it does not make the line
    // acceptable.
    QTest::newRow("missing value") << QStringList{"--serial-upgrade", "x", "--serial-port"} << "serial-port";
    // The raw lookup alone would see an empty value here; the parser stops first.
    QTest::newRow("nrf upgrade last") << QStringList{"--bluetooth-nrf-upgrade"} << "bluetooth-nrf-upgrade";
}

void TestCommandLine::malformedLineExitsWithOne()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mentioned);
    QTemporaryDir work;
    auto result = runProcess(TestSupport::velmarixExecutable(), arguments, 30000, work.path());
    QVERIFY(result.finished);
    // A malformed line ends with code 1, names the offending option on standard error and writes
    // nothing to standard output.
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QString::fromUtf8(result.standardError).contains(mentioned));
    QVERIFY(result.standardOutput.isEmpty());
}

void TestCommandLine::jobLogFileDefaultsBesideTheExecutable()
{
    // A copy of the program in a folder of its own: each job without a
    // log-file option writes its default file there. Each run ends early
    // (no such port, no CAN library, an invalid value).
    QTemporaryDir install;
    // The copy lies in a folder of its own, so the only log files there are the ones its runs
    // write.
    const QString exe = install.filePath(QStringLiteral("VelmarixHost"));
    QVERIFY(QFile::copy(TestSupport::velmarixExecutable(), exe));
    const QList<QPair<QStringList, QString>> jobs = {
        {{"--mag-glove-time-sync-test"}, "mag_glove_time_sync_test.log"},
        {{"--touch-sensor-smoke"}, "touch_sensor_smoke.log"},
        {{"--ble-data-probe", "--ble-data-timeout-ms", "1000"}, "ble_data_probe.log"},
        {{"--hc32-batch-connect-test"}, "hc32_batch_connect_cli_test.log"},
        {{"--hc32-batch-param-test"}, "hc32_batch_param_cli_test.log"},
        {{"--hc32-other-calib-test"}, "hc32_other_calib_cli_test.log"},
        {{"--hc32-local-calib-export-connect-test"}, "hc32_local_calib_export_connect_cli_test.log"},
        {{"--hc32-local-calib-export-test"}, "hc32_local_calib_export_cli_test.log"},
        {{"--hc32-local-calib-export-repeat", "2"}, "hc32_local_calib_export_repeat_cli_test.log"},
        {{"--device-info-refresh-test"}, "device_info_refresh_cli_test.log"},
        {{"--hc32-param-scan"}, "hc32_param_cli_test.log"},
        {{"--hc32-param-test"}, "hc32_param_cli_test.log"},
        {{"--pcan-upgrade", "a.firmware"}, "pcan_upgrade_cli.log"},
        {{"--gd-can-upgrade", "b.firmware"}, "gd_can_upgrade_cli.log"},
        {{"--bluetooth-nrf-upgrade", "c.bin", "--bluetooth-nrf-port", "NO-SUCH-PORT"},
         "bluetooth_nrf_upgrade_cli.log"},
        {{"--bluetooth-version-stress", "--bluetooth-nrf-port", "NO-SUCH-PORT", "--bluetooth-version-stress-count",
          "1"},
         "bluetooth_version_stress.log"},
        {{"--serial-upgrade", "d.firmware", "--serial-baud", "abc"}, "serial_upgrade_cli.log"},
        {{"--finger-upgrade", "e.firmware", "--finger-target-index", "abc"}, "finger_upgrade_cli.log"},
        {{"--can-uds-read-struct", "imutest", "--can-uds-size", "0"}, "can_uds_struct_cli.log"},
    };
    // There must be one row per job in the choice table.
    QCOMPARE(qsizetype(cliJobsInChoiceOrder().size()), jobs.size());
    QTemporaryDir work;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The CAN library's environment variable names a path that does not exist, so the CAN jobs end
    // early.
    env.insert(QStringLiteral("PEAK_PCAN_BASIC_DLL"), work.filePath(QStringLiteral("absent/libpcanbasic.so")));
    for (const auto &job : jobs) {
        // Log files from the previous run are removed first, so the listing below shows only what
        // this run wrote.
        for (const QString &stale : QDir(install.path()).entryList({QStringLiteral("*.log")}, QDir::Files))
            QVERIFY(QFile::remove(install.filePath(stale)));
        auto result = runProcess(exe, job.first, 30000, work.path(), env);
        QVERIFY(result.finished);
        const QStringList written = QDir(install.path()).entryList({QStringLiteral("*.log")}, QDir::Files);
        // Each run must write exactly one log file with the expected name; "hc32-param-scan" and
        // "hc32-param-test" share one.
        QVERIFY2(written == QStringList{job.second}, qPrintable(job.second + QLatin1String(": ") + written.join(' ')));
        // Whatever the job wrote to standard output is what its log holds.
        const QString log = install.filePath(job.second);
        QVERIFY2(!readFile(log).isEmpty(), qPrintable(job.second));
        // The log's whole content must equal the run's standard output.
        QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
    }
}

void TestCommandLine::runnerLogFolderIsCreated()
{
    QTemporaryDir work;
    const QString log = work.filePath(QStringLiteral("new/deeper/connect.log"));
    // The log path is padded with blanks and lies two folders deep in folders that do not yet
    // exist. The run must trim the value and create both folders.
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             {QStringLiteral("--hc32-batch-connect-test"), QStringLiteral("--hc32-batch-param-log-file"),
                              QStringLiteral("  %1  ").arg(log)},
                             30000, work.path());
    QVERIFY(result.finished);
    QVERIFY(QFile::exists(log));
    QVERIFY(!readFile(log).isEmpty());
    QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
}

void TestCommandLine::unopenableRunnerLogEndsWithSevenAndNoOutput_data()
{
    QTest::addColumn<QStringList>("job");
    QTest::addColumn<QString>("logOption");
    QTest::newRow("time sync") << QStringList{"--mag-glove-time-sync-test"} << "--mag-glove-time-sync-log-file";
    QTest::newRow("touch") << QStringList{"--touch-sensor-smoke"} << "--touch-sensor-log-file";
    QTest::newRow("batch connect") << QStringList{"--hc32-batch-connect-test"} << "--hc32-batch-param-log-file";
    QTest::newRow("batch param") << QStringList{"--hc32-batch-param-test"} << "--hc32-batch-param-log-file";
    QTest::newRow("other calib") << QStringList{"--hc32-other-calib-test"} << "--hc32-other-calib-log-file";
    QTest::newRow("export connect") << QStringList{"--hc32-local-calib-export-connect-test"}
                                    << "--hc32-local-calib-export-log-file";
    QTest::newRow("export") << QStringList{"--hc32-local-calib-export-test"} << "--hc32-local-calib-export-log-file";
    QTest::newRow("export repeat") << QStringList{"--hc32-local-calib-export-repeat", "1"}
                                   << "--hc32-local-calib-export-log-file";
    QTest::newRow("device info") << QStringList{"--device-info-refresh-test"} << "--device-info-refresh-log-file";
    QTest::newRow("param test") << QStringList{"--hc32-param-test"} << "--hc32-param-log-file";
    QTest::newRow("param scan") << QStringList{"--hc32-param-scan"} << "--hc32-param-log-file";
}

void TestCommandLine::unopenableRunnerLogEndsWithSevenAndNoOutput()
{
    QFETCH(QStringList, job);
    QFETCH(QString, logOption);
    QTemporaryDir work;
    // A folder in the file's place: the log cannot be created, even by root.
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("job.log")));
    // The log option and its blocked path follow the job's own arguments.
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             job + QStringList{logOption, work.filePath(QStringLiteral("job.log"))}, 30000,
                             work.path());
    QVERIFY(result.finished);
    // A log that cannot be opened ends the runner jobs with code 7 before they write anything to
    // standard output.
    QCOMPARE(result.exitCode, 7);
    QVERIFY2(result.standardOutput.isEmpty(), result.standardOutput.constData());
}

void TestCommandLine::bleProbeRunsWithoutItsLogFile()
{
    QTemporaryDir work;
    // The BLE probe's log path is blocked by a folder in the same way, yet the probe still runs:
    // it does not exit with 7 and it prints output.
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("ble.log")));
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             {QStringLiteral("--ble-data-probe"), QStringLiteral("--ble-data-timeout-ms"),
                              QStringLiteral("1000"), QStringLiteral("--ble-data-log-file"),
                              work.filePath(QStringLiteral("ble.log"))},
                             30000, work.path());
    QVERIFY(result.finished);
    QVERIFY(result.exitCode != 7);
    QVERIFY(!result.standardOutput.isEmpty());
}

// The local calibration export job makes its export folder before it
// connects: by default in the per-user data folder, never a folder "F:" in
// the working folder.
void TestCommandLine::aDefaultFolderIsMadeInTheDataFolder()
{
    QTemporaryDir work;
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // XDG_DATA_HOME moves the per-user data folder into a temporary one, where the default export
    // folder must appear.
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    // The port does not exist, so the job cannot connect. It gets 60 s instead of 30 s.
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             {QStringLiteral("--hc32-local-calib-export-test"),
                              QStringLiteral("--hc32-local-calib-export-port"), QStringLiteral("NO-SUCH-PORT"),
                              QStringLiteral("--hc32-local-calib-export-log-file"), work.filePath(QStringLiteral("job.log"))},
                             60000, work.path(), env);
    QVERIFY(result.finished);
    // No folder of any kind may be made in the working folder.
    const QStringList made = QDir(work.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY2(made.isEmpty(), qPrintable(made.join(QLatin1Char(' '))));
    // The export folder must be made below the moved data folder.
    QVERIFY(QFileInfo(data.filePath(QStringLiteral("Velmarix/D9IvevadEdav/test_report/local_calib/exported"))).isDir());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
