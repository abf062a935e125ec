// The GD-series CAN / CAN FD upgrade worker against the CAN stand-in's GD
// boot-loader node, over the stand-in library as the program loads it:
// whole upgrades over classic CAN and CAN FD judged from the frames the
// channel put on the bus, and the node's and the bus's faults.

#include "tests/upgrade/GdCanBench.h"

#include <QFile>
#include <QtTest>

namespace {

constexpr int kRunBoundMs = 60000;

// 4100 bytes: 64 packets of 64 and one of 4 (a tail shorter than a cipher block).
constexpr int kSmallImage = 4100;

QString hex(quint32 value)
{
    return QStringLiteral("0x%1").arg(QString::number(value, 16).toUpper());
}

} // namespace

class TestGdCanUpgradeWorker : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void classicUpgradeFromTheFrameLog();
    void canFdUpgradeFromTheFrameLog_data();
    void canFdUpgradeFromTheFrameLog();
    void twoPacketsAndTheirLines();
    void repliesOfAnotherIdentifierOrWidthAreIgnored_data();
    void repliesOfAnotherIdentifierOrWidthAreIgnored();
    void eraseRefusedThreeTimes();
    void lateSyncAnswerNeverPassesForTheErase();
    void packetAcknowledgedAfterTheThirdResend();
    void crcOnTheSecondQuery();
    void answersReadAfterTheWaitsTime();
    void wrongCrcSendsNoReboot();
    void packetNeverAcknowledgedThenStopped();
    void busOffInTheMiddle();
    void dataPhaseTooFastForTheNode_data();
    void dataPhaseTooFastForTheNode();
    void refusedWrites_data();
    void refusedWrites();
    void libraryWithoutCanFd();
    void firmwareGoneSinceTheCheck_data();
    void firmwareGoneSinceTheCheck();

private:
    GdCanBench *m_bench = nullptr;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
    std::unique_ptr<GdCanBench> m_owned;
};

void TestGdCanUpgradeWorker::init()
{
    m_owned = std::make_unique<GdCanBench>();
    m_bench = m_owned.get();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
    QVERIFY(m_bench->makePackage(QStringLiteral("node.firmware"), kSmallImage, &m_package));
}

void TestGdCanUpgradeWorker::classicUpgradeFromTheFrameLog()
{
    // A node already in its boot-loader answers the first GetSync.
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(node > 0);
    const GdCanUpgradeJob job = m_bench->classicJob(m_package);
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1));
    QVERIFY2(run.inOrder({QStringLiteral("PCAN DLL 加载成功：%1").arg(m_bench->sim().path()),
                          QStringLiteral("标准 CAN 通道初始化成功"),
                          QStringLiteral("TX ID 0x64 使用扩展帧；RX ID 0xC8 使用扩展帧"),
                          QStringLiteral("正在发送进入升级指令"), QStringLiteral("进入升级指令发送完成"),
                          QStringLiteral("正在同步中"), QStringLiteral("同步成功"), QStringLiteral("步骤4：发送擦除命令"),
                          QStringLiteral("擦除成功"), QStringLiteral("步骤5：开始发送升级数据包"),
                          QStringLiteral("升级数据已全部发送完成"),
                          QStringLiteral("步骤6：发送 CRC 查询命令，并与本地计算结果比较"),
                          QStringLiteral("CRC校验成功"), QStringLiteral("步骤7：连续发送100遍恢复与重启命令"),
                          QStringLiteral("已发送100遍恢复与重启命令"), QStringLiteral("GD系列CAN升级完成")}),
             qPrintable(run.dump()));
    QVERIFY(!run.statuses.contains(QStringLiteral("CANFD 通道初始化成功")));
    // Answered on the first try: 0, 5 after the sync, 10 after the erase, up to 90, 95, 100.
    QCOMPARE(run.progress.mid(0, 3), (QList<int>{0, 5, 10}));
    QCOMPARE(run.progress.mid(run.progress.size() - 3), (QList<int>{90, 95, 100}));
    QVERIFY(std::is_sorted(run.progress.begin(), run.progress.end()));
    // One progress line as each mark of ten from 20 is reached, with the
    // value reached: 4100 bytes in steps of 64 go 19 -> 21, 29 -> 31, ...
    QStringList expectedMarks;
    for (int mark = 20, offset = 0; offset < kSmallImage;) {
        offset = qMin(offset + 64, kSmallImage);
        const int progress = 10 + int(80.0 * offset / kSmallImage);
        if (progress >= mark) {
            expectedMarks << QStringLiteral("编程进度 %1%").arg(progress);
            mark = (progress / 10 + 1) * 10;
        }
    }
    QCOMPARE(expectedMarks.first(), QStringLiteral("编程进度 21%"));
    QCOMPARE(expectedMarks.size(), 8);
    QCOMPARE(run.statuses.filter(QStringLiteral("编程进度 ")), expectedMarks);

    // The frames on the bus: extended 0x64, no padding, the messages in order.
    const SentMessages sent = readGdSentMessages(m_bench->sim().transmitted(GdCanBench::kUsb1), job);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join(QLatin1Char('\n'))));
    QStringList expected = {QStringLiteral("enter*100"), QStringLiteral("sync"), QStringLiteral("erase")};
    for (quint32 offset = 0; offset < quint32(kSmallImage); offset += 64)
        expected << QStringLiteral("program@%1:%2").arg(offset, 0, 16).arg(qMin<quint32>(64, kSmallImage - offset));
    expected << QStringLiteral("crc") << QStringLiteral("reboot*100");
    QCOMPARE(sent.units, expected);
    // 5 frames a command, 11 a packet.
    QCOMPARE(sent.frames, 5 * (100 + 1 + 1 + 1 + 100) + 11 * 65);

    // The node holds the image: its CRC is the package's, and it runs the application again.
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(m_package.expectedCrc));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("written")), QString::number(kSmallImage));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("app"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("formats")), QStringLiteral("classic"));
}

void TestGdCanUpgradeWorker::canFdUpgradeFromTheFrameLog_data()
{
    QTest::addColumn<QString>("nominal");
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("noBrs");
    QTest::addColumn<QString>("form");
    QTest::newRow("500K/2M, small frames without bit-rate switch") << "500K" << "2M" << true << "fd";
    QTest::newRow("500K/2M with bit-rate switch") << "500K" << "2M" << false << "fd+brs";
    QTest::newRow("1M/5M with bit-rate switch") << "1M" << "5M" << false << "fd+brs";
}

void TestGdCanUpgradeWorker::canFdUpgradeFromTheFrameLog()
{
    QFETCH(QString, nominal);
    QFETCH(QString, data);
    QFETCH(bool, noBrs);
    QFETCH(QString, form);
    // The node starts in its application and restarts into the boot-loader.
    const int node = m_bench->addNode(QStringLiteral("bitrate=%1 data=%2").arg(nominal, data));
    QVERIFY(node > 0);
    const GdCanUpgradeJob job = m_bench->fdJob(m_package, nominal, data, noBrs);
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("CANFD 通道初始化成功"), QStringLiteral("CANFD 位时序：%1").arg(job.fdBitTiming),
                          QStringLiteral("升级时序：首包等待=0ms，帧间隔=0ms，ACK后等待=0ms，小包%1BRS")
                              .arg(noBrs ? QStringLiteral("关闭") : QStringLiteral("开启")),
                          QStringLiteral("同步成功"), QStringLiteral("GD系列CAN升级完成")}),
             qPrintable(run.dump()));
    QCOMPARE(run.statuses.contains(QStringLiteral("当前升级协议固定按8字节分片，已启用 FD 通道下的无 BRS "
                                                  "发送优化，以绕开 5M 数据相位导致的 Bus-Off")),
             noBrs);
    // Every frame is a CAN FD frame of its kind (0x06, or 0x0E with the bit-rate switch).
    const QList<PcanSimControl::Frame> frames = m_bench->sim().transmitted(GdCanBench::kUsb1);
    const SentMessages sent = readGdSentMessages(frames, job);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join(QLatin1Char('\n'))));
    QCOMPARE(sent.units.first(), QStringLiteral("enter*100"));
    QCOMPARE(sent.units.last(), QStringLiteral("reboot*100"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(m_package.expectedCrc));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("formats")), form);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("app"));
    QVERIFY(m_bench->sim().nodeQuery(node, QStringLiteral("announcements")).toInt() >= 1);

    // Paced at the rates: the first 100 enter commands (500 frames written
    // back to back) leave the bus no faster than their bits allow, an
    // extended CAN FD frame of 8 bytes having at least 29 + 8 * 8 + 30 bits,
    // of which about 45 stay at the nominal rate with the switch.
    const double nominalBitMicros = 1e6 / (nominal == QLatin1String("1M") ? 1e6 : 5e5);
    const quint64 enterMicros = frames.at(499).timestampMicros - frames.at(0).timestampMicros;
    QVERIFY2(double(enterMicros) >= 499 * (noBrs ? 123.0 : 45.0) * nominalBitMicros * 0.95,
             qPrintable(QStringLiteral("%1 us").arg(enterMicros)));
    // A switched data phase makes every frame shorter than at the nominal rate alone.
    const PcanSimControl::BusUsage usage = m_bench->sim().busUsage(QStringLiteral("can0"));
    const double microsPerFrame = double(usage.busyMicros) / double(usage.frames);
    if (noBrs)
        QVERIFY2(microsPerFrame >= 90.0 * nominalBitMicros, qPrintable(QString::number(microsPerFrame)));
    else
        QVERIFY2(microsPerFrame < 90.0 * nominalBitMicros, qPrintable(QString::number(microsPerFrame)));
}

void TestGdCanUpgradeWorker::twoPacketsAndTheirLines()
{
    VelmarixUpgrade::FirmwarePackageInfo small;
    QVERIFY(m_bench->makePackage(QStringLiteral("ninety-six.firmware"), 96, &small));
    const int node = m_bench->addNode(QStringLiteral("bitrate=250K"), QStringLiteral("start=boot"));
    QVERIFY(node > 0);
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(small, QStringLiteral("250K")), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("准备发送偏移 0x0 的升级数据包（64 字节）"),
                          QStringLiteral("偏移 0x0 的升级数据包发送完成，开始等待写入确认"), QStringLiteral("编程进度 63%"),
                          QStringLiteral("准备发送偏移 0x40 的升级数据包（32 字节）"),
                          QStringLiteral("偏移 0x40 的升级数据包发送完成，开始等待写入确认"),
                          QStringLiteral("编程进度 90%")}),
             qPrintable(run.dump()));
    QCOMPARE(run.progress, (QList<int>{0, 5, 10, 63, 90, 90, 95, 100}));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(small.expectedCrc));
}

void TestGdCanUpgradeWorker::repliesOfAnotherIdentifierOrWidthAreIgnored_data()
{
    QTest::addColumn<QString>("nodeOptions");
    QTest::newRow("standard identifier 0xC8") << "start=boot reply_ext=0";
    QTest::newRow("extended identifier 0x69") << "start=boot node_id=5";
}

void TestGdCanUpgradeWorker::repliesOfAnotherIdentifierOrWidthAreIgnored()
{
    QFETCH(QString, nodeOptions);
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), nodeOptions);
    QVERIFY(node > 0);
    // The node answers every GetSync, but never where the worker listens:
    // the run stays in the synchronisation until it is stopped.
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(m_package), 1500);
    QVERIFY(run.timedOut);
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.statuses.contains(QStringLiteral("同步成功")));
    QCOMPARE(run.statuses.last(), QStringLiteral("GD系列CAN升级已取消"));
    QVERIFY(m_bench->sim().nodeQuery(node, QStringLiteral("replies")).toInt() >= 3 * 10);
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1));
}

void TestGdCanUpgradeWorker::eraseRefusedThreeTimes()
{
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("erase_result 17 3")));
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(m_package), kRunBoundMs);
    QVERIFY(!run.success);
    QVERIFY(!run.timedOut);
    QVERIFY2(run.inOrder({QStringLiteral("设备返回擦除失败，第 2 次重试"), QStringLiteral("设备返回擦除失败，第 3 次重试"),
                          QStringLiteral("设备返回擦除失败，第 4 次重试"), QStringLiteral("擦除失败，升级终止")}),
             qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("擦除失败，升级终止"));
    QCOMPARE(run.progress, (QList<int>{0, 5}));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("units")), QStringLiteral("enter*100 sync erase*3"));
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1));
}

void TestGdCanUpgradeWorker::lateSyncAnswerNeverPassesForTheErase()
{
    // Each GetSync is answered 60 ms late, past the 50 ms a synchronisation
    // attempt waits: the second attempt takes the first one's answer, and
    // its own comes after it, just like the erase's success. The erase is
    // decided by its own answer alone: refused three times, nothing programmed.
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("sync_delay 60")));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("erase_result 17 3")));
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(m_package), kRunBoundMs);
    QVERIFY2(!run.success && !run.timedOut, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("同步成功"), QStringLiteral("设备返回擦除失败，第 2 次重试"),
                          QStringLiteral("设备返回擦除失败，第 3 次重试"), QStringLiteral("设备返回擦除失败，第 4 次重试"),
                          QStringLiteral("擦除失败，升级终止")}),
             qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("擦除成功")), 0);
    QCOMPARE(run.statuses.last(), QStringLiteral("擦除失败，升级终止"));
    QCOMPARE(run.progress, (QList<int>{0, 5}));
    const QString units = m_bench->sim().nodeQuery(node, QStringLiteral("units"));
    QVERIFY2(units.startsWith(QStringLiteral("enter*100 sync*")) && units.endsWith(QStringLiteral(" erase*3")),
             qPrintable(units));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("packets")), QStringLiteral("0"));
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1));
}

void TestGdCanUpgradeWorker::packetAcknowledgedAfterTheThirdResend()
{
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("drop 0x40 3")));
    const int opensBefore = m_bench->sim().callsStartingWith(QStringLiteral("CAN_Initialize ")).size();
    const GdCanUpgradeJob job = m_bench->classicJob(m_package);
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    // The channel was opened afresh once, before the third resend.
    QCOMPARE(run.count(QStringLiteral("长时间未收到响应，强行将 PCAN 逆初始化后重新再次初始化...")), 1);
    QCOMPARE(run.count(QStringLiteral("标准 CAN 通道初始化成功")), 2);
    QCOMPARE(m_bench->sim().callsStartingWith(QStringLiteral("CAN_Initialize ")).size() - opensBefore, 2);
    QVERIFY(run.statuses.contains(QStringLiteral("偏移 0x40 在第 3 次重发后收到写入确认")));
    const SentMessages sent = readGdSentMessages(m_bench->sim().transmitted(GdCanBench::kUsb1), job);
    QVERIFY(sent.summary().contains(QStringLiteral("program@0:64 program@40:64*4 program@80:64")));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(m_package.expectedCrc));
}

void TestGdCanUpgradeWorker::crcOnTheSecondQuery()
{
    const int node = m_bench->addNode(QStringLiteral("bitrate=1M"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("crc_drop 1")));
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(m_package, QStringLiteral("1M")), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("等待 CRC 应答超时，准备重试第 2 次")), 1);
    QVERIFY(run.inOrder({QStringLiteral("等待 CRC 应答超时，准备重试第 2 次"), QStringLiteral("CRC校验成功")}));
    QVERIFY(m_bench->sim().nodeQuery(node, QStringLiteral("units")).contains(QStringLiteral("crc*2 reboot*100")));
}

void TestGdCanUpgradeWorker::answersReadAfterTheWaitsTime()
{
    // From the packets on, every read comes back 300 ms late, longer than the
    // wait for a packet's acknowledgement: as on a busy machine, the thread
    // was held up while the answer came in time. It is taken all the same.
    VelmarixUpgrade::FirmwarePackageInfo small;
    QVERIFY(m_bench->makePackage(QStringLiteral("ninety-six.firmware"), 96, &small));
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(node > 0);
    bool held = false;
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(small), kRunBoundMs,
                                         [&](GdCanUpgradeWorker &, const QString &status) {
                                             if (status == QStringLiteral("步骤5：开始发送升级数据包"))
                                                 held = m_bench->sim().configure(
                                                     QStringLiteral("late CAN_Read USB1 300 -1"));
                                         });
    QVERIFY(held);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.statuses.filter(QStringLiteral("重发后收到写入确认")).isEmpty(), qPrintable(run.dump()));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("units")),
             QStringLiteral("enter*100 sync erase program@0x0 program@0x40 crc reboot*100"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(small.expectedCrc));
}

void TestGdCanUpgradeWorker::wrongCrcSendsNoReboot()
{
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("wrong_crc 1")));
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(m_package), kRunBoundMs);
    QVERIFY(!run.success);
    QCOMPARE(run.statuses.last(), QStringLiteral("CRC校验失败：本地=0x%1，设备=0x%2")
                                      .arg(QString::number(m_package.expectedCrc, 16).toUpper(),
                                           QString::number(m_package.expectedCrc + 0x1021, 16).toUpper()));
    QVERIFY(!m_bench->sim().nodeQuery(node, QStringLiteral("units")).contains(QStringLiteral("reboot")));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("boot"));
    QCOMPARE(run.progress.last(), 90);
}

void TestGdCanUpgradeWorker::packetNeverAcknowledgedThenStopped()
{
    // The node falls silent after the first packet; the run is stopped once
    // the channel has been opened afresh (before the third resend).
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("silent_after 1")));
    const CanWorkerRun run = runGdWorker(m_bench->classicJob(m_package), kRunBoundMs,
                                         [](GdCanUpgradeWorker &worker, const QString &status) {
                                             if (status.startsWith(QStringLiteral("长时间未收到响应")))
                                                 worker.cancel();
                                         });
    QVERIFY(!run.timedOut);
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses.mid(run.statuses.size() - 2),
             QStringList({QStringLiteral("偏移 0x40 的数据包长时间没有收到确认，最后程序确认=<none>，最后命令确认=0x0，升级终止"),
                          QStringLiteral("GD系列CAN升级已取消")}));
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1));
}

void TestGdCanUpgradeWorker::busOffInTheMiddle()
{
    // CAN FD: the adapter goes bus-off in the middle of the packets and stays
    // so until its channel is opened again, which the worker does after the
    // fifth refused write.
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K data=2M"), QStringLiteral("start=boot"));
    QVERIFY(m_bench->sim().configure(QStringLiteral("busoff USB1 after=900")));
    const GdCanUpgradeJob job = m_bench->fdJob(m_package, QStringLiteral("500K"), QStringLiteral("2M"));
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    const QString busOff = QStringLiteral("CANFD 发送遇到异常(Bus error: the CAN controller is in bus-off state)，正在触发保护重发...");
    QCOMPARE(run.count(busOff), 2); // at the first and the sixth refused write
    QCOMPARE(run.count(QStringLiteral("尝试强行重置 PCAN 外设...")), 1);
    QVERIFY(run.inOrder({busOff, busOff, QStringLiteral("尝试强行重置 PCAN 外设..."),
                         QStringLiteral("CANFD 通道初始化成功"), QStringLiteral("PCAN 重新初始化成功"),
                         QStringLiteral("GD系列CAN升级完成")}));
    QCOMPARE(m_bench->sim().calls().filter(QStringLiteral("CAN_WriteFD 0x51")).filter(QStringLiteral("-> 0x10")).size(), 6);
    // Nothing was lost: the frame log still reads as whole messages.
    const SentMessages sent = readGdSentMessages(m_bench->sim().transmitted(GdCanBench::kUsb1), job);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join(QLatin1Char('\n'))));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(m_package.expectedCrc));
}

void TestGdCanUpgradeWorker::dataPhaseTooFastForTheNode_data()
{
    QTest::addColumn<bool>("noBrs");
    QTest::newRow("small frames without bit-rate switch") << true;
    QTest::newRow("bit-rate switch to 5M") << false;
}

void TestGdCanUpgradeWorker::dataPhaseTooFastForTheNode()
{
    // A node that samples data phases up to 4M only, on a 500K/5M bus.
    QFETCH(bool, noBrs);
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K data=5M"), QStringLiteral("start=boot max_data=4M"));
    QVERIFY(node > 0);
    const CanWorkerRun run = runGdWorker(m_bench->fdJob(m_package, QStringLiteral("500K"), QStringLiteral("5M"), noBrs),
                                         kRunBoundMs);
    if (noBrs) {
        QVERIFY2(run.success, qPrintable(run.dump()));
        QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), hex(m_package.expectedCrc));
        return;
    }
    // Every switched frame takes the sender off the bus: after three resets
    // and 100 attempts the first frame is given up.
    QVERIFY(!run.success);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.count(QStringLiteral("尝试强行重置 PCAN 外设...")), 3);
    QCOMPARE(run.statuses.last(),
             QStringLiteral("CAN 帧由于总线关闭（Bus-Off）放弃发送。原因分析：1. 没接终端电阻 2. 存在干扰或接线松动 "
                            "3. 5M 波特率过高主频不匹配，请尝试降速至 4M/2M"));
    QCOMPARE(m_bench->sim().callsStartingWith(QStringLiteral("CAN_WriteFD")).size(), 100);
    QCOMPARE(m_bench->sim().transmitted(GdCanBench::kUsb1).size(), 0);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("received")), QStringLiteral("0"));
}

void TestGdCanUpgradeWorker::refusedWrites_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("injection");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("classic write refused")
        << "classic" << "status CAN_Write USB1 0x20000 1 after=50"
        << "标准 CAN 发送失败：Invalid data, function, or action";
    QTest::newRow("CAN FD write refused for good")
        << "fd" << "status CAN_WriteFD USB1 0x20000 1 after=50"
        << "CANFD 无法恢复的发送失败：Invalid data, function, or action";
    QTest::newRow("channel refused") << "fd" << "channel USB1 occupied"
                                     << "PCAN 通道初始化失败：Channel is in use by another application";
}

void TestGdCanUpgradeWorker::refusedWrites()
{
    QFETCH(QString, mode);
    QFETCH(QString, injection);
    QFETCH(QString, lastLine);
    QVERIFY(m_bench->addNode(QStringLiteral("bitrate=500K data=2M"), QStringLiteral("start=boot")) > 0);
    QVERIFY(m_bench->sim().configure(injection));
    const GdCanUpgradeJob job = mode == QLatin1String("fd")
                                    ? m_bench->fdJob(m_package, QStringLiteral("500K"), QStringLiteral("2M"))
                                    : m_bench->classicJob(m_package);
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY(!run.success);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses.last(), lastLine);
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1) || injection.startsWith(QLatin1String("channel")));
}

void TestGdCanUpgradeWorker::libraryWithoutCanFd()
{
    PcanSimControl classic(PcanSimControl::Variant::Classic);
    QVERIFY(classic.isReady());
    GdCanUpgradeJob job = m_bench->fdJob(m_package, QStringLiteral("500K"), QStringLiteral("2M"));
    job.libraryPath = classic.path();
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY(!run.success);
    QCOMPARE(run.statuses, QStringList({QStringLiteral("当前 PCANBasic.dll 不支持 CANFD 接口")}));
    QCOMPARE(run.progress, QList<int>{0});
    QCOMPARE(classic.callsStartingWith(QStringLiteral("CAN_Initialize")).size(), 0);
}

void TestGdCanUpgradeWorker::firmwareGoneSinceTheCheck_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("change"); // how the job differs from the one the service checked
    QTest::addColumn<QString>("line");
    QTest::newRow("classic") << "classic" << "gone" << QStringLiteral("打开固件文件失败");
    QTest::newRow("CAN FD") << "fd" << "gone" << QStringLiteral("打开固件文件失败");
    // What the job alone decides, refused by the job's one check (the
    // service's) before the channel is opened: a file cut short since the
    // check would end the programming after the erase; an identifier or a
    // mode no frame can carry would be refused by the adapter, or run as
    // another mode.
    QTest::newRow("file cut short") << "classic" << "shrunk" << QStringLiteral("固件文件提前结束");
    QTest::newRow("TX identifier 0") << "fd" << "tx 0" << QStringLiteral("发送 ID 无效");
    QTest::newRow("RX identifier past the extended range")
        << "classic" << "rx 0x20000000" << QStringLiteral("接收 ID 无效");
    QTest::newRow("mode of no bus") << "classic" << "mode 7" << QStringLiteral("CAN 模式无效");
}

void TestGdCanUpgradeWorker::firmwareGoneSinceTheCheck()
{
    // The package was checked, then removed (or the job is one the check
    // refuses): the run ends before its first frame, and the node is neither
    // told to enter its boot-loader nor erased.
    QFETCH(QString, mode);
    QFETCH(QString, change);
    QFETCH(QString, line);
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K data=2M"));
    QVERIFY(node > 0);
    GdCanUpgradeJob job = mode == QLatin1String("fd")
                              ? m_bench->fdJob(m_package, QStringLiteral("500K"), QStringLiteral("2M"))
                              : m_bench->classicJob(m_package);
    if (change == QLatin1String("gone"))
        QVERIFY(QFile::remove(m_package.absoluteFilePath));
    if (change == QLatin1String("shrunk"))
        QVERIFY(QFile(m_package.absoluteFilePath).resize(m_package.payloadSize - 64));
    if (change == QLatin1String("tx 0"))
        job.txId = 0;
    if (change == QLatin1String("rx 0x20000000"))
        job.rxId = 0x20000000;
    if (change == QLatin1String("mode 7"))
        job.mode = 7;
    const CanWorkerRun run = runGdWorker(job, kRunBoundMs);
    QVERIFY(!run.success);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses.last(), line);
    QVERIFY2(!run.statuses.contains(QStringLiteral("正在发送进入升级指令")), qPrintable(run.dump()));
    QCOMPARE(run.progress, QList<int>{0});
    QCOMPARE(m_bench->sim().transmitted(GdCanBench::kUsb1).size(), 0);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("app"));
    QVERIFY(!m_bench->sim().isInitialized(GdCanBench::kUsb1));
}

QTEST_GUILESS_MAIN(TestGdCanUpgradeWorker)
#include "test_gd_can_upgrade_worker.moc"
