// The broadcast CAN upgrade service against the CAN stand-in: the channel
// scan, refusals, the listening connection with its version query and its
// batched log, whole runs through the worker thread (done, stopped, failed
// on an occupied channel) and the service going away in the middle of one.

#include "tests/common/TestSupport.h"
#include "tests/upgrade/PcanUpgradeBench.h"
#include "upgrade/can/PcanUpgradeService.h"

#include <QLibrary>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Bound for each QTRY wait that does not span a whole upgrade: a version answer, log lines
// arriving, a connection closing or the worker's thread going away after its run.
constexpr int kWaitMs = 5000;
// Bound for a whole run through the worker, or for the 128 KiB run in stopInTheMiddle to reach the
// 5 % progress at which it is stopped.
constexpr int kRunMs = 90000;
// Handle of the channel labelled "USB1": the filter calls, transmitted frames and injected frames
// are all looked up by it. The scan test shows USB2 at 0x52.
constexpr quint16 kUsb1 = 0x51;

// Splits the log on '\n' and counts lines holding part anywhere, so a line holding it twice counts
// once. An empty log is one empty line, which only an empty part matches.
int linesContaining(const QString &log, const QString &part)
{
    return int(log.split(QLatin1Char('\n')).filter(part).size());
}

} // namespace

// Each test gets a new bench with a 4096-byte package from init, builds its service with
// makeService and loses it in cleanup. It drives the service only through its public calls, its
// signals and the bench's sim() records of library calls and frames.
class TestPcanUpgradeService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    // Destroys the service after every test, before the next init replaces the bench;
    // serviceGoingAwayWaitsForItsRun shows this waits for a run still in progress.
    void cleanup();

    void scanListsChannelsWithTheirOccupation();
    void scanWithoutLibrary();
    void refusals_data();
    void refusals();
    void listeningConnectionReadsTheVersion();
    void listeningConnectionFilters_data();
    void listeningConnectionFilters();
    void busTroubleClosesTheConnection();
    void heavyTrafficIsSummarised();
    void wholeRunEndsWithTheWorkersLastLine();
    void stopInTheMiddle();
    void occupiedChannelRunFails();
    void serviceGoingAwayWaitsForItsRun();

private:
    // Replaces m_service, destroying any earlier service, so a pointer it returned stays valid
    // only until the next call or cleanup.
    PcanUpgradeService *makeService();

    std::unique_ptr<PcanUpgradeBench> m_bench;
    std::unique_ptr<PcanUpgradeService> m_service;
    // Filled by init; tests that need another size (stopInTheMiddle) make their own package.
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestPcanUpgradeService::init()
{
    m_bench = std::make_unique<PcanUpgradeBench>();
    QVERIFY2(m_bench->isValid(), qPrintable(m_bench->sim().errorString()));
    // A package of 4096 bytes; its expectedCrc is what a node's stored CRC must equal after a
    // finished run.
    QVERIFY(m_bench->makePackage(QStringLiteral("app.firmware"), 4096, &m_package));
}

void TestPcanUpgradeService::cleanup()
{
    m_service.reset();
}

PcanUpgradeService *TestPcanUpgradeService::makeService()
{
    // A default-constructed profile is used for every service here.
    m_service = std::make_unique<PcanUpgradeService>(PcanUpgradeProfile{});
    return m_service.get();
}

void TestPcanUpgradeService::scanListsChannelsWithTheirOccupation()
{
    // After the configure, the expected list has PCI1 before USB2, not the order the channels were
    // configured in, and the occupied one keeps its " # 占用中" label.
    QVERIFY(m_bench->sim().configure(QStringLiteral("clear; channel USB2 occupied; channel PCI1")));
    PcanUpgradeService *service = makeService();
    QCOMPARE(service->statusText(), QStringLiteral("等待开始"));
    // The spy exists before the first refresh, so the first fill of the list counts as one change.
    QSignalSpy changed(service, &PcanUpgradeService::channelOptionsChanged);
    service->refreshDevices();
    QCOMPARE(service->channelOptions(), QStringList({"PCI1", "USB2 # 占用中"}));
    QCOMPARE(service->statusText(), QStringLiteral("已自动检测到 2 个 PCAN 设备"));
    QCOMPARE(service->libraryPath(), m_bench->sim().path());
    QCOMPARE(changed.size(), 1);
    // The same channels again: no change to tell.
    service->refreshDevices();
    // A second refresh finding the same channels emits nothing; channelOptionsChanged tracks a
    // change of the list, not each scan.
    QCOMPARE(changed.size(), 1);
    // An occupied channel is found by its name like a free one.
    const PcanChannelOption *usb2 = service->findChannelOption(QStringLiteral("usb2"));
    QVERIFY(usb2);
    QCOMPARE(usb2->handle, quint16(0x52));
    QVERIFY(usb2->occupied);
    QCOMPARE(service->findChannelOption(QStringLiteral("USB2 # 占用中")), usb2);

    // "clear" removes every channel; the emptied list is the second change and the status turns to
    // the no-device text.
    QVERIFY(m_bench->sim().configure(QStringLiteral("clear")));
    service->refreshDevices();
    QVERIFY(service->channelOptions().isEmpty());
    QCOMPARE(service->statusText(), QStringLiteral("未检测到 PCAN 设备"));
    QCOMPARE(changed.size(), 2);
    // The rate list is the same with no device present, so it does not come from the scan.
    QCOMPARE(service->baudRates(), QStringList({"1M", "800K", "500K", "250K", "125K", "100K", "50K", "20K", "10K"}));
}

void TestPcanUpgradeService::scanWithoutLibrary()
{
    // A library that loads under this name would be found by the service's own lookup and spoil
    // the empty results below.
    if (QLibrary(QStringLiteral("libpcanbasic")).load())
        QSKIP("a PCAN-Basic library is installed on this machine");
    // A path that does not load: the list empties, the status stays as it was.
    PcanUpgradeService *service = makeService();
    service->refreshDevices();
    // The bench's default configuration gives two channels.
    QCOMPARE(service->channelOptions().size(), 2); // USB1 and USB2 of the stand-in
    QSignalSpy changed(service, &PcanUpgradeService::channelOptionsChanged);
    // The path is stored trimmed of the spaces around it.
    service->setLibraryPath(QStringLiteral("  /nonexistent/libpcanbasic.so "));
    QCOMPARE(service->libraryPath(), QStringLiteral("/nonexistent/libpcanbasic.so"));
    service->refreshDevices();
    QVERIFY(service->channelOptions().isEmpty());
    QCOMPARE(changed.size(), 1);
    // A path that does not load empties the list with one change, yet the status keeps the
    // previous scan's text.
    QCOMPARE(service->statusText(), QStringLiteral("已自动检测到 2 个 PCAN 设备"));
    // With no channel options, both a start and a connect are refused with the same
    // select-a-device status.
    QVERIFY(!service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"),
                                   QStringLiteral("500K"), QStringLiteral("0x64"), QStringLiteral("0x64")));
    QCOMPARE(service->statusText(), QStringLiteral("请先选择已插入的 PCAN 设备"));
    QVERIFY(!service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QCOMPARE(service->statusText(), QStringLiteral("请先选择已插入的 PCAN 设备"));

    // No library anywhere and no path: the page is told to install the driver.
    qunsetenv("PEAK_PCAN_BASIC_DLL");
    // This destroys the first service, so service must not be used from here on. With
    // PEAK_PCAN_BASIC_DLL unset and no path, the service reports an empty library path and asks
    // for the driver.
    PcanUpgradeService *other = makeService();
    other->refreshDevices();
    QVERIFY(other->channelOptions().isEmpty());
    QCOMPARE(other->libraryPath(), QString());
    QCOMPARE(other->statusText(), QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
}

// Each row gives the arguments of one startUpgrade and one connectDevice. A bad channel or rate
// refuses both. A bad id or a missing package refuses only the start, since the listening
// connection falls back on fixed ids (see listeningConnectionFilters) and needs no package.
void TestPcanUpgradeService::refusals_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("tx");
    QTest::addColumn<QString>("rx");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<QString>("startStatus");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("connectStatus");
    QTest::newRow("no such channel") << "USB9" << "500K" << "0x64" << "0x64" << "app" << false
                                     << "请先选择已插入的 PCAN 设备" << false << "请先选择已插入的 PCAN 设备";
    QTest::newRow("rate not offered") << "USB1" << "95K" << "0x64" << "0x64" << "app" << false << "PCAN 波特率无效"
                                      << false << "PCAN 波特率无效";
    QTest::newRow("TX id not a number") << "USB1" << "500K" << "abc" << "" << "app" << false << "PCAN 发送 ID 无效"
                                        << true << "PCAN 已连接，正在接收 CAN 数据";
    QTest::newRow("TX id 0") << "USB1" << "500K" << "0" << "0x64" << "app" << false << "PCAN 发送 ID 无效" << true
                             << "PCAN 已连接，正在接收 CAN 数据";
    // The channel and rate carry spaces and lowercase, yet the refusal is about the RX id, so both
    // are matched after trimming and without regard to case.
    QTest::newRow("RX id not a number") << "usb1 " << " 500k" << "0x64" << "x" << "app" << false << "PCAN 接收 ID 无效"
                                        << true << "PCAN 已连接，正在接收 CAN 数据";
    QTest::newRow("missing package") << "USB1" << "500K" << "0x64" << "0x64" << "missing" << false
                                     << "Firmware file does not exist" << true << "PCAN 已连接，正在接收 CAN 数据";
    // Identifiers wider than the frame type chosen: refused before a frame goes out.
    QTest::newRow("TX id past 11 bits") << "USB1" << "500K" << "0x800" << "0x64" << "app" << false
                                        << "PCAN 发送 ID 无效" << true << "PCAN 已连接，正在接收 CAN 数据";
    // Even 0xFFFFFFFF is refused for the start, but only at the RX id check.
    QTest::newRow("RX id past 11 bits") << "USB1" << "500K" << "0x64" << "0xFFFFFFFF" << "app" << false
                                        << "PCAN 接收 ID 无效" << true << "PCAN 已连接，正在接收 CAN 数据";
    // With extended frames, 0x20000000 (2^29) is the first id past 29 bits.
    QTest::newRow("TX id past 29 bits") << "USB1" << "500K" << "0x20000000" << "0x64" << "app" << true
                                        << "PCAN 发送 ID 无效" << true << "PCAN 已连接，正在接收 CAN 数据";
}

void TestPcanUpgradeService::refusals()
{
    QFETCH(QString, channel);
    QFETCH(QString, rate);
    QFETCH(QString, tx);
    QFETCH(QString, rx);
    QFETCH(QString, firmware);
    QFETCH(bool, extended);
    QFETCH(QString, startStatus);
    QFETCH(bool, connects);
    QFETCH(QString, connectStatus);
    PcanUpgradeService *service = makeService();
    // The missing path comes from the bench's filePath; no file is ever created there.
    const QString path = firmware == QLatin1String("app") ? m_package.absoluteFilePath
                                                            : m_bench->filePath(QStringLiteral("missing.firmware"));
    // The spy shows whether a refusal touched the log at all.
    QSignalSpy logChanged(service, &ServiceState::logTextChanged);
    QVERIFY(!service->startUpgrade(path, QString(), channel, rate, tx, rx, extended));
    QCOMPARE(service->statusText(), startStatus);
    QVERIFY(!service->running());
    // A refused start sends no frame.
    QVERIFY(m_bench->sim().transmitted(kUsb1).isEmpty());
    QCOMPARE(service->connectDevice(channel, rate, tx, rx, extended), connects);
    QCOMPARE(service->statusText(), connectStatus);
    // Disconnecting sets the disconnected status even when the connect was refused.
    service->disconnectDevice();
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 已断开"));
    // Refusals set the status only; nothing reaches the log.
    if (!connects)
        QCOMPARE(logChanged.size(), 0);
}

void TestPcanUpgradeService::listeningConnectionReadsTheVersion()
{
    // The node on 500K answers a version query with 251402.
    QVERIFY(m_bench->addNode(QStringLiteral("500K"), QStringLiteral("version=251402")) > 0);
    PcanUpgradeService *service = makeService();
    service->refreshDevices();
    QSignalSpy connectedChanged(service, &PcanUpgradeService::connectedChanged);
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("0x64"),
                                   QStringLiteral("0x64"), false));
    QVERIFY(service->connected());
    QCOMPARE(connectedChanged.size(), 1);
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 已连接，正在接收 CAN 数据"));
    // The version arrives from the node's answers after the connect returns, hence the timed
    // waits.
    QTRY_COMPARE_WITH_TIMEOUT(service->versionText(), QStringLiteral("251402"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(service->logText().contains(QStringLiteral("版本号：251402")), kWaitMs);
    const QString log = service->logText();
    QVERIFY(log.contains(QStringLiteral("已发送 3 次版本查询命令（ID=0x64）")));
    // The node's three answers, three frames each (8, 8 and 6 bytes) on 0xC8, each with its bus time.
    QTRY_COMPARE_WITH_TIMEOUT(linesContaining(service->logText(), QStringLiteral("RX ID=0xC8 LEN=")), 9, kWaitMs);
    // Each answer's first frame carries the same eight bytes, so the exact line appears once per
    // answer.
    QCOMPARE(linesContaining(service->logText(), QStringLiteral("RX ID=0xC8 LEN=8 DATA=AA 55 FF 00 0C 00 0A D6 BUS=")), 3);
    QCOMPARE(linesContaining(service->logText(), QStringLiteral("RX ID=0xC8 LEN=6 DATA=")), 3);
    // Each RX line starts with an [hh:mm:ss.mmm] stamp and ends with the bus time in microseconds.
    // MultilineOption lets ^ and $ match at each line of the log.
    QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] RX ID=0xC8 LEN=8 DATA=(\\w\\w ){7}\\w\\w BUS=\\d+us$"),
                               QRegularExpression::MultilineOption)
                .match(service->logText())
                .hasMatch());
    // Three version queries went out on 0x64, five frames each.
    QCOMPARE(m_bench->sim().transmitted(kUsb1).size(), 15);

    // Made after the connect, so only the version being cleared by the disconnect is counted.
    QSignalSpy versionChanged(service, &PcanUpgradeService::versionTextChanged);
    service->disconnectDevice();
    QVERIFY(!service->connected());
    QCOMPARE(service->versionText(), QString());
    QCOMPARE(versionChanged.size(), 1);
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 已断开"));
    // Disconnecting uninitialises the channel in the library.
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
}

// extraFilter is the one filter, if any, added for the RX id beyond the four fixed ids. An empty
// RX id takes the TX id, and an RX id equal to a fixed id, or one that falls back to 0x64, adds
// nothing.
void TestPcanUpgradeService::listeningConnectionFilters_data()
{
    QTest::addColumn<QString>("tx");
    QTest::addColumn<QString>("rx");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<QString>("extraFilter"); // empty: none beyond the fixed ids
    QTest::newRow("RX id empty, TX 0x100") << "0x100" << "" << false << "from=0x100 to=0x100 mode=0";
    QTest::newRow("RX id 0xC8 is a fixed one") << "0x64" << "0xC8" << false << "";
    QTest::newRow("RX id 0x64 is a fixed one") << "0x64" << "0x64" << false << "";
    QTest::newRow("TX not a number falls back to 0x64") << "abc" << "" << false << "";
    // An extended RX id is filtered with mode=2 instead of mode=0.
    QTest::newRow("extended RX id") << "0x64" << "0x18FF00" << true << "from=0x18FF00 to=0x18FF00 mode=2";
    // "0400" is read as octal: 4 × 64 = 256 = 0x100.
    QTest::newRow("octal RX id") << "0x64" << "0400" << false << "from=0x100 to=0x100 mode=0";
    QTest::newRow("RX id beyond a standard frame's falls back to 0x64") << "0x64" << "0x800" << false << "";
}

void TestPcanUpgradeService::listeningConnectionFilters()
{
    QFETCH(QString, tx);
    QFETCH(QString, rx);
    QFETCH(bool, extended);
    QFETCH(QString, extraFilter);
    PcanUpgradeService *service = makeService();
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), tx, rx, extended));
    QStringList expected;
    // The four fixed filters always come first, in this order and with mode=0, even on an extended
    // connection.
    for (const char *id : {"0x64", "0xC8", "0x518", "0x51C"})
        expected << QStringLiteral("CAN_FilterMessages 0x51 from=%1 to=%1 mode=0 -> 0x0").arg(QLatin1String(id));
    if (!extraFilter.isEmpty())
        expected << QStringLiteral("CAN_FilterMessages 0x51 %1 -> 0x0").arg(extraFilter);
    // The whole list of filter calls is compared, so their count and order matter.
    QCOMPARE(m_bench->sim().callsStartingWith(QStringLiteral("CAN_FilterMessages")), expected);
    // The version query goes out on 0x64 whatever the ids, extended when asked.
    QTRY_COMPARE_WITH_TIMEOUT(m_bench->sim().transmitted(kUsb1).size(), 15, kWaitMs);
    QCOMPARE(m_bench->sim().transmitted(kUsb1).first().id, 0x64u);
    // The query frames' type follows the extended flag: 0x02 for extended, 0x00 for standard.
    QCOMPARE(m_bench->sim().transmitted(kUsb1).first().type, quint8(extended ? 0x02 : 0x00));
    // A frame on the RX id is shown; one on another id is not.
    if (!extraFilter.isEmpty()) {
        // Reads the id out of the filter text: for "from=0x100 to=0x100 mode=0", the section after
        // the first '=' begins "0x100 to", its first word is "0x100", and base 0 parses it as 256.
        const quint32 rxId = extraFilter.section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0).toUInt(nullptr, 0);
        QVERIFY(m_bench->sim().injectFrame(kUsb1, rxId, extended ? 0x02 : 0x00, QByteArray::fromHex("0102")));
        // A frame on an extended id is logged with an " [EXT]" mark after its data.
        QTRY_VERIFY_WITH_TIMEOUT(service->logText().contains(QStringLiteral("LEN=2 DATA=01 02%1").arg(extended ? " [EXT]" : "")),
                                 kWaitMs);
    }
}

void TestPcanUpgradeService::busTroubleClosesTheConnection()
{
    PcanUpgradeService *service = makeService();
    // A status frame from the adapter.
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    // Waiting for the logged queries lets the connection finish starting before trouble is
    // injected.
    QTRY_VERIFY_WITH_TIMEOUT(service->logText().contains(QStringLiteral("已发送 3 次版本查询命令")), kWaitMs);
    // A frame of type 0x80 is taken by the service as a bus status frame: the connection closes
    // and the channel is uninitialised.
    QVERIFY(m_bench->sim().injectFrame(kUsb1, 0x0, 0x80, QByteArray::fromHex("00000008")));
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    QCOMPARE(service->statusText(), QStringLiteral("检测到总线错误，请重新选择波特率后再连接"));
    QVERIFY(service->logText().contains(QStringLiteral("总线错误：检测到总线状态帧，请检查波特率")));
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));

    // A read that answers a bus error.
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    // CAN_Read on USB1 is made to answer a status whose library text names the heavy error limit;
    // this too closes the connection.
    QVERIFY(m_bench->sim().configure(QStringLiteral("status CAN_Read USB1 0x8 1")));
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    QCOMPARE(service->statusText(), QStringLiteral("检测到总线错误，请重新选择波特率后再连接"));
    QVERIFY(service->logText().contains(
        QStringLiteral("总线错误：Bus error: an error counter reached the 'heavy' limit")));

    // Another read error is logged and the connection stays.
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    // A read status of another kind is only logged as a read failure; the connection stays up.
    QVERIFY(m_bench->sim().configure(QStringLiteral("status CAN_Read USB1 0x20000 1")));
    QTRY_VERIFY_WITH_TIMEOUT(service->logText().contains(QStringLiteral("PCAN 读取失败：Invalid data, function, or action")),
                             kWaitMs);
    QVERIFY(service->connected());
}

void TestPcanUpgradeService::heavyTrafficIsSummarised()
{
    PcanUpgradeService *service = makeService();
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QTRY_VERIFY_WITH_TIMEOUT(service->logText().contains(QStringLiteral("已发送 3 次版本查询命令")), kWaitMs);
    // Counts each line added from here on, after the version queries.
    QSignalSpy lines(service, &ServiceState::logLineAdded);
    // 300 frames at once: two polls read them (256 and 44), one batch takes
    // 200 lines and sums up the other 100.
    for (int i = 0; i < 300; ++i)
        QVERIFY(m_bench->sim().injectFrame(kUsb1, 0xC8, 0, QByteArray(1, char(i))));
    QTRY_VERIFY_WITH_TIMEOUT(service->logText().contains(QStringLiteral("接收数据过多，已省略 100 条日志")), kWaitMs);
    QCOMPARE(linesContaining(service->logText(), QStringLiteral("RX ID=0xC8 LEN=1")), 200);
    // 201 lines = 200 frame lines plus the one line that sums up the 100 left out.
    QCOMPARE(lines.size(), 201);
    // The log keeps its last 400 lines.
    for (int round = 0; round < 4; ++round) {
        const int before = int(lines.size());
        for (int i = 0; i < 150; ++i)
            QVERIFY(m_bench->sim().injectFrame(kUsb1, 0x518, 0, QByteArray(2, char(i))));
        QTRY_COMPARE_WITH_TIMEOUT(int(lines.size()), before + 150, kWaitMs);
    }
    QCOMPARE(service->logText().split(QLatin1Char('\n')).size(), 400);
    // The last frame of a round has i = 149 = 0x95, so its two bytes show as "95 95".
    QVERIFY(service->logText().split(QLatin1Char('\n')).last().contains(QStringLiteral("RX ID=0x518 LEN=2 DATA=95 95")));
    service->clearLog();
    QCOMPARE(service->logText(), QString());
}

void TestPcanUpgradeService::wholeRunEndsWithTheWorkersLastLine()
{
    const int node = m_bench->addNode();
    QVERIFY(node > 0);
    PcanUpgradeService *service = makeService();
    service->refreshDevices();
    // A listening connection is open first; starting the upgrade closes it.
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    // What the job reads when the run ends: the status at the moment running turns false.
    QString statusWhenEnded;
    // Captures the status at the moment running turns false, which is what a caller reading the
    // end of the run sees.
    connect(service, &ServiceState::runningChanged, this, [&] {
        if (!service->running())
            statusWhenEnded = service->statusText();
    });
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                  QStringLiteral("0x64"), QString(), false));
    QVERIFY(!service->connected()); // the listening connection made room
    QVERIFY(service->running());
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 升级已开始"));
    QCOMPARE(service->firmwarePath(), m_package.absoluteFilePath);
    // While a run is in progress, a second start and a connect are both refused with their own
    // statuses.
    QVERIFY(!service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"),
                                   QStringLiteral("500K"), QStringLiteral("0x64"), QString(), false));
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 升级任务已在运行中"));
    QVERIFY(!service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K")));
    QCOMPARE(service->statusText(), QStringLiteral("升级进行中，暂不支持连接监听"));

    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kRunMs);
    QCOMPARE(statusWhenEnded, QStringLiteral("PCAN 升级完成"));
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 升级完成"));
    // A finished run leaves progress at 100.
    QCOMPARE(service->progress(), 100);
    const QString log = service->logText();
    QVERIFY(log.contains(QStringLiteral("] 正在广播 BootLoader 进入命令")));
    QVERIFY(log.contains(QStringLiteral("] 正在校验固件 CRC")));
    // The completion line appears twice: once from the worker, once from the service.
    QCOMPARE(linesContaining(log, QStringLiteral("] PCAN 升级完成")), 2); // the worker's line, then the service's
    // The node's stored CRC equals the package's expectedCrc in the same uppercase 0x form.
    QCOMPARE(m_bench->sim().nodeQuery(node, "crc"),
             QStringLiteral("0x%1").arg(QString::number(m_package.expectedCrc, 16).toUpper()));
    // The scan after the run finds the channel free again.
    QCOMPARE(service->channelOptions(), QStringList({"USB1", "USB2"}));
    // The run's thread is gone and a stop now does nothing.
    QTRY_VERIFY_WITH_TIMEOUT(service->findChildren<QThread *>().isEmpty(), kWaitMs);
    // Stopping once the run has ended leaves the status as it was.
    service->stopUpgrade();
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 升级完成"));
}

void TestPcanUpgradeService::stopInTheMiddle()
{
    VelmarixUpgrade::FirmwarePackageInfo package;
    // 128 KiB at 125K keeps programming long enough to stop it midway.
    QVERIFY(m_bench->makePackage(QStringLiteral("big.firmware"), 128 * 1024, &package));
    QVERIFY(m_bench->addNode(QStringLiteral("125K")) > 0);
    PcanUpgradeService *service = makeService();
    QStringList statuses;
    connect(service, &ServiceState::statusTextChanged, this, [&] { statuses << service->statusText(); });
    bool stopAsked = false;
    QElapsedTimer sinceStop;
    qint64 stopToEndMs = -1;
    // On the first progress of 5 % or more, the stop is asked once and the clock started.
    connect(service, &ServiceState::progressChanged, this, [&] {
        if (service->progress() >= 5 && !stopAsked) {
            stopAsked = true;
            sinceStop.start();
            service->stopUpgrade();
        }
    });
    // Time from the stop to running turning false.
    connect(service, &ServiceState::runningChanged, this, [&] {
        if (!service->running() && stopAsked)
            stopToEndMs = sinceStop.elapsed();
    });
    QVERIFY(service->startUpgrade(package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("125K"),
                                  QStringLiteral("0x64"), QStringLiteral("0x64"), false));
    QTRY_VERIFY_WITH_TIMEOUT(stopAsked, kRunMs);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
    // The worker ends within 2000 ms of the stop.
    QVERIFY2(stopToEndMs >= 0 && stopToEndMs < 2000, qPrintable(QString::number(stopToEndMs)));
    QVERIFY2(TestSupport::containsInOrder(statuses, {QStringLiteral("正在烧录固件"), QStringLiteral("正在停止 PCAN 升级"),
                                                     QStringLiteral("PCAN 升级已取消")}),
             qPrintable(statuses.join('\n')));
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 升级已取消"));
    // The cancel line comes from both worker and service; no CRC check ran.
    QCOMPARE(linesContaining(service->logText(), QStringLiteral("] PCAN 升级已取消")), 2);
    QVERIFY(!service->logText().contains(QStringLiteral("正在校验固件 CRC")));
    // The stopped run still uninitialised the channel.
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
}

void TestPcanUpgradeService::occupiedChannelRunFails()
{
    // Without "clear", USB2 keeps its free state and only USB1 is occupied.
    QVERIFY(m_bench->sim().configure(QStringLiteral("channel USB1 occupied")));
    PcanUpgradeService *service = makeService();
    service->refreshDevices();
    QCOMPARE(service->channelOptions(), QStringList({"USB1 # 占用中", "USB2"}));
    // The label as the list shows it selects the channel; opening it then fails.
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1 # 占用中"),
                                  QStringLiteral("500K"), QStringLiteral("0x64"), QStringLiteral("0x64"), false));
    // The start is accepted and the run fails inside the worker when opening the channel.
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
    QCOMPARE(service->statusText(), QStringLiteral("PCAN 升级失败"));
    QVERIFY(service->logText().contains(QStringLiteral("] PCAN 通道初始化失败：Channel is in use by another application")));
    // A failed run is told apart from a cancelled one, and no frame went out.
    QVERIFY(!service->logText().contains(QStringLiteral("PCAN 升级已取消")));
    QVERIFY(m_bench->sim().transmitted(kUsb1).isEmpty());
}

void TestPcanUpgradeService::serviceGoingAwayWaitsForItsRun()
{
    QVERIFY(m_bench->addNode() > 0);
    PcanUpgradeService *service = makeService();
    QVERIFY(service->startUpgrade(m_package.absoluteFilePath, QString(), QStringLiteral("USB1"), QStringLiteral("500K"),
                                  QStringLiteral("0x64"), QStringLiteral("0x64"), false));
    // Waiting for at least 10 frames makes the service go away while the enter command is being
    // broadcast.
    QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("正在广播 BootLoader 进入命令"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_bench->sim().transmitted(kUsb1).size() >= 10, kWaitMs);
    QElapsedTimer clock;
    clock.start();
    // Destroying the service while its run is in progress.
    m_service.reset();
    // The worker stopped at its next check and closed the channel; nothing was cut short.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!m_bench->sim().isInitialized(kUsb1));
    // The count staying the same over 200 ms shows nothing sends on the channel once the service
    // is gone.
    const int sent = m_bench->sim().transmitted(kUsb1).size();
    QTest::qWait(200);
    QCOMPARE(m_bench->sim().transmitted(kUsb1).size(), sent);
}

QTEST_GUILESS_MAIN(TestPcanUpgradeService)
#include "test_pcan_upgrade_service.moc"
