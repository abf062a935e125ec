// The GD-series CAN / CAN FD upgrade service against the CAN stand-in and its
// GD boot-loader node: choices checked and refused (modes, bit-rate pairs,
// identifiers, node ids), the monitor connection with the boot-loader's
// announcement, whole runs over classic CAN and CAN FD through the worker
// thread, a stop, a second start while running, and a failed run's status.

#include "link/PcanBusSettings.h"
#include "tests/upgrade/GdCanBench.h"
#include "upgrade/can/GdCanUpgradeService.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Bound for each QTRY wait and for a stopped run to emit upgradeFinished; it covers monitor lines
// and statuses that only arrive once the event loop turns.
constexpr int kWaitMs = 5000;
// Bound for a whole run on the worker thread to emit upgradeFinished. It is far longer than
// kWaitMs because the run sends every packet of the package before the CRC query.
constexpr int kRunMs = 90000;
constexpr quint16 kUsb1 = 0x51;

// Splits the accumulated log on newlines and drops empty pieces, so a trailing newline leaves no
// empty last element and the first() and last() checks see real lines.
QStringList logLines(const GdCanUpgradeService &service)
{
    return service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Counts the log lines that contain part as a case-sensitive substring. A check that something was
// logged exactly once compares this count with 1; a check that it never appeared compares it with
// 0.
int linesContaining(const GdCanUpgradeService &service, const QString &part)
{
    return int(logLines(service).filter(part).size());
}

} // namespace

// Each test builds a fresh bench and package in init, and cleanup drops the service. No test sees
// another's channel state, nodes or log.
class TestGdCanUpgradeService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void constantsAndTiming();
    void modeKeys_data();
    void modeKeys();
    void refusedChoices_data();
    void refusedChoices();
    void identifiersAndChannelNames();
    void receiveIdentifierOfANodeId_data();
    void receiveIdentifierOfANodeId();
    void heldSettingsAreThoseInUse();
    void monitorDetectsTheAnnouncementOnce();
    void monitorHearsTheNodesOwnAnnouncement();
    void wholeRuns_data();
    void wholeRuns();
    void secondStartWhileRunning();
    void stopWhileSynchronising();
    void failedRunKeepsTheWorkersLine();
    void scanWithoutLibrary();

private:
    // Replaces m_service, so a second call destroys the first service; every test calls it once.
    // The returned pointer stays owned by the member.
    GdCanUpgradeService *makeService();

    // Members are destroyed in reverse order, so m_service goes before m_bench. cleanup also drops
    // the service first, so it is gone before the next init replaces the bench.
    std::unique_ptr<GdCanBench> m_bench;
    std::unique_ptr<GdCanUpgradeService> m_service;
    // Filled by makePackage in init; the tests use its absoluteFilePath and expectedCrc.
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestGdCanUpgradeService::init()
{
    m_bench = std::make_unique<GdCanBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
    // A 2048-byte package named gd.firmware, rebuilt for every test so a test that resizes or
    // removes it affects no other.
    QVERIFY(m_bench->makePackage(QStringLiteral("gd.firmware"), 2048, &m_package));
}

void TestGdCanUpgradeService::cleanup()
{
    // Resetting the service here closes any channel it still holds while the bench that serves it
    // is alive.
    m_service.reset();
}

GdCanUpgradeService *TestGdCanUpgradeService::makeService()
{
    m_service = std::make_unique<GdCanUpgradeService>();
    return m_service.get();
}

void TestGdCanUpgradeService::constantsAndTiming()
{
    // A fresh service has opened nothing, so these values are its defaults.
    GdCanUpgradeService *service = makeService();
    QCOMPARE(service->statusText(), QStringLiteral("等待开始"));
    QCOMPARE(service->baudRates(), QStringList({"250K", "500K", "1M"}));
    // Compared verbatim: it is the bit-timing text the service hands to CAN FD runs when none is
    // chosen.
    QCOMPARE(service->defaultFdBitrate(),
             QStringLiteral("f_clock_mhz=80, nom_brp=10, nom_tseg1=12, nom_tseg2=3, nom_sjw=3, data_brp=1, "
                            "data_tseg1=11, data_tseg2=4, data_sjw=4, ssp_offset=12"));
    QVERIFY(service->noBrsForSmallFrames());
    // The arguments map onto interFrameGapMs, postAckGapMs, startSettleMs and the small-frame
    // switch: -5 is clamped to 0, 3 stays 3, 0 stays 0, and false turns the no-BRS option off.
    service->setProgramTiming(-5, 3, 0, false);
    QCOMPARE(service->interFrameGapMs(), 0);
    QCOMPARE(service->postAckGapMs(), 3);
    QCOMPARE(service->startSettleMs(), 0);
    QVERIFY(!service->noBrsForSmallFrames());
}

void TestGdCanUpgradeService::modeKeys_data()
{
    QTest::addColumn<QString>("key");
    // Expected entries end in a blank where they must not match by prefix: "CAN_Initialize " would
    // otherwise also count the "CAN_InitializeFD" call.
    QTest::addColumn<QString>("opened"); // the entry the channel was opened with; empty: refused
    // Surrounding blanks and letter case do not matter: "  FD " and "CanFd" both open the channel
    // through the FD entry.
    QTest::newRow("FD with blanks") << "  FD " << "CAN_InitializeFD";
    QTest::newRow("CanFd") << "CanFd" << "CAN_InitializeFD";
    QTest::newRow("Classic") << "Classic" << "CAN_Initialize ";
    QTest::newRow("standard") << "standard" << "CAN_Initialize ";
    QTest::newRow("ClassicCAN") << "ClassicCAN" << "CAN_Initialize ";
    QTest::newRow("can") << "CAN" << "CAN_Initialize ";
    // Only the listed spellings are taken, so "can-fd" is refused like the empty key.
    QTest::newRow("hyphenated") << "can-fd" << "";
    QTest::newRow("empty") << "" << "";
}

void TestGdCanUpgradeService::modeKeys()
{
    QFETCH(QString, key);
    QFETCH(QString, opened);
    GdCanUpgradeService *service = makeService();
    // Arguments are channel, nominal rate, mode key, data rate, TX identifier and RX identifier;
    // the data rate is passed here even for classic keys.
    const bool connected = service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), key,
                                                  QStringLiteral("2M"), QStringLiteral("0x64"), QStringLiteral("0xC8"));
    // connectDevice reports success exactly when a row names an open entry.
    QCOMPARE(connected, !opened.isEmpty());
    if (opened.isEmpty()) {
        QCOMPARE(service->statusText(), QStringLiteral("CAN 模式无效"));
        QVERIFY(!m_bench->sim().isInitialized(kUsb1));
        return;
    }
    // Exactly one open call of the expected kind, so the key chose one path and no fallback opened
    // the channel a second time.
    QCOMPARE(m_bench->sim().callsStartingWith(opened).size(), 1);
    QVERIFY(service->connected());
    QCOMPARE(service->statusText(), QStringLiteral("GD系列CAN 已连接，正在监听总线数据"));
    // Disconnecting closes the channel (checked below) and replaces the listening status.
    service->disconnectDevice();
    QCOMPARE(service->statusText(), QStringLiteral("GD系列CAN 已断开"));
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
}

void TestGdCanUpgradeService::refusedChoices_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("tx");
    QTest::addColumn<QString>("rx");
    QTest::addColumn<QString>("status");
    // Bit-rate pairs of CAN FD.
    QTest::newRow("data below nominal") << "canfd" << "1M" << "500K" << "0x64" << "0xC8"
                                        << "CANFD 数据域波特率不能低于仲裁域波特率";
    // 125K is a valid rate but not one of the three nominal rates offered for CAN FD.
    QTest::newRow("nominal not offered") << "canfd" << "125K" << "2M" << "0x64" << "0xC8"
                                         << "当前仅支持 250K、500K、1M 作为 CANFD 仲裁域波特率";
    // 3M parses but is missing from the data rates the service accepts.
    QTest::newRow("data not offered") << "canfd" << "500K" << "3M" << "0x64" << "0xC8"
                                      << "当前仅支持 500K、1M、2M、4M、5M、8M 作为 CANFD 数据域波特率";
    // Rates are checked for form before membership, so text that is no rate gets the format
    // message rather than the not-offered one.
    QTest::newRow("nominal not a rate") << "canfd" << "fast" << "2M" << "0x64" << "0xC8"
                                        << "CANFD 仲裁域波特率格式无效，示例：250K、500K、1M";
    // An empty data rate counts as malformed in CAN FD mode.
    QTest::newRow("data not a rate") << "canfd" << "500K" << "" << "0x64" << "0xC8"
                                     << "CANFD 数据域波特率格式无效，示例：500K、1M、2M、4M";
    // Classic rates, and the data rate ignored.
    QTest::newRow("classic 125K") << "classic" << "125K" << "2M" << "0x64" << "0xC8" << "标准 CAN 波特率无效";
    // Identifiers: not a number, 0, wider than 29 bits.
    QTest::newRow("tx not a number") << "classic" << "500K" << "" << "x64" << "0xC8" << "发送 ID 无效";
    // Zero is refused as an identifier. parseId's refusals also come out as 0, so the two cases
    // get the same status.
    QTest::newRow("tx zero") << "classic" << "500K" << "" << "0" << "0xC8" << "发送 ID 无效";
    // 0x20000000 is 2^29, one past the widest extended identifier; 0x1FFFFFFF, the last one
    // inside, is accepted below.
    QTest::newRow("tx above 29 bits") << "classic" << "500K" << "" << "0x20000000" << "0xC8" << "发送 ID 无效";
    // The RX identifier gets the same 29-bit limit in CAN FD mode.
    QTest::newRow("rx above 29 bits") << "canfd" << "500K" << "2M" << "0x64" << "0xFFFFFFFF" << "接收 ID 无效";
    // An empty RX text is refused and not read as a default.
    QTest::newRow("rx empty") << "classic" << "500K" << "" << "0x64" << "" << "接收 ID 无效";
}

void TestGdCanUpgradeService::refusedChoices()
{
    QFETCH(QString, mode);
    QFETCH(QString, baud);
    QFETCH(QString, data);
    QFETCH(QString, tx);
    QFETCH(QString, rx);
    QFETCH(QString, status);
    GdCanUpgradeService *service = makeService();
    QSignalSpy finished(service, &GdCanUpgradeService::upgradeFinished);
    // The same validation runs for a monitor connect and for a start, so both are refused with the
    // same status text.
    QVERIFY(!service->connectDevice(QStringLiteral("USB1"), baud, mode, data, tx, rx));
    QCOMPARE(service->statusText(), status);
    // The argument after the firmware path is left empty here as in every start of this file. The
    // refusal must also leave the log empty, emit no upgradeFinished and open nothing.
    QVERIFY(!service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), baud, mode, data, tx, rx));
    QCOMPARE(service->statusText(), status);
    QVERIFY(!service->running());
    QVERIFY(service->logText().isEmpty());
    QCOMPARE(finished.size(), 0);
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
    // The largest extended identifier is taken.
    QCOMPARE(GdCanUpgradeService::parseId(QStringLiteral("0x1FFFFFFF")), 0x1FFFFFFFu);
}

void TestGdCanUpgradeService::identifiersAndChannelNames()
{
    QVERIFY(m_bench->sim().configure(QStringLiteral("channel USB3 occupied")));
    GdCanUpgradeService *service = makeService();
    service->refreshDevices();
    // Channels are listed in order, with the occupied one carrying its note after " # ".
    QCOMPARE(service->channelOptions(), QStringList({"USB1", "USB2", "USB3 # 占用中"}));
    // The count includes the occupied channel: three are detected although one cannot be opened.
    QCOMPARE(service->statusText(), QStringLiteral("已自动检测到 3 个 PCAN 设备"));
    // Decimal 200 is 0xC8; "usb1" finds USB1.
    QVERIFY(service->connectDevice(QStringLiteral("usb1"), QStringLiteral("500k"), QStringLiteral("classic"), QString(),
                                   QStringLiteral("0x64"), QStringLiteral("200")));
    // Lower-case channel and rate text are accepted. The RX identifier typed in decimal is logged
    // in hex, so 200 appears as 0xC8.
    QVERIFY(logLines(*service).last().endsWith(QStringLiteral("已连接 GD系列CAN（模式：标准 CAN，TX=0x64，RX=0xC8）")));
    QVERIFY(m_bench->sim().calls().contains(QStringLiteral("CAN_FilterMessages 0x51 from=0xC8 to=0xC8 mode=2 -> 0x0")));
    // The occupied one is found without its note, in another case, and refused by the adapter.
    QVERIFY(!service->connectDevice(QStringLiteral("Usb3"), QStringLiteral("500K"), QStringLiteral("classic"), QString(),
                                    QStringLiteral("0x64"), QStringLiteral("0xC8")));
    // The status carries the adapter's own error text after the service's prefix.
    QCOMPARE(service->statusText(), QStringLiteral("连接失败：Channel is in use by another application"));
    QVERIFY(!service->connected());
    // A new connect closes the previous channel before trying the new one, even when the new one
    // then fails.
    QVERIFY(!m_bench->sim().isInitialized(kUsb1)); // the first connection was closed first
    // An octal text is read as octal.
    QCOMPARE(GdCanUpgradeService::parseId(QStringLiteral("0144")), 0x64u);
    // Read as every other number the user types (as C writes them): no sign, no binary.
    QCOMPARE(GdCanUpgradeService::parseId(QStringLiteral("+0x64")), 0u);
    // A binary prefix is not read either, so it is refused the same way.
    QCOMPARE(GdCanUpgradeService::parseId(QStringLiteral("0b1100100")), 0u);
}

void TestGdCanUpgradeService::receiveIdentifierOfANodeId_data()
{
    QTest::addColumn<QString>("nodeId");
    // An empty expected value means the Node_ID is refused.
    QTest::addColumn<QString>("rxId");
    // Empty text and Node_ID 0 both give 0xC8, the default receive identifier.
    QTest::newRow("empty") << "" << "0xC8";
    QTest::newRow("zero") << "0" << "0xC8";
    // The rows fit 0x64 plus the Node_ID: 5 gives 0x69, and blanks around the number are ignored.
    QTest::newRow("five") << " 5 " << "0x69";
    // A decimal with a zero fraction counts as the integer 5.
    QTest::newRow("five with a zero fraction") << "5.0" << "0x69";
    // 1048575 is 0xFFFFF; 0xFFFFF + 0x64 gives 0x100063, still inside 29 bits.
    QTest::newRow("largest") << "1048575" << "0x100063";
    QTest::newRow("a fraction") << "5.5" << "";
    QTest::newRow("negative") << "-1" << "";
    // 1048576 is one past the largest Node_ID the status message allows.
    QTest::newRow("too large") << "1048576" << "";
    // Exponent form is refused even though it names an integer.
    QTest::newRow("exponent") << "1e3" << "";
    // Hex text is refused, unlike the identifier fields, which take it.
    QTest::newRow("hexadecimal") << "0x10" << "";
    QTest::newRow("not a number") << "abc" << "";
}

void TestGdCanUpgradeService::receiveIdentifierOfANodeId()
{
    QFETCH(QString, nodeId);
    QFETCH(QString, rxId);
    GdCanUpgradeService *service = makeService();
    // On refusal the returned text is empty and the status explains the rule. A valid Node_ID
    // leaves the status untouched.
    QCOMPARE(service->receiveIdForNode(nodeId), rxId);
    if (rxId.isEmpty())
        QCOMPARE(service->statusText(), QStringLiteral("Node_ID 无效：应为 0 到 1048575 之间的整数"));
    else
        QCOMPARE(service->statusText(), QStringLiteral("等待开始"));
}

void TestGdCanUpgradeService::heldSettingsAreThoseInUse()
{
    // The node waits in its boot-loader with Node_ID 5 and announces itself every 100 ms; a
    // positive return means the bench added it.
    QVERIFY(m_bench->addNode(QStringLiteral("bitrate=1M data=2M"), QStringLiteral("start=boot node_id=5 announce_ms=100")) > 0);
    GdCanUpgradeService *service = makeService();
    // The service's own settings object: what it holds is what a page shows.
    PcanBusSettings *bus = service->bus();
    // What a page shows before anything was chosen or used.
    QVERIFY(!bus->canFd());
    QCOMPARE(bus->bitRate(), QStringLiteral("500K"));
    QCOMPARE(bus->fdNominalRate(), QStringLiteral("500K"));
    QCOMPARE(bus->fdDataRate(), QStringLiteral("5M"));
    QCOMPARE(bus->txIdText(), QStringLiteral("0x64"));
    QCOMPARE(bus->rxIdText(), QStringLiteral("0xC8"));
    QCOMPARE(service->nodeIdText(), QString());

    // A caller's accepted connect (another page, a job) is what the service
    // holds: CAN FD at 1M / 2M, receive identifier 0x69, the one of Node_ID 5.
    QVERIFY(service->connectDevice(QStringLiteral("usb1"), QStringLiteral("1m"), QStringLiteral(" FD "),
                                   QStringLiteral("2M"), QStringLiteral("0x64"), QStringLiteral("0x69")));
    // The monitor hears the node's announcement on 0x69, which confirms that the connect used the
    // 1M/2M pair the node listens at.
    QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("已监听到 GD32_UPLOADER 广播"), kWaitMs);
    // The channel and rates are stored in their canonical spelling ("USB1", "1M") whatever case
    // the caller typed.
    QCOMPARE(service->chosenChannel(), QStringLiteral("USB1"));
    QVERIFY(bus->canFd());
    QCOMPARE(bus->modeKey(), QStringLiteral("canfd"));
    QCOMPARE(bus->baudName(), QStringLiteral("1M"));
    QCOMPARE(bus->fdDataRate(), QStringLiteral("2M"));
    QCOMPARE(bus->rxIdText(), QStringLiteral("0x69"));
    // The Node_ID is derived back from the accepted RX identifier: 0x69 minus 0x64 gives 5.
    QCOMPARE(service->nodeIdText(), QStringLiteral("5"));

    // While the monitor uses them, a person's writes are refused and the
    // held value announced again (a control that took another shows it).
    QSignalSpy nominalAnnounced(bus, &PcanBusSettings::fdNominalRateChanged);
    QSignalSpy nodeIdAnnounced(service, &GdCanUpgradeService::nodeIdTextChanged);
    // None of these writes takes effect while the monitor holds the channel.
    bus->setFdNominalRate(QStringLiteral("500K"));
    bus->setCanFd(false);
    bus->setRxIdText(QStringLiteral("0xC8"));
    service->setNodeIdText(QStringLiteral("7"));
    service->setChosenChannel(QStringLiteral("USB2"));
    QCOMPARE(bus->fdNominalRate(), QStringLiteral("1M"));
    // The refused write still emits the changed signal once, with the held value unchanged.
    QCOMPARE(nominalAnnounced.count(), 1);
    QVERIFY(bus->canFd());
    QCOMPARE(bus->rxIdText(), QStringLiteral("0x69"));
    QCOMPARE(service->nodeIdText(), QStringLiteral("5"));
    // The Node_ID refusal likewise emits nodeIdTextChanged exactly once.
    QCOMPARE(nodeIdAnnounced.count(), 1);
    QCOMPARE(service->chosenChannel(), QStringLiteral("USB1"));

    // Closed: the person's to change. The Node_ID sets the receive identifier.
    service->disconnectDevice();
    // Once closed, setting the Node_ID writes the RX identifier: 7 gives 0x64 + 7 = 0x6B.
    service->setNodeIdText(QStringLiteral("7"));
    QCOMPARE(bus->rxIdText(), QStringLiteral("0x6B"));
    // A refused Node_ID clears the RX identifier and sets the status, so no stale identifier is
    // kept.
    service->setNodeIdText(QStringLiteral("7.5"));
    QCOMPARE(bus->rxIdText(), QString());
    QCOMPARE(service->statusText(), QStringLiteral("Node_ID 无效：应为 0 到 1048575 之间的整数"));
    bus->setCanFd(false);
    // The classic rate kept its own value, 500K, while FD held 1M, so baudName follows the chosen
    // mode.
    QCOMPARE(bus->baudName(), QStringLiteral("500K"));
    QCOMPARE(bus->modeKey(), QStringLiteral("classic"));

    // A receive identifier that no Node_ID gives, or the one of none, keeps no Node_ID.
    const QStringList otherIds{QStringLiteral("0x50"), QStringLiteral("200")};
    for (const QString &rxId : otherIds) {
        QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"),
                                       QString(), QStringLiteral("0x64"), rxId));
        // The RX text is kept as typed ("200", not "0xC8").
        QCOMPARE(bus->rxIdText(), rxId);
        QCOMPARE(service->nodeIdText(), QString());
        QVERIFY(!bus->canFd());
        service->disconnectDevice();
    }
}

void TestGdCanUpgradeService::monitorDetectsTheAnnouncementOnce()
{
    GdCanUpgradeService *service = makeService();
    // The mode key "fd" opens the monitor in CAN FD mode at 500K/2M, matching the rates of the
    // frames put on the bus below.
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("fd"),
                                   QStringLiteral("2M"), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    PcanSimControl &sim = m_bench->sim();
    // "GD32_UPLOADER" split over two extended frames on the RX identifier, a
    // standard frame on it, and the text again.
    QCOMPARE(sim.busFrame(QStringLiteral("can0"), 500000, 2000000, 0xC8, 0x02, QByteArray("xxGD32_U")), 1);
    QCOMPARE(sim.busFrame(QStringLiteral("can0"), 500000, 2000000, 0xC8, 0x0E, QByteArray("PLOADER")), 1);
    QCOMPARE(sim.busFrame(QStringLiteral("can0"), 500000, 2000000, 0xC8, 0x00, QByteArray("std")), 0); // filtered
    // The announcement is recognised across the two frame payloads, not only within one frame.
    QTRY_COMPARE_WITH_TIMEOUT(linesContaining(*service, QStringLiteral("检测到 GD32_UPLOADER 广播字符串")), 1, kWaitMs);
    QCOMPARE(service->statusText(), QStringLiteral("已监听到 GD32_UPLOADER 广播"));
    // Each received frame is logged with its length, payload bytes in hex and flags.
    QCOMPARE(linesContaining(*service, QStringLiteral("RX CAN ID=0xC8 LEN=8 DATA=78 78 47 44 33 32 5F 55 [EXT]")), 1);
    QCOMPARE(linesContaining(*service, QStringLiteral("RX FD ID=0xC8 LEN=7 DATA=50 4C 4F 41 44 45 52 [EXT|BRS]")), 1);
    // The full text arrives again in one frame while the service is still connected.
    QCOMPARE(sim.busFrame(QStringLiteral("can0"), 500000, 2000000, 0xC8, 0x06, QByteArray("GD32_UPLOADER")), 1);
    // 13 bytes travel in the 16-byte length of CAN FD, padded with zeros.
    QTRY_COMPARE_WITH_TIMEOUT(
        linesContaining(*service, QStringLiteral("RX FD ID=0xC8 LEN=16 DATA=47 44 33 32 5F 55 50 4C 4F 41 44 45 52 "
                                                 "00 00 00 [EXT]")),
        1, kWaitMs);
    // Detection is logged only once per connection, even after the whole announcement comes again.
    QCOMPARE(linesContaining(*service, QStringLiteral("检测到 GD32_UPLOADER 广播字符串")), 1);
    // Nothing of the filtered standard frame reaches the log.
    QCOMPARE(linesContaining(*service, QStringLiteral("DATA=73 74 64")), 0);

    // A classic monitor whose filter cannot be narrowed takes everything, and
    // still logs only extended frames on the RX identifier.
    QVERIFY(sim.configure(QStringLiteral("channel USB2 bus=can1; status CAN_FilterMessages USB2 0x8000 1")));
    // A separate service on the stack, independent of m_service; it closes when the function
    // returns.
    GdCanUpgradeService classic;
    QVERIFY(classic.connectDevice(QStringLiteral("USB2"), QStringLiteral("500K"), QStringLiteral("can"), QString(),
                                  QStringLiteral("0x64"), QStringLiteral("0xC8")));
    // The failed filter is logged, and the monitor keeps running with everything accepted.
    QCOMPARE(linesContaining(classic, QStringLiteral("配置监听过滤器失败，已切换为全接收模式")), 1);
    // With the filter open, all three frames are delivered (each returns 1): a standard one, an
    // extended one on another identifier, and the right one.
    QCOMPARE(sim.busFrame(QStringLiteral("can1"), 500000, 0, 0xC8, 0x00, QByteArray("std")), 1);
    QCOMPARE(sim.busFrame(QStringLiteral("can1"), 500000, 0, 0x1C8, 0x02, QByteArray("other")), 1);
    QCOMPARE(sim.busFrame(QStringLiteral("can1"), 500000, 0, 0xC8, 0x02, QByteArray("ok")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(linesContaining(classic, QStringLiteral("RX CAN ID=0xC8 LEN=2 DATA=6F 6B [EXT]")), 1,
                              kWaitMs);
    // Only one "RX " line is logged, so the service itself drops the other two frames.
    QCOMPARE(linesContaining(classic, QStringLiteral("RX ")), 1);
    QCOMPARE(sim.pendingCount(0x52), 0);
}

void TestGdCanUpgradeService::monitorHearsTheNodesOwnAnnouncement()
{
    // A node waiting in its boot-loader announces itself every 100 ms.
    QVERIFY(m_bench->addNode(QStringLiteral("bitrate=500K data=2M"), QStringLiteral("start=boot announce_ms=100")) > 0);
    GdCanUpgradeService *service = makeService();
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("canfd"),
                                   QStringLiteral("2M"), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("已监听到 GD32_UPLOADER 广播"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(linesContaining(*service, QStringLiteral("RX CAN ID=0xC8 LEN=5 DATA=4F 41 44 45 52 [EXT]")) >= 2,
                             kWaitMs);
    // Repeated announcements still produce a single detection line.
    QCOMPARE(linesContaining(*service, QStringLiteral("检测到 GD32_UPLOADER 广播字符串")), 1);
}

void TestGdCanUpgradeService::wholeRuns_data()
{
    QTest::addColumn<QString>("nodeRates");
    // Holds the display name; wholeRuns turns it into a mode key.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("nodeId");
    // Node_ID "0" gives the default RX identifier 0xC8.
    QTest::newRow("classic 1M") << "bitrate=1M" << "标准 CAN" << "1M" << "" << "0";
    // Node_ID 7 gives 0x6B, so the run listens on a non-default identifier.
    QTest::newRow("CAN FD 500K/5M, node id 7") << "bitrate=500K data=5M" << "CANFD" << "500K" << "5M" << "7";
}

void TestGdCanUpgradeService::wholeRuns()
{
    QFETCH(QString, nodeRates);
    QFETCH(QString, mode);
    QFETCH(QString, baud);
    QFETCH(QString, data);
    QFETCH(QString, nodeId);
    // The node starts without start=boot, so the run has to bring it into the boot-loader.
    const int node = m_bench->addNode(nodeRates, QStringLiteral("node_id=%1").arg(nodeId));
    QVERIFY(node > 0);
    GdCanUpgradeService *service = makeService();
    QSignalSpy finished(service, &GdCanUpgradeService::upgradeFinished);
    QSignalSpy lines(service, &GdCanUpgradeService::logLineAdded);
    const QString modeKey = mode == QLatin1String("CANFD") ? QStringLiteral("canfd") : QStringLiteral("classic");
    const QString rxId = service->receiveIdForNode(nodeId);
    // startUpgrade returns at once and the run continues on the worker thread, so running() is
    // already true on the next line.
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), baud, modeKey, data,
                                  QStringLiteral("0x64"), rxId));
    QVERIFY(service->running());
    QCOMPARE(service->libraryPath(), m_bench->sim().path());
    // QSignalSpy::wait spins the event loop until the signal arrives or the bound runs out,
    // returning whether it arrived.
    QVERIFY(finished.wait(kRunMs));
    QCOMPARE(finished.size(), 1);
    // The signal's first argument is the success flag.
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY(!service->running());
    QCOMPARE(service->progress(), 100);
    QCOMPARE(service->statusText(), QStringLiteral("GD系列CAN 升级完成"));
    QCOMPARE(service->firmwarePath(), m_package.absoluteFilePath);
    const QStringList log = logLines(*service);
    // The first log line is the locally computed CRC, printed in upper-case hex without leading
    // zeros, as QString::number gives it.
    QVERIFY(log.first().endsWith(
        QStringLiteral("本地计算的预期 CRC = 0x%1").arg(QString::number(m_package.expectedCrc, 16).toUpper())));
    QVERIFY(log.last().endsWith(QStringLiteral("GD系列CAN 升级完成")));
    // The line names the RX identifier actually used, for example 0x6B for Node_ID 7.
    QCOMPARE(linesContaining(*service, QStringLiteral("TX ID 0x64 使用扩展帧；RX ID %1 使用扩展帧").arg(rxId)), 1);
    // Every log line was announced once.
    QCOMPARE(lines.size(), log.size());
    // The page's runs: no gaps, small frames without the switch.
    if (modeKey == QLatin1String("canfd")) {
        // A run started from the service uses the service's timing: zero waits and small frames
        // without the bit-rate switch.
        QCOMPARE(linesContaining(*service, QStringLiteral("升级时序：首包等待=0ms，帧间隔=0ms，ACK后等待=0ms，小包关闭BRS")), 1);
        // The node saw only CAN FD frames without the switch.
        QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("formats")), QStringLiteral("fd"));
    }
    // The node's CRC over what it wrote equals the package's, so the whole image arrived.
    QCOMPARE(m_bench->sim().nodeQuery(node, QStringLiteral("crc")),
             QStringLiteral("0x%1").arg(QString::number(m_package.expectedCrc, 16).toUpper()));
    // The worker closed the channel at the end of the run.
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
}

void TestGdCanUpgradeService::secondStartWhileRunning()
{
    // A 500 ms erase keeps the first run going while the second start and the connect are tried.
    QVERIFY(m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("erase_ms=500")) > 0);
    GdCanUpgradeService *service = makeService();
    QSignalSpy finished(service, &GdCanUpgradeService::upgradeFinished);
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                  QStringLiteral("classic"), QString(), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    // A second start while a run is going is refused without disturbing the first run.
    QVERIFY(!service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                   QStringLiteral("classic"), QString(), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    QCOMPARE(service->statusText(), QStringLiteral("GD系列CAN 升级任务已在运行中"));
    // A monitor connect is refused too, since the run holds the channel.
    QVERIFY(!service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"), QString(),
                                    QStringLiteral("0x64"), QStringLiteral("0xC8")));
    QCOMPARE(service->statusText(), QStringLiteral("升级进行中，暂不支持监视连接"));
    QVERIFY(service->running());
    QVERIFY(finished.wait(kRunMs));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    // Only the first run finishes, and successfully, so the refused start queued nothing.
    QCOMPARE(finished.size(), 1);
}

void TestGdCanUpgradeService::stopWhileSynchronising()
{
    const int node = m_bench->addNode(QStringLiteral("bitrate=500K"), QStringLiteral("start=boot"));
    // A silent node never answers GetSync, so the worker keeps resending it until stopped.
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("silent 1")));
    GdCanUpgradeService *service = makeService();
    QSignalSpy finished(service, &GdCanUpgradeService::upgradeFinished);
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                  QStringLiteral("classic"), QString(), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    // The node counts its received synchronisations; three prove the worker is looping in that
    // step.
    QTRY_VERIFY_WITH_TIMEOUT(m_bench->sim().nodeQuery(node, QStringLiteral("units")).contains(QStringLiteral("sync*3")),
                             kWaitMs);
    // The stop sets its status at once; the worker ends afterwards.
    service->stopUpgrade();
    QCOMPARE(service->statusText(), QStringLiteral("正在停止 GD系列CAN 升级"));
    // A stop in synchronisation finishes well within kWaitMs.
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(service->statusText(), QStringLiteral("GD系列CAN 升级已取消"));
    const QStringList log = logLines(*service);
    // The second-to-last line is the worker's own text (no blank before 升级); the last is the
    // service's.
    QVERIFY(log.at(log.size() - 2).endsWith(QStringLiteral("GD系列CAN升级已取消")));
    QVERIFY(log.last().endsWith(QStringLiteral("GD系列CAN 升级已取消")));
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
    // The scan at the end of the run kept the status.
    QCOMPARE(service->channelOptions(), QStringList({"USB1", "USB2"}));
}

void TestGdCanUpgradeService::failedRunKeepsTheWorkersLine()
{
    const int node = m_bench->addNode(QStringLiteral("bitrate=250K"), QStringLiteral("start=boot"));
    // The node replies with a wrong CRC, so the run fails at the comparison step.
    QVERIFY(m_bench->sim().nodeCommand(node, QStringLiteral("wrong_crc 1")));
    GdCanUpgradeService *service = makeService();
    QSignalSpy finished(service, &GdCanUpgradeService::upgradeFinished);
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("250K"),
                                  QStringLiteral("can"), QString(), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    QVERIFY(finished.wait(kRunMs));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    // The status is the worker's CRC line, which names the local value.
    QVERIFY2(service->statusText().startsWith(QStringLiteral("CRC校验失败：本地=0x")), qPrintable(service->statusText()));
    // A failed run does not replace the worker's line with a generic failure line.
    QCOMPARE(linesContaining(*service, QStringLiteral("GD系列CAN 升级失败")), 0);
    // Progress stays at 90, where the programming ended, since the CRC step never reaches 95.
    QCOMPARE(service->progress(), 90);
}

void TestGdCanUpgradeService::scanWithoutLibrary()
{
    // The variable stays set for the rest of the process; this slot is declared last, and QtTest
    // runs slots in declaration order.
    qputenv("PEAK_PCAN_BASIC_DLL", QByteArray("/nonexistent/libpcanbasic.so"));
    GdCanUpgradeService *service = makeService();
    service->refreshDevices();
    QCOMPARE(service->statusText(), QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
    // With no library loaded, the scan finds no channels.
    QVERIFY(service->channelOptions().isEmpty());
    // With a library path that does not load, the status stays.
    service->setLibraryPath(QStringLiteral("/nonexistent/other.so"));
    service->clearLog();
    // With no channel listed, the start is refused before the run begins.
    QVERIFY(!service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                   QStringLiteral("classic"), QString(), QStringLiteral("0x64"), QStringLiteral("0xC8")));
    QCOMPARE(service->statusText(), QStringLiteral("请先选择已插入的 PCAN 设备"));
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, without a GUI. The included moc file
// supplies the meta-object of the Q_OBJECT class defined in this source.
QTEST_GUILESS_MAIN(TestGdCanUpgradeService)
#include "test_gd_can_upgrade_service.moc"
