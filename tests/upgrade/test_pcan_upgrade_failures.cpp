// Broadcast CAN upgrades that fail or retry against the stand-in's boot-loader
// node: a node that answers a wrong CRC, one that answers the erase with
// another result once, and a package cut, while it is programmed, to a last
// piece that is not whole words.

#include "tests/common/TestSupport.h"
#include "tests/upgrade/PcanUpgradeBench.h"

#include <QFile>
#include <QtTest>

namespace {

constexpr int kRunBoundMs = 120000;

QString crcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(QString::number(crc, 16).toUpper());
}

} // namespace

class TestPcanUpgradeFailures : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void wrongCrcFailsEveryAttempt();
    void eraseAnsweredWithAnotherResultIsRetried();
    void unalignedLastPieceEndsEveryAttempt();

private:
    std::unique_ptr<PcanUpgradeBench> m_bench;
};

void TestPcanUpgradeFailures::init()
{
    m_bench = std::make_unique<PcanUpgradeBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
}

void TestPcanUpgradeFailures::wrongCrcFailsEveryAttempt()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 2048, &package));
    const int node = m_bench->addNode();
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("wrong_crc 1")));

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY(!run.success && !run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    const QString mismatch = QStringLiteral("CRC 不匹配：期望 %1，设备返回 %2")
                                 .arg(crcText(package.expectedCrc), crcText(package.expectedCrc + 0x1021));
    QCOMPARE(run.count(mismatch), 3);
    QCOMPARE(run.count(QStringLiteral("CRC 校验失败")), 3);
    QCOMPARE(run.count(QStringLiteral("正在擦除目标 Flash")), 3);
    QVERIFY2(run.inOrder({mismatch, QStringLiteral("CRC 校验失败"), QStringLiteral("正在擦除目标 Flash"), mismatch,
                          QStringLiteral("CRC 校验失败"), QStringLiteral("正在擦除目标 Flash"), mismatch,
                          QStringLiteral("CRC 校验失败")}),
             qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("CRC 校验失败"));
    QVERIFY(!run.statuses.contains(QStringLiteral("重试前同步丢失")));
    // Each attempt after the first starts with a synchronisation; no reboot command ever goes out.
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));
    QCOMPARE(sent.summary(), QStringLiteral("enter*100 handshake*100 sync*3 erase program@0:1024 program@400:1024 "
                                            "crc*5 sync*3 erase program@0:1024 program@400:1024 crc*5 sync*3 erase "
                                            "program@0:1024 program@400:1024 crc*5"));
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
}

void TestPcanUpgradeFailures::eraseAnsweredWithAnotherResultIsRetried()
{
    // Result 15 is no success: the wait runs its whole 10 s and the attempt
    // ends; the node answers 16 from then on and the second attempt goes through.
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 2048, &package));
    const int node = m_bench->addNode();
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("erase_result 15")));
    const CanWorkerRun run =
        runCanWorker(m_bench->job(package), kRunBoundMs, [&](PcanUpgradeWorker &, const QString &status) {
            if (status == QStringLiteral("擦除失败，准备重试"))
                m_bench->sim().nodeCommand(node, QStringLiteral("erase_result 16"));
        });
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("正在擦除目标 Flash"), QStringLiteral("擦除失败，准备重试"),
                          QStringLiteral("正在擦除目标 Flash"), QStringLiteral("正在烧录固件"),
                          QStringLiteral("PCAN 升级完成")}),
             qPrintable(run.dump()));
    const qint64 eraseWait = run.statusTimesMs.at(run.indexOf(QStringLiteral("擦除失败，准备重试")))
                             - run.statusTimesMs.at(run.indexOf(QStringLiteral("正在擦除目标 Flash")));
    QVERIFY2(eraseWait >= 11900, qPrintable(QString::number(eraseWait)));
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.summary().contains(QStringLiteral("sync*3 erase sync*3 erase program@0:1024")), qPrintable(sent.summary()));
    QCOMPARE(m_bench->sim().nodeQuery(node, "crc"), crcText(package.expectedCrc));
}

void TestPcanUpgradeFailures::unalignedLastPieceEndsEveryAttempt()
{
    // The package passed its checks (the job's, before the first frame,
    // too); once the programming has begun the file is cut to 1030 bytes, so
    // its image ends in a piece of 6 bytes: each attempt sends the whole
    // first packet and refuses the odd piece.
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 2048, &package));
    QCOMPARE(package.appOffset, qint64(0));
    QVERIFY(m_bench->addNode() > 0);

    bool cut = false;
    const CanWorkerRun run =
        runCanWorker(m_bench->job(package), kRunBoundMs, [&](PcanUpgradeWorker &, const QString &status) {
            if (status == QStringLiteral("正在烧录固件") && !cut)
                cut = QFile(package.absoluteFilePath).resize(1030);
        });
    QVERIFY(cut);
    QVERIFY(!run.success && !run.timedOut);
    QCOMPARE(run.count(QStringLiteral("固件分包大小必须保持 4 字节对齐")), 3);
    QCOMPARE(run.statuses.last(), QStringLiteral("固件分包大小必须保持 4 字节对齐"));
    QVERIFY(!run.statuses.contains(QStringLiteral("正在校验固件 CRC")));
    // Each attempt sent the first whole packet, never the odd piece.
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QCOMPARE(sent.summary().count(QStringLiteral("program@0:1024")), 3);
    QVERIFY(!sent.summary().contains(QStringLiteral("program@400")));
}

QTEST_GUILESS_MAIN(TestPcanUpgradeFailures)
#include "test_pcan_upgrade_failures.moc"
