// The UDS page service: its own checks before anything is posted, the channel
// scan, and every page operation end to end through its worker thread against
// the stand-in's UDS node, with the item lists, the log and the signals the
// page and the unattended job rely on.

#include "UdsBench.h"

#include "diag/CanUdsService.h"
#include "diag/UdsTables.h"
#include "foundation/CoalescingServiceLog.h"
#include "link/CanTables.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

namespace {

QVariantMap itemWithKey(const QVariantList &items, const QString &key)
{
    for (const QVariant &item : items) {
        if (item.toMap().value("key").toString() == key)
            return item.toMap();
    }
    return {};
}

// Runs what posts `operations` worker operations and waits until the
// service has seen each of them end (busy going back to false).
bool runAndWait(CanUdsService &service, const std::function<void()> &post, int operations = 1,
                int timeoutMs = 30000)
{
    int ended = 0;
    const auto connection = QObject::connect(&service, &CanUdsService::busyChanged, &service, [&] {
        if (!service.busy())
            ++ended;
    });
    post();
    QElapsedTimer timer;
    timer.start();
    while (ended < operations && timer.elapsed() < timeoutMs)
        QTest::qWait(10);
    QObject::disconnect(connection);
    return ended >= operations;
}

} // namespace

class TestUdsService : public QObject
{
    Q_OBJECT
private slots:
    void initialState();
    void channelScan();
    void connectChecks_data();
    void connectChecks();
    void refusalsBeforePosting();
    void typedValuesRefusedBeforePosting();
    void pageOperationsEndToEnd();
    void logKeepsFiveHundredLines();
    void readAllAnnouncesEachLineAndEachRow();
    void destroyedWhileAnOperationRuns();

private:
    PcanSimControl m_sim;
};

void TestUdsService::initialState()
{
    CanUdsService service;
    QCOMPARE(service.statusText(), QStringLiteral("等待连接"));
    QCOMPARE(service.baudRates(), QStringList({"1M", "800K", "500K", "250K", "125K", "100K", "50K", "20K", "10K"}));
    QCOMPARE(service.fdDataRates(), QStringList({"500K", "1M", "2M", "4M", "5M", "8M"}));
    QCOMPARE(service.identityItems().size(), 7);
    QCOMPARE(service.configItems().size(), 8);
    QCOMPARE(service.otherParamItems().size(), 127);
    QCOMPARE(service.hardwareTestResult(), QVariantMap({{"summary", QStringLiteral("未执行")}}));
    QCOMPARE(service.currentSession(), 1);
    QVERIFY(service.channelOptions().isEmpty()); // no scan at construction
    QVERIFY(!service.connected());
}

void TestUdsService::channelScan()
{
    setUpUdsBus(m_sim, nullptr);
    QVERIFY(m_sim.configure(QStringLiteral("channel PCI1 bus=can1\nchannel USB2 occupied")));
    CanUdsService service;
    QSignalSpy options(&service, &CanUdsService::channelOptionsChanged);
    service.refreshDevices();
    QCOMPARE(service.channelOptions(), QStringList({"PCI1", "USB1", QStringLiteral("USB2 # 占用中")}));
    QCOMPARE(service.statusText(), QStringLiteral("已检测到 3 个 PCAN 通道"));
    QCOMPARE(service.libraryPath(), m_sim.path());
    QCOMPARE(options.size(), 1);
    service.refreshDevices(); // the same list again: no change signal
    QCOMPARE(options.size(), 1);

    // A library path that does not load empties the list and leaves the status alone.
    service.setLibraryPath(QStringLiteral("  /nonexistent/libpcanbasic.so "));
    QCOMPARE(service.libraryPath(), QStringLiteral("/nonexistent/libpcanbasic.so"));
    service.refreshDevices();
    QVERIFY(service.channelOptions().isEmpty());
    QCOMPARE(service.statusText(), QStringLiteral("已检测到 3 个 PCAN 通道"));

    // No library at all, and no path given.
    qputenv("PEAK_PCAN_BASIC_DLL", QByteArrayLiteral("/nonexistent/stand-in.so"));
    CanUdsService bare;
    bare.refreshDevices();
    QCOMPARE(bare.statusText(), QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
    QVERIFY(!bare.connectDevice("USB1", "500K", "classic", "", "0x76B", "0x712"));
    QCOMPARE(bare.statusText(), QStringLiteral("请选择有效的 PCAN 通道"));
}

void TestUdsService::connectChecks_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("tx");
    QTest::addColumn<QString>("rx");
    QTest::addColumn<QString>("refusal"); // empty: posted
    QTest::newRow("as the page sends it") << "USB1" << "500K" << "classic" << "0x76B" << "0x712" << "";
    QTest::newRow("occupied label") << QStringLiteral("USB2 # 占用中") << "500K" << "classic" << "1899" << "010" << "";
    QTest::newRow("bare name, lower case") << "usb2" << "500k" << "classic" << "0x76B" << "0x712" << "";
    QTest::newRow("FD, any rates") << "USB1" << "5M" << " CANFD " << "0x76B" << "0x712" << "";
    QTest::newRow("unknown channel") << "USB9" << "500K" << "classic" << "0x76B" << "0x712" << "请选择有效的 PCAN 通道";
    QTest::newRow("tx 0x alone") << "USB1" << "500K" << "classic" << "0x" << "0x712" << "请求 ID 无效";
    QTest::newRow("tx without prefix") << "USB1" << "500K" << "classic" << "76B" << "0x712" << "请求 ID 无效";
    QTest::newRow("rx") << "USB1" << "500K" << "classic" << "0x76B" << "junk" << "响应 ID 无效";
    QTest::newRow("largest extended ids") << "USB1" << "500K" << "classic" << "0x1FFFFFFF" << "0x1FFFFFFE" << "";
    QTest::newRow("tx past every frame") << "USB1" << "500K" << "classic" << "0x20000000" << "0x712" << "请求 ID 无效";
    QTest::newRow("rx past every frame") << "USB1" << "1M" << "classic" << "0x76B" << "0xFFFFFFFF" << "响应 ID 无效";
    QTest::newRow("mode with a blank") << "USB1" << "500K" << "can fd" << "0x76B" << "0x712" << "CAN 模式无效";
    QTest::newRow("classic 5M") << "USB1" << "5M" << "classic" << "0x76B" << "0x712" << "标准 CAN 波特率无效";
}

void TestUdsService::connectChecks()
{
    QFETCH(QString, channel);
    QFETCH(QString, rate);
    QFETCH(QString, mode);
    QFETCH(QString, tx);
    QFETCH(QString, rx);
    QFETCH(QString, refusal);
    setUpUdsBus(m_sim, "bitrate=500K");
    QVERIFY(m_sim.configure(QStringLiteral("channel USB2 occupied")));
    CanUdsService service;
    QSignalSpy log(&service, &CanUdsService::logLineAdded);
    bool posted = false;
    const bool ran = runAndWait(
        service, [&] { posted = service.connectDevice(channel, rate, mode, QStringLiteral("5M"), tx, rx); }, 1,
        refusal.isEmpty() ? 30000 : 300);
    QCOMPARE(posted, refusal.isEmpty());
    QCOMPARE(ran, posted);
    if (!posted) {
        QCOMPARE(service.statusText(), refusal);
        QVERIFY(log.isEmpty()); // nothing reached the worker
    } else {
        // The worker's lines come in deliveries of their own, after its state.
        QTRY_VERIFY_WITH_TIMEOUT(!log.isEmpty(), 5000);
    }
}

void TestUdsService::refusalsBeforePosting()
{
    setUpUdsBus(m_sim, "bitrate=500K");
    CanUdsService service;
    QSignalSpy log(&service, &CanUdsService::logLineAdded);
    service.queryDid(QStringLiteral("flash_save"));
    QCOMPARE(service.statusText(), QStringLiteral("该 DID 不支持读取"));
    service.writeDid(QStringLiteral("app_version"), QStringLiteral("1"));
    QCOMPARE(service.statusText(), QStringLiteral("该 DID 不支持写入"));
    service.queryDtcExt(QStringLiteral("0x100"));
    QCOMPARE(service.statusText(), QStringLiteral("状态掩码无效"));
    service.queryDtcCount(QStringLiteral("abc"));
    QCOMPARE(service.statusText(), QStringLiteral("状态掩码无效"));
    QTest::qWait(100);
    QVERIFY(log.isEmpty());
    // A valid mask is posted; the worker refuses while disconnected.
    service.queryDtcList(QString());
    QTRY_COMPARE_WITH_TIMEOUT(service.statusText(), QStringLiteral("请先连接 CAN 设备"), 5000);
    // The worker's log line comes after its status, in a delivery of its own.
    const QString refused = QStringLiteral("UDS 操作被拒绝：尚未连接总线");
    QTRY_VERIFY_WITH_TIMEOUT(!log.isEmpty() && log.last().value(0).toString().endsWith(refused), 5000);

    // Typed input changes the item silently; identity items are never touched.
    QSignalSpy configChanged(&service, &CanUdsService::configItemsChanged);
    QSignalSpy configRows(service.configItemModel(), &QAbstractItemModel::dataChanged);
    service.setDidInputValue(QStringLiteral("can_acc_id"), QStringLiteral("0x999"));
    service.setDidInputValue(QStringLiteral("app_version"), QStringLiteral("7"));
    QCOMPARE(itemWithKey(service.configItems(), "can_acc_id").value("inputValue").toString(), QStringLiteral("0x999"));
    QCOMPARE(itemWithKey(service.identityItems(), "app_version").value("inputValue").toString(), QString());
    QCOMPARE(configChanged.size(), 0);
    QCOMPARE(configRows.size(), 0);
}

void TestUdsService::typedValuesRefusedBeforePosting()
{
    // The service judges a command's typed input with the worker's own check
    // before it posts anything: the refusal is the status, the worker hears
    // nothing (no log line, no busy state) and nothing goes on the bus.
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    CanUdsService service;
    QVERIFY(runAndWait(service, [&] {
        QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"),
                                      QString(), QStringLiteral("0x76B"), QStringLiteral("0x712")));
    }));
    QVERIFY(service.connected());
    QSignalSpy lines(&service, &CanUdsService::logLineAdded);
    QSignalSpy busy(&service, &CanUdsService::busyChanged);
    const int sent = m_sim.transmitted(kUsb1).size();
    const struct
    {
        const char *what;
        std::function<void()> command;
        const char *refusal;
    } rows[] = {
        {"DID value that is no number", [&] { service.writeDid("output_frequency", "fast"); },
         "请输入合法的无符号整数或十六进制值"},
        {"DID value left empty", [&] { service.writeDid("can_baudrate", ""); }, "请输入合法的无符号整数或十六进制值"},
        {"parameter value that is no number", [&] { service.writeOtherParam(10, "abc"); }, "请输入合法的浮点数"},
        {"parameter with its own DID, a fraction", [&] { service.writeOtherParam(42, "1.5"); },
         "请输入合法的无符号整数或十六进制值"},
        {"write of an index past the table", [&] { service.writeOtherParam(127, "1"); }, "其他参数索引超出范围"},
        {"read of a negative index", [&] { service.queryOtherParam(-1); }, "其他参数索引超出范围"},
    };
    for (const auto &row : rows) {
        row.command();
        QVERIFY2(service.statusText() == QString::fromUtf8(row.refusal),
                 qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.what), service.statusText())));
    }
    QTest::qWait(300); // anything posted has run by now
    QVERIFY2(lines.isEmpty(), qPrintable(lines.value(0).value(0).toString()));
    QCOMPARE(busy.size(), 0);
    QCOMPARE(m_sim.transmitted(kUsb1).size(), sent);
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("session")), QStringLiteral("1"));
    QCOMPARE(service.currentSession(), 1);
}

void TestUdsService::pageOperationsEndToEnd()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("struct 0 0 00 00 80 3F 00 00 00 40 00 00 40 40")));
    CanUdsService service;
    QSignalSpy lines(&service, &CanUdsService::logLineAdded);
    QSignalSpy identityChanged(&service, &CanUdsService::identityItemsChanged);
    QSignalSpy configChanged(&service, &CanUdsService::configItemsChanged);
    QSignalSpy dtcChanged(&service, &CanUdsService::dtcItemsChanged);
    QSignalSpy selfTest(&service, &CanUdsService::selfTestFinished);
    QSignalSpy sliceChanged(&service, &CanUdsService::structSliceResultChanged);

    service.refreshDevices();
    QVERIFY(runAndWait(service, [&] {
        QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("250K"), QStringLiteral("classic"),
                                      QString(), QStringLiteral("0x100"), QStringLiteral("0x101")));
    }));
    QVERIFY(service.connected());
    QCOMPARE(service.statusText(), QStringLiteral("CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712"));
    // The probe found the node at other settings than those asked for: the
    // service holds those the connection uses (a page made anew shows them),
    // and keeps them while connected.
    QCOMPARE(service.chosenChannel(), QStringLiteral("USB1"));
    QCOMPARE(service.bus()->modeKey(), QStringLiteral("classic"));
    QCOMPARE(service.bus()->bitRate(), QStringLiteral("500K"));
    QCOMPARE(service.bus()->txIdText(), QStringLiteral("0x76B"));
    QCOMPARE(service.bus()->rxIdText(), QStringLiteral("0x712"));
    service.bus()->setBitRate(QStringLiteral("1M"));
    service.bus()->setTxIdText(QStringLiteral("0x100"));
    QCOMPARE(service.bus()->bitRate(), QStringLiteral("500K"));
    QCOMPARE(service.bus()->txIdText(), QStringLiteral("0x76B"));

    // Identity and configuration.
    QVERIFY(runAndWait(service, [&] { service.queryIdentityGroup(); }));
    QCOMPARE(service.statusText(), QStringLiteral("基础信息查询完成"));
    QCOMPARE(itemWithKey(service.identityItems(), "app_version").value("value").toString(),
             QStringLiteral("329730 (0x50802)"));
    QCOMPARE(itemWithKey(service.identityItems(), "cpu_usage").value("value").toString(), QStringLiteral("12.50 %"));
    QCOMPARE(itemWithKey(service.identityItems(), "serial_number").value("value").toString(),
             formatHexBytes("VMX-SN-00042"));
    const int identitySignals = identityChanged.size();
    QVERIFY(identitySignals >= 7);
    // The same value again: no change signal.
    QVERIFY(runAndWait(service, [&] { service.queryDid(QStringLiteral("app_version")); }));
    QCOMPARE(service.statusText(), QStringLiteral("已读取 APP版本"));
    QCOMPARE(identityChanged.size(), identitySignals);

    service.setDidInputValue(QStringLiteral("can_acc_id"), QStringLiteral("0x999"));
    QVERIFY(runAndWait(service, [&] { service.queryConfigGroup(); }));
    QCOMPARE(service.statusText(), QStringLiteral("配置 DID 查询完成"));
    const QVariantMap acc = itemWithKey(service.configItems(), "can_acc_id");
    QCOMPARE(acc.value("value").toString(), QStringLiteral("0x181"));
    QCOMPARE(acc.value("inputValue").toString(), QStringLiteral("0x181")); // the read overwrote the typed text
    QVERIFY(configChanged.size() >= 7);
    QCOMPARE(itemWithKey(service.configItems(), "flash_save").value("value").toString(), QStringLiteral("等待保存"));

    QVERIFY(runAndWait(service, [&] { service.writeDid(QStringLiteral("output_frequency"), QStringLiteral("200")); }));
    QCOMPARE(itemWithKey(service.configItems(), "output_frequency").value("value").toString(),
             QStringLiteral("200 (0xC8)"));
    QCOMPARE(service.currentSession(), 3);
    QVERIFY(runAndWait(service, [&] { service.saveConfigToFlash(); }));
    QCOMPARE(itemWithKey(service.configItems(), "flash_save").value("value").toString(), QStringLiteral("已发送保存命令"));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("saves")), QStringLiteral("1"));
    QVERIFY(runAndWait(service, [&] { service.requestSession(1); }));
    QCOMPARE(service.statusText(), QStringLiteral("已切换到默认会话"));
    QCOMPARE(service.currentSession(), 1);

    // Parameters: Node_ID as the GD CAN upgrade page reads it, and a write.
    QVERIFY(runAndWait(service, [&] { service.queryOtherParam(45); }));
    QCOMPARE(service.otherParamItems().value(45).toMap().value("inputValue").toString(), QStringLiteral("5.000000"));
    QVERIFY(runAndWait(service, [&] { service.writeOtherParam(12, QStringLiteral("0.25")); }));
    QCOMPARE(service.otherParamItems().value(12).toMap().value("value").toString(), QStringLiteral("0.250000"));

    // Trouble codes: each delivery signals, equal or not.
    QVERIFY(runAndWait(service, [&] { service.queryDtcCount(QStringLiteral("0x08")); }));
    QCOMPARE(service.dtcItems().value(0).toMap().value("value").toString(), QStringLiteral("2"));
    QVERIFY(runAndWait(service, [&] { service.queryDtcCount(QStringLiteral("8")); }));
    QCOMPARE(dtcChanged.size(), 2);
    QVERIFY(runAndWait(service, [&] { service.queryDtcList(QString()); }));
    QCOMPARE(service.dtcItems().size(), 4);

    // Hardware self-test and the whole sequence.
    QVERIFY(runAndWait(
        service, [&] {
            service.startHardwareSelfTest();
            service.requestHardwareSelfTestResult();
        },
        2));
    QCOMPARE(service.hardwareTestResult().value("summary").toString(), QStringLiteral("Accel=PASS, Gyro=PASS"));
    QVERIFY(runAndWait(service, [&] { service.runSelfTest(); }));
    QCOMPARE(selfTest.size(), 1);
    QCOMPARE(selfTest.last().value(0).toBool(), true);

    // A structure read of several chunks.
    QVERIFY(runAndWait(service, [&] { service.readStructSlice(QStringLiteral("imutest"), 0, 12, QStringLiteral("float")); }));
    QCOMPARE(sliceChanged.size(), 1);
    QCOMPARE(service.structSliceResult(), QStringLiteral("[0] 1\n[4] 2\n[8] 3"));
    QCOMPARE(service.statusText(), QStringLiteral("结构体切片读取完成：12 字节"));

    // Disconnect; the log has every line once, in order.
    service.disconnectDevice();
    QTRY_VERIFY_WITH_TIMEOUT(!service.connected(), 5000);
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QStringList texts;
    for (const auto &line : lines)
        texts << line.value(0).toString();
    // The text follows the lines within one publication interval.
    QTRY_COMPARE_WITH_TIMEOUT(service.logText(), texts.join('\n'), 5000);
    QVERIFY(texts.first().contains(QStringLiteral("开始探测标准 CAN UDS：优先波特率=250K，TX=0x100，RX=0x101")));
    QVERIFY(texts.last().endsWith(QStringLiteral("CAN UDS 通道已断开")));
    service.clearLog();
    QVERIFY(service.logText().isEmpty());
    QSignalSpy cleared(&service, &CanUdsService::logTextChanged);
    service.clearLog();
    QCOMPARE(cleared.size(), 0);
}

void TestUdsService::logKeepsFiveHundredLines()
{
    setUpUdsBus(m_sim, nullptr);
    CanUdsService service;
    QSignalSpy lines(&service, &CanUdsService::logLineAdded);
    // Each read while disconnected writes one refusal line.
    for (int i = 0; i < 501; ++i)
        service.queryOtherParam(i % 127);
    QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 501, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(service.logText().endsWith(lines.last().value(0).toString()), 5000);
    const QStringList kept = service.logText().split('\n');
    QCOMPARE(kept.size(), 500);
    QCOMPARE(kept.first(), lines.at(1).value(0).toString());
    QCOMPARE(kept.last(), lines.last().value(0).toString());
}

void TestUdsService::readAllAnnouncesEachLineAndEachRow()
{
    // "全部读取" logs some 500 lines within a second: each line is announced
    // (a job writes every one), but the page's text, re-laid out whole at
    // each change, changes at most once per publication interval. Each value
    // read changes its own row of the list models the page shows, announced
    // as that row alone, and the list properties signal each change too.
    setUpUdsBus(m_sim, "bitrate=500K");
    CanUdsService service;
    service.refreshDevices();
    QVERIFY(runAndWait(service, [&] {
        QVERIFY(service.connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"),
                                      QString(), QStringLiteral("0x76B"), QStringLiteral("0x712")));
    }));
    QVERIFY(service.connected());
    QTest::qWait(2 * CoalescingServiceLog::kFlushMs); // the connect's lines are shown
    QSignalSpy lines(&service, &CanUdsService::logLineAdded);
    QSignalSpy textChanged(&service, &CanUdsService::logTextChanged);
    QSignalSpy paramsChanged(&service, &CanUdsService::otherParamItemsChanged);
    QSignalSpy configChanged(&service, &CanUdsService::configItemsChanged);
    QSignalSpy identityChanged(&service, &CanUdsService::identityItemsChanged);
    QAbstractItemModel *params = service.otherParamItemModel();
    QAbstractItemModel *config = service.configItemModel();
    QSignalSpy paramRows(params, &QAbstractItemModel::dataChanged);
    QSignalSpy configRows(config, &QAbstractItemModel::dataChanged);
    QSignalSpy identityRows(service.identityItemModel(), &QAbstractItemModel::dataChanged);
    QSignalSpy paramResets(params, &QAbstractItemModel::modelReset);
    QSignalSpy configResets(config, &QAbstractItemModel::modelReset);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runAndWait(service, [&] { service.queryAllOtherParams(); }, 1, 60000));
    QTRY_VERIFY_WITH_TIMEOUT(!lines.isEmpty() && service.logText().endsWith(lines.last().value(0).toString()), 5000);
    const qint64 elapsedMs = clock.elapsed();
    QVERIFY2(lines.size() >= 2 * 127, qPrintable(QString::number(lines.size())));
    QVERIFY2(textChanged.size() <= elapsedMs / CoalescingServiceLog::kFlushMs + 2,
             qPrintable(QStringLiteral("%1 text changes for %2 lines in %3 ms")
                            .arg(textChanged.size())
                            .arg(lines.size())
                            .arg(elapsedMs)));
    // Every announced line is in the text, once and in order.
    QStringList announced;
    for (const auto &line : lines)
        announced << line.value(0).toString();
    QVERIFY(service.logText().endsWith(announced.mid(qMax(0, announced.size() - 400)).join('\n')));

    // Every parameter changed from "未查询": 127 rows, each announced alone,
    // in index order; the seven with a dedicated DID changed their
    // configuration row too. Nothing was rebuilt.
    QCOMPARE(paramsChanged.size(), Uds::kParamCount);
    QCOMPARE(paramRows.size(), Uds::kParamCount);
    for (int i = 0; i < paramRows.size(); ++i) {
        QCOMPARE(paramRows.at(i).value(0).toModelIndex().row(), i);
        QCOMPARE(paramRows.at(i).value(1).toModelIndex().row(), i);
    }
    QCOMPARE(configChanged.size(), 7);
    QCOMPARE(configRows.size(), 7);
    QCOMPARE(identityChanged.size(), 0);
    QCOMPARE(identityRows.size(), 0);
    QCOMPARE(paramResets.size() + configResets.size(), 0);
    QCOMPARE(params->rowCount(), Uds::kParamCount);
    // What the rows show is what the list properties hold.
    const QVariantMap shown = params->data(params->index(42, 0), params->roleNames().key("entry")).toMap();
    QCOMPARE(shown, service.otherParamItems().value(42).toMap());
    QCOMPARE(shown.value("value").toString(), QStringLiteral("500000 (0x7A120)"));
    const int baudRow = 0; // "can_baudrate" heads the configuration list
    QCOMPARE(config->data(config->index(baudRow, 0), config->roleNames().key("entry")).toMap(),
             itemWithKey(service.configItems(), "can_baudrate"));
}

void TestUdsService::destroyedWhileAnOperationRuns()
{
    // No node: the probe would run through all its candidates.
    setUpUdsBus(m_sim, nullptr);
    auto service = std::make_unique<CanUdsService>();
    QVERIFY(service->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"),
                                   QString(), QStringLiteral("0x76B"), QStringLiteral("0x712")));
    QTRY_VERIFY_WITH_TIMEOUT(service->busy(), 5000);
    QElapsedTimer timer;
    timer.start();
    service.reset();
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!m_sim.isInitialized(kUsb1));
}

QTEST_GUILESS_MAIN(TestUdsService)
#include "test_uds_service.moc"
