// Whole fingertip and wrist module upgrades through the service against a
// simulated glove: one module (its channel, handshake and compact packets
// judged from what the glove received), all online modules in turn with a
// missing one skipped, a module that fails while the others go on, a stop in
// the middle of an all-modules run, the port taken by another owner while a
// worker's thread must be terminated, and a service destroyed during a run.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimModules.h"
#include "tests/upgrade/FingerBench.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace FingerBench;
using SimWire::HostUnit;

namespace {

constexpr int kRunMs = 90000;
constexpr int kAllRunMs = 240000;
constexpr int kStepMs = 30000;

const QString kHandshake = QStringLiteral("TF85GYB_ZPRSDGYB");

// Units the glove received whose frames carry this command, by target board.
QList<int> targetsOf(const QList<HostUnit> &units, quint16 command)
{
    QList<int> targets;
    for (const HostUnit &unit : units) {
        if (unit.isCommand(command))
            targets << unit.target;
    }
    return targets;
}

bool allEqual(const QList<int> &values, int expected)
{
    return std::all_of(values.cbegin(), values.cend(), [expected](int v) { return v == expected; });
}

} // namespace

class TestFingerUpgradeService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void oneModule();
    void allOnlineModulesInTurn();
    void failingModuleLetsTheOthersGoOn();
    void stopInTheMiddleOfAllModules();
    void portTakenWhileTheThreadMustBeTerminated();
    void destroyedDuringRunReturnsTheLease();

private:
    template <typename Read>
    auto onGlove(Read read)
    {
        return m_bench->glove().fetch(read);
    }
    int boardCounter(int index, int Hc32BootLoaderBoard::*counter);

    std::unique_ptr<SerialUpgradeBench> m_bench;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestFingerUpgradeService::init()
{
    m_bench = std::make_unique<SerialUpgradeBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove(kPort));
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &m_package));
    QCOMPARE(m_package.payloadSize, 2560);
}

void TestFingerUpgradeService::cleanup()
{
    m_bench.reset();
    QCOMPARE(leaseOwner(), QString());
}

int TestFingerUpgradeService::boardCounter(int index, int Hc32BootLoaderBoard::*counter)
{
    return onGlove([&](GloveSimulator &sim) { return hc32BootLoader(sim, SimModules::boardOf(index))->*counter; });
}

void TestFingerUpgradeService::oneModule()
{
    // The main board streams until it is asked to stop.
    m_bench->glove().call([](GloveSimulator &sim) {
        sim.mainBoard().streamPeriodMs = 20;
        sim.powerCycle();
    });
    FingerUpgradeService service;
    Watch watch(service);
    QVERIFY(service.startUpgrade(kPort + QStringLiteral(" # USB"), kBaud, m_package.absoluteFilePath, 4));
    QVERIFY(service.running());
    QCOMPARE(service.statusText(), QStringLiteral("指尖升级已开始"));
    QCOMPARE(service.firmwarePath(), m_package.absoluteFilePath);
    QCOMPARE(leaseOwner(), FingerUpgradeService::ownerKey());
    // A second start while this one runs is refused and changes nothing.
    QVERIFY(!service.startUpgrade(kPort, kBaud, m_package.absoluteFilePath, 1));
    QCOMPARE(service.statusText(), QStringLiteral("升级任务正在运行"));
    QVERIFY(!service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath));
    QVERIFY(!service.openSerial(kPort, kBaud, 1));
    QCOMPARE(service.statusText(), QStringLiteral("升级运行中，请先停止"));

    QVERIFY(waitUntilIdle(service, kRunMs));
    QCOMPARE(watch.singles.size(), 1);
    QVERIFY2(watch.singles.first().success, qPrintable(logMessages(service).join('\n')));
    QCOMPARE(watch.singles.first().text, kVersionAfter);
    QCOMPARE(watch.fingers.size(), 0);
    QCOMPARE(watch.alls.size(), 0);
    QCOMPARE(service.statusText(), QStringLiteral("指尖升级完成"));
    QCOMPARE(service.versionText(), kVersionAfter);
    QCOMPARE(service.progress(), 100);
    QCOMPARE(watch.progress.last(), 100);
    // The worker's lines became the status while it ran.
    QVERIFY(watch.statuses.contains(QStringLiteral("Uploading firmware to BootLoader RAM staging area")));
    QCOMPARE(states(service), QStringList(6, QStringLiteral("pending")));

    const QStringList log = logMessages(service);
    QCOMPARE(log.mid(0, 4), (QStringList{QStringLiteral("目标：小拇指，4A0 透传模式：14"),
                                         QStringLiteral("串口：COM5 @ 921600"),
                                         QStringLiteral("固件：finger_f460.firmware，APP 数据 2560 字节"),
                                         QStringLiteral("预期 240K CRC：0x%1")
                                             .arg(QString::number(m_package.expectedCrc, 16).toUpper())}));
    QVERIFY(log.contains(QStringLiteral("数据流已停止（800ms 无数据确认）")));
    QVERIFY(log.contains(QStringLiteral("Serial upgrade completed")));

    // What the glove received: the stream stopped first, then everything of
    // the upgrade on channel 14.
    const QList<HostUnit> units = m_bench->glove().record().units();
    int firstEnter = -1;
    int lastStopLine = -1;
    for (int i = 0; i < units.size(); ++i) {
        if (units.at(i).isAt("AT+SETNO"))
            lastStopLine = i;
        if (firstEnter < 0 && units.at(i).isCommand(35003))
            firstEnter = i;
    }
    QVERIFY(lastStopLine >= 0 && firstEnter > lastStopLine);
    QVERIFY(allEqual(targetsOf(units, 35003), 14));
    QVERIFY(allEqual(targetsOf(units, 33), 14));
    const QList<int> programTargets = targetsOf(units, 39);
    QCOMPARE(programTargets.size(), 3);
    QVERIFY(allEqual(programTargets, 14));
    QList<int> programSizes;
    for (const HostUnit &unit : units) {
        if (unit.isCommand(39))
            programSizes << int(unit.bytes.size());
    }
    QCOMPARE(programSizes, (QList<int>{1024 + 17, 1024 + 17, 512 + 17})); // compact packets
    // Thirty handshake texts on the wire, every one of them for the module:
    // counted as they came, since its boot-loader starts while they come and
    // may miss the first ones on a busy machine.
    // Thirty a sync round: one round, another only after one whose GetSyncs
    // no OK of the glove met. The worker's lines reach the log relayed; the
    // stream stop's confirmation the service wrote itself, before the worker
    // began.
    QString why;
    const int streamStopped = int(watch.log.indexOf(QStringLiteral("数据流已停止（800ms 无数据确认）")));
    QVERIFY(streamStopped >= 0);
    QVERIFY2(syncRetriesExcused(watch.log, watch.logUs, LineTimes::Relayed, watch.logUs.at(streamStopped),
                                m_bench->glove(), &why),
             qPrintable(why));
    const int rounds = handshakeRounds(watch.log);
    QVERIFY(rounds >= 1);
    const QByteArray handshake = kHandshake.toLatin1();
    QCOMPARE(m_bench->glove().record().receivedBytes().count(handshake), 30 * rounds);
    QCOMPARE(m_bench->glove().record().receivedBytesFor(14).count(handshake), 30 * rounds);

    // What the boards took in, read on the simulator's thread and judged
    // here: a check failing on that thread would not end the test.
    struct Seen
    {
        int handshakes = 0;
        quint32 committedCrc = 0;
        bool lastPacketCompact = false;
        quint32 appVersion = 0;
        QList<int> boardsWithPackets;
    };
    const Seen seen = onGlove([](GloveSimulator &sim) {
        Seen read;
        const Hc32BootLoaderBoard *module = hc32BootLoader(sim, 14);
        read.handshakes = module->handshakesSeen;
        read.committedCrc = module->committedCrc;
        read.lastPacketCompact = !module->packets.isEmpty() && module->packets.last().compact;
        read.appVersion = SimModules::appVersion(sim, 4);
        for (int board : {0, 10, 11, 12, 13, 14, 15}) {
            if (!hc32BootLoader(sim, board)->packets.isEmpty())
                read.boardsWithPackets << board;
        }
        return read;
    });
    QVERIFY(seen.handshakes >= 1);
    QCOMPARE(seen.committedCrc, m_package.expectedCrc);
    QVERIFY(seen.lastPacketCompact);
    QCOMPARE(seen.appVersion, quint32(SerialUpgradeBench::kVersionAfterCommit));
    QCOMPARE(seen.boardsWithPackets, QList<int>{14});
}

void TestFingerUpgradeService::allOnlineModulesInTurn()
{
    // Index finger and little finger answer; the others are missing.
    setOnlineModules(*m_bench, {1, 4});
    FingerUpgradeService service;
    Watch watch(service);
    // The progress while the first and while the second target runs.
    QList<int> progressByTarget[2];
    connect(&service, &FingerUpgradeService::progressChanged, &service, [&] {
        if (watch.fingers.size() < 2)
            progressByTarget[watch.fingers.size()] << service.progress();
    });

    QVERIFY(service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath));
    QCOMPARE(service.statusText(), QStringLiteral("全部升级：正在升级 食指（1/2）"));
    QCOMPARE(states(service),
             (QStringList{"offline", "running", "offline", "offline", "online", "offline"}));
    QCOMPARE(versionOf(service, 4), versionBefore(4));
    QVERIFY(waitUntilIdle(service, kAllRunMs));

    QCOMPARE(watch.alls.size(), 1);
    QVERIFY2(watch.alls.first().success, qPrintable(logMessages(service).join('\n')));
    QCOMPARE(watch.alls.first().text, QStringLiteral("全部升级完成：成功 2/2"));
    QCOMPARE(watch.singles.size(), 0);
    QCOMPARE(watch.fingers.size(), 2);
    QCOMPARE(watch.fingers.at(0).index, 1);
    QCOMPARE(watch.fingers.at(1).index, 4);
    for (const FingerResult &finger : std::as_const(watch.fingers)) {
        QVERIFY(finger.success);
        QCOMPARE(finger.version, kVersionAfter);
    }
    QCOMPARE(states(service),
             (QStringList{"offline", "success", "offline", "offline", "success", "offline"}));
    QCOMPARE(versionOf(service, 1), kVersionAfter);
    QCOMPARE(versionOf(service, 4), kVersionAfter);
    QCOMPARE(service.statusText(), QStringLiteral("全部升级完成：成功 2/2"));
    QCOMPARE(service.progress(), 100);

    // The page's status texts, in order; worker lines go to the log only.
    QVERIFY(watch.statuses.indexOf(QStringLiteral("全部升级：正在停止数据流...")) == 0);
    const QStringList statusOrder{QStringLiteral("全部升级：探测在线指尖模块..."),
                                  QStringLiteral("全部升级：开始依次升级 2 个在线模块"),
                                  QStringLiteral("全部升级：正在升级 食指（1/2）"),
                                  QStringLiteral("食指升级成功"),
                                  QStringLiteral("全部升级：正在升级 小拇指（2/2）"),
                                  QStringLiteral("小拇指升级成功"),
                                  QStringLiteral("全部升级：读回版本确认..."),
                                  QStringLiteral("全部升级完成：成功 2/2")};
    int from = 0;
    for (const QString &status : statusOrder) {
        const int at = int(watch.statuses.indexOf(status, from));
        QVERIFY2(at >= 0, qPrintable(status + QStringLiteral("\n") + watch.statuses.join('\n')));
        from = at + 1;
    }
    QVERIFY(!watch.statuses.contains(QStringLiteral("Uploading firmware to BootLoader RAM staging area")));
    const QStringList log = logMessages(service);
    for (const QString &line : {QStringLiteral("全部升级开始"), QStringLiteral("大拇指 离线，跳过"),
                                QStringLiteral("食指 在线，当前版本：250901"), QStringLiteral("手腕 离线，跳过"),
                                QStringLiteral("食指升级成功，版本：251777"), QStringLiteral("Serial upgrade completed"),
                                QStringLiteral("小拇指 最终版本：251777"), QStringLiteral("全部升级完成：成功 2/2")})
        QVERIFY2(log.contains(line), qPrintable(line));
    // Each module synchronised in one sync round, and with one GetSync;
    // another only after one no OK of the glove met. The worker's lines reach
    // the log relayed; the stream stop's confirmation the service wrote
    // itself, before the first worker began.
    QString why;
    const int streamStopped = int(watch.log.indexOf(QStringLiteral("数据流已停止（800ms 无数据确认）")));
    QVERIFY(streamStopped >= 0);
    QVERIFY2(syncRetriesExcused(watch.log, watch.logUs, LineTimes::Relayed, watch.logUs.at(streamStopped),
                                m_bench->glove(), &why),
             qPrintable(why));

    // Each target spans half the bar: the first up to 50, the second from 50 on.
    for (int target = 0; target < 2; ++target) {
        const QList<int> &values = progressByTarget[target];
        QVERIFY(!values.isEmpty());
        for (int value : values)
            QVERIFY2(value >= 50 * target && value <= 50 * (target + 1), qPrintable(QString::number(value)));
        // The worker's 80 after the commit.
        QVERIFY(values.contains(50 * target + 50 * 80 / 100));
    }
    QCOMPARE(progressByTarget[0].last(), 50);

    // The missing modules were asked for their version and nothing else.
    const QList<HostUnit> units = m_bench->glove().record().units();
    const QList<int> queried = targetsOf(units, 1);
    for (int board = 10; board <= 15; ++board)
        QVERIFY2(queried.contains(board), qPrintable(QString::number(board)));
    const QList<int> entered = targetsOf(units, 35003);
    QVERIFY(!entered.isEmpty());
    for (int board : entered)
        QVERIFY(board == 11 || board == 14);
    QCOMPARE(boardCounter(1, &Hc32BootLoaderBoard::restarts), 1);
    QCOMPARE(boardCounter(4, &Hc32BootLoaderBoard::restarts), 1);
    // The main board left pass-through at the end.
    QTRY_COMPARE(onGlove([](GloveSimulator &sim) { return sim.passthroughTarget(); }), 0);
    QVERIFY(!service.serialConnected());
}

void TestFingerUpgradeService::failingModuleLetsTheOthersGoOn()
{
    setOnlineModules(*m_bench, {0, 2, 5});
    // The middle finger's boot-loader refuses every commit.
    m_bench->glove().call([](GloveSimulator &sim) { hc32BootLoader(sim, 12)->switches.commitResult = 19; });
    FingerUpgradeService service;
    Watch watch(service);
    QVERIFY(service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath));
    QVERIFY(waitUntilIdle(service, kAllRunMs));

    QCOMPARE(watch.fingers.size(), 3);
    QCOMPARE(watch.fingers.at(0).index, 0);
    QVERIFY(watch.fingers.at(0).success);
    QCOMPARE(watch.fingers.at(1).index, 2);
    QVERIFY(!watch.fingers.at(1).success);
    QVERIFY(watch.fingers.at(1).version.isEmpty());
    QCOMPARE(watch.fingers.at(2).index, 5);
    QVERIFY(watch.fingers.at(2).success);
    QCOMPARE(watch.alls.size(), 1);
    QVERIFY(!watch.alls.first().success);
    QCOMPARE(watch.alls.first().text, QStringLiteral("全部升级完成：成功 2/3"));
    QCOMPARE(watch.singles.size(), 0);
    QCOMPARE(states(service), (QStringList{"success", "offline", "fail", "offline", "offline", "success"}));
    QVERIFY(versionOf(service, 2).isEmpty());
    QVERIFY(watch.statuses.contains(QStringLiteral("中指升级失败")));
    QCOMPARE(service.progress(), 100); // every target was handled
    const QStringList log = logMessages(service);
    QVERIFY(log.contains(QStringLiteral("中指升级失败")));
    QVERIFY(log.contains(QStringLiteral("APP flash commit failed")));
    // Still in its boot-loader, the middle finger does not answer the read-back.
    QVERIFY(log.contains(QStringLiteral("中指 最终版本读回失败")));
    QVERIFY(log.contains(QStringLiteral("手腕 最终版本：251777")));
    QCOMPARE(boardCounter(2, &Hc32BootLoaderBoard::commits), 3); // three attempts
    QCOMPARE(boardCounter(5, &Hc32BootLoaderBoard::restarts), 1);
}

void TestFingerUpgradeService::stopInTheMiddleOfAllModules()
{
    setOnlineModules(*m_bench, {0, 1, 2});
    FingerUpgradeService service;
    Watch watch(service);
    // Stop once the second target's upload has begun.
    bool secondRunning = false;
    bool stopped = false;
    watch.onLog([&](const QString &message) {
        if (message == QStringLiteral("全部升级：正在升级 食指（2/3）"))
            secondRunning = true;
        if (secondRunning && !stopped && message == QStringLiteral("Uploading firmware to BootLoader RAM staging area")) {
            stopped = true;
            service.stopUpgrade();
            QCOMPARE(service.statusText(), QStringLiteral("正在取消升级..."));
        }
    });
    QVERIFY(service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath));
    QVERIFY(waitUntilIdle(service, kAllRunMs));
    QVERIFY(stopped);

    QCOMPARE(watch.fingers.size(), 2); // the third target was skipped
    QVERIFY(watch.fingers.at(0).success);
    QCOMPARE(watch.fingers.at(1).index, 1);
    QVERIFY(!watch.fingers.at(1).success);
    QVERIFY(watch.statuses.contains(QStringLiteral("食指升级已取消")));
    QVERIFY(logMessages(service).contains(QStringLiteral("食指升级失败")));
    QVERIFY(logMessages(service).contains(QStringLiteral("Serial upgrade cancelled")));
    QCOMPARE(watch.alls.size(), 1);
    QVERIFY(!watch.alls.first().success);
    QCOMPARE(watch.alls.first().text, QStringLiteral("全部升级完成：成功 1/3"));
    QCOMPARE(watch.singles.size(), 0);
    QCOMPARE(service.progress(), 100);
    // The read-back still ran over the whole queue. The skipped middle finger
    // answers with its old version, but it was not upgraded: it stays online.
    QCOMPARE(states(service), (QStringList{"success", "fail", "online", "offline", "offline", "offline"}));
    QCOMPARE(versionOf(service, 0), kVersionAfter);
    QCOMPARE(versionOf(service, 2), versionBefore(2));
    QVERIFY(logMessages(service).contains(QStringLiteral("中指 最终版本：250902")));
    QVERIFY(!targetsOf(m_bench->glove().record().units(), 35003).contains(12));
}

void TestFingerUpgradeService::portTakenWhileTheThreadMustBeTerminated()
{
    // No time at all for the thread to stop: it is ended as unresponsive
    // (terminated on Windows, waited for on Linux). Each run still
    // ends, as cancelled, before the other owner goes on.
    for (const bool allRun : {false, true}) {
        // Every module back in its application.
        m_bench->glove().call([](GloveSimulator &sim) { sim.powerCycle(); });
        FingerUpgradeService service;
        service.setThreadStopWaitMs(0);
        Watch watch(service);
        bool uploading = false;
        watch.onLog([&](const QString &message) {
            if (message == QStringLiteral("Uploading firmware to BootLoader RAM staging area"))
                uploading = true;
        });
        const bool started = allRun ? service.startUpgradeAll(kPort, kBaud, m_package.absoluteFilePath)
                                    : service.startUpgrade(kPort, kBaud, m_package.absoluteFilePath, 3);
        QVERIFY(started);
        QVERIFY(QTest::qWaitFor([&] { return uploading; }, kStepMs));
        QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("OtherPage"), kPort));
        QVERIFY(!service.running());
        QVERIFY2(logMessages(service).contains(QStringLiteral("升级线程 0 ms 内未能停止，已强制结束")),
                 qPrintable(logMessages(service).join('\n')));
        // All six modules are online: the first is cancelled, the others skipped.
        QCOMPARE(watch.finishedCount(), allRun ? 2 : 1);
        if (allRun) {
            QCOMPARE(watch.fingers.size(), 1);
            QCOMPARE(watch.fingers.first().index, 0);
            QVERIFY(!watch.fingers.first().success);
            QCOMPARE(watch.alls.size(), 1);
            QCOMPARE(watch.alls.first().text, QStringLiteral("全部升级完成：成功 0/6"));
            QCOMPARE(stateOf(service, 0), QStringLiteral("fail"));
            QVERIFY(watch.statuses.contains(QStringLiteral("大拇指升级已取消")));
        } else {
            QCOMPARE(watch.singles.size(), 1);
            QVERIFY(!watch.singles.first().success);
            QCOMPARE(service.statusText(), QStringLiteral("指尖升级已取消"));
        }

        // What the ended run left behind changes nothing; a stop now touches no thread.
        const QString log = service.logText();
        QTest::qWait(300);
        service.stopUpgrade();
        QCOMPARE(service.logText(), log);
        QCOMPARE(watch.finishedCount(), allRun ? 2 : 1);
        SerialPortCoordinator::instance()->releaseOwner(QStringLiteral("OtherPage"));
    }
}

void TestFingerUpgradeService::destroyedDuringRunReturnsTheLease()
{
    auto service = std::make_unique<FingerUpgradeService>();
    bool uploading = false;
    connect(service.get(), &FingerUpgradeService::logLineAdded, service.get(), [&](const QString &line) {
        uploading = uploading || line.endsWith(QStringLiteral("Uploading firmware to BootLoader RAM staging area"));
    });
    QVERIFY(service->startUpgrade(kPort, kBaud, m_package.absoluteFilePath, 5));
    QVERIFY(QTest::qWaitFor([&] { return uploading; }, kStepMs));
    QCOMPARE(leaseOwner(), FingerUpgradeService::ownerKey());
    QElapsedTimer clock;
    clock.start();
    service.reset();
    QVERIFY(clock.elapsed() < FingerUpgradeService::kThreadStopWaitMs + 2000);
    QCOMPARE(leaseOwner(), QString());

    // The port is free again: the next run completes.
    FingerUpgradeService next;
    QVERIFY(next.startUpgrade(kPort, kBaud, m_package.absoluteFilePath, 5));
    QVERIFY(waitUntilIdle(next, kRunMs));
    QCOMPARE(next.statusText(), QStringLiteral("指尖升级完成"));
    QCOMPARE(next.versionText(), kVersionAfter);
}

QTEST_GUILESS_MAIN(TestFingerUpgradeService)
#include "test_finger_upgrade_service.moc"
