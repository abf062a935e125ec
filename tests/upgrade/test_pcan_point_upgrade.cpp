// The point-to-point CAN upgrade against the CAN stand-in and its
// point-to-point boot-loader node: a whole upgrade judged from the frames
// the channel sent and from what the node holds afterwards, each fault the
// node can play with the line the run reports, the file checks, a stop, and
// the service's refusals, listening connection and whole run.

#include "link/CanFrameRecords.h"
#include "tests/common/TestSupport.h"
#include "tests/upgrade/CanBootBench.h"
#include "upgrade/can/CrcTaggedFirmware.h"
#include "upgrade/can/PcanPointUpgradeService.h"
#include "upgrade/can/PcanPointUpgradeWorker.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr int kRunBoundMs = 120000;
constexpr int kWaitMs = 5000;
constexpr quint32 kNodeId = 0x65;

QString upperHex(quint32 value)
{
    return QString::number(value, 16).toUpper();
}

// The log's messages without their "[HH:mm:ss.zzz] " time stamps.
QStringList logMessages(const QString &log)
{
    QStringList messages;
    for (const QString &line : log.split(QLatin1Char('\n')))
        messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return messages;
}

int linesContaining(const QString &log, const QString &part)
{
    return int(log.split(QLatin1Char('\n')).filter(part).size());
}

} // namespace

class TestPcanPointUpgrade : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void wholeUpgradeJudgedFromTheFrameLog();
    void nodeFaults_data();
    void nodeFaults();
    void fileChecks_data();
    void fileChecks();
    void fileChangedWhileBeingSent();
    void stopWhileSending();
    void refusals_data();
    void refusals();
    void listeningConnectionReadsTheVersionOnce();
    void busyBusLogIsBatchedAndBounded();
    void serviceRunLogsItsEndTwiceAndRescans();

private:
    PcanPointUpgradeJob job(const QString &path, bool shortBroadcasts = true) const;
    int addNode(const QString &options = QString());

    std::unique_ptr<CanBootBench> m_bench;
};

void TestPcanPointUpgrade::init()
{
    m_bench = std::make_unique<CanBootBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
}

void TestPcanPointUpgrade::cleanup()
{
    m_bench.reset();
}

int TestPcanPointUpgrade::addNode(const QString &options)
{
    // restart_ms=0: the boot-loader listens at once, as the short broadcasts need.
    return m_bench->sim().addNode(QStringLiteral("point-boot bus=can0 bitrate=1M id=0x65 restart_ms=0 %1").arg(options));
}

PcanPointUpgradeJob TestPcanPointUpgrade::job(const QString &path, bool shortBroadcasts) const
{
    PcanPointUpgradeJob job;
    job.libraryPath = m_bench->sim().path();
    job.channel = CanBootBench::kUsb1;
    job.bitRate = 0x0014; // 1M
    job.canId = kNodeId;
    CrcTaggedFirmware firmware;
    QString error;
    if (PcanPointUpgradeService::inspectCrcTaggedFirmware(path, &firmware, &error)) {
        job.firmwarePath = firmware.absoluteFilePath;
        job.fileName = firmware.fileName;
        job.expectedCrc = firmware.crc;
    } else {
        job.firmwarePath = QFileInfo(path).absoluteFilePath();
    }
    job.firmwareSize = QFileInfo(path).size();
    if (shortBroadcasts) {
        // The node is ready after one of each; the counts of the protocol cost seconds.
        job.enterRepeats = 20;
        job.holdRepeats = 10;
        job.rebootRepeats = 10;
    }
    return job;
}

void TestPcanPointUpgrade::wholeUpgradeJudgedFromTheFrameLog()
{
    // 200 bytes: three whole packets and one of 8 bytes, zero-filled behind.
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("app"), 200);
    QVERIFY(!path.isEmpty());
    const int node = addNode();
    QVERIFY(node > 0);

    PcanPointUpgradeWorker worker(job(path, false));
    const BootRun run = runBootWorker(worker, kRunBoundMs);
    QVERIFY2(run.success && !run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.inOrder({QStringLiteral("PCAN DLL 加载成功：%1").arg(m_bench->sim().path()),
                          QStringLiteral("PCAN 通道初始化成功"),
                          QStringLiteral("正在发送广播帧数据，所有设备进入待升级状态"),
                          QStringLiteral("正在发送 UIXASQVIGDO_FWGJSQZL 字符串，保持所有设备处于待升级状态"),
                          QStringLiteral("正在发送同步命令"), QStringLiteral("同步成功"),
                          QStringLiteral("正在擦除目标 Flash"), QStringLiteral("正在发送升级数据包"),
                          QStringLiteral("正在校验固件 CRC"), QStringLiteral("正在发送重启命令"),
                          QStringLiteral("PCAN 点对点升级完成")}),
             qPrintable(run.dump()));
    QCOMPARE(run.progress, (QList<int>{0, 1, 5, 5 + int(64.0 / 200 * 85), 5 + int(128.0 / 200 * 85),
                                       5 + int(192.0 / 200 * 85), 90, 90, 100}));

    // The broadcasts at their full counts on 0x64, everything else on the node's id.
    const QList<PcanSimControl::Frame> frames = m_bench->sim().transmitted(CanBootBench::kUsb1);
    const SentBootMessages broadcast = readSentBootMessages(frames, 0x64, false);
    QVERIFY2(broadcast.problems.isEmpty(), qPrintable(broadcast.problems.join('\n')));
    QCOMPARE(broadcast.summary(), QStringLiteral("enter*10000 hold*5000 reboot*10000"));
    const SentBootMessages own = readSentBootMessages(frames, kNodeId, false);
    QVERIFY2(own.problems.isEmpty(), qPrintable(own.problems.join('\n')));
    QCOMPARE(withoutResends(own.summary()),
             QStringLiteral("sync erase program@0:64 program@40:64 program@80:64 program@c0:8 crc*5"));
    // The last packet: 8 data bytes, zeros behind them.
    const QByteArray last = own.packets.last();
    QCOMPARE(last.mid(6, 8), CanBootBench::pattern(200).mid(192));
    QCOMPARE(last.mid(14, 56), QByteArray(56, '\0'));
    // Unpadded slices: a packet is ten frames of 8 and one of 1.
    int oneByteFrames = 0;
    for (const PcanSimControl::Frame &frame : frames)
        oneByteFrames += frame.id == kNodeId && frame.data.size() == 1 ? 1 : 0;
    QCOMPARE(oneByteFrames, 4);

    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("app"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("written")), QStringLiteral("200"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("reboots")), QStringLiteral("1"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")),
             QStringLiteral("0x%1").arg(upperHex(CanBootBench::crc32(0, CanBootBench::pattern(200)))));
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestPcanPointUpgrade::nodeFaults_data()
{
    QTest::addColumn<QString>("nodeOptions");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("lineCount"); // how often the first line comes

    const QString refused = QStringLiteral("设备在偏移 0x40 处返回写入失败应答，准备重发当前分包");
    QTest::newRow("packet refused twice, then taken")
        << QString() << QStringLiteral("refuse 0x40 2") << true
        << QStringList{refused, QStringLiteral("PCAN 点对点升级完成")} << 2;
    QTest::newRow("erase refused")
        << QString() << QStringLiteral("erase_result 17") << false
        << QStringList{QStringLiteral("擦除命令返回失败应答"), QStringLiteral("擦除失败，准备重试"),
                       QStringLiteral("准备重新同步并重试升级"), QStringLiteral("擦除命令返回失败应答")}
        << 3;
    // Syncs answered after their round: the answers to the later rounds
    // come during the erase and must not pass for its success.
    QTest::newRow("sync answered late, erase refused")
        << QString() << QStringLiteral("sync_delay 50;erase_result 17") << false
        << QStringList{QStringLiteral("擦除命令返回失败应答"), QStringLiteral("擦除失败，准备重试")} << 3;
    QTest::newRow("erase answered with another result")
        << QString() << QStringLiteral("erase_result 5") << false << QStringList{QStringLiteral("等待擦除应答超时")}
        << 3;
    QTest::newRow("wrong CRC")
        << QString() << QStringLiteral("wrong_crc 1") << false
        << QStringList{QStringLiteral("CRC 不匹配：期望 0x%1，设备返回 0x%2")
                           .arg(upperHex(CanBootBench::crc32(0, CanBootBench::pattern(128))),
                                upperHex(CanBootBench::crc32(0, CanBootBench::pattern(128)) + 0x1021)),
                       QStringLiteral("CRC 校验失败，准备重试")}
        << 3;
    QTest::newRow("CRC query unanswered")
        << QString() << QStringLiteral("crc_silent 1") << false
        << QStringList{QStringLiteral("等待 CRC 应答超时"), QStringLiteral("CRC 校验失败，准备重试")} << 3;
    QTest::newRow("replies on another identifier are not taken")
        << QStringLiteral("reply=0x66") << QString() << false
        << QStringList{QStringLiteral("升级失败：10 秒内未收到同步应答")} << 1;
    QTest::newRow("replies in extended frames are not taken")
        << QStringLiteral("reply_ext=1") << QString() << false
        << QStringList{QStringLiteral("升级失败：10 秒内未收到同步应答")} << 1;
}

void TestPcanPointUpgrade::nodeFaults()
{
    QFETCH(QString, nodeOptions);
    QFETCH(QString, command);
    QFETCH(bool, success);
    QFETCH(QStringList, lines);
    QFETCH(int, lineCount);
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("app"), 128);
    const int node = addNode(nodeOptions);
    QVERIFY(node > 0);
    for (const QString &one : command.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        QVERIFY(m_bench->sim().nodeCommand(node, one));

    PcanPointUpgradeWorker worker(job(path));
    const BootRun run = runBootWorker(worker, kRunBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.success, success);
    QVERIFY2(run.inOrder(lines), qPrintable(run.dump()));
    QVERIFY2(run.count(lines.first()) == lineCount, qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("PCAN 点对点升级已取消")), 0);
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestPcanPointUpgrade::fileChecks_data()
{
    QTest::addColumn<int>("size");    // of the file
    QTest::addColumn<int>("jobSize"); // of the job; -1: the file's; -2: the file's, the identifier 0x800
    QTest::addColumn<QString>("line");

    // Each is refused before the broadcasts: no node on the bus leaves its
    // application, the target is not erased.
    // Nothing to program.
    QTest::newRow("empty file") << 0 << -1 << QStringLiteral("固件文件为空");
    // 70 bytes: one whole packet, then 6 bytes that are no whole words.
    QTest::newRow("size not a multiple of 4") << 70 << -1 << QStringLiteral("固件分包大小必须保持 4 字节对齐");
    QTest::newRow("2 bytes") << 2 << -1 << QStringLiteral("固件分包大小必须保持 4 字节对齐");
    // The file was checked at 128 bytes and has since shrunk to 70.
    QTest::newRow("file shrunk to no whole words since the check")
        << 70 << 128 << QStringLiteral("固件分包大小必须保持 4 字节对齐");
    // A job of no whole words whatever the file holds now.
    QTest::newRow("job of no whole words") << 72 << 70 << QStringLiteral("固件分包大小必须保持 4 字节对齐");
    // The file was checked at 128 bytes and has since shrunk to 64: its
    // second packet could never be read.
    QTest::newRow("file shrunk below the job since the check") << 64 << 128 << QStringLiteral("固件文件提前结束");
    // An identifier no standard frame carries (size -2: the job's own).
    QTest::newRow("identifier past the standard range") << 128 << -2 << QStringLiteral("设备 ID 无效");
}

void TestPcanPointUpgrade::fileChecks()
{
    QFETCH(int, size);
    QFETCH(int, jobSize);
    QFETCH(QString, line);
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("app"), size);
    const int node = addNode();
    QVERIFY(node > 0);

    PcanPointUpgradeJob runJob = job(path);
    if (jobSize >= 0)
        runJob.firmwareSize = jobSize;
    if (jobSize == -2)
        runJob.canId = 0x800;
    // The service's check of the job says the same.
    QString refusal;
    QVERIFY(!PcanPointUpgradeWorker::checkJob(runJob, &refusal));
    QCOMPARE(refusal, line);
    PcanPointUpgradeWorker worker(runJob);
    const BootRun run = runBootWorker(worker, kRunBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QVERIFY2(run.count(line) == 1, qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), line);
    QVERIFY2(run.statuses.filter(QStringLiteral("正在发送")).isEmpty(), qPrintable(run.dump()));
    // Not one frame on the bus, not even the broadcasts; the node runs its application.
    QCOMPARE(m_bench->sim().transmitted(CanBootBench::kUsb1).size(), 0);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), QStringLiteral("app"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("units")), QString());
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestPcanPointUpgrade::fileChangedWhileBeingSent()
{
    // The file passed every check; while the packets go out it shrinks to 70
    // bytes: the worker's own check refuses the short piece that is no whole
    // words in each attempt, and nothing of it is sent.
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("app"), 256);
    const int node = addNode();
    QVERIFY(node > 0);
    PcanPointUpgradeWorker worker(job(path));
    bool shrunk = false;
    const BootRun run = runBootWorker(worker, kRunBoundMs, [&](const QString &status) {
        if (status == QStringLiteral("正在发送升级数据包") && !shrunk) {
            QFile file(path);
            shrunk = file.resize(70);
        }
    });
    QVERIFY(shrunk);
    QVERIFY2(!run.timedOut && !run.success, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.count(QStringLiteral("固件分包大小必须保持 4 字节对齐")) == 3, qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("正在校验固件 CRC")), 0);
    const SentBootMessages own = readSentBootMessages(m_bench->sim().transmitted(CanBootBench::kUsb1), kNodeId, false);
    QVERIFY2(own.problems.isEmpty(), qPrintable(own.problems.join('\n')));
    QCOMPARE(withoutResends(own.summary()),
             QStringLiteral("sync erase program@0:64 sync erase program@0:64 sync erase program@0:64"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("reboots")), QStringLiteral("0"));
}

void TestPcanPointUpgrade::stopWhileSending()
{
    // Each packet takes the node 30 ms: the stop comes while packets go out.
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("app"), 4096);
    QVERIFY(addNode(QStringLiteral("program_us=30000")) > 0);
    PcanPointUpgradeWorker worker(job(path));
    const BootRun run = runBootWorker(worker, kRunBoundMs, [&](const QString &status) {
        if (status == QStringLiteral("正在发送升级数据包"))
            worker.cancel();
    });
    QVERIFY2(!run.timedOut && !run.success, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses.last(), QStringLiteral("PCAN 点对点升级已取消"));
    QCOMPARE(run.count(QStringLiteral("升级失败：10 秒内未收到同步应答")), 0);
    QCOMPARE(run.count(QStringLiteral("正在校验固件 CRC")), 0);
    QVERIFY(run.elapsedMs < 30000);
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestPcanPointUpgrade::refusals_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("txId");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint64>("size");

    const QString good = QStringLiteral("app#CRC654321.FIRMWARE");
    const qint64 small = 64;
    QTest::newRow("unknown channel") << "USB7" << "500K" << "0x65" << good << "请先选择已插入的 PCAN 设备" << small;
    QTest::newRow("unknown bit rate") << "USB1" << "300K" << "0x65" << good << "PCAN 波特率无效" << small;
    QTest::newRow("id 0") << "USB1" << " 500k " << "0" << good << "设备 ID 无效" << small;
    QTest::newRow("id abc") << "usb1 # 备注" << "500K" << "abc" << good << "设备 ID 无效" << small;
    // Commands and replies travel in standard frames: 11 bits at most.
    QTest::newRow("id 0x800") << "USB1" << "500K" << "0x800" << good << "设备 ID 无效" << small;
    QTest::newRow("id 0xFFFFFFFF") << "USB1" << "500K" << "0xFFFFFFFF" << good << "设备 ID 无效" << small;
    QTest::newRow("missing file") << "USB1" << "500K" << "0x65" << QString() << "固件文件不存在" << small;
    QTest::newRow("wrong suffix") << "USB1" << "500K" << "0x65" << "app#CRC1.bin" << "固件文件必须使用 .firmware 后缀" << small;
    QTest::newRow("no CRC tag") << "USB1" << "500K" << "0x65" << "app.firmware" << "固件文件名必须包含 #CRC<值>" << small;
    QTest::newRow("CRC beyond 32 bits")
        << "USB1" << "500K" << "101" << "app#CRC4294967296.firmware" << "固件文件 CRC 无效" << small;
    // An empty image would have the node erased for nothing.
    QTest::newRow("empty file") << "USB1" << "500K" << "0x65" << good << "固件文件为空" << qint64(0);
    // More than the node's boot-loader takes: it would be erased and then
    // programmed for days before the CRC check.
    const qint64 largest = kLargestCrcTaggedFirmwareSize;
    QTest::newRow("one byte too many") << "USB1" << "500K" << "0x65" << good
                                       << QStringLiteral("固件文件过大（%1 字节），最多 %2 字节").arg(largest + 1).arg(largest)
                                       << largest + 1;
    const qint64 huge = 5LL << 30; // 5 GiB
    QTest::newRow("5 GiB") << "USB1" << "500K" << "0x65" << good
                           << QStringLiteral("固件文件过大（%1 字节），最多 %2 字节").arg(huge).arg(largest) << huge;
    // The node programs whole words: the last packet could never be sent,
    // after every node on the bus had left its application.
    const QString notWords = QStringLiteral("固件分包大小必须保持 4 字节对齐");
    QTest::newRow("40 002 bytes") << "USB1" << "500K" << "0x65" << good << notWords << qint64(40002);
    QTest::newRow("one byte") << "USB1" << "500K" << "0x65" << good << notWords << qint64(1);
    QTest::newRow("the largest less a byte") << "USB1" << "500K" << "0x65" << good << notWords << largest - 1;
}

void TestPcanPointUpgrade::refusals()
{
    QFETCH(QString, channel);
    QFETCH(QString, baud);
    QFETCH(QString, txId);
    QFETCH(QString, fileName);
    QFETCH(QString, status);
    QFETCH(qint64, size);
    const QString path = fileName.isEmpty() ? m_bench->filePath(QStringLiteral("none#CRC1.firmware"))
                                            : m_bench->writeSparseFile(fileName, size);
    QVERIFY(fileName.isEmpty() || !path.isEmpty());
    PcanPointUpgradeService service;
    QSignalSpy running(&service, &ServiceState::runningChanged);
    QVERIFY(!service.startUpgrade(path, QString(), channel, baud, txId, QStringLiteral("0x7FF")));
    QCOMPARE(service.statusText(), status);
    QCOMPARE(running.count(), 0);
    QVERIFY(service.logText().isEmpty());
    QVERIFY(m_bench->sim().transmitted(CanBootBench::kUsb1).isEmpty()); // not one broadcast
    service.stopUpgrade(); // nothing runs: nothing happens
    QCOMPARE(service.statusText(), status);

    // The same file checks as the service makes them, and the accepted forms.
    CrcTaggedFirmware firmware;
    QString error;
    const QString accepted = m_bench->writeFile(QStringLiteral("app#CRC654321.FIRMWARE"), QByteArray(8, 'x'));
    QVERIFY(PcanPointUpgradeService::inspectCrcTaggedFirmware(accepted, &firmware, &error));
    QCOMPARE(firmware.crc, 654321u);
    QCOMPARE(firmware.size, 8);
    const QString largest = m_bench->writeSparseFile(QStringLiteral("big#CRC1.firmware"), kLargestCrcTaggedFirmwareSize);
    QVERIFY(PcanPointUpgradeService::inspectCrcTaggedFirmware(largest, &firmware, &error));
    QCOMPARE(firmware.size, kLargestCrcTaggedFirmwareSize);
    QCOMPARE(parseCanIdText(QStringLiteral("0x65"), kLargestExtendedCanId), 0x65u);
    QCOMPARE(parseCanIdText(QStringLiteral(" 101 "), kLargestExtendedCanId), 0x65u);
    QCOMPARE(parseCanIdText(QStringLiteral("0145"), kLargestExtendedCanId), 0x65u);
    QCOMPARE(parseCanIdText(QStringLiteral("0x7FF"), kLargestStandardCanId), 0x7FFu);
    QCOMPARE(parseCanIdText(QStringLiteral("2048"), kLargestStandardCanId), 0u);
    QCOMPARE(parseCanIdText(QStringLiteral("0x1FFFFFFF"), kLargestExtendedCanId), 0x1FFFFFFFu);
    QCOMPARE(parseCanIdText(QStringLiteral("0x20000000"), kLargestExtendedCanId), 0u);
    // Read as every other number the user types (as C writes them): no sign, no binary.
    QCOMPARE(parseCanIdText(QStringLiteral("+0x65"), kLargestExtendedCanId), 0u);
    QCOMPARE(parseCanIdText(QStringLiteral("0b1100101"), kLargestExtendedCanId), 0u);
}

void TestPcanPointUpgrade::listeningConnectionReadsTheVersionOnce()
{
    const int node = addNode(QStringLiteral("version=251731"));
    QVERIFY(node > 0);
    PcanPointUpgradeService service;
    service.refreshDevices();
    QVERIFY(service.channelOptions().contains(QStringLiteral("USB1")));
    QCOMPARE(service.statusText(), QStringLiteral("已检测到 %1 个 PCAN 设备").arg(service.channelOptions().size()));
    QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("1M")));
    QVERIFY(service.connected());
    QCOMPARE(service.statusText(), QStringLiteral("PCAN 点对点升级监听已连接"));
    // What the connection uses is what the service holds for its page: the
    // bit rate stays while it listens; the node's identifier, which the
    // listening does not use, is the person's to change.
    QCOMPARE(service.chosenChannel(), QStringLiteral("USB1"));
    QCOMPARE(service.bus()->bitRate(), QStringLiteral("1M"));
    service.bus()->setBitRate(QStringLiteral("500K"));
    QCOMPARE(service.bus()->bitRate(), QStringLiteral("1M"));
    service.setChosenChannel(QStringLiteral("USB2"));
    QCOMPARE(service.chosenChannel(), QStringLiteral("USB1"));
    service.bus()->setTxIdText(QStringLiteral("0x66"));
    QCOMPARE(service.bus()->txIdText(), QStringLiteral("0x66"));
    // Three queries, three replies of the same version: one version line, a line per frame.
    QTRY_COMPARE_WITH_TIMEOUT(service.versionText(), QStringLiteral("251731"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(linesContaining(service.logText(), QStringLiteral("ID=0x65 LEN=")) >= 3 * 9, kWaitMs);
    QTest::qWait(300);
    QCOMPARE(linesContaining(service.logText(), QStringLiteral("版本号：251731")), 1);
    QCOMPARE(linesContaining(service.logText(), QStringLiteral("已发送版本查询命令")), 1);
    QVERIFY(TestSupport::containsInOrder(logMessages(service.logText()),
                                         {QStringLiteral("已连接通道 USB1 @ 1M"), QStringLiteral("已发送版本查询命令")}));
    QVERIFY(service.logText().contains(QRegularExpression(
        QStringLiteral("ID=0x65 LEN=8 DATA=AA 55 FF 00 3A 00 53 D7 TS=\\d+us"))));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("units")), QStringLiteral("version*3"));

    service.disconnectDevice();
    QVERIFY(!service.connected());
    QVERIFY(service.versionText().isEmpty());
    QCOMPARE(service.statusText(), QStringLiteral("PCAN 点对点升级监听已断开"));
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestPcanPointUpgrade::busyBusLogIsBatchedAndBounded()
{
    PcanPointUpgradeService service;
    QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QSignalSpy logChanged(&service, &ServiceState::logTextChanged);
    // More frames than one poll reads and one batch takes: the page sees a few
    // text changes, at most 400 lines, and a line that sums up the rest.
    for (int i = 0; i < 1500; ++i)
        QVERIFY(m_bench->sim().busFrame(QStringLiteral("can0"), 500000, 0, 0x321, 0x00, QByteArray(8, char(i))) >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(service.logText().contains(QStringLiteral("接收数据过多，已省略")), kWaitMs);
    QTest::qWait(500);
    QVERIFY(service.logText().split(QLatin1Char('\n')).size() <= 400);
    QVERIFY2(logChanged.count() < 60, qPrintable(QString::number(logChanged.count())));
    QVERIFY(service.logText().contains(QStringLiteral("ID=0x321 LEN=8 DATA=")));
    service.clearLog();
    QVERIFY(service.logText().isEmpty());
}

void TestPcanPointUpgrade::serviceRunLogsItsEndTwiceAndRescans()
{
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("app"), 64);
    const int node = addNode();
    QVERIFY(node > 0);
    PcanPointUpgradeService service;
    QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("1M")));
    QVERIFY(service.startUpgrade(path, QString(), QStringLiteral("USB1"), QStringLiteral("1M"),
                                 QStringLiteral("0x65"), QStringLiteral("0x65")));
    QVERIFY(!service.connected()); // the listening connection gave the channel up
    QVERIFY(service.running());
    // The run's identifier is held while it goes.
    QCOMPARE(service.bus()->txIdText(), QStringLiteral("0x65"));
    service.bus()->setTxIdText(QStringLiteral("0x66"));
    QCOMPARE(service.bus()->txIdText(), QStringLiteral("0x65"));
    QVERIFY(!service.connectDevice(QStringLiteral("USB1"), QStringLiteral("1M")));
    QCOMPARE(service.statusText(), QStringLiteral("升级进行中，暂不支持连接监听"));
    QVERIFY(!service.startUpgrade(path, QString(), QStringLiteral("USB1"), QStringLiteral("1M"),
                                  QStringLiteral("0x65"), QString()));
    QCOMPARE(service.statusText(), QStringLiteral("PCAN 点对点升级任务已在运行中"));

    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kRunBoundMs);
    QCOMPARE(service.statusText(), QStringLiteral("PCAN 点对点升级完成"));
    QCOMPARE(service.progress(), 100);
    QTRY_COMPARE_WITH_TIMEOUT(linesContaining(service.logText(), QStringLiteral("PCAN 点对点升级完成")), 2, kWaitMs);
    QVERIFY2(TestSupport::containsInOrder(
                 logMessages(service.logText()),
                 {QStringLiteral("目标设备 ID：0x65"), QStringLiteral("目标通道：USB1，波特率 1M"),
                  QStringLiteral("同步成功"), QStringLiteral("PCAN 点对点升级完成"),
                  QStringLiteral("PCAN 点对点升级完成")}),
             qPrintable(service.logText()));
    QVERIFY(service.channelOptions().contains(QStringLiteral("USB1")));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("reboots")), QStringLiteral("1"));
    QCOMPARE(service.firmwarePath(), QFileInfo(path).absoluteFilePath());
}

QTEST_MAIN(TestPcanPointUpgrade)
#include "test_pcan_point_upgrade.moc"
