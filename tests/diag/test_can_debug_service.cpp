// The raw CAN and CAN FD console against the stand-in: an echo node answers
// what the console sends, so sending, receiving, the display and the filter
// are seen over the stand-in bus in classic and in CAN FD mode.

#include "UdsBench.h"

#include "diag/CanDebugService.h"

#include <QSignalSpy>
#include <QtTest>

class TestCanDebugService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void scanAndConnectChecks();
    void scanKeepsProbeOrder();
    void classicSendReceiveAndFilter();
    void canFdFrames();
    void sendRefusals_data();
    void sendRefusals();
    void historyIsBounded();

private:
    PcanSimControl m_sim;
};

void TestCanDebugService::init()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    // No UDS node is added here; tests that need answers add their own echo node.
    setUpUdsBus(m_sim, nullptr);
}

void TestCanDebugService::scanAndConnectChecks()
{
    // With USB2 reported occupied, the scan lists it with its occupied suffix, and connecting to
    // it fails.
    QVERIFY(m_sim.configure(QStringLiteral("channel USB2 occupied")));
    CanDebugService console;
    QCOMPARE(console.classicBaudRates().size(), 8);
    QVERIFY(!console.classicBaudRates().contains(QStringLiteral("800K")));
    // The exact list of eight rates, in this order, and without 800K.
    QCOMPARE(console.classicBaudRates(), QStringList({"1M", "500K", "250K", "125K", "100K", "50K", "20K", "10K"}));
    console.refreshDevices();
    QCOMPARE(console.channelOptions(), QStringList({"USB1", QStringLiteral("USB2 # 占用中")}));
    QCOMPARE(console.statusText(), QStringLiteral("已检测到 2 个 PCAN 通道"));

    // USB7 was not among the scanned channels, so the connect is refused.
    QVERIFY(!console.connectBus(QStringLiteral("USB7"), QStringLiteral("500K"), false, QString()));
    QCOMPARE(console.statusText(), QStringLiteral("请先选择已插入的 PCAN 通道"));
    // The leading space is not trimmed from the rate, and the refusal quotes the rate as given.
    QVERIFY(!console.connectBus(QStringLiteral("USB1"), QStringLiteral(" 500K"), false, QString()));
    QCOMPARE(console.statusText(), QStringLiteral("不支持的波特率:  500K"));
    QVERIFY(!console.connectBus(QStringLiteral("USB2 # 占用中"), QStringLiteral("500K"), false, QString()));
    QVERIFY(console.statusText().startsWith(QStringLiteral("连接失败: ")));
    // 800K is accepted although not listed; lower case too.
    QVERIFY(console.connectBus(QStringLiteral("usb1"), QStringLiteral("800k"), false, QString()));
    QCOMPARE(console.statusText(), QStringLiteral("已连接 USB1 (标准CAN 800k)"));
    // This checks the driver side: the first CAN_Initialize on 0x51 must carry 0x16 for the 800k
    // request.
    QVERIFY(m_sim.callsStartingWith(QStringLiteral("CAN_Initialize 0x51")).value(0).contains(QStringLiteral("0x16")));
    console.disconnectBus();
    QCOMPARE(console.statusText(), QStringLiteral("已断开"));
    QVERIFY(!m_sim.isInitialized(kUsb1));
    // A disconnect while not connected leaves the status text unchanged.
    console.disconnectBus(); // not connected: the status stays
    QCOMPARE(console.statusText(), QStringLiteral("已断开"));

    PcanSimControl classicOnly(PcanSimControl::Variant::Classic);
    setUpUdsBus(classicOnly, nullptr);
    CanDebugService classic;
    QVERIFY(!classic.connectBus(QStringLiteral("USB1"), QStringLiteral("500K"), true, QStringLiteral("2M")));
    QCOMPARE(classic.statusText(), QStringLiteral("当前 PCANBasic.dll 不支持 CANFD 接口"));
    QVERIFY(classic.connectBus(QStringLiteral("USB1"), QStringLiteral("500K"), false, QString()));
}

void TestCanDebugService::scanKeepsProbeOrder()
{
    // PCI1 has the lowest handle (0x41) but is probed last: the console does
    // not sort its list by handle as the other services do.
    QVERIFY(m_sim.configure(QStringLiteral("channel PCI1")));
    CanDebugService console;
    console.refreshDevices();
    QCOMPARE(console.channelOptions(), QStringList({"USB1", "USB2", "PCI1"}));
    QCOMPARE(console.statusText(), QStringLiteral("已检测到 3 个 PCAN 通道"));
}

void TestCanDebugService::classicSendReceiveAndFilter()
{
    // The echo node returns each frame with its id plus 0x10, so 0x321 comes back as 0x331.
    QVERIFY(m_sim.addNode(QStringLiteral("echo bitrate=500K offset=0x10")) > 0);
    CanDebugService console;
    QSignalSpy logChanged(&console, &CanDebugService::logTextChanged);
    QVERIFY(console.connectBus(QStringLiteral("USB1"), QStringLiteral("500K"), false, QString()));
    QCOMPARE(console.statusText(), QStringLiteral("已连接 USB1 (标准CAN 500K)"));
    // Ids are accepted with or without 0x, and payload bytes may be one digit or lower case: "01 2
    // ff" goes out as 01 02 FF.
    QVERIFY(console.sendFrame(QStringLiteral("0x321"), QStringLiteral("48 69 00 ff"), false, true));
    QVERIFY(console.sendFrame(QStringLiteral("7EF"), QStringLiteral("01 2 ff"), false, false));
    // An extended id with an empty payload goes out as type 0x02 with no data.
    QVERIFY(console.sendFrame(QStringLiteral("1ABCDE"), QString(), true, false));
    const QList<PcanSimControl::Frame> sent = m_sim.transmitted(kUsb1);
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent[0].id, 0x321u);
    QCOMPARE(sent[0].type, quint8(0x00));
    QCOMPARE(sent[1].data, QByteArray::fromHex("0102FF"));
    QCOMPARE(sent[2].type, quint8(0x02));
    QVERIFY(sent[2].data.isEmpty());

    // The echoes arrive; the log is rebuilt at the next second tick.
    QTRY_VERIFY_WITH_TIMEOUT(console.history().size() == 3, 5000);
    // In hex display, a zero-byte frame shows as "<empty>".
    QTRY_COMPARE_WITH_TIMEOUT(console.logText(), QStringLiteral("48 69 00 FF\n01 02 FF\n<empty>"), 5000);
    QCOMPARE(console.history().first().id, 0x331u);
    QVERIFY(!console.history().first().fd);

    console.setHexDisplay(false);
    // In text display, the bytes 48 69 00 FF show as "Hi..", non-printable bytes becoming dots,
    // and the empty frame gives an empty line.
    QCOMPARE(console.logText(), QStringLiteral("Hi..\n...\n"));
    console.setFilterIdText(QStringLiteral("0x7ff"));
    console.setFilterEnabled(true);
    // The echo of 0x7EF is 0x7EF + 0x10 = 0x7FF, so only its "..." line passes the filter.
    QCOMPARE(console.logText(), QStringLiteral("..."));
    console.setFilterIdText(QStringLiteral("not hex")); // id 0: everything shows
    QCOMPARE(console.logText(), QStringLiteral("Hi..\n...\n"));
    console.setFilterIdText(QStringLiteral("7FF"));
    QCOMPARE(console.logText(), QStringLiteral("..."));
    console.setFilterIdText(QStringLiteral("+7FF")); // not an identifier either
    QCOMPARE(console.logText(), QStringLiteral("Hi..\n...\n"));
    // logTextChanged emits only on a real change; re-enabling an enabled filter emits nothing.
    const int rebuilt = logChanged.size();
    console.setFilterEnabled(true); // unchanged: nothing
    QCOMPARE(logChanged.size(), rebuilt);

    // clearLog empties both the text and the kept history.
    console.clearLog();
    QVERIFY(console.logText().isEmpty());
    QVERIFY(console.history().isEmpty());
}

void TestCanDebugService::canFdFrames()
{
    // With offset 1, 0x18FF0001 comes back as 0x18FF0002.
    QVERIFY(m_sim.addNode(QStringLiteral("echo bitrate=500K data=2M offset=1")) > 0);
    CanDebugService console;
    QVERIFY(console.connectBus(QStringLiteral("USB1"), QStringLiteral("500K"), true, QStringLiteral("2M")));
    QCOMPARE(console.statusText(), QStringLiteral("已连接 USB1 (CANFD 500K/2M)"));
    // Nine bytes take the 12-byte length, three zeros added.
    QVERIFY(console.sendFrame(QStringLiteral("100"), QStringLiteral("01 02 03 04 05 06 07 08 09"), false, true));
    QVERIFY(console.sendFrame(QStringLiteral("18FF0001"), QStringLiteral("AA"), true, false));
    const QList<PcanSimControl::Frame> sent = m_sim.transmitted(kUsb1);
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].type, quint8(0x0C));
    QCOMPARE(sent[0].data, QByteArray::fromHex("010203040506070809000000"));
    QCOMPARE(sent[1].type, quint8(0x06));
    QTRY_COMPARE_WITH_TIMEOUT(console.history().size(), 2, 5000);
    // Only the first frame was sent with the fourth argument true, and only its echo shows
    // bitRateSwitch.
    QVERIFY(console.history()[0].fd);
    QVERIFY(console.history()[0].bitRateSwitch);
    QVERIFY(!console.history()[1].bitRateSwitch);
    QCOMPARE(console.history()[1].id, 0x18FF0002u);
    QTRY_COMPARE_WITH_TIMEOUT(console.logText(), QStringLiteral("01 02 03 04 05 06 07 08 09 00 00 00\nAA"), 5000);
    // Sixty-five one-byte values, each "1 ", is one over the CANFD limit of 64.
    QVERIFY(!console.sendFrame(QStringLiteral("100"), QString(65, QLatin1Char('1')).replace(QLatin1String("1"), QLatin1String("1 ")),
                               false, false));
    QCOMPARE(console.statusText(), QStringLiteral("CANFD 数据最多 64 字节"));
}

void TestCanDebugService::sendRefusals_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<QString>("status");
    QTest::newRow("standard id too big") << "800" << "" << false << "标准帧 ID 不能超过 0x7FF";
    QTest::newRow("extended id too big") << "0x20000000" << "" << true << "扩展帧 ID 不能超过 0x1FFFFFFF";
    // The message quotes the id as typed, leading space included. Surrounding spaces alone do not
    // refuse an id, as the later send of " 0x7FF " shows.
    QTest::newRow("id not hex") << " xyz" << "" << false << "无效CAN ID:  xyz";
    // "100" is three digits, more than one byte holds.
    QTest::newRow("byte too big") << "100" << "01 100" << false << "无效HEX字节: 100";
    // Identifiers and bytes are plain hexadecimal digits: no sign, one prefix at most, none on a byte.
    QTest::newRow("id with a sign") << "+7FF" << "" << false << "无效CAN ID: +7FF";
    QTest::newRow("id with two prefixes") << "0x0x12" << "" << false << "无效CAN ID: 0x0x12";
    QTest::newRow("byte with a prefix") << "100" << "01 0x12" << false << "无效HEX字节: 0x12";
    QTest::newRow("byte with a sign") << "100" << "+1" << false << "无效HEX字节: +1";
    // Nine bytes are refused in classic mode, whereas CANFD pads nine bytes to twelve.
    QTest::newRow("nine bytes classic") << "100" << "1 2 3 4 5 6 7 8 9" << false << "标准CAN 数据最多 8 字节";
}

void TestCanDebugService::sendRefusals()
{
    CanDebugService console;
    // Before connectBus, every send is refused with the not-connected status.
    QVERIFY(!console.sendFrame(QStringLiteral("100"), QString(), false, false));
    QCOMPARE(console.statusText(), QStringLiteral("未连接，无法发送"));
    QVERIFY(console.connectBus(QStringLiteral("USB1"), QStringLiteral("500K"), false, QString()));
    QFETCH(QString, id);
    QFETCH(QString, payload);
    QFETCH(bool, extended);
    QVERIFY(!console.sendFrame(id, payload, extended, false));
    QTEST(console.statusText(), "status");
    // A refused send puts nothing on the bus.
    QVERIFY(m_sim.transmitted(kUsb1).isEmpty());
    // 0x800 is over the standard limit of 0x7FF but valid as an extended id.
    QVERIFY(console.sendFrame(QStringLiteral("800"), QString(), true, false)); // fine as an extended id
    QVERIFY(console.sendFrame(QStringLiteral("7FF"), QString(), false, false));
    QVERIFY(console.sendFrame(QStringLiteral(" 0x7FF "), QString(), false, false));
    QVERIFY(console.sendFrame(QStringLiteral("321"), QString(), false, false));
    QList<quint32> ids;
    for (const auto &frame : m_sim.transmitted(kUsb1))
        ids << frame.id;
    // " 0x7FF " went out as 0x7FF, the same as the plain "7FF".
    QCOMPARE(ids, QList<quint32>({0x800, 0x7FF, 0x7FF, 0x321}));
}

void TestCanDebugService::historyIsBounded()
{
    CanDebugService console;
    QVERIFY(console.connectBus(QStringLiteral("USB1"), QStringLiteral("500K"), false, QString()));
    // 301 frames go out with ids 0 to 300, each one byte long.
    for (int i = 0; i < 301; ++i)
        QVERIFY(m_sim.injectFrame(kUsb1, quint32(i), 0x00, QByteArray(1, char(i))));
    QVERIFY(m_sim.injectFrame(kUsb1, 0x7FF, 0x40, QByteArray(1, 'E'))); // an error frame is not kept
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.pendingCount(kUsb1) == 0, 5000);
    // Ids 50 to 300 make 251 frames: the oldest fifty were dropped, and the error frame was not
    // kept.
    QTRY_COMPARE_WITH_TIMEOUT(console.history().size(), 251, 5000);
    QCOMPARE(console.history().first().id, 50u);
    QCOMPARE(console.history().last().id, 300u);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, whose event loop the QTRY waits spin so the
// console's timers and reads run.
QTEST_GUILESS_MAIN(TestCanDebugService)
#include "test_can_debug_service.moc"
