// The boot-loader repair and restore against the CAN stand-in's repair node:
// both stages end to end through the service, each failure the node can play
// with the line the stage reports, a stop in each stage, the service's
// checks and refusals, its bounded log, and its going away mid-stage; with
// two adapters, a flow on the chosen one that loses its adapter is retried
// on that one only.

#include "tests/common/TestSupport.h"
#include "tests/upgrade/CanBootBench.h"
#include "upgrade/can/HiddenPcanBlUpgradeService.h"
#include "upgrade/can/HiddenPcanBlWorker.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QtTest>

namespace {

constexpr int kFlowBoundMs = 180000;
constexpr int kWaitMs = 5000;
const QString kRoriImage = QStringLiteral(":/firmware/AHRS_BL_300043#CRC3880904531.firmware");

// A stage's image of these bytes, named name, as the service hands it over:
// the bytes read at the check, the file (written with them) beside.
CanFirmwareImage imageOf(const QString &path, const QString &name, const QByteArray &bytes, quint32 crc)
{
    return {QStringLiteral("RECOVERY"), path, name, crc, bytes.size(), bytes};
}

QStringList logMessages(const QString &log)
{
    QStringList messages;
    for (const QString &line : log.split(QLatin1Char('\n')))
        messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return messages;
}

} // namespace

class TestHiddenPcanBl : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void embeddedImagesCarryTheirCrc();
    void repairAndRestoreEndToEnd();
    void stageFailures_data();
    void stageFailures();
    void lateSyncAnswersNeverPassForTheErase_data();
    void lateSyncAnswersNeverPassForTheErase();
    void answersReadAfterTheWaitsTime();
    void aGoneAdapterEndsTheWaitForTheIndicator();
    void anImageThatCannotBeSentIsRefusedBeforeTheFirstFrame_data();
    void anImageThatCannotBeSentIsRefusedBeforeTheFirstFrame();
    void theShippingFileAsCheckedIsRestored_data();
    void theShippingFileAsCheckedIsRestored();
    void stopInEachStage_data();
    void stopInEachStage();
    void refusalsKeepWhatTheEarlierStepsChanged_data();
    void refusalsKeepWhatTheEarlierStepsChanged();
    void shippingFileNames_data();
    void shippingFileNames();
    void listeningLogKeeps400Lines();
    void aPulledAdapterEndsTheListening();
    void serviceGoingAwayWaitsForTheStage();
    void aRetryRunsOnTheChosenChannelOnly_data();
    void aRetryRunsOnTheChosenChannelOnly();

private:
    int addNode(const QString &options = QString());
    HiddenPcanBlWorkerConfig config(quint32 mode, const CanFirmwareImage &image) const;
    QString shippingFile(int size);

    std::unique_ptr<CanBootBench> m_bench;
};

void TestHiddenPcanBl::init()
{
    m_bench = std::make_unique<CanBootBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
}

void TestHiddenPcanBl::cleanup()
{
    m_bench.reset();
}

int TestHiddenPcanBl::addNode(const QString &options)
{
    return m_bench->sim().addNode(QStringLiteral("repair-boot bus=can0 bitrate=500K %1").arg(options));
}

QString TestHiddenPcanBl::shippingFile(int size)
{
    return m_bench->writeTaggedFirmware(QStringLiteral("ship"), size);
}

HiddenPcanBlWorkerConfig TestHiddenPcanBl::config(quint32 mode, const CanFirmwareImage &image) const
{
    HiddenPcanBlWorkerConfig config;
    config.libraryPath = m_bench->sim().path();
    config.channel = CanBootBench::kUsb1;
    config.bitRate = 0x001C;
    config.image = image;
    config.mode = mode;
    return config;
}

void TestHiddenPcanBl::embeddedImagesCarryTheirCrc()
{
    // The stand-in images: the CRC-32 (from 0) over each file is the number in its name.
    for (const HiddenPcanBlProduct &product : HiddenPcanBlUpgradeService::productTable()) {
        CanFirmwareImage image;
        QString error;
        QVERIFY2(HiddenPcanBlUpgradeService::checkEmbeddedFirmware(product.key, product.resourcePath, &image, &error),
                 qPrintable(error));
        QFile file(product.resourcePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        QCOMPARE(CanBootBench::crc32(0, stored), image.expectedCrc);
        QCOMPARE(image.bytes, stored); // what the stage sends, read at the check
        QCOMPARE(image.label, product.key);
    }
    HiddenPcanBlUpgradeService service;
    QCOMPARE(service.productOptions(), (QStringList{QStringLiteral("RORI"), QStringLiteral("R540")}));
    QCOMPARE(service.firmwareName(), QStringLiteral("AHRS_BL_300043#CRC3880904531.firmware"));
    QSignalSpy nameChanged(&service, &HiddenPcanBlUpgradeService::firmwareNameChanged);
    service.setSelectedProduct(QStringLiteral(" r540 "));
    QCOMPARE(service.selectedProduct(), QStringLiteral("R540"));
    QCOMPARE(service.firmwareName(), QStringLiteral("R540_BL_500043#CRC4066692488.firmware"));
    service.setSelectedProduct(QStringLiteral("AHRS")); // not a key of the table: ignored
    QCOMPARE(service.selectedProduct(), QStringLiteral("R540"));
    QCOMPARE(nameChanged.count(), 1);

    CanFirmwareImage image;
    QString error;
    QVERIFY(!HiddenPcanBlUpgradeService::checkEmbeddedFirmware(QStringLiteral("X"), QString(), &image, &error));
    QCOMPARE(error, QStringLiteral("固件资源路径为空"));
    QVERIFY(!HiddenPcanBlUpgradeService::checkEmbeddedFirmware(QStringLiteral("X"), QStringLiteral(":/firmware/none#CRC1.firmware"), &image, &error));
    QCOMPARE(error, QStringLiteral("无法打开内嵌固件：:/firmware/none#CRC1.firmware"));
    const QString untagged = m_bench->writeFile(QStringLiteral("bl.firmware"), "x");
    QVERIFY(!HiddenPcanBlUpgradeService::checkEmbeddedFirmware(QStringLiteral("X"), untagged, &image, &error));
    QCOMPARE(error, QStringLiteral("文件名不含 #CRC 字段：bl.firmware"));
    const QString tooBig = m_bench->writeFile(QStringLiteral("bl#CRC99999999999.firmware"), "x");
    QVERIFY(!HiddenPcanBlUpgradeService::checkEmbeddedFirmware(QStringLiteral("X"), tooBig, &image, &error));
    QCOMPARE(error, QStringLiteral("CRC 值无效：99999999999"));
}

void TestHiddenPcanBl::repairAndRestoreEndToEnd()
{
    // The boot-loader broadcasts at 1000K: the repair finds it on the second rate.
    const int node = addNode(QStringLiteral("boot_rate=1000000"));
    QVERIFY(node > 0);
    const QString shipping = shippingFile(300);
    HiddenPcanBlUpgradeService service;
    QList<int> progress;
    connect(&service, &ServiceState::progressChanged, &service, [&] { progress << service.progress(); });
    QVERIFY(service.startUpgrade(shipping, QStringLiteral("rori"), QStringLiteral("usb1"), QStringLiteral("500K"),
                                 QStringLiteral("0x7FF"), QStringLiteral("0x7E0")));
    QVERIFY(service.running());
    QVERIFY(!service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QCOMPARE(service.statusText(), QStringLiteral("升级进行中，暂不支持连接监听"));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kFlowBoundMs);
    QVERIFY2(service.statusText() == QStringLiteral("隐藏恢复流程已完成"), qPrintable(service.logText()));
    QCOMPARE(service.progress(), 100);
    QVERIFY(progress.contains(50));
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    // Stage 1 moves the progress within 0..50, stage 2 within 50..100.
    const int handOver = int(progress.indexOf(50));
    QVERIFY(handOver > 0 && progress.at(handOver - 1) < 50 && progress.at(handOver + 1) > 50);

    const QString stageOne = HiddenPcanBlUpgradeService::stageOneLabel() + QStringLiteral("：");
    const QString stageTwo = HiddenPcanBlUpgradeService::stageTwoLabel() + QStringLiteral("：");
    const QString shippingName = QFileInfo(shipping).fileName();
    QVERIFY2(TestSupport::containsInOrder(
                 logMessages(service.logText()),
                 {QStringLiteral("用户出货版本：%1").arg(shippingName),
                  QStringLiteral("BL 固件版本：AHRS_BL_300043#CRC3880904531.firmware"),
                  QStringLiteral("CAN TX=0x64  RX=0xc8"),
                  stageOne + QStringLiteral("AHRS_BL_300043#CRC3880904531.firmware"),
                  stageOne + QStringLiteral("探测 BL 广播，尝试波特率 500K"),
                  stageOne + QStringLiteral("探测 BL 广播，尝试波特率 1000K"),
                  stageOne + QStringLiteral("检测到 BL 广播, 波特率 1000K"), stageOne + QStringLiteral("固件上传完成"),
                  QStringLiteral("第一阶段：修复 BL完成，开始第二阶段：恢复出货版本 %1").arg(shippingName),
                  stageTwo + QStringLiteral("发送恢复触发帧（第 1/3 次）"),
                  stageTwo + QStringLiteral("检测到 BL 广播, 波特率 1000K"), stageTwo + QStringLiteral("出货固件恢复完成"),
                  QStringLiteral("隐藏恢复流程已完成")}),
             qPrintable(service.logText()));
    // The node holds what each stage wrote, as stored, and runs its application again.
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("images")),
             QStringLiteral("2048:0xE751E753,300:0x%1")
                 .arg(QString::number(CanBootBench::crc32(0, CanBootBench::pattern(300)), 16).toUpper()));
    QVERIFY(QStringList({QStringLiteral("app"), QStringLiteral("restarting:app")})
                .contains(m_bench->sim().nodeQuery(node, QStringLiteral("mode"))));
    // Every frame went out on 0x64, padded to 8 bytes, whole messages only.
    const SentBootMessages sent =
        readSentBootMessages(m_bench->sim().transmitted(CanBootBench::kUsb1), 0x64, true);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));
    // A packet sent again on a busy machine (its answer came after 100 ms) counts once here.
    const QString summary = withoutResends(sent.summary());
    QVERIFY2(summary.startsWith(QStringLiteral("enter*20 match*20 sync erase program@0:64 program@40:64")),
             qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral("program@7c0:64 crc*5 reboot*100 trigger match*20 sync erase "
                                             "program@0:64")),
             qPrintable(summary));
    QVERIFY2(summary.endsWith(QStringLiteral("program@100:44 crc*5 reboot*100")), qPrintable(summary));
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
    QCOMPARE(service.channelOptions().contains(QStringLiteral("USB1")), true);
}

void TestHiddenPcanBl::stageFailures_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("command");
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<int>("crc"); // -1: the image's own
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("no boot-loader broadcast")
        << "app" << "no_announce 1" << 0u << -1
        << QStringList{"探测 BL 广播，尝试波特率 500K", "探测 BL 广播，尝试波特率 1000K", "探测 BL 广播，尝试波特率 250K",
                       "升级失败：未检测到 BL 广播"};
    QTest::newRow("sync unanswered")
        << "app" << "silent 1" << 0u << -1
        << QStringList{"同步失败（1/5）", "同步失败（5/5）", "升级失败：同步未成功"};
    // Replies of fewer than 8 payload bytes carry no result: not read from stale bytes.
    QTest::newRow("short replies are ignored")
        << "app" << "short_replies 1" << 0u << -1 << QStringList{"同步失败（5/5）", "升级失败：同步未成功"};
    QTest::newRow("no running indicator")
        << "indicator" << "no_indicator 1" << 1u << -1
        << QStringList{"切换到 500K，等待 BL 运行指示帧 (0x55*8)", "升级失败：15 秒内未收到 BL 运行指示帧"};
    QTest::newRow("restore not confirmed")
        << "indicator" << "no_confirm 1" << 1u << -1
        << QStringList{"发送恢复触发帧（第 1/3 次）", "发送恢复触发帧（第 3/3 次）", "升级失败：未收到恢复确认帧"};
    // A CRC of 0 in the name and no CRC reply: the check needs a reply to have come.
    QTest::newRow("CRC unanswered")
        << "indicator" << "crc_silent 1" << 1u << 0
        << QStringList{"校验失败（重试 1/3）", "校验失败（重试 3/3）", "出货固件恢复失败"};
    QTest::newRow("erase refused")
        << "boot" << "erase_result 17" << 0u << -1
        << QStringList{"擦除失败（重试 1/3）", "擦除失败（重试 3/3）", "固件上传失败"};
}

void TestHiddenPcanBl::stageFailures()
{
    QFETCH(QString, start);
    QFETCH(QString, command);
    QFETCH(quint32, mode);
    QFETCH(int, crc);
    QFETCH(QStringList, lines);
    const int node = addNode(QStringLiteral("start=%1").arg(start));
    QVERIFY(node > 0);
    QVERIFY(m_bench->sim().nodeCommand(node, command));
    const QByteArray data = CanBootBench::pattern(128);
    CanFirmwareImage image = imageOf(m_bench->writeFile(QStringLiteral("ship.firmware"), data),
                                     QStringLiteral("ship.firmware"), data, CanBootBench::crc32(0, data));
    if (crc >= 0)
        image.expectedCrc = quint32(crc);

    HiddenPcanBlWorker worker(config(mode, image));
    const BootRun run = runBootWorker(worker, kFlowBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QVERIFY2(run.inOrder(lines), qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), lines.last());
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
    if (command == QLatin1String("erase_result 17")) {
        // Four erase commands in each of the three attempts, nothing between them.
        const SentBootMessages sent =
            readSentBootMessages(m_bench->sim().transmitted(CanBootBench::kUsb1), 0x64, true);
        QVERIFY2(sent.summary().endsWith(QStringLiteral(" erase*12")), qPrintable(sent.summary()));
    }
}

void TestHiddenPcanBl::lateSyncAnswersNeverPassForTheErase_data()
{
    // The boot-loader answers each GetSync 25 ms late: the round's wait ends
    // on the first answer, the two others come after it and look exactly
    // like the erase's success. The erase takes 2500 ms, past the pause
    // after the erase command: only its own answer decides it.
    QTest::addColumn<int>("eraseResult");
    QTest::newRow("erase refused") << 17;
    QTest::newRow("erase done") << 16;
}

void TestHiddenPcanBl::lateSyncAnswersNeverPassForTheErase()
{
    QFETCH(int, eraseResult);
    const int node = addNode(QStringLiteral("start=boot erase_ms=2500"));
    QVERIFY(node > 0);
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("sync_delay 25")));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("erase_result %1").arg(eraseResult)));
    const QByteArray data = CanBootBench::pattern(128);
    const CanFirmwareImage image = imageOf(m_bench->writeFile(QStringLiteral("ship.firmware"), data),
                                           QStringLiteral("ship.firmware"), data, CanBootBench::crc32(0, data));
    HiddenPcanBlWorker worker(config(0, image));
    const BootRun run = runBootWorker(worker, kFlowBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    const SentBootMessages sent = readSentBootMessages(m_bench->sim().transmitted(CanBootBench::kUsb1), 0x64, true);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));
    if (eraseResult == 16) {
        QVERIFY2(run.success, qPrintable(run.dump()));
        QCOMPARE(run.statuses.last(), QStringLiteral("固件上传完成"));
        QVERIFY2(sent.summary().contains(QStringLiteral(" erase program@0:64 program@40:64 crc*5")),
                 qPrintable(sent.summary()));
    } else {
        // Four erase commands in each of the three attempts, each refused;
        // nothing programmed.
        QVERIFY2(!run.success, qPrintable(run.dump()));
        QVERIFY2(run.inOrder({QStringLiteral("擦除失败（重试 1/3）"), QStringLiteral("擦除失败（重试 3/3）"),
                              QStringLiteral("固件上传失败")}),
                 qPrintable(run.dump()));
        QCOMPARE(run.statuses.last(), QStringLiteral("固件上传失败"));
        QVERIFY2(sent.summary().endsWith(QStringLiteral(" erase*12")), qPrintable(sent.summary()));
        QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("packets")), QStringLiteral("0"));
    }
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestHiddenPcanBl::aGoneAdapterEndsTheWaitForTheIndicator()
{
    // Every read fails as on an adapter pulled out: the wait for the running
    // indicator ends at its first failed read, not after its 15 s.
    constexpr qint64 kIndicatorWaitMs = 15000;
    const int node = addNode(QStringLiteral("start=indicator"));
    QVERIFY(node > 0);
    QVERIFY(m_bench->sim().configure(QStringLiteral("status CAN_Read USB1 0x1400 -1")));
    const QByteArray data = CanBootBench::pattern(128);
    const CanFirmwareImage image = imageOf(m_bench->writeFile(QStringLiteral("ship.firmware"), data),
                                           QStringLiteral("ship.firmware"), data, CanBootBench::crc32(0, data));
    HiddenPcanBlWorker worker(config(1, image));
    const BootRun run = runBootWorker(worker, kFlowBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QVERIFY(!run.success);
    QCOMPARE(run.statuses.last(), QStringLiteral("升级失败：15 秒内未收到 BL 运行指示帧"));
    QVERIFY2(run.elapsedMs < kIndicatorWaitMs, qPrintable(QStringLiteral("the run took %1 ms").arg(run.elapsedMs)));
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestHiddenPcanBl::anImageThatCannotBeSentIsRefusedBeforeTheFirstFrame_data()
{
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<QString>("start"); // where the node is
    QTest::addColumn<qint64>("size");   // of the image the stage holds
    QTest::addColumn<QString>("line");

    const qint64 grown = kLargestCrcTaggedFirmwareSize + 1;
    const QString tooLarge =
        QStringLiteral("出货固件文件过大（%1 字节），最多 %2 字节").arg(grown).arg(kLargestCrcTaggedFirmwareSize);
    QTest::newRow("repair, image past the largest") << 0u << "app" << grown << tooLarge;
    QTest::newRow("repair, image of no bytes") << 0u << "app" << qint64(0) << QStringLiteral("固件数据为空");
    QTest::newRow("restore, image past the largest") << 1u << "indicator" << grown << tooLarge;
    QTest::newRow("restore, image of no bytes") << 1u << "indicator" << qint64(0) << QStringLiteral("固件数据为空");
}

void TestHiddenPcanBl::anImageThatCannotBeSentIsRefusedBeforeTheFirstFrame()
{
    // A stage handed an image the stage's own check refuses (the service
    // runs the same check before the first stage): the stage ends before its
    // first frame, so the node is neither told to enter its boot-loader nor
    // put into its restore mode, and nothing is erased.
    QFETCH(quint32, mode);
    QFETCH(QString, start);
    QFETCH(qint64, size);
    QFETCH(QString, line);
    const int node = addNode(QStringLiteral("start=%1").arg(start));
    QVERIFY(node > 0);
    const QString name = QStringLiteral("ship#CRC1.firmware");
    const QByteArray bytes(int(size), '\x5A');
    HiddenPcanBlWorker worker(config(mode, imageOf(m_bench->writeFile(name, bytes), name, bytes, 1)));
    QString refusal;
    QVERIFY(!HiddenPcanBlWorker::checkConfig(config(mode, imageOf(QString(), name, bytes, 1)), &refusal));
    QCOMPARE(refusal, line);
    const BootRun run = runBootWorker(worker, kFlowBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QVERIFY2(run.statuses == QStringList{line}, qPrintable(run.dump()));
    // Not one frame on the bus; the node is where it was and holds nothing new.
    QCOMPARE(m_bench->sim().transmitted(CanBootBench::kUsb1).size(), 0);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("mode")), start);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("images")), QString());
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestHiddenPcanBl::theShippingFileAsCheckedIsRestored_data()
{
    QTest::addColumn<QString>("change"); // what becomes of the file while stage 1 programs
    QTest::newRow("removed") << "removed";
    QTest::newRow("emptied") << "emptied";
}

void TestHiddenPcanBl::theShippingFileAsCheckedIsRestored()
{
    // The shipping file is checked, and read, before stage 1; while stage 1
    // rewrites the node's boot-loader the file goes (a removable drive
    // pulled) or is emptied (a network share): stage 2 restores the bytes
    // read at the check, and the node ends with its shipping firmware, not
    // in its repaired boot-loader.
    QFETCH(QString, change);
    const int node = addNode();
    QVERIFY(node > 0);
    const QString shipping = shippingFile(300);
    HiddenPcanBlUpgradeService service;
    const QString stageOneProgramming =
        HiddenPcanBlUpgradeService::stageOneLabel() + QStringLiteral("：开始擦除/编程/校验/重启");
    bool changed = false;
    connect(&service, &ServiceState::statusTextChanged, &service, [&] {
        if (changed || service.statusText() != stageOneProgramming)
            return;
        QFile file(shipping);
        changed = change == QLatin1String("removed") ? file.remove() : file.resize(0);
    });
    QVERIFY(service.startUpgrade(shipping, QStringLiteral("RORI"), QStringLiteral("USB1"), QStringLiteral("500K"),
                                 QString(), QString()));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kFlowBoundMs);
    QVERIFY2(changed, qPrintable(service.logText()));
    QCOMPARE(QFileInfo(shipping).exists() ? QFileInfo(shipping).size() : qint64(-1),
             change == QLatin1String("removed") ? qint64(-1) : qint64(0));
    QVERIFY2(service.statusText() == QStringLiteral("隐藏恢复流程已完成"), qPrintable(service.logText()));
    const QStringList log = logMessages(service.logText());
    QVERIFY2(log.contains(HiddenPcanBlUpgradeService::stageTwoLabel() + QStringLiteral("：出货固件恢复完成")),
             qPrintable(log.join('\n')));
    // The node holds the repaired boot-loader and, over it, the shipping
    // firmware as it was checked.
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("images")),
             QStringLiteral("2048:0xE751E753,300:0x%1")
                 .arg(QString::number(CanBootBench::crc32(0, CanBootBench::pattern(300)), 16).toUpper()));
}

void TestHiddenPcanBl::answersReadAfterTheWaitsTime()
{
    // Through the sync, every read comes back 300 ms late, longer than the
    // wait for the sync's answer: as on a busy machine, the thread was held
    // up while the answer came in time. It is taken all the same, in the
    // first round, with the answers to the round's other sync commands.
    const int node = addNode(QStringLiteral("start=boot"));
    QVERIFY(node > 0);
    const QByteArray data = CanBootBench::pattern(128);
    const CanFirmwareImage image = imageOf(m_bench->writeFile(QStringLiteral("ship.firmware"), data),
                                           QStringLiteral("ship.firmware"), data, CanBootBench::crc32(0, data));
    HiddenPcanBlWorker worker(config(HiddenPcanBlWorker::Repair, image));
    bool held = false;
    const BootRun run = runBootWorker(worker, kFlowBoundMs, [&](const QString &status) {
        if (status == QStringLiteral("同步握手中"))
            held = m_bench->sim().configure(QStringLiteral("late CAN_Read USB1 300 -1"));
        else if (status == QStringLiteral("开始擦除/编程/校验/重启"))
            QVERIFY(m_bench->sim().configure(QStringLiteral("unstatus")));
    });
    QVERIFY(held);
    QVERIFY(!m_bench->sim().callsStartingWith(QStringLiteral("CAN_Read 0x51 returns late by 300 ms")).isEmpty());
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.statuses.filter(QStringLiteral("同步失败")).isEmpty(), qPrintable(run.dump()));
    const SentBootMessages sent = readSentBootMessages(m_bench->sim().transmitted(CanBootBench::kUsb1), 0x64, true);
    // One round of three sync commands; a packet sent again on a busy machine counts once.
    QVERIFY2(sent.summary().contains(QStringLiteral(" match*20 sync*3 erase ")), qPrintable(sent.summary()));
    QCOMPARE(withoutResends(sent.summary()),
             QStringLiteral("enter*20 match*20 sync erase program@0:64 program@40:64 crc*5 reboot*100"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("images")),
             QStringLiteral("128:0x%1").arg(QString::number(image.expectedCrc, 16).toUpper()));
}

void TestHiddenPcanBl::stopInEachStage_data()
{
    QTest::addColumn<QString>("stopAt");
    QTest::addColumn<QString>("images"); // what the node took before the stop

    QTest::newRow("stage 1 while programming")
        << HiddenPcanBlUpgradeService::stageOneLabel() + QStringLiteral("：开始擦除/编程/校验/重启") << QString();
    QTest::newRow("stage 2 while programming")
        << HiddenPcanBlUpgradeService::stageTwoLabel() + QStringLiteral("：开始擦除/编程/校验/重启")
        << QStringLiteral("2048:0xE751E753");
}

void TestHiddenPcanBl::stopInEachStage()
{
    QFETCH(QString, stopAt);
    QFETCH(QString, images);
    const int node = addNode();
    QVERIFY(node > 0);
    HiddenPcanBlUpgradeService service;
    // The first progress after the stage's erase comes from programming: stop there.
    bool armed = false;
    connect(&service, &ServiceState::statusTextChanged, &service, [&] { armed = armed || service.statusText() == stopAt; });
    connect(&service, &ServiceState::progressChanged, &service, [&] {
        if (armed) {
            armed = false;
            service.stopUpgrade();
        }
    });
    QVERIFY(service.startUpgrade(shippingFile(4096), QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                 QString(), QString()));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kFlowBoundMs);
    QVERIFY2(service.statusText() == QStringLiteral("隐藏恢复流程已取消"), qPrintable(service.logText()));
    const QStringList log = logMessages(service.logText());
    const QString stage = stopAt.left(stopAt.indexOf(QStringLiteral("：开始")));
    QVERIFY2(log.contains(stage + QStringLiteral("：编程失败（重试 1/3）")), qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QStringLiteral("隐藏恢复流程已取消"));
    // A stop while programming fails the stage; nothing is checked or restarted after it.
    QCOMPARE(log.filter(QStringLiteral("校验失败")).size(), 0);
    QCOMPARE(log.filter(QStringLiteral("固件上传完成")).size(), images.isEmpty() ? 0 : 1);
    QCOMPARE(log.filter(QStringLiteral("出货固件恢复完成")).size(), 0);
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("images")), images);
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestHiddenPcanBl::refusalsKeepWhatTheEarlierStepsChanged_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<qint64>("shippingSize"); // -1: no shipping file
    QTest::addColumn<QString>("status");

    QTest::newRow("unknown channel") << "RORI" << "USB9" << "500K" << qint64(64) << "当前选择的 PCAN 通道无效";
    QTest::newRow("unknown bit rate") << "RORI" << "USB1" << "33K" << qint64(64) << "PCAN 波特率无效";
    QTest::newRow("no shipping file") << "RORI" << "USB1" << "500K" << qint64(-1) << "请选择用于最终恢复的出货固件";
    // The table's keys are RORI and R540: another spelling is not a product.
    QTest::newRow("key of another spelling") << "ahrs" << "USB1" << "500K" << qint64(64) << "未找到选中的 BL 固件版本";
    // The stage would read all of it, erase the node and program it for days.
    const qint64 huge = 5LL << 30; // 5 GiB
    QTest::newRow("shipping file of 5 GiB")
        << "RORI" << "USB1" << "500K" << huge
        << QStringLiteral("出货固件文件过大（%1 字节），最多 %2 字节").arg(huge).arg(kLargestCrcTaggedFirmwareSize);
    // Nothing to restore: refused before the first stage rewrites the node's
    // boot-loader, not by the second stage once it has.
    QTest::newRow("empty shipping file") << "RORI" << "USB1" << "500K" << qint64(0) << "固件数据为空";
}

void TestHiddenPcanBl::refusalsKeepWhatTheEarlierStepsChanged()
{
    QFETCH(QString, product);
    QFETCH(QString, channel);
    QFETCH(QString, baud);
    QFETCH(qint64, shippingSize);
    QFETCH(QString, status);
    QString shipping;
    if (shippingSize > 64) {
        shipping = m_bench->writeSparseFile(QStringLiteral("ship#CRC1.firmware"), shippingSize);
        QVERIFY(!shipping.isEmpty());
    } else if (shippingSize >= 0) {
        shipping = shippingFile(int(shippingSize));
    }
    HiddenPcanBlUpgradeService service;
    QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QVERIFY(service.connected());
    QCOMPARE(service.connectionText(), QStringLiteral("已连接"));
    QSignalSpy running(&service, &ServiceState::runningChanged);
    QVERIFY(!service.startUpgrade(shipping, product, channel, baud,
                                  QStringLiteral("0x7FF"), QStringLiteral("0x7E0")));
    QCOMPARE(service.statusText(), status);
    QCOMPARE(running.count(), 0);
    // The listening connection was closed on the way and stays closed.
    QVERIFY(!service.connected());
    QCOMPARE(service.connectionText(), QStringLiteral("未连接"));
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
    QVERIFY(m_bench->sim().transmitted(CanBootBench::kUsb1).isEmpty()); // nothing was sent
    // Without a connection, disconnecting changes nothing.
    QSignalSpy statusChanged(&service, &ServiceState::statusTextChanged);
    service.disconnectDevice();
    QCOMPARE(statusChanged.count(), 0);
    service.stopUpgrade();
    QCOMPARE(service.statusText(), status);
}

void TestHiddenPcanBl::shippingFileNames_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint32>("crc");
    QTest::addColumn<QString>("error");

    const qint64 small = 32;
    const qint64 largest = kLargestCrcTaggedFirmwareSize;
    QTest::newRow("decimal CRC") << "fw#CRC4660.firmware" << small << true << 4660u << QString();
    QTest::newRow("any case") << "FW#crc7.FIRMWARE" << small << true << 7u << QString();
    QTest::newRow("no tag") << "fw.firmware" << small << false << 0u
                            << "出货固件文件名必须包含 #CRC<值>，例如 xxx#CRC12345678.firmware";
    QTest::newRow("beyond 32 bits") << "fw#CRC4294967296.firmware" << small << false << 0u << "出货固件 CRC 无效";
    QTest::newRow("the largest") << "fw#CRC5.firmware" << largest << true << 5u << QString();
    QTest::newRow("one byte") << "fw#CRC5.firmware" << qint64(1) << true << 5u << QString();
    QTest::newRow("empty") << "fw#CRC5.firmware" << qint64(0) << false << 0u << "固件数据为空";
    QTest::newRow("one byte too many") << "fw#CRC5.firmware" << largest + 1 << false << 0u
                                       << QStringLiteral("出货固件文件过大（%1 字节），最多 %2 字节").arg(largest + 1).arg(largest);
}

void TestHiddenPcanBl::shippingFileNames()
{
    QFETCH(QString, fileName);
    QFETCH(qint64, size);
    QFETCH(bool, accepted);
    QFETCH(quint32, crc);
    QFETCH(QString, error);
    const QString path = m_bench->writeSparseFile(fileName, size);
    QVERIFY(!path.isEmpty());
    CanFirmwareImage image;
    QString message;
    QCOMPARE(HiddenPcanBlUpgradeService::prepareRecoveryFirmware(path, &image, &message), accepted);
    if (accepted) {
        QCOMPARE(image.expectedCrc, crc);
        QCOMPARE(image.label, QStringLiteral("RECOVERY"));
        QCOMPARE(image.size, size);
        QCOMPARE(image.path, QFileInfo(path).absoluteFilePath());
    } else {
        QCOMPARE(message, error);
    }
    QVERIFY(!HiddenPcanBlUpgradeService::prepareRecoveryFirmware(m_bench->filePath(QStringLiteral("gone#CRC1.firmware")),
                                                                 &image, &message));
    QCOMPARE(message, QStringLiteral("未找到出货固件文件：%1").arg(m_bench->filePath(QStringLiteral("gone#CRC1.firmware"))));
}

void TestHiddenPcanBl::listeningLogKeeps400Lines()
{
    HiddenPcanBlUpgradeService service;
    QVERIFY(service.connectDevice(QStringLiteral("usb1"), QStringLiteral("500k")));
    QCOMPARE(service.statusText(), QStringLiteral("USB1 已连接，正在接收 CAN 数据"));
    for (int i = 0; i < 450; ++i)
        QVERIFY(m_bench->sim().busFrame(QStringLiteral("can0"), 500000, 0, 0x123, 0x00, QByteArray::number(i)) >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(service.logText().endsWith(QStringLiteral("DATA=34 34 39")) ||
                                 service.logText().contains(QStringLiteral("DATA=34 34 39 ")),
                             kWaitMs);
    const QStringList lines = service.logText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 400);
    QVERIFY(lines.first().contains(QStringLiteral("RX ID=0x123 LEN=2 DATA=35 30"))); // frame 50: the first 50 dropped
    service.disconnectDevice();
    QCOMPARE(service.statusText(), QStringLiteral("PCAN 已断开"));
    service.clearLog();
    QVERIFY(service.logText().isEmpty());
}

void TestHiddenPcanBl::aPulledAdapterEndsTheListening()
{
    // The adapter pulled out while the service listens: the connection ends
    // at the first read that finds it gone, says so once with the adapter's
    // text, and closes the channel; once the adapter is back, connecting
    // scans the channels again and listens anew.
    HiddenPcanBlUpgradeService service;
    QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QVERIFY(m_bench->sim().configure(QStringLiteral("unplug USB1")));
    QTRY_VERIFY_WITH_TIMEOUT(!service.connected(), kWaitMs);
    const QString gone = QStringLiteral("PCAN 接收失败：Channel hardware is not present");
    QCOMPARE(service.statusText(), gone);
    QCOMPARE(service.connectionText(), QStringLiteral("未连接"));
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
    // No read of the dead channel after the first: its failures are not
    // counted on and on (the stand-in logs every refused read).
    const int reads = int(m_bench->sim().callsStartingWith(QStringLiteral("CAN_Read 0x51")).size());
    QTest::qWait(200);
    QCOMPARE(int(m_bench->sim().callsStartingWith(QStringLiteral("CAN_Read 0x51")).size()), reads);
    QCOMPARE(logMessages(service.logText()).filter(gone).size(), 1);

    QVERIFY(m_bench->sim().configure(QStringLiteral("replug USB1")));
    QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QVERIFY(service.connected());
    QCOMPARE(service.statusText(), QStringLiteral("USB1 已连接，正在接收 CAN 数据"));
    QVERIFY(m_bench->sim().busFrame(QStringLiteral("can0"), 500000, 0, 0x123, 0x00, QByteArrayLiteral("ok")) >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(service.logText().contains(QStringLiteral("RX ID=0x123 LEN=2 DATA=6F 6B")), kWaitMs);
    QCOMPARE(service.statusText(), QStringLiteral("USB1 已连接，正在接收 CAN 数据"));
}

void TestHiddenPcanBl::serviceGoingAwayWaitsForTheStage()
{
    QVERIFY(addNode() > 0);
    auto service = std::make_unique<HiddenPcanBlUpgradeService>();
    QVERIFY(service->startUpgrade(shippingFile(256), QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                  QString(), QString()));
    bool synchronising = false;
    connect(service.get(), &ServiceState::statusTextChanged, service.get(),
            [&] { synchronising = synchronising || service->statusText().contains(QStringLiteral("同步握手中")); });
    QTRY_VERIFY_WITH_TIMEOUT(synchronising, kFlowBoundMs);
    QPointer<QThread> thread = service->findChild<QThread *>();
    QVERIFY(thread);
    QElapsedTimer clock;
    clock.start();
    service.reset(); // the stage sees the stop and its thread ends before the service is gone
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(!m_bench->sim().isInitialized(CanBootBench::kUsb1));
}

void TestHiddenPcanBl::aRetryRunsOnTheChosenChannelOnly_data()
{
    // The adapters pulled during the flow on USB2 (and put back together).
    QTest::addColumn<QStringList>("pulled");
    QTest::newRow("both pulled") << QStringList{QStringLiteral("USB1"), QStringLiteral("USB2")};
    QTest::newRow("the chosen one pulled") << QStringList{QStringLiteral("USB2")};
}

void TestHiddenPcanBl::aRetryRunsOnTheChosenChannelOnly()
{
    // Driven as a page would drive it: the channel chosen on the service,
    // the actions passing the service's chosen channel.
    QFETCH(QStringList, pulled);
    constexpr quint16 kUsb2 = CanBootBench::kUsb1 + 1;
    PcanSimControl &sim = m_bench->sim();
    QVERIFY(sim.configure(QStringLiteral("clear; channel USB1 bus=can0; channel USB2 bus=can1")));
    // Boot-loaders at 1000K: the first stage probes 500K for a while before
    // it finds one, time to pull the adapter before anything is written.
    const int nodeOnUsb1 = addNode(QStringLiteral("boot_rate=1000000"));
    const int nodeOnUsb2 = sim.addNode(QStringLiteral("repair-boot bus=can1 bitrate=500K boot_rate=1000000"));
    QVERIFY(nodeOnUsb1 > 0 && nodeOnUsb2 > 0);
    ChannelOpenWatch usb1Watch(sim, CanBootBench::kUsb1);
    const QString shipping = shippingFile(300);
    HiddenPcanBlUpgradeService service;
    const auto start = [&] {
        return service.startUpgrade(shipping, QString(), service.chosenChannel(), QStringLiteral("500K"), QString(),
                                    QString());
    };
    service.refreshDevices();
    QCOMPARE(service.channelOptions(), QStringList({QStringLiteral("USB1"), QStringLiteral("USB2")}));
    service.setChosenChannel(QStringLiteral("usb2"));
    QCOMPARE(service.chosenChannel(), QStringLiteral("usb2"));
    QCOMPARE(service.chosenChannelIndex(), 1);

    // The first stage loses its adapter while it looks for the boot-loader.
    QVERIFY(start());
    QTRY_VERIFY_WITH_TIMEOUT(service.logText().contains(QStringLiteral("探测 BL 广播，尝试波特率 500K")), kFlowBoundMs);
    for (const QString &adapter : pulled)
        QVERIFY(sim.configure(QStringLiteral("unplug ") + adapter));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kFlowBoundMs);
    QCOMPARE(service.statusText(), HiddenPcanBlUpgradeService::stageOneLabel() + QStringLiteral("失败"));

    // The flow's closing scan lists what is left; the choice stays, not
    // listed, and a start is refused.
    const QStringList left = pulled.contains(QStringLiteral("USB1")) ? QStringList() : QStringList{QStringLiteral("USB1")};
    QCOMPARE(service.channelOptions(), left);
    QCOMPARE(service.chosenChannel(), QStringLiteral("usb2"));
    QCOMPARE(service.chosenChannelIndex(), -1);
    QVERIFY(!start());
    QCOMPARE(service.statusText(), QStringLiteral("当前选择的 PCAN 通道无效"));
    QVERIFY(!service.running());

    // Put back: the first start scans again and repairs the node on USB2.
    for (const QString &adapter : pulled)
        QVERIFY(sim.configure(QStringLiteral("replug ") + adapter));
    const qsizetype usb2Frames = sim.transmitted(kUsb2).size();
    ChannelOpenWatch usb2Watch(sim, kUsb2);
    QVERIFY2(start(), qPrintable(service.statusText()));
    QCOMPARE(service.chosenChannelIndex(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kFlowBoundMs);
    QVERIFY2(service.statusText() == QStringLiteral("隐藏恢复流程已完成"), qPrintable(service.logText()));
    QVERIFY(usb2Watch.seenOpen());
    QVERIFY(sim.transmitted(kUsb2).size() > usb2Frames);
    QVERIFY(sim.nodeQuery(nodeOnUsb2, QStringLiteral("images")).startsWith(QStringLiteral("2048:")));

    // USB1 was never opened and its node never reached.
    QVERIFY(!usb1Watch.seenOpen());
    QVERIFY(sim.transmitted(CanBootBench::kUsb1).isEmpty());
    QCOMPARE(sim.nodeQuery(nodeOnUsb1, QStringLiteral("packets")), QStringLiteral("0"));
    QCOMPARE(sim.busUsage(QStringLiteral("can0")).frames, quint64(0));
}

QTEST_MAIN(TestHiddenPcanBl)
#include "test_hidden_pcan_bl.moc"
