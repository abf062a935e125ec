// The two wireless-chip pages in the real main window, clicked and typed into
// like a person would, against a simulated glove whose chip sits behind the
// main board's pass-through and a simulated receiver dongle on its own port:
// the port defaults, connecting, the device actions, role and channel on a
// receiver, and an upgrade from each page.


#include "link/AppShell.h"
#include "link/CanTables.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/GloveSimulator.h"
#include "sim/glove/NrfChip.h"
#include "tests/qml/PageTest.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"

#include <QApplication>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace WindowTest;

namespace {

// Waits for a connection or an action's result to show; kJobMs covers the longer jobs (a receiver
// role write or read, an upgrade), and the silent-chip case below waits its own 7 s against the
// page's 4 s.
constexpr int kWaitMs = 8000;
constexpr int kJobMs = 60000;
// Opened by URL in inertialGlovePage, not from the pane as the chip page is.
const QString kInertialPage = QStringLiteral("qrc:/qml/qml/page/InertialGloveUpgradePage.qml");

// The port name of a combo's current entry, put through listEntryName so it compares with plain
// names such as "COM29".
QString entryName(QQuickItem *combo)
{
    return listEntryName(combo->property("currentText").toString());
}

// Runs f on the simulator's chip board through call, to change its settings or switches or to read
// them out; readers capture by reference and read the value after this returns.
void changeChip(GloveSimThread &sim, const std::function<void(NrfChipBoard &)> &f)
{
    sim.call([&](GloveSimulator &glove) { f(*nrfChip(glove)); });
}

} // namespace

// QtTest runs these slots in declaration order on one window and one simulated set of devices, and
// each builds on the last: the glove added in connectAndDeviceActions is reused by the upgrade,
// and inertialGlovePage expects the COM29 default, the post-boot version "Q9RF 2.0.0" and the
// channel 47 that earlier slots left on the chip.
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
    // The one window harness shared by every slot.
    PageTest m_t;
    // Null until connectAndDeviceActions adds the glove on COM29; upgradeFromThePage and
    // inertialGlovePage dereference it, so they need that slot to have run.
    GloveSimThread *m_glove = nullptr;
    // The receiver dongle on COM236, with its chip reachable directly rather than behind the main
    // board.
    GloveSimThread *m_receiver = nullptr;
    BluetoothChipUpgradeService *m_chip = nullptr;
    InertialGloveUpgradeService *m_inertial = nullptr;
    AppShell *m_shell = nullptr;
};

// Starts the program with no simulated device yet, so the first slot sees only the machine's own
// ports.
void TestNrfChipPages::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY(m_t.start());
    m_chip = m_t.published<BluetoothChipUpgradeService>(QStringLiteral("BluetoothChipUpgrade"));
    m_inertial = m_t.published<InertialGloveUpgradeService>(QStringLiteral("InertialGloveUpgrade"));
    m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(m_chip && m_inertial && m_shell);
    // Drops what startup logged, so each slot's expectNoProblems judges only that slot's actions.
    m_t.log().takeProblems();
}

void TestNrfChipPages::cleanupTestCase()
{
    m_t.end();
}

// Checks the page before any simulated port exists: defaults, idle texts, and input checks that
// send nothing.
void TestNrfChipPages::defaultsBeforeTheDevicesArrive()
{
    // Only the machine's own ports, if it has any, are listed yet.
    const QStringList systemPorts = m_shell->availablePorts();
    // systemPorts was read before the page opens, so it is the list the page saw when picking its
    // default.
    m_t.openFromPane(QStringLiteral("bluetooth_chip_upgrade"), QStringLiteral("Q9无线芯片升级"),
                     QStringLiteral("bluetoothChipUpgradePage"));
    QVERIFY(m_t.page());
    QCOMPARE(m_t.page()->property("title").toString(), QStringLiteral("Q9无线芯片升级"));

    // Without any port the field reads COM29; otherwise the first port is taken.
    if (systemPorts.isEmpty())
        QCOMPARE(m_t.item(QStringLiteral("bcPortBox"))->property("editText").toString(), QStringLiteral("COM29"));
    else
        QCOMPARE(m_t.item(QStringLiteral("bcPortBox"))->property("currentIndex").toInt(), 0);
    // Idle state: no upgrade, no connection, no firmware chosen.
    QCOMPARE(m_t.text(QStringLiteral("bcStateChip")), QStringLiteral("待命"));
    QCOMPARE(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("未连接"));
    QCOMPARE(m_t.text(QStringLiteral("bcFirmwareName")), QStringLiteral("未选择固件"));
    QVERIFY(!m_t.item(QStringLiteral("bcStopButton"))->isVisible());
    QVERIFY(!m_t.item(QStringLiteral("bcActionButton"))->isEnabled());
    QVERIFY(!m_t.item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    // A receiver has its own port (below), so role reading is enabled once one is picked, without
    // the glove's connection.
    QVERIFY(!m_t.item(QStringLiteral("bcReadRoleButton"))->isEnabled()); // an arm needs the connection

    // Picking a receiver shows its port box; each hand has its own default port, COM236 for the
    // right and COM235 for the left, when the machine lists none.
    m_t.pickEntry(QStringLiteral("bcDeviceBox"), QStringLiteral("右手接收器"));
    QTRY_VERIFY(m_t.item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    if (systemPorts.isEmpty())
        QCOMPARE(m_t.item(QStringLiteral("bcReceiverPortBox"))->property("editText").toString(), QStringLiteral("COM236"));
    QVERIFY(m_t.item(QStringLiteral("bcReadRoleButton"))->isEnabled());
    m_t.pickEntry(QStringLiteral("bcDeviceBox"), QStringLiteral("左手接收器"));
    if (systemPorts.isEmpty())
        QCOMPARE(m_t.item(QStringLiteral("bcReceiverPortBox"))->property("editText").toString(), QStringLiteral("COM235"));

    // A channel of 91 or 3 is refused by the page before any call.
    m_t.typeInto(QStringLiteral("bcRoleChannelInput"), QStringLiteral("91"));
    m_t.click(QStringLiteral("bcWriteRoleButton"));
    // 91 is above 90; "3x" below fails the digits check first. An empty chip log proves neither
    // attempt reached the service.
    QCOMPARE(m_t.text(QStringLiteral("bcRoleResult")), QStringLiteral("有效范围2~90的偶数"));
    m_t.typeInto(QStringLiteral("bcRoleChannelInput"), QStringLiteral("3x"));
    m_t.click(QStringLiteral("bcWriteRoleButton"));
    QCOMPARE(m_t.text(QStringLiteral("bcRoleResult")), QStringLiteral("信道号只能输入数字"));
    QVERIFY(m_chip->logText().isEmpty());
    m_t.screenshot(QStringLiteral("bluetooth-chip-before-devices"));
    m_t.expectNoProblems();
}

// Adds the devices, connects to the glove and runs the version and channel actions, including the
// case where the chip stays silent.
void TestNrfChipPages::connectAndDeviceActions()
{
    // The devices arrive; the page takes its default port once the list comes.
    QVERIFY((m_receiver = m_t.addGlove(QStringLiteral("COM236"))));
    m_receiver->call([](GloveSimulator &sim) {
        makeDirectNrfChip(sim);
        nrfChip(sim)->settings.role = QStringLiteral("C");
        nrfChip(sim)->settings.channel = 12;
    });
    // The glove's chip stores role B and channel 49; versionAfterBoot is what it reports after the
    // upgrade rebooted it (checked in inertialGlovePage), and dfuResetMs 100 keeps the upgrade's
    // reset short.
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM29"))));
    changeChip(*m_glove, [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 49;
        chip.settings.versionAfterBoot = QStringLiteral("Q9RF 2.0.0");
        chip.settings.dfuResetMs = 100;
    });
    m_t.click(QStringLiteral("bcRefreshButton"));
    QTRY_VERIFY(portEntryIndex(m_shell->availablePorts(), QStringLiteral("COM29")) >= 0);
    // Without ports before, the default COM29 is taken now; else the user picks it.
    QQuickItem *portBox = m_t.item(QStringLiteral("bcPortBox"));
    // With system ports present the page kept index 0 instead of taking COM29, so the user's pick
    // is made here.
    if (entryName(portBox) != QLatin1String("COM29"))
        portBox->setProperty("currentIndex", portEntryIndex(m_shell->availablePorts(), QStringLiteral("COM29")));
    QTRY_COMPARE(entryName(portBox), QStringLiteral("COM29"));

    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("已连接"));
    QCOMPARE(m_t.text(QStringLiteral("bcConnectButton")), QStringLiteral("断开"));
    // The port can't change while connected.
    QVERIFY(!m_t.item(QStringLiteral("bcPortBox"))->isEnabled());
    // Connecting reads the channel once more from the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->serialStatusText() == QStringLiteral("RF channel read done"), kWaitMs);
    // The stored channel 49 shows as 40 and role B as a right arm: for a right arm the page shows
    // the stored channel minus 9, the inverse of the write below (38 stored as 47).
    QCOMPARE(m_t.text(QStringLiteral("bcAppPillValue")), QStringLiteral("Q9RF"));
    QCOMPARE(m_t.text(QStringLiteral("bcChannelPillValue")), QStringLiteral("40"));
    QCOMPARE(m_t.text(QStringLiteral("bcRolePillValue")), QStringLiteral("右手手臂"));

    // "获取版本号" goes out as free text and ends with the answer.
    QVERIFY(m_t.item(QStringLiteral("bcActionButton"))->isEnabled());
    QCOMPARE(m_t.text(QStringLiteral("bcActionButton")), QStringLiteral("获取版本"));
    m_t.click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.page()->property("pendingAction").toString(), QString(), kWaitMs);
    QVERIFY(m_chip->logText().contains(QStringLiteral("TX: AT+VER")));
    // The version before the upgrade, 1.3.0, unlike the 2.0.0 the chip reports after it.
    QVERIFY(m_chip->logText().contains(QStringLiteral("RX: +VER:Q9RF 1.3.0 ROLE=B CH=49")));

    // Without an answer the action fails after 4 s.
    changeChip(*m_glove, [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    m_t.click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcActionResult")), QStringLiteral("无响应，请确认设备已连接"), 7000);
    QCOMPARE(m_t.text(QStringLiteral("bcActionButton")), QStringLiteral("获取版本"));
    // Turned back off so the next click gets an answer.
    changeChip(*m_glove, [](NrfChipBoard &chip) { chip.switches.versionSilent = false; });
    // The next action that is answered shows no result left from the one before.
    m_t.click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.page()->property("pendingAction").toString(), QString(), kWaitMs);
    // A version query that succeeds shows nothing in the result line, so an empty text proves the
    // "无响应" text of the failed click was cleared.
    QCOMPARE(m_t.text(QStringLiteral("bcActionResult")), QString());

    // "设置信道号": an odd number is refused by the page; 38 is written as 47 to a right arm.
    m_t.item(QStringLiteral("bcActionBox"))->setProperty("currentIndex", 2);
    QTRY_VERIFY(m_t.item(QStringLiteral("bcActionInput"))->isVisible());
    QVERIFY(m_t.text(QStringLiteral("bcActionResult")).isEmpty());
    QVERIFY(!m_t.item(QStringLiteral("bcActionButton"))->isEnabled()); // needs an input
    m_t.typeInto(QStringLiteral("bcActionInput"), QStringLiteral("91"));
    m_t.click(QStringLiteral("bcActionButton"));
    QCOMPARE(m_t.text(QStringLiteral("bcActionResult")), QStringLiteral("有效范围2~90的偶数"));
    m_t.typeInto(QStringLiteral("bcActionInput"), QStringLiteral("38"));
    m_t.click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcActionResult")), QStringLiteral("设置成功并已保存"), kWaitMs);
    // Read back from the chip: 38 + 9 = 47 for a right arm, while the pill keeps the 38 the user
    // typed.
    int stored = 0;
    changeChip(*m_glove, [&](NrfChipBoard &chip) { stored = chip.settings.channel; });
    QCOMPARE(stored, 47);
    QCOMPARE(m_t.text(QStringLiteral("bcChannelPillValue")), QStringLiteral("38"));

    // The action at index 1 needs no input and ends with "读取成功".
    m_t.item(QStringLiteral("bcActionBox"))->setProperty("currentIndex", 1);
    m_t.click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcActionResult")), QStringLiteral("读取成功"), kWaitMs);
    m_t.screenshot(QStringLiteral("bluetooth-chip-connected"));
    m_t.expectNoProblems();
}

// Writes and reads a receiver's role and channel over its own port while the glove stays
// connected.
void TestNrfChipPages::receiverRoleAndChannel()
{
    m_t.pickEntry(QStringLiteral("bcDeviceBox"), QStringLiteral("右手接收器"));
    QTRY_VERIFY(m_t.item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    // The receiver box took COM236 once the receiver's port was listed.
    QCOMPARE(entryName(m_t.item(QStringLiteral("bcReceiverPortBox"))), QStringLiteral("COM236"));
    m_t.typeInto(QStringLiteral("bcRoleChannelInput"), QStringLiteral("40"));
    m_t.click(QStringLiteral("bcWriteRoleButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcRoleResult")),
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

    // Cleared so the read below must fill it in again with 40.
    m_t.item(QStringLiteral("bcRoleChannelInput"))->setProperty("text", QString());
    m_t.click(QStringLiteral("bcReadRoleButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcRoleResult")), QStringLiteral("已读取 右手接收器"), kJobMs);
    QCOMPARE(m_t.item(QStringLiteral("bcRoleChannelInput"))->property("text").toString(), QStringLiteral("40"));
    // The role pill now names the receiver the read came from.
    QCOMPARE(m_t.text(QStringLiteral("bcRolePillValue")), QStringLiteral("右手接收器"));
    m_t.screenshot(QStringLiteral("bluetooth-chip-receiver"));
    m_t.expectNoProblems();
}

// Upgrades the glove's chip from the page over the connection made earlier, and checks the bytes
// it ended with.
void TestNrfChipPages::upgradeFromThePage()
{
    // Byte i is (i*31 + 7) truncated to char, so neighbouring bytes differ and a shifted or
    // dropped block would not match at 590.
    QByteArray image(3000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 31 + 7);
    const QString path = m_t.filePath(QStringLiteral("chip.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();
    // Sets the path as the file dialog would, which the test can't drive.
    m_chip->setFirmwarePath(path); // what the file dialog hands over
    QCOMPARE(m_t.text(QStringLiteral("bcFirmwareName")), QStringLiteral("chip.bin"));

    m_t.click(QStringLiteral("bcStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->running(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("bcStateChip")), QStringLiteral("升级中"));
    QCOMPARE(m_t.text(QStringLiteral("bcStartButton")), QStringLiteral("升级中"));
    QVERIFY(m_t.item(QStringLiteral("bcStopButton"))->isVisible());
    // While upgrading, connecting and device actions are blocked.
    QVERIFY(!m_t.item(QStringLiteral("bcConnectButton"))->isEnabled());
    QVERIFY(!m_t.item(QStringLiteral("bcActionButton"))->isEnabled());
    // Above 10% the screenshot shows the upgrade under way.
    QTRY_VERIFY_WITH_TIMEOUT(m_chip->progress() > 10, kJobMs);
    m_t.screenshot(QStringLiteral("bluetooth-chip-upgrading"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_chip->running(), kJobMs);
    QCOMPARE(m_chip->statusText(), QStringLiteral("Bluetooth chip upgrade completed"));
    // The page shows the finished state, not the idle one.
    QCOMPARE(m_t.text(QStringLiteral("bcStateChip")), QStringLiteral("完成"));
    QCOMPARE(m_t.text(QStringLiteral("bcStatusLine")), QStringLiteral("升级完成"));
    QCOMPARE(m_t.text(QStringLiteral("bcProgressLabel")), QStringLiteral("升级完成 100%"));
    // The upgrade leaves the serial link closed, so the page reads not connected.
    QCOMPARE(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("未连接"));
    QByteArray applied;
    changeChip(*m_glove, [&](NrfChipBoard &chip) { applied = chip.applicationArea; });
    // Only the image's length is compared; the application area may hold more.
    QCOMPARE(applied.left(image.size()), image);
    m_t.expectNoProblems();
}

// The inertial glove page over the same glove: connecting, a version read and an upgrade through
// the HC32 pass-through.
void TestNrfChipPages::inertialGlovePage()
{
    m_t.openUrl(kInertialPage, QStringLiteral("inertialGloveUpgradePage"));
    QVERIFY(m_t.page());
    QCOMPARE(m_t.page()->property("title").toString(), QStringLiteral("惯性手套升级"));
    // The glove on COM29 is the only listed entry the page should default to here.
    QTRY_COMPARE(entryName(m_t.item(QStringLiteral("igPortBox"))), QStringLiteral("COM29"));
    QVERIFY(!m_t.item(QStringLiteral("igVersionText"))->isVisible());
    QCOMPARE(m_t.text(QStringLiteral("igStateText")), QStringLiteral("等待开始"));

    m_t.click(QStringLiteral("igConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_inertial->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("igConnectButton")), QStringLiteral("断开串口"));
    // The chip rebooted after the earlier upgrade reports versionAfterBoot, and CH=47 is the raw
    // stored channel from the write of 38.
    QCOMPARE(m_t.text(QStringLiteral("igVersionText")), QStringLiteral("版本号：Q9RF 2.0.0 ROLE=B CH=47"));
    QCOMPARE(m_t.text(QStringLiteral("igSerialStatusText")), QStringLiteral("Serial connected: COM29 @ 921600"));
    QVERIFY(!m_t.item(QStringLiteral("igPortBox"))->isEnabled());

    const QString path = m_t.filePath(QStringLiteral("glove.bin"));
    QFile file(path);
    // 700 bytes of 0x5A, a different image from the chip page's.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(700, char(0x5A))) == 700);
    file.close();
    // Typing the path into the box hands it to the service, unlike the chip page where it was set
    // directly.
    m_t.typeInto(QStringLiteral("igFirmwareBox"), path);
    QCOMPARE(m_inertial->firmwarePath(), path);

    m_t.click(QStringLiteral("igStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_inertial->running(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("igStateText")), QStringLiteral("升级中"));
    QVERIFY(m_t.item(QStringLiteral("igStopButton"))->isEnabled());
    // The log can't be cleared while an upgrade is running.
    QVERIFY(!m_t.item(QStringLiteral("igClearLogButton"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!m_inertial->running(), kJobMs);
    QCOMPARE(m_t.text(QStringLiteral("igStatusText")), QStringLiteral("Bluetooth chip upgrade completed"));
    QCOMPARE(m_t.text(QStringLiteral("igProgressText")), QStringLiteral("100%"));
    const QString log = m_t.text(QStringLiteral("igLogBox"));
    // The upgrade reused the pass-through the connect had already set up.
    QVERIFY(log.contains(QStringLiteral("Reuse connected HC32 passthrough state")));
    QVERIFY(log.contains(QStringLiteral("nRF52840 串口升级完成")));
    m_t.screenshot(QStringLiteral("inertial-glove-upgraded"));

    // Once the upgrade ends, clearing the log is allowed again and empties the box.
    m_t.click(QStringLiteral("igClearLogButton"));
    QTRY_VERIFY(m_t.text(QStringLiteral("igLogBox")).isEmpty());
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestNrfChipPages)
#include "test_nrf_chip_pages.moc"
