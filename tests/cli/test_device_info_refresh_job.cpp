// The device-information refresh job through the built program, against the
// simulated glove in this process (the program finds it through the port
// folder): its lines, exit codes and log files.

#include "sim/glove/SimDeviceInfo.h"
#include "tests/cli/GloveJobBench.h"

#include <QtTest>

// The slots use m_dir, m_glove, kPort and run() from BoardJobTest. Each slot sets the glove's
// state through m_glove->call, runs the job, and checks the exit code, output lines and log file.
class TestDeviceInfoRefreshJob : public BoardJobTest
{
    Q_OBJECT
private slots:
    void deviceInfoNothingToRefresh();
    void deviceInfoRefreshes();
    void deviceInfoRefreshFails();
    void deviceInfoBadBaud();
};

void TestDeviceInfoRefreshJob::deviceInfoNothingToRefresh()
{
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result =
        run({"--device-info-refresh-test", "--device-info-refresh-port", kPort, "--device-info-refresh-log-file", log});
    // Exit code 3 ends a query that found nothing to refresh; jobEndedAs also gets the log path to
    // check.
    QVERIFY(TestSupport::jobEndedAs(result, 3, log));
    const QStringList out = TestSupport::outputLines(result);
    // With no baud option given, 921600 is shown.
    QCOMPARE(out.first(), QStringLiteral("[DEVICE_INFO] query COM7 @ 921600"));
    QVERIFY(out.at(1).startsWith(QStringLiteral("[DEVICE_INFO] main version: ")));
    QVERIFY(out.contains(QStringLiteral("[DEVICE_INFO] changed detected: no ")));
    // Six rows are printed before any refresh; the first is the thumb row (大拇指).
    QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO_ROW_BEFORE] ")).size(), 6);
    // The version the glove's wireless chip reports, as its identity holds it.
    QString chipVersion;
    // The expected version is read from the simulator inside call, so the check follows whatever
    // identity it holds.
    m_glove->call([&](GloveSimulator &sim) { chipVersion = deviceInfoBoard(sim)->identity.chipVersion; });
    QVERIFY2(out.contains(QStringLiteral("[DEVICE_INFO] wireless version: ") + chipVersion),
             qPrintable(out.join(QLatin1Char('\n'))));
    QVERIFY(out.filter(QStringLiteral("[DEVICE_INFO_ROW_BEFORE] ")).first().startsWith(QStringLiteral("[DEVICE_INFO_ROW_BEFORE] 大拇指|")));
    // The job stops here, without a refresh, because no changed or local repair mask is set.
    QCOMPARE(out.last(), QStringLiteral("[DEVICE_INFO] no changed/local repair mask, skip refresh"));
}

void TestDeviceInfoRefreshJob::deviceInfoRefreshes()
{
    m_glove->call([](GloveSimulator &sim) {
        // Marking entry 3 as changed and publishing the change gives the job's query a changed
        // mask to act on.
        deviceInfoBoard(sim)->identity.setSerialChanged(3, true);
        deviceInfoBoard(sim)->publish(sim);
    });
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result =
        run({"--device-info-refresh-test", "--device-info-refresh-port", kPort, "--device-info-refresh-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 0, log));
    const QStringList out = TestSupport::outputLines(result);
    // Exactly one changed-detected line reports yes, and the job then prints the confirm action,
    // the refresh status and the after fcode line.
    QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO] changed detected: yes ")).size(), 1);
    QVERIFY(out.contains(QStringLiteral("[DEVICE_INFO] confirm dialog action: refresh changed/local calibration")));
    QVERIFY(out.filter(QStringLiteral("[DEVICE_INFO] refresh status: ")).size() == 1);
    QVERIFY(out.filter(QStringLiteral("[DEVICE_INFO] after fcode: ")).size() == 1);
    QCOMPARE(out.filter(QStringLiteral("[DEVICE_INFO_ROW_AFTER] ")).size(), 6);
    // After the refresh the six after-rows end with the wrist row (手腕).
    QVERIFY(out.last().startsWith(QStringLiteral("[DEVICE_INFO_ROW_AFTER] 手腕|")));
    bool asked = false;
    // The glove recorded at least one request, so the refresh reached the simulator and not only
    // the printed lines.
    m_glove->call([&](GloveSimulator &sim) { asked = !deviceInfoBoard(sim)->requests.isEmpty(); });
    QVERIFY(asked);
}

void TestDeviceInfoRefreshJob::deviceInfoRefreshFails()
{
    m_glove->call([](GloveSimulator &sim) {
        deviceInfoBoard(sim)->identity.setSerialChanged(2, true);
        // With failMask set alongside the changed entry, the refresh is refused and the job ends
        // with code 4.
        deviceInfoBoard(sim)->switches.failMask = 0x04;
        deviceInfoBoard(sim)->publish(sim);
    });
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result =
        run({"--device-info-refresh-test", "--device-info-refresh-port", kPort, "--device-info-refresh-log-file", log});
    QVERIFY(TestSupport::jobEndedAs(result, 4, log));
    QVERIFY2(TestSupport::outputLines(result).last().startsWith(QStringLiteral("[DEVICE_INFO] refresh failed: ")),
             qPrintable(TestSupport::outputLines(result).last()));
}

void TestDeviceInfoRefreshJob::deviceInfoBadBaud()
{
    const QString log = m_dir->filePath(QStringLiteral("info.log"));
    const auto result = run({"--device-info-refresh-test", "--device-info-refresh-port", kPort,
                             "--device-info-refresh-baud", "abc", "--device-info-refresh-log-file", log});
    // The raw text "abc" is echoed in the query line, and exactly these two lines are printed
    // before the job ends with code 2.
    QVERIFY(TestSupport::jobEndedAs(result, 2, log));
    QCOMPARE(TestSupport::outputLines(result), (QStringList{QStringLiteral("[DEVICE_INFO] query COM7 @ abc"),
                                         QStringLiteral("[DEVICE_INFO] query failed: 波特率无效")}));
}

QTEST_GUILESS_MAIN(TestDeviceInfoRefreshJob)
#include "test_device_info_refresh_job.moc"
