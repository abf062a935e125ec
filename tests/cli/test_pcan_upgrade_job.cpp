// The unattended broadcast CAN upgrade (--pcan-upgrade) through the built
// program against the CAN stand-in and its broadcast boot-loader node: the
// lines and exit codes of success, no library, no channel, refused starts,
// a failed and a timed-out run (also one stuck inside the library), with the
// log file holding the same lines; and a run whose first erase's answer is
// lost, upgraded after the procedure's retry within what that may cost.

#include "tests/cli/CanJobBench.h"

#include <QDir>
#include <QtTest>

namespace {
const QString kNode = QStringLiteral("node broadcast-boot bus=can0 bitrate=500K");

QStringList opening(const QString &firmware, const QString &baud = QStringLiteral("500K"), bool extended = false)
{
    return {QStringLiteral("[CLI] PCAN 自动升级模式已启动"),
            QStringLiteral("[CLI] 固件路径：%1").arg(QDir::toNativeSeparators(firmware)),
            QStringLiteral("[CLI] 波特率：%1，TX=0x64，RX=0x64，扩展帧=%2")
                .arg(baud, extended ? QStringLiteral("yes") : QStringLiteral("no"))};
}
} // namespace

class TestPcanUpgradeJob : public CanJobTest
{
    Q_OBJECT
public:
    TestPcanUpgradeJob() : CanJobTest(QStringLiteral("pcan-log-file"), Package::Broadcast, 2048) {}

private slots:
    void runs_data();
};

void TestPcanUpgradeJob::runs_data()
{
    QTest::addColumn<CanJobCase>("jobCase");
    const QString timeoutLine = QStringLiteral("[CLI] PCAN 升级超时，正在停止...");
    const QStringList upgrade{QStringLiteral("--pcan-upgrade"), m_package};
    {
        // The channel named in lower case is found among the detected ones.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-channel"), QStringLiteral("usb2")};
        c.setup = kNode;
        c.exitCode = 0;
        c.linesInOrder = opening(m_package) +
                         QStringList{QStringLiteral("[PCAN] 已自动检测到 2 个 PCAN 设备"),
                                     QStringLiteral("[CLI] 检测到 PCAN 通道：USB1, USB2"),
                                     QStringLiteral("[CLI] 选定通道：USB2，开始调用升级服务"),
                                     QStringLiteral("[PCAN] PCAN 升级已开始")};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 升级完成");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("[CLI] failed to start PCAN upgrade: *")};
        QTest::newRow("success") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade;
        c.library = CanJobLibrary::Missing;
        c.exitCode = 3;
        c.linesInOrder = opening(m_package) +
                         QStringList{QStringLiteral("[PCAN] 未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"),
                                     QStringLiteral("[CLI] 检测到 PCAN 通道：<none>")};
        c.lastLine = QStringLiteral("[CLI] 未检测到可用的 PCAN 通道");
        QTest::newRow("no library") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = QStringLiteral("clear");
        c.exitCode = 3;
        c.linesInOrder = opening(m_package) + QStringList{QStringLiteral("[CLI] 检测到 PCAN 通道：<none>")};
        c.lastLine = QStringLiteral("[CLI] 未检测到可用的 PCAN 通道");
        c.absentLines = QStringList{QStringLiteral("[CLI] 选定通道：*")};
        QTest::newRow("no channel") << c;
    }
    {
        // A channel that was not detected is passed on, and the service refuses it.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-channel"), QStringLiteral("USB9"),
                                            QStringLiteral("--pcan-extended")};
        c.setup = kNode;
        c.exitCode = 4;
        c.linesInOrder = opening(m_package, QStringLiteral("500K"), true) +
                         QStringList{QStringLiteral("[CLI] 检测到 PCAN 通道：USB1, USB2"),
                                     QStringLiteral("[CLI] 选定通道：USB9，开始调用升级服务")};
        c.lastLine = QStringLiteral("[CLI] failed to start PCAN upgrade: 请先选择已插入的 PCAN 设备");
        QTest::newRow("channel not detected") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-baud"), QStringLiteral("77K")};
        c.setup = kNode;
        c.exitCode = 4;
        c.linesInOrder = opening(m_package, QStringLiteral("77K"));
        c.lastLine = QStringLiteral("[CLI] failed to start PCAN upgrade: PCAN 波特率无效");
        QTest::newRow("invalid bit rate") << c;
    }
    {
        // A TX id no standard frame carries is refused before a frame goes out.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-tx-id"), QStringLiteral("0x800")};
        c.setup = kNode;
        c.exitCode = 4;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 波特率：500K，TX=0x800，RX=0x64，扩展帧=no"),
                                     QStringLiteral("[CLI] 选定通道：USB1，开始调用升级服务")};
        c.lastLine = QStringLiteral("[CLI] failed to start PCAN upgrade: PCAN 发送 ID 无效");
        c.absentLines = QStringList{QStringLiteral("[PCAN] PCAN 升级已开始")};
        c.timeoutMs = 30000;
        QTest::newRow("TX id past 11 bits") << c;
    }
    {
        // The log file cannot be made: the job runs on with standard output.
        CanJobCase c;
        const QString absent = m_bench.filePath(QStringLiteral("absent.firmware"));
        c.arguments = QStringList{QStringLiteral("--pcan-upgrade"), absent};
        c.setup = kNode;
        c.log = CanJobLog::Blocked;
        c.exitCode = 4;
        c.linesInOrder = opening(absent) + QStringList{QStringLiteral("[CLI] 选定通道：USB1，开始调用升级服务")};
        c.lastLine = QStringLiteral("[CLI] failed to start PCAN upgrade: *");
        QTest::newRow("refused start, no log file") << c;
    }
    {
        // The node's CRC disagrees: the worker's failure decides, whatever
        // the step texts before it said, and the final line names the
        // worker's reason, not the service's closing text.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-timeout-ms"), QStringLiteral("-5")}; // the default
        c.setup = kNode + QStringLiteral("; command wrong_crc 1");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 选定通道：USB1，开始调用升级服务"),
                                     QStringLiteral("[PCAN] PCAN 升级已开始")};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：CRC 校验失败");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 升级失败")};
        c.timeoutMs = 150000;
        QTest::newRow("failure") << c;
    }
    {
        // The node answers every GetSync 1500 ms late (its wait is 600 ms)
        // and refuses every erase: the answers to the rounds after the one
        // that synchronised, which look like the erase's success, are read
        // out before the erase goes out; the erase's own refusal decides,
        // and the one round of GetSyncs before the second attempt gets no
        // answer in its wait. Nothing is programmed; the job fails.
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = kNode + QStringLiteral("; command late sync every 1500; command erase_result 17");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[PCAN] PCAN 升级已开始"),
                                     QStringLiteral("[PCAN] BootLoader 同步成功"),
                                     QStringLiteral("[PCAN] 正在擦除目标 Flash"),
                                     QStringLiteral("[PCAN] 擦除失败，准备重试"),
                                     QStringLiteral("[PCAN] 重试前同步丢失")};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：重试前同步丢失");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("[PCAN] 正在烧录固件"),
                                    QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 升级完成")};
        c.timeoutMs = 150000;
        QTest::newRow("GetSyncs answered 1500 ms late, erase refused") << c;
    }
    {
        // The same node answering its GetSyncs 540 ms late, inside their
        // wait: every attempt is synchronised and ends on its erase's own
        // refusal.
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = kNode + QStringLiteral("; command late sync every 540; command erase_result 17");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[PCAN] 擦除失败，准备重试"), QStringLiteral("[PCAN] 擦除失败，准备重试"),
                                     QStringLiteral("[PCAN] 擦除失败，准备重试")};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：擦除失败，准备重试");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("[PCAN] 正在烧录固件"),
                                    QStringLiteral("[PCAN] 重试前同步丢失"),
                                    QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 升级完成")};
        c.timeoutMs = 150000;
        QTest::newRow("GetSyncs answered 540 ms late, erase refused") << c;
    }
    {
        // The answer to the first erase lost on the line: the attempt fails
        // after the erase's whole wait (12 s), the second synchronises once
        // the lost erase can no longer be answered (10 s past its wait at
        // most) and is upgraded. The job ends well before a lost erase
        // held it for three times its wait and more (53 s and past).
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = kNode + QStringLiteral("; command lose_answer erase 1");
        c.exitCode = 0;
        c.linesInOrder = QStringList{QStringLiteral("[PCAN] 正在擦除目标 Flash"), QStringLiteral("[PCAN] 擦除失败，准备重试"),
                                     QStringLiteral("[PCAN] 正在擦除目标 Flash"), QStringLiteral("[PCAN] 正在烧录固件")};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 升级完成");
        c.absentLines = QStringList{timeoutLine, QStringLiteral("[PCAN] 重试前同步丢失")};
        // A sound job here takes about 13 s; the retry 14 s more, the lost
        // erase's reach at most 10 s more.
        c.endsWithinMs = 48000;
        QTest::newRow("first erase's answer lost") << c;
    }
    {
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-timeout-ms"), QStringLiteral("1500")};
        c.setup = kNode;
        c.exitCode = 5;
        c.linesInOrder = QStringList{QStringLiteral("[PCAN] PCAN 升级已开始"), timeoutLine};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 升级已取消");
        QTest::newRow("time-out") << c;
    }
    {
        // The adapter pulled out in the enter broadcast: every write and read
        // of its channel answers "hardware not present" from then on. The job
        // ends at once with its failure code, the final line naming the
        // adapter's text; it neither loops nor waits out its time-out.
        CanJobCase c;
        c.arguments = upgrade;
        c.setup = kNode + QStringLiteral("; status CAN_Write USB1 0x1400 -1 after=50; "
                                         "status CAN_Read USB1 0x1400 -1 after=50");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 选定通道：USB1，开始调用升级服务"),
                                     QStringLiteral("[PCAN] PCAN 升级已开始")};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：PCAN 发送失败：Channel hardware is not present");
        c.absentLines = QStringList{timeoutLine};
        c.endsWithinMs = 15000;
        QTest::newRow("adapter pulled out") << c;
    }
    {
        // A write that blocks inside the library far past the time-out: the
        // job ends soon after its time-out, the stuck worker left behind.
        CanJobCase c;
        c.arguments = upgrade + QStringList{QStringLiteral("--pcan-timeout-ms"), QStringLiteral("2000")};
        c.setup = kNode + QStringLiteral("; slow CAN_Write any 45000 1");
        c.exitCode = 5;
        c.linesInOrder = QStringList{QStringLiteral("[PCAN] PCAN 升级已开始"), timeoutLine};
        c.lastLine = QStringLiteral("[CLI] PCAN 升级最终状态：正在停止 PCAN 升级");
        c.endsWithinMs = 15000;
        QTest::newRow("time-out while a library call blocks") << c;
    }
}

QTEST_GUILESS_MAIN(TestPcanUpgradeJob)
#include "test_pcan_upgrade_job.moc"
