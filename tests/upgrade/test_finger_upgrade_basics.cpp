// The fingertip and wrist module service against a simulated glove, without
// a whole upgrade: refused starts, the raw connection with its pass-through
// switching and version reads (modules online and missing), the stream stop
// confirmed by silence, and stops or a lost port before any worker started.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimModules.h"
#include "tests/upgrade/FingerBench.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace FingerBench;
using SimWire::HostUnit;

namespace {

constexpr int kStartBoundMs = 60000;

// The p0 values of the pass-through select frames received so far.
QList<int> selectModes(SerialUpgradeBench &bench)
{
    QList<int> modes;
    for (const HostUnit &unit : bench.glove().record().commandFrames(35000))
        modes << int(unit.p0());
    return modes;
}

int passthroughTarget(SerialUpgradeBench &bench)
{
    int target = -1;
    bench.glove().call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    return target;
}

} // namespace

class TestFingerUpgradeBasics : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startsIdle();
    void refusals_data();
    void refusals();
    void rawConnection();
    void versionOfRepliesCutAfterTheMarker();
    void connectionTakenByAnotherOwner();
    void streamStop_data();
    void streamStop();
    void stopBeforeAnyWorker_data();
    void stopBeforeAnyWorker();

private:
    std::unique_ptr<SerialUpgradeBench> m_bench;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestFingerUpgradeBasics::init()
{
    m_bench = std::make_unique<SerialUpgradeBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove(kPort));
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &m_package));
}

void TestFingerUpgradeBasics::cleanup()
{
    m_bench.reset();
    QCOMPARE(leaseOwner(), QString());
}

void TestFingerUpgradeBasics::startsIdle()
{
    FingerUpgradeService service;
    QCOMPARE(service.statusText(), QStringLiteral("待命"));
    QCOMPARE(service.serialStatusText(), QStringLiteral("串口未连接"));
    QVERIFY(service.targetStates().isEmpty());
    QCOMPARE(service.baudRates(), (QStringList{"921600", "460800", "230400", "115200"}));
    const QStringList names{"大拇指", "食指", "中指", "无名指", "小拇指", "手腕"};
    for (int index = -1; index <= 6; ++index)
        QCOMPARE(FingerUpgradeService::targetName(index), names.value(index, QStringLiteral("未知")));
    // Nothing runs, so a stop and a close change nothing.
    service.stopUpgrade();
    service.closeSerial();
    QCOMPARE(service.statusText(), QStringLiteral("待命"));
    QVERIFY(service.logText().isEmpty());
}

void TestFingerUpgradeBasics::refusals_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("package"); // "good", a file name for a made package, or "" for none
    QTest::addColumn<int>("target");      // -2: the all-targets start
    QTest::addColumn<QString>("status");  // empty: the package reader's own error

    QTest::newRow("no port") << QString() << kBaud << "good" << 4 << QStringLiteral("请先选择串口");
    QTest::newRow("no port, all") << "   " << kBaud << "good" << -2 << QStringLiteral("请先选择串口");
    QTest::newRow("baud not a number") << kPort << "fast" << "good" << 4 << QStringLiteral("波特率无效");
    QTest::newRow("baud zero, all") << kPort << " 0 " << "good" << -2 << QStringLiteral("波特率无效");
    // The target is checked before the package is read.
    QTest::newRow("target 6") << kPort << kBaud << "" << 6 << QStringLiteral("目标选择无效");
    QTest::newRow("target -1") << kPort << kBaud << "" << -1 << QStringLiteral("目标选择无效");
    QTest::newRow("no package") << kPort << kBaud << "" << 4 << QString();
    QTest::newRow("no package, all") << kPort << kBaud << "" << -2 << QString();
    // A main-board package is refused after the reader accepted it.
    QTest::newRow("F4A0 in the name") << kPort << kBaud << "glove_F4A0_app.firmware" << 4
                                      << QStringLiteral("指尖升级必须选择 HC32F460 固件");
    QTest::newRow("hc32f4a0, all") << kPort << kBaud << "Hc32f4a0.firmware" << -2
                                   << QStringLiteral("指尖升级必须选择 HC32F460 固件");
    QTest::newRow("4A0 alone") << kPort << kBaud << "main-4A0.firmware" << 0
                               << QStringLiteral("指尖升级必须选择 HC32F460 固件");
}

void TestFingerUpgradeBasics::refusals()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, package);
    QFETCH(int, target);
    QFETCH(QString, status);

    QString path;
    if (package == QLatin1String("good")) {
        path = m_package.absoluteFilePath;
    } else if (!package.isEmpty()) {
        VelmarixUpgrade::FirmwarePackageInfo made;
        QVERIFY(m_bench->makePackage(package, 1024, &made));
        path = made.absoluteFilePath;
    } else {
        path = m_bench->filePath(QStringLiteral("missing.firmware"));
    }
    if (status.isEmpty()) {
        VelmarixUpgrade::FirmwarePackageInfo ignored;
        QVERIFY(!VelmarixUpgrade::parseFirmwarePackage(path, &ignored, &status));
        QVERIFY(!status.isEmpty());
    }

    FingerUpgradeService service;
    Watch watch(service);
    QSignalSpy running(&service, &FingerUpgradeService::runningChanged);
    const bool started =
        target == -2 ? service.startUpgradeAll(port, baud, path) : service.startUpgrade(port, baud, path, target);
    QVERIFY(!started);
    QCOMPARE(service.statusText(), status);
    QCOMPARE(running.size(), 0);
    QCOMPARE(watch.finishedCount(), 0);
    QVERIFY(service.logText().isEmpty());
    QVERIFY(service.targetStates().isEmpty());
    QVERIFY(m_bench->glove().record().receivedBytes().isEmpty());
}

void TestFingerUpgradeBasics::rawConnection()
{
    FingerUpgradeService service;
    QVERIFY(!service.openSerial(QString(), kBaud, 4));
    QCOMPARE(service.serialStatusText(), QStringLiteral("请先选择串口"));
    QVERIFY(!service.openSerial(kPort, QStringLiteral("-5"), 4));
    QCOMPARE(service.serialStatusText(), QStringLiteral("波特率无效"));

    // Open on the little finger from a port-list entry: leave (five frames),
    // select 14 (three frames), read its version.
    const qint64 sentFromUs = SimClock::nowUs();
    QVERIFY(service.openSerial(kPort + QStringLiteral(" # USB Serial"), kBaud, 4));
    QVERIFY(service.serialConnected());
    QCOMPARE(service.serialStatusText(), QStringLiteral("已连接：COM5 @ 921600"));
    QCOMPARE(service.versionText(), versionBefore(4));
    QCOMPARE(service.statusText(), QStringLiteral("版本获取成功"));
    QCOMPARE(leaseOwner(), FingerUpgradeService::ownerKey());
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(FingerUpgradeService::ownerKey()), kPort);
    QCOMPARE(selectModes(*m_bench), (QList<int>{0, 0, 0, 0, 0, 14, 14, 14}));
    QCOMPARE(passthroughTarget(*m_bench), 14);
    QVERIFY(logMessages(service).contains(QStringLiteral("切换透传目标：小拇指（模式 14）")));
    QVERIFY(logMessages(service).contains(QStringLiteral("APP 版本：250904")));
    // The five leave frames go out 20 ms apart at least. The glove stamps
    // each where it reads it, no sooner than the program sent it (a busy
    // glove reads several at once), so the last is judged from before the
    // first could have left.
    const QList<HostUnit> selects = m_bench->glove().record().commandFrames(35000);
    QVERIFY(selects.at(4).firstUs - sentFromUs >= 4 * 18 * 1000);

    // The same port, rate and target: no new switch, only the version read.
    const int queriesBefore = int(m_bench->glove().record().commandFrames(1).size());
    QVERIFY(service.openSerial(kPort, kBaud, 4));
    QCOMPARE(selectModes(*m_bench).size(), 8);
    QVERIFY(m_bench->glove().record().commandFrames(1).size() > queriesBefore);

    // Another target on the open connection.
    QVERIFY(service.queryVersion(kPort, kBaud, 1));
    QCOMPARE(service.versionText(), versionBefore(1));
    QCOMPARE(passthroughTarget(*m_bench), 11);
    QCOMPARE(selectModes(*m_bench).mid(8), (QList<int>{0, 0, 0, 0, 0, 11, 11, 11}));

    // A missing module: no version, and queryVersion says so.
    m_bench->glove().call([](GloveSimulator &sim) { SimModules::setOnline(sim, 3, false); });
    QVERIFY(!service.queryVersion(kPort, kBaud, 3));
    QVERIFY(service.versionText().isEmpty());
    QCOMPARE(service.statusText(), QStringLiteral("版本获取超时"));
    QVERIFY(service.serialConnected());
    // Through a fresh connection (another rate) too, although the port opened;
    // openSerial itself counts the open.
    QVERIFY(!service.queryVersion(kPort, QStringLiteral("460800"), 3));
    QVERIFY(service.serialConnected());
    QCOMPARE(service.serialStatusText(), QStringLiteral("已连接：COM5 @ 460800"));
    QVERIFY(service.openSerial(kPort, QStringLiteral("460800"), 3));
    QCOMPARE(service.statusText(), QStringLiteral("版本获取超时"));
    QVERIFY(service.queryVersion(kPort, QStringLiteral("460800"), 5));
    QCOMPARE(service.versionText(), versionBefore(5));

    // An invalid target: the port opens and closes again without a switch.
    const int logLines = int(logMessages(service).size());
    QVERIFY(!service.openSerial(kPort, kBaud, 6));
    QCOMPARE(service.statusText(), QStringLiteral("目标选择无效"));
    QVERIFY(!service.serialConnected());
    QCOMPARE(service.serialStatusText(), QStringLiteral("串口未连接"));
    for (const QString &line : logMessages(service).mid(logLines))
        QVERIFY2(!line.startsWith(QStringLiteral("切换透传目标")), qPrintable(line));
    QCOMPARE(leaseOwner(), QString());

    // Close: the main board leaves pass-through.
    QVERIFY(service.openSerial(kPort, kBaud, 2));
    const int framesBefore = int(selectModes(*m_bench).size());
    service.closeSerial();
    QVERIFY(!service.serialConnected());
    // The glove reads them when its thread comes to it (a busy machine holds it).
    QTRY_COMPARE_WITH_TIMEOUT(selectModes(*m_bench).mid(framesBefore), (QList<int>{0, 0, 0, 0, 0}), 5000);
    QTRY_COMPARE(passthroughTarget(*m_bench), 0);
    QCOMPARE(leaseOwner(), QString());
}

// Every reply cut right after its AA 55, with other bytes in front of it in
// the same read: each module's version is still read.
void TestFingerUpgradeBasics::versionOfRepliesCutAfterTheMarker()
{
    m_bench->glove().call([](GloveSimulator &sim) {
        sim.faults().beforeReply = QByteArray::fromHex("0102030405060708090A");
        sim.faults().splitAfterMarker = true;
    });
    FingerUpgradeService service;
    for (int index : {0, 2, 5}) {
        QVERIFY2(service.queryVersion(kPort, kBaud, index), qPrintable(service.statusText()));
        QCOMPARE(service.versionText(), versionBefore(index));
    }
    service.closeSerial();
}

void TestFingerUpgradeBasics::connectionTakenByAnotherOwner()
{
    FingerUpgradeService service;
    QVERIFY(service.openSerial(kPort, kBaud, 0));
    QCOMPARE(service.versionText(), versionBefore(0));
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("OtherPage"), kPort));
    QVERIFY(!service.serialConnected());
    QCOMPARE(service.serialStatusText(), QStringLiteral("串口未连接"));
    // It left pass-through on its way out.
    QTRY_COMPARE(passthroughTarget(*m_bench), 0);
}

void TestFingerUpgradeBasics::streamStop_data()
{
    QTest::addColumn<int>("stopsIgnored"); // stop sequences the main board streams through; -1: all
    QTest::addColumn<bool>("allRun");
    QTest::addColumn<int>("passes");
    QTest::addColumn<bool>("quiet");

    QTest::newRow("quiet after one noisy pass, no module online") << 1 << true << 2 << true;
    QTest::newRow("never quiet, one target") << -1 << false << 3 << false;
    QTest::newRow("never quiet, all targets") << -1 << true << 3 << false;
}

void TestFingerUpgradeBasics::streamStop()
{
    QFETCH(int, stopsIgnored);
    QFETCH(bool, allRun);
    QFETCH(int, passes);
    QFETCH(bool, quiet);

    setOnlineModules(*m_bench, {});
    m_bench->glove().call([&](GloveSimulator &sim) {
        sim.mainBoard().streamPeriodMs = 20;
        sim.mainBoard().stopsIgnored = stopsIgnored;
        sim.powerCycle();
    });
    FingerUpgradeService service;
    Watch watch(service);
    const bool started = allRun ? service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath)
                                : service.startUpgrade(kPort, kBaud, m_package.absoluteFilePath, 2);
    QVERIFY(!started);
    QVERIFY(!service.running());
    QVERIFY(!service.serialConnected());
    QCOMPARE(leaseOwner(), QString());

    QStringList expected;
    for (int pass = 1; pass <= passes; ++pass) {
        expected << QStringLiteral("正在停止 4A0 数据流（第 %1 轮）...").arg(pass);
        if (pass < passes || !quiet)
            expected << QStringLiteral("仍有数据上报，重试停止...");
    }
    if (quiet)
        expected << QStringLiteral("数据流已停止（800ms 无数据确认）");
    QStringList seen;
    for (const QString &line : logMessages(service)) {
        if (line.contains(QStringLiteral("数据流")) || line.contains(QStringLiteral("数据上报")))
            seen << line;
    }
    if (!quiet)
        expected << (allRun ? QStringLiteral("数据流未停止，已取消全部升级") : QStringLiteral("数据流未停止，已取消升级"));
    QCOMPARE(seen, expected);

    if (quiet) {
        // Every module probed and found missing.
        QCOMPARE(states(service), QStringList(6, QStringLiteral("offline")));
        QCOMPARE(service.statusText(), QStringLiteral("全部升级：无在线指尖模块"));
        QCOMPARE(watch.alls.size(), 1);
        QCOMPARE(watch.alls.first().text, QStringLiteral("无在线指尖模块"));
        QVERIFY(logMessages(service).contains(QStringLiteral("手腕 离线，跳过")));
    } else if (allRun) {
        QCOMPARE(service.statusText(), QStringLiteral("数据流未停止，已取消全部升级，请检查连接或固件状态"));
        QCOMPARE(watch.alls.size(), 1);
        QVERIFY(!watch.alls.first().success);
        QCOMPARE(watch.alls.first().text, QStringLiteral("数据流未停止"));
    } else {
        QCOMPARE(service.statusText(), QStringLiteral("数据流未停止，已取消升级，请检查连接或固件状态"));
        QCOMPARE(watch.finishedCount(), 0); // a failed single start emits nothing
    }
    QCOMPARE(watch.singles.size(), 0);
    QCOMPARE(watch.fingers.size(), 0);
    // No module was ever asked to enter its boot-loader.
    QVERIFY(m_bench->glove().record().commandFrames(35003).isEmpty());
}

void TestFingerUpgradeBasics::stopBeforeAnyWorker_data()
{
    QTest::addColumn<bool>("allRun");
    QTest::addColumn<QString>("trigger");   // the log line at which ...
    QTest::addColumn<bool>("takePort");     // ... another owner takes the port, else the user stops
    QTest::addColumn<QString>("status");

    QTest::newRow("stop during the stream stop, one target")
        << false << QStringLiteral("正在停止 4A0 数据流（第 1 轮）...") << false << QStringLiteral("指尖升级已取消");
    QTest::newRow("stop during the stream stop, all targets")
        << true << QStringLiteral("正在停止 4A0 数据流（第 1 轮）...") << false << QStringLiteral("全部升级已取消");
    QTest::newRow("stop during the probe")
        << true << QStringLiteral("切换透传目标：食指（模式 11）") << false << QStringLiteral("全部升级已取消");
    QTest::newRow("port taken during the probe")
        << true << QStringLiteral("切换透传目标：中指（模式 12）") << true << QStringLiteral("全部升级已取消");
}

void TestFingerUpgradeBasics::stopBeforeAnyWorker()
{
    QFETCH(bool, allRun);
    QFETCH(QString, trigger);
    QFETCH(bool, takePort);
    QFETCH(QString, status);

    FingerUpgradeService service;
    Watch watch(service);
    bool triggered = false;
    watch.onLog([&](const QString &message) {
        if (triggered || message != trigger)
            return;
        triggered = true;
        if (takePort)
            SerialPortCoordinator::instance()->preemptPort(QStringLiteral("OtherPage"), kPort);
        else
            service.stopUpgrade();
    });
    const bool started = allRun ? service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath)
                                : service.startUpgrade(kPort, kBaud, m_package.absoluteFilePath, 4);
    QVERIFY(triggered);
    QVERIFY(!started);
    QVERIFY(!service.running());
    QCOMPARE(service.statusText(), status);
    QVERIFY(!service.serialConnected());
    QCOMPARE(leaseOwner(), QString());
    // Exactly one finished signal, of the run's kind.
    QCOMPARE(watch.finishedCount(), 1);
    if (allRun) {
        QCOMPARE(watch.alls.size(), 1);
        QVERIFY(!watch.alls.first().success);
        QCOMPARE(watch.alls.first().text, QStringLiteral("全部升级已取消"));
    } else {
        QCOMPARE(watch.singles.size(), 1);
        QVERIFY(!watch.singles.first().success);
    }
    if (!takePort)
        QVERIFY(logMessages(service).contains(QStringLiteral("用户请求停止升级")));
    // The probe ended where it was stopped; no module entered its boot-loader.
    if (trigger.startsWith(QStringLiteral("切换")))
        QCOMPARE(states(service).mid(3), QStringList(3, QStringLiteral("pending")));
    QVERIFY(m_bench->glove().record().commandFrames(35003).isEmpty());

    // Nothing of the ended run comes later; the service takes the next job.
    QTest::qWait(200);
    QCOMPARE(watch.finishedCount(), 1);
    QVERIFY(service.openSerial(kPort, kBaud, 4));
    QCOMPARE(service.versionText(), versionBefore(4));
    service.closeSerial();
}

QTEST_GUILESS_MAIN(TestFingerUpgradeBasics)
#include "test_finger_upgrade_basics.moc"
