// The unattended GD-series CAN / CAN FD upgrade (--gd-can-upgrade) through
// the built program against the CAN stand-in and its GD boot-loader node:
// the lines and exit codes of success over CAN FD and classic CAN, no
// library, no channel, refused starts, a failed and a timed-out run (also
// one stuck inside the library), with the log file holding the same lines;
// and a run whose first erase's answer is lost, upgraded after the
// procedure's retry within what that may cost.

#include "tests/cli/CanJobBench.h"

#include <QDir>
#include <QtTest>

class TestGdCanUpgradeJob : public CanJobTest
{
    Q_OBJECT
public:
    TestGdCanUpgradeJob() : CanJobTest(QStringLiteral("gd-can-log-file"), Package::Gd, 4096) {}

private slots:
    void runs_data();
};

void TestGdCanUpgradeJob::runs_data()
{
    QTest::addColumn<CanJobCase>("jobCase");
    const QString fdNode = QStringLiteral("node gd-boot bus=can0 bitrate=500K data=5M");
    const QString timeoutLine = QStringLiteral("[CLI] timeout, stopping GD CAN upgrade...");
    const QString started = QStringLiteral("[CLI] GD CAN unattended upgrade started");
    const QString firmwareLine =
        QStringLiteral("[CLI] firmware path: %1").arg(QDir::toNativeSeparators(m_package));
    const QString defaultTiming =
        QStringLiteral("[CLI] timing: start=0ms, frameGap=0ms, postAck=0ms, smallPacketBRS=off");
    const QStringList upgrade{QStringLiteral("--gd-can-upgrade"), m_package};
    {
        // Gaps that are not above 0 count as 0; the force option keeps BRS.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--gd-can-program-post-ack-gap-ms"), QStringLiteral("-5"),
                                            QStringLiteral("--gd-can-program-interframe-gap-ms"), QStringLiteral("1"),
                                            QStringLiteral("--gd-can-program-start-settle-ms"), QStringLiteral("x"),
                                            QStringLiteral("--gd-can-force-small-packet-brs")};
        c.setup = fdNode;
        c.exitCode = 0;
        c.linesInOrder = QStringList{
            started, firmwareLine,
            QStringLiteral("[CLI] mode=canfd, baud=500K, dataBaud=5M, TX=0x64, RX=0xC8"),
            QStringLiteral("[CLI] timing: start=0ms, frameGap=1ms, postAck=0ms, smallPacketBRS=on"),
            QStringLiteral("[CLI] log file: *"),
            QStringLiteral("[CLI] detected PCAN channels: USB1, USB2"),
            QStringLiteral("[CLI] selected channel: USB1, starting GD CAN upgrade service")};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级完成");
        c.absentLines = QStringList{timeoutLine};
        QTest::newRow("success over CAN FD") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--gd-can-mode"), QStringLiteral("classic"),
                                            QStringLiteral("--gd-can-baud"), QStringLiteral("250K"),
                                            QStringLiteral("--gd-can-channel"), QStringLiteral("usb2")};
        c.setup = QStringLiteral("node gd-boot bus=can0 bitrate=250K");
        c.exitCode = 0;
        c.linesInOrder = QStringList{
            QStringLiteral("[CLI] mode=classic, baud=250K, dataBaud=5M, TX=0x64, RX=0xC8"), defaultTiming,
            QStringLiteral("[CLI] selected channel: USB2, starting GD CAN upgrade service")};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级完成");
        QTest::newRow("success over classic CAN") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade;
        c.library = CanJobLibrary::Missing;
        c.exitCode = 3;
        c.linesInOrder = QStringList{started, firmwareLine, QStringLiteral("[CLI] detected PCAN channels: <none>")};
        c.lastLine = QStringLiteral("[CLI] no available PCAN channel, GD CAN upgrade cannot start");
        QTest::newRow("no library") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = QStringLiteral("clear");
        c.log = CanJobLog::Blocked;
        c.exitCode = 3;
        c.linesInOrder = QStringList{started, defaultTiming, QStringLiteral("[CLI] detected PCAN channels: <none>")};
        c.lastLine = QStringLiteral("[CLI] no available PCAN channel, GD CAN upgrade cannot start");
        c.absentLines = QStringList{QStringLiteral("[CLI] log file: *")};
        QTest::newRow("no channel, no log file") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--gd-can-mode"), QStringLiteral("fast")};
        c.setup = fdNode;
        c.exitCode = 4;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] selected channel: USB1, starting GD CAN upgrade service")};
        c.lastLine = QStringLiteral("[CLI] failed to start GD CAN upgrade: CAN 模式无效");
        QTest::newRow("invalid mode") << c;
    }
    {
        CanJobCase c;
        c.arguments = QStringList{QStringLiteral("--gd-can-upgrade"), m_bench.filePath(QStringLiteral("absent.firmware"))};
        c.setup = fdNode;
        c.exitCode = 4;
        c.lastLine = QStringLiteral("[CLI] failed to start GD CAN upgrade: *");
        QTest::newRow("refused start") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--gd-can-timeout-ms"), QStringLiteral("0")}; // the default
        c.setup = fdNode + QStringLiteral("; command wrong_crc 1");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] selected channel: USB1, starting GD CAN upgrade service")};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: *");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级完成")};
        QTest::newRow("failure") << c;
    }
    {
        // GetSyncs answered 1500 ms late (an attempt waits 50 ms) and every
        // erase refused: the answers to the attempts after the one that
        // synchronised are read out before the erase goes out; each erase
        // is decided by its own refusal, and the job fails, nothing programmed.
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = fdNode + QStringLiteral("; command late sync every 1500; command erase_result 17");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("*] 同步成功"), QStringLiteral("*] 设备返回擦除失败，第 2 次重试"),
                                     QStringLiteral("*] 设备返回擦除失败，第 4 次重试"),
                                     QStringLiteral("*] 擦除失败，升级终止")};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: 擦除失败，升级终止");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("*] 擦除成功"), QStringLiteral("*] 步骤5：开始发送升级数据包"),
                                    QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级完成")};
        QTest::newRow("GetSyncs answered 1500 ms late, erase refused") << c;
    }
    {
        // The answer to the first erase lost on the line: the second erase
        // goes out once the lost one can no longer be answered (10 s past
        // its 10 s wait at most) and the node is upgraded. A sound job
        // here takes about 3 s; a lost erase held for three times its wait
        // would keep it past 30 s.
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = fdNode + QStringLiteral("; command lose_answer erase 1");
        c.exitCode = 0;
        c.linesInOrder = QStringList{QStringLiteral("*] 步骤4：发送擦除命令"), QStringLiteral("*] 等待擦除成功应答超时，第 2 次重试"),
                                     QStringLiteral("*] 擦除成功"), QStringLiteral("*] 步骤5：开始发送升级数据包")};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级完成");
        c.absentLines = QStringList{timeoutLine};
        c.endsWithinMs = 28000;
        QTest::newRow("first erase's answer lost") << c;
    }
    {
        // The erase takes longer than the job may.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--gd-can-timeout-ms"), QStringLiteral("1500")};
        c.setup = fdNode + QStringLiteral(" erase_ms=8000");
        c.exitCode = 5;
        c.linesInOrder = QStringList{timeoutLine};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: GD系列CAN 升级已取消");
        QTest::newRow("time-out") << c;
    }
    {
        // The adapter pulled out in the enter broadcast: every write and read
        // of its channel answers "hardware not present" from then on. The job
        // ends at once with its failure code, the final line naming the
        // adapter's text; it neither loops nor waits out its time-out.
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = fdNode + QStringLiteral("; status CAN_WriteFD USB1 0x1400 -1 after=50; "
                                          "status CAN_ReadFD USB1 0x1400 -1 after=50");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] selected channel: USB1, starting GD CAN upgrade service")};
        c.lastLine = QStringLiteral(
            "[CLI] GD CAN upgrade final status: CANFD 无法恢复的发送失败：Channel hardware is not present");
        c.absentLines = QStringList{timeoutLine};
        c.endsWithinMs = 15000;
        QTest::newRow("adapter pulled out") << c;
    }
    {
        // A read that blocks inside the library far past the time-out: the
        // job ends soon after its time-out, the stuck worker left behind.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--gd-can-timeout-ms"), QStringLiteral("2000")};
        c.setup = fdNode + QStringLiteral("; slow CAN_ReadFD any 45000 1");
        c.exitCode = 5;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] selected channel: USB1, starting GD CAN upgrade service"),
                                     timeoutLine};
        c.lastLine = QStringLiteral("[CLI] GD CAN upgrade final status: 正在停止 GD系列CAN 升级");
        c.endsWithinMs = 15000;
        QTest::newRow("time-out while a library call blocks") << c;
    }
}

QTEST_GUILESS_MAIN(TestGdCanUpgradeJob)
#include "test_gd_can_upgrade_job.moc"
