// The GD-series CAN upgrade page in the real main window, opened by URL (it
// is on no navigation list) and clicked like a person would, against the CAN
// stand-in with a GD boot-loader node on a CAN FD bus: the scan and the
// defaults shown, the Node_ID setting the receive identifier (and a Node_ID
// with a fraction refused), the Node_ID read from the node's application
// over UDS (and the fetch giving up on no answer, a negative answer and a
// UDS service still busy), the monitor hearing the boot-loader announce
// itself, and an upgrade over CAN FD from the page that first frees the PCAN
// console's channel.

#include "diag/CanUdsService.h"
#include "link/AppShell.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/GdCanBench.h"
#include "upgrade/can/GdCanUpgradeService.h"

#include <QQuickItem>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 8000;
constexpr int kRunMs = 90000;
constexpr int kUdsMs = 60000; // a UDS connect that probes every rate, then a read
const QString kPageUrl = QStringLiteral("qrc:/qml/qml/page/GdCanUpgradePage.qml");

} // namespace

class TestGdCanUpgradePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageShowsTheScanAndDefaults();
    void nodeIdSetsTheReceiveIdentifier();
    void nodeIdFetchedOverUds();
    void nodeIdFetchGivesUp();
    void monitorHearsTheBootLoader();
    void upgradeOverCanFdFromThePage();

private:
    // The bench names the stand-in and the firmware key before the window starts.
    std::unique_ptr<GdCanBench> m_bench = std::make_unique<GdCanBench>();
    PageTest m_t;
    GdCanUpgradeService *m_service = nullptr;
    AppShell *m_shell = nullptr;
    CanUdsService *m_uds = nullptr;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
    int m_node = -1;
    int m_udsNode = -1;
};

void TestGdCanUpgradePage::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    QVERIFY(m_bench->makePackage(QStringLiteral("gd.firmware"), 3000, &m_package));
    // A node waiting in its boot-loader, Node_ID 3: it answers on 0x67.
    QVERIFY((m_node = m_bench->addNode(QStringLiteral("bitrate=500K data=5M"),
                                       QStringLiteral("start=boot node_id=3 announce_ms=200"))) > 0);
    // The node's application answering UDS on the same bus, its Node_ID 3.
    QVERIFY((m_udsNode = m_bench->sim().addNode(QStringLiteral("uds bus=can0 bitrate=500K data=5M"))) > 0);
    QVERIFY(m_bench->sim().nodeCommand(m_udsNode, QStringLiteral("param 45 3")));
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<GdCanUpgradeService>(QStringLiteral("GdCanUpgrade"))));
    QVERIFY((m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"))));
    QVERIFY((m_uds = m_t.published<CanUdsService>(QStringLiteral("CanUds"))));
    m_t.openUrl(kPageUrl, QStringLiteral("gdCanUpgradePage"));
    QVERIFY(m_t.page());
}

void TestGdCanUpgradePage::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestGdCanUpgradePage::pageShowsTheScanAndDefaults()
{
    QCOMPARE(m_t.item(QStringLiteral("gdCanUpgradeChannelBox"))->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(m_t.item(QStringLiteral("gdCanUpgradeModeBox"))->property("currentText").toString(), QStringLiteral("标准 CAN"));
    QCOMPARE(m_t.item(QStringLiteral("gdCanUpgradeBaudBox"))->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(m_t.item(QStringLiteral("gdCanUpgradeNominalBox"))->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(m_t.item(QStringLiteral("gdCanUpgradeDataBox"))->property("currentText").toString(), QStringLiteral("5M"));
    QVERIFY(m_t.item(QStringLiteral("gdCanUpgradeBaudBox"))->isVisible());
    QVERIFY(!m_t.item(QStringLiteral("gdCanUpgradeDataBox"))->isVisible());
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeTxIdText")), QStringLiteral("0x64"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0xC8"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeStatusText")), QStringLiteral("已自动检测到 2 个 PCAN 设备"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeLibraryText")), "已自动加载 DLL：" + m_bench->sim().path());
    QVERIFY(m_t.text(QStringLiteral("gdCanUpgradeHintText")).startsWith(QStringLiteral("GD系列CAN升级使用扩展帧。")));
    QVERIFY(!m_t.enabled(QStringLiteral("gdCanUpgradeStopButton")));
    m_t.expectNoProblems();
}

void TestGdCanUpgradePage::nodeIdSetsTheReceiveIdentifier()
{
    m_t.typeInto(QStringLiteral("gdCanUpgradeNodeIdBox"), QStringLiteral("3.5"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("无效"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeStatusText")), QStringLiteral("Node_ID 无效：应为 0 到 1048575 之间的整数"));
    QVERIFY(!m_t.enabled(QStringLiteral("gdCanUpgradeStartButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("gdCanUpgradeConnectButton")));
    m_t.typeInto(QStringLiteral("gdCanUpgradeNodeIdBox"), QStringLiteral("3"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0x67"));
    QVERIFY(m_t.enabled(QStringLiteral("gdCanUpgradeStartButton")));
}

void TestGdCanUpgradePage::nodeIdFetchedOverUds()
{
    m_t.typeInto(QStringLiteral("gdCanUpgradeNodeIdBox"), QString());
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0xC8"));
    m_t.click(QStringLiteral("gdCanUpgradeNodeIdFetchButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("gdCanUpgradeNodeIdFetchText")),
                              QStringLiteral("已读取 Node_ID：3"), kUdsMs);
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeNodeIdBox")), QStringLiteral("3"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0x67"));
    QVERIFY(m_bench->sim().nodeQuery(m_udsNode, QStringLiteral("requests")).contains(QStringLiteral("22 F1 49 2D")));
    // The UDS connection the fetch made is closed again, and the page is free.
    QTRY_VERIFY_WITH_TIMEOUT(!m_uds->connected() && !m_uds->busy(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_bench->sim().isInitialized(GdCanBench::kUsb1), kWaitMs);
    QVERIFY(m_t.enabled(QStringLiteral("gdCanUpgradeStartButton")));
    QVERIFY(m_t.enabled(QStringLiteral("gdCanUpgradeNodeIdFetchButton")));
    m_t.screenshot(QStringLiteral("gd_can_upgrade_page_node_id"));
    m_t.expectNoProblems();
}

void TestGdCanUpgradePage::nodeIdFetchGivesUp()
{
    struct Case
    {
        const char *name;
        const char *command;   // fault switch of the UDS node
        const char *undo;
        int mode;              // the page's mode: 0 classic, 1 CAN FD
        const char *reason;    // what the fetch text says after its prefix
    };
    const Case cases[] = {
        // CAN FD connects without a probe, so the refusal meets the read.
        {"negative answer", "nrc 22 31", "nrc off", 1, "读取参数[45] Node_ID 失败：服务 0x22 返回负响应"},
        // Classic probes first: the connection never comes up.
        {"no answer", "silent 1", "silent 0", 0, "标准 CAN UDS 探测失败"},
    };
    m_t.typeInto(QStringLiteral("gdCanUpgradeNodeIdBox"), QStringLiteral("9"));
    for (const Case &c : cases) {
        m_t.pickEntry(QStringLiteral("gdCanUpgradeModeBox"), c.mode == 1 ? QStringLiteral("CANFD") : QStringLiteral("标准 CAN"));
        QCOMPARE(m_service->bus()->canFd(), c.mode == 1);
        QVERIFY2(m_bench->sim().nodeCommand(m_udsNode, QString::fromLatin1(c.command)), c.name);
        m_t.click(QStringLiteral("gdCanUpgradeNodeIdFetchButton"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            m_t.text(QStringLiteral("gdCanUpgradeNodeIdFetchText")).startsWith(QStringLiteral("读取 Node_ID 失败：")),
            c.name, kUdsMs);
        const QString shown = m_t.text(QStringLiteral("gdCanUpgradeNodeIdFetchText"));
        QVERIFY2(shown.contains(QString::fromUtf8(c.reason)), qPrintable(shown));
        // The field keeps what was typed, and no connection is left open.
        QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeNodeIdBox")), QStringLiteral("9"));
        QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0x6D"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_uds->connected() && !m_uds->busy(), kWaitMs);
        QVERIFY2(m_bench->sim().nodeCommand(m_udsNode, QString::fromLatin1(c.undo)), c.name);
    }

    // The UDS page is still reading every parameter of a slow node: the
    // service refuses at once and the fetch ends with its reason.
    m_uds->setLibraryPath(m_bench->sim().path());
    QVERIFY(m_uds->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"), QString(),
                                 QStringLiteral("0x76B"), QStringLiteral("0x712")));
    QTRY_VERIFY_WITH_TIMEOUT(m_uds->connected() && !m_uds->busy(), kUdsMs);
    QVERIFY(m_bench->sim().nodeCommand(m_udsNode, QStringLiteral("delay_ms 40")));
    m_uds->queryAllOtherParams();
    QTRY_VERIFY_WITH_TIMEOUT(m_uds->busy(), kWaitMs);
    m_t.click(QStringLiteral("gdCanUpgradeNodeIdFetchButton"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeNodeIdFetchText")),
             QStringLiteral("读取 Node_ID 失败：上一条操作仍在执行，请稍候"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeNodeIdBox")), QStringLiteral("9"));
    QVERIFY(!m_t.evaluate(QStringLiteral("page.fetchingNodeId")).toBool());
    QVERIFY(m_bench->sim().nodeCommand(m_udsNode, QStringLiteral("delay_ms 0")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_uds->busy(), kUdsMs);
    // The fetch made no connection, so it closes none: the UDS page's own
    // session is still there for its next operation (the worker takes
    // operations in order, so a close the fetch had posted would come first).
    m_uds->queryOtherParam(45);
    QTRY_COMPARE_WITH_TIMEOUT(m_uds->statusText(), QStringLiteral("已读取参数[45] Node_ID"), kUdsMs);
    QVERIFY(m_uds->connected());
    QVERIFY(m_bench->sim().isInitialized(GdCanBench::kUsb1));
    m_uds->disconnectDevice();
    QTRY_VERIFY_WITH_TIMEOUT(!m_uds->connected(), kWaitMs);

    // Back to the Node_ID the boot-loader node answers on.
    m_t.typeInto(QStringLiteral("gdCanUpgradeNodeIdBox"), QStringLiteral("3"));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0x67"));
}

void TestGdCanUpgradePage::monitorHearsTheBootLoader()
{
    // CAN FD at 500K/5M, the page's default data rate.
    m_t.pickEntry(QStringLiteral("gdCanUpgradeModeBox"), QStringLiteral("CANFD"));
    QVERIFY(m_t.evaluate(QStringLiteral("page.fdMode")).toBool());
    QVERIFY(m_t.item(QStringLiteral("gdCanUpgradeDataBox"))->isVisible());
    m_t.click(QStringLiteral("gdCanUpgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("gdCanUpgradeStatusText")),
                              QStringLiteral("已监听到 GD32_UPLOADER 广播"), kWaitMs);
    const QString log = m_t.text(QStringLiteral("gdCanUpgradeLogBox"));
    QVERIFY(log.contains(QStringLiteral("] 已连接 GD系列CAN（模式：CANFD，TX=0x64，RX=0x67）")));
    QVERIFY(log.contains(QStringLiteral("] 检测到 GD32_UPLOADER 广播字符串")));
    QVERIFY(!m_t.enabled(QStringLiteral("gdCanUpgradeModeBox")));
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeConnectButton")), QStringLiteral("断开监听"));
    m_t.screenshot(QStringLiteral("gd_can_upgrade_page_listening"));
    m_t.click(QStringLiteral("gdCanUpgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeStatusText")), QStringLiteral("GD系列CAN 已断开"));
}

void TestGdCanUpgradePage::upgradeOverCanFdFromThePage()
{
    // The PCAN console holds USB2: starting the upgrade frees it first.
    QVERIFY(m_shell->loadPcanLibrary(m_bench->sim().path()));
    QVERIFY(m_shell->openPcan(QStringLiteral("USB2"), QStringLiteral("500K")));
    QVERIFY(m_shell->pcanConnected());

    m_t.typeInto(QStringLiteral("gdCanUpgradeFirmwareBox"), m_package.absoluteFilePath);
    QCOMPARE(m_service->firmwarePath(), m_package.absoluteFilePath);
    m_t.click(QStringLiteral("gdCanUpgradeStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running(), kWaitMs);
    QVERIFY(!m_shell->pcanConnected());
    QVERIFY(m_t.enabled(QStringLiteral("gdCanUpgradeStopButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("gdCanUpgradeStartButton")));
    m_t.screenshot(QStringLiteral("gd_can_upgrade_page_running"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeStatusText")), QStringLiteral("GD系列CAN 升级完成"));
    QCOMPARE(m_t.item(QStringLiteral("gdCanUpgradeProgress"))->property("value").toDouble(), 100.0);
    const QString log = m_t.text(QStringLiteral("gdCanUpgradeLogBox"));
    QVERIFY(log.contains(QStringLiteral("] TX ID 0x64 使用扩展帧；RX ID 0x67 使用扩展帧")));
    QVERIFY(log.contains(QStringLiteral("] 升级时序：首包等待=0ms，帧间隔=0ms，ACK后等待=0ms，小包关闭BRS")));
    QVERIFY(log.contains(QStringLiteral("] CRC校验成功")));
    QCOMPARE(m_bench->sim().nodeQuery(m_node, QStringLiteral("crc")),
             QStringLiteral("0x%1").arg(QString::number(m_package.expectedCrc, 16).toUpper()));
    QCOMPARE(m_bench->sim().nodeQuery(m_node, QStringLiteral("formats")), QStringLiteral("fd"));
    QVERIFY(m_t.enabled(QStringLiteral("gdCanUpgradeStartButton")));
    m_t.screenshot(QStringLiteral("gd_can_upgrade_page_done"));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestGdCanUpgradePage)
#include "test_gd_can_upgrade_page.moc"
