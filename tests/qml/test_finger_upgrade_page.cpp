// The fingertip and wrist module page in the real main window, opened from
// the navigation pane and clicked like a person would, against a simulated
// glove on a pseudo-terminal: the port preselection, the target cards, the
// connection with its version reads, one module upgraded, all online modules
// upgraded with a missing one shown offline, and a stop from the page; and a
// stop clicked, as a person clicks (through the X server), while "全部升级"
// waits out another page's question to a missing module: the page says
// what it waits for, and the stop acts within a second.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/FingerBench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

using namespace WindowTest;
using namespace FingerBench;

namespace {

constexpr int kWaitMs = 8000;
constexpr int kRunMs = 90000;
constexpr int kAllRunMs = 180000;
// How soon "停止" must act, whatever the page waits for.
constexpr qint64 kStopActsWithinMs = 1000;

} // namespace

class TestFingerUpgradePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageBeforeAnyRun();
    void statusAndCardTexts_data();
    void statusAndCardTexts();
    void connectAndReadVersions();
    void singleUpgradeFromThePage();
    void allModulesFromThePage();
    void stopFromThePage();
    void stopWhileWaitingOutAnotherBoard();

private:
    // The bench publishes its port folder and firmware key; the page test
    // takes its port folder over.
    std::unique_ptr<SerialUpgradeBench> m_bench = std::make_unique<SerialUpgradeBench>();
    PageTest m_t;
    FingerUpgradeService *m_service = nullptr;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestFingerUpgradePage::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    m_t.usePortDir(m_bench->portDir());
    QVERIFY(m_bench->openGlove(kPort));
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &m_package));
    // Another port comes first in the list; the page falls back to COM5.
    QVERIFY(m_t.addGlove(QStringLiteral("COM3")));

    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<FingerUpgradeService>(QStringLiteral("FingerUpgrade"))));
    m_t.openFromPane(QStringLiteral("finger_upgrade"), QStringLiteral("指尖升级"), QStringLiteral("fingerUpgradePage"));
    QVERIFY(m_t.page());
}

void TestFingerUpgradePage::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestFingerUpgradePage::pageBeforeAnyRun()
{
    // Entries are "<name> # <where>".
    QTRY_COMPARE_WITH_TIMEOUT(
        m_t.item(QStringLiteral("fingerPortBox"))->property("currentText").toString().section(QStringLiteral(" # "), 0, 0),
        kPort, kWaitMs);
    // The fallback port is chosen although another one comes first.
    QVERIFY2(m_t.evaluate(QStringLiteral("AppShell.availablePorts.findIndex(p => p.startsWith('COM3')) >= 0 && "
                                     "AppShell.availablePorts.findIndex(p => p.startsWith('COM3')) < "
                                     "AppShell.availablePorts.findIndex(p => p.startsWith('COM5'))"))
                 .toBool(),
             qPrintable(m_t.evaluate(QStringLiteral("AppShell.availablePorts.join('; ')")).toString()));
    const QStringList names{"大拇指", "食指", "中指", "无名指", "小拇指", "手腕"};
    for (int index = 0; index < 6; ++index) {
        QVERIFY(m_t.item(QStringLiteral("fingerTarget_%1").arg(index)));
        QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_%1").arg(index)), QStringLiteral("透传 %1").arg(index + 10));
    }
    QCOMPARE(m_t.evaluate(QStringLiteral("page.selectedTarget")).toInt(), 4);
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("等待版本"));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("待命"));
    QCOMPARE(m_t.text(QStringLiteral("fingerProgressLabel")), QStringLiteral("0%"));
    QCOMPARE(m_t.text(QStringLiteral("fingerFirmwareName")), QStringLiteral("未选择固件"));
    QVERIFY(!m_t.item(QStringLiteral("fingerStopButton"))->isVisible());
    QVERIFY(!m_t.item(QStringLiteral("fingerVersionButton"))->isEnabled());
    // Without a package the start is refused, and the page says why.
    m_t.click(QStringLiteral("fingerSingleButton"));
    QVERIFY(!m_service->running());
    QVERIFY(!m_service->statusText().isEmpty());
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), m_service->statusText());
    m_t.screenshot(QStringLiteral("finger-upgrade"));
    m_t.expectNoProblems();
}

void TestFingerUpgradePage::statusAndCardTexts_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("expected");
    // The upload names the boot-loader's RAM area, and is still shown as an upload.
    QTest::newRow("upload") << "page.statusLine(true, 'Uploading firmware to BootLoader RAM staging area')"
                            << "正在传输固件";
    QTest::newRow("sync") << "page.statusLine(true, 'BootLoader sync round 2: try GetSync up to 5 times')"
                          << "正在同步 BootLoader";
    QTest::newRow("sync succeeded") << "page.statusLine(true, 'BootLoader sync succeeded')" << "正在同步 BootLoader";
    QTest::newRow("verify") << "page.statusLine(true, 'Verifying firmware CRC')" << "正在校验";
    QTest::newRow("write, Chinese") << "page.statusLine(true, '串口写入超时：x')" << "正在传输固件";
    QTest::newRow("other while running") << "page.statusLine(true, '全部升级：正在升级 食指（1/2）')"
                                         << "升级进行中";
    QTest::newRow("idle, empty") << "page.statusLine(false, '')" << "等待开始";
    QTest::newRow("idle, status") << "page.statusLine(false, 'BootLoader sync failed')" << "BootLoader sync failed";
    QTest::newRow("no entry") << "page.targetLine(2, undefined)" << "透传 12";
    QTest::newRow("pending") << "page.targetLine(5, {state: 'pending', version: ''})" << "透传 15";
    QTest::newRow("running") << "page.targetLine(0, {state: 'running', version: ''})" << "升级中…";
    QTest::newRow("success") << "page.targetLine(1, {state: 'success', version: '251777'})" << "成功 251777";
    QTest::newRow("fail") << "page.targetLine(1, {state: 'fail', version: ''})" << "升级失败";
    QTest::newRow("online") << "page.targetLine(3, {state: 'online', version: '250903'})" << "在线 250903";
    QTest::newRow("offline") << "page.targetLine(3, {state: 'offline', version: ''})" << "离线";
    QTest::newRow("green") << "String(page.targetColor({state: 'online'}))" << "#16a34a";
    QTest::newRow("red") << "String(page.targetColor({state: 'fail'}))" << "#dc2626";
}

void TestFingerUpgradePage::statusAndCardTexts()
{
    QFETCH(QString, expression);
    QFETCH(QString, expected);
    QCOMPARE(m_t.evaluate(expression).toString(), expected);
}

void TestFingerUpgradePage::connectAndReadVersions()
{
    // The serial console holds the port: connecting closes it first.
    QVERIFY(m_t.evaluate(QStringLiteral("AppShell.openSerial('COM5', '921600')")).toBool());
    QVERIFY(m_t.evaluate(QStringLiteral("AppShell.serialConnected")).toBool());
    m_t.click(QStringLiteral("fingerTarget_1"));
    QCOMPARE(m_t.evaluate(QStringLiteral("page.selectedTarget")).toInt(), 1);
    m_t.click(QStringLiteral("fingerConnectButton"));
    QVERIFY(!m_t.evaluate(QStringLiteral("AppShell.serialConnected")).toBool());
    QVERIFY(m_service->serialConnected());
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + versionBefore(1));
    QCOMPARE(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("断开"));
    QCOMPARE(m_t.text(QStringLiteral("fingerSerialStatus")), QStringLiteral("已连接：COM5 @ 921600"));
    QVERIFY(!m_t.item(QStringLiteral("fingerPortBox"))->isEnabled());

    m_t.click(QStringLiteral("fingerTarget_2"));
    m_t.click(QStringLiteral("fingerVersionButton"));
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + versionBefore(2));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("版本获取成功"));

    m_t.click(QStringLiteral("fingerConnectButton"));
    QVERIFY(!m_service->serialConnected());
    QCOMPARE(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("连接"));
    QVERIFY(m_t.item(QStringLiteral("fingerPortBox"))->isEnabled());
    QCOMPARE(leaseOwner(), QString());
    m_t.expectNoProblems();
}

void TestFingerUpgradePage::singleUpgradeFromThePage()
{
    // The file dialog writes the service's path; the page shows its name.
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    QCOMPARE(m_t.text(QStringLiteral("fingerFirmwareName")), QStringLiteral("finger_f460.firmware"));
    // What the page's status line said at each worker step.
    QStringList shown;
    const auto connection = connect(m_service, &FingerUpgradeService::statusTextChanged, this,
                                    [&] { shown << m_t.text(QStringLiteral("fingerStatusLine")); });
    m_t.click(QStringLiteral("fingerTarget_4"));
    m_t.click(QStringLiteral("fingerSingleButton"));
    QVERIFY(m_service->running());
    QTRY_VERIFY_WITH_TIMEOUT(m_t.item(QStringLiteral("fingerStopButton"))->isVisible(), kWaitMs);
    QVERIFY(!m_t.item(QStringLiteral("fingerSingleButton"))->isEnabled());
    // The selection is locked while running.
    WindowTest::click(m_t.item(QStringLiteral("fingerTarget_2")));
    QCOMPARE(m_t.evaluate(QStringLiteral("page.selectedTarget")).toInt(), 4);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kRunMs);
    disconnect(connection);

    QVERIFY2(shown.contains(QStringLiteral("正在同步 BootLoader")), qPrintable(shown.join('\n')));
    QVERIFY2(shown.contains(QStringLiteral("正在传输固件")), qPrintable(shown.join('\n')));
    QVERIFY2(shown.contains(QStringLiteral("正在校验")), qPrintable(shown.join('\n')));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("指尖升级完成"));
    QCOMPARE(m_t.text(QStringLiteral("fingerProgressLabel")), QStringLiteral("100%"));
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + kVersionAfter);
    QVERIFY(!m_t.item(QStringLiteral("fingerStopButton"))->isVisible());
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(FingerUpgradeService::ownerKey()), kPort);
    m_t.expectNoProblems();
}

void TestFingerUpgradePage::allModulesFromThePage()
{
    setOnlineModules(*m_bench, {0, 3});
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    m_t.click(QStringLiteral("fingerAllButton"));
    QVERIFY(m_service->running());
    // The probe is done when the call returns: missing modules show offline.
    QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_1")), QStringLiteral("离线"));
    QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_0")), QStringLiteral("升级中…"));
    QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_3")), QStringLiteral("在线 ") + versionBefore(3));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("升级进行中"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kAllRunMs);

    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("全部升级完成：成功 2/2"));
    QCOMPARE(m_t.text(QStringLiteral("fingerProgressLabel")), QStringLiteral("100%"));
    const QStringList expected{QStringLiteral("成功 ") + kVersionAfter, QStringLiteral("离线"),
                               QStringLiteral("离线"), QStringLiteral("成功 ") + kVersionAfter,
                               QStringLiteral("离线"), QStringLiteral("离线")};
    for (int index = 0; index < 6; ++index)
        QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_%1").arg(index)), expected.at(index));
    QCOMPARE(m_t.item(QStringLiteral("fingerTargetState_0"))->property("textColor").value<QColor>(), QColor("#16A34A"));
    m_t.screenshot(QStringLiteral("finger-upgrade-all"));
    setOnlineModules(*m_bench, {0, 1, 2, 3, 4, 5});
    m_t.expectNoProblems();
}

void TestFingerUpgradePage::stopFromThePage()
{
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    m_t.click(QStringLiteral("fingerTarget_5"));
    m_t.click(QStringLiteral("fingerSingleButton"));
    QVERIFY(m_service->running());
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerStatusLine")) == QStringLiteral("正在同步 BootLoader"),
                             kWaitMs);
    m_t.click(QStringLiteral("fingerStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("指尖升级已取消"));
    QVERIFY(!m_t.item(QStringLiteral("fingerStopButton"))->isVisible());
    QCOMPARE(m_t.evaluate(QStringLiteral("page.selectedTarget")).toInt(), 5);
    m_t.expectNoProblems();
}

void TestFingerUpgradePage::stopWhileWaitingOutAnotherBoard()
{
    // The parameter page asks the wrist, missing from the glove, its version:
    // that question may still be answered for seconds after its own wait.
    setOnlineModules(*m_bench, {0, 1, 2, 3, 4});
    QVERIFY(m_t.evaluate(QStringLiteral("Hc32Param.connectDevice('COM5', '921600', 15)")).toBool());
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_t.evaluate(QStringLiteral("Hc32Param.statusText")).toString()
                                 == QStringLiteral("已连接，版本和参数未返回"),
                             kWaitMs * 3);
    qInfo("the parameter page's read ended after %lld ms", sinceConnect.elapsed());
    m_t.evaluate(QStringLiteral("Hc32Param.disconnectDevice()"));

    // "全部升级" probes the thumb first, once that question can no longer be
    // answered. As soon as a frame shows that the page waits, "停止" is
    // clicked as a person clicks; what the page shows is read every 10 ms.
    const QString waiting = QStringLiteral("正在等待其他板卡的版本应答");
    QString shownWaiting;
    QString clickError;
    QElapsedTimer sinceClick;
    qint64 stoppedAfterMs = -1;
    // The click goes where a frame drew "停止" with the waiting status.
    WindowTest::DrawnFrames frames(m_t.window());
    int shownScene = -1;
    QTimer look;
    look.setInterval(10);
    connect(&look, &QTimer::timeout, this, [&] {
        const QString shown = m_t.text(QStringLiteral("fingerStatusLine"));
        if (!sinceClick.isValid()) {
            if (shownWaiting.isEmpty()) {
                if (!shown.startsWith(waiting))
                    return;
                shownWaiting = shown;
                shownScene = frames.mark();
            }
            if (!frames.drawn(shownScene))
                return;
            if (!WindowTest::xServerClick(m_t.item(QStringLiteral("fingerStopButton")), &clickError)) {
                look.stop();
                return;
            }
            sinceClick.start();
            return;
        }
        if (shown == QStringLiteral("全部升级已取消") && !m_t.item(QStringLiteral("fingerStopButton"))->isVisible()) {
            stoppedAfterMs = sinceClick.elapsed();
            look.stop();
        }
    });
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    look.start();
    m_t.click(QStringLiteral("fingerAllButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kAllRunMs);
    // A stop that never acted while the page waited acts once the wait is over, or never.
    if (sinceClick.isValid())
        (void)QTest::qWaitFor([&] { return stoppedAfterMs >= 0; }, kWaitMs);
    look.stop();
    const QString log = m_service->logText();
    setOnlineModules(*m_bench, {0, 1, 2, 3, 4, 5});

    QVERIFY2(clickError.isEmpty(), qPrintable(clickError));
    QVERIFY2(!shownWaiting.isEmpty(),
             qPrintable(QStringLiteral("the page never said it waited; it ends showing \"%1\"\n%2")
                            .arg(m_t.text(QStringLiteral("fingerStatusLine")), log)));
    qInfo("the page showed \"%s\"; the stop acted after %lld ms", qPrintable(shownWaiting), stoppedAfterMs);
    QVERIFY2(stoppedAfterMs >= 0 && stoppedAfterMs <= kStopActsWithinMs,
             qPrintable(QStringLiteral("\"停止\" acted after %1 ms (at most %2 ms; -1: not at all); the page ends "
                                       "showing \"%3\"\n%4")
                            .arg(stoppedAfterMs)
                            .arg(kStopActsWithinMs)
                            .arg(m_t.text(QStringLiteral("fingerStatusLine")), log)));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("全部升级已取消"));
    // No module was asked: none is shown off line.
    for (int index = 0; index < 6; ++index)
        QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_%1").arg(index)), QStringLiteral("透传 %1").arg(index + 10));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestFingerUpgradePage)
#include "test_finger_upgrade_page.moc"
