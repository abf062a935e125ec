// The broadcast CAN upgrade against a boot-loader node that answers its
// GetSync commands late. The worker sends GetSync three times and its wait
// ends on the first answer; the answers to the other two come after it, and
// each looks exactly like the erase's success. Only the erase's own answer
// may decide the erase: a node that refuses every erase fails every attempt
// with the erase's own failure, its whole wait run out and nothing
// programmed; a sound node is upgraded.

#include "tests/common/TestSupport.h"
#include "tests/upgrade/PcanUpgradeBench.h"

#include <QtTest>

namespace {

constexpr int kRunBoundMs = 150000;
constexpr qint64 kEraseWaitMs = 2000 + 10000; // the pause after the erase command, then its wait

QString crcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(QString::number(crc, 16).toUpper());
}

} // namespace

class TestPcanUpgradeLateAnswers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void lateSyncAnswersNeverPassForTheErase_data();
    void lateSyncAnswersNeverPassForTheErase();

private:
    std::unique_ptr<PcanUpgradeBench> m_bench;
};

void TestPcanUpgradeLateAnswers::init()
{
    m_bench = std::make_unique<PcanUpgradeBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
}

void TestPcanUpgradeLateAnswers::lateSyncAnswersNeverPassForTheErase_data()
{
    QTest::addColumn<int>("syncDelayMs"); // each GetSync answered this late (the worker waits 600 ms)
    QTest::addColumn<int>("eraseResult"); // what the node answers every erase with
    QTest::newRow("answered 25 ms late, erase refused") << 25 << 17;
    QTest::newRow("answered 300 ms late, erase refused") << 300 << 17;
    QTest::newRow("answered 300 ms late, sound node") << 300 << 16;
}

void TestPcanUpgradeLateAnswers::lateSyncAnswersNeverPassForTheErase()
{
    QFETCH(int, syncDelayMs);
    QFETCH(int, eraseResult);
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 2048, &package));
    const int node = m_bench->addNode();
    QVERIFY(node > 0);
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("sync_delay %1").arg(syncDelayMs)));
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("erase_result %1").arg(eraseResult)));

    const CanWorkerRun run = runCanWorker(m_bench->job(package), kRunBoundMs);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!m_bench->sim().isInitialized(PcanUpgradeBench::kUsb1));
    const SentMessages sent = readSentMessages(m_bench->sim().transmitted(PcanUpgradeBench::kUsb1), 0x64);
    QVERIFY2(sent.problems.isEmpty(), qPrintable(sent.problems.join('\n')));

    if (eraseResult == 16) {
        QVERIFY2(run.success, qPrintable(run.dump()));
        QVERIFY2(run.inOrder({QStringLiteral("BootLoader 同步成功"), QStringLiteral("正在擦除目标 Flash"),
                              QStringLiteral("正在烧录固件"), QStringLiteral("正在校验固件 CRC"),
                              QStringLiteral("PCAN 升级完成")}),
                 qPrintable(run.dump()));
        QCOMPARE(run.count(QStringLiteral("正在擦除目标 Flash")), 1);
        QCOMPARE(sent.summary(), QStringLiteral("enter*100 handshake*100 sync*3 erase program@0:1024 "
                                                "program@400:1024 crc*5 reboot*100"));
        QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")), crcText(package.expectedCrc));
        return;
    }

    // Every attempt ends on the erase's own refusal, after its whole wait:
    // nothing is programmed, no CRC asked, no reboot sent.
    QVERIFY2(!run.success, qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("正在擦除目标 Flash")), 3);
    QCOMPARE(run.count(QStringLiteral("擦除失败，准备重试")), 3);
    QCOMPARE(run.statuses.last(), QStringLiteral("擦除失败，准备重试"));
    QCOMPARE(run.count(QStringLiteral("正在烧录固件")), 0);
    QCOMPARE(run.count(QStringLiteral("PCAN 升级完成")), 0);
    QCOMPARE(run.count(QStringLiteral("重试前同步丢失")), 0);
    for (int from = 0, k = 0; k < 3; ++k) {
        const int erase = int(run.statuses.indexOf(QStringLiteral("正在擦除目标 Flash"), from));
        const int failed = int(run.statuses.indexOf(QStringLiteral("擦除失败，准备重试"), erase));
        QVERIFY2(erase >= 0 && failed > erase, qPrintable(run.dump()));
        const qint64 waitedMs = run.statusTimesMs.at(failed) - run.statusTimesMs.at(erase);
        QVERIFY2(waitedMs >= kEraseWaitMs - 100,
                 qPrintable(QStringLiteral("attempt %1 gave its erase up after %2 ms\n%3")
                                .arg(k + 1)
                                .arg(waitedMs)
                                .arg(run.dump())));
        from = failed + 1;
    }
    QCOMPARE(sent.summary(), QStringLiteral("enter*100 handshake*100 sync*3 erase sync*3 erase sync*3 erase"));
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("packets")), QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(TestPcanUpgradeLateAnswers)
#include "test_pcan_upgrade_late_answers.moc"
