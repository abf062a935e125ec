// The serial-upgrade stress harness switched on by its environment
// variables, in the built program's real window (under X) against the
// simulated glove in this process: three main-board upgrades through the
// page, the status files, and the program quitting after the last one; and
// one upgrade whose first erase's answer the line loses, which the procedure's
// retry carries within the iteration's time-out.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimLine.h"
#include "tests/common/TestSupport.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QDir>
#include <QtTest>

namespace {

QProcessEnvironment programEnvironment(const QString &home)
{
    // Starts from this process's environment so the program still finds the display and its
    // libraries, but drops every inherited TAV_ variable: a stress or batch variable left in the
    // shell would otherwise switch on or change the run that each test sets up itself.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("TAV_")))
            environment.remove(name);
    }
    // Points the program's data and settings at the bench's own directory, so a run neither reads
    // nor leaves settings in the real user's home.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    return environment;
}

QString readText(const QString &path)
{
    // Thin wrapper so both tests read the status files the same way as TestSupport does.
    return TestSupport::readTextFile(path);
}

} // namespace

class TestWindowHarnessRuns : public QObject
{
    Q_OBJECT
private slots:
    void stressHarnessRunsThreeUpgrades();
    void lostEraseAnswerFinishesWithinTheIteration();
};

void TestWindowHarnessRuns::stressHarnessRunsThreeUpgrades()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 4096, &package));
    const QString output = bench.filePath(QStringLiteral("stress out"));
    QProcessEnvironment environment = programEnvironment(bench.filePath(QStringLiteral("home")));
    // The spaces around the path are deliberate: the final record below must show the path without
    // them, which checks that the harness trims the variable.
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_FIRMWARE"), QStringLiteral(" %1 ").arg(package.absoluteFilePath));
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_PORT"), QStringLiteral("COM5"));
    // 115200 is asked for, yet the session log and final records below must show 921600.
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_BAUD"), QStringLiteral("115200"));
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_OUTPUT"), output);
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_MAX_ITERATIONS"), QStringLiteral("3"));
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_SNAPSHOT_MS"), QStringLiteral("20")); // raised to 100

    // The window runs the iterations and quits after the third.
    const auto result =
        TestSupport::runProcess(TestSupport::velmarixExecutable(), {}, 180000, bench.filePath(QString()), environment);
    // The program must exit on its own within the 180 s budget; if it has to be stopped, its
    // standard error becomes the failure message.
    QVERIFY2(result.finished, result.standardError.constData());
    QCOMPARE(result.exitCode, 0);

    const QString session = readText(output + QStringLiteral("/session.log"));
    QVERIFY2(session.startsWith(QStringLiteral("=== Serial GUI stress session started at ")), qPrintable(session));
    // Baud shows 921600, not the 115200 set above.
    QVERIFY(session.contains(QStringLiteral("Port=COM5, Baud=921600\n")));
    QVERIFY(session.contains(QStringLiteral("Page ready: ")));
    for (int i = 1; i <= 3; ++i) {
        QVERIFY2(session.contains(QStringLiteral("] Iteration %1 started\n").arg(i)), qPrintable(session));
        QVERIFY2(session.contains(QStringLiteral("] Iteration %1 finished: 串口升级完成\n").arg(i)), qPrintable(session));
        // Iteration files use the number zero-padded to six digits, so iteration 3 is read from
        // iteration-000003.*.
        const QString number = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        QVERIFY(readText(output + QStringLiteral("/iteration-%1.start.txt").arg(number))
                    .contains(QStringLiteral("phase=iteration-start\niteration=%1\n").arg(i)));
        QVERIFY(readText(output + QStringLiteral("/iteration-%1.live.txt").arg(number)).contains(QStringLiteral("phase=snapshot\n")));
        const QString final = readText(output + QStringLiteral("/iteration-%1.final.txt").arg(number));
        // The status file's layout is one key=value per line, then a blank line; the firmware path
        // is compared in native separators with its spaces trimmed.
        QVERIFY2(final.contains(QStringLiteral("phase=iteration-finished\niteration=%1\nrunning=false\nprogress=100\n"
                                               "status=串口升级完成\nport=COM5\nbaud=921600\nfirmware=%2\n\n")
                                    .arg(i)
                                    .arg(QDir::toNativeSeparators(package.absoluteFilePath))),
                 qPrintable(final));
    }
    // The limit of three stops the run before a fourth iteration begins.
    QVERIFY(!session.contains(QStringLiteral("Iteration 4 started")));
    // live_status.txt always holds the latest record written, so after the last iteration it
    // equals the third final record byte for byte.
    QCOMPARE(readText(output + QStringLiteral("/live_status.txt")),
             readText(output + QStringLiteral("/iteration-000003.final.txt")));
    // Three upgrades reached the glove.
    QCOMPARE(bench.glove().fetch([](GloveSimulator &sim) { return hc32BootLoader(sim, 0)->committedCrc; }),
             package.expectedCrc);
}

void TestWindowHarnessRuns::lostEraseAnswerFinishesWithinTheIteration()
{
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 4096, &package));
    bench.glove().call([](GloveSimulator &sim) {
        // One rule on the main board: the line loses the answer to a command 35 frame, so the
        // program has to send that frame again.
        sim.setLineRules({SimLineRule::frame(35, SimLineRule::Action::LoseAnswer, 1, 1, GloveSimulator::kMainBoard)});
    });
    const QString output = bench.filePath(QStringLiteral("stress out"));
    QProcessEnvironment environment = programEnvironment(bench.filePath(QStringLiteral("home")));
    // No baud and no snapshot variable: the harness's defaults apply to both here.
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_FIRMWARE"), package.absoluteFilePath);
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_PORT"), QStringLiteral("COM5"));
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_OUTPUT"), output);
    environment.insert(QStringLiteral("TAV_SERIAL_GUI_STRESS_MAX_ITERATIONS"), QStringLiteral("1"));

    // The iteration's own time-out is the default, 120 s.
    const auto result =
        TestSupport::runProcess(TestSupport::velmarixExecutable(), {}, 180000, bench.filePath(QString()), environment);
    // The 180 s process budget is longer than the 120 s iteration time-out, so a stuck iteration
    // shows up in the session log before the process is stopped.
    QVERIFY2(result.finished, result.standardError.constData());
    QCOMPARE(result.exitCode, 0);
    const QString session = readText(output + QStringLiteral("/session.log"));
    QVERIFY2(session.contains(QStringLiteral("] Iteration 1 finished: 串口升级完成\n")), qPrintable(session));
    // A finish with no time-out shows the retry ended the iteration inside its own time limit
    // instead of the harness giving up on it.
    QVERIFY2(!session.contains(QStringLiteral("timed out")), qPrintable(session));
    // The procedure's retry of the erase, and one commit.
    QCOMPARE(bench.glove().record().commandFrames(35).size(), 2);
    // Exactly one command 48 frame: the retry did not start a second upgrade.
    QCOMPARE(bench.glove().record().commandFrames(48).size(), 1);
}

QTEST_MAIN(TestWindowHarnessRuns)
#include "test_window_harness_runs.moc"
