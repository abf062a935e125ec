// The fingertip and wrist module page in the real main window, opened from
// the navigation pane and clicked like a person would, against a simulated
// glove on a pseudo-terminal: the port preselection, the target cards, the
// connection with its version reads, one module upgraded, all online modules
// upgraded with a missing one shown offline, and a stop from the page.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "tests/qml/WindowTestSupport.h"
#include "tests/upgrade/FingerBench.h"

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

private:
    QQuickItem *item(const QString &objectName) const;
    QString text(const QString &objectName) const;
    QVariant evaluate(const QString &expression);
    void click(const QString &objectName);
    void expectNoProblems();

    QTemporaryDir m_logDir;
    std::unique_ptr<CaptureLog> m_log;
    std::unique_ptr<SerialUpgradeBench> m_bench;
    std::unique_ptr<GloveSimThread> m_otherGlove;
    std::unique_ptr<Session> m_session;
    QQuickWindow *m_window = nullptr;
    QQuickItem *m_page = nullptr;
    FingerUpgradeService *m_service = nullptr;
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

void TestFingerUpgradePage::initTestCase()
{
    QVERIFY(m_logDir.isValid());
    m_log = std::make_unique<CaptureLog>(m_logDir.path());
    // The bench publishes its port folder and firmware key before the window lists ports.
    m_bench = std::make_unique<SerialUpgradeBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove(kPort));
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &m_package));
    // Another port comes first in the list; the page falls back to COM5.
    m_otherGlove = std::make_unique<GloveSimThread>();
    QVERIFY(m_otherGlove->open(m_bench->portDir(), QStringLiteral("COM3")));

    m_session = std::make_unique<Session>();
    QVERIFY(m_session->isUp());
    m_window = m_session->window();
    m_service = qobject_cast<FingerUpgradeService *>(m_session->road().published(QStringLiteral("FingerUpgrade")));
    QVERIFY(m_service);

    QObject *nav = m_session->navigationView();
    QObject *paneItem = nullptr;
    for (QObject *candidate : paneItems(nav))
        if (candidate->property("key").toString() == QLatin1String("finger_upgrade"))
            paneItem = candidate;
    QVERIFY(paneItem);
    QCOMPARE(paneItem->property("title").toString(), QStringLiteral("指尖升级"));
    WindowTest::click(paneEntry(nav, paneItem));
    QTRY_VERIFY_WITH_TIMEOUT((m_page = findByObjectName(m_window, QStringLiteral("fingerUpgradePage"))), kWaitMs);
    settle();
}

void TestFingerUpgradePage::cleanupTestCase()
{
    m_session.reset();
    m_otherGlove.reset();
    m_bench.reset();
    m_log.reset();
}

QQuickItem *TestFingerUpgradePage::item(const QString &objectName) const
{
    return findInPage(m_page, objectName);
}

QString TestFingerUpgradePage::text(const QString &objectName) const
{
    QQuickItem *found = item(objectName);
    return found ? found->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

QVariant TestFingerUpgradePage::evaluate(const QString &expression)
{
    return evaluateInPage(m_page, expression);
}

void TestFingerUpgradePage::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QVERIFY2(target->isVisible() && target->isEnabled(), qPrintable(objectName));
    clickInPage(m_page, target);
}

void TestFingerUpgradePage::expectNoProblems()
{
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestFingerUpgradePage::pageBeforeAnyRun()
{
    // Entries are "<name> # <where>".
    QTRY_COMPARE_WITH_TIMEOUT(
        item(QStringLiteral("fingerPortBox"))->property("currentText").toString().section(QStringLiteral(" # "), 0, 0),
        kPort, kWaitMs);
    // The fallback port is chosen although another one comes first.
    QVERIFY2(evaluate(QStringLiteral("AppShell.availablePorts.findIndex(p => p.startsWith('COM3')) >= 0 && "
                                     "AppShell.availablePorts.findIndex(p => p.startsWith('COM3')) < "
                                     "AppShell.availablePorts.findIndex(p => p.startsWith('COM5'))"))
                 .toBool(),
             qPrintable(evaluate(QStringLiteral("AppShell.availablePorts.join('; ')")).toString()));
    const QStringList names{"大拇指", "食指", "中指", "无名指", "小拇指", "手腕"};
    for (int index = 0; index < 6; ++index) {
        QVERIFY(item(QStringLiteral("fingerTarget_%1").arg(index)));
        QCOMPARE(text(QStringLiteral("fingerTargetState_%1").arg(index)), QStringLiteral("透传 %1").arg(index + 10));
    }
    QCOMPARE(evaluate(QStringLiteral("page.selectedTarget")).toInt(), 4);
    QCOMPARE(text(QStringLiteral("fingerVersionLine")), QStringLiteral("等待版本"));
    QCOMPARE(text(QStringLiteral("fingerStatusLine")), QStringLiteral("待命"));
    QCOMPARE(text(QStringLiteral("fingerProgressLabel")), QStringLiteral("0%"));
    QCOMPARE(text(QStringLiteral("fingerFirmwareName")), QStringLiteral("未选择固件"));
    QVERIFY(!item(QStringLiteral("fingerStopButton"))->isVisible());
    QVERIFY(!item(QStringLiteral("fingerVersionButton"))->isEnabled());
    // Without a package the start is refused, and the page says why.
    click(QStringLiteral("fingerSingleButton"));
    QVERIFY(!m_service->running());
    QVERIFY(!m_service->statusText().isEmpty());
    QCOMPARE(text(QStringLiteral("fingerStatusLine")), m_service->statusText());
    QVERIFY(saveScreenshot(m_window, QStringLiteral("finger-upgrade")));
    expectNoProblems();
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
    QCOMPARE(evaluate(expression).toString(), expected);
}

void TestFingerUpgradePage::connectAndReadVersions()
{
    // The serial console holds the port: connecting closes it first.
    QVERIFY(evaluate(QStringLiteral("AppShell.openSerial('COM5', '921600')")).toBool());
    QVERIFY(evaluate(QStringLiteral("AppShell.serialConnected")).toBool());
    click(QStringLiteral("fingerTarget_1"));
    QCOMPARE(evaluate(QStringLiteral("page.selectedTarget")).toInt(), 1);
    click(QStringLiteral("fingerConnectButton"));
    QVERIFY(!evaluate(QStringLiteral("AppShell.serialConnected")).toBool());
    QVERIFY(m_service->serialConnected());
    QCOMPARE(text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + versionBefore(1));
    QCOMPARE(text(QStringLiteral("fingerConnectButton")), QStringLiteral("断开"));
    QCOMPARE(text(QStringLiteral("fingerSerialStatus")), QStringLiteral("已连接：COM5 @ 921600"));
    QVERIFY(!item(QStringLiteral("fingerPortBox"))->isEnabled());

    click(QStringLiteral("fingerTarget_2"));
    click(QStringLiteral("fingerVersionButton"));
    QCOMPARE(text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + versionBefore(2));
    QCOMPARE(text(QStringLiteral("fingerStatusLine")), QStringLiteral("版本获取成功"));

    click(QStringLiteral("fingerConnectButton"));
    QVERIFY(!m_service->serialConnected());
    QCOMPARE(text(QStringLiteral("fingerConnectButton")), QStringLiteral("连接"));
    QVERIFY(item(QStringLiteral("fingerPortBox"))->isEnabled());
    QCOMPARE(leaseOwner(), QString());
    expectNoProblems();
}

void TestFingerUpgradePage::singleUpgradeFromThePage()
{
    // The file dialog writes the service's path; the page shows its name.
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    QCOMPARE(text(QStringLiteral("fingerFirmwareName")), QStringLiteral("finger_f460.firmware"));
    // What the page's status line said at each worker step.
    QStringList shown;
    const auto connection = connect(m_service, &FingerUpgradeService::statusTextChanged, this,
                                    [&] { shown << text(QStringLiteral("fingerStatusLine")); });
    click(QStringLiteral("fingerTarget_4"));
    click(QStringLiteral("fingerSingleButton"));
    QVERIFY(m_service->running());
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("fingerStopButton"))->isVisible(), kWaitMs);
    QVERIFY(!item(QStringLiteral("fingerSingleButton"))->isEnabled());
    // The selection is locked while running.
    WindowTest::click(item(QStringLiteral("fingerTarget_2")));
    QCOMPARE(evaluate(QStringLiteral("page.selectedTarget")).toInt(), 4);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kRunMs);
    disconnect(connection);

    QVERIFY2(shown.contains(QStringLiteral("正在同步 BootLoader")), qPrintable(shown.join('\n')));
    QVERIFY2(shown.contains(QStringLiteral("正在传输固件")), qPrintable(shown.join('\n')));
    QVERIFY2(shown.contains(QStringLiteral("正在校验")), qPrintable(shown.join('\n')));
    QCOMPARE(text(QStringLiteral("fingerStatusLine")), QStringLiteral("指尖升级完成"));
    QCOMPARE(text(QStringLiteral("fingerProgressLabel")), QStringLiteral("100%"));
    QCOMPARE(text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + kVersionAfter);
    QVERIFY(!item(QStringLiteral("fingerStopButton"))->isVisible());
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(FingerUpgradeService::ownerKey()), kPort);
    expectNoProblems();
}

void TestFingerUpgradePage::allModulesFromThePage()
{
    setOnlineModules(*m_bench, {0, 3});
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    click(QStringLiteral("fingerAllButton"));
    QVERIFY(m_service->running());
    // The probe is done when the call returns: missing modules show offline.
    QCOMPARE(text(QStringLiteral("fingerTargetState_1")), QStringLiteral("离线"));
    QCOMPARE(text(QStringLiteral("fingerTargetState_0")), QStringLiteral("升级中…"));
    QCOMPARE(text(QStringLiteral("fingerTargetState_3")), QStringLiteral("在线 ") + versionBefore(3));
    QCOMPARE(text(QStringLiteral("fingerStatusLine")), QStringLiteral("升级进行中"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kAllRunMs);

    QCOMPARE(text(QStringLiteral("fingerStatusLine")), QStringLiteral("全部升级完成：成功 2/2"));
    QCOMPARE(text(QStringLiteral("fingerProgressLabel")), QStringLiteral("100%"));
    const QStringList expected{QStringLiteral("成功 ") + kVersionAfter, QStringLiteral("离线"),
                               QStringLiteral("离线"), QStringLiteral("成功 ") + kVersionAfter,
                               QStringLiteral("离线"), QStringLiteral("离线")};
    for (int index = 0; index < 6; ++index)
        QCOMPARE(text(QStringLiteral("fingerTargetState_%1").arg(index)), expected.at(index));
    QCOMPARE(item(QStringLiteral("fingerTargetState_0"))->property("textColor").value<QColor>(), QColor("#16A34A"));
    QVERIFY(saveScreenshot(m_window, QStringLiteral("finger-upgrade-all")));
    setOnlineModules(*m_bench, {0, 1, 2, 3, 4, 5});
    expectNoProblems();
}

void TestFingerUpgradePage::stopFromThePage()
{
    m_service->setFirmwarePath(m_package.absoluteFilePath);
    click(QStringLiteral("fingerTarget_5"));
    click(QStringLiteral("fingerSingleButton"));
    QVERIFY(m_service->running());
    QTRY_VERIFY_WITH_TIMEOUT(text(QStringLiteral("fingerStatusLine")) == QStringLiteral("正在同步 BootLoader"),
                             kWaitMs);
    click(QStringLiteral("fingerStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(text(QStringLiteral("fingerStatusLine")), QStringLiteral("指尖升级已取消"));
    QVERIFY(!item(QStringLiteral("fingerStopButton"))->isVisible());
    QCOMPARE(evaluate(QStringLiteral("page.selectedTarget")).toInt(), 5);
    expectNoProblems();
}

QTEST_MAIN(TestFingerUpgradePage)
#include "test_finger_upgrade_page.moc"
