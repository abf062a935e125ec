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

Q_DECLARE_METATYPE(CliJob)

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
    void numbersThatDoNotParseBecomeZero();
    void malformedLinesAreRejected();
    void windowsDefaultPathsLieInTheDataFolder();

    // Through the built program.
    void helpListsEveryOptionInOrder();
    void malformedLineExitsWithOne_data();
    void malformedLineExitsWithOne();
    void runnerLogFileDefaultsBesideTheExecutable();
    void runnerLogFolderIsCreated();
    void unopenableRunnerLogEndsWithSevenAndNoOutput_data();
    void unopenableRunnerLogEndsWithSevenAndNoOutput();
    void bleProbeRunsWithoutItsLogFile();
    void aDefaultFolderIsMadeInTheDataFolder();

private:
    static CliJob choose(const QStringList &arguments);
    static QString readFile(const QString &path);
};

CliJob TestCommandLine::choose(const QStringList &arguments)
{
    CommandLine commandLine;
    const QStringList all = QStringList{QStringLiteral("VelmarixHost")} + arguments;
    if (!commandLine.parse(all))
        return CliJob::Window;
    return commandLine.chooseJob(all);
}

QString TestCommandLine::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void TestCommandLine::optionsAreLongOnlyWithHelpAfterThePcanGroup()
{
    const QList<CommandLineOptionSpec> &specs = CommandLine::optionSpecs();
    QCOMPARE(specs.size(), 111);
    QSet<QString> names;
    for (const CommandLineOptionSpec &spec : specs) {
        const QString name = QString::fromUtf8(spec.name);
        QVERIFY2(name.size() > 1, spec.name);
        QVERIFY2(!names.contains(name), spec.name);
        names.insert(name);
        QVERIFY2(QString::fromUtf8(spec.description).endsWith(QLatin1Char('.'))
                     || QString::fromUtf8(spec.description).endsWith(QLatin1Char(')')),
                 spec.name);
        // A flag has neither value name nor default.
        if (QByteArray(spec.valueName).isEmpty())
            QVERIFY2(QByteArray(spec.defaultValue).isEmpty(), spec.name);
    }
    QVERIFY(QString::fromUtf8(specs.at(CommandLine::kOptionsBeforeHelp - 1).name) == QStringLiteral("pcan-timeout-ms"));
    // Help and version are registered between the two groups; the help text
    // (helpListsEveryOptionInOrder) shows that order.
    QCOMPARE(QString::fromUtf8(specs.at(CommandLine::kOptionsBeforeHelp).name), QStringLiteral("gd-can-upgrade"));
}

// Every job trigger, in the order the choice tests them.
static const QList<QPair<QStringList, CliJob>> &triggers()
{
    static const QList<QPair<QStringList, CliJob>> list = {
        {{"--mag-glove-time-sync-test"}, CliJob::MagGloveTimeSync},
        {{"--touch-sensor-smoke"}, CliJob::TouchSensorSmoke},
        {{"--ble-data-probe"}, CliJob::BleDataProbe},
        {{"--hc32-batch-connect-test"}, CliJob::Hc32BatchConnect},
        {{"--hc32-batch-param-test"}, CliJob::Hc32BatchParam},
        {{"--hc32-other-calib-test"}, CliJob::Hc32OtherCalib},
        {{"--hc32-local-calib-export-connect-test"}, CliJob::Hc32LocalCalibExportConnect},
        {{"--hc32-local-calib-export-test"}, CliJob::Hc32LocalCalibExport},
        {{"--hc32-local-calib-export-repeat", "3"}, CliJob::Hc32LocalCalibExportRepeat},
        {{"--device-info-refresh-test"}, CliJob::DeviceInfoRefresh},
        {{"--hc32-param-scan"}, CliJob::Hc32ParamScan},
        {{"--hc32-param-test"}, CliJob::Hc32ParamTest},
        {{"--pcan-upgrade", "a.firmware"}, CliJob::PcanUpgrade},
        {{"--gd-can-upgrade", "b.firmware"}, CliJob::GdCanUpgrade},
        {{"--bluetooth-nrf-upgrade", "c.bin"}, CliJob::BluetoothNrfUpgrade},
        {{"--bluetooth-version-stress"}, CliJob::BluetoothVersionStress},
        {{"--serial-upgrade", "d.firmware"}, CliJob::SerialUpgrade},
        {{"--finger-upgrade", "e.firmware"}, CliJob::FingerUpgrade},
        {{"--can-uds-read-struct", "imutest"}, CliJob::CanUdsReadStruct},
    };
    return list;
}

void TestCommandLine::chainOrderFirstPresentJobWins()
{
    // With the triggers i..end all present, job i runs; given in reverse
    // order on the line, so the position on the line does not matter.
    const auto &list = triggers();
    for (int i = 0; i < list.size(); ++i) {
        QStringList arguments;
        for (int j = list.size() - 1; j >= i; --j)
            arguments += list.at(j).first;
        if (list.at(i).second == CliJob::Hc32ParamTest)
            continue; // covered below: the scan wins over the test
        QCOMPARE(choose(arguments), list.at(i).second);
    }
    QCOMPARE(choose({}), CliJob::Window);
}

void TestCommandLine::chooseJob_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CliJob>("job");
    QTest::newRow("nothing: the window") << QStringList() << CliJob::Window;
    QTest::newRow("touch before ble") << QStringList{"--ble-data-probe", "--touch-sensor-smoke"}
                                      << CliJob::TouchSensorSmoke;
    QTest::newRow("scan wins over test") << QStringList{"--hc32-param-test", "--hc32-param-scan"}
                                         << CliJob::Hc32ParamScan;
    QTest::newRow("param test alone") << QStringList{"--hc32-param-test"} << CliJob::Hc32ParamTest;
    QTest::newRow("empty pcan value goes on") << QStringList{"--pcan-upgrade", "", "--gd-can-upgrade", "g.fw"}
                                              << CliJob::GdCanUpgrade;
    QTest::newRow("blank pcan value alone") << QStringList{"--pcan-upgrade=   "} << CliJob::Window;
    QTest::newRow("nrf value after equals") << QStringList{"--bluetooth-nrf-upgrade=c.bin"}
                                            << CliJob::BluetoothNrfUpgrade;
    QTest::newRow("nrf value as next") << QStringList{"--bluetooth-nrf-upgrade", "c.bin"}
                                       << CliJob::BluetoothNrfUpgrade;
    QTest::newRow("nrf blank value") << QStringList{"--bluetooth-nrf-upgrade= ", "--serial-upgrade", "s.fw"}
                                     << CliJob::SerialUpgrade;
    QTest::newRow("export test wins over repeat")
        << QStringList{"--hc32-local-calib-export-repeat", "2", "--hc32-local-calib-export-test"}
        << CliJob::Hc32LocalCalibExport;
    QTest::newRow("finger-all alone") << QStringList{"--finger-all"} << CliJob::Window;
    QTest::newRow("query-only alone") << QStringList{"--hc32-param-query-only"} << CliJob::Window;
    QTest::newRow("finger-all with firmware") << QStringList{"--finger-all", "--finger-upgrade", "f.fw"}
                                              << CliJob::FingerUpgrade;
    QTest::newRow("values of other options select nothing")
        << QStringList{"--serial-port", "COM9", "--serial-timeout-ms", "5", "--pcan-channel", "USB1"}
        << CliJob::Window;
    QTest::newRow("positional arguments select nothing") << QStringList{"serial-upgrade", "x"} << CliJob::Window;
}

void TestCommandLine::chooseJob()
{
    QFETCH(QStringList, arguments);
    QFETCH(CliJob, job);
    QCOMPARE(choose(arguments), job);
}

// Decided before the application object exists: only the window needs a display.
void TestCommandLine::opensWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("window");
    QTest::newRow("nothing") << QStringList{} << true;
    QTest::newRow("a job's sub-option only") << QStringList{"--serial-port", "COM3"} << true;
    QTest::newRow("an empty firmware is no job") << QStringList{"--serial-upgrade", " "} << true;
    QTest::newRow("flag job") << QStringList{"--hc32-param-test"} << false;
    QTest::newRow("valued job") << QStringList{"--finger-upgrade=a.firmware"} << false;
    QTest::newRow("raw-argument job") << QStringList{"--bluetooth-nrf-upgrade", "chip.bin"} << false;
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

void TestCommandLine::numbersThatDoNotParseBecomeZero()
{
    CommandLine commandLine;
    QVERIFY(commandLine.parse({"VelmarixHost", "--touch-sensor-min-frames", " 42 ", "--touch-sensor-baud=abc"}));
    QCOMPARE(commandLine.intValue(QStringLiteral("touch-sensor-min-frames")), 42);
    QCOMPARE(commandLine.intValue(QStringLiteral("touch-sensor-baud")), 0);
    QCOMPARE(commandLine.intValue(QStringLiteral("touch-sensor-timeout-ms")), 6000); // registered default
    QCOMPARE(commandLine.value(QStringLiteral("serial-port")), QStringLiteral("COM5"));
}

void TestCommandLine::malformedLinesAreRejected()
{
    CommandLine unknown;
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
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY(!data.isEmpty());
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
    int checked = 0;
    for (const CommandLineOptionSpec &spec : CommandLine::optionSpecs()) {
        const QString windowsPath = QString::fromUtf8(spec.defaultValue);
        if (!drive.match(windowsPath).hasMatch())
            continue;
        ++checked;
        const QString value = commandLine.value(QString::fromUtf8(spec.name));
        QCOMPARE(value, data + windowsPath.mid(2));
        QVERIFY2(QDir::isAbsolutePath(value), qPrintable(value));
    }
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
    auto help = runProcess(TestSupport::velmarixExecutable(), {QStringLiteral("--help")}, 30000, work.path());
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.standardOutput);
    QVERIFY(text.contains(QStringLiteral("Velmarix Host with GD CAN / PCAN unattended upgrade support")));
    qsizetype last = -1;
    int index = 0;
    for (const CommandLineOptionSpec &spec : CommandLine::optionSpecs()) {
        const QString name = QString::fromUtf8(spec.name);
        // Long names wrap in the help text, so only the name is looked for.
        const QString entry = QStringLiteral("--") + name;
        const QRegularExpression pattern(QRegularExpression::escape(entry) + QStringLiteral("\\s"));
        const qsizetype at = text.indexOf(pattern, last + 1);
        QVERIFY2(at > last, qPrintable(entry));
        last = at;
        if (++index == CommandLine::kOptionsBeforeHelp) {
            last = text.indexOf(QStringLiteral("--version"), last);
            QVERIFY(text.indexOf(QStringLiteral("--help"), 0) < last);
        }
    }
    // Every description is shown as registered, in the right-hand column,
    // wrapped at blanks.
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype column = -1;
    for (const QString &line : lines) {
        if (line.contains(QStringLiteral("--pcan-upgrade")))
            column = line.indexOf(QStringLiteral("Run one"));
    }
    QVERIFY(column > 0);
    QString flowing;
    for (const QString &line : lines)
        flowing += line.mid(column) + QLatin1Char(' ');
    flowing = flowing.simplified();
    for (const CommandLineOptionSpec &spec : CommandLine::optionSpecs())
        QVERIFY2(flowing.contains(QString::fromUtf8(spec.description)), spec.description);
}

void TestCommandLine::malformedLineExitsWithOne_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mentioned");
    QTest::newRow("unknown option") << QStringList{"--serial-upgrades", "x"} << "serial-upgrades";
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
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QString::fromUtf8(result.standardError).contains(mentioned));
    QVERIFY(result.standardOutput.isEmpty());
}

void TestCommandLine::runnerLogFileDefaultsBesideTheExecutable()
{
    // A copy of the program in a folder of its own: each runner job without
    // a log-file option writes its default file there.
    QTemporaryDir install;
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
    };
    QTemporaryDir work;
    for (const auto &job : jobs) {
        const QString log = install.filePath(job.second);
        QVERIFY(!QFile::exists(log) || QFile::remove(log));
        auto result = runProcess(exe, job.first, 30000, work.path());
        QVERIFY(result.finished);
        QVERIFY2(QFile::exists(log), qPrintable(job.second));
        // Whatever the job wrote to standard output is what its log holds.
        QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
    }
}

void TestCommandLine::runnerLogFolderIsCreated()
{
    QTemporaryDir work;
    const QString log = work.filePath(QStringLiteral("new/deeper/connect.log"));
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
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             job + QStringList{logOption, work.filePath(QStringLiteral("job.log"))}, 30000,
                             work.path());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 7);
    QVERIFY2(result.standardOutput.isEmpty(), result.standardOutput.constData());
}

void TestCommandLine::bleProbeRunsWithoutItsLogFile()
{
    QTemporaryDir work;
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
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             {QStringLiteral("--hc32-local-calib-export-test"),
                              QStringLiteral("--hc32-local-calib-export-port"), QStringLiteral("NO-SUCH-PORT"),
                              QStringLiteral("--hc32-local-calib-export-log-file"), work.filePath(QStringLiteral("job.log"))},
                             60000, work.path(), env);
    QVERIFY(result.finished);
    const QStringList made = QDir(work.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY2(made.isEmpty(), qPrintable(made.join(QLatin1Char(' '))));
    QVERIFY(QFileInfo(data.filePath(QStringLiteral("Velmarix/D9IvevadEdav/test_report/local_calib/exported"))).isDir());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
