// The unattended BLE data probe: in this process against the simulated air
// installed behind the seams (both back ends, the failures and exit codes),
// and as the built program that loads the simulated glove at run time.

#include "ble/InertialGloveBleDataService.h"
#include "cli/BleDataProbeJob.h"
#include "tests/ble/BleTestSupport.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

struct ProbeRun
{
    int code = -1;
    qint64 elapsedMs = 0;
    QStringList lines;
};

ProbeRun runProbe(const QString &filter, int timeoutMs, int minFrames, const QString &backend)
{
    QTemporaryDir dir;
    QFile log(dir.filePath(QStringLiteral("probe.log")));
    ProbeRun run;
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return run;
    QElapsedTimer clock;
    clock.start();
    run.code = runBleDataProbe(filter, timeoutMs, minFrames, backend, &log);
    run.elapsedMs = clock.elapsed();
    log.close();
    run.lines = TestSupport::readTextFile(log.fileName()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// The verdict is the job's last line of its own; only the services' status
// lines of the final let-go (scan stopped, link released) may follow it.
bool endsWithVerdict(const QStringList &lines, const QString &verdict)
{
    const int at = int(lines.lastIndexOf(verdict));
    if (at < 0) {
        qWarning("no verdict line %s", qPrintable(verdict));
        return false;
    }
    static const QRegularExpression statusLine(QStringLiteral("^\\[BLE_DATA\\] (data|scan): "));
    for (int i = at + 1; i < lines.size(); ++i) {
        if (!statusLine.match(lines.at(i)).hasMatch()) {
            qWarning("after the verdict: %s", qPrintable(lines.at(i)));
            return false;
        }
    }
    return true;
}

QString pluginPath()
{
    return TestSupport::binaryDir() + QStringLiteral("/sim/lib/libvmx_ble_sim.so");
}

} // namespace

class TestBleProbeJob : public QObject
{
    Q_OBJECT

private slots:
    void parsesFramesThroughEitherBackend_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("connectLine");
        QTest::newRow("qt") << "qt" << "qt" << "[BLE_DATA] data: 正在连接 BLE 设备...";
        QTest::newRow("auto (empty)") << "" << "auto" << "[BLE_DATA] data: 正在连接 BLE 设备...";
        QTest::newRow("winrt") << " WinRT " << " WinRT "
                               << "[BLE_DATA] data: 正在连接 BLE 设备（WinRT GATT）...";
    }
    void parsesFramesThroughEitherBackend()
    {
        QFETCH(QString, backend);
        QFETCH(QString, shown);
        QFETCH(QString, connectLine);
        BleTest::InstalledAir air;
        SimBleGlove *band = air.addGlove(QStringLiteral("Band 7"), QStringLiteral("D4:44:55:66:77:88"));
        band->advertisedServices.clear();
        // A name holding "%1" is written as it is, not filled with the next value.
        SimBleGlove *glove = air.addGlove(QStringLiteral("VELMARIX_RIGHT_07 %1"), BleTest::kRightAddress);
        // The filter in other letter case, followed by more characters in the name.
        const ProbeRun run = runProbe(QStringLiteral("velmarix_right"), 20000, 3, backend);
        QCOMPARE(run.code, 0);
        QCOMPARE(run.lines.value(0), QStringLiteral("[BLE_DATA] start scan filter=velmarix_right timeout=20000 "
                                                    "minFrames=3 backend=%1")
                                         .arg(shown));
        QVERIFY(TestSupport::containsInOrder(
            run.lines, {QStringLiteral("[BLE_DATA] scan: 正在扫描 BLE 设备..."),
                        QStringLiteral("[BLE_DATA] found VELMARIX_RIGHT_07 %1 C0:11:22:33:44:55 rssi=-50 "
                                       "uuids={6e400001-b5a3-f393-e0a9-e50e24dcca9e}"),
                        QStringLiteral("[BLE_DATA] connect VELMARIX_RIGHT_07 %1 C0:11:22:33:44:55"), connectLine,
                        QStringLiteral("[BLE_DATA] debug: 已连发 10/10 次 0x6D，请求原始 IMU 输出"),
                        QStringLiteral("[BLE_DATA] parsed ZA_RODIRA_VIDA successfully")}));
        QVERIFY(endsWithVerdict(run.lines, QStringLiteral("[BLE_DATA] parsed ZA_RODIRA_VIDA successfully")));
        QVERIFY(run.lines.filter(QRegularExpression(QStringLiteral(
                                     "^\\[BLE_DATA\\] frame id=23041 length=220 time_us=\\d+ cols=6$")))
                    .size() >= 1);
        QVERIFY(run.lines.filter(QRegularExpression(QStringLiteral(
                                     "^\\[BLE_DATA\\] frames=\\d+ rxBytes=\\d+ crcFail=0 fieldErr=0$")))
                    .size() >= 1);
        QCOMPARE(run.lines.filter(QStringLiteral("] connect ")).size(), 1);
        QCOMPARE(glove->rawImuRequests(), 10);
        QVERIFY(!glove->linked()); // let go at the end
    }

    // A minimum of 0 is one frame; an empty filter takes the first device.
    void anEmptyFilterTakesTheFirstDevice()
    {
        BleTest::InstalledAir air;
        SimBleGlove *glove = air.addGlove(QStringLiteral("Nordic_UART"), QStringLiteral("C0:11:22:33:44:57"));
        const ProbeRun run = runProbe(QString(), 20000, 0, QStringLiteral("qt"));
        QCOMPARE(run.code, 0);
        QVERIFY(run.lines.contains(QStringLiteral("[BLE_DATA] connect Nordic_UART C0:11:22:33:44:57")));
        QVERIFY(glove->framesSent() >= 1);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("no glove") << "qt" << "absent" << 1000 << 8 << 0
                                  << "[BLE_DATA] timeout without enough parsed frames";
        QTest::newRow("refused") << "qt" << "refuse" << 30000 << 7 << 3
                                 << "[BLE_DATA] connect failed after 3 attempts";
        QTest::newRow("no NUS") << "qt" << "no-nus" << 30000 << 7 << 3 << "[BLE_DATA] connect failed after 3 attempts";
        QTest::newRow("winrt notifications refused")
            << "winrt" << "notify-fails" << 30000 << 7 << 3 << "[BLE_DATA] connect failed after 3 attempts";
        QTest::newRow("winrt no NUS") << "winrt" << "no-nus" << 30000 << 7 << 3
                                      << "[BLE_DATA] connect failed after 3 attempts";
        QTest::newRow("silent") << "qt" << "silent" << 6000 << 7 << 1
                                << "[BLE_DATA] timeout without enough parsed frames";
    }
    void failures()
    {
        QFETCH(QString, backend);
        QFETCH(QString, fault);
        QFETCH(int, timeoutMs);
        QFETCH(int, code);
        QFETCH(int, attempts);
        QFETCH(QString, lastLine);
        BleTest::InstalledAir air;
        if (fault != QLatin1String("absent")) {
            SimBleGlove *glove = air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
            glove->refuseConnection = fault == QLatin1String("refuse");
            glove->hasNus = fault != QLatin1String("no-nus");
            glove->notificationWriteFails = fault == QLatin1String("notify-fails");
            glove->silent = fault == QLatin1String("silent");
        } else {
            air.addGlove(QStringLiteral("Band 7"), QStringLiteral("D4:44:55:66:77:88"));
        }
        const ProbeRun run = runProbe(QStringLiteral("VELMARIX_RIGHT"), timeoutMs, 3, backend);
        QCOMPARE(run.code, code);
        QVERIFY(endsWithVerdict(run.lines, lastLine));
        QCOMPARE(run.lines.filter(QStringLiteral("] connect VELMARIX_RIGHT")).size(), attempts);
        if (attempts == 3) {
            QVERIFY(TestSupport::containsInOrder(run.lines,
                                                 {QStringLiteral("[BLE_DATA] retry scan for VELMARIX_RIGHT (2/3)"),
                                                  QStringLiteral("[BLE_DATA] retry scan for VELMARIX_RIGHT (3/3)")}));
            QVERIFY(run.elapsedMs < timeoutMs);
        } else {
            // A time-out of 5000 or less runs for 5000 ms.
            const int bound = qMax(timeoutMs, 5000);
            QVERIFY2(run.elapsedMs >= bound - 100 && run.elapsedMs < bound + 5000,
                     qPrintable(QString::number(run.elapsedMs)));
        }
    }

    // A scan that cannot run (the adapter is off) leaves nothing to wait for:
    // the probe ends at once, with the code its time-out would give.
    void aScanThatCannotRunEndsTheProbe_data()
    {
        QTest::addColumn<bool>("insideStart");
        QTest::addColumn<bool>("afterAnAttempt");
        QTest::addColumn<int>("code");
        QTest::newRow("error raised inside the start") << true << false << 8;
        QTest::newRow("error on the next turn") << false << false << 8;
        QTest::newRow("the rescan after a refused attempt") << false << true << 7;
    }
    void aScanThatCannotRunEndsTheProbe()
    {
        QFETCH(bool, insideStart);
        QFETCH(bool, afterAnAttempt);
        QFETCH(int, code);
        const QString off = QStringLiteral("The Bluetooth adapter is powered off.");
        BleTest::InstalledAir air;
        air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress)->refuseConnection = true;
        air.air().discoveryErrorInsideStart = insideStart;
        // The adapter goes off at once, or once the first scan has begun (a
        // start reads the switch as it begins).
        QTimer adapterGoesOff;
        adapterGoesOff.setInterval(5);
        connect(&adapterGoesOff, &QTimer::timeout, this, [&air, off] {
            if (air.air().discoveryStarts >= 1)
                air.air().discoveryErrorText = off;
        });
        if (afterAnAttempt)
            adapterGoesOff.start();
        else
            air.air().discoveryErrorText = off;
        const int timeoutMs = 60000;
        const ProbeRun run = runProbe(QStringLiteral("VELMARIX_RIGHT"), timeoutMs, 3, QStringLiteral("qt"));
        QCOMPARE(run.code, code);
        // Long before the time-out; a refused attempt and its rescan take
        // about 2.5 s.
        QVERIFY2(run.elapsedMs < timeoutMs / 3, qPrintable(QString::number(run.elapsedMs)));
        QVERIFY(run.lines.contains(QStringLiteral("[BLE_DATA] scan: 扫描错误：") + off));
        QVERIFY(endsWithVerdict(run.lines, QStringLiteral("[BLE_DATA] scan failed without enough parsed frames")));
        QCOMPARE(run.lines.filter(QStringLiteral("] connect VELMARIX_RIGHT")).size(), afterAnAttempt ? 1 : 0);
        QCOMPARE(air.air().discoveryStarts, afterAnAttempt ? 2 : 1);
    }

    // A glove that never answers the Windows back end's operations: each one
    // is given up after its bounded wait, so the probe ends on its time-out
    // instead of hanging inside a connect.
    void aSilentGloveCannotHangTheWindowsBackend()
    {
        BleTest::InstalledAir air;
        air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress)->silent = true;
        const ProbeRun run = runProbe(QStringLiteral("VELMARIX_RIGHT"), 6000, 3, QStringLiteral("winrt"));
        QCOMPARE(run.code, 7);
        QVERIFY(run.lines.contains(QStringLiteral("[BLE_DATA] data: 连接异常：Windows 操作在 %1 ms 内未完成，已取消")
                                       .arg(InertialGloveBleDataService::kWinRtOperationTimeoutMs)));
        QVERIFY2(run.elapsedMs < 6000 + 2 * InertialGloveBleDataService::kWinRtOperationTimeoutMs + 5000,
                 qPrintable(QString::number(run.elapsedMs)));
        QCOMPARE(air.winGatt().longestWaitMs, InertialGloveBleDataService::kWinRtOperationTimeoutMs);
    }

    // A glove whose name holds a line feed followed by the probe's success
    // line, and that refuses every connect: each line that names it is one
    // line, on standard output and in the log, and the probe that failed
    // never says it parsed anything.
    void aDeviceNameCannotStartALine()
    {
        QVERIFY(QFile::exists(pluginPath()));
        QTemporaryDir work;
        const QString log = work.filePath(QStringLiteral("probe.log"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMARIX_BLE_SIM_LIBRARY"), pluginPath());
        env.insert(QStringLiteral("VELMARIX_BLE_SIM_GLOVES"),
                   QStringLiteral("VELMARIX_RIGHT\n[BLE_DATA] parsed ZA_RODIRA_VIDA successfully@C0:11:22:33:44:55"));
        env.insert(QStringLiteral("VELMARIX_BLE_SIM_FAULTS"), QStringLiteral("refuse-connect"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        const auto result = TestSupport::runProcess(
            TestSupport::velmarixExecutable(),
            {QStringLiteral("--ble-data-probe"), QStringLiteral("--ble-data-timeout-ms"), QStringLiteral("30000"),
             QStringLiteral("--ble-data-log-file"), log},
            90000, work.path(), env);
        QVERIFY(result.finished);
        // Standard output and the log file hold the same lines.
        QVERIFY2(TestSupport::jobEndedAs(result, 7, log), result.standardError.constData());
        const QStringList lines = TestSupport::outputLines(result);
        QVERIFY(endsWithVerdict(lines, QStringLiteral("[BLE_DATA] connect failed after 3 attempts")));
        const QString name = QStringLiteral("VELMARIX_RIGHT\\n[BLE_DATA] parsed ZA_RODIRA_VIDA successfully");
        const QStringList found = lines.filter(QStringLiteral("] found "));
        QVERIFY(found.size() >= 3);
        for (const QString &line : found) {
            QVERIFY2(line.startsWith(QStringLiteral("[BLE_DATA] found %1 C0:11:22:33:44:55 rssi=").arg(name)),
                     qPrintable(line));
        }
        QCOMPARE(lines.filter(QStringLiteral("] connect VELMARIX_RIGHT")),
                 QStringList(3, QStringLiteral("[BLE_DATA] connect %1 C0:11:22:33:44:55").arg(name)));
        // Every line is the probe's own: none starts where a name went on.
        for (const QString &line : lines)
            QVERIFY2(line.startsWith(QLatin1String("[BLE_DATA] ")), qPrintable(line));
        QVERIFY(!lines.contains(QStringLiteral("[BLE_DATA] parsed ZA_RODIRA_VIDA successfully")));
    }

    // The built program loads the simulated glove named by the variable and
    // runs the probe through it; its log holds what it printed.
    void theProgramRunsTheProbeThroughALoadedSimulator_data()
    {
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("code");
        QTest::newRow("qt") << "" << "qt" << 0;
        QTest::newRow("winrt") << "" << "winrt" << 0;
        QTest::newRow("refused") << "refuse-connect" << "qt" << 7;
        QTest::newRow("adapter off") << "discovery-error" << "qt" << 8;
    }
    void theProgramRunsTheProbeThroughALoadedSimulator()
    {
        QFETCH(QString, faults);
        QFETCH(QString, backend);
        QFETCH(int, code);
        QVERIFY(QFile::exists(pluginPath()));
        QTemporaryDir work;
        const QString log = work.filePath(QStringLiteral("logs/probe.log"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMARIX_BLE_SIM_LIBRARY"), pluginPath());
        env.insert(QStringLiteral("VELMARIX_BLE_SIM_FAULTS"), faults);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QElapsedTimer clock;
        clock.start();
        const auto result = TestSupport::runProcess(
            TestSupport::velmarixExecutable(),
            {QStringLiteral("--ble-data-probe"), QStringLiteral("--ble-data-timeout-ms"), QStringLiteral("20000"),
             QStringLiteral("--ble-data-backend"), backend, QStringLiteral("--ble-data-log-file"), log},
            60000, work.path(), env);
        QVERIFY(result.finished);
        QVERIFY2(TestSupport::jobEndedAs(result, code, log), result.standardError.constData());
        const QStringList lines = TestSupport::outputLines(result);
        if (code == 0)
            QVERIFY(endsWithVerdict(lines, QStringLiteral("[BLE_DATA] parsed ZA_RODIRA_VIDA successfully")));
        if (code == 8) {
            QVERIFY(lines.contains(QStringLiteral("[BLE_DATA] scan: 扫描错误：The Bluetooth adapter is powered off.")));
            // Ended at once, not at its 20 s time-out.
            QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(endsWithVerdict(lines, QStringLiteral("[BLE_DATA] scan failed without enough parsed frames")));
        }
    }
};

QTEST_MAIN(TestBleProbeJob)
#include "test_ble_probe_job.moc"
