// Runs the built program with a probe main QML file beside it: what the
// window road publishes, the harness settings as QML sees them, and a main
// file that yields no window.

#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::runProcess;

namespace {
// The names the probe looks up, in the order it joins the ones it finds; the test matches the
// whole joined list, so adding, dropping or moving an entry here changes the log line it expects.
const QStringList kPublishedNames{
    "SerialPortCoordinator", "AppShell",        "CanUds",          "HiddenPcanBl",
    "SerialUpgrade",         "FingerUpgrade",   "BluetoothChipUpgrade", "DeviceInfoQuery",
    "InertialGloveUpgrade",  "InertialGloveBleScan", "InertialGloveBleData", "PcanUpgrade",
    "PcanPointUpgrade",      "GdCanUpgrade",    "CanDebug",        "JLinkDownload",
    "MagGloveDebug",         "Q9HardwareTest",  "TouchSensorDebug", "GloveAdcWire",
    "SixFaceCalib",          "Hc32BatchParam",  "Hc32LocalCalibExport", "Hc32Param",
    "SettingsHelper",        "StressHarness",   "Hc32BatchConnectTest", "LanUpdate"};

QString readFile(const QString &path)
{
    return TestSupport::readTextFile(path);
}

// A copy of the program in its own folder, with the given App.qml beside it.
QString installProbe(const QTemporaryDir &dir, const QByteArray &appQml)
{
    // Gives the path of the installed program; each test treats an empty path as a failed install
    // and stops there.
    return TestSupport::installProgramWithMainQml(dir.path(), appQml);
}

// Starts from the caller's environment and drops every TAV_ variable, so a harness setting left in
// the shell cannot change what a test sees; the settings test adds its own variables after this.
QProcessEnvironment cleanEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() hands back a list of names taken before the loop, so removing entries from env while
    // walking that list leaves the loop undisturbed.
    for (const QString &name : env.keys()) {
        if (name.startsWith(QLatin1String("TAV_")))
            env.remove(name);
    }
    return env;
}
} // namespace

class TestWindowProbe : public QObject
{
    Q_OBJECT
private slots:
    void probeSeesEveryPublishedName();
    void harnessSettingsAsQmlSeesThem_data();
    void harnessSettingsAsQmlSeesThem();
    void brokenMainFileEndsWithMinusOne();
};

void TestWindowProbe::probeSeesEveryPublishedName()
{
    // The program runs from one temporary folder and writes into the other, so the log read back
    // is only this run's.
    QTemporaryDir install;
    QTemporaryDir work;
    // Builds the probe line by line: for each name it adds a check that pushes the name if it is
    // defined and not null, then it logs the whole list in one warning.
    QString probe = QStringLiteral("import QtQml\nQtObject {\n Component.onCompleted: {\n  var seen = []\n");
    for (const QString &name : kPublishedNames) {
        probe += QStringLiteral("  if (typeof %1 !== 'undefined' && %1 !== null) seen.push('%1')\n").arg(name);
    }
    // An object that is created but not published stays out of QML's reach.
    probe += QStringLiteral("  if (typeof HeartbeatService !== 'undefined') seen.push('HeartbeatService')\n"
                            "  console.warn('published ' + seen.join(','))\n"
                            "  console.warn('names ' + CanUds.objectName + '|' + typeof SerialUpgrade.startUpgrade)\n"
                            "  Qt.exit(0)\n }\n}\n");
    const QString exe = installProbe(install, probe.toUtf8());
    QVERIFY(!exe.isEmpty());
    // The program gets up to 60000 ms and runs in the work folder, which is where the test then
    // looks for startup_capture.log.
    auto result = runProcess(exe, {}, 60000, work.path(), cleanEnvironment());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QString log = readFile(work.filePath(QStringLiteral("startup_capture.log")));
    // The " (" right after the joined list pins its end: if HeartbeatService were reachable it
    // would be appended after the last name, and this exact match would fail.
    QVERIFY2(log.contains(QStringLiteral("[WARN] published ") + kPublishedNames.join(QLatin1Char(','))
                          + QStringLiteral(" (")),
             qPrintable(log));
    // CanUds is expected to have an empty objectName and SerialUpgrade.startUpgrade to be a
    // function, which makes the probe log "names |function".
    QVERIFY2(log.contains(QStringLiteral("names |function")), qPrintable(log));
    // No harness was asked for: no warning about the hidden pages.
    QVERIFY(!log.contains(QStringLiteral("access code")));
}

// Each row gives the TAV_ variables to set, the line the probe logs and whether the access-code
// warning appears. The stress fields are, in order: enabled, port, start delay, inter-iteration
// delay, snapshot interval, iteration timeout, max iterations. The batch fields are: enabled,
// port, baud text, import delay, start delay, target page.
void TestWindowProbe::harnessSettingsAsQmlSeesThem_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warned");

    QTest::newRow("nothing set") << QStringList{}
                                 << "stress false||1500|800|500|120000|0 batch false|COM167|921600|1000|1200|"
                                 << false;
    // Without a firmware file stress stays off, and its snapshot interval keeps 500 although 900
    // was given. The batch import delay of 50 shows as 200, even though batch itself stays off.
    QTest::newRow("snapshot ignored without firmware")
        << QStringList{"TAV_SERIAL_GUI_STRESS_SNAPSHOT_MS=900", "TAV_HC32_BATCH_IMPORT_DELAY_MS=50"}
        << "stress false||1500|800|500|120000|0 batch false|COM167|921600|200|1200|" << false;
    // With a firmware file set, stress turns on with port COM29 and takes the 900 ms snapshot. The
    // unparsable import delay "abc" shows as 1000, the target page passes through unchanged, and
    // the warning is expected.
    QTest::newRow("both on")
        << QStringList{"TAV_SERIAL_GUI_STRESS_FIRMWARE=/fw/x.firmware", "TAV_SERIAL_GUI_STRESS_SNAPSHOT_MS=900",
                       "TAV_SERIAL_GUI_STRESS_OUTPUT=/tmp/vmx-probe-stress", "TAV_HC32_BATCH_CONNECT_TEST=1",
                       "TAV_HC32_BATCH_IMPORT_DELAY_MS=abc", "TAV_HC32_BATCH_TARGET_PAGE=local_calib_export"}
        << "stress true|COM29|1500|800|900|120000|0 batch true|COM167|921600|1000|1200|local_calib_export" << true;
}

void TestWindowProbe::harnessSettingsAsQmlSeesThem()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, expected);
    QFETCH(bool, warned);
    QTemporaryDir install;
    QTemporaryDir work;
    // The probe reads both harness objects and logs them as one warning, the values joined by "|",
    // then exits with 0 so the run ends on its own.
    const QString exe = installProbe(install, R"(import QtQml
QtObject {
    Component.onCompleted: {
        var s = StressHarness, b = Hc32BatchConnectTest
        console.warn("stress " + [s.enabled, s.portName, s.startDelayMs, s.interIterationDelayMs,
                                  s.snapshotIntervalMs, s.iterationTimeoutMs, s.maxIterations].join("|")
                     + " batch " + [b.enabled, b.portName, b.baudRateText, b.importDelayMs, b.startDelayMs,
                                    b.targetPage].join("|"))
        Qt.exit(0)
    }
}
)");
    QVERIFY(!exe.isEmpty());
    QProcessEnvironment env = cleanEnvironment();
    // Each entry is split at its first '='; section(…, 1) keeps everything after it, so a value
    // that itself holds '=' stays whole.
    for (const QString &setting : environment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    auto result = runProcess(exe, {}, 60000, work.path(), env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QString log = readFile(work.filePath(QStringLiteral("startup_capture.log")));
    QVERIFY2(log.contains(QStringLiteral("[WARN] ") + expected + QStringLiteral(" (")), qPrintable(log));
    // Opening the engineering pages without their code is never silent.
    const QString warning = QStringLiteral("[WARN] Batch-connect test harness is on (TAV_HC32_BATCH_CONNECT_TEST): "
                                           "the engineering page set opens without its access code");
    QCOMPARE(log.contains(warning), warned);
    // The "both on" row points the stress output at this folder, so it is removed after each row
    // in case the run left it behind.
    QDir(QStringLiteral("/tmp/vmx-probe-stress")).removeRecursively();
}

void TestWindowProbe::brokenMainFileEndsWithMinusOne()
{
    QTemporaryDir install;
    QTemporaryDir work;
    const QString exe = installProbe(install, "import QtQuick\nItem {\n    noSuchProperty: 3\n}\n");
    QVERIFY(!exe.isEmpty());
    auto result = runProcess(exe, {}, 60000, work.path(), cleanEnvironment());
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 255); // -1 as a parent sees it
    const QString log = readFile(work.filePath(QStringLiteral("startup_capture.log")));
    // The log has to name both the file and the line and the bad property, so a load failure is
    // reported rather than passed over in silence.
    QVERIFY2(log.contains(QStringLiteral("qml/App.qml:3")) && log.contains(QStringLiteral("noSuchProperty")),
             qPrintable(log));
}

QTEST_GUILESS_MAIN(TestWindowProbe)
#include "test_window_probe.moc"
