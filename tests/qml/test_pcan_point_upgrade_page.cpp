// The point-to-point CAN upgrade page in the real main window, opened by URL
// (it is on no navigation list) and clicked like a person would, against the
// CAN stand-in with a point-to-point boot-loader node: the page's defaults,
// the listening connection reading the node's version, and an upgrade from
// the page that first frees the PCAN console's channel.

#include "link/AppShell.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/CanBootBench.h"
#include "upgrade/can/PcanPointUpgradeService.h"

#include <QQuickItem>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

// Each single reaction the tests wait for (the connection, a version shown, a log line) is polled
// for up to 8 s, while the complete upgrade run gets 120 s.
constexpr int kWaitMs = 8000;
constexpr int kRunMs = 120000;
const QString kPageUrl = QStringLiteral("qrc:/qml/qml/page/PcanPointUpgradePage.qml");

} // namespace

class TestPcanPointUpgradePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageDefaults();
    void listeningReadsTheVersion();
    void upgradeFromThePage();

private:
    // The bench names the stand-in before the window starts.
    std::unique_ptr<CanBootBench> m_bench = std::make_unique<CanBootBench>();
    PageTest m_t;
    // Borrowed from the window once it has started; neither pointer is used after cleanupTestCase
    // ends the window.
    PcanPointUpgradeService *m_service = nullptr;
    AppShell *m_shell = nullptr;
    int m_node = -1;
};

void TestPcanPointUpgradePage::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    // The node's id 0x65, bit rate 1M and version 251777 are the values the later checks expect in
    // the id boxes, the baud pick and the version text.
    QVERIFY((m_node = m_bench->sim().addNode(QStringLiteral("point-boot bus=can0 bitrate=1M id=0x65 version=251777"))) > 0);
    // The window starts only after the node exists, and the services are looked up after start
    // because the window is what publishes them.
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<PcanPointUpgradeService>(QStringLiteral("PcanPointUpgrade"))));
    QVERIFY((m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"))));
    m_t.openUrl(kPageUrl, QStringLiteral("pcanPointUpgradePage"));
    QVERIFY(m_t.page());
}

void TestPcanPointUpgradePage::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestPcanPointUpgradePage::pageDefaults()
{
    // Defaults before any input: channel USB1, 500K, and both ids 0x65, equal to the node's id.
    QCOMPARE(m_t.item(QStringLiteral("pcanPointUpgradeChannelBox"))->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(m_t.item(QStringLiteral("pcanPointUpgradeBaudBox"))->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(m_t.text(QStringLiteral("pcanPointUpgradeTxIdBox")), QStringLiteral("0x65"));
    QCOMPARE(m_t.text(QStringLiteral("pcanPointUpgradeRxIdBox")), QStringLiteral("0x65"));
    QVERIFY(m_t.text(QStringLiteral("pcanPointUpgradeStatusText")).startsWith(QStringLiteral("已检测到 ")));
    // The page loaded the bench's library by itself, as its path in the text shows.
    QCOMPARE(m_t.text(QStringLiteral("pcanPointUpgradeLibraryText")), "已自动加载 DLL：" + m_bench->sim().path());
    QVERIFY(!m_t.item(QStringLiteral("pcanPointUpgradeVersionText"))->isVisible());
    QVERIFY(!m_t.enabled(QStringLiteral("pcanPointUpgradeStopButton")));
    // The node runs at 1M.
    m_t.pickEntry(QStringLiteral("pcanPointUpgradeBaudBox"), QStringLiteral("1M"));
    QCOMPARE(m_t.item(QStringLiteral("pcanPointUpgradeBaudBox"))->property("currentText").toString(), QStringLiteral("1M"));
    // The pick must reach the service's bus, not only the box.
    QCOMPARE(m_service->bus()->bitRate(), QStringLiteral("1M"));
    m_t.expectNoProblems();
}

void TestPcanPointUpgradePage::listeningReadsTheVersion()
{
    // The same button toggles: this click starts listening, and the later click stops it.
    m_t.click(QStringLiteral("pcanPointUpgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("pcanPointUpgradeVersionText")), QStringLiteral("版本号：251777"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("pcanPointUpgradeConnectButton")), QStringLiteral("断开监听"));
    // Log lines carry a leading bracketed stamp, so the match starts at its closing bracket.
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("pcanPointUpgradeLogBox")).contains(QStringLiteral("] 版本号：251777")), kWaitMs);
    // Channel and bit rate wait while the connection listens.
    QVERIFY(!m_t.enabled(QStringLiteral("pcanPointUpgradeChannelBox")));
    QVERIFY(!m_t.enabled(QStringLiteral("pcanPointUpgradeBaudBox")));
    m_t.screenshot(QStringLiteral("pcan_point_upgrade_page_listening"));
    m_t.click(QStringLiteral("pcanPointUpgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("pcanPointUpgradeStatusText")), QStringLiteral("PCAN 点对点升级监听已断开"));
    // With the connection gone, the version text hides again, as it was before the first connect.
    QVERIFY(!m_t.item(QStringLiteral("pcanPointUpgradeVersionText"))->isVisible());
}

void TestPcanPointUpgradePage::upgradeFromThePage()
{
    // The PCAN console holds USB2: starting the upgrade frees it first.
    QVERIFY(m_shell->loadPcanLibrary(m_bench->sim().path()));
    // USB2 is opened at 500K through the shell, so a channel is held when the upgrade starts.
    QVERIFY(m_shell->openPcan(QStringLiteral("USB2"), QStringLiteral("500K")));
    QVERIFY(m_shell->pcanConnected());

    // 640 bytes of tagged firmware; the node's written counter must end at the same 640.
    const QString path = m_bench->writeTaggedFirmware(QStringLiteral("node"), 640);
    m_t.typeInto(QStringLiteral("pcanPointUpgradeFirmwareBox"), path);
    QCOMPARE(m_service->firmwarePath(), path);
    m_t.click(QStringLiteral("pcanPointUpgradeStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running(), kWaitMs);
    QVERIFY(!m_shell->pcanConnected());
    QVERIFY(m_t.enabled(QStringLiteral("pcanPointUpgradeStopButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("pcanPointUpgradeStartButton")));
    m_t.screenshot(QStringLiteral("pcan_point_upgrade_page_running"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("pcanPointUpgradeStatusText")), QStringLiteral("PCAN 点对点升级完成"));
    QCOMPARE(m_t.item(QStringLiteral("pcanPointUpgradeProgress"))->property("value").toDouble(), 100.0);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("pcanPointUpgradeLogBox")).contains(QStringLiteral("] 同步成功")), kWaitMs);
    // The run used the page's channel USB1 and the 1M picked in pageDefaults, not the console's
    // USB2 at 500K.
    QVERIFY(m_t.text(QStringLiteral("pcanPointUpgradeLogBox")).contains(QStringLiteral("] 目标通道：USB1，波特率 1M")));
    QCOMPARE(m_bench->sim().nodeQuery(m_node, QStringLiteral("written")), QStringLiteral("640"));
    // Exactly one reboot after the write.
    QCOMPARE(m_bench->sim().nodeQuery(m_node, QStringLiteral("reboots")), QStringLiteral("1"));
    QVERIFY(m_t.enabled(QStringLiteral("pcanPointUpgradeStartButton")));
    m_t.screenshot(QStringLiteral("pcan_point_upgrade_page_done"));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestPcanPointUpgradePage)
#include "test_pcan_point_upgrade_page.moc"
