// The two wireless-chip pages in the real main window, clicked and typed into
// like a person would, against a simulated glove whose chip sits behind the
// main board's pass-through and a simulated receiver dongle on its own port:
// the port defaults, connecting, the device actions, role and channel on a
// receiver, and an upgrade from each page.

#include "link/AppShell.h"
#include "link/CanTables.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/GloveSimulator.h"
#include "sim/glove/NrfChip.h"
#include "tests/qml/WindowTestSupport.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 8000;
constexpr int kJobMs = 60000;
const QString kInertialPage = QStringLiteral("qrc:/qml/qml/page/InertialGloveUpgradePage.qml");

// The index of the port-list entry of this port name, or -1.
int entryIndex(const QStringList &entries, const QString &name)
{
    for (int i = 0; i < entries.size(); ++i)
        if (listEntryName(entries.at(i)) == name)
            return i;
    return -1;
}

QString entryName(QQuickItem *combo)
{
    return listEntryName(combo->property("currentText").toString());
}

void changeChip(GloveSimThread &sim, const std::function<void(NrfChipBoard &)> &f)
{
    sim.call([&](GloveSimulator &glove) { f(*nrfChip(glove)); });
}

} // namespace

class TestNrfChipPages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void defaultsBeforeTheDevicesArrive();
    void connectAndDeviceActions();
    void receiverRoleAndChannel();
    void upgradeFromThePage();
    void inertialGlovePage();

private:
    QQuickItem *item(const QString &objectName) const;
    QString text(const QString &objectName) const;
    void click(const QString &objectName);
    void typeInto(const QString &objectName, const QString &value);
    void openPage(QQuickItem **page, const std::function<void()> &open, const QString &objectName);
    void screenshot(const QString &name);
    void expectNoProblems();

    QTemporaryDir m_portDir;
    QTemporaryDir m_files;
    std::unique_ptr<CaptureLog> m_log;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<GloveSimThread> m_receiver;
    std::unique_ptr<Session> m_session;
    QQuickWindow *m_window = nullptr;
    QQuickItem *m_page = nullptr;
    BluetoothChipUpgradeService *m_chip = nullptr;
    InertialGloveUpgradeService *m_inertial = nullptr;
    AppShell *m_shell = nullptr;
};

void TestNrfChipPages::initTestCase()
{
    QVERIFY(m_portDir.isValid() && m_files.isValid());
    m_log = std::make_unique<CaptureLog>(m_files.path());
    qputenv(PortCatalogue::kPortDirVariable, m_portDir.path().toUtf8());
    m_session = std::make_unique<Session>();
    QVERIFY(m_session->isUp());
    m_window = m_session->window();
    m_chip = qobject_cast<BluetoothChipUpgradeService *>(m_session->road().published(QStringLiteral("BluetoothChipUpgrade")));
    m_inertial =
        qobject_cast<InertialGloveUpgradeService *>(m_session->road().published(QStringLiteral("InertialGloveUpgrade")));
    m_shell = qobject_cast<AppShell *>(m_session->road().published(QStringLiteral("AppShell")));
    QVERIFY(m_chip && m_inertial && m_shell);
    m_log->takeProblems();
}

void TestNrfChipPages::cleanupTestCase()
{
    m_session.reset();
    m_glove.reset();
    m_receiver.reset();
    m_log.reset();
}

QQuickItem *TestNrfChipPages::item(const QString &objectName) const
{
    if (!m_page)
        return nullptr;
    for (QQuickItem *candidate : allItems(m_page))
        if (candidate->objectName() == objectName)
            return candidate;
    return nullptr;
}

QString TestNrfChipPages::text(const QString &objectName) const
{
    QQuickItem *target = item(objectName);
    return target ? target->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

void TestNrfChipPages::click(const QString &objectName)
{
    QQuickItem *target = item(objectName);
    QVERIFY2(target, qPrintable(objectName));
    QVERIFY2(target->isVisible() && target->isEnabled(), qPrintable(objectName));
    WindowTest::clickInPage(m_page, target); // scrolled into view first
}

void TestNrfChipPages::typeInto(const QString &objectName, const QString &value)
{
    click(objectName);
    QQuickItem *target = item(objectName);
    QVERIFY(WindowTest::waitForActiveFocus(target));
    target->setProperty("text", QString());
    typeText(m_window, value);
    QCOMPARE(target->property("text").toString(), value);
}

void TestNrfChipPages::openPage(QQuickItem **page, const std::function<void()> &open, const QString &objectName)
{
    open();
    QTRY_VERIFY_WITH_TIMEOUT((*page = findByObjectName(m_window, objectName)), kWaitMs);
    settle();
}

void TestNrfChipPages::screenshot(const QString &name)
{
    QVERIFY(WindowTest::saveScreenshot(m_window, name));
}

void TestNrfChipPages::expectNoProblems()
{
    const QStringList problems = m_log->takeProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

void TestNrfChipPages::defaultsBeforeTheDevicesArrive()
{
    // Only the machine's own ports, if it has any, are listed yet.
    const QStringList systemPorts = m_shell->availablePorts();
    QObject *nav = m_session->navigationView();
    QObject *paneItem = nullptr;
    for (QObject *candidate : paneItems(nav))
        if (candidate->property("key").toString() == QLatin1String("bluetooth_chip_upgrade"))
            paneItem = candidate;
    QVERIFY(paneItem);
    openPage(&m_page, [&] { WindowTest::click(paneEntry(nav, paneItem)); }, QStringLiteral("bluetoothChipUpgradePage"));
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("Q9无线芯片升级"));

    // Without any port the field reads COM29; otherwise the first port is taken.
    if (systemPorts.isEmpty())
        QCOMPARE(item(QStringLiteral("bcPortBox"))->property("editText").toString(), QStringLiteral("COM29"));
    else
        QCOMPARE(item(QStringLiteral("bcPortBox"))->property("currentIndex").toInt(), 0);
    QCOMPARE(text(QStringLiteral("bcStateChip")), QStringLiteral("待命"));
    QCOMPARE(text(QStringLiteral("bcConnectionText")), QStringLiteral("未连接"));
    QCOMPARE(text(QStringLiteral("bcFirmwareName")), QStringLiteral("未选择固件"));
    QVERIFY(!item(QStringLiteral("bcStopButton"))->isVisible());
    QVERIFY(!item(QStringLiteral("bcActionButton"))->isEnabled());
    QVERIFY(!item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    QVERIFY(!item(QStringLiteral("bcReadRoleButton"))->isEnabled()); // an arm needs the connection

    item(QStringLiteral("bcDeviceBox"))->setProperty("currentIndex", 3); // right receiver
    QTRY_VERIFY(item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    if (systemPorts.isEmpty())
        QCOMPARE(item(QStringLiteral("bcReceiverPortBox"))->property("editText").toString(), QStringLiteral("COM236"));
    QVERIFY(item(QStringLiteral("bcReadRoleButton"))->isEnabled());
    item(QStringLiteral("bcDeviceBox"))->setProperty("currentIndex", 2);
    if (systemPorts.isEmpty())
        QCOMPARE(item(QStringLiteral("bcReceiverPortBox"))->property("editText").toString(), QStringLiteral("COM235"));

    // A channel of 91 or 3 is refused by the page before any call.
    typeInto(QStringLiteral("bcRoleChannelInput"), QStringLiteral("91"));
    click(QStringLiteral("bcWriteRoleButton"));
    QCOMPARE(text(QStringLiteral("bcRoleResult")), QStringLiteral("有效范围2~90的偶数"));
    typeInto(QStringLiteral("bcRoleChannelInput"), QStringLiteral("3x"));
    click(QStringLiteral("bcWriteRoleButton"));
    QCOMPARE(text(QStringLiteral("bcRoleResult")), QStringLiteral("信道号只能输入数字"));
    QVERIFY(m_chip->logText().isEmpty());
    screenshot(QStringLiteral("bluetooth-chip-before-devices"));
    expectNoProblems();
}

void TestNrfChipPages::connectAndDeviceActions()
{
    // The devices arrive; the page takes its default port once the list comes.
    m_receiver = std::make_unique<GloveSimThread>();
    QVERIFY(m_receiver->open(m_portDir.path(), QStringLiteral("COM236")));
    m_receiver->call([](GloveSimulator &sim) {
        makeDirectNrfChip(sim);
        nrfChip(sim)->settings.role = QStringLiteral("C");
        nrfChip(sim)->settings.channel = 12;
    });
    m_glove = std::make_unique<GloveSimThread>();
    QVERIFY(m_glove->open(m_portDir.path(), QStringLiteral("COM29")));
    changeChip(*m_glove, [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 49;
        chip.settings.versionAfterBoot = QStringLiteral("Q9RF 2.0.0");
        chip.settings.dfuResetMs = 100;
    });
    click(QStringLiteral("bcRefreshButton"));
    QTRY_VERIFY(entryIndex(m_shell->availablePorts(), QStringLiteral("COM29")) >= 0);
    // Without ports before, the default COM29 is taken now; else the user picks it.
    QQuickItem *portBox = item(QStringLiteral("bcPortBox"));
    if (entryName(portBox) != QLatin1String("COM29"))
        portBox->setProperty("currentIndex", entryIndex(m_shell->availablePorts(), QStringLiteral("COM29")));
    QTRY_COMPARE(entryName(portBox), QStringLiteral("COM29"));

    click(QStringLiteral("bcConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->serialConnected(), kWaitMs);
    QCOMPARE(text(QStringLiteral("bcConnectionText")), QStringLiteral("已连接"));
    QCOMPARE(text(QStringLiteral("bcConnectButton")), QStringLiteral("断开"));
    QVERIFY(!item(QStringLiteral("bcPortBox"))->isEnabled());
    // Connecting reads the channel once more from the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->serialStatusText() == QStringLiteral("RF channel read done"), kWaitMs);
    QCOMPARE(text(QStringLiteral("bcAppPillValue")), QStringLiteral("Q9RF"));
    QCOMPARE(text(QStringLiteral("bcChannelPillValue")), QStringLiteral("40"));
    QCOMPARE(text(QStringLiteral("bcRolePillValue")), QStringLiteral("右手手臂"));

    // "获取版本号" goes out as free text and ends with the answer.
    QVERIFY(item(QStringLiteral("bcActionButton"))->isEnabled());
    QCOMPARE(text(QStringLiteral("bcActionButton")), QStringLiteral("获取版本"));
    click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_page->property("pendingAction").toString(), QString(), kWaitMs);
    QVERIFY(m_chip->logText().contains(QStringLiteral("TX: AT+VER")));
    QVERIFY(m_chip->logText().contains(QStringLiteral("RX: +VER:Q9RF 1.3.0 ROLE=B CH=49")));

    // Without an answer the action fails after 4 s.
    changeChip(*m_glove, [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("bcActionResult")), QStringLiteral("无响应，请确认设备已连接"), 7000);
    QCOMPARE(text(QStringLiteral("bcActionButton")), QStringLiteral("获取版本"));
    changeChip(*m_glove, [](NrfChipBoard &chip) { chip.switches.versionSilent = false; });

    // "设置信道号": an odd number is refused by the page; 38 is written as 47 to a right arm.
    item(QStringLiteral("bcActionBox"))->setProperty("currentIndex", 2);
    QTRY_VERIFY(item(QStringLiteral("bcActionInput"))->isVisible());
    QVERIFY(text(QStringLiteral("bcActionResult")).isEmpty());
    QVERIFY(!item(QStringLiteral("bcActionButton"))->isEnabled()); // needs an input
    typeInto(QStringLiteral("bcActionInput"), QStringLiteral("91"));
    click(QStringLiteral("bcActionButton"));
    QCOMPARE(text(QStringLiteral("bcActionResult")), QStringLiteral("有效范围2~90的偶数"));
    typeInto(QStringLiteral("bcActionInput"), QStringLiteral("38"));
    click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("bcActionResult")), QStringLiteral("设置成功并已保存"), kWaitMs);
    int stored = 0;
    changeChip(*m_glove, [&](NrfChipBoard &chip) { stored = chip.settings.channel; });
    QCOMPARE(stored, 47);
    QCOMPARE(text(QStringLiteral("bcChannelPillValue")), QStringLiteral("38"));

    item(QStringLiteral("bcActionBox"))->setProperty("currentIndex", 1);
    click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("bcActionResult")), QStringLiteral("读取成功"), kWaitMs);
    screenshot(QStringLiteral("bluetooth-chip-connected"));
    expectNoProblems();
}

void TestNrfChipPages::receiverRoleAndChannel()
{
    item(QStringLiteral("bcDeviceBox"))->setProperty("currentIndex", 3); // right receiver
    QTRY_VERIFY(item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    QCOMPARE(entryName(item(QStringLiteral("bcReceiverPortBox"))), QStringLiteral("COM236"));
    typeInto(QStringLiteral("bcRoleChannelInput"), QStringLiteral("40"));
    click(QStringLiteral("bcWriteRoleButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("bcRoleResult")),
                              QStringLiteral("右手接收器 已写入 ROLE=D CH=40，设备将重启"), kJobMs);
    QString role;
    int channel = 0;
    changeChip(*m_receiver, [&](NrfChipBoard &chip) {
        role = chip.settings.role;
        channel = chip.settings.channel;
    });
    QCOMPARE(role, QStringLiteral("D"));
    QCOMPARE(channel, 40);
    QVERIFY(m_chip->serialConnected()); // the glove's connection stays as it was

    item(QStringLiteral("bcRoleChannelInput"))->setProperty("text", QString());
    click(QStringLiteral("bcReadRoleButton"));
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("bcRoleResult")), QStringLiteral("已读取 右手接收器"), kJobMs);
    QCOMPARE(item(QStringLiteral("bcRoleChannelInput"))->property("text").toString(), QStringLiteral("40"));
    QCOMPARE(text(QStringLiteral("bcRolePillValue")), QStringLiteral("右手接收器"));
    screenshot(QStringLiteral("bluetooth-chip-receiver"));
    expectNoProblems();
}

void TestNrfChipPages::upgradeFromThePage()
{
    QByteArray image(3000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 31 + 7);
    const QString path = m_files.filePath(QStringLiteral("chip.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();
    m_chip->setFirmwarePath(path); // what the file dialog hands over
    QCOMPARE(text(QStringLiteral("bcFirmwareName")), QStringLiteral("chip.bin"));

    click(QStringLiteral("bcStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->running(), kWaitMs);
    QCOMPARE(text(QStringLiteral("bcStateChip")), QStringLiteral("升级中"));
    QCOMPARE(text(QStringLiteral("bcStartButton")), QStringLiteral("升级中"));
    QVERIFY(item(QStringLiteral("bcStopButton"))->isVisible());
    QVERIFY(!item(QStringLiteral("bcConnectButton"))->isEnabled());
    QVERIFY(!item(QStringLiteral("bcActionButton"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->progress() > 10, kJobMs);
    screenshot(QStringLiteral("bluetooth-chip-upgrading"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_chip->running(), kJobMs);
    QCOMPARE(m_chip->statusText(), QStringLiteral("Bluetooth chip upgrade completed"));
    QCOMPARE(text(QStringLiteral("bcStatusLine")), QStringLiteral("Bluetooth chip upgrade completed"));
    QCOMPARE(text(QStringLiteral("bcProgressLabel")), QStringLiteral("进度 100%"));
    QCOMPARE(text(QStringLiteral("bcConnectionText")), QStringLiteral("未连接"));
    QByteArray applied;
    changeChip(*m_glove, [&](NrfChipBoard &chip) { applied = chip.applicationArea; });
    QCOMPARE(applied.left(image.size()), image);
    expectNoProblems();
}

void TestNrfChipPages::inertialGlovePage()
{
    QObject *nav = m_session->navigationView();
    openPage(&m_page, [&] { call(nav, "push", {QUrl(kInertialPage), QVariant()}); },
             QStringLiteral("inertialGloveUpgradePage"));
    QCOMPARE(m_page->property("title").toString(), QStringLiteral("惯性手套升级"));
    QTRY_COMPARE(entryName(item(QStringLiteral("igPortBox"))), QStringLiteral("COM29"));
    QVERIFY(!item(QStringLiteral("igVersionText"))->isVisible());
    QCOMPARE(text(QStringLiteral("igStateText")), QStringLiteral("等待开始"));

    click(QStringLiteral("igConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_inertial->serialConnected(), kWaitMs);
    QCOMPARE(text(QStringLiteral("igConnectButton")), QStringLiteral("断开串口"));
    QCOMPARE(text(QStringLiteral("igVersionText")), QStringLiteral("版本号：Q9RF 2.0.0 ROLE=B CH=47"));
    QCOMPARE(text(QStringLiteral("igSerialStatusText")), QStringLiteral("Serial connected: COM29 @ 921600"));
    QVERIFY(!item(QStringLiteral("igPortBox"))->isEnabled());

    const QString path = m_files.filePath(QStringLiteral("glove.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(700, char(0x5A))) == 700);
    file.close();
    typeInto(QStringLiteral("igFirmwareBox"), path);
    QCOMPARE(m_inertial->firmwarePath(), path);

    click(QStringLiteral("igStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_inertial->running(), kWaitMs);
    QCOMPARE(text(QStringLiteral("igStateText")), QStringLiteral("升级中"));
    QVERIFY(item(QStringLiteral("igStopButton"))->isEnabled());
    QVERIFY(!item(QStringLiteral("igClearLogButton"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!m_inertial->running(), kJobMs);
    QCOMPARE(text(QStringLiteral("igStatusText")), QStringLiteral("Bluetooth chip upgrade completed"));
    QCOMPARE(text(QStringLiteral("igProgressText")), QStringLiteral("100%"));
    const QString log = text(QStringLiteral("igLogBox"));
    QVERIFY(log.contains(QStringLiteral("Reuse connected HC32 passthrough state")));
    QVERIFY(log.contains(QStringLiteral("nRF52840 串口升级完成")));
    screenshot(QStringLiteral("inertial-glove-upgraded"));

    click(QStringLiteral("igClearLogButton"));
    QTRY_VERIFY(text(QStringLiteral("igLogBox")).isEmpty());
    expectNoProblems();
}

int main(int argc, char *argv[])
{
    prepareProcess();
    QApplication app(argc, argv);
    prepareApplication();
    TestNrfChipPages test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_nrf_chip_pages.moc"
