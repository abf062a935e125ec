// The unattended main-board upgrade through the built program: its exact
// lines and exit codes for a bad baud rate, an unusable package, success,
// failure and the overall time-out, and its log file. The glove is
// simulated in this process; the program finds it through the port folder.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimLine.h"
#include "tests/common/TestSupport.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::runProcess;

// Each test runs the built program as its own process against a fresh bench. It compares standard
// output line by line with the expected text, then checks that the log file holds the same bytes.
class TestSerialUpgradeJob : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test function and before every data row, so each row gets its own bench,
    // simulated glove and package. A failing QVERIFY here skips that test.
    void init();
    // Destroying the bench after each test stops its simulated glove before the next init builds
    // another one.
    void cleanup();

    void badBaudRate_data();
    void badBaudRate();
    void unusablePackage();
    void success();
    void successOnATerminalWithoutADisplay();
    void portThatCannotBeOpenedFails();
    void absentOrEmptyPortEndsAtOnce_data();
    void absentOrEmptyPortEndsAtOnce();
    void outsideNamesStayOnTheirLine_data();
    void outsideNamesStayOnTheirLine();
    void silentGloveEndsAtTheTimeOut();
    void timeOutWhileWaitingToRetryClaimsNoStep();
    void defaultLogFileBesideTheExecutable();

private:
    // The 60 s default is the limit given to runProcess for the whole child process. It is
    // separate from the job's own --serial-timeout-ms. An empty program means the usual built
    // executable.
    TestSupport::ProcessResult runJob(const QStringList &arguments, int timeoutMs = 60000,
                                      const QString &program = QString());
    // Drops one trailing newline before splitting, so the final newline of the output does not add
    // an empty last element. Empty output still gives a list holding one empty string.
    QStringList lines(const TestSupport::ProcessResult &result) const;
    // Returns an empty string when the file cannot be opened, so a missing log shows up as a
    // mismatch against non-empty output.
    static QString readFile(const QString &path);
    // The three lines every run prints first. The firmware path goes through toNativeSeparators,
    // and port and baud are echoed as the test passes them, e.g. "abc" in a badBaudRate row.
    QStringList header(const QString &port, const QString &baud) const;

    // Owns the port folder, the simulated glove and the files the tests write; it is rebuilt for
    // every test.
    std::unique_ptr<SerialUpgradeBench> m_bench;
    // Filled by makePackage in init. Its absoluteFilePath, payloadSize and expectedCrc feed the
    // expected lines and the final CRC check.
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestSerialUpgradeJob::init()
{
    m_bench = std::make_unique<SerialUpgradeBench>();
    QVERIFY(m_bench->openGlove());
    // A 2560-byte APP payload named main.firmware; success later expects "APP bytes: 2560" on the
    // package line.
    QVERIFY(m_bench->makePackage(QStringLiteral("main.firmware"), 2560, &m_package));
}

void TestSerialUpgradeJob::cleanup()
{
    m_bench.reset();
}

TestSupport::ProcessResult TestSerialUpgradeJob::runJob(const QStringList &arguments, int timeoutMs,
                                                        const QString &program)
{
    // The environment carries the port folder and the firmware key.
    return runProcess(program.isEmpty() ? TestSupport::velmarixExecutable() : program, arguments, timeoutMs,
                      m_bench->filePath(QString()), QProcessEnvironment::systemEnvironment());
}

QStringList TestSerialUpgradeJob::lines(const TestSupport::ProcessResult &result) const
{
    QString text = QString::fromUtf8(result.standardOutput);
    // Only one newline is chopped, so a blank line the program prints before its last newline is
    // kept.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

QString TestSerialUpgradeJob::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList TestSerialUpgradeJob::header(const QString &port, const QString &baud) const
{
    return {QStringLiteral("[CLI] HC32F4A0 serial upgrade started"),
            QStringLiteral("[CLI] firmware: %1").arg(QDir::toNativeSeparators(m_package.absoluteFilePath)),
            QStringLiteral("[CLI] port: %1 @ %2").arg(port, baud)};
}

void TestSerialUpgradeJob::badBaudRate_data()
{
    QTest::addColumn<QString>("baud");
    // Each row must be rejected with exit code 4 before anything is sent to the port.
    QTest::newRow("letters") << "abc";
    QTest::newRow("zero") << "0";
    QTest::newRow("negative") << "-9600";
}

void TestSerialUpgradeJob::badBaudRate()
{
    QFETCH(QString, baud);
    // The log goes into "logs/new", which does not exist yet, so this also shows that the program
    // creates the missing folders.
    const QString log = m_bench->filePath(QStringLiteral("logs/new/serial.log"));
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-baud"),
                          baud, QStringLiteral("--serial-log-file"), log});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    // No --serial-port is given, so the header shows the default COM5. The baud is echoed exactly
    // as typed, then one rejection line ends the output.
    QCOMPARE(lines(result), header(QStringLiteral("COM5"), baud)
                                << QStringLiteral("[CLI] invalid baud rate: %1").arg(baud));
    // The log file's folder was made; the file holds the same lines.
    QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
    // Nothing reached the port.
    QVERIFY(m_bench->glove().record().receivedBytes().isEmpty());
}

void TestSerialUpgradeJob::unusablePackage()
{
    const QString bad = m_bench->filePath(QStringLiteral("bad.firmware"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 1000 bytes is not a multiple of 16 (1000 = 62 × 16 + 8), so parsing fails with the alignment
    // message and exit code 4.
    file.write(QByteArray(1000, 'x'));
    file.close();
    // With neither port nor baud given, the header shows the defaults "COM5 @ 921600".
    auto result = runJob({QStringLiteral("--serial-upgrade"), bad, QStringLiteral("--serial-log-file"),
                          m_bench->filePath(QStringLiteral("job.log"))});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(lines(result),
             (QStringList{QStringLiteral("[CLI] HC32F4A0 serial upgrade started"),
                          QStringLiteral("[CLI] firmware: %1").arg(QDir::toNativeSeparators(bad)),
                          QStringLiteral("[CLI] port: COM5 @ 921600"),
                          QStringLiteral("[CLI] parse firmware failed: Encrypted firmware size must be 16-byte AES aligned")}));
    // The package is rejected before the port is used, so the glove received nothing.
    QVERIFY(m_bench->glove().record().receivedBytes().isEmpty());
}

void TestSerialUpgradeJob::success()
{
    const QString log = m_bench->filePath(QStringLiteral("job.log"));
    // The port is passed as " COM5 " with blanks around it; the header still expects "COM5", so
    // the program trims the name.
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-port"),
                          QStringLiteral(" COM5 "), QStringLiteral("--serial-log-file"), log});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QStringList out = lines(result);
    const QStringList expectedHead =
        header(QStringLiteral("COM5"), QStringLiteral("921600"))
        << QStringLiteral("[CLI] firmware package: main.firmware, APP bytes: 2560, expected CRC: 0x%1")
               .arg(QString::number(m_package.expectedCrc, 16).toUpper());
    // The first four lines are the three header lines plus the package line. The CRC is in
    // upper-case hex without zero padding, as QString::number with base 16 gives it.
    QCOMPARE(out.mid(0, 4), expectedHead);
    QCOMPARE(out.last(), QStringLiteral("[CLI] serial upgrade final: success, version: 251777"));
    // The worker's lines in between, in order.
    QStringList serial = out.mid(4, out.size() - 5);
    // mid(4, size - 5) takes every line after index 3 except the last. Each of those must carry
    // the worker's [SERIAL] prefix.
    for (const QString &line : serial)
        QVERIFY2(line.startsWith(QStringLiteral("[SERIAL] ")), qPrintable(line));
    QCOMPARE(serial.first(), QStringLiteral("[SERIAL] progress 0%"));
    QVERIFY(serial.contains(QStringLiteral("[SERIAL] BootLoader sync succeeded")));
    QVERIFY(serial.contains(QStringLiteral("[SERIAL] progress 80%")));
    // The version the worker reports must come before the line saying the version was detected.
    QVERIFY(serial.indexOf(QStringLiteral("[SERIAL] APP version: 251777"))
            < serial.indexOf(QStringLiteral("[SERIAL] APP version detected: 251777")));
    QCOMPARE(serial.last(), QStringLiteral("[SERIAL] Serial upgrade completed"));
    // A successful run must not also have printed the time-out line.
    QVERIFY(!out.contains(QStringLiteral("[CLI] serial upgrade timeout")));
    QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
    // The glove holds the new firmware.
    QCOMPARE(m_bench->glove().fetch([](GloveSimulator &sim) { return hc32BootLoader(sim, 0)->committedCrc; }),
             m_package.expectedCrc);
}

// The README's example as typed over ssh: no display, no platform chosen.
void TestSerialUpgradeJob::successOnATerminalWithoutADisplay()
{
    // Removing these three variables leaves the program with no display platform to pick; it must
    // still finish the upgrade with exit code 0.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    // runProcess is called directly because runJob always passes the unmodified system
    // environment.
    auto result = runProcess(TestSupport::velmarixExecutable(),
                             {QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath,
                              QStringLiteral("--serial-port"), QStringLiteral("COM5"),
                              QStringLiteral("--serial-log-file"), m_bench->filePath(QStringLiteral("job.log"))},
                             60000, m_bench->filePath(QString()), env);
    QVERIFY(result.finished);
    // On failure, the message shows both standard output and standard error.
    QVERIFY2(result.exitCode == 0, qPrintable(QString::fromUtf8(result.standardOutput + result.standardError)));
    QCOMPARE(lines(result).last(), QStringLiteral("[CLI] serial upgrade final: success, version: 251777"));
}

void TestSerialUpgradeJob::portThatCannotBeOpenedFails()
{
    // A listed port that is no serial device.
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), QDir(m_bench->portDir()).filePath(QStringLiteral("COM7"))));
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-port"),
                          QStringLiteral("COM7"), QStringLiteral("--serial-log-file"),
                          m_bench->filePath(QStringLiteral("job.log"))});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    const QStringList out = lines(result);
    // Seven lines in all: the header (0 to 2), the package line (3, not compared here), progress
    // 0%, the open failure and the failed final line.
    QCOMPARE(out.size(), 7);
    QCOMPARE(out.mid(0, 3), header(QStringLiteral("COM7"), QStringLiteral("921600")));
    QCOMPARE(out.at(4), QStringLiteral("[SERIAL] progress 0%"));
    // Only the prefix is compared; the rest of the line is the system's error text.
    QVERIFY2(out.at(5).startsWith(QStringLiteral("[SERIAL] 串口打开失败：")), qPrintable(out.at(5)));
    // A failed run still prints the version field, empty.
    QCOMPARE(out.at(6), QStringLiteral("[CLI] serial upgrade final: failed, version: "));
}

void TestSerialUpgradeJob::absentOrEmptyPortEndsAtOnce_data()
{
    QTest::addColumn<QString>("port");
    // COM9 has no entry in the bench's port folder; the empty row passes an empty port name.
    QTest::newRow("mistyped") << QStringLiteral("COM9");
    QTest::newRow("empty") << QString();
}

// A port that is not there when the job starts ends it at once with 2; the
// default time-out (3 minutes) is not waited for.
void TestSerialUpgradeJob::absentOrEmptyPortEndsAtOnce()
{
    QFETCH(QString, port);
    QElapsedTimer clock;
    clock.start();
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-port"),
                          port, QStringLiteral("--serial-log-file"), m_bench->filePath(QStringLiteral("job.log"))},
                         60000);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    // The 20 s bound leaves room for a slow machine and is still far below the default time-out
    // the job would otherwise wait for.
    QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
    const QStringList out = lines(result);
    QCOMPARE(out.size(), 7);
    // For the empty row the expected header line reads "[CLI] port:  @ 921600", with two blanks.
    QCOMPARE(out.mid(0, 3), header(port, QStringLiteral("921600")));
    QCOMPARE(out.at(4), QStringLiteral("[SERIAL] progress 0%"));
    QVERIFY2(out.at(5).startsWith(QStringLiteral("[SERIAL] 串口打开失败：")), qPrintable(out.at(5)));
    QCOMPARE(out.at(6), QStringLiteral("[CLI] serial upgrade final: failed, version: "));
    // The worker's waiting line must be absent: an absent port ends the job rather than holding
    // it.
    QVERIFY(!out.contains(QStringLiteral("[SERIAL] 串口未连接，等待重新插拔 USB（插上后自动开始同步）")));
    QCOMPARE(readFile(m_bench->filePath(QStringLiteral("job.log"))), QString::fromUtf8(result.standardOutput));
}

void TestSerialUpgradeJob::outsideNamesStayOnTheirLine_data()
{
    // Placeholders in a name must not take the values meant for the line's
    // own, and a line break in a name must not start a line of its own.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("shownName");
    QTest::addColumn<QString>("shownPort");
    // If the program filled its lines with chained QString::arg calls, "%1", "%2" and "%3" in
    // these names would take the values meant for the line. The expected text shows them
    // unchanged.
    QTest::newRow("placeholders") << "fw%1%2%3.firmware" << "COM%2" << "fw%1%2%3.firmware" << "COM%2";
    // Names carrying "\n" and "\r\n" must appear with those breaks shown as the two-character
    // escapes. The embedded final line then stays inside the firmware line instead of becoming a
    // line of its own.
    QTest::newRow("line breaks") << "fw%1\n[CLI] serial upgrade final: success, version: 9.firmware"
                                 << "COM9\r\n[FORGED] port"
                                 << "fw%1\\n[CLI] serial upgrade final: success, version: 9.firmware"
                                 << "COM9\\r\\n[FORGED] port";
}

void TestSerialUpgradeJob::outsideNamesStayOnTheirLine()
{
    QFETCH(QString, fileName);
    QFETCH(QString, port);
    QFETCH(QString, shownName);
    QFETCH(QString, shownPort);
    // A copy of the valid package under the odd name, so parsing succeeds and the package line
    // that shows the name is printed.
    const QString firmware = m_bench->filePath(fileName);
    QVERIFY(QFile::copy(m_package.absoluteFilePath, firmware));
    const QString log = m_bench->filePath(QStringLiteral("job.log"));
    // No such port: the job ends right after its package line.
    auto result = runJob({QStringLiteral("--serial-upgrade"), firmware, QStringLiteral("--serial-port"), port,
                          QStringLiteral("--serial-log-file"), log});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    const QStringList out = lines(result);
    // Seven lines, as in the absent-port case: the missing port ends the job right after the
    // package line.
    QCOMPARE(out.size(), 7);
    QCOMPARE(out.at(1), QStringLiteral("[CLI] firmware: %1").arg(m_bench->filePath(shownName)));
    QCOMPARE(out.at(2), QStringLiteral("[CLI] port: %1 @ 921600").arg(shownPort));
    // The package line shows the escaped file name, not the path, followed by payloadSize and the
    // CRC.
    QCOMPARE(out.at(3), QStringLiteral("[CLI] firmware package: %1, APP bytes: %2, expected CRC: 0x%3")
                            .arg(shownName, QString::number(m_package.payloadSize),
                                 QString::number(m_package.expectedCrc, 16).toUpper()));
    QCOMPARE(out.last(), QStringLiteral("[CLI] serial upgrade final: failed, version: "));
    // The raw bytes hold no carriage return at all, so "\r" is escaped as well as "\n".
    QVERIFY(!result.standardOutput.contains('\r'));
    QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
}

// A glove that never answers keeps the worker synchronising; the job's time-out ends it.
void TestSerialUpgradeJob::silentGloveEndsAtTheTimeOut()
{
    // With the silent fault the glove answers nothing, so synchronising never succeeds.
    m_bench->glove().call([](GloveSimulator &sim) { sim.faults().silent = true; });
    QElapsedTimer clock;
    clock.start();
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-port"),
                          QStringLiteral("COM5"), QStringLiteral("--serial-timeout-ms"), QStringLiteral("1500"),
                          QStringLiteral("--serial-log-file"), m_bench->filePath(QStringLiteral("job.log"))},
                         60000);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(result.finished);
    // Exit code 5 is the job's overall time-out, here 1500 ms.
    QCOMPARE(result.exitCode, 5);
    // At least the 1500 ms the job was told to wait, and well short of the 60 s process limit.
    QVERIFY2(elapsed >= 1500 && elapsed < 30000, qPrintable(QString::number(elapsed)));
    const QStringList out = lines(result);
    QVERIFY2(TestSupport::containsInOrder(out, {QStringLiteral("[SERIAL] progress 0%"),
                                                QStringLiteral("[SERIAL] 串口已打开：COM5，波特率 921600（upgrade serial）"),
                                                QStringLiteral("[CLI] serial upgrade timeout"),
                                                QStringLiteral("[CLI] serial upgrade final: failed, version: ")}),
             qPrintable(out.join(QLatin1Char('\n'))));
    QCOMPARE(out.last(), QStringLiteral("[CLI] serial upgrade final: failed, version: "));
    QCOMPARE(readFile(m_bench->filePath(QStringLiteral("job.log"))), QString::fromUtf8(result.standardOutput));
}

// The line loses the first erase's answer; the job's time-out falls while
// the worker waits out that answer's reach before the procedure's retry of the
// erase (after the erase's whole wait of 47 s, less than 10 s more): the
// retry never went out, and no line says that an erase, a CRC check or a
// commit failed that was not sent.
void TestSerialUpgradeJob::timeOutWhileWaitingToRetryClaimsNoStep()
{
    m_bench->glove().call([](GloveSimulator &sim) {
        // Drops an answer to a command-35 frame sent to the main board; the check further down
        // counts command-35 frames the glove received.
        sim.setLineRules({SimLineRule::frame(35, SimLineRule::Action::LoseAnswer, 1, 1, GloveSimulator::kMainBoard)});
    });
    // 52000 ms lands after the 47 s erase wait and before the 57 s the header comment gives as the
    // latest retry (47 + 10), so the time-out falls inside that wait. The 120 s process limit
    // covers it.
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-port"),
                          QStringLiteral("COM5"), QStringLiteral("--serial-timeout-ms"), QStringLiteral("52000"),
                          QStringLiteral("--serial-log-file"), m_bench->filePath(QStringLiteral("job.log"))},
                         120000);
    QVERIFY(result.finished);
    const QStringList out = lines(result);
    const QString dump = out.join(QLatin1Char('\n'));
    // On failure, the whole output is shown.
    QVERIFY2(result.exitCode == 5, qPrintable(dump));
    QVERIFY2(TestSupport::containsInOrder(out, {QStringLiteral("[SERIAL] Erase failed, prepare retry"),
                                                QStringLiteral("[SERIAL] Serial upgrade cancelled"),
                                                QStringLiteral("[CLI] serial upgrade timeout")}),
             qPrintable(dump));
    // One erase went out, and failed; nothing after it did.
    QCOMPARE(m_bench->glove().record().commandFrames(35).size(), 1);
    // The erase failure is reported exactly once.
    QCOMPARE(out.count(QStringLiteral("[SERIAL] Erase failed, prepare retry")), 1);
    // Neither later step may be reported as failed, since neither was sent.
    for (const QString &claim : {QStringLiteral("[SERIAL] CRC verify failed"), QStringLiteral("[SERIAL] APP flash commit failed")})
        QVERIFY2(!out.contains(claim), qPrintable(dump));
    QCOMPARE(out.last(), QStringLiteral("[CLI] serial upgrade final: failed, version: "));
}

void TestSerialUpgradeJob::defaultLogFileBesideTheExecutable()
{
    QTemporaryDir install;
    const QString exe = install.filePath(QStringLiteral("VelmarixHost"));
    // The executable is copied into a temporary folder, so its default log lands there and not
    // beside the shared built program.
    QVERIFY(QFile::copy(TestSupport::velmarixExecutable(), exe));
    // No log file option is given, and "fast" is rejected at once with code 4, so the glove plays
    // no part.
    auto result = runJob({QStringLiteral("--serial-upgrade"), m_package.absoluteFilePath, QStringLiteral("--serial-baud"),
                          QStringLiteral("fast")},
                         60000, exe);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 4);
    // The default log is named serial_upgrade_cli.log and sits in the copied executable's folder.
    const QString log = install.filePath(QStringLiteral("serial_upgrade_cli.log"));
    QVERIFY(QFile::exists(log));
    QCOMPARE(readFile(log), QString::fromUtf8(result.standardOutput));
    // The log ends with the rejection line and its newline.
    QVERIFY(readFile(log).endsWith(QStringLiteral("[CLI] invalid baud rate: fast\n")));
}

// Builds a main function that runs the tests under a QCoreApplication, with no GUI application
// object.
QTEST_GUILESS_MAIN(TestSerialUpgradeJob)
#include "test_serial_upgrade_job.moc"
