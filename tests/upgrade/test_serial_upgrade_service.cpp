// The main-board upgrade service against the simulated glove over a real
// pseudo-terminal: a whole run with its log, rising progress and the version
// read back; a new attempt that does not lower the progress; a user stop; the
// port taken by another owner, also when the run's thread has to be
// terminated; a service destroyed during a run; the refusals; the version
// query. The coordinator is asked after every run whether the lease came back.

#include "board/Hc32ParamService.h"
#include "link/AppShell.h"
#include "link/DeviceVersion.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimLine.h"
#include "tests/common/LateAnswers.h"
#include "tests/upgrade/Hc32LineRows.h"
#include "tests/upgrade/SerialUpgradeBench.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

constexpr int kRunMs = 60000;
constexpr int kStopMs = 8000;
const QString kPort = QStringLiteral("COM5");
const QString kOwner = QStringLiteral("SerialUpgradePage");
const QString kVersion = QString::number(SerialUpgradeBench::kVersionAfterCommit);

// What a service showed during a run, recorded from its change signals.
struct Watch
{
    QList<int> progress;
    QStringList statuses;
    QList<QMetaObject::Connection> connections;

    explicit Watch(SerialUpgradeService &service)
    {
        connections << QObject::connect(&service, &SerialUpgradeService::progressChanged, &service,
                                        [this, &service] { progress << service.progress(); });
        connections << QObject::connect(&service, &SerialUpgradeService::statusTextChanged, &service,
                                        [this, &service] { statuses << service.statusText(); });
    }
    ~Watch()
    {
        for (const auto &connection : std::as_const(connections))
            QObject::disconnect(connection);
    }
};

QString leaseOwner()
{
    return SerialPortCoordinator::instance()->leaseOwner(kPort);
}

bool nonDecreasing(const QList<int> &values)
{
    for (int i = 1; i < values.size(); ++i)
        if (values.at(i) < values.at(i - 1))
            return false;
    return true;
}

// The log's messages without their time stamps.
QStringList logMessages(const SerialUpgradeService &service)
{
    QStringList messages;
    const QStringList lines = service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines)
        messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return messages;
}

} // namespace

class TestSerialUpgradeService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void wholeRunShowsProgressVersionAndLog();
    void newAttemptDoesNotLowerProgress();
    void userStopEndsCancelled();
    void anotherOwnerTakingThePortEndsTheRun();
    void terminatedThreadStillEndsTheRun();
    void destroyedDuringRunReturnsTheLease();
    void refusals_data();
    void refusals();
    void queryVersion();
    void queryVersionOfARepliesCutAfterTheMarker();
    void queryVersionWaitsOutAnotherBoardsQuestion_data();
    void queryVersionWaitsOutAnotherBoardsQuestion();
    void lateOrRepeatedSyncAnswersDecideNoStep_data();
    void lateOrRepeatedSyncAnswersDecideNoStep();

private:
    // Waits until the run's upload is under way.
    bool waitForUpload(SerialUpgradeService &service);
    void runToSuccess(SerialUpgradeService &service, const QString &portText);
    int glove(const std::function<int(Hc32BootLoaderBoard &)> &read);

    std::unique_ptr<SerialUpgradeBench> m_bench;
    QString m_package;
    QString m_prefixedPackage;
    VelmarixUpgrade::FirmwarePackageInfo m_prefixedInfo;
};

void TestSerialUpgradeService::init()
{
    m_bench = std::make_unique<SerialUpgradeBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove(kPort));
    VelmarixUpgrade::FirmwarePackageInfo info;
    // Big enough that a stop lands during the upload: each acknowledgement
    // leaves the glove a few milliseconds late.
    QVERIFY(m_bench->makePackage(QStringLiteral("main.firmware"), 160 * 1024, &info));
    m_package = info.absoluteFilePath;
    QVERIFY(m_bench->makePackage(QStringLiteral("prefixed.firmware"), 4096, &m_prefixedInfo, 32));
    m_prefixedPackage = m_prefixedInfo.absoluteFilePath;
    QCOMPARE(m_prefixedInfo.appOffset, 0x200);
    m_bench->glove().call([](GloveSimulator &sim) { sim.faults().replyDelayMs = 3; });
}

void TestSerialUpgradeService::cleanup()
{
    m_bench.reset();
}

int TestSerialUpgradeService::glove(const std::function<int(Hc32BootLoaderBoard &)> &read)
{
    int value = 0;
    m_bench->glove().call([&](GloveSimulator &sim) { value = read(*hc32BootLoader(sim, 0)); });
    return value;
}

bool TestSerialUpgradeService::waitForUpload(SerialUpgradeService &service)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kRunMs && service.running() && service.progress() < 2)
        QTest::qWait(5);
    return service.running() && service.progress() >= 2 && service.progress() < 80;
}

void TestSerialUpgradeService::runToSuccess(SerialUpgradeService &service, const QString &portText)
{
    QVERIFY(service.startUpgrade(portText, QStringLiteral("921600"), m_prefixedPackage));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kRunMs);
    QCOMPARE(service.statusText(), QStringLiteral("串口升级完成"));
    QCOMPARE(service.progress(), 100);
    QCOMPARE(leaseOwner(), QString());
}

void TestSerialUpgradeService::wholeRunShowsProgressVersionAndLog()
{
    SerialUpgradeService service;
    QCOMPARE(service.statusText(), QStringLiteral("Idle"));
    Watch watch(service);

    QVERIFY(service.startUpgrade(QStringLiteral("COM5 # USB Serial Device"), QStringLiteral(" 921600 "),
                                 m_prefixedPackage));
    QVERIFY(service.running());
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已开始"));
    QCOMPARE(service.firmwarePath(), m_prefixedPackage);
    // The lease is ours from the start, the port remembered for the page.
    QCOMPARE(leaseOwner(), kOwner);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), kPort);
    QCOMPARE(logMessages(service),
             (QStringList{QStringLiteral("固件包：prefixed.firmware"),
                          QStringLiteral("检测到固件前缀 0x200 字节，已从 APP 向量表处开始升级"),
                          QStringLiteral("目标串口：COM5，升级全程固定使用波特率 921600"),
                          QStringLiteral("本地计算的预期 CRC = 0x%1")
                              .arg(QString::number(m_prefixedInfo.expectedCrc, 16).toUpper())}));

    // A second start while running is refused and changes nothing but the status.
    QTRY_VERIFY_WITH_TIMEOUT(logMessages(service).size() > 6, kRunMs);
    const QString logBefore = service.logText();
    QVERIFY(!service.startUpgrade(kPort, QStringLiteral("921600"), m_package));
    QCOMPARE(service.statusText(), QStringLiteral("升级任务已在运行中"));
    QVERIFY(service.running());
    QCOMPARE(service.firmwarePath(), m_prefixedPackage);
    QCOMPARE(service.logText(), logBefore);
    QCOMPARE(leaseOwner(), kOwner);

    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kRunMs);
    QCOMPARE(service.statusText(), QStringLiteral("串口升级完成"));
    QCOMPARE(service.versionText(), kVersion);
    QCOMPARE(leaseOwner(), QString());
    QCOMPARE(glove([](Hc32BootLoaderBoard &board) { return board.commits; }), 1);

    // Progress rose from 0 through the upload to 100, which came only at the end.
    QVERIFY2(nonDecreasing(watch.progress), qPrintable(QString::number(watch.progress.size())));
    QVERIFY(watch.progress.contains(80));
    QVERIFY(watch.progress.size() >= 4);
    QCOMPARE(watch.progress.last(), 100);
    QCOMPARE(watch.progress.count(100), 1);

    // The worker's lines were the status until the version came; then the
    // status stayed "正在完成升级" while its later lines went to the log only.
    const int finishing = int(watch.statuses.indexOf(QStringLiteral("正在完成升级")));
    QVERIFY2(finishing > 0, qPrintable(watch.statuses.join('\n')));
    QVERIFY(watch.statuses.contains(QStringLiteral("Uploading firmware to BootLoader RAM staging area")));
    QCOMPARE(watch.statuses.mid(finishing), (QStringList{QStringLiteral("正在完成升级"), QStringLiteral("串口升级完成")}));
    const QStringList log = logMessages(service);
    QVERIFY(log.contains(QStringLiteral("APP version detected: %1").arg(kVersion)));
    QCOMPARE(log.last(), QStringLiteral("Serial upgrade completed"));
    QVERIFY(!log.contains(QStringLiteral("串口升级完成"))); // statuses of the service itself are not logged
}

void TestSerialUpgradeService::newAttemptDoesNotLowerProgress()
{
    // The first CRC answer is wrong: the worker erases and uploads again,
    // its progress starting from 1, while the page keeps showing 80.
    m_bench->glove().call([](GloveSimulator &sim) {
        hc32BootLoader(sim, 0)->switches.crcAnswer = Hc32BootLoaderSwitches::CrcAnswer::Wrong;
    });
    SerialUpgradeService service;
    Watch watch(service);
    connect(&service, &SerialUpgradeService::logTextChanged, this, [&] {
        if (service.logText().endsWith(QLatin1String("CRC verify failed")))
            m_bench->glove().call([](GloveSimulator &sim) {
                hc32BootLoader(sim, 0)->switches.crcAnswer = Hc32BootLoaderSwitches::CrcAnswer::Computed;
            });
    });
    QVERIFY(service.startUpgrade(kPort, QStringLiteral("921600"), m_package));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kRunMs);
    QCOMPARE(service.statusText(), QStringLiteral("串口升级完成"));
    const QStringList log = logMessages(service);
    QCOMPARE(log.count(QStringLiteral("CRC verify failed")), 1);
    QCOMPARE(log.count(QStringLiteral("Uploading firmware to BootLoader RAM staging area")), 2);
    QVERIFY(nonDecreasing(watch.progress));
    QCOMPARE(watch.progress.count(80), 1);
    QCOMPARE(glove([](Hc32BootLoaderBoard &board) { return board.erases; }), 2);
    QCOMPARE(leaseOwner(), QString());
}

void TestSerialUpgradeService::userStopEndsCancelled()
{
    SerialUpgradeService service;
    QVERIFY(service.startUpgrade(kPort, QStringLiteral("921600"), m_package));
    // A package at offset 0 logs no prefix line.
    QVERIFY(!service.logText().contains(QStringLiteral("检测到固件前缀")));
    QVERIFY(waitForUpload(service));
    const int shown = service.progress();

    service.stopUpgrade();
    QCOMPARE(service.statusText(), QStringLiteral("正在停止串口升级"));
    QVERIFY(logMessages(service).contains(QStringLiteral("用户请求停止升级")));
    QVERIFY(service.running()); // until the worker has stopped
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kStopMs);
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已取消"));
    QCOMPARE(logMessages(service).last(), QStringLiteral("Serial upgrade cancelled"));
    QVERIFY(service.progress() >= shown && service.progress() < 80);
    QCOMPARE(service.versionText(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(leaseOwner(), QString(), kStopMs); // once the thread has ended
    QCOMPARE(glove([](Hc32BootLoaderBoard &board) { return board.commits; }), 0);

    // A stop while idle does nothing; a new run starts at once and completes.
    service.stopUpgrade();
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已取消"));
    runToSuccess(service, kPort);
}

void TestSerialUpgradeService::anotherOwnerTakingThePortEndsTheRun()
{
    // The serial console opens the port in the middle of the upload: the run
    // is stopped before the console's open goes on, and the console gets it.
    SerialUpgradeService service;
    AppShell shell;
    QVERIFY(service.startUpgrade(kPort, QStringLiteral("921600"), m_package));
    QVERIFY(waitForUpload(service));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(shell.openSerial(kPort, QStringLiteral("921600")));
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(!service.running());
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已取消"));
    QVERIFY(!service.logText().contains(QStringLiteral("强制结束")));
    QCOMPARE(leaseOwner(), AppShell::serialOwnerKey());
    QVERIFY(shell.serialConnected());
    QCOMPARE(glove([](Hc32BootLoaderBoard &board) { return board.commits; }), 0);

    // Nothing of the ended run arrives later.
    const QString log = service.logText();
    QTest::qWait(300);
    QCOMPARE(service.logText(), log);
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已取消"));

    // The service takes the port back from the console for the next run.
    runToSuccess(service, kPort);
    QVERIFY(!shell.serialConnected());
}

void TestSerialUpgradeService::terminatedThreadStillEndsTheRun()
{
    // No time at all for the thread to stop: it is ended as unresponsive
    // (terminated on Windows, waited for on Linux). The run ends
    // as cancelled all the same, and the service stays usable.
    SerialUpgradeService service;
    service.setThreadStopWaitMs(0);
    QVERIFY(service.startUpgrade(kPort, QStringLiteral("921600"), m_package));
    QVERIFY(waitForUpload(service));
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("OtherPage"), kPort));
    QVERIFY(!service.running());
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已取消"));
    QVERIFY(logMessages(service).contains(QStringLiteral("升级线程 0 ms 内未能停止，已强制结束")));
    QCOMPARE(leaseOwner(), QString());

    // What the terminated run left in the queue changes nothing; a stop now
    // touches no thread.
    const QString log = service.logText();
    QTest::qWait(300);
    service.stopUpgrade();
    QCOMPARE(service.logText(), log);
    QCOMPARE(service.statusText(), QStringLiteral("串口升级已取消"));

    // The port is free again: the next run completes.
    service.setThreadStopWaitMs(SerialUpgradeService::kThreadStopWaitMs);
    runToSuccess(service, kPort);
    QCOMPARE(service.versionText(), kVersion);
}

void TestSerialUpgradeService::destroyedDuringRunReturnsTheLease()
{
    for (const int stopWaitMs : {SerialUpgradeService::kThreadStopWaitMs, 0}) {
        auto service = std::make_unique<SerialUpgradeService>();
        service->setThreadStopWaitMs(stopWaitMs);
        QVERIFY(service->startUpgrade(kPort, QStringLiteral("921600"), m_package));
        QVERIFY(waitForUpload(*service));
        QCOMPARE(leaseOwner(), kOwner);
        QElapsedTimer clock;
        clock.start();
        service.reset();
        QVERIFY(clock.elapsed() < 5000 + 2000);
        QCOMPARE(leaseOwner(), QString());
    }
    SerialUpgradeService next;
    runToSuccess(next, kPort);
}

void TestSerialUpgradeService::refusals_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("package"); // "good" for a usable one
    QTest::addColumn<QString>("status");  // empty: the package reader's error
    QTest::newRow("no port") << "   " << "921600" << "good" << QStringLiteral("请先选择串口");
    QTest::newRow("baud not a number") << "COM5" << "fast" << "good" << QStringLiteral("波特率无效：fast");
    QTest::newRow("baud zero") << "COM5" << " 0 " << "good" << QStringLiteral("波特率无效： 0 ");
    QTest::newRow("baud negative") << "COM5" << "-9600" << "good" << QStringLiteral("波特率无效：-9600");
    QTest::newRow("no package") << "COM5" << "921600" << "" << QString();
    QTest::newRow("missing package") << "COM5" << "921600" << "missing.firmware" << QString();
}

void TestSerialUpgradeService::refusals()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, package);
    QFETCH(QString, status);
    const QString path = package == QLatin1String("good") ? m_package
                         : package.isEmpty()              ? QString()
                                                          : m_bench->filePath(package);
    if (status.isEmpty()) {
        VelmarixUpgrade::FirmwarePackageInfo info;
        QVERIFY(!VelmarixUpgrade::parseFirmwarePackage(path, &info, &status));
        QVERIFY(!status.isEmpty());
    }
    SerialUpgradeService service;
    service.setFirmwarePath(QStringLiteral("/earlier/choice.firmware"));
    QVERIFY(!service.startUpgrade(port, baud, path));
    QCOMPARE(service.statusText(), status);
    QVERIFY(!service.running());
    QCOMPARE(service.logText(), QString()); // refusals are not logged
    QCOMPARE(service.progress(), 0);
    QCOMPARE(service.firmwarePath(), QStringLiteral("/earlier/choice.firmware"));
    QCOMPARE(leaseOwner(), QString());
    QTest::qWait(100);
    QVERIFY(m_bench->glove().record().receivedBytes().isEmpty());
}

// Every reply of the board cut right after its AA 55, with other bytes in
// front of it in the same read: the reply is read once the rest has come.
void TestSerialUpgradeService::queryVersionOfARepliesCutAfterTheMarker()
{
    SerialUpgradeService service;
    quint32 appVersion = 0;
    m_bench->glove().call([&](GloveSimulator &sim) {
        appVersion = qFromLittleEndian<quint32>(sim.board(GloveSimulator::kMainBoard).versionPayload.constData());
        sim.faults().beforeReply = QByteArray::fromHex("0102030405060708090A");
        sim.faults().splitAfterMarker = true;
    });
    for (int round = 0; round < 3; ++round) {
        service.clearVersionText();
        QVERIFY(service.queryVersion(kPort, QStringLiteral("921600")));
        QCOMPARE(service.versionText(), QString::number(appVersion));
    }
}

void TestSerialUpgradeService::queryVersion()
{
    SerialUpgradeService service;
    QSignalSpy versionChanges(&service, &SerialUpgradeService::versionTextChanged);
    quint32 appVersion = 0;
    m_bench->glove().call([&](GloveSimulator &sim) {
        appVersion = qFromLittleEndian<quint32>(sim.board(GloveSimulator::kMainBoard).versionPayload.constData());
    });
    QVERIFY(appVersion != 0);

    // Read through the port-list entry; no lease, the port closed again.
    QVERIFY(service.queryVersion(QStringLiteral("COM5 # glove"), QStringLiteral("921600")));
    QCOMPARE(service.versionText(), QString::number(appVersion));
    QCOMPARE(service.statusText(), QStringLiteral("查询版本号成功"));
    QCOMPARE(versionChanges.count(), 1);
    QCOMPARE(leaseOwner(), QString());
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), kPort);
    AppShell shell;
    QVERIFY(shell.openSerial(kPort, QStringLiteral("921600"))); // free again
    // The query takes the port from the console.
    QVERIFY(service.queryVersion(kPort, QStringLiteral("921600")));
    QVERIFY(!shell.serialConnected());

    // A bad baud rate clears the version shown.
    QVERIFY(!service.queryVersion(kPort, QStringLiteral("x")));
    QCOMPARE(service.statusText(), QStringLiteral("波特率无效：x"));
    QCOMPARE(service.versionText(), QString());
    QVERIFY(!service.queryVersion(QStringLiteral(" "), QStringLiteral("921600")));
    QCOMPARE(service.statusText(), QStringLiteral("请先选择串口"));

    // No such port.
    QVERIFY(!service.queryVersion(QStringLiteral("COM77"), QStringLiteral("921600")));
    QCOMPARE(service.statusText(), QStringLiteral("无法打开串口：COM77"));

    // A silent board: the query gives up after about 3 s.
    m_bench->glove().call([](GloveSimulator &sim) { sim.faults().silent = true; });
    service.clearVersionText();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!service.queryVersion(kPort, QStringLiteral("921600")));
    QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(service.statusText(), QStringLiteral("查询版本号超时"));
    QCOMPARE(service.versionText(), QString());
    m_bench->glove().call([](GloveSimulator &sim) { sim.faults().silent = false; });

    // Refused while a run is going.
    QVERIFY(service.startUpgrade(kPort, QStringLiteral("921600"), m_package));
    QVERIFY(!service.queryVersion(kPort, QStringLiteral("921600")));
    QCOMPARE(service.statusText(), QStringLiteral("升级任务运行中，请先停止升级"));
    QCOMPARE(leaseOwner(), kOwner);
    service.stopUpgrade();
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kStopMs);
    QTRY_COMPARE_WITH_TIMEOUT(leaseOwner(), QString(), kStopMs);
}

// The parameter page asked the thumb its version and the answer was lost:
// that question (5 s) can still draw an answer 15 s after it went out, and a
// version answer names no board. The main board's query waits it out on the
// window's thread: the window's events go on, past the query's own 3 s the
// service says what it waits for and takes no other operation, and the main
// board is asked only once the thumb's question can no longer be answered.
// A pick of another port meanwhile ends the query with nothing shown.
void TestSerialUpgradeService::queryVersionWaitsOutAnotherBoardsQuestion_data()
{
    QTest::addColumn<bool>("anotherPort");
    QTest::newRow("waited out") << false;
    QTest::newRow("another port picked meanwhile") << true;
}

void TestSerialUpgradeService::queryVersionWaitsOutAnotherBoardsQuestion()
{
    QFETCH(bool, anotherPort);
    const int thumb = GloveSimulator::kFirstModule;
    m_bench->glove().call([&](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(GloveSimulator::kVersionQuery, SimLineRule::Action::LoseAnswer, 1, -1,
                                             thumb)});
    });
    {
        Hc32ParamService params;
        QVERIFY(params.connectDevice(kPort, QStringLiteral("921600"), thumb));
        const QStringList readEnds = {QStringLiteral("参数读取完成"), QStringLiteral("已连接，参数记录未返回"),
                                      QStringLiteral("已连接，版本和参数未返回")};
        QTRY_VERIFY_WITH_TIMEOUT(!params.running() && readEnds.contains(params.statusText()), 30000);
        params.disconnectDevice();
    }
    // The thumb's last question: when the glove read it, and the earliest the
    // page can have sent it (where the glove's record cannot tell, as much
    // sooner as a held glove reads late).
    qint64 thumbAskedUs = -1;
    qint64 thumbSentUs = -1;
    {
        const SimRecord &record = m_bench->glove().record();
        const QList<SimWire::HostUnit> units = record.units();
        for (qsizetype i = 0; i < units.size(); ++i) {
            if (units.at(i).target != thumb || !units.at(i).isCommand(GloveSimulator::kVersionQuery))
                continue;
            thumbAskedUs = units.at(i).firstUs;
            const qint64 sentUs = sentNoSoonerThan(record, i);
            thumbSentUs = sentUs > 0 ? sentUs : thumbAskedUs - 700 * 1000;
        }
    }
    QVERIFY(thumbAskedUs > 0);

    SerialUpgradeService service;
    const QString waiting = QStringLiteral("正在等待其他板卡的版本应答结束");
    constexpr int kOwnWaitMs = 3000;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    qint64 saidAtMs = -1;
    bool asked = false;
    bool startTaken = true;
    bool queryTaken = true;
    QString refusedWith;
    qint64 pickedAtMs = -1;
    QTimer ticks;
    ticks.setInterval(20);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        // From the moment the service says it waits on.
        const qint64 gapMs = sinceTick.restart();
        if (saidAtMs >= 0)
            longestGapMs = qMax(longestGapMs, gapMs);
        if (saidAtMs < 0 && service.statusText() == waiting)
            saidAtMs = clock.elapsed();
        // Past the query's own wait (and a busy machine's turn), the page's
        // buttons: another upgrade, another query, then a pick of a port.
        if (!asked && clock.elapsed() >= kOwnWaitMs + 500) {
            asked = true;
            startTaken = service.startUpgrade(kPort, QStringLiteral("921600"), m_package);
            queryTaken = service.queryVersion(kPort, QStringLiteral("921600"));
            refusedWith = service.statusText();
            if (anotherPort) {
                pickedAtMs = clock.elapsed();
                service.portChoice()->pick(QStringLiteral("COM6"));
            }
        }
    });
    clock.start();
    sinceTick.start();
    ticks.start();
    const bool shown = service.queryVersion(kPort, QStringLiteral("921600"));
    const qint64 tookMs = clock.elapsed();
    ticks.stop();
    qInfo("the query took %lld ms; the window's events waited at most %lld ms", tookMs, longestGapMs);

    QVERIFY2(saidAtMs >= 0 && saidAtMs < 1000, qPrintable(QString::number(saidAtMs)));
    // A click is taken within a second (the settle reads in slices of 10 ms).
    QVERIFY2(longestGapMs < 1000, qPrintable(QStringLiteral("the window's events waited %1 ms").arg(longestGapMs)));
    QVERIFY(asked);
    QVERIFY(!startTaken);
    QVERIFY(!queryTaken);
    QCOMPARE(refusedWith, waiting);
    QVERIFY(!service.running());

    // The main board's questions, as the glove read them.
    QList<qint64> mainAskedUs;
    for (const SimWire::HostUnit &unit : m_bench->glove().record().units()) {
        if (unit.target == GloveSimulator::kMainBoard && unit.isCommand(GloveSimulator::kVersionQuery)
            && unit.firstUs > thumbAskedUs)
            mainAskedUs << unit.firstUs;
    }
    if (anotherPort) {
        QVERIFY(!shown);
        QCOMPARE(service.versionText(), QString());
        QVERIFY2(mainAskedUs.isEmpty(), "the main board was asked for a port no longer chosen");
        QVERIFY2(tookMs - pickedAtMs < 1000, qPrintable(QString::number(tookMs - pickedAtMs)));
        return;
    }
    QVERIFY(shown);
    QCOMPARE(service.statusText(), QStringLiteral("查询版本号成功"));
    quint32 mainVersion = 0;
    m_bench->glove().call([&](GloveSimulator &sim) {
        mainVersion = qFromLittleEndian<quint32>(sim.board(GloveSimulator::kMainBoard).versionPayload.constData());
    });
    QCOMPARE(service.versionText(), QString::number(mainVersion));
    // Asked only past the thumb's reach: 15 s after its question went out.
    QCOMPARE(mainAskedUs.size(), 1);
    QVERIFY2(mainAskedUs.first() - thumbSentUs >= 15000 * 1000,
             qPrintable(QStringLiteral("the main board was asked %1 ms after the thumb's question can have gone out")
                            .arg((mainAskedUs.first() - thumbSentUs) / 1000)));
}

void TestSerialUpgradeService::lateOrRepeatedSyncAnswersDecideNoStep_data()
{
    QTest::addColumn<Hc32LineCase>("lineCase");
    Hc32LineCase twice;
    twice.rules << SimLineRule::frame(33, SimLineRule::Action::Twice, 1, -1, 0).repeatingAfter(300);
    QTest::newRow("every GetSync answered twice, sound") << twice;
    twice.eraseRefused = true;
    QTest::newRow("every GetSync answered twice, every erase refused") << twice;
    Hc32LineCase late;
    late.rules << SimLineRule::frame(33, SimLineRule::Action::Hold, 1, -1, 0).holding(1200);
    late.eraseRefused = true;
    QTest::newRow("every GetSync answered 1.2 s late, every erase refused") << late;
}

// The page's service shows what the worker found: a run whose every erase
// the board refused fails, whatever answers of GetSync came late or twice.
void TestSerialUpgradeService::lateOrRepeatedSyncAnswersDecideNoStep()
{
    QFETCH(Hc32LineCase, lineCase);
    applyHc32LineCase(m_bench->glove(), GloveSimulator::kMainBoard, lineCase);
    SerialUpgradeService service;
    QVERIFY(service.startUpgrade(kPort, QStringLiteral("921600"), m_prefixedPackage));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kRunMs);
    QCOMPARE(service.statusText(), lineCase.eraseRefused ? QStringLiteral("串口升级失败") : QStringLiteral("串口升级完成"));
    QCOMPARE(logMessages(service).count(QStringLiteral("Erase failed, prepare retry")), lineCase.eraseRefused ? 3 : 0);
    QString why;
    QVERIFY2(hc32RecordAsExpected(m_bench->glove(), GloveSimulator::kMainBoard, lineCase, &why),
             qPrintable(why + QLatin1Char('\n') + logMessages(service).join(QLatin1Char('\n'))));
    // A failed run gives the port back once its thread has ended.
    QTRY_COMPARE_WITH_TIMEOUT(leaseOwner(), QString(), kStopMs);
}

QTEST_GUILESS_MAIN(TestSerialUpgradeService)
#include "test_serial_upgrade_service.moc"
