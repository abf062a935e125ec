// The UDS worker's ISO-TP channel on its own, over the CAN stand-in's bus to
// its UDS node: how requests are cut into frames, the node's flow control,
// and the faults of the transport (a silent node, failed reads and writes,
// error frames, a channel that is not open), judged from the exchange's
// result, its log and the frames that went out.

#include "UdsBench.h"

#include "diag/IsoTpChannel.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"

#include <QtTest>

#include <functional>

namespace {

QByteArray hexBytes(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// A channel opened on USB1 at 500K with 0x76B / 0x712, its log kept, and
// something to do when a frame is about to go out.
struct ChannelProbe
{
    ChannelProbe()
        : channel(
              loader, [this](const QString &line) { onLog(line); }, [] { return false; })
    {
    }

    bool open()
    {
        QString error;
        return loader.load(QString()) && channel.openClassic(kUsb1, 0x001C, 0x76B, 0x712, &error);
    }
    // Opened, and the node in its extended session (writes want it).
    bool openForWrites() { return open() && channel.exchange(QByteArray::fromHex("1003"), 800, true).ok; }
    bool logHas(const QString &fragment) const { return !log.filter(fragment).isEmpty(); }

    void onLog(const QString &line)
    {
        log << line;
        if (beforeWrite && line.startsWith(QLatin1String("TX ")))
            beforeWrite(line);
    }

    QStringList log;
    std::function<void(const QString &)> beforeWrite;
    GdCanUpgradeLoader loader;
    IsoTpChannel channel;
};

} // namespace

class TestIsoTpChannel : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void segmentation_data();
    void segmentation();
    void flowControlOfTheNode_data();
    void flowControlOfTheNode();
    void transportFaults_data();
    void transportFaults();

private:
    PcanSimControl m_sim;
    int m_node = -1; // the UDS node on USB1's bus, at 500K
};

void TestIsoTpChannel::init()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    QVERIFY((m_node = setUpUdsBus(m_sim, "bitrate=500K")) > 0);
}

void TestIsoTpChannel::segmentation_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("frames"); // what went out under 0x76B
    QTest::addColumn<QString>("answer");     // the response, or
    QTest::addColumn<QString>("error");      // why the exchange failed
    QTest::newRow("nothing to send") << "" << QStringList() << "" << "请求载荷为空";
    QTest::newRow("seven bytes: one single frame")
        << "2E F0 03 00 07 A1 20" << QStringList{"07 2E F0 03 00 07 A1 20"} << "6E F0 03" << "";
    // The node's eight-byte answer comes as a first frame too: the host's flow control answers it.
    QTest::newRow("eight bytes: a first frame and, after the go-ahead, one consecutive frame")
        << "2E F1 49 2D 40 F0 00 00"
        << QStringList{"10 08 2E F1 49 2D 40 F0", "21 00 00 AA AA AA AA AA", "30 00 F1 AA AA AA AA AA"}
        << "6E F1 49 2D 40 F0 00 00" << "";
    // The node takes all twenty bytes, and refuses a parameter write of that length.
    QTest::newRow("twenty bytes: consecutive frames 1 and 2")
        << "2E F1 49 2D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
        << QStringList{"10 14 2E F1 49 2D 00 01", "21 02 03 04 05 06 07 08", "22 09 0A 0B 0C 0D 0E 0F"} << ""
        << "服务 0x2E 返回负响应：消息长度或格式错误";
}

void TestIsoTpChannel::segmentation()
{
    QFETCH(QString, payload);
    QFETCH(QStringList, frames);
    QFETCH(QString, answer);
    ChannelProbe probe;
    QVERIFY(probe.openForWrites());
    const int before = m_sim.transmitted(kUsb1).size();

    const Uds::UdsTransferResult result = probe.channel.exchange(hexBytes(QString(payload).remove(' ')), 800, true);
    QTEST(result.errorText, "error");
    QCOMPARE(result.ok, !answer.isEmpty());
    QCOMPARE(formatHexBytes(result.response).left(answer.size()), answer);
    // What went out under the TX id, in order; the node took the whole request.
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before), frames);
    if (frames.size() > 1)
        QCOMPARE(m_sim.nodeQuery(m_node, QStringLiteral("requests")).split(';').last(), payload);
}

void TestIsoTpChannel::flowControlOfTheNode_data()
{
    QTest::addColumn<QString>("flowControl"); // the node's answer to a first frame
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("consecutiveSent");
    QTest::newRow("go ahead") << "fc normal" << "" << true;
    QTest::newRow("three waits, then go ahead") << "fc wait 3" << "" << true;
    QTest::newRow("overflow: the request stops after its first frame")
        << "fc overflow" << "设备流控报告溢出，已中止发送：32 00 00 AA AA AA AA AA" << false;
    QTest::newRow("waits without end are cut off") << "fc wait 30" << "设备连续要求等待 10 次，已中止发送" << false;
    QTest::newRow("no flow control at all") << "silent 1" << "等待流控失败：等待设备响应超时" << false;
}

void TestIsoTpChannel::flowControlOfTheNode()
{
    QFETCH(QString, flowControl);
    QFETCH(QString, error);
    ChannelProbe probe;
    QVERIFY(probe.openForWrites());
    QVERIFY(m_sim.nodeCommand(m_node, flowControl));
    const int before = m_sim.transmitted(kUsb1).size();
    const QString valueBefore = m_sim.nodeQuery(m_node, QStringLiteral("param 50"));
    QVERIFY(valueBefore != QStringLiteral("2.000000"));

    // Parameter 50 set to 2.0.
    const Uds::UdsTransferResult result = probe.channel.exchange(hexBytes("2EF1493240000000"), 800, true);
    QCOMPARE(result.errorText, error);
    QCOMPARE(result.ok, error.isEmpty());
    if (error.startsWith(QStringLiteral("设备")))
        QVERIFY(probe.logHas(error));
    QFETCH(bool, consecutiveSent);
    const QStringList sent = transmittedData(m_sim, 0x76B).mid(before);
    QCOMPARE(sent.value(0), QStringLiteral("10 08 2E F1 49 32 40 00"));
    // The consecutive frame, then the host's flow control for the node's eight-byte answer.
    const QStringList rest = {"21 00 00 AA AA AA AA AA", "30 00 F1 AA AA AA AA AA"};
    QCOMPARE(sent.mid(1), consecutiveSent ? rest : QStringList());
    QCOMPARE(m_sim.nodeQuery(m_node, QStringLiteral("param 50")),
             consecutiveSent ? QStringLiteral("2.000000") : valueBefore);
}

void TestIsoTpChannel::transportFaults_data()
{
    QTest::addColumn<QString>("fault");   // a set-up line of the stand-in, or "node: <command>"
    QTest::addColumn<QString>("request"); // 22 F0 01 (one frame each way) or 22 F0 0C (an answer of three)
    QTest::addColumn<QString>("error");   // "" for an exchange that succeeds
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("framesSent");

    QTest::newRow("a silent node") << "node: silent 1" << "22F001" << "等待设备响应超时" << "TX ID=0x76B" << 1;
    QTest::newRow("an answer after the time") << "node: delay_ms 1000" << "22F001" << "等待设备响应超时" << "" << 1;
    // The flush's read passes; the wait's first read fails.
    QTest::newRow("a bus error while waiting")
        << "status CAN_Read USB1 0x8 1 after=1" << "22F001"
        << "Bus error: an error counter reached the 'heavy' limit"
        << "总线错误：Bus error: an error counter reached the 'heavy' limit" << 1;
    QTest::newRow("another failed read while waiting")
        << "status CAN_Read USB1 0x20000 1 after=1" << "22F001" << "Invalid data, function, or action" << "" << 1;
    QTest::newRow("a refused request") << "status CAN_Write USB1 0x80 1" << "22F001" << "Transmit queue is full"
                                       << "发送失败：Transmit queue is full" << 0;
    QTest::newRow("a refused flow control")
        << "status CAN_Write USB1 0x80 1 after=1" << "22F00C" << "发送流控帧失败：Transmit queue is full"
        << "发送失败：Transmit queue is full" << 1;
    QTest::newRow("bus-off") << "busoff USB1" << "22F001" << "Bus error: the CAN controller is in bus-off state"
                             << "发送失败：Bus error: the CAN controller is in bus-off state" << 0;
    QTest::newRow("error frames before the answer are read past")
        << "error frames" << "22F00C" << "" << "RX ID=0x712 DATA=10 13 62 F0 0C" << 2;
    QTest::newRow("no channel open") << "closed" << "22F001" << "CAN 通道未打开" << "" << 0;
}

void TestIsoTpChannel::transportFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, request);
    QFETCH(QString, logged);
    ChannelProbe probe;
    QVERIFY(probe.open());
    if (fault.startsWith(QLatin1String("node: "))) {
        QVERIFY(m_sim.nodeCommand(m_node, fault.mid(6)));
    } else if (fault == QLatin1String("error frames")) {
        // Two error frames reach the queue as the request goes out, before any answer.
        probe.beforeWrite = [&](const QString &line) {
            if (line.contains(QLatin1String("DATA=03 22")))
                for (int i = 0; i < 2; ++i)
                    QVERIFY(m_sim.injectFrame(kUsb1, 0, PcanBasic::MessageErrorFrame, hexBytes("0400000000")));
        };
    } else if (fault == QLatin1String("closed")) {
        probe.channel.close();
    } else {
        QVERIFY(m_sim.configure(fault));
    }
    const int before = m_sim.transmitted(kUsb1).size();

    const Uds::UdsTransferResult result = probe.channel.exchange(hexBytes(request), 800, true);
    QTEST(result.errorText, "error");
    QCOMPARE(result.ok, result.errorText.isEmpty());
    if (result.ok)
        QVERIFY(result.response.startsWith(hexBytes("62") + hexBytes(request).mid(1)));
    if (!logged.isEmpty())
        QVERIFY2(probe.logHas(logged), qPrintable(probe.log.join('\n')));
    if (!logged.startsWith(QStringLiteral("总线错误")))
        QVERIFY(!probe.logHas(QStringLiteral("总线错误")));
    QTEST(int(m_sim.transmitted(kUsb1).size() - before), "framesSent");
}

QTEST_GUILESS_MAIN(TestIsoTpChannel)
#include "test_isotp_channel.moc"
