// The F460-series CAN upgrade page in the real main window, opened by URL
// (it is on no navigation list) and clicked like a person would, against the
// CAN stand-in with a broadcast boot-loader node: the channel scan shown, the
// listening connection reading the node's version, and an upgrade from the
// page that first frees the PCAN console's channel.

#include "link/AppShell.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/PcanUpgradeBench.h"
#include "upgrade/can/PcanUpgradeService.h"

#include <QQuickItem>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

// Single reactions are polled for up to 8 s; the broadcast upgrade gets 90 s, which also bounds
// the wait for the flashing status.
constexpr int kWaitMs = 8000;
constexpr int kRunMs = 90000;
const QString kPageUrl = QStringLiteral("qrc:/qml/qml/page/PcanUpgradePage.qml");

} // namespace

// Slots run in declaration order on one window, service and node; listeningReadsTheVersion
// disconnects before the upgrade opens its own connection.
class TestPcanUpgradePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageShowsTheScan();
    void listeningReadsTheVersion();
    void upgradeFromThePage();

private:
    // The bench names the stand-in and the firmware key before the window starts.
    std::unique_ptr<PcanUpgradeBench> m_bench = std::make_unique<PcanUpgradeBench>();
    PageTest m_t;
    PcanUpgradeService *m_service = nullptr;
    AppShell *m_shell = nullptr;
    // Filled by makePackage: its file path is typed into the page, and its expected CRC is
    // compared with the node's after the run.
    VelmarixUpgrade::FirmwarePackageInfo m_package;
    int m_node = -1;
};

void TestPcanUpgradePage::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    // A 6000-byte package, the size the log reports once flashing is done.
    QVERIFY(m_bench->makePackage(QStringLiteral("node.firmware"), 6000, &m_package));
    // The node runs at 500K, the page's default baud, so no pick is needed before connecting; its
    // version 251555 is what the page must show.
    QVERIFY((m_node = m_bench->addNode(QStringLiteral("500K"), QStringLiteral("version=251555"))) > 0);
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<PcanUpgradeService>(QStringLiteral("PcanUpgrade"))));
    QVERIFY((m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"))));
    m_t.openUrl(kPageUrl, QStringLiteral("pcanUpgradePage"));
    QVERIFY(m_t.page());
}

void TestPcanUpgradePage::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestPcanUpgradePage::pageShowsTheScan()
{
    QCOMPARE(m_t.item(QStringLiteral("pcanUpgradeChannelBox"))->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(m_t.item(QStringLiteral("pcanUpgradeBaudBox"))->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeTxIdBox")), QStringLiteral("0x64"));
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeRxIdBox")), QStringLiteral("0x64"));
    // The scan result is in the status text without any click.
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeStatusText")), QStringLiteral("已自动检测到 2 个 PCAN 设备"));
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeLibraryText")), "已自动加载 DLL：" + m_bench->sim().path());
    QVERIFY(!m_t.item(QStringLiteral("pcanUpgradeVersionText"))->isVisible());
    QVERIFY(!m_t.enabled(QStringLiteral("pcanUpgradeStopButton")));
    m_t.expectNoProblems();
}

void TestPcanUpgradePage::listeningReadsTheVersion()
{
    // The same button toggles: this click starts listening, and the later click stops it.
    m_t.click(QStringLiteral("pcanUpgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("pcanUpgradeVersionText")), QStringLiteral("版本号：251555"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeConnectButton")), QStringLiteral("断开监听"));
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeStatusText")), QStringLiteral("PCAN 已连接，正在接收 CAN 数据"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("pcanUpgradeLogBox")).contains(QStringLiteral("版本号：251555")), kWaitMs);
    // Inputs wait while the connection listens.
    QVERIFY(!m_t.enabled(QStringLiteral("pcanUpgradeStartButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("pcanUpgradeChannelBox")));
    m_t.screenshot(QStringLiteral("pcan_upgrade_page_listening"));
    m_t.click(QStringLiteral("pcanUpgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeStatusText")), QStringLiteral("PCAN 已断开"));
    // With the connection gone, the version text hides again.
    QVERIFY(!m_t.item(QStringLiteral("pcanUpgradeVersionText"))->isVisible());
}

void TestPcanUpgradePage::upgradeFromThePage()
{
    // The PCAN console holds USB2: starting the upgrade frees it first.
    QVERIFY(m_shell->loadPcanLibrary(m_bench->sim().path()));
    // The shell holds USB2 at 500K, so the upgrade has a channel to free before it begins.
    QVERIFY(m_shell->openPcan(QStringLiteral("USB2"), QStringLiteral("500K")));
    QVERIFY(m_shell->pcanConnected());

    m_t.typeInto(QStringLiteral("pcanUpgradeFirmwareBox"), m_package.absoluteFilePath);
    // Typing into the box sets the service's firmware path.
    QCOMPARE(m_service->firmwarePath(), m_package.absoluteFilePath);
    m_t.click(QStringLiteral("pcanUpgradeStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running(), kWaitMs);
    QVERIFY(!m_shell->pcanConnected());
    QVERIFY(m_t.enabled(QStringLiteral("pcanUpgradeStopButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("pcanUpgradeStartButton")));
    // Waits for the flashing phase so the screenshot catches the run midway.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("pcanUpgradeStatusText")), QStringLiteral("正在烧录固件"), kRunMs);
    m_t.screenshot(QStringLiteral("pcan_upgrade_page_running"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("pcanUpgradeStatusText")), QStringLiteral("PCAN 升级完成"));
    QCOMPARE(m_t.item(QStringLiteral("pcanUpgradeProgress"))->property("value").toDouble(), 100.0);
    const QString log = m_t.text(QStringLiteral("pcanUpgradeLogBox"));
    QVERIFY(log.contains(QStringLiteral("] BootLoader 同步成功")));
    // The log's byte count matches the 6000-byte package.
    QVERIFY(log.contains(QStringLiteral("] 烧录阶段完成：6000 字节 / 5 分包")));
    // The node reports its CRC as 0x plus upper-case hex, so an expected CRC of 6699 must read
    // 0x1A2B.
    QCOMPARE(m_bench->sim().nodeQuery(m_node, "crc"),
             QStringLiteral("0x%1").arg(QString::number(m_package.expectedCrc, 16).toUpper()));
    // Start is enabled again once the run is over.
    QVERIFY(m_t.enabled(QStringLiteral("pcanUpgradeStartButton")));
    m_t.screenshot(QStringLiteral("pcan_upgrade_page_done"));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestPcanUpgradePage)
#include "test_pcan_upgrade_page.moc"
