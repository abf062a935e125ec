// Broadcast CAN upgrades against a boot-loader node that stops answering: a
// node that never answers GetSync, and one that falls silent after its first
// packet. Each waits out its bounds (about 45 and 40 s).

#include "tests/common/TestSupport.h"
#include "tests/upgrade/PcanUpgradeBench.h"

#include <QtTest>

namespace {

constexpr int kRunBoundMs = 150000;

} // namespace

class TestPcanUpgradeSilence : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void silentNodeNeverSynchronises();
    void nodeFallingSilentWhileProgramming();

private:
    std::unique_ptr<PcanUpgradeBench> m_bench;
};

void TestPcanUpgradeSilence::init()
{
    m_bench = std::make_unique<PcanUpgradeBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
}

void TestPcanUpgradeSilence::silentNodeNeverSynchronises()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 2048, &package));
    const int node = m_bench->addNode();
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("silent 1")));

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY(!run.success && !run.timedOut);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.inOrder({QStringLiteral("正在广播 BootLoader 握手字符串"), QStringLiteral("等待 BootLoader 同步"),
                          QStringLiteral("BootLoader 同步失败")}),
             qPrintable(run.dump()));
    // The package was never opened: the run just ends.
    QCOMPARE(run.statuses.last(), QStringLiteral("BootLoader 同步失败"));
    QVERIFY(!run.statuses.contains(QStringLiteral("BootLoader 同步成功")));
    // One synchronisation after the broadcasts, then 50 passes of five
    // enter-and-handshake pairs and a synchronisation each.
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));
    const QString pass = QStringLiteral("enter handshake enter handshake enter handshake enter handshake enter "
                                        "handshake sync*3");
    QString expected = QStringLiteral("enter*100 handshake*100 sync*3");
    for (int i = 0; i < 50; ++i)
        expected += QLatin1Char(' ') + pass;
    QCOMPARE(sent.summary(), expected);
    QVERIFY2(run.elapsedMs >= 9100 + 50 * 600, qPrintable(QString::number(run.elapsedMs)));
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
}

void TestPcanUpgradeSilence::nodeFallingSilentWhileProgramming()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 4096, &package));
    const int node = m_bench->addNode();
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("silent_after 1")));

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY(!run.success && !run.timedOut);
    // Resends 2, 10, 20 .. 100 are told; after the 100th the attempt ends, and
    // the next one finds no boot-loader to synchronise with.
    QStringList resends;
    for (const int k : {2, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100})
        resends << QStringLiteral("重发分包，偏移 1024，第 %1/100 次尝试").arg(k);
    QCOMPARE(run.statuses.filter(QStringLiteral("重发分包")), resends);
    QVERIFY2(run.inOrder({QStringLiteral("正在烧录固件"), resends.last(), QStringLiteral("偏移 1024 的烧录应答超时"),
                          QStringLiteral("重试前同步丢失")}),
             qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("重试前同步丢失"));
    QCOMPARE(run.count(QStringLiteral("正在擦除目标 Flash")), 1);
    const qint64 resending = run.statusTimesMs.at(run.indexOf(QStringLiteral("偏移 1024 的烧录应答超时")))
                             - run.statusTimesMs.at(run.indexOf(QStringLiteral("正在烧录固件")));
    QVERIFY2(resending >= 180 + 100 * 260, qPrintable(QString::number(resending)));
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.summary().endsWith(QStringLiteral("program@0:1024 program@400:1024*101 sync*3")),
             qPrintable(sent.summary()));
}

QTEST_GUILESS_MAIN(TestPcanUpgradeSilence)
#include "test_pcan_upgrade_silence.moc"
