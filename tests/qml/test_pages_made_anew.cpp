// A page shows, and acts on, what its service holds: the port, the module it
// talks to, the values of its actions. The navigation makes a page anew (a
// page opened again above another pops back to that one and destroys every
// page above it) while the service keeps its port open; the new page must
// show what the service chose or used and act on that, never on a default
// of its own. In the real main window, over the simulator's port folder
// with gloves A (listed first) and B, for every page that acts on a serial
// port, one table:
//   (b) nothing listed when the page opens, B's name typed (picked, on a box
//       that takes no typing), A and B plugged in, the page's refresh: B
//       stays, though the page's preference step would choose A (the port
//       remembered for it);
//   (a) the module set where there is one, connected or started on B, the
//       page made anew: it shows B and the module, and its next action
//       reaches that glove and that module; A hears nothing;
//   (c) the serial console's link holds A as the page opens (A remembered
//       for the page as well), B picked, the link closed ("断开"), a glove
//       plugged in, the refresh: B stays and the action reaches B.
// Beside it: the console shows, and sends to, the port the main-board page's
// link holds; the stress harness acts on its own port name only, never on a
// longer name that contains it; the wireless-chip page's device and pending
// action, the parameter page's module and the batch harness's import outlive
// the page; a name Qt's inline completion extends is what is kept and used.
// The BLE data page keeps its glove in the data service likewise: two
// simulated gloves on the air, the box's second picked and connected, the
// page made anew while connected, while connecting, after "断开" and with
// the glove off the air: it shows that glove, its link's status and its
// last statistics, and "连接" reaches that glove; the other hears nothing.
// What each glove received comes from its own record.

#include "ble/InertialGloveBleDataService.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32ParamService.h"
#include "cli/SerialUpgradeStressHarness.h"
#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "link/SerialPortChoice.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "tests/ble/BleTestSupport.h"
#include "tests/common/TestSupport.h"
#include "tests/qml/PageTest.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
const char *const kKeyHex = "8F1C22A07B4E9D3516C0AE57F2D8413B96E0A5C7D1F2038B4A6E9C0D7B3F5A21";
// A listed first, B the one chosen; C plugged in meanwhile, listed between them.
const QString kFirst = QStringLiteral("COM10");
const QString kPicked = QStringLiteral("COM74");
const QString kPlugged = QStringLiteral("COM11");
// The stress harness's port name, and a longer name that contains it.
const QString kStressName = QStringLiteral("COM27");
const QString kStressLonger = QStringLiteral("COM271");
const QString kPages = QStringLiteral("qrc:/qml/qml/page/");
const QString kConsoleUrl = kPages + QStringLiteral("SerialConsolePage.qml");
const QString kConsoleName = QStringLiteral("串口监视");
// The BLE data page, and the two gloves on the air for it.
const QString kBleDataUrl = kPages + QStringLiteral("ViRarezeBleDataPage.qml");
const QString kBleGloveA = QStringLiteral("VELMARIX_A");
const QString kBleGloveB = QStringLiteral("VELMARIX_B");
// What the page shows while its link to the glove is made and once it is.
const QString kBleConnectingText = QStringLiteral("正在连接，请稍候...");
const QString kBleConnectedStatus = QStringLiteral("已请求原始IMU模式（0x6D×10），等待数据帧...");

// One page that acts on a serial port, and how a person uses it.
struct AnewPage
{
    QString url;
    QString pageName;
    QString box;
    QString refresh;
    // The service's SerialPortChoice behind the box (a QML expression).
    QString choice;
    // The owner key of the port the page's action takes, and the one its
    // preference step reads.
    QString ownerKey;
    QString preferKey;
    // The action that reaches the glove; connected: whether it left a
    // connection open (the same button closes it); busy: while the service works.
    QString reach;
    QString connectedExpression;
    QString busyExpression;
    // Set up before anything is chosen (QML in the page's context).
    QString prepare;
    // The module, where the page has one: picked by a click on targetItem,
    // or by its entry targetEntry in the box targetItem; the page shows it
    // as targetShown (an expression) == targetValue, and what it acts on
    // goes to the pass-through target targetModule (10..15).
    QString targetItem;
    QString targetEntry;
    QString targetShown;
    int targetValue = -1;
    int targetModule = -1;
};

// The pass-through targets (10..15) that what the glove received since its
// record was cleared went to.
QList<int> moduleTargets(GloveSimThread *glove)
{
    QList<int> targets;
    for (const SimWire::HostUnit &unit : glove->record().units()) {
        if (unit.target >= 10 && !targets.contains(unit.target))
            targets << unit.target;
    }
    return targets;
}

} // namespace

Q_DECLARE_METATYPE(AnewPage)

class TestPagesMadeAnew : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void aPageMadeAnewShowsAndActsOnWhatItsServiceHolds_data();
    void aPageMadeAnewShowsAndActsOnWhatItsServiceHolds();
    void theConsoleShowsThePortOfTheSharedLink();
    void theSharedLinksStatusStaysOnAPageMadeAnew_data();
    void theSharedLinksStatusStaysOnAPageMadeAnew();
    void theParameterPageComparesAPickWithTheServicesModule();
    void theChipPagesDeviceAndPendingActionOutliveThePage();
    void theBleDataPageMadeAnewShowsAndConnectsItsServicesGlove_data();
    void theBleDataPageMadeAnewShowsAndConnectsItsServicesGlove();
    void aCompletedNameIsTheOneKeptAndUsed();
    void aBaudRatePickedIsTheServicesAndUsed_data();
    void aBaudRatePickedIsTheServicesAndUsed();
    void theGloveStatusPageMadeAnewLeavesTheStreamAsItIs();
    void theBatchHarnessImportsOnce();
    void theStressHarnessActsOnItsOwnPortName_data();
    void theStressHarnessActsOnItsOwnPortName();

private:
    bool truth(const QString &expression) const
    {
        return !expression.isEmpty() && m_t.evaluate(expression).toBool();
    }
    void waitUntilIdle(const AnewPage &page);
    void forgetWhatGlovesHeard();
    // Opens the page as the menu does, above another page (the serial
    // console; for the console itself, the device-information page); when
    // the page is open already, it is made anew: opening the other page
    // destroys it, and the page opened again is a new one.
    void openAbove(const AnewPage &page);
    // Types the name into an editable box as a person does.
    void typeName(QQuickItem *box, const QString &name);
    // Clicks the action and waits until glove B has it (its bytes, or its
    // lease under the page's owner key), and for a connection until it is
    // open; A hears nothing. With a module, what B received went to it.
    void reachPicked(const AnewPage &page);
    // Closes the connection a reach left open.
    void closeConnection(const AnewPage &page);
    void setTarget(const AnewPage &page);
    QString state(QQuickItem *box) const;
    // The BLE data page's box: its closed text, and the row of the glove of
    // that name clicked as a person picks it.
    QString bleBoxLabel() const;
    void pickBleGlove(const QString &name);
    SimBleGlove *bleGlove(const QString &address);

    // The simulated air is there before each window's services are made and
    // stays until they are gone.
    BleTest::InstalledAir m_air;
    PageTest m_t;
    GloveSimThread *m_first = nullptr;
    GloveSimThread *m_picked = nullptr;
    GloveSimThread *m_plugged = nullptr;
    GloveSimThread *m_stressNamed = nullptr;
    GloveSimThread *m_stressLonger = nullptr;
};

void TestPagesMadeAnew::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_picked = m_t.addGlove(kPicked)));
    QVERIFY((m_first = m_t.addGlove(kFirst)));
    QVERIFY((m_plugged = m_t.addGlove(kPlugged)));
    QVERIFY((m_stressNamed = m_t.addGlove(kStressName)));
    QVERIFY((m_stressLonger = m_t.addGlove(kStressLonger)));
    m_air.addGlove(kBleGloveA, QStringLiteral("C0:AA:00:00:00:0A"))->rssi = -48;
    m_air.addGlove(kBleGloveB, QStringLiteral("C0:BB:00:00:00:0B"))->rssi = -61;
}

void TestPagesMadeAnew::cleanupTestCase()
{
    m_t.end();
}

void TestPagesMadeAnew::init()
{
    // Each case starts with A and B plugged in and nothing else.
    m_first->call([](GloveSimulator &sim) { sim.replug(); });
    m_picked->call([](GloveSimulator &sim) { sim.replug(); });
    m_plugged->call([](GloveSimulator &sim) { sim.unplug(); });
    m_stressNamed->call([](GloveSimulator &sim) { sim.unplug(); });
    m_stressLonger->call([](GloveSimulator &sim) { sim.unplug(); });
}

void TestPagesMadeAnew::waitUntilIdle(const AnewPage &page)
{
    if (!page.busyExpression.isEmpty())
        QTRY_VERIFY2_WITH_TIMEOUT(!truth(page.busyExpression), qPrintable(page.busyExpression), kWaitMs);
}

void TestPagesMadeAnew::forgetWhatGlovesHeard()
{
    m_first->clearRecord();
    m_picked->clearRecord();
}

QString TestPagesMadeAnew::state(QQuickItem *box) const
{
    return QStringLiteral("listed %1; shown \"%2\", index %3, port text \"%4\"")
        .arg(listedPorts(box).join(QLatin1Char(',')), shownText(box),
             QString::number(box->property("currentIndex").toInt()), box->property("portText").toString());
}

void TestPagesMadeAnew::openAbove(const AnewPage &page)
{
    const bool console = page.url == kConsoleUrl;
    QPointer<QQuickItem> before = m_t.page();
    if (console)
        m_t.openUrl(kPages + QStringLiteral("DeviceInfoPage.qml"), QStringLiteral("deviceInfoPage"));
    else
        m_t.openUrl(kConsoleUrl, kConsoleName);
    // The page that was open is gone: what opens next is made anew.
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull() || before == m_t.page(), kWaitMs);
    m_t.openUrl(page.url, page.pageName);
    QVERIFY(m_t.page());
}

void TestPagesMadeAnew::typeName(QQuickItem *box, const QString &name)
{
    auto *field = box->property("contentItem").value<QQuickItem *>();
    QVERIFY(field);
    clickInPage(m_t.page(), field);
    field->forceActiveFocus();
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(m_t.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_t.window(), Qt::Key_Delete);
    typeText(m_t.window(), name);
    QTRY_COMPARE_WITH_TIMEOUT(box->property("editText").toString(), name, kWaitMs);
}

void TestPagesMadeAnew::setTarget(const AnewPage &page)
{
    if (page.targetItem.isEmpty())
        return;
    if (page.targetEntry.isEmpty())
        m_t.click(page.targetItem);
    else
        m_t.pickEntry(page.targetItem, page.targetEntry);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.evaluate(page.targetShown).toInt(), page.targetValue, kWaitMs);
}

void TestPagesMadeAnew::reachPicked(const AnewPage &page)
{
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    forgetWhatGlovesHeard();
    m_t.click(page.reach);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_picked->record().receivedBytes().isEmpty()
                                  || ports->leaseOwner(kPicked) == page.ownerKey,
                              qPrintable(m_t.evaluate(page.choice + QStringLiteral(".port")).toString()), kWaitMs);
    if (page.targetModule >= 0)
        QTRY_VERIFY_WITH_TIMEOUT(!moduleTargets(m_picked).isEmpty(), kWaitMs);
    waitUntilIdle(page);
    if (!page.connectedExpression.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(truth(page.connectedExpression), kWaitMs);
        QCOMPARE(ports->leaseOwner(kPicked), page.ownerKey);
    }
    if (page.targetModule >= 0)
        QCOMPARE(moduleTargets(m_picked), QList<int>{page.targetModule});
    QVERIFY(m_first->record().receivedBytes().isEmpty());
    QVERIFY(ports->leaseOwner(kFirst) != page.ownerKey);
}

void TestPagesMadeAnew::closeConnection(const AnewPage &page)
{
    if (page.connectedExpression.isEmpty() || !truth(page.connectedExpression))
        return;
    m_t.click(page.reach);
    QTRY_VERIFY_WITH_TIMEOUT(!truth(page.connectedExpression), kWaitMs);
    waitUntilIdle(page);
}

void TestPagesMadeAnew::aPageMadeAnewShowsAndActsOnWhatItsServiceHolds_data()
{
    QTest::addColumn<AnewPage>("page");
    const auto add = [&](const char *tag, const QString &file, const QString &pageName, AnewPage page) {
        page.url = kPages + file;
        page.pageName = pageName;
        QTest::newRow(tag) << page;
    };
    add("main-board upgrade", "SerialUpgradePage.qml", "serialUpgradePage",
        {{}, {}, "upgradePortBox", "upgradeRefreshButton", "SerialUpgrade.portChoice", "AppShell.SerialPage",
         "SerialUpgradePage", "upgradeConnectButton", "AppShell.serialConnected", "SerialUpgrade.running", {}});
    add("fingertip upgrade", "FingerUpgradePage.qml", "fingerUpgradePage",
        {{}, {}, "fingerPortBox", "fingerRefreshButton", "FingerUpgrade.portChoice", "FingerUpgradePage",
         "FingerUpgradePage", "fingerConnectButton", "FingerUpgrade.serialConnected", "FingerUpgrade.running", {},
         "fingerTarget_0", {}, "page.selectedTarget", 0, 10});
    add("wireless-chip upgrade", "BluetoothChipUpgradePage.qml", "bluetoothChipUpgradePage",
        {{}, {}, "bcPortBox", "bcRefreshButton", "BluetoothChipUpgrade.portChoice", "BluetoothChipUpgradePage",
         "BluetoothChipUpgradePage", "bcConnectButton", "BluetoothChipUpgrade.serialConnected",
         "BluetoothChipUpgrade.running", {}});
    add("wireless-chip receiver", "BluetoothChipUpgradePage.qml", "bluetoothChipUpgradePage",
        {{}, {}, "bcReceiverPortBox", "bcRefreshButton", "BluetoothChipUpgrade.receiverPortChoice",
         "BluetoothChipUpgradeReceiver", "BluetoothChipUpgradeReceiver", "bcReadRoleButton", {},
         "BluetoothChipUpgrade.running", "BluetoothChipUpgrade.deviceRole = 'D'"});
    add("inertial-glove upgrade", "InertialGloveUpgradePage.qml", "inertialGloveUpgradePage",
        {{}, {}, "igPortBox", "igRefreshButton", "InertialGloveUpgrade.portChoice", "InertialGloveUpgradePage",
         "InertialGloveUpgradePage", "igConnectButton", "InertialGloveUpgrade.serialConnected",
         "InertialGloveUpgrade.running", {}});
    add("serial console", "SerialConsolePage.qml", kConsoleName,
        {{}, {}, "serialPortBox", "serialRefreshButton", "AppShell.portChoice", "AppShell.SerialPage",
         "AppShell.SerialPage", "serialOpenButton", "AppShell.serialConnected", {}, {}});
    add("device information", "DeviceInfoPage.qml", "deviceInfoPage",
        {{}, {}, "deviceInfoPortBox", "deviceInfoRefreshButton", "DeviceInfoQuery.portChoice", "DeviceInfoPage",
         "DeviceInfoPage", "deviceInfoQueryButton", {}, "DeviceInfoQuery.running", {}});
    add("parameters", "Hc32ParamPage.qml", "参数管理",
        {{}, {}, "paramPortBox", "paramRefreshButton", "Hc32Param.portChoice", "Hc32ParamPage", "Hc32ParamPage",
         "paramConnectButton", "Hc32Param.connected", "Hc32Param.running", {}, "paramTargetBox", "中指",
         "targetBox.currentIndex", 3, 12});
    add("batch import", "Hc32BatchParamPage.qml", "batchParamPage",
        {{}, {}, "batchPortBox", "batchRefreshButton", "Hc32BatchParam.portChoice", "Hc32BatchParamPage",
         "Hc32BatchParamPage", "batchConnectButton", "Hc32BatchParam.connected", "Hc32BatchParam.running", {}});
    add("local calibration export", "Hc32LocalCalibExportPage.qml", "localCalibExportPage",
        {{}, {}, "exportPortBox", "exportRefreshButton", "Hc32LocalCalibExport.portChoice",
         "Hc32LocalCalibExportPage", "Hc32LocalCalibExportPage", "exportConnectButton",
         "Hc32LocalCalibExport.connected", "Hc32LocalCalibExport.running", {}});
    add("magnetic glove", "MagGloveDebugPage.qml", "magGloveDebugPage",
        {{}, {}, "magPortBox", "magRefreshButton", "MagGloveDebug.left.portChoice", "MagGloveDebugPage",
         "MagGloveDebugPage", "magConnectButton", "MagGloveDebug.left.connected", {}, {}});
    add("touch sensors", "TouchSensorDataPage.qml", "touchSensorDataPage",
        {{}, {}, "touchPortBox", "touchRefreshButton", "TouchSensorDebug.portChoice", "TouchSensorDataPage",
         "TouchSensorDataPage", "touchConnectButton", "TouchSensorDebug.connected", {}, {}});
    add("glove status", "GloveStatusPage.qml", "gloveStatusPage",
        {{}, {}, "glovePortBox", "gloveRefreshButton", "GloveAdcWire.portChoice", "GloveStatusPage",
         "GloveStatusPage", "gloveConnectButton", "GloveAdcWire.connected", "GloveAdcWire.busy", {}});
    add("six-face calibration", "SixFaceCalibPage.qml", "sixFaceCalibPage",
        {{}, {}, "sixFacePortBox", "sixFaceRefreshButton", "SixFaceCalib.portChoice", "six_face_calib",
         "six_face_calib", "sixFaceConnectButton", "SixFaceCalib.connected", "SixFaceCalib.busy", {}});
    add("hardware test", "Q9HardwareTestPage.qml", "q9HardwareTestPage",
        {{}, {}, "q9PortBox", "q9RefreshButton", "Q9HardwareTest.portChoice", "Q9HardwareTest", "Q9HardwareTest",
         "q9ConnectButton", "Q9HardwareTest.connected", "Q9HardwareTest.running", {}});
}

void TestPagesMadeAnew::aPageMadeAnewShowsAndActsOnWhatItsServiceHolds()
{
    QFETCH(AnewPage, page);
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();

    // (b) A window whose lists are empty as the page opens; the page's
    // preference step would choose A.
    m_first->call([](GloveSimulator &sim) { sim.unplug(); });
    m_picked->call([](GloveSimulator &sim) { sim.unplug(); });
    QVERIFY(m_t.start());
    ports->rememberPreferredPort(page.preferKey, kFirst);
    openAbove(page);
    if (!page.prepare.isEmpty())
        m_t.evaluate(page.prepare);
    QQuickItem *box = m_t.item(page.box);
    QVERIFY(box);
    // (The system's own ports may be listed; no glove is.)
    QVERIFY2(!listedPorts(box).contains(kFirst) && !listedPorts(box).contains(kPicked), qPrintable(state(box)));
    const bool editable = box->property("editable").toBool();
    if (editable)
        typeName(box, kPicked);
    m_first->call([](GloveSimulator &sim) { sim.replug(); });
    m_picked->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click(page.refresh);
    QTRY_VERIFY2_WITH_TIMEOUT(listedPorts(box).contains(kFirst) && listedPorts(box).contains(kPicked),
                              qPrintable(state(box)), kWaitMs);
    if (!editable) {
        // A box that takes no typing: B picked, then a list that changes.
        m_t.pickEntry(page.box, kPicked);
        m_plugged->call([](GloveSimulator &sim) { sim.replug(); });
        m_t.click(page.refresh);
        QTRY_VERIFY2_WITH_TIMEOUT(listedPorts(box).contains(kPlugged), qPrintable(state(box)), kWaitMs);
    }
    QTest::qWait(300); // anything the page does after its list changed
    const auto showsPicked = [&] {
        return listEntryName(shownText(box)) == kPicked && listEntryName(box->property("portText").toString()) == kPicked;
    };
    QVERIFY2(showsPicked(), qPrintable(state(box)));

    // (a) The module, then the action on B.
    setTarget(page);
    reachPicked(page);
    QVERIFY2(showsPicked(), qPrintable(state(box)));

    // The page made anew while the service holds B (or used it last), then
    // once more after the connection was closed; the page's remembered port
    // is A again each time (the settings say so): what the service holds or
    // used wins.
    for (int round = 0; round < 2; ++round) {
        ports->rememberPreferredPort(page.preferKey, kFirst);
        openAbove(page);
        box = m_t.item(page.box);
        QVERIFY(box);
        QTest::qWait(300);
        QVERIFY2(showsPicked(), qPrintable(state(box)));
        if (!page.targetShown.isEmpty())
            QCOMPARE(m_t.evaluate(page.targetShown).toInt(), page.targetValue);
        closeConnection(page);
    }
    // Its next action reaches B, and the module.
    reachPicked(page);
    closeConnection(page);
    m_t.expectNoProblems();

    // (c) A window whose console link holds A as the page opens.
    m_plugged->call([](GloveSimulator &sim) { sim.unplug(); });
    QVERIFY(m_t.start());
    ports->rememberPreferredPort(page.preferKey, kFirst);
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(shell);
    shell->refreshPorts();
    QVERIFY(shell->openSerial(kFirst, QStringLiteral("921600")));
    openAbove(page);
    if (!page.prepare.isEmpty())
        m_t.evaluate(page.prepare);
    box = m_t.item(page.box);
    QVERIFY(box);
    const bool console = page.url == kConsoleUrl;
    const bool mainBoard = page.reach == QLatin1String("upgradeConnectButton");
    if (console || mainBoard) // the page shows the port of the link it shares
        QTRY_VERIFY2_WITH_TIMEOUT(listEntryName(shownText(box)) == kFirst, qPrintable(state(box)), kWaitMs);
    if (console) {
        m_t.click(QStringLiteral("serialOpenButton")); // "关闭串口": its box is locked while open
        QTRY_VERIFY_WITH_TIMEOUT(!shell->serialConnected(), kWaitMs);
    }
    m_t.pickEntry(page.box, kPicked);
    if (mainBoard)
        m_t.click(QStringLiteral("upgradeConnectButton")); // "断开"
    else if (!console)
        shell->closeSerial(); // as another page's action closes the console
    QTRY_VERIFY_WITH_TIMEOUT(!shell->serialConnected(), kWaitMs);
    m_plugged->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click(page.refresh);
    QTRY_VERIFY2_WITH_TIMEOUT(listedPorts(box).contains(kPlugged), qPrintable(state(box)), kWaitMs);
    QTest::qWait(300);
    QVERIFY2(showsPicked(), qPrintable(state(box)));
    setTarget(page);
    reachPicked(page);
    closeConnection(page);
    m_t.expectNoProblems();
    m_t.endWindow();
}

// The main-board page and the console share one link: the console shows the
// port that link holds, whichever page opened it, and sends to it.
void TestPagesMadeAnew::theConsoleShowsThePortOfTheSharedLink()
{
    QVERIFY(m_t.start());
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(shell);
    // The console picks A, then the main-board page (above it) picks B and
    // connects.
    const QString deviceInfoUrl = kPages + QStringLiteral("DeviceInfoPage.qml");
    m_t.openUrl(deviceInfoUrl, QStringLiteral("deviceInfoPage"));
    m_t.openUrl(kConsoleUrl, kConsoleName);
    m_t.pickEntry(QStringLiteral("serialPortBox"), kFirst);
    QCOMPARE(listEntryName(m_t.item(QStringLiteral("serialPortBox"))->property("editText").toString()), kFirst);
    QPointer<QQuickItem> console = m_t.page();
    m_t.openUrl(kPages + QStringLiteral("SerialUpgradePage.qml"), QStringLiteral("serialUpgradePage"));
    m_t.pickEntry(QStringLiteral("upgradePortBox"), kPicked);
    forgetWhatGlovesHeard();
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shell->serialConnected(), kWaitMs);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPicked), AppShell::serialOwnerKey());

    // Back to the console (the same page, popped back to): it shows B.
    m_t.openUrl(kConsoleUrl, kConsoleName);
    QCOMPARE(m_t.page(), console.data());
    QQuickItem *box = m_t.item(QStringLiteral("serialPortBox"));
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(box->property("editText").toString()), kPicked, kWaitMs);
    QVERIFY(!box->isEnabled());
    QCOMPARE(m_t.text(QStringLiteral("serialLinkPortText")), QStringLiteral("已打开：%1").arg(kPicked));
    // "发送" goes to B.
    QTRY_VERIFY_WITH_TIMEOUT(!m_picked->record().receivedBytes().isEmpty(), kWaitMs); // the version read
    forgetWhatGlovesHeard();
    m_t.typeInto(QStringLiteral("serialPayloadBox"), QStringLiteral("AA BB CC DD"));
    m_t.click(QStringLiteral("serialSendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_picked->record().receivedBytes().contains(QByteArray::fromHex("AABBCCDD")), kWaitMs);
    QVERIFY(m_first->record().receivedBytes().isEmpty());

    // The console made anew shows it too.
    m_t.openUrl(deviceInfoUrl, QStringLiteral("deviceInfoPage"));
    QTRY_VERIFY_WITH_TIMEOUT(console.isNull(), kWaitMs);
    m_t.openUrl(kConsoleUrl, kConsoleName);
    box = m_t.item(QStringLiteral("serialPortBox"));
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(box->property("editText").toString()), kPicked, kWaitMs);
    shell->closeSerial();
    m_t.expectNoProblems();
    m_t.endWindow();
}

// Parameter page: connected to a module, made anew, it shows that module;
// a pick of the main board is compared with the service's module, so it
// switches to the main board (not a read of the module again).
void TestPagesMadeAnew::theSharedLinksStatusStaysOnAPageMadeAnew_data()
{
    // Every page that refreshes the shared port list as it opens, the item
    // where it shows the shared link's status ("" where it shows its own
    // service's), and what stands before the status there.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("pageName");
    QTest::addColumn<QString>("statusItem");
    QTest::addColumn<QString>("lead");
    QTest::newRow("serial console") << QStringLiteral("SerialConsolePage.qml") << kConsoleName
                                    << QStringLiteral("serialStatusText") << QStringLiteral("状态：");
    QTest::newRow("main-board upgrade") << QStringLiteral("SerialUpgradePage.qml")
                                        << QStringLiteral("serialUpgradePage")
                                        << QStringLiteral("upgradeStatusText") << QString();
    QTest::newRow("wireless-chip upgrade") << QStringLiteral("BluetoothChipUpgradePage.qml")
                                           << QStringLiteral("bluetoothChipUpgradePage") << QString() << QString();
}

// The console's link open on B: a page that refreshes the shared list as it
// opens, made anew, leaves the link's status as it is (the console and the
// main-board page show it), and the console shows it after.
void TestPagesMadeAnew::theSharedLinksStatusStaysOnAPageMadeAnew()
{
    QFETCH(QString, file);
    QFETCH(QString, pageName);
    QFETCH(QString, statusItem);
    QFETCH(QString, lead);
    QVERIFY(m_t.start());
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(shell);
    // The console above another page, as openAbove stacks it.
    m_t.openUrl(kPages + QStringLiteral("DeviceInfoPage.qml"), QStringLiteral("deviceInfoPage"));
    m_t.openUrl(kConsoleUrl, kConsoleName);
    m_t.pickEntry(QStringLiteral("serialPortBox"), kPicked);
    m_t.click(QStringLiteral("serialOpenButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shell->serialConnected(), kWaitMs);
    // The version the console asks for as it opens has come (the console
    // shows it; its status still tells the open).
    QTRY_VERIFY_WITH_TIMEOUT(!shell->serialVersionText().isEmpty(), kWaitMs);
    QTest::qWait(500);
    const QString linked = shell->serialStatusText();
    QCOMPARE(linked, QStringLiteral("Serial connected: %1 @ 921600").arg(kPicked));

    const AnewPage page{kPages + file, pageName};
    for (int round = 0; round < 2; ++round) { // opened, then made anew
        openAbove(page);
        QTest::qWait(300);
        QCOMPARE(shell->serialStatusText(), linked);
        if (!statusItem.isEmpty())
            QCOMPARE(m_t.text(statusItem), lead + linked);
    }
    openAbove(AnewPage{kConsoleUrl, kConsoleName});
    QCOMPARE(m_t.text(QStringLiteral("serialStatusText")), QStringLiteral("状态：") + linked);
    QVERIFY(shell->serialConnected());
    shell->closeSerial();
    m_t.expectNoProblems();
    m_t.endWindow();
}

void TestPagesMadeAnew::theParameterPageComparesAPickWithTheServicesModule()
{
    QVERIFY(m_t.start());
    auto *service = m_t.published<Hc32ParamService>(QStringLiteral("Hc32Param"));
    QVERIFY(service);
    const AnewPage page{kPages + QStringLiteral("Hc32ParamPage.qml"), QStringLiteral("参数管理"),
                        QStringLiteral("paramPortBox"), QStringLiteral("paramRefreshButton"),
                        QStringLiteral("Hc32Param.portChoice"), QStringLiteral("Hc32ParamPage"),
                        QStringLiteral("Hc32ParamPage"), QStringLiteral("paramConnectButton"),
                        QStringLiteral("Hc32Param.connected"), QStringLiteral("Hc32Param.running"), {}};
    openAbove(page);
    m_t.pickEntry(page.box, kPicked);
    m_t.pickEntry(QStringLiteral("paramTargetBox"), QStringLiteral("中指"));
    m_t.click(page.reach);
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && service->currentPassthroughMode() == 12, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running() && service->statusText() == QStringLiteral("参数读取完成"), kWaitMs);

    openAbove(page);
    QCOMPARE(m_t.item(QStringLiteral("paramTargetBox"))->property("currentText").toString(), QStringLiteral("中指"));
    QCOMPARE(m_t.evaluate(QStringLiteral("page.selectedMode")).toInt(), 12);
    forgetWhatGlovesHeard();
    m_t.pickEntry(QStringLiteral("paramTargetBox"), QStringLiteral("主控板"));
    QTRY_VERIFY_WITH_TIMEOUT(service->currentPassthroughMode() == 0 && !service->running(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(service->statusText(), QStringLiteral("参数读取完成"), kWaitMs);
    // The glove was told to leave the module, and what followed went to the
    // main board.
    const QList<SimWire::HostUnit> units = m_picked->record().units();
    qsizetype left = -1;
    for (qsizetype i = 0; i < units.size(); ++i) {
        if (units.at(i).isCommand(35000) && units.at(i).p0() == 0.0f)
            left = i;
    }
    QVERIFY(left >= 0);
    QVERIFY(left + 1 < units.size());
    for (qsizetype i = left + 1; i < units.size(); ++i)
        QCOMPARE(units.at(i).target, 0);
    QCOMPARE(m_t.item(QStringLiteral("paramTargetBox"))->property("currentText").toString(), QStringLiteral("主控板"));
    service->disconnectDevice();
    m_t.expectNoProblems();
    m_t.endWindow();
}

// Wireless-chip page: the device of the role and channel actions, and an
// action still waiting for the chip's answer, are the service's.
void TestPagesMadeAnew::theChipPagesDeviceAndPendingActionOutliveThePage()
{
    QVERIFY(m_t.start());
    auto *service = m_t.published<BluetoothChipUpgradeService>(QStringLiteral("BluetoothChipUpgrade"));
    QVERIFY(service);
    const AnewPage page{kPages + QStringLiteral("BluetoothChipUpgradePage.qml"),
                        QStringLiteral("bluetoothChipUpgradePage"), QStringLiteral("bcPortBox")};
    openAbove(page);
    m_t.pickEntry(QStringLiteral("bcDeviceBox"), QStringLiteral("右手接收器"));
    QCOMPARE(service->deviceRole(), QStringLiteral("D"));
    m_t.pickEntry(page.box, kPicked);
    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->serialConnected() && !service->running(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(QStringLiteral("bcActionButton")), kWaitMs);

    // An action the chip does not answer: it waits (long enough here for
    // the page to be made anew on a busy machine).
    service->setActionAnswerMs(120000);
    m_picked->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    m_t.click(QStringLiteral("bcActionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(service->pendingAction(), QStringLiteral("AT+VER"), kWaitMs);

    openAbove(page);
    QCOMPARE(m_t.item(QStringLiteral("bcDeviceBox"))->property("currentText").toString(), QStringLiteral("右手接收器"));
    QVERIFY(m_t.item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    // Still waiting: the new page shows it and takes no second action.
    QCOMPARE(service->pendingAction(), QStringLiteral("AT+VER"));
    QCOMPARE(m_t.text(QStringLiteral("bcActionButton")), QStringLiteral("处理中..."));
    QVERIFY(!m_t.enabled(QStringLiteral("bcActionButton")));
    // Its end, the wait run out, is shown by the new page.
    service->setActionAnswerMs(300);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcActionResult")), QStringLiteral("无响应，请确认设备已连接"),
                              kWaitMs);
    QVERIFY(service->pendingAction().isEmpty());
    m_picked->call([](GloveSimulator &sim) { sim.faults().silent = false; });
    service->setActionAnswerMs(BluetoothChipUpgradeService::kActionAnswerMs);
    service->closeSerial();
    m_t.expectNoProblems();
    m_t.endWindow();
}

QString TestPagesMadeAnew::bleBoxLabel() const
{
    QQuickItem *box = m_t.item(QStringLiteral("bleDeviceBox"));
    return box ? box->property("displayText").toString() : QStringLiteral("<no bleDeviceBox>");
}

SimBleGlove *TestPagesMadeAnew::bleGlove(const QString &address)
{
    for (SimBleGlove *glove : m_air.air().gloves()) {
        if (glove->address.toString().compare(address, Qt::CaseInsensitive) == 0)
            return glove;
    }
    return nullptr;
}

void TestPagesMadeAnew::pickBleGlove(const QString &name)
{
    QQuickItem *box = m_t.item(QStringLiteral("bleDeviceBox"));
    QVERIFY(box);
    QObject *popup = box->property("popup").value<QObject *>();
    QVERIFY(popup);
    m_t.click(QStringLiteral("bleDeviceBox"));
    QTRY_VERIFY_WITH_TIMEOUT(isOpen(popup), kWaitMs);
    QQuickItem *list = popup->property("contentItem").value<QQuickItem *>();
    QVERIFY(list);
    QQuickItem *row = nullptr;
    QTRY_VERIFY2_WITH_TIMEOUT((row = findItem(list, [&](QQuickItem *candidate) {
                                   return candidate->isVisible() && candidate->width() > 0
                                          && candidate->property("text").toString() == name;
                               })) != nullptr,
                              qPrintable(QStringLiteral("the box lists no ") + name), kWaitMs);
    QTest::qWait(200); // the list's opening animation
    click(row);
    QTRY_VERIFY_WITH_TIMEOUT(!isOpen(popup), kWaitMs);
}

void TestPagesMadeAnew::theBleDataPageMadeAnewShowsAndConnectsItsServicesGlove_data()
{
    // When the page is made anew: "connected", "connecting" (the glove's
    // answer held), "disconnected" (after "断开"), "off the air" (after
    // "断开", the glove no longer advertising).
    QTest::addColumn<QString>("when");
    QTest::newRow("while connected") << QStringLiteral("connected");
    QTest::newRow("while connecting") << QStringLiteral("connecting");
    QTest::newRow("after disconnect") << QStringLiteral("disconnected");
    QTest::newRow("after disconnect, the glove off the air") << QStringLiteral("off the air");
}

// The glove picked (the box's second, not the one the list proposes) and
// connected is the data service's: the page made anew shows it in its box
// and title, leaves the link's status as it is (no scan over a link),
// shows the last link's statistics, and "连接" reaches that glove; the
// other glove is never linked and hears nothing.
void TestPagesMadeAnew::theBleDataPageMadeAnewShowsAndConnectsItsServicesGlove()
{
    QFETCH(QString, when);
    const bool connecting = when == QLatin1String("connecting");
    const bool afterDisconnect = when == QLatin1String("disconnected") || when == QLatin1String("off the air");
    const auto airAsItWas = qScopeGuard([this] {
        m_air.air().releaseConnectAnswers();
        for (SimBleGlove *glove : m_air.air().gloves())
            glove->advertising = true;
    });
    QVERIFY(m_t.start());
    auto *service = m_t.published<InertialGloveBleDataService>(QStringLiteral("InertialGloveBleData"));
    QVERIFY(service);
    const AnewPage page{kBleDataUrl, QStringLiteral("bleDataPage")};
    const auto cardValue = [this](const QString &card) { return m_t.text(card + QStringLiteral("Value")); };
    const auto labelOf = [](const SimBleGlove *glove) {
        return QStringLiteral("%1    %2 dBm    %3")
            .arg(glove->name, QString::number(glove->rssi), glove->address.toString().right(5));
    };

    openAbove(page);
    QTRY_COMPARE_WITH_TIMEOUT(service->devices().size(), 2, kWaitMs);
    const QVariantList listed = service->devices();
    SimBleGlove *proposed = bleGlove(listed.at(0).toMap().value(QStringLiteral("address")).toString());
    SimBleGlove *picked = bleGlove(listed.at(1).toMap().value(QStringLiteral("address")).toString());
    QVERIFY(proposed && picked && proposed != picked);
    // Nothing chosen yet: the list's first is proposed.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleDeviceTitle")), proposed->name, kWaitMs);
    pickBleGlove(picked->name);
    QCOMPARE(m_t.text(QStringLiteral("bleDeviceTitle")), picked->name);
    QCOMPARE(bleBoxLabel(), labelOf(picked));

    const int proposedLinks = proposed->connectCount();
    const int pickedLinks = picked->connectCount();
    proposed->clearRecord();
    picked->clearRecord();
    if (connecting)
        m_air.air().holdConnectAnswers();
    m_t.click(QStringLiteral("bleConnectButton"));
    if (connecting) {
        QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), kBleConnectingText);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(service->connected() && picked->notificationsOn(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(cardValue(QStringLiteral("bleSuccessCount")).toInt() > 0, kWaitMs);
        QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), kBleConnectedStatus);
    }
    if (afterDisconnect) {
        m_t.click(QStringLiteral("bleDisconnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!service->connected() && !picked->linked(), kWaitMs);
        if (when == QLatin1String("off the air"))
            picked->advertising = false;
    }
    const QString statusBefore = service->statusText();
    const int scansBefore = m_air.air().discoveryStarts;
    QSignalSpy statuses(service, &InertialGloveBleDataService::statusTextChanged);

    openAbove(page);
    if (afterDisconnect) {
        // With no link the page scans as it opens; its list has come (without
        // the glove off the air) before anything is judged.
        QTRY_VERIFY_WITH_TIMEOUT(m_air.air().discoveryStarts > scansBefore, kWaitMs);
        const int onAir = when == QLatin1String("off the air") ? 1 : 2;
        QTRY_COMPARE_WITH_TIMEOUT(service->devices().size(), onAir, kWaitMs);
        QTest::qWait(500); // the list heard again, and whatever the page does with it
        QCOMPARE(service->devices().size(), onAir);
        // The last link's statistics, as the service keeps them (no tick
        // brings them without a link).
        const QString kept =
            QString::number(service->latestStats().value(QStringLiteral("successCount")).toULongLong());
        QVERIFY2(kept.toInt() > 0, qPrintable(kept));
        QCOMPARE(cardValue(QStringLiteral("bleSuccessCount")), kept);
    } else {
        // Over the link, or the link being made: no scan, and its status stays.
        QTest::qWait(1000);
        QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), connecting ? kBleConnectingText : kBleConnectedStatus);
        QVERIFY2(statuses.isEmpty(), qPrintable(service->statusText()));
        QCOMPARE(service->statusText(), statusBefore);
        QCOMPARE(m_air.air().discoveryStarts, scansBefore);
        QVERIFY(!m_t.enabled(QStringLiteral("bleConnectButton")));
        QVERIFY(m_t.enabled(QStringLiteral("bleDisconnectButton")));
        QVERIFY(!m_t.item(QStringLiteral("bleDeviceBox"))->isEnabled());
        if (connecting) {
            QCOMPARE(m_t.text(QStringLiteral("bleConnectButton")), QStringLiteral("正在连接"));
            m_air.air().releaseConnectAnswers();
            QTRY_VERIFY_WITH_TIMEOUT(service->connected() && picked->notificationsOn(), kWaitMs);
            QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStatusText")), kBleConnectedStatus, kWaitMs);
            QCOMPARE(m_t.text(QStringLiteral("bleConnectButton")), QStringLiteral("连接"));
        }
        // The stream goes on to the new page.
        QTRY_VERIFY_WITH_TIMEOUT(cardValue(QStringLiteral("bleFrameRate")).chopped(3).toInt() > 0, kWaitMs);
    }
    // The box and the title show the glove picked, as it was picked.
    QCOMPARE(m_t.text(QStringLiteral("bleDeviceTitle")), picked->name);
    QCOMPARE(bleBoxLabel(), labelOf(picked));
    QCOMPARE(m_t.evaluate(QStringLiteral("page.manualDeviceSelected")).toBool(), true);
    QCOMPARE(picked->connectCount(), pickedLinks + 1);

    // "断开" and "连接" reach that glove.
    if (service->connected()) {
        m_t.click(QStringLiteral("bleDisconnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!service->connected() && !picked->linked(), kWaitMs);
    }
    if (when == QLatin1String("off the air")) {
        // Not heard since the page opened: the connect is refused, and no
        // other glove is taken in its stead.
        QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(QStringLiteral("bleConnectButton")), kWaitMs);
        m_t.click(QStringLiteral("bleConnectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("请先扫描并选择 BLE 设备"),
                                  kWaitMs);
        QVERIFY(!service->connected());
        QCOMPARE(picked->connectCount(), pickedLinks + 1);
        picked->advertising = true;
        m_t.click(QStringLiteral("bleScanButton"));
        QTRY_COMPARE_WITH_TIMEOUT(service->devices().size(), 2, kWaitMs);
        QCOMPARE(m_t.text(QStringLiteral("bleDeviceTitle")), picked->name);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(QStringLiteral("bleConnectButton")), kWaitMs);
    m_t.click(QStringLiteral("bleConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && picked->notificationsOn(), kWaitMs);
    QCOMPARE(picked->connectCount(), pickedLinks + 2);
    QCOMPARE(m_t.text(QStringLiteral("bleDeviceTitle")), picked->name);
    QVERIFY(!picked->rxWrites().isEmpty());
    // The other glove was never linked and heard nothing.
    QCOMPARE(proposed->connectCount(), proposedLinks);
    QVERIFY(!proposed->linked());
    QVERIFY(proposed->rxWrites().isEmpty());
    QCOMPARE(proposed->pingsReceived(), 0);
    service->disconnectDevice();
    m_t.expectNoProblems();
    m_t.endWindow();
}

// A name Qt's inline completion extends: the box shows the completed entry,
// and that entry is what is kept and opened.
void TestPagesMadeAnew::aCompletedNameIsTheOneKeptAndUsed()
{
    QVERIFY(m_t.start());
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(shell);
    m_t.openUrl(kConsoleUrl, kConsoleName);
    QQuickItem *box = m_t.item(QStringLiteral("serialPortBox"));
    QVERIFY(box);
    QTRY_VERIFY_WITH_TIMEOUT(listedPorts(box).contains(kPicked), kWaitMs);
    auto *field = box->property("contentItem").value<QQuickItem *>();
    field->forceActiveFocus();
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(m_t.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_t.window(), Qt::Key_Delete);
    typeText(m_t.window(), QStringLiteral("COM7")); // COM74 is the only port that begins so
    QTest::qWait(200);
    const QString shown = box->property("editText").toString();
    QCOMPARE(listEntryName(shown), kPicked);
    QCOMPARE(listEntryName(box->property("portText").toString()), kPicked);
    QCOMPARE(shell->portChoice()->port(), kPicked);
    forgetWhatGlovesHeard();
    m_t.click(QStringLiteral("serialOpenButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shell->serialConnected(), kWaitMs);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPicked), AppShell::serialOwnerKey());
    QVERIFY(m_first->record().receivedBytes().isEmpty());
    shell->closeSerial();
    m_t.expectNoProblems();
    m_t.endWindow();
}

void TestPagesMadeAnew::aBaudRatePickedIsTheServicesAndUsed_data()
{
    QTest::addColumn<AnewPage>("page");
    QTest::addColumn<QString>("baudBox");
    // What the service says of the rate it opened with (a QML expression).
    QTest::addColumn<QString>("saidExpression");
    const auto add = [&](const char *tag, const QString &file, const QString &pageName, const AnewPage &page,
                         const QString &baudBox, const QString &said) {
        AnewPage row = page;
        row.url = kPages + file;
        row.pageName = pageName;
        QTest::newRow(tag) << row << baudBox << said;
    };
    add("touch sensors", "TouchSensorDataPage.qml", "touchSensorDataPage",
        {{}, {}, "touchPortBox", "touchRefreshButton", "TouchSensorDebug.portChoice", "TouchSensorDataPage",
         "TouchSensorDataPage", "touchConnectButton", "TouchSensorDebug.connected", {}, {}},
        "touchBaudBox", "TouchSensorDebug.statusText");
    add("six-face calibration", "SixFaceCalibPage.qml", "sixFaceCalibPage",
        {{}, {}, "sixFacePortBox", "sixFaceRefreshButton", "SixFaceCalib.portChoice", "six_face_calib",
         "six_face_calib", "sixFaceConnectButton", "SixFaceCalib.connected", "SixFaceCalib.busy", {}},
        "sixFaceBaudBox", "SixFaceCalib.statusText");
    add("local calibration export", "Hc32LocalCalibExportPage.qml", "localCalibExportPage",
        {{}, {}, "exportPortBox", "exportRefreshButton", "Hc32LocalCalibExport.portChoice",
         "Hc32LocalCalibExportPage", "Hc32LocalCalibExportPage", "exportConnectButton",
         "Hc32LocalCalibExport.connected", "Hc32LocalCalibExport.running", {}},
        "exportBaudBox", "Hc32LocalCalibExport.logText");
}

// A baud-rate box shows the service's rate; a rate picked, connected with,
// is what a page made anew shows and its next connect opens with.
void TestPagesMadeAnew::aBaudRatePickedIsTheServicesAndUsed()
{
    QFETCH(AnewPage, page);
    QFETCH(QString, baudBox);
    QFETCH(QString, saidExpression);
    const QString rate = QStringLiteral("460800");
    const QString said = QStringLiteral("%1 @ %2").arg(kPicked, rate);
    QVERIFY(m_t.start());
    openAbove(page);
    QCOMPARE(m_t.item(baudBox)->property("currentText").toString(), QStringLiteral("921600"));
    m_t.pickEntry(page.box, kPicked);
    m_t.pickEntry(baudBox, rate);
    reachPicked(page);
    QTRY_VERIFY2_WITH_TIMEOUT(m_t.evaluate(saidExpression).toString().contains(said),
                              qPrintable(m_t.evaluate(saidExpression).toString()), kWaitMs);

    openAbove(page);
    QCOMPARE(m_t.item(baudBox)->property("currentText").toString(), rate);
    closeConnection(page);
    m_t.evaluate(QStringLiteral("%1.clearLog()").arg(saidExpression.section(QLatin1Char('.'), 0, 0)));
    reachPicked(page);
    QTRY_VERIFY2_WITH_TIMEOUT(m_t.evaluate(saidExpression).toString().contains(said),
                              qPrintable(m_t.evaluate(saidExpression).toString()), kWaitMs);
    closeConnection(page);
    m_t.expectNoProblems();
    m_t.endWindow();
}

// The glove-status page opens in voltage mode; made anew over a live
// connection in raw mode, it leaves the stream as the service has it (no
// mode line to the glove).
void TestPagesMadeAnew::theGloveStatusPageMadeAnewLeavesTheStreamAsItIs()
{
    QVERIFY(m_t.start());
    QObject *service = m_t.publishedObject(QStringLiteral("GloveAdcWire"));
    QVERIFY(service);
    const AnewPage page{kPages + QStringLiteral("GloveStatusPage.qml"), QStringLiteral("gloveStatusPage"),
                        QStringLiteral("glovePortBox"), QStringLiteral("gloveRefreshButton"),
                        QStringLiteral("GloveAdcWire.portChoice"), QStringLiteral("GloveStatusPage"),
                        QStringLiteral("GloveStatusPage"), QStringLiteral("gloveConnectButton"),
                        QStringLiteral("GloveAdcWire.connected"), QStringLiteral("GloveAdcWire.busy"), {}};
    openAbove(page);
    QVERIFY(service->property("voltageMode").toBool());
    m_t.pickEntry(page.box, kPicked);
    reachPicked(page);
    m_t.click(QStringLiteral("gloveModeButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->property("voltageMode").toBool(), kWaitMs);
    QTest::qWait(500); // the mode's lines have gone out
    forgetWhatGlovesHeard();

    openAbove(page);
    QTest::qWait(500);
    QVERIFY(!service->property("voltageMode").toBool());
    QCOMPARE(m_t.text(QStringLiteral("gloveModeButton")), QStringLiteral("原始值"));
    // Its manual line is the raw mode's: "发送" keeps the stream as it is.
    QCOMPARE(m_t.text(QStringLiteral("gloveManualBox")), QStringLiteral("AT+STREAM_MODE=60000"));
    for (const SimWire::HostUnit &line : m_picked->record().atLines())
        QVERIFY2(!line.bytes.startsWith("AT+STREAM_MODE"), line.bytes.constData());
    closeConnection(page);
    m_t.endWindow();
}

// The batch harness imports once a harness run: a page made anew with the
// import begun does not import again.
void TestPagesMadeAnew::theBatchHarnessImportsOnce()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    HarnessConfigs configs;
    configs.batchConnect.enabled = true;
    configs.batchConnect.portName = kPicked;
    configs.batchConnect.baudRateText = QStringLiteral("921600");
    configs.batchConnect.autoImport = true;
    configs.batchConnect.paramFolder = folder.path();
    configs.batchConnect.startDelayMs = 200;
    configs.batchConnect.importDelayMs = 200;
    // The page's remembered port is another glove: the harness's port, which
    // the service connects, is what the page shows.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32BatchParamPage"), kFirst);
    QVERIFY(m_t.start(configs));
    auto *service = m_t.published<Hc32BatchParamService>(QStringLiteral("Hc32BatchParam"));
    QVERIFY(service);
    int imports = 0;
    connect(service, &ServiceState::logLineAdded, this, [&](const QString &line) {
        imports += line.contains(QStringLiteral("开始批量导入")) ? 1 : 0;
    });
    m_t.waitForPage(QStringLiteral("batchParamPage"));
    QTRY_COMPARE_WITH_TIMEOUT(imports, 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
    QCOMPARE(service->portChoice()->port(), kPicked);
    // The harness's connection closed: a page made anew does not open it again.
    service->disconnectDevice();
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_picked->clearRecord();

    // The page made anew in its page set (the set's first page opened above it).
    QObject *set = m_t.window()->property("hiddenPageSet").value<QObject *>();
    QVERIFY(set);
    QObject *nav = nullptr;
    for (QQuickItem *item : allItems(qobject_cast<QQuickItem *>(set))) {
        if (item->property("footerItems").isValid())
            nav = item;
    }
    QVERIFY(nav);
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32BatchParamPage"), kFirst);
    QPointer<QQuickItem> before = m_t.page();
    QVariant pushed;
    QVERIFY(QMetaObject::invokeMethod(nav, "push", Q_RETURN_ARG(QVariant, pushed),
                                      Q_ARG(QVariant, QVariant(QUrl(kPages + QStringLiteral("MagGloveDebugPage.qml")))),
                                      Q_ARG(QVariant, QVariant())));
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), kWaitMs);
    QVERIFY(QMetaObject::invokeMethod(nav, "push", Q_RETURN_ARG(QVariant, pushed),
                                      Q_ARG(QVariant, QVariant(QUrl(kPages + QStringLiteral("Hc32BatchParamPage.qml")))),
                                      Q_ARG(QVariant, QVariant())));
    m_t.waitForPage(QStringLiteral("batchParamPage"));
    QVERIFY(m_t.page() != before.data());
    // It shows the port the service holds.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(m_t.item(QStringLiteral("batchPortBox"))->property("editText").toString()),
                              kPicked, kWaitMs);
    // Several of the harness's connect and import delays later: still the one
    // connection and the one import, and glove B heard nothing more.
    QTest::qWait(4 * qMax(200, qMax(configs.batchConnect.startDelayMs, configs.batchConnect.importDelayMs)) + 1000);
    QCOMPARE(imports, 1);
    QVERIFY(!service->connected());
    QVERIFY2(m_picked->record().receivedBytes().isEmpty(), m_picked->record().receivedBytes().toHex(' ').constData());
    m_t.endWindow();
}

void TestPagesMadeAnew::theStressHarnessActsOnItsOwnPortName_data()
{
    QTest::addColumn<bool>("nameListed");
    QTest::newRow("its name absent, a longer one listed") << false;
    QTest::newRow("its name listed beside a longer one") << true;
}

// The stress harness's port is its own name: the entry of exactly that name
// or the name typed, never a longer name that contains it; each run starts
// with it, and a glove that is not there is recorded against it.
void TestPagesMadeAnew::theStressHarnessActsOnItsOwnPortName()
{
    QFETCH(bool, nameListed);
    const QString name = kStressName;
    const QString longer = kStressLonger;
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);
    const auto unsetKey = qScopeGuard([] { qunsetenv("VELMARIX_FIRMWARE_KEY"); });
    const QString package = m_t.filePath(QStringLiteral("stress.firmware"));
    if (!QFile::exists(package)) {
        const auto made = TestSupport::runProcess(
            TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
            {QStringLiteral("--key"), QString::fromLatin1(kKeyHex), QStringLiteral("--demo-image"),
             QString::number(8 * 1024), package},
            30000);
        QVERIFY2(made.finished && made.exitCode == 0, made.standardError.constData());
    }
    GloveSimThread *longerGlove = m_stressLonger;
    GloveSimThread *namedGlove = m_stressNamed;
    longerGlove->call([](GloveSimulator &sim) { sim.replug(); });
    namedGlove->call([nameListed](GloveSimulator &sim) { nameListed ? sim.replug() : sim.unplug(); });
    longerGlove->clearRecord();
    namedGlove->clearRecord();

    const QString output = m_t.filePath(QStringLiteral("stress-%1").arg(nameListed ? "listed" : "absent"));
    HarnessConfigs configs;
    configs.stress.enabled = true;
    configs.stress.portName = name;
    configs.stress.baudRateText = QStringLiteral("921600");
    configs.stress.firmwarePath = package;
    configs.stress.outputDir = output;
    configs.stress.maxIterations = 1;
    configs.stress.snapshotIntervalMs = 200;
    configs.stress.iterationTimeoutMs = 60000;
    QVERIFY(m_t.start(configs));
    QSignalSpy quit(&m_t.session().road().engine(), &QQmlEngine::exit);
    auto *service = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    QVERIFY(service);
    m_t.waitForPage(QStringLiteral("serialUpgradePage"));
    // The box shows the harness's name: its entry, or typed.
    QQuickItem *box = m_t.item(QStringLiteral("upgradePortBox"));
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(box->property("editText").toString()), name, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);

    QFile final(QDir(output).filePath(QStringLiteral("iteration-000001.final.txt")));
    QVERIFY(final.open(QIODevice::ReadOnly));
    const QString record = QString::fromUtf8(final.readAll());
    QVERIFY2(record.contains(QStringLiteral("port=%1\n").arg(name)), qPrintable(record));
    QVERIFY2(record.contains(QStringLiteral("目标串口：%1，").arg(name)), qPrintable(record));
    // The longer name is never touched.
    QVERIFY(longerGlove->record().receivedBytes().isEmpty());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(longer).isEmpty());
    if (nameListed) {
        QVERIFY2(record.contains(QStringLiteral("status=串口升级完成\n")), qPrintable(record));
        QVERIFY(!namedGlove->record().receivedBytes().isEmpty());
    } else {
        // Recorded against its own name, as failed.
        QVERIFY2(!record.contains(QStringLiteral("status=串口升级完成\n")), qPrintable(record));
    }
    m_t.endWindow();
}

VMX_WINDOW_TEST_MAIN(TestPagesMadeAnew)

#include "test_pages_made_anew.moc"
