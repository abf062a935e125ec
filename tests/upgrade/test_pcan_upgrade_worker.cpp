// The broadcast CAN upgrade worker against the CAN stand-in and its
// broadcast boot-loader node: a whole upgrade judged from the frames the
// channel sent and from what the node made of them, the faults the run
// absorbs, a stop, and the runs that end before the boot-loader is reached.

#include "tests/common/TestSupport.h"
#include "tests/upgrade/PcanUpgradeBench.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

constexpr int kRunBoundMs = 90000;
constexpr int kImageBytes = 5000; // 5008 in the package: four whole packets and one of 912 bytes

QString crcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(QString::number(crc, 16).toUpper());
}

} // namespace

class TestPcanUpgradeWorker : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void wholeUpgradeJudgedFromTheFrameLog();
    void answersReadAfterTheWaitsTime();
    void faultsOnTheWayAreAbsorbed();
    void emptyPayloadGoesStraightToTheCrc();
    void stopWhileProgramming();
    void stopDuringTheEnterBroadcast();
    void runsThatEndBeforeTheBootLoader_data();
    void runsThatEndBeforeTheBootLoader();
    void extendedIdsAndTheFilterFallback();
    void profileFramesEndAtTheirStopId();

private:
    std::unique_ptr<PcanUpgradeBench> m_bench;
};

void TestPcanUpgradeWorker::init()
{
    m_bench = std::make_unique<PcanUpgradeBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
}

void TestPcanUpgradeWorker::wholeUpgradeJudgedFromTheFrameLog()
{
    // A package whose application starts after two 16-byte blocks: the node
    // must receive the application from its offset, all of it.
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &package, 2));
    QCOMPARE(package.appOffset, 32);
    QCOMPARE(package.payloadSize, 5008);
    const int node = m_bench->addNode();
    QVERIFY(node > 0);

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY2(run.success && !run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.inOrder({QStringLiteral("PCAN DLL 加载成功：%1").arg(m_bench->sim().path()),
                          QStringLiteral("PCAN 通道初始化成功"), QStringLiteral("正在广播 BootLoader 进入命令"),
                          QStringLiteral("PCAN 通道初始化成功"), QStringLiteral("正在广播 BootLoader 握手字符串"),
                          QStringLiteral("等待 BootLoader 同步"), QStringLiteral("BootLoader 同步成功"),
                          QStringLiteral("正在擦除目标 Flash"), QStringLiteral("正在烧录固件"),
                          QStringLiteral("正在校验固件 CRC"), QStringLiteral("正在发送重启命令，共 100 次"),
                          QStringLiteral("PCAN 升级完成")}),
             qPrintable(run.dump()));
    const QStringList summaries = run.statuses.filter(QStringLiteral("烧录阶段完成："));
    QCOMPARE(summaries.size(), 1);
    QVERIFY2(summaries.first().startsWith(QStringLiteral("烧录阶段完成：5008 字节 / 4 分包，耗时 ")), qPrintable(summaries.first()));
    QCOMPARE(run.statuses.filter(QStringLiteral("重发")).size(), 0);
    QCOMPARE(run.progress.first(), 0);
    QCOMPARE(run.progress.last(), 100);
    QVERIFY(std::is_sorted(run.progress.begin(), run.progress.end()));
    QVERIFY(run.progress.contains(81) && run.progress.contains(90));

    // The frames as they went out: every one on 0x64, 8 bytes, each message
    // starting at a frame boundary, padded with 0xFF, its CRC good.
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));
    QCOMPARE(sent.summary(), QStringLiteral("enter*100 handshake*100 sync*3 erase program@0:1024 program@400:1024 "
                                            "program@800:1024 program@c00:1024 program@1000:912 crc*5 reboot*100"));
    QCOMPARE(sent.frames, 100 * 5 + 100 * 2 + 3 * 5 + 5 + 5 * 131 + 5 * 5 + 100 * 5);
    // Ten milliseconds between two reboot commands.
    QCOMPARE(sent.rebootTimesMicros.size(), 100);
    for (int i = 1; i < sent.rebootTimesMicros.size(); ++i)
        QVERIFY(sent.rebootTimesMicros[i] - sent.rebootTimesMicros[i - 1] >= 9500);

    // What the node made of it: the whole application, the CRC it computed
    // over its flash equal to the package's, and the application running.
    QCOMPARE(m_bench->sim().nodeQuery(node, "crc"), crcText(package.expectedCrc));
    QCOMPARE(m_bench->sim().nodeQuery(node, "written"), QStringLiteral("5008"));
    QCOMPARE(m_bench->sim().nodeQuery(node, "packets"), QStringLiteral("5"));
    QCOMPARE(m_bench->sim().nodeQuery(node, "bad"), QStringLiteral("0"));
    QCOMPARE(m_bench->sim().nodeQuery(node, "mode"), QStringLiteral("app"));

    // The channel: bus-off reset on, the filter narrowed to the reply ids,
    // opened twice, closed at the end.
    const QStringList calls = m_bench->sim().calls();
    QCOMPARE(calls.filter(QStringLiteral("CAN_Initialize 0x51 btr=0x1C")).size(), 2);
    QCOMPARE(calls.filter(QStringLiteral("CAN_SetValue 0x51 parameter=7 length=1 value=1 -> 0x0")).size(), 2);
    QVERIFY(TestSupport::containsInOrder(
        calls, {QStringLiteral("CAN_SetValue 0x51 parameter=4 length=4 value=0 -> 0x0"),
                QStringLiteral("CAN_FilterMessages 0x51 from=0x64 to=0x64 mode=0 -> 0x0"),
                QStringLiteral("CAN_FilterMessages 0x51 from=0xC8 to=0xC8 mode=0 -> 0x0"),
                QStringLiteral("CAN_FilterMessages 0x51 from=0x518 to=0x518 mode=0 -> 0x0"),
                QStringLiteral("CAN_FilterMessages 0x51 from=0x51C to=0x51C mode=0 -> 0x0")}));
    QCOMPARE(calls.filter(QStringLiteral("CAN_FilterMessages")).size(), 8); // the RX id 0x64 is a fixed one
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
}

void TestPcanUpgradeWorker::answersReadAfterTheWaitsTime()
{
    // From the programming on, every read comes back 250 ms late, longer
    // than the wait for a packet's answer: as on a busy machine, the thread
    // was held up while the answer came in time. It is taken all the same,
    // and no packet is sent twice.
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &package));
    const int node = m_bench->addNode();
    QVERIFY(node > 0);
    bool held = false;
    const CanWorkerRun run =
        runCanWorker(m_bench->job(package), kRunBoundMs, [&](PcanUpgradeWorker &, const QString &status) {
            if (status == QStringLiteral("正在烧录固件"))
                held = m_bench->sim().configure(QStringLiteral("late CAN_Read USB1 250 -1"));
        });
    QVERIFY(held);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.statuses.filter(QStringLiteral("重发")).isEmpty(), qPrintable(run.dump()));
    QVERIFY(!m_bench->sim().callsStartingWith(QStringLiteral("CAN_Read 0x51 returns late by 250 ms")).isEmpty());
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.summary().contains(QStringLiteral("erase program@0:1024 program@400:1024 program@800:1024 "
                                                    "program@c00:1024 program@1000:912 crc*5")),
             qPrintable(sent.summary()));
    QCOMPARE(m_bench->sim().nodeQuery(node, "crc"), crcText(package.expectedCrc));
}

void TestPcanUpgradeWorker::faultsOnTheWayAreAbsorbed()
{
    // A transmit queue of 16 frames (half of what the writer may run ahead),
    // a packet the node refuses twice with an error result, and one write
    // refused for a bus error: the run absorbs all three.
    QVERIFY(m_bench->sim().configure(QStringLiteral("channel USB1 txqueue=16; status CAN_Write USB1 0x8 1 after=1500")));
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &package));
    const int node = m_bench->addNode();
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("refuse 0x400 2")));

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("正在烧录固件"), QStringLiteral("重发分包，偏移 1024，第 2/100 次尝试"),
                          QStringLiteral("偏移 1024 在第 2 次重发后收到烧录应答"), QStringLiteral("PCAN 升级完成")}),
             qPrintable(run.dump()));
    // The summary of the resends (on a busy machine another packet may have
    // needed one more, so the counts are read, not fixed).
    const QStringList resendSummary = run.statuses.filter(QStringLiteral("烧录阶段结束："));
    QCOMPARE(resendSummary.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^烧录阶段结束：\\d+ 个分包发生过重发，累计重发 \\d+ 次，最大重发次数 \\d+$"))
                 .match(resendSummary.first())
                 .hasMatch(),
             qPrintable(resendSummary.first()));
    QCOMPARE(run.statuses.filter(QStringLiteral("PCAN 发送失败")).size(), 0);

    const QStringList calls = m_bench->sim().calls();
    QVERIFY2(calls.filter(QStringLiteral(" -> 0x80")).size() > 0, "the small queue was never full");
    QCOMPARE(calls.filter(QStringLiteral("CAN_Write 0x51")).filter(QStringLiteral(" -> 0x8")).size()
                 - calls.filter(QStringLiteral(" -> 0x80")).size(),
             1);
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));
    QVERIFY2(sent.summary().contains(QStringLiteral("program@400:1024*3 program@800:1024")), qPrintable(sent.summary()));
    QCOMPARE(m_bench->sim().nodeQuery(node, "crc"), crcText(package.expectedCrc));
}

void TestPcanUpgradeWorker::emptyPayloadGoesStraightToTheCrc()
{
    // A package of no application bytes: nothing is programmed, and the node
    // answers the CRC of its erased flash (every byte 0xFF).
    QFile empty(m_bench->filePath(QStringLiteral("empty.firmware")));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    VelmarixUpgrade::FirmwarePackageInfo package;
    package.absoluteFilePath = empty.fileName();
    package.fileName = QStringLiteral("empty.firmware");
    package.payloadSize = 0;
    QByteArray erased(0x3C000, '\xFF');
    quint32 crc = 0;
    for (const char c : erased) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    package.expectedCrc = crc;
    QVERIFY(m_bench->addNode() > 0);

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("正在烧录固件"), QStringLiteral("正在校验固件 CRC"), QStringLiteral("PCAN 升级完成")}),
             qPrintable(run.dump()));
    const QStringList summaries = run.statuses.filter(QStringLiteral("烧录阶段完成："));
    QCOMPARE(summaries.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^烧录阶段完成：0 字节 / 0 分包，耗时 \\d+ ms（平均 0 ms/分包）$"))
                 .match(summaries.first())
                 .hasMatch(),
             qPrintable(summaries.first()));
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(!sent.summary().contains(QStringLiteral("program")), qPrintable(sent.summary()));
}

void TestPcanUpgradeWorker::stopWhileProgramming()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 64 * 1024, &package));
    QVERIFY(m_bench->addNode(QStringLiteral("125K")) > 0);
    QElapsedTimer sinceStop;
    std::unique_ptr<QThread> stopper;
    const CanWorkerRun run =
        runCanWorker(m_bench->job(package, QStringLiteral("125K")), kRunBoundMs,
                     [&](PcanUpgradeWorker &worker, const QString &status) {
                         // A stop from another thread, a little into the programming.
                         if (status == QStringLiteral("正在烧录固件") && !stopper) {
                             stopper.reset(QThread::create([&worker, &sinceStop] {
                                 QThread::msleep(300);
                                 sinceStop.start();
                                 worker.cancel();
                             }));
                             stopper->start();
                         }
                     });
    const qint64 stopToEndMs = sinceStop.elapsed();
    QVERIFY2(stopper, qPrintable(run.dump()));
    stopper->wait();
    QVERIFY(!run.success && !run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses.last(), QStringLiteral("PCAN 升级已取消"));
    QCOMPARE(run.count(QStringLiteral("PCAN 升级已取消")), 1);
    QVERIFY2(stopToEndMs < 1000, qPrintable(QString::number(stopToEndMs)));
    QVERIFY(!run.statuses.contains(QStringLiteral("正在校验固件 CRC")));
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
}

void TestPcanUpgradeWorker::stopDuringTheEnterBroadcast()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &package));
    QVERIFY(m_bench->addNode() > 0);
    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs,
                                          [](PcanUpgradeWorker &worker, const QString &status) {
                                              if (status == QStringLiteral("正在广播 BootLoader 进入命令"))
                                                  worker.cancel();
                                          });
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    // Stopped before the boot-loader was reached: no word of a cancelled upgrade.
    QCOMPARE(run.statuses.last(), QStringLiteral("正在广播 BootLoader 进入命令"));
    QVERIFY2(run.elapsedMs < 1000, qPrintable(QString::number(run.elapsedMs)));
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
}

void TestPcanUpgradeWorker::runsThatEndBeforeTheBootLoader_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("package"); // "gone": removed after it was checked; or how the job differs
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("channel held by another application")
        << "channel USB1 occupied" << QString() << QString()
        << QStringLiteral("PCAN 通道初始化失败：Channel is in use by another application");
    QTest::newRow("no adapter channel") << "channel USB1 absent" << QString() << QString()
                                        << QStringLiteral("PCAN 通道初始化失败：Channel hardware is not present");
    QTest::newRow("no library") << QString() << "/nonexistent/libpcanbasic.so" << QString()
                                << QStringLiteral("加载 PCANBasic.dll 失败：/nonexistent/libpcanbasic.so: ");
    // The package was checked, then removed: it cannot be read, and the node
    // is never told to leave its application.
    QTest::newRow("package gone since the check")
        << QString() << QString() << "gone" << QStringLiteral("固件文件打开失败");
    // What the job alone decides, refused by the job's one check (the
    // service's) before the channel is opened: an image that is no whole
    // words would fail its last packet in every attempt after the erase; a
    // file cut short since the check would end each attempt early; an
    // identifier no standard frame carries would be refused by the adapter
    // at the first frame.
    QTest::newRow("image of no whole words")
        << QString() << QString() << "unaligned" << QStringLiteral("固件分包大小必须保持 4 字节对齐");
    QTest::newRow("package cut short since the check")
        << QString() << QString() << "shrunk" << QStringLiteral("固件文件提前结束");
    QTest::newRow("TX identifier past the standard range")
        << QString() << QString() << "tx 0x800" << QStringLiteral("PCAN 发送 ID 无效");
    QTest::newRow("RX identifier past the standard range")
        << QString() << QString() << "rx 0x800" << QStringLiteral("PCAN 接收 ID 无效");
}

void TestPcanUpgradeWorker::runsThatEndBeforeTheBootLoader()
{
    QFETCH(QString, setup);
    QFETCH(QString, library);
    QFETCH(QString, package);
    QFETCH(QString, lastLine);
    if (!setup.isEmpty())
        QVERIFY(m_bench->sim().configure(setup));
    const int node = m_bench->addNode();
    QVERIFY(node > 0);
    VelmarixUpgrade::FirmwarePackageInfo checked;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &checked));
    if (package == QLatin1String("gone"))
        QVERIFY(QFile::remove(checked.absoluteFilePath));
    PcanUpgradeJob job = m_bench->job(checked);
    if (package == QLatin1String("unaligned"))
        job.package.payloadSize -= 6;
    if (package == QLatin1String("shrunk"))
        QVERIFY(QFile(checked.absoluteFilePath).resize(QFileInfo(checked.absoluteFilePath).size() - 16));
    if (package == QLatin1String("tx 0x800"))
        job.txId = 0x800;
    if (package == QLatin1String("rx 0x800"))
        job.rxId = 0x800;
    if (!library.isEmpty())
        job.libraryPath = library;
    const CanWorkerRun run = runCanWorker(job, kRunBoundMs);
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.statuses.last().startsWith(lastLine), qPrintable(run.dump()));
    QCOMPARE(run.progress, QList<int>{0});
    QVERIFY2(!run.statuses.contains(QStringLiteral("正在广播 BootLoader 进入命令")), qPrintable(run.dump()));
    QVERIFY(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1).isEmpty());
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("app"));
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
}

void TestPcanUpgradeWorker::extendedIdsAndTheFilterFallback()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &package));
    const auto stopAtTheBroadcast = [](PcanUpgradeWorker &worker, const QString &status) {
        if (status == QStringLiteral("正在广播 BootLoader 进入命令"))
            worker.cancel();
    };
    // Extended: the fixed ids as standard ones, then the RX id 0x64 once more as an extended one.
    PcanUpgradeJob job = m_bench->job(package);
    job.extended = true;
    job.txId = 0x1ABCDE;
    QVERIFY(runCanWorker(job, 300).timedOut); // a few enter commands, then the bench's stop
    const QStringList filters = m_bench->sim().callsStartingWith(QStringLiteral("CAN_FilterMessages"));
    QCOMPARE(filters, QStringList({QStringLiteral("CAN_FilterMessages 0x51 from=0x64 to=0x64 mode=0 -> 0x0"),
                                   QStringLiteral("CAN_FilterMessages 0x51 from=0xC8 to=0xC8 mode=0 -> 0x0"),
                                   QStringLiteral("CAN_FilterMessages 0x51 from=0x518 to=0x518 mode=0 -> 0x0"),
                                   QStringLiteral("CAN_FilterMessages 0x51 from=0x51C to=0x51C mode=0 -> 0x0"),
                                   QStringLiteral("CAN_FilterMessages 0x51 from=0x64 to=0x64 mode=2 -> 0x0")}));
    const QList<PcanSimControl::Frame> frames = m_bench->sim().transmitted(PcanUpgradeBench::kUsb1);
    QVERIFY(!frames.isEmpty());
    QCOMPARE(frames.first().id, 0x1ABCDEu);
    QCOMPARE(frames.first().type, quint8(0x02));

    // A filter the adapter refuses: the channel takes every frame instead.
    m_bench->sim().reset();
    QVERIFY(m_bench->sim().configure(QStringLiteral("status CAN_FilterMessages any 0x8000")));
    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs, stopAtTheBroadcast);
    QVERIFY2(run.inOrder({QStringLiteral("收窄 PCAN 过滤器失败，改为全通收帧"), QStringLiteral("PCAN 通道初始化成功")}),
             qPrintable(run.dump()));
    QCOMPARE(m_bench->sim().callsStartingWith(QStringLiteral("CAN_SetValue 0x51 parameter=4")),
             QStringList({QStringLiteral("CAN_SetValue 0x51 parameter=4 length=4 value=0 -> 0x0"),
                          QStringLiteral("CAN_SetValue 0x51 parameter=4 length=4 value=1 -> 0x0")}));
}

void TestPcanUpgradeWorker::profileFramesEndAtTheirStopId()
{
    // A node that echoes every frame 0x80 higher: the answer to 0x48 comes
    // back as 0xC8, the stop id of the first profile frame.
    QVERIFY(m_bench->sim().addNode(QStringLiteral("echo bus=can0 bitrate=500K offset=0x80")) > 0);
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), kImageBytes, &package));
    PcanUpgradeJob job = m_bench->job(package);
    PcanConfiguredFrame first;
    first.id = 0x48;
    first.data = QByteArray::fromHex("0102030405060708AA");
    first.repeatCount = 5;
    first.repeatIntervalMs = 30;
    first.stopId = 0xC8;
    PcanConfiguredFrame second;
    second.id = 0x49;
    second.repeatCount = 2;
    job.preUpgradeFrames = {first, second};
    const CanWorkerRun run = runCanWorker(job, kRunBoundMs, [](PcanUpgradeWorker &worker, const QString &status) {
        if (status == QStringLiteral("正在广播 BootLoader 进入命令"))
            worker.cancel();
    });
    QVERIFY2(run.inOrder({QStringLiteral("正在发送前置 标准帧：ID=0x48 DATA=01 02 03 04 05 06 07 08，共 5 次"),
                          QStringLiteral("收到 ID=0xC8 LEN=8 DATA=01 02 03 04 05 06 07 08，立即停止后置 CAN 报文发送"),
                          QStringLiteral("正在广播 BootLoader 进入命令")}),
             qPrintable(run.dump()));
    const QList<PcanSimControl::Frame> frames = m_bench->sim().transmitted(PcanUpgradeBench::kUsb1);
    int profileFrames = 0;
    for (const PcanSimControl::Frame &frame : frames) {
        QVERIFY(frame.id != 0x49); // the list ended at the stop
        if (frame.id == 0x48) {
            ++profileFrames;
            QCOMPARE(frame.data, QByteArray::fromHex("0102030405060708"));
        }
    }
    QVERIFY2(profileFrames >= 1 && profileFrames <= 2, qPrintable(QString::number(profileFrames)));
}

QTEST_GUILESS_MAIN(TestPcanUpgradeWorker)
#include "test_pcan_upgrade_worker.moc"
