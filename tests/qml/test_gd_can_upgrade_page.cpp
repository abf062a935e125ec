// The GD-series CAN upgrade page in the real main window, opened by URL (it
// is on no navigation list) and clicked like a person would, against the CAN
// stand-in with a GD boot-loader node on a CAN FD bus: the scan and the
// defaults shown, the Node_ID setting the receive identifier (and a Node_ID
// with a fraction refused), the monitor hearing the boot-loader announce
// itself, and an upgrade over CAN FD from the page that first frees the PCAN
// console's channel.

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
    void monitorHearsTheBootLoader();
    void upgradeOverCanFdFromThePage();

private:
    // The bench names the stand-in and the firmware key before the window starts.
    std::unique_ptr<GdCanBench> m_bench = std::make_unique<GdCanBench>();
    PageTest m_t;
    GdCanUpgradeService *m_service = nullptr;
    AppShell *m_shell = nullptr;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
    int m_node = -1;
};

void TestGdCanUpgradePage::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    QVERIFY(m_bench->makePackage(QStringLiteral("gd.firmware"), 3000, &m_package));
    // A node waiting in its boot-loader, Node_ID 3: it answers on 0x67.
    QVERIFY((m_node = m_bench->addNode(QStringLiteral("bitrate=500K data=5M"),
                                       QStringLiteral("start=boot node_id=3 announce_ms=200"))) > 0);
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<GdCanUpgradeService>(QStringLiteral("GdCanUpgrade"))));
    QVERIFY((m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"))));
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

void TestGdCanUpgradePage::monitorHearsTheBootLoader()
{
    // CAN FD at 500K/5M, the page's default data rate.
    QVERIFY(m_t.evaluate(QStringLiteral("modeBox.currentIndex = 1; page.fdMode")).toBool());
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
