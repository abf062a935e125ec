// The two window test harnesses: their settings read from the environment
// and the stress harness's iteration records.

#include "cli/Hc32BatchConnectTestHarness.h"
#include "cli/SerialUpgradeStressHarness.h"
#include "link/AppShell.h"
#include "link/SerialPortChoice.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Every variable either harness reads; HarnessEnvironment clears the whole list so no row sees
// values from the host shell or from an earlier row.
const QList<QByteArray> kHarnessVariables{
    "TAV_SERIAL_GUI_STRESS_FIRMWARE",         "TAV_SERIAL_GUI_STRESS_PORT",
    "TAV_SERIAL_GUI_STRESS_BAUD",             "TAV_SERIAL_GUI_STRESS_OUTPUT",
    "TAV_SERIAL_GUI_STRESS_SNAPSHOT_MS",      "TAV_SERIAL_GUI_STRESS_ITERATION_TIMEOUT_MS",
    "TAV_SERIAL_GUI_STRESS_MAX_ITERATIONS",   "TAV_HC32_BATCH_CONNECT_TEST",
    "TAV_HC32_BATCH_CONNECT_PORT",            "TAV_HC32_BATCH_CONNECT_BAUD",
    "TAV_HC32_BATCH_AUTO_IMPORT",             "TAV_HC32_BATCH_PARAM_FOLDER",
    "TAV_HC32_BATCH_TARGET_PAGE",             "TAV_HC32_BATCH_IMPORT_DELAY_MS",
    "TAV_HC32_BATCH_CONNECT_DELAY_MS"};

// Sets the given variables for the life of the object, every other harness variable unset.
class HarnessEnvironment
{
public:
    // Clears every harness variable first, then sets the given ones; a variable missing from
    // values is therefore unset, not left as it was.
    explicit HarnessEnvironment(const QList<QPair<QByteArray, QByteArray>> &values)
    {
        for (const QByteArray &name : kHarnessVariables)
            qunsetenv(name.constData());
        for (const auto &value : values)
            qputenv(value.first.constData(), value.second);
    }
    // Unsets the whole list again instead of restoring earlier values, so later tests start with
    // no harness variable set.
    ~HarnessEnvironment()
    {
        for (const QByteArray &name : kHarnessVariables)
            qunsetenv(name.constData());
    }
};

// A file that is missing or cannot be opened reads as an empty string, so checks on it fail on
// content rather than on an error.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// An enabled config with fixed port, baud and firmware; each test changes only the fields it is
// about.
SerialUpgradeStressConfig enabledStressConfig(const QString &outputDir, int maxIterations)
{
    SerialUpgradeStressConfig config;
    config.enabled = true;
    config.portName = QStringLiteral("COM29");
    config.baudRateText = QStringLiteral("115200"); // asked for; the upgrade runs at 921600 and says so
    config.firmwarePath = QStringLiteral("/fw/main.firmware");
    config.outputDir = outputDir;
    config.maxIterations = maxIterations;
    return config;
}
} // namespace

class TestWindowHarnesses : public QObject
{
    Q_OBJECT
private slots:
    void defaultsWithoutEnvironment();
    void stressSettings_data();
    void stressSettings();
    void batchConnectSettings_data();
    void batchConnectSettings();
    void disabledStressHarnessWritesNothing();
    void iterationsAreRecorded();
    void iterationLimit();
    void theHarnessRunsItsIterationsByItself_data();
    void theHarnessRunsItsIterationsByItself();
};

void TestWindowHarnesses::defaultsWithoutEnvironment()
{
    HarnessEnvironment env({});
    // The argument is the base of the default output directory; an enabled config puts its output
    // in /opt/vmx/serial_upgrade_gui_stress.
    const SerialUpgradeStressConfig stress = serialUpgradeStressConfigFromEnvironment(QStringLiteral("/opt/vmx"));
    SerialUpgradeStressHarness stressHarness(stress);
    QCOMPARE(stressHarness.enabled(), false);
    QCOMPARE(stressHarness.portName(), QString());
    QCOMPARE(stressHarness.firmwarePath(), QString());
    QCOMPARE(stressHarness.outputDir(), QString());
    // Defaults with nothing set: 1500 ms before the first iteration, 800 ms between iterations, a
    // snapshot every 500 ms, a 120000 ms iteration time-out and a maximum of 0.
    QCOMPARE(stressHarness.startDelayMs(), 1500);
    QCOMPARE(stressHarness.interIterationDelayMs(), 800);
    QCOMPARE(stressHarness.snapshotIntervalMs(), 500);
    QCOMPARE(stressHarness.iterationTimeoutMs(), 120000);
    QCOMPARE(stressHarness.maxIterations(), 0);

    Hc32BatchConnectTestHarness batch(hc32BatchConnectTestConfigFromEnvironment());
    QCOMPARE(batch.enabled(), false);
    // The batch harness keeps a default port and baud even while disabled, unlike the stress
    // harness, which leaves its port empty.
    QCOMPARE(batch.portName(), QStringLiteral("COM167"));
    QCOMPARE(batch.baudRateText(), QStringLiteral("921600"));
    QCOMPARE(batch.autoImport(), false);
    QCOMPARE(batch.paramFolder(), QString());
    QCOMPARE(batch.targetPage(), QString());
    QCOMPARE(batch.importDelayMs(), 1000);
    QCOMPARE(batch.startDelayMs(), 1200);
}

void TestWindowHarnesses::stressSettings_data()
{
    QTest::addColumn<QByteArray>("firmware");
    QTest::addColumn<QByteArray>("snapshot");
    QTest::addColumn<QByteArray>("timeout");
    QTest::addColumn<QByteArray>("maxIterations");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("snapshotMs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("iterations");

    // Values above the floors pass through as given, and the firmware path is trimmed. In the next
    // row, 20 ms is raised to the 100 ms snapshot floor, 10 ms to the 1000 ms time-out floor, and
    // -3 iterations becomes 0.
    QTest::newRow("values above their floors") << QByteArray(" /fw/a.firmware ") << QByteArray("750")
                                               << QByteArray("5000") << QByteArray("3") << true << 750 << 5000 << 3;
    QTest::newRow("raised to the floors") << QByteArray("/fw/a.firmware") << QByteArray("20") << QByteArray("10")
                                          << QByteArray("-3") << true << 100 << 1000 << 0;
    // Text that does not parse as a number, and an empty iteration count, fall back to the
    // defaults: 500, 120000 and 0.
    QTest::newRow("not numbers keep the defaults") << QByteArray("/fw/a.firmware") << QByteArray("fast")
                                                   << QByteArray("abc") << QByteArray("") << true << 500 << 120000
                                                   << 0;
    // With no firmware, even a blank one that trims to empty, the harness stays off and every
    // numeric value falls back to its default.
    QTest::newRow("no firmware ignores the rest") << QByteArray("") << QByteArray("150") << QByteArray("5000")
                                                  << QByteArray("3") << false << 500 << 120000 << 0;
    QTest::newRow("blank firmware ignores the rest") << QByteArray("   ") << QByteArray("150")
                                                     << QByteArray("5000") << QByteArray("3") << false << 500
                                                     << 120000 << 0;
}

void TestWindowHarnesses::stressSettings()
{
    QFETCH(QByteArray, firmware);
    QFETCH(QByteArray, snapshot);
    QFETCH(QByteArray, timeout);
    QFETCH(QByteArray, maxIterations);
    QFETCH(bool, enabled);
    QFETCH(int, snapshotMs);
    QFETCH(int, timeoutMs);
    QFETCH(int, iterations);
    HarnessEnvironment env({{"TAV_SERIAL_GUI_STRESS_FIRMWARE", firmware},
                            {"TAV_SERIAL_GUI_STRESS_SNAPSHOT_MS", snapshot},
                            {"TAV_SERIAL_GUI_STRESS_ITERATION_TIMEOUT_MS", timeout},
                            {"TAV_SERIAL_GUI_STRESS_MAX_ITERATIONS", maxIterations}});
    const SerialUpgradeStressConfig config = serialUpgradeStressConfigFromEnvironment(QStringLiteral("/opt/vmx"));
    QCOMPARE(config.enabled, enabled);
    QCOMPARE(config.snapshotIntervalMs, snapshotMs);
    QCOMPARE(config.iterationTimeoutMs, timeoutMs);
    QCOMPARE(config.maxIterations, iterations);
    // Neither delay has a variable in these rows, so both always stay 1500 and 800.
    QCOMPARE(config.startDelayMs, 1500);
    QCOMPARE(config.interIterationDelayMs, 800);
    if (enabled) {
        QCOMPARE(config.firmwarePath, QStringLiteral("/fw/a.firmware"));
        QCOMPARE(config.portName, QStringLiteral("COM29"));
        // Enabled with no port or baud variable set, the config takes COM29 and 921600.
        QCOMPARE(config.baudRateText, QStringLiteral("921600"));
        QCOMPARE(config.outputDir, QStringLiteral("/opt/vmx/serial_upgrade_gui_stress"));
    } else {
        QCOMPARE(config.firmwarePath, QString());
        QCOMPARE(config.portName, QString());
        QCOMPARE(config.outputDir, QString());
    }
}

void TestWindowHarnesses::batchConnectSettings_data()
{
    QTest::addColumn<QByteArray>("connectTest");
    QTest::addColumn<QByteArray>("importDelay");
    QTest::addColumn<QByteArray>("connectDelay");
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("importDelayMs");
    QTest::addColumn<int>("startDelayMs");
    QTest::addColumn<QString>("paramFolder");

    // Switched on by 1. The import delay of 50 is raised to a 200 floor, and the empty connect
    // delay keeps 1200. The folder is trimmed and comes back with forward slashes even when given
    // in native separators.
    QTest::newRow("enabled, import delay raised") << QByteArray("1") << QByteArray("50") << QByteArray("")
                                                  << (" " + QDir::toNativeSeparators(QStringLiteral("C:/params/left")).toUtf8() + " ") << true << 200 << 1200
                                                  << QStringLiteral("C:/params/left");
    // abc is not a number, so the harness stays off; fast keeps the 1000 import default while 5000
    // is taken as given.
    QTest::newRow("not a number stays off") << QByteArray("abc") << QByteArray("fast") << QByteArray("5000")
                                            << QByteArray("/p") << false << 1000 << 5000 << QStringLiteral("/p");
    // 0 keeps it off; a connect delay of 150 is raised to the same 200 floor as the import delay.
    QTest::newRow("zero stays off") << QByteArray("0") << QByteArray("300") << QByteArray("150") << QByteArray("")
                                    << false << 300 << 200 << QString();
    // After trimming, any non-zero integer turns the harness on, even a negative one.
    QTest::newRow("any other number is on") << QByteArray(" -2 ") << QByteArray("") << QByteArray("")
                                            << QByteArray("") << true << 1000 << 1200 << QString();
}

void TestWindowHarnesses::batchConnectSettings()
{
    QFETCH(QByteArray, connectTest);
    QFETCH(QByteArray, importDelay);
    QFETCH(QByteArray, connectDelay);
    QFETCH(QByteArray, folder);
    QFETCH(bool, enabled);
    QFETCH(int, importDelayMs);
    QFETCH(int, startDelayMs);
    QFETCH(QString, paramFolder);
    // The same four fixed values in every row, given with spaces, check trimming of the port and
    // target page apart from the per-row columns.
    HarnessEnvironment env({{"TAV_HC32_BATCH_CONNECT_TEST", connectTest},
                            {"TAV_HC32_BATCH_IMPORT_DELAY_MS", importDelay},
                            {"TAV_HC32_BATCH_CONNECT_DELAY_MS", connectDelay},
                            {"TAV_HC32_BATCH_PARAM_FOLDER", folder},
                            {"TAV_HC32_BATCH_AUTO_IMPORT", "1"},
                            {"TAV_HC32_BATCH_TARGET_PAGE", " LOCAL_CALIB_EXPORT "},
                            {"TAV_HC32_BATCH_CONNECT_PORT", " COM5 "}});
    Hc32BatchConnectTestHarness harness(hc32BatchConnectTestConfigFromEnvironment());
    QCOMPARE(harness.enabled(), enabled);
    QCOMPARE(harness.importDelayMs(), importDelayMs);
    QCOMPARE(harness.startDelayMs(), startDelayMs);
    QCOMPARE(harness.paramFolder(), paramFolder);
    QCOMPARE(harness.autoImport(), true);
    QCOMPARE(harness.targetPage(), QStringLiteral("LOCAL_CALIB_EXPORT")); // kept as given, only trimmed
    QCOMPARE(harness.portName(), QStringLiteral("COM5"));
    // QML reads the same values by their property names.
    QCOMPARE(harness.property("startDelayMs").toInt(), startDelayMs);
    QCOMPARE(harness.property("enabled").toBool(), enabled);
}

void TestWindowHarnesses::disabledStressHarnessWritesNothing()
{
    QTemporaryDir dir;
    SerialUpgradeStressConfig config = enabledStressConfig(dir.filePath(QStringLiteral("out")), 3);
    config.enabled = false;
    SerialUpgradeStressHarness harness(config);
    harness.notePageReady(QStringLiteral("手套升级"));
    // When off, beginIteration returns 0 and the count never moves.
    QCOMPARE(harness.beginIteration(), 0);
    harness.snapshot(QStringLiteral("s"), QStringLiteral("l"), 5, true);
    harness.noteIterationFinished(QStringLiteral("s"), QStringLiteral("l"), 100);
    QCOMPARE(harness.currentIteration(), 0);
    // A disabled harness still says to continue; the maximum of 3 in its config has no effect.
    QVERIFY(harness.shouldContinue());
    // Not even the output directory is created when the harness is off.
    QVERIFY(!QDir(dir.filePath(QStringLiteral("out"))).exists());
}

void TestWindowHarnesses::iterationsAreRecorded()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("nested/out"));
    SerialUpgradeStressHarness harness(enabledStressConfig(out, 0));
    // An enabled harness creates its output directory, parents included, when it is constructed.
    QVERIFY(QDir(out).exists());

    // Nothing is recorded before the first iteration.
    harness.snapshot(QStringLiteral("early"), QString(), 1, true);
    harness.noteIterationFinished(QStringLiteral("early"), QString(), 1);
    // Without a current iteration there is no file to write to, so even live_status.txt is not
    // created.
    QVERIFY(!QFile::exists(out + QStringLiteral("/live_status.txt")));

    QSignalSpy changed(&harness, &SerialUpgradeStressHarness::currentIterationChanged);
    for (int i = 1; i <= 12; ++i)
        QCOMPARE(harness.beginIteration(), i);
    // currentIterationChanged fires once per begun iteration.
    QCOMPARE(changed.count(), 12);
    QVERIFY(QFile::exists(out + QStringLiteral("/iteration-000012.start.txt")));
    QVERIFY(readFile(out + QStringLiteral("/iteration-000012.start.txt")).contains(QStringLiteral("phase=iteration-start\n")));

    // 1000 A's followed by 200000 B's: the live record must keep every B and no A, so only the end
    // of an over-long log is written.
    const QString longLog = QStringLiteral("A").repeated(1000) + QStringLiteral("B").repeated(200000);
    harness.snapshot(QStringLiteral("正在传输固件"), longLog, 42, true);
    const QString live = readFile(out + QStringLiteral("/iteration-000012.live.txt"));
    QVERIFY(live.contains(QStringLiteral("phase=snapshot\niteration=12\nrunning=true\nprogress=42\n"
                                         "status=正在传输固件\nport=COM29\nbaud=921600\n")));
    QVERIFY(!live.contains(QLatin1Char('A')));
    QCOMPARE(live.count(QLatin1Char('B')), 200000);
    // Each snapshot is written both to the iteration's live file and, unchanged, to
    // live_status.txt.
    QCOMPARE(readFile(out + QStringLiteral("/live_status.txt")), live);

    harness.noteIterationFinished(QStringLiteral("串口升级完成"), QStringLiteral("log"), 100);
    const QString final = readFile(out + QStringLiteral("/iteration-000012.final.txt"));
    QVERIFY(final.contains(QStringLiteral("phase=iteration-finished\niteration=12\nrunning=false\nprogress=100\n")));
    // The log comes after the key lines and a blank line, ending with its own line feed.
    QVERIFY(final.endsWith(QStringLiteral("\n\nlog\n")));

    // A status (what the glove said) holding a line feed stays on its key's
    // line: it cannot add a key of its own.
    harness.snapshot(QStringLiteral("正在传输固件\nphase=iteration-finished"), QStringLiteral("log"), 50, true);
    // The line feed in the status is written as a backslash and n, so the text after it stays part
    // of the status value.
    const QString forged = readFile(out + QStringLiteral("/live_status.txt"));
    QVERIFY2(forged.contains(QStringLiteral("\nstatus=正在传输固件\\nphase=iteration-finished\nport=COM29\n")),
             qPrintable(forged));
    QCOMPARE(forged.count(QStringLiteral("phase=")), 2); // its own, and the one shown inside the status
    QVERIFY(forged.contains(QStringLiteral("\nphase=snapshot\n")));
    QVERIFY(!forged.contains(QStringLiteral("\nphase=iteration-finished")));

    const QString session = readFile(out + QStringLiteral("/session.log"));
    QVERIFY(session.startsWith(QStringLiteral("=== Serial GUI stress session started at ")));
    QVERIFY(session.contains(QStringLiteral("Port=COM29, Baud=921600\n")));
    QVERIFY(session.contains(QStringLiteral("] Iteration 12 started\n")));
    QVERIFY(session.contains(QStringLiteral("] Iteration 12 finished: 串口升级完成\n")));
}

void TestWindowHarnesses::iterationLimit()
{
    QTemporaryDir dir;
    SerialUpgradeStressHarness harness(enabledStressConfig(dir.path(), 3));
    // With a maximum of 3, shouldContinue is true before each of the first three begins and false
    // once the third has begun.
    QVERIFY(harness.shouldContinue());
    harness.beginIteration();
    QVERIFY(harness.shouldContinue());
    harness.beginIteration();
    QVERIFY(harness.shouldContinue());
    harness.beginIteration();
    QVERIFY(!harness.shouldContinue());
    // A start failure is filed under the current iteration, 3, in its final record with its own
    // phase, and in the session log.
    harness.noteStartFailure(QStringLiteral("请先选择串口"), QString());
    QVERIFY(readFile(dir.filePath(QStringLiteral("iteration-000003.final.txt"))).contains(QStringLiteral("phase=start-failure")));
    QVERIFY(readFile(dir.filePath(QStringLiteral("session.log"))).contains(QStringLiteral("Iteration 3 start failed: 请先选择串口")));
}

void TestWindowHarnesses::theHarnessRunsItsIterationsByItself_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

// The run is the harness's: once the page has said it opened, the harness
// begins each iteration, starts its upgrade (here refused: the package is
// missing), records how it ended and quits after the last, without a page.
// A page made anew says it opened again and changes nothing of the run.
void TestWindowHarnesses::theHarnessRunsItsIterationsByItself()
{
    QFETCH(bool, enabled);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    SerialUpgradeStressConfig config = enabledStressConfig(out, 2);
    config.enabled = enabled;
    // The firmware file does not exist, so each upgrade the harness starts is refused and every
    // iteration ends as a start failure.
    config.firmwarePath = dir.filePath(QStringLiteral("missing.firmware"));
    // Short delays keep the two iterations well inside the 15 s wait below.
    config.startDelayMs = 200;
    config.interIterationDelayMs = 200;
    AppShell shell;
    SerialUpgradeService service;
    SerialUpgradeStressHarness harness(config);
    // Hands the harness the service it starts upgrades on and the shell it drives; pageOpened
    // below is what sets the run going.
    harness.drive(&service, &shell);
    QSignalSpy quit(&harness, &SerialUpgradeStressHarness::quitRequested);
    harness.pageOpened(QStringLiteral("手套升级"));
    // The second pageOpened stands for a page made anew: it must be logged without starting a
    // second run.
    harness.pageOpened(QStringLiteral("手套升级"));
    if (!enabled) {
        // Two seconds is far past the 200 ms start delay, so an off harness that was going to
        // start would have done so by now.
        QTest::qWait(2000);
        QCOMPARE(quit.count(), 0);
        QCOMPARE(harness.currentIteration(), 0);
        // The off harness never touched the service: no port was chosen.
        QVERIFY(!service.portChoice()->chosen());
        QVERIFY(!QDir(out).exists());
        return;
    }
    // Two iterations: 200 ms, the 1200 ms pause, a refusal; the same again.
    QVERIFY(quit.wait(15000));
    QCOMPARE(quit.count(), 1);
    // quitRequested carries exit code 0 even though both iterations failed to start.
    QCOMPARE(quit.first().first().toInt(), 0);
    QCOMPARE(harness.currentIteration(), 2);
    QVERIFY(!harness.startPending() && !harness.iterationActive());
    // The harness set the service's port and firmware from its config before each start.
    QCOMPARE(service.portChoice()->port(), QStringLiteral("COM29"));
    QCOMPARE(service.firmwarePath(), config.firmwarePath);
    const QString session = readFile(out + QStringLiteral("/session.log"));
    QCOMPARE(session.count(QStringLiteral("] Page ready: 手套升级\n")), 2);
    for (int i = 1; i <= 2; ++i) {
        const QString final = readFile(out + QStringLiteral("/iteration-00000%1.final.txt").arg(i));
        QVERIFY2(final.contains(QStringLiteral("phase=start-failure\niteration=%1\n").arg(i)), qPrintable(final));
        // The refusal text recorded in each final record and session line is the service's own
        // status text after the refusal.
        QVERIFY2(final.contains(QStringLiteral("status=%1\n").arg(service.statusText())), qPrintable(final));
        QVERIFY2(session.contains(QStringLiteral("] Iteration %1 start failed: %2\n").arg(i).arg(service.statusText())),
                 qPrintable(session));
    }
    // Nothing after the quit.
    QTest::qWait(1600);
    QCOMPARE(harness.currentIteration(), 2);
    QCOMPARE(quit.count(), 1);
}

QTEST_GUILESS_MAIN(TestWindowHarnesses)
#include "test_window_harnesses.moc"
