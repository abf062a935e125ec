// The helpers every unattended job shares: raw argument lookups, numbers
// from the environment, the job log file, report lines whose outside values
// cannot break them (also through a CAN job run against the CAN stand-in),
// the PCAN channel choice, the copy of a service's log into the job's report
// and the repeated export's exit code.

#include "foundation/ServiceState.h"
#include "cli/CanJobs.h"
#include "cli/CliSupport.h"
#include "cli/Hc32JobSupport.h"
#include "cli/Hc32LocalCalibExportJobs.h"
#include "sim/pcan/PcanSimControl.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The slots call the CLI helpers with fixed inputs. Each data slot fills the rows that its
// same-named test reads through QFETCH.
class TestCliSupport : public QObject
{
    Q_OBJECT
private slots:
    void rawArgumentValueForms_data();
    void rawArgumentValueForms();
    void rawArgumentIntFallsBackToTheDefault_data();
    void rawArgumentIntFallsBackToTheDefault();
    void envIntWithFloor_data();
    void envIntWithFloor();
    void logFileFolderIsCreatedAndLinesAreFlushed();
    void unopenableLogFileIsReported();
    void lineWithClosedLogFileLeavesTheFileAlone();
    void defaultLogPathIsBesideTheExecutable();
    void lineBreaksInsideALine_data();
    void lineBreaksInsideALine();
    void canJobPathWithALineFeedStaysOneLine();
    void selectPcanChannel_data();
    void selectPcanChannel();
    void serviceLogIsForwardedOnce();
    void repeatedExportFailureCode_data();
    void repeatedExportFailureCode();
};

namespace {
// A service whose log the test writes.
class LoggingService : public ServiceState
{
public:
    // Gives the test a public way to call appendLog, so it can add entries to the service log at
    // chosen points.
    void log(const QString &message) { appendLog(message); }
};
} // namespace

// Puts a fixed program path at index 0, as an application's argument list holds it, before the
// given items; the helpers skip that first entry.
static QStringList args(std::initializer_list<const char *> list)
{
    QStringList result{QStringLiteral("/opt/velmarix/VelmarixHost")};
    for (const char *item : list)
        result << QString::fromUtf8(item);
    return result;
}

void TestCliSupport::rawArgumentValueForms_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    // dflt is the same default the test slot passes to rawArgumentValue; a row expects it whenever
    // no exact, case-sensitive match for the option is found.
    const QString dflt = QStringLiteral("COM85");
    QTest::newRow("next argument") << args({"--bluetooth-nrf-port", "COM7"}) << "COM7";
    QTest::newRow("after equals") << args({"--bluetooth-nrf-port=COM7"}) << "COM7";
    // The option is found but has nothing after it, so the result is an empty string rather than
    // the default.
    QTest::newRow("last argument") << args({"--x", "--bluetooth-nrf-port"}) << "";
    QTest::newRow("case-sensitive") << args({"--Bluetooth-nrf-port=COM7"}) << dflt;
    QTest::newRow("absent") << args({"--serial-port", "COM3"}) << dflt;
    // Both forms are present, and the earlier one decides, so COM1 comes back and COM2 is never
    // read.
    QTest::newRow("first match wins") << args({"--bluetooth-nrf-port=COM1", "--bluetooth-nrf-port", "COM2"}) << "COM1";
    QTest::newRow("empty after equals") << args({"--bluetooth-nrf-port="}) << "";
    QTest::newRow("not trimmed") << args({"--bluetooth-nrf-port", " COM9 "}) << " COM9 ";
    // The whole name before "=" must match, so a longer option that starts with the same text does
    // not count.
    QTest::newRow("prefix of a longer name") << args({"--bluetooth-nrf-port-extra=COM4"}) << dflt;
    // With no program path in front, the only entry sits at index 0, is skipped as the program,
    // and the default comes back.
    QTest::newRow("program path skipped") << QStringList{QStringLiteral("--bluetooth-nrf-port=COM3")} << dflt;
    // The word after the option is taken as its value even when it starts with "--".
    QTest::newRow("next may look like an option")
        << args({"--bluetooth-nrf-port", "--serial-port"}) << "--serial-port";
}

void TestCliSupport::rawArgumentValueForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    // The name is passed without dashes; the rows show the helper matching both "--name value" and
    // "--name=value".
    QCOMPARE(rawArgumentValue(QStringLiteral("bluetooth-nrf-port"), QStringLiteral("COM85"), arguments), expected);
}

void TestCliSupport::rawArgumentIntFallsBackToTheDefault_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expected");
    QTest::newRow("number") << args({"--bluetooth-version-stress-count", "7"}) << 7;
    // Unlike the " COM9 " row of rawArgumentValue, the int form trims blanks before converting, so
    // " 12 " gives 12.
    QTest::newRow("blanks around") << args({"--bluetooth-version-stress-count= 12 "}) << 12;
    QTest::newRow("negative") << args({"--bluetooth-version-stress-count=-5"}) << -5;
    QTest::newRow("not a number") << args({"--bluetooth-version-stress-count", "abc"}) << 100;
    // Only decimal text converts; "0x10" falls back to 100 rather than giving 16.
    QTest::newRow("hexadecimal is not decimal") << args({"--bluetooth-version-stress-count=0x10"}) << 100;
    // The option is the last argument, so its value is empty, the conversion fails and the default
    // 100 comes back.
    QTest::newRow("empty") << args({"--bluetooth-version-stress-count"}) << 100;
    QTest::newRow("absent") << args({}) << 100;
}

void TestCliSupport::rawArgumentIntFallsBackToTheDefault()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expected);
    // 100 is the default for any value that does not parse. A parsed negative such as -5 is kept,
    // because no floor applies here.
    QCOMPARE(rawArgumentInt(QStringLiteral("bluetooth-version-stress-count"), 100, arguments), expected);
}

void TestCliSupport::envIntWithFloor_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    // A parsed value below the floor is raised to it: 50 with floor 100 gives 100.
    QTest::newRow("below the floor") << true << QByteArray("50") << 100;
    QTest::newRow("unset") << false << QByteArray() << 500;
    QTest::newRow("not a number") << true << QByteArray("abc") << 500;
    QTest::newRow("blanks around") << true << QByteArray("  800 ") << 800;
    // A variable that is set but empty behaves like an unset one and yields the default 500.
    QTest::newRow("empty") << true << QByteArray("") << 500;
    QTest::newRow("at the floor") << true << QByteArray("100") << 100;
}

void TestCliSupport::envIntWithFloor()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    // All rows share one variable name, and each row sets or clears it first, so no value is
    // carried over from an earlier row.
    const char *name = "VMX_TEST_ENV_INT";
    if (set)
        qputenv(name, value);
    else
        qunsetenv(name);
    // Default 500, floor 100: text that does not parse falls back to 500, a parsed 50 becomes 100,
    // and 800 is kept after trimming.
    QCOMPARE(::envIntWithFloor(name, 500, 100), expected);
    // The default itself is not raised to the floor.
    qunsetenv(name);
    QCOMPARE(::envIntWithFloor(name, 5, 100), 5);
}

static QByteArray readAll(const QString &path)
{
    QFile file(path);
    // Returns an empty array when the file cannot be opened, so a missing file reads the same as
    // an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestCliSupport::logFileFolderIsCreatedAndLinesAreFlushed()
{
    QTemporaryDir dir;
    // None of the three folders exists yet, so openCliLogFile must create them before it opens the
    // file.
    const QString path = dir.filePath(QStringLiteral("not/yet/there/job.log"));
    // old.log gets content first, so that reopening it later can show the file is truncated rather
    // than appended to.
    QFile stale(dir.filePath(QStringLiteral("old.log")));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("from before\n");
    stale.close();

    QFile log;
    QVERIFY(openCliLogFile(log, path));
    // The Chinese text checks that lines are written as UTF-8. The expected bytes add exactly one
    // trailing line feed.
    writeCliLogLine(QStringLiteral("[CLI] 第一行 first"), &log);
    // Flushed line by line: readable while the file is still open.
    QCOMPARE(readAll(path), QByteArray("[CLI] 第一行 first\n"));
    writeCliLogLine(QStringLiteral("[SERIAL] progress 5%"), &log);
    // The second line follows the first in the same open file, and each is readable before the
    // file is closed.
    QCOMPARE(readAll(path), QByteArray("[CLI] 第一行 first\n[SERIAL] progress 5%\n"));
    log.close();

    // Opening truncates.
    QFile again;
    QVERIFY(openCliLogFile(again, dir.filePath(QStringLiteral("old.log"))));
    again.close();
    QCOMPARE(readAll(dir.filePath(QStringLiteral("old.log"))), QByteArray());
}

void TestCliSupport::unopenableLogFileIsReported()
{
    QTemporaryDir dir;
    // A folder in the file's place cannot be opened as a file, even by root.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("busy.log")));
    QFile log;
    // Failure shows both ways: the call returns false and the QFile is left closed.
    QVERIFY(!openCliLogFile(log, dir.filePath(QStringLiteral("busy.log"))));
    QVERIFY(!log.isOpen());
}

void TestCliSupport::lineWithClosedLogFileLeavesTheFileAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("closed.log"));
    QFile log;
    QVERIFY(openCliLogFile(log, path));
    log.close();
    // A closed QFile and a null pointer are both accepted without error. The file that was created
    // and closed still holds nothing afterwards.
    writeCliLogLine(QStringLiteral("[CLI] only on standard output"), &log);
    writeCliLogLine(QStringLiteral("[CLI] no file at all"), nullptr);
    QCOMPARE(readAll(path), QByteArray());
}

void TestCliSupport::defaultLogPathIsBesideTheExecutable()
{
    // A path of blanks counts as no path: the result is the application folder followed by the
    // fallback, which already starts with "/".
    QCOMPARE(cliLogFilePath(QStringLiteral("   "), QStringLiteral("/serial_upgrade_cli.log")),
             QCoreApplication::applicationDirPath() + QStringLiteral("/serial_upgrade_cli.log"));
    // A non-blank path is trimmed and used as it is; the fallback is ignored.
    QCOMPARE(cliLogFilePath(QStringLiteral(" /tmp/x/job.log "), QStringLiteral("/serial_upgrade_cli.log")),
             QStringLiteral("/tmp/x/job.log"));
}

void TestCliSupport::lineBreaksInsideALine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("written"); // the file's bytes after the one call
    // forged looks like a job's final status line. The rows check that text after a line break can
    // never appear as a line of its own.
    const QString forged = QStringLiteral("[CLI] upgrade final status: done");
    // The embedded line feed is written as the two characters backslash and n, and the only real
    // line feed is the one at the end.
    QTest::newRow("line feed in a path")
        << QStringLiteral("[CLI] firmware path: /tmp/a\n") + forged
        << QByteArray("[CLI] firmware path: /tmp/a\\n[CLI] upgrade final status: done\n");
    QTest::newRow("carriage return in a path")
        << QStringLiteral("[CLI] firmware path: C:\\fw\r") + forged
        << QByteArray("[CLI] firmware path: C:\\fw\\r[CLI] upgrade final status: done\n");
    // Carriage return and line feed are each escaped in their order, so "\r\n" becomes four
    // visible characters.
    QTest::newRow("both, Windows style") << QStringLiteral("[PCAN] a\r\nb") << QByteArray("[PCAN] a\\r\\nb\n");
    QTest::newRow("a device name ending in a line feed")
        << QStringLiteral("[BLE_DATA] found Band 7\n") << QByteArray("[BLE_DATA] found Band 7\\n\n");
    QTest::newRow("escape and line separator")
        << QStringLiteral("[UDS] \x1B[2Ka\u2028b") << QByteArray("[UDS] \\x1B[2Ka\\u2028b\n");
    // Non-ASCII text without control characters passes unchanged as UTF-8, with only the final
    // line feed added.
    QTest::newRow("nothing to escape") << QStringLiteral("[CLI] 固件路径：/tmp/x.firmware")
                                       << QStringLiteral("[CLI] 固件路径：/tmp/x.firmware\n").toUtf8();
}

// One call is one line: whatever the line holds, it ends only at the line
// feed the writer puts after it.
void TestCliSupport::lineBreaksInsideALine()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, written);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("lines.log"));
    QFile log;
    QVERIFY(openCliLogFile(log, logPath));
    // The file is closed right after the single write, so readAll sees exactly the bytes that call
    // produced.
    writeCliLogLine(line, &log);
    log.close();
    QCOMPARE(readAll(logPath), written);
}

void TestCliSupport::canJobPathWithALineFeedStaysOneLine()
{
    // A GD CAN upgrade whose firmware path holds a line feed followed by what
    // looks like the job's own last line. The stand-in offers channels; the
    // start is refused, as no such file exists.
    PcanSimControl sim;
    QVERIFY2(sim.isReady(), qPrintable(sim.errorString()));
    sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", sim.path().toLocal8Bit());
    QTemporaryDir dir;
    const QString forged = QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级完成");
    GdCanUpgradeJobOptions options;
    // The path holds a real line feed followed by forged and ".firmware". If the path were written
    // raw, forged would become a line of its own.
    options.firmwarePath = dir.filePath(QStringLiteral("fw\n")) + forged + QStringLiteral(".firmware");
    options.channel = QStringLiteral("auto");
    options.mode = QStringLiteral("canfd");
    options.baud = QStringLiteral("500K");
    options.dataBaud = QStringLiteral("5M");
    options.txId = QStringLiteral("0x64");
    options.rxId = QStringLiteral("0xC8");
    options.timeoutText = QStringLiteral("10000"); // bounds the run should the start be taken
    QFile log;
    QVERIFY(openCliLogFile(log, dir.filePath(QStringLiteral("gd.log"))));
    // The job writes into the open log and returns its exit code; the file is read back only after
    // it is closed.
    const int code = runGdCanUpgradeJob(options, &log);
    log.close();
    qunsetenv("PEAK_PCAN_BASIC_DLL");

    // The split is on real line feeds only, so a raw line feed in the path would show up here as
    // an extra line.
    const QStringList lines = QString::fromUtf8(readAll(log.fileName())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // kNotStarted: no file exists at that path, so the start is refused.
    QCOMPARE(code, CliExit::kNotStarted);
    QVERIFY2(!lines.contains(forged), qPrintable(lines.join('\n')));
    // The expected path carries backslash and n where the line feed was, with native separators as
    // the job prints them.
    const QString escapedPath = QDir::toNativeSeparators(dir.filePath(QStringLiteral("fw\\n")) + forged
                                                         + QStringLiteral(".firmware"));
    QVERIFY2(lines.contains(QStringLiteral("[CLI] firmware path: ") + escapedPath), qPrintable(lines.join('\n')));
    QVERIFY2(lines.last().startsWith(QStringLiteral("[CLI] failed to start GD CAN upgrade: ")),
             qPrintable(lines.join('\n')));
    // Every line starts with a bracketed tag, so no piece of the path began a line.
    for (const QString &line : lines)
        QVERIFY2(line.startsWith(QLatin1Char('[')), qPrintable(line));
}

void TestCliSupport::selectPcanChannel_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("expected");
    // The first label carries a note after " # ". The rows show that matching ignores this note,
    // ignores case and ignores surrounding blanks.
    const QStringList two{QStringLiteral("USB1 # 占用中"), QStringLiteral("USB2")};
    // AUTO takes the first label as listed, even one noted as occupied, and returns it whole with
    // its note.
    QTest::newRow("AUTO keeps the occupied first label") << two << "AUTO" << "USB1 # 占用中";
    // Asking for auto with no labels gives an empty string.
    QTest::newRow("auto with no channel") << QStringList() << "auto" << "";
    QTest::newRow("blank counts as auto") << two << "   " << "USB1 # 占用中";
    QTest::newRow("lower-case name") << two << "usb2" << "USB2";
    // " usb1 " is trimmed and matched against the name before the note; the full label comes back.
    QTest::newRow("name of a noted label") << two << " usb1 " << "USB1 # 占用中";
    // A name that matches no label is returned trimmed instead of being refused.
    QTest::newRow("unknown passes through") << two << " USB9 " << "USB9";
    QTest::newRow("unknown with no channel") << QStringList() << "USB9" << "USB9";
}

void TestCliSupport::selectPcanChannel()
{
    QFETCH(QStringList, labels);
    QFETCH(QString, requested);
    QFETCH(QString, expected);
    QCOMPARE(::selectPcanChannel(labels, requested), expected);
}

void TestCliSupport::serviceLogIsForwardedOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("job.log"));
    QFile log;
    QVERIFY(openCliLogFile(log, path));
    LoggingService service;
    // This entry exists before the forwarder is made and is missing from the expected lines, so
    // forwarding starts from the log as it stands then.
    service.log(QStringLiteral("before the forwarder"));
    ServiceLogForwarder forwarder(&service, QStringLiteral("SVC"), &log);
    // Nothing has been logged since construction, so this call writes nothing.
    forwarder.forward(); // nothing new yet
    service.log(QStringLiteral("connect"));
    service.log(QStringLiteral("first\n\nsecond"));
    forwarder.forward();
    // The repeated call has nothing new to pass on; the size comparison below fails if an entry
    // were written twice.
    forwarder.forward();
    // After clearLog the log is shorter than what was already passed on, yet "after clearing" is
    // expected, so an entry logged after a clear is not skipped.
    service.clearLog();
    service.log(QStringLiteral("after clearing"));
    forwarder.forward();
    log.close();

    // One message is one line: the line breaks inside it are shown escaped.
    const QStringList lines = QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList expected{QStringLiteral("connect"), QStringLiteral("first\\n\\nsecond"),
                               QStringLiteral("after clearing")};
    QCOMPARE(lines.size(), expected.size());
    // Each line is the tag in brackets, a time with milliseconds in brackets, then the message,
    // which group 1 captures.
    const QRegularExpression form(QStringLiteral("^\\[SVC\\] \\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] (.*)$"));
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = form.match(lines.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i)));
        QCOMPARE(match.captured(1), expected.at(i));
    }
}

void TestCliSupport::repeatedExportFailureCode_data()
{
    QTest::addColumn<int>("round");
    QTest::addColumn<int>("code");
    QTest::newRow("first") << 1 << 1;
    QTest::newRow("second") << 2 << 2;
    QTest::newRow("last that fits") << 255 << 255;
    // An exit status is commonly kept to its low 8 bits, so 256 would read as 0, which is success;
    // the code stays at 255.
    QTest::newRow("256 would read as success") << 256 << 255;
    QTest::newRow("257") << 257 << 255;
    QTest::newRow("512") << 512 << 255;
    QTest::newRow("large") << 100000 << 255;
}

void TestCliSupport::repeatedExportFailureCode()
{
    QFETCH(int, round);
    QFETCH(int, code);
    // Rounds 1 to 255 give their own number, and every later round gives 255, which keeps a
    // failure from being read as success.
    QCOMPARE(::repeatedExportFailureCode(round), code);
}

QTEST_GUILESS_MAIN(TestCliSupport)
#include "test_cli_support.moc"
