// The nRF52840 upgrade worker meeting each failure of the chip: the simulated
// chip's switches, the status line the worker must show for it, and whether
// a further attempt then carries the run to success.

#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"

#include <QtTest>

namespace {

enum class Fault {
    WrongOffsetAcks,
    OneDroppedAck,
    WrongCrcOnce,
    BootUnansweredOnce,
    CopyFailsOnce,
    AreaTooSmall,
    ZeroSizeFirst,
    DfuWithoutOk,
    VersionSilent,
    EraseUnansweredOnce,
    CopyResultMissingAppAnswers,
    CopyResultMissingAppSilent,
    PortMissing,
};

void apply(Fault fault, NrfChipBoard &chip)
{
    NrfChipSwitches &s = chip.switches;
    switch (fault) {
    case Fault::WrongOffsetAcks: s.wrongOffsetAcks = 30; break;
    case Fault::OneDroppedAck: s.dropProgramAcks = 1; break;
    case Fault::WrongCrcOnce: s.wrongCrcAnswers = 1; break;
    case Fault::BootUnansweredOnce: s.bootUnanswered = 1; break;
    case Fault::CopyFailsOnce: s.copyFailures = 1; break;
    case Fault::AreaTooSmall: chip.settings.appAreaSize = 1000; break;
    case Fault::ZeroSizeFirst: s.zeroSizeFirst = true; break;
    case Fault::DfuWithoutOk: s.dfuNoOk = true; break;
    case Fault::VersionSilent: s.versionSilent = true; break;
    case Fault::EraseUnansweredOnce: s.eraseUnanswered = 1; break;
    case Fault::CopyResultMissingAppAnswers: s.copyResultsMissing = 1; break;
    case Fault::CopyResultMissingAppSilent:
        s.copyResultsMissing = 1;
        s.appSilentAfterBoot = true;
        break;
    case Fault::PortMissing: break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestNrfUpgradeFailures : public QObject
{
    Q_OBJECT
private slots:
    void faults_data();
    void faults();
};

void TestNrfUpgradeFailures::faults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("lines"); // in this order
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("attempts");      // attempts begun

    QTest::newRow("acks naming another offset")
        << Fault::WrongOffsetAcks
        << QStringList{QStringLiteral("偏移 0x0 烧录应答超时"), QStringLiteral("烧录固件失败，准备重试"),
                       QStringLiteral("开始第 2/3 次升级流程"), QStringLiteral("nRF52840 串口升级完成")}
        << true << 2;
    QTest::newRow("one lost ack is resent")
        << Fault::OneDroppedAck << QStringList{QStringLiteral("nRF52840 串口升级完成")} << true << 1;
    QTest::newRow("wrong CRC")
        << Fault::WrongCrcOnce
        << QStringList{QStringLiteral("正在校验CRC"), QStringLiteral("CRC校验失败，准备重试"),
                       QStringLiteral("开始第 2/3 次升级流程"), QStringLiteral("nRF52840 串口升级完成")}
        << true << 2;
    QTest::newRow("boot command unanswered")
        << Fault::BootUnansweredOnce
        << QStringList{QStringLiteral("Ask BootLoader to copy firmware and start APP"),
                       QStringLiteral("发送启动APP命令失败"), QStringLiteral("nRF52840 串口升级完成")}
        << true << 2;
    QTest::newRow("copy fails with 17")
        << Fault::CopyFailsOnce
        << QStringList{QStringLiteral("BootLoader APP copy failed, return code: 0x11"),
                       QStringLiteral("发送启动APP命令失败"), QStringLiteral("Device is already in BootLoader"),
                       QStringLiteral("nRF52840 串口升级完成")}
        << true << 2;
    QTest::newRow("application area smaller than the image")
        << Fault::AreaTooSmall
        << QStringList{QStringLiteral("设备APP区大小：1000 字节"), QStringLiteral("设备返回的APP区大小无效：1000"),
                       QStringLiteral("开始第 3/3 次升级流程"), QStringLiteral("设备返回的APP区大小无效：1000")}
        << false << 3;
    QTest::newRow("size 0 first, then the size")
        << Fault::ZeroSizeFirst << QStringList{QStringLiteral("设备APP区大小：262144 字节"), QStringLiteral("nRF52840 串口升级完成")}
        << true << 1;
    QTest::newRow("AT+DFU without OK")
        << Fault::DfuWithoutOk
        << QStringList{QStringLiteral("AT+DFU attempt 5/5"),
                       QStringLiteral("AT+DFU no OK response, continue because APP may have reset"),
                       QStringLiteral("BootLoader sync succeeded"), QStringLiteral("nRF52840 串口升级完成")}
        << true << 1;
    QTest::newRow("application silent to AT+VER?")
        << Fault::VersionSilent
        << QStringList{QStringLiteral("Version query retry failed, no response"),
                       QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader"),
                       QStringLiteral("Post-upgrade APP version check 12/12"),
                       QStringLiteral("APP version query failed after 12 attempts, CRC already passed, treat as success"),
                       QStringLiteral("nRF52840 串口升级完成")}
        << true << 1;
    QTest::newRow("erase unanswered")
        << Fault::EraseUnansweredOnce
        << QStringList{QStringLiteral("正在擦除BootLoader备份区"), QStringLiteral("擦除备份区失败，准备重试"),
                       QStringLiteral("备份区擦除完成"), QStringLiteral("nRF52840 串口升级完成")}
        << true << 2;
    QTest::newRow("no copy result, application answers")
        << Fault::CopyResultMissingAppAnswers
        << QStringList{QStringLiteral("No APP copy result from BootLoader, checking whether APP has started"),
                       QStringLiteral("APP started, version: Q9RF 2.0.0 ROLE=A CH=40"),
                       QStringLiteral("nRF52840 串口升级完成")}
        << true << 1;
    // Neither a copy result nor a version: nothing says the new application
    // runs, so the attempt fails; the next one gets the copy result.
    QTest::newRow("no copy result, no version")
        << Fault::CopyResultMissingAppSilent
        << QStringList{QStringLiteral("No APP copy result from BootLoader, checking whether APP has started"),
                       QStringLiteral("No APP copy result and no APP version after boot, upgrade not confirmed"),
                       QStringLiteral("发送启动APP命令失败"), QStringLiteral("开始第 2/3 次升级流程"),
                       QStringLiteral("BootLoader APP copy succeeded, waiting for APP startup"),
                       QStringLiteral("APP version query failed after 12 attempts, CRC already passed, treat as success"),
                       QStringLiteral("nRF52840 串口升级完成")}
        << true << 2;
    QTest::newRow("port missing") << Fault::PortMissing << QStringList() << false << 1;
}

void TestNrfUpgradeFailures::faults()
{
    QFETCH(Fault, fault);
    QFETCH(QStringList, lines);
    QFETCH(bool, success);
    QFETCH(int, attempts);

    NrfBench bench;
    QVERIFY(bench.isValid());
    QVERIFY(bench.openGlove());
    NrfBench::chip(bench.glove(), [fault](NrfChipBoard &chip) { apply(fault, chip); });
    const QByteArray image = NrfBench::image(4000, 11);
    const QString path = bench.writeFile(QStringLiteral("app.bin"), image);
    const QString port = fault == Fault::PortMissing ? QStringLiteral("COM77") : QStringLiteral("COM29");

    const NrfWorkerRun run = runNrfWorker(bench.config(path, port), 200000);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.success == success, qPrintable(run.dump()));
    // An attempt the glove's record excuses (judged below) puts the numbers
    // of those after it one on: the fault's own texts keep their order.
    QStringList expected = lines;
    if (nrfAttemptStarts(run).size() > attempts)
        expected.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("开始第 ")); });
    QVERIFY2(run.inOrder(expected), qPrintable(run.dump()));
    QCOMPARE(run.has(QStringLiteral("开始第 %1/3 次升级流程").arg(attempts)), true);
    // No attempt more, unless one ended on a wait no answer of the chip met;
    // and "AT+DFU" once, unless no "OK" met its window.
    QString why;
    QVERIFY2(extraNrfAttemptsExcused(run, attempts, bench.glove(), &why), qPrintable(why));
    QVERIFY2(dfuRequestsExcused(run, bench.glove(), &why), qPrintable(why));
    if (fault == Fault::PortMissing) {
        QVERIFY(run.statuses.last().startsWith(QLatin1String("Open serial port failed: ")));
        return;
    }

    QList<NrfBootFrame> frames;
    QByteArray applied;
    NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) {
        frames = chip.programFrames();
        applied = chip.applicationArea;
    });
    for (const NrfBootFrame &frame : frames)
        QVERIFY(frame.crcOk && frame.length <= 64 && frame.length % 4 == 0);
    if (fault == Fault::OneDroppedAck && nrfAttemptStarts(run).size() == 1) {
        // The unanswered piece went out again, at the same offset.
        QCOMPARE(frames.size(), (4000 + 63) / 64 + 1);
        QCOMPARE(frames.at(0).offset, 0u);
        QCOMPARE(frames.at(1).offset, 0u);
    }
    if (success)
        QCOMPARE(applied.left(image.size()), image);
}

QTEST_GUILESS_MAIN(TestNrfUpgradeFailures)
#include "test_nrf_upgrade_failures.moc"
