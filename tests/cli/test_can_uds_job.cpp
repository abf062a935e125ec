// The unattended structure read over CAN UDS (--can-uds-read-struct) through
// the built program against the CAN stand-in and its UDS node: the lines and
// exit codes of reads over classic CAN and CAN FD, the older firmware's
// unframed answers, malformed and refused answers, invalid arguments, no
// library, no channel, refused and failed connections, a silent node and the
// time-out (also with the worker stuck inside the library), with the log
// file holding the same lines.

#include "tests/cli/CanJobBench.h"

#include <QDir>
#include <QtTest>

namespace {
// The node with known bytes in both structures.
const QString kNode = QStringLiteral("node uds bus=can0 bitrate=500K data=5M; command struct 0 16 0A 0B 0C 0D; "
                                     "command struct 1 0 01 02 03 04 05 06 07 08");
// The single line expected for every row of invalidArguments, where it must be the whole output.
// It also states the accepted ranges: size 1..1024 and a non-negative offset.
const QString kInvalid =
    QStringLiteral("[CLI] invalid CAN UDS arguments: struct=imutest/imucalib, offset>=0, size=1..1024");

// Builds the four option pairs of a structure read in a fixed order. Callers append further
// options such as kFd, a channel or a time-out after them, so the base read stays the same across
// rows.
QStringList readArguments(const QString &name, const QString &offset, const QString &size, const QString &display)
{
    return {QStringLiteral("--can-uds-read-struct"), name,   QStringLiteral("--can-uds-offset"),       offset,
            QStringLiteral("--can-uds-size"),        size,   QStringLiteral("--can-uds-display-type"), display};
}

// Appended to switch a read to CAN FD. Rows without it run over classic CAN, as the expected mode
// line "classic" in the first row shows.
const QStringList kFd{QStringLiteral("--can-uds-mode"), QStringLiteral("canfd")};
} // namespace

class TestCanUdsJob : public CanJobTest
{
    Q_OBJECT
public:
    TestCanUdsJob() : CanJobTest(QStringLiteral("can-uds-log-file")) {}

private slots:
    void runs_data();
    void slicesPastTheStructure_data();
    void slicesPastTheStructure();
    void invalidArguments_data();
    void invalidArguments();
    void defaultLogBesideTheProgram_data();
    void defaultLogBesideTheProgram();
};

void TestCanUdsJob::runs_data()
{
    QTest::addColumn<CanJobCase>("jobCase");
    // Lines ending in * leave their tail open. The same trailing * is used where the detail of a
    // status or a byte value is not fixed by the setup.
    const QString timeoutLine = QStringLiteral("[CLI] CAN UDS struct read timeout：*");
    const QString failedRead = QStringLiteral("[CLI] CAN UDS struct read failed, final status：");
    const QString lostConnection = QStringLiteral("[CLI] CAN UDS connection failed, final status：");
    {
        // A capital name, a hexadecimal offset, over classic CAN.
        CanJobCase c;
        // "IMUTEST" is expected back as imutest and "0x10" as offset=16. The node's bytes 0A..0D
        // at offset 16 then print under uint8 as the decimals 10..13, at indices [16]..[19].
        c.arguments = readArguments(QStringLiteral("IMUTEST"), QStringLiteral("0x10"), QStringLiteral("4"),
                                    QStringLiteral("uint8"));
        c.setup = kNode;
        c.exitCode = 0;
        c.linesInOrder = QStringList{
            QStringLiteral("[UDS] 已检测到 2 个 PCAN 通道"),
            QStringLiteral("[CLI] CAN UDS 结构体读取模式已启动"),
            QStringLiteral("[CLI] 目标结构体：imutest，offset=16，size=4，显示类型=uint8"),
            QStringLiteral("[CLI] 模式：classic，波特率：500K，数据波特率：5M，TX=0x76B，RX=0x712"),
            QStringLiteral("[CLI] 检测到 PCAN 通道：USB1, USB2"),
            QStringLiteral("[CLI] 选定通道：USB1，开始连接 CAN UDS"),
            QStringLiteral("[CLI] CAN UDS 已连接，开始读取结构体：struct=imutest，offset=16，size=4，显示类型=uint8"),
            QStringLiteral("[UDS] CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712"),
            QStringLiteral("[RESULT]"),
            QStringLiteral("[16] 10"),
            QStringLiteral("[17] 11"),
            QStringLiteral("[18] 12"),
            QStringLiteral("[19] 13")};
        c.lastLine = QStringLiteral("[CLI] CAN UDS struct read success, final status：结构体切片读取完成：4 字节");
        // A successful read must not also report a time-out.
        c.absentLines = QStringList{timeoutLine};
        QTest::newRow("read over classic CAN") << c;
    }
    {
        // An octal size, the calibration structure, over CAN FD on a named channel.
        CanJobCase c;
        // The size "010" is read as octal and is expected back as size=8. The channel "usb2" is
        // matched without regard to case and shown as USB2.
        c.arguments = readArguments(QStringLiteral("imucalib"), QStringLiteral("0"), QStringLiteral("010"),
                                    QStringLiteral("hex")) +
                      kFd + QStringList{QStringLiteral("--can-uds-channel"), QStringLiteral("usb2")};
        c.setup = kNode;
        c.exitCode = 0;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 目标结构体：imucalib，offset=0，size=8，显示类型=hex"),
                                     QStringLiteral("[CLI] 选定通道：USB2，开始连接 CAN UDS"),
                                     QStringLiteral("[RESULT]"), QStringLiteral("01 02 03 04 05 06 07 08")};
        c.lastLine = QStringLiteral("[CLI] CAN UDS struct read success, final status：结构体切片读取完成：8 字节");
        QTest::newRow("read over CAN FD") << c;
    }
    {
        // The older firmware answers without ISO-TP framing; the largest size.
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("1024"),
                                    QStringLiteral("uint8_t")) +
                      kFd;
        // The node answers without ISO-TP framing. The whole 1024-byte structure is still
        // expected, with the known bytes at 16 and 19 and the unset bytes 0 and 1023 left open.
        c.setup = kNode + QStringLiteral("; command unframed 1");
        c.exitCode = 0;
        c.linesInOrder = QStringList{QStringLiteral("[RESULT]"), QStringLiteral("[0] *"), QStringLiteral("[16] 10"),
                                     QStringLiteral("[19] 13"), QStringLiteral("[1023] *")};
        c.lastLine = QStringLiteral("[CLI] CAN UDS struct read success, final status：结构体切片读取完成：1024 字节");
        QTest::newRow("unframed answers, whole structure") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("16"), QStringLiteral("4"),
                                    QStringLiteral("hex"));
        // The node answers for a slice other than the one asked. The job reports an invalid answer
        // format and exits 2, not 4, because the connection itself succeeded.
        c.setup = kNode + QStringLiteral("; command malformed wrongslice");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[RESULT]"), QStringLiteral("读取失败 offset=16：响应格式无效")};
        c.lastLine = failedRead + QStringLiteral("结构体切片读取响应格式无效");
        QTest::newRow("answer for another slice") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("16"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      kFd;
        c.setup = kNode + QStringLiteral("; command malformed short");
        // The log file cannot be written here, yet the job is still expected to print the same
        // result lines and exit 2.
        c.log = CanJobLog::Blocked;
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[RESULT]"), QStringLiteral("读取失败 offset=16：响应格式无效")};
        c.lastLine = failedRead + QStringLiteral("结构体切片读取响应格式无效");
        QTest::newRow("answer cut short, no log file") << c;
    }
    {
        CanJobCase c;
        // 1020 + 8 = 1028 passes the 1..1024 size check and the 65536 limit, so the request goes
        // out. The failure then comes from the node's negative response, naming offset 1024.
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("1020"), QStringLiteral("8"),
                                    QStringLiteral("hex"));
        c.setup = kNode;
        c.exitCode = 2;
        c.lastLine = failedRead + QStringLiteral("结构体切片读取失败 offset=1024：服务 0x22 返回负响应：请求范围错误");
        QTest::newRow("node refuses past its end") << c;
    }
    {
        CanJobCase c;
        // 65534 + 4 = 65538 passes the 65536 limit, so the job refuses the read itself. Unlike the
        // row above, the result line carries no offset.
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("65534"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      kFd;
        c.setup = kNode;
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[RESULT]"),
                                     QStringLiteral("读取失败：读取范围无效：偏移与长度之和不能超过 65536")};
        c.lastLine = failedRead + QStringLiteral("读取范围无效：偏移与长度之和不能超过 65536");
        QTest::newRow("slice beyond 16-bit offsets") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("16"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      kFd;
        c.arguments << QStringLiteral("--can-uds-timeout-ms") << QStringLiteral("0"); // the default, 15 s
        // The node stays silent. With the default time-out the read's own wait gives up first, so
        // the job reports a failed read (2) and no time-out line.
        c.setup = kNode + QStringLiteral("; command silent 1");
        c.exitCode = 2;
        c.linesInOrder = QStringList{QStringLiteral("[RESULT]"), QStringLiteral("读取失败 offset=16：*")};
        c.lastLine = failedRead + QStringLiteral("结构体切片读取失败 offset=16：*");
        c.absentLines = QStringList{timeoutLine};
        QTest::newRow("silent node") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("16"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      kFd + QStringList{QStringLiteral("--can-uds-timeout-ms"), QStringLiteral("600")};
        // The same silent node with a 600 ms job time-out. Here the time-out ends the job with 5
        // before any result is printed.
        c.setup = kNode + QStringLiteral("; command silent 1");
        c.exitCode = 5;
        c.lastLine = timeoutLine;
        c.absentLines = QStringList{QStringLiteral("[RESULT]")};
        QTest::newRow("time-out while the read waits") << c;
    }
    {
        // The channel's open blocks inside the library far past the
        // time-out: the job ends soon after its time-out, the stuck worker
        // left behind.
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("16"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      QStringList{QStringLiteral("--can-uds-timeout-ms"), QStringLiteral("2000")};
        // The open call is held for 45000 ms, far beyond the 2000 ms time-out.
        c.setup = kNode + QStringLiteral("; slow CAN_Initialize any 45000 1");
        c.exitCode = 5;
        // The connect line must still appear, which shows the job reached the blocked library call
        // before timing out.
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 选定通道：USB1，开始连接 CAN UDS")};
        c.lastLine = timeoutLine;
        c.absentLines = QStringList{QStringLiteral("[RESULT]")};
        // The job must end within 15000 ms even though the library call blocks for 45000 ms, so
        // the time-out cannot wait for the worker.
        c.endsWithinMs = 15000;
        QTest::newRow("time-out while a library call blocks") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("4"),
                                    QStringLiteral("hex"));
        c.library = CanJobLibrary::Missing;
        c.exitCode = 3;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] CAN UDS 结构体读取模式已启动"),
                                     QStringLiteral("[CLI] 检测到 PCAN 通道：<none>")};
        c.lastLine = QStringLiteral("[CLI] no available PCAN channel, CAN UDS query cannot start");
        QTest::newRow("no library") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("4"),
                                    QStringLiteral("hex"));
        c.setup = QStringLiteral("clear");
        c.exitCode = 3;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 检测到 PCAN 通道：<none>")};
        c.lastLine = QStringLiteral("[CLI] no available PCAN channel, CAN UDS query cannot start");
        QTest::newRow("no channel") << c;
    }
    {
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      QStringList{QStringLiteral("--can-uds-channel"), QStringLiteral("USB9")};
        // USB9 is not among the listed channels. The connection is refused before opening and
        // exits 4, with its own failure line rather than the lostConnection line.
        c.setup = kNode;
        c.exitCode = 4;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 选定通道：USB9，开始连接 CAN UDS")};
        c.lastLine = QStringLiteral("[CLI] failed to connect CAN UDS: 请选择有效的 PCAN 通道");
        QTest::newRow("connect refused") << c;
    }
    {
        // "auto" takes the first channel even when another program holds it;
        // its open fails in the worker.
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("4"),
                                    QStringLiteral("hex")) +
                      kFd;
        // The channel list marks USB1 as held. Auto selection still picks USB1, and the failed
        // open reaches the job as a lost connection.
        c.setup = QStringLiteral("channel USB1 occupied; ") + kNode;
        c.exitCode = 4;
        c.linesInOrder = QStringList{QStringLiteral("[CLI] 检测到 PCAN 通道：USB1 # 占用中, USB2"),
                                     QStringLiteral("[CLI] 选定通道：USB1，开始连接 CAN UDS")};
        c.lastLine = lostConnection + QStringLiteral("打开 CAN 通道失败：*");
        c.absentLines = QStringList{QStringLiteral("[CLI] CAN UDS 已连接，开始读取结构体：*")};
        QTest::newRow("held channel") << c;
    }
    {
        // The node answers late and puts every read off: the answer the
        // probe's first try is owed comes during the try on TX 0x76A, which
        // no node listens to, and is no hit there. No combination answers.
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("4"),
                                    QStringLiteral("hex"));
        c.setup = kNode + QStringLiteral("; command delay_ms 30; command pending 22");
        // The probe never finds the node, so this is a connection failure (4), never a read
        // failure.
        c.exitCode = 4;
        c.lastLine = lostConnection + QStringLiteral("标准 CAN UDS 探测失败：*");
        c.absentLines = QStringList{QStringLiteral("[CLI] CAN UDS 已连接，开始读取结构体：*")};
        QTest::newRow("late answers put off") << c;
    }
    {
        // The node on 0x76B answers the probe's read the given time after it
        // (the probe waits 250 ms), or first puts it off ("response pending",
        // final for the probe): its answer has the form of a hit on 0x76A and
        // counts for no combination. Only an answer in time connects; where
        // none came, the connection failed (4), never a read that fails (2).
        // A node on 0x76A that answers at once is found there.
        const QString on76A = QStringLiteral("; node uds bus=can0 bitrate=500K request=0x76A; "
                                             "command struct 0 16 0A 0B 0C 0D");
        // One row per timing rule applied to the node on 0x76B. A connected status means the read
        // must succeed over that identifier; none means the probe must fail.
        const struct
        {
            const char *name;
            const char *rule;
            bool rightNode;
            const char *connected; // the status of the connection, or none
        } rows[] = {
            {"probe answered 0.9x its wait", "late 225", false, "标准 CAN @ 500K TX=0x76B RX=0x712"},
            {"probe answered 1.2x its wait", "late 300", false, nullptr},
            {"probe answered 2x its wait", "late 500", false, nullptr},
            {"probe answered 3x its wait", "late 750", false, nullptr},
            {"probe put off, answered 0.9x its wait", "pending 225", false, nullptr},
            {"probe put off, answered 3x its wait", "pending 750", false, nullptr},
            {"probe answered 1.2x its wait, a node on 0x76A", "late 300", true, "标准 CAN @ 500K TX=0x76A RX=0x712"},
            {"probe put off, answered 2x its wait, a node on 0x76A", "pending 500", true,
             "标准 CAN @ 500K TX=0x76A RX=0x712"},
        };
        for (const auto &row : rows) {
            CanJobCase c;
            c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("16"), QStringLiteral("4"),
                                        QStringLiteral("hex"));
            // The rule text from the row is appended after the fixed match part and sets how the
            // node on 0x76B answers.
            c.setup = kNode + QStringLiteral("; command on 22F001 * ") + QString::fromLatin1(row.rule);
            // The second node listens on 0x76A and answers at once. In these rows the connected
            // status names TX=0x76A.
            if (row.rightNode)
                c.setup += on76A;
            // A connected row expects the [UDS] line with that status, then the four known bytes
            // 0A..0D at offset 16 in hex.
            if (row.connected) {
                c.exitCode = 0;
                c.linesInOrder = QStringList{QStringLiteral("[UDS] CAN UDS 已连接：") + QString::fromUtf8(row.connected),
                                             QStringLiteral("[RESULT]"), QStringLiteral("0A 0B 0C 0D")};
                c.lastLine =
                    QStringLiteral("[CLI] CAN UDS struct read success, final status：结构体切片读取完成：4 字节");
            } else {
                // A failed probe must print neither the connected line nor a result.
                c.exitCode = 4;
                c.lastLine = lostConnection + QStringLiteral("标准 CAN UDS 探测失败：*");
                c.absentLines = QStringList{QStringLiteral("[CLI] CAN UDS 已连接，开始读取结构体：*"),
                                            QStringLiteral("[RESULT]")};
            }
            QTest::newRow(row.name) << c;
        }
    }
    {
        // Nobody answers the probe of the usual rates and identifiers.
        CanJobCase c;
        c.arguments = readArguments(QStringLiteral("imutest"), QStringLiteral("0"), QStringLiteral("4"),
                                    QStringLiteral("hex"));
        // No setup is given, and the row expects the probe to fail with exit 4.
        c.exitCode = 4;
        c.lastLine = lostConnection + QStringLiteral("标准 CAN UDS 探测失败：*");
        QTest::newRow("no node answers") << c;
    }
}

void TestCanUdsJob::slicesPastTheStructure_data()
{
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QString>("size");
    // Offsets travel as 16 bits: every slice that ends past 65536 is refused
    // the same way, however far past, and however the sum would wrap in 32 bits.
    QTest::newRow("70000") << "70000" << "4";
    QTest::newRow("last bytes cross the end") << "65534" << "4";
    // 2147483644 + 4 = 2147483648 = 2^31, one past the largest signed 32-bit value.
    QTest::newRow("near 2^31") << "2147483644" << "4";
    // Here 2147483644 + 1024 is likewise past 2^31, so a larger size does not change the refusal.
    QTest::newRow("near 2^31, 1024 bytes") << "2147483644" << "1024";
    // 0x7FFFFFFF is 2147483647, and adding 1 reaches 2^31.
    QTest::newRow("largest int") << "0x7FFFFFFF" << "1";
    // 4294967312 = 2^32 + 16, which would wrap to 16 in 32 bits and look like a valid offset. It
    // must still be refused.
    QTest::newRow("2^32 + 16") << "4294967312" << "4";
    // 18446744073709551615 = 2^64 - 1 still parses as an offset, and adding 1 would wrap to 0 in
    // 64 bits. It must be refused as a range error (2), unlike 2^64 in invalidArguments, which is
    // invalid (3).
    QTest::newRow("largest 64-bit") << "18446744073709551615" << "1";
}

void TestCanUdsJob::slicesPastTheStructure()
{
    QFETCH(QString, offset);
    QFETCH(QString, size);
    const QString refusal = QStringLiteral("读取范围无效：偏移与长度之和不能超过 65536");
    CanJobCase c;
    c.arguments = readArguments(QStringLiteral("imutest"), offset, size, QStringLiteral("hex"));
    c.setup = kNode;
    c.exitCode = 2;
    c.linesInOrder = QStringList{QStringLiteral("[RESULT]"), QStringLiteral("读取失败：") + refusal};
    c.lastLine = QStringLiteral("[CLI] CAN UDS struct read failed, final status：") + refusal;
    // Neither the job's nor the library's success line may appear, whatever the wrapping would
    // have produced.
    c.absentLines = QStringList{QStringLiteral("[CLI] CAN UDS struct read success*"),
                                QStringLiteral("[UDS] 结构体切片读取完成*")};
    QVERIFY(checkCase(c));
    // Refused before any structure request went out.
    for (const QString &line : m_bench.lastOutput())
        QVERIFY2(!line.contains(QLatin1String("22 F1 51")), qPrintable(line));
}

void TestCanUdsJob::invalidArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Builds a read with display type hex from plain strings, so that each row differs only in
    // name, offset and size.
    auto read = [](const char *name, const char *offset, const char *size) {
        return readArguments(QString::fromUtf8(name), QString::fromUtf8(offset), QString::fromUtf8(size),
                             QStringLiteral("hex"));
    };
    QTest::newRow("size 0") << read("imutest", "0", "0");
    // 1025 is one past the 1024-byte upper bound.
    QTest::newRow("size 1025") << read("imutest", "0", "1025");
    QTest::newRow("size -1") << read("imutest", "0", "-1");
    // 0x401 = 1025, so the limit also holds for hexadecimal sizes and for the other structure.
    QTest::newRow("size 0x401") << read("imucalib", "0", "0x401");
    QTest::newRow("size not a number") << read("imutest", "0", "four");
    QTest::newRow("offset -1") << read("imutest", "-1", "4");
    // The leading 0 makes the offset octal, and 9 is no octal digit, so the whole argument is
    // rejected.
    QTest::newRow("offset 09 is no octal number") << read("imutest", "09", "4");
    QTest::newRow("offset with a sign") << read("imutest", "+5", "4");
    QTest::newRow("offset in binary") << read("imutest", "0b11", "4");
    // 18446744073709551616 = 2^64 does not fit in 64 bits. It is rejected as an argument, not as a
    // range.
    QTest::newRow("offset past 64 bits") << read("imutest", "18446744073709551616", "4");
    QTest::newRow("size in binary") << read("imutest", "0", "0b11");
    QTest::newRow("unknown structure") << read("imu", "0", "4");
}

void TestCanUdsJob::invalidArguments()
{
    // Refused before any CAN access: the one line, also in the log file.
    QFETCH(QStringList, arguments);
    CanJobCase c;
    c.arguments = arguments;
    c.setup = kNode;
    c.exitCode = 3;
    c.linesInOrder = QStringList{kInvalid};
    c.lastLine = kInvalid;
    // The shared checks run first; the comparison below then requires the single line to be the
    // entire output, with nothing printed before or after it.
    QVERIFY(checkCase(c));
    QCOMPARE(m_bench.lastOutput(), QStringList{kInvalid});
}

void TestCanUdsJob::defaultLogBesideTheProgram_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("logName");
    // Each job kind has its own default log name beside the program. The upgrade jobs are included
    // so their defaults are checked the same way.
    QTest::newRow("PCAN upgrade") << QStringList{QStringLiteral("--pcan-upgrade"), QStringLiteral("a.firmware")}
                                  << QStringLiteral("pcan_upgrade_cli.log");
    QTest::newRow("GD CAN upgrade") << QStringList{QStringLiteral("--gd-can-upgrade"), QStringLiteral("a.firmware")}
                                    << QStringLiteral("gd_can_upgrade_cli.log");
    QTest::newRow("structure read") << readArguments(QStringLiteral("imutest"), QStringLiteral("0"),
                                                     QStringLiteral("4"), QStringLiteral("hex"))
                                    << QStringLiteral("can_uds_struct_cli.log");
}

void TestCanUdsJob::defaultLogBesideTheProgram()
{
    // Without a log option each job writes its log beside the executable
    // (a copy here, so the build folder stays clean).
    QFETCH(QStringList, arguments);
    QFETCH(QString, logName);
    // A separate folder per row, named after the log, keeps the three rows from seeing each
    // other's logs.
    const QString dir = m_bench.filePath(QStringLiteral("program-") + logName);
    QVERIFY(QDir().mkpath(dir));
    // The program is installed into that folder with an empty main QML, and an empty path means
    // the install failed.
    const QString program = TestSupport::installProgramWithMainQml(dir, QByteArray());
    QVERIFY(!program.isEmpty());
    CanJobCase c;
    // With no library each job stops early with 3, which is enough for it to write its default
    // log.
    c.library = CanJobLibrary::Missing;
    const TestSupport::ProcessResult result = m_bench.runProgram(program, c, arguments);
    // The job must end with exit code 3 and leave its log under logName inside the program's
    // folder.
    QVERIFY(TestSupport::jobEndedAs(result, 3, dir + QLatin1Char('/') + logName));
}

QTEST_GUILESS_MAIN(TestCanUdsJob)
#include "test_can_uds_job.moc"
