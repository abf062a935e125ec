// The port box of every page that acts on a serial port, in the real main
// window over the simulator's port folder with two gloves, A (listed first)
// and B, as a person would use it: B picked, then
//   (a) another glove plugged in and the page's "刷新": B stays chosen;
//   (b) the list refreshed from outside the page (another page refreshing
//       the shared list, the service listing its ports anew): B stays chosen;
//   (c) B pulled out and "刷新": the box shows no port, the page's action
//       is refused with the page's own words, and neither glove hears a byte;
//   (d) B back and "刷新": the box shows B again, and the first action
//       reaches B; A never hears a byte nor is it taken by the page.
// The gloves plugged in are listed before B, so a box that fell back to its
// first entry would show another glove. The batch page, while its service
// holds a port, shows that one.

#include "board/Hc32BatchParamService.h"
#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
// A listed first, B picked; the two plugged in during a row are listed
// between them.
const QString kFirst = QStringLiteral("COM10");
const QString kPicked = QStringLiteral("COM74");
const QString kPluggedByHand = QStringLiteral("COM11");
const QString kPluggedMeanwhile = QStringLiteral("COM12");

// One page with a port box, and what its actions are.
struct PortPage
{
    QString url;
    QString pageName;
    QString box;
    QString refresh;
    // The published object whose port list the box shows (refreshPorts).
    QString listOwner;
    // The owner key under which the page's service takes a port.
    QString ownerKey;
    // The page's main action, clicked while the chosen port is not listed,
    // and the page's text that refuses it (a QML expression and its value).
    QString action;
    QString refusalExpression;
    QString refusal;
    // The action that reaches the glove (clicked once B is back); connected:
    // whether it left a connection open (a QML expression; empty: none),
    // which the same button closes; busy: while the page's service works.
    QString reach;
    QString connectedExpression;
    QString busyExpression;
    // Set up before B is picked (QML in the page's context).
    QString prepare;
};

QString portNameOf(const QString &entry)
{
    return listEntryName(entry);
}

} // namespace

Q_DECLARE_METATYPE(PortPage)

class TestPortSelectionPages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void theChosenPortIsTheOneActedOn_data();
    void theChosenPortIsTheOneActedOn();
    void aTypedNameStaysTyped();
    void batchPageShowsThePortItHolds();

private:
    bool truth(const QString &expression) const
    {
        return !expression.isEmpty() && m_t.evaluate(expression).toBool();
    }
    // Waits until the page's service is idle.
    void waitUntilIdle(const PortPage &page);
    // Both gloves' records emptied.
    void forgetWhatGlovesHeard();

    PageTest m_t;
    GloveSimThread *m_first = nullptr;
    GloveSimThread *m_picked = nullptr;
    GloveSimThread *m_pluggedByHand = nullptr;
    GloveSimThread *m_pluggedMeanwhile = nullptr;
};

void TestPortSelectionPages::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_picked = m_t.addGlove(kPicked)));
    QVERIFY((m_first = m_t.addGlove(kFirst)));
    QVERIFY((m_pluggedByHand = m_t.addGlove(kPluggedByHand)));
    QVERIFY((m_pluggedMeanwhile = m_t.addGlove(kPluggedMeanwhile)));
    QVERIFY(m_t.start());
}

void TestPortSelectionPages::cleanupTestCase()
{
    m_t.end();
}

void TestPortSelectionPages::init()
{
    // Each row starts with A and B plugged in and nothing else.
    m_picked->call([](GloveSimulator &sim) { sim.replug(); });
    m_pluggedByHand->call([](GloveSimulator &sim) { sim.unplug(); });
    m_pluggedMeanwhile->call([](GloveSimulator &sim) { sim.unplug(); });
}

void TestPortSelectionPages::waitUntilIdle(const PortPage &page)
{
    if (!page.busyExpression.isEmpty())
        QTRY_VERIFY2_WITH_TIMEOUT(!truth(page.busyExpression), qPrintable(page.busyExpression), kWaitMs);
}

void TestPortSelectionPages::forgetWhatGlovesHeard()
{
    m_first->clearRecord();
    m_picked->clearRecord();
}

void TestPortSelectionPages::theChosenPortIsTheOneActedOn_data()
{
    QTest::addColumn<PortPage>("page");
    const QString pages = QStringLiteral("qrc:/qml/qml/page/");
    const auto add = [&](const char *tag, const QString &file, const QString &pageName, PortPage page) {
        page.url = pages + file;
        page.pageName = pageName;
        QTest::newRow(tag) << page;
    };
    add("main-board upgrade", "SerialUpgradePage.qml", "serialUpgradePage",
        {{}, {}, "upgradePortBox", "upgradeRefreshButton", "AppShell", "AppShell.SerialPage",
         "upgradeStartButton", "SerialUpgrade.statusText", "请先选择串口",
         "upgradeConnectButton", "AppShell.serialConnected", "SerialUpgrade.running", {}});
    add("fingertip upgrade", "FingerUpgradePage.qml", "fingerUpgradePage",
        {{}, {}, "fingerPortBox", "fingerRefreshButton", "AppShell", "FingerUpgradePage",
         "fingerSingleButton", "FingerUpgrade.statusText", "请先选择串口",
         "fingerConnectButton", "FingerUpgrade.serialConnected", "FingerUpgrade.running", {}});
    add("wireless-chip upgrade", "BluetoothChipUpgradePage.qml", "bluetoothChipUpgradePage",
        {{}, {}, "bcPortBox", "bcRefreshButton", "AppShell", "BluetoothChipUpgradePage",
         "bcStartButton", "BluetoothChipUpgrade.statusText", "Please select or enter a serial port",
         "bcConnectButton", "BluetoothChipUpgrade.serialConnected", "BluetoothChipUpgrade.running", {}});
    add("wireless-chip receiver", "BluetoothChipUpgradePage.qml", "bluetoothChipUpgradePage",
        {{}, {}, "bcReceiverPortBox", "bcRefreshButton", "AppShell", "BluetoothChipUpgradeReceiver",
         "bcReadRoleButton", "BluetoothChipUpgrade.serialStatusText", "请选择接收器直连串口",
         "bcReadRoleButton", {}, "BluetoothChipUpgrade.running", "BluetoothChipUpgrade.deviceRole = 'D'"});
    add("inertial-glove upgrade", "InertialGloveUpgradePage.qml", "inertialGloveUpgradePage",
        {{}, {}, "igPortBox", "igRefreshButton", "AppShell", "InertialGloveUpgradePage",
         "igStartButton", "InertialGloveUpgrade.statusText", "Please select or enter a serial port",
         "igConnectButton", "InertialGloveUpgrade.serialConnected", "InertialGloveUpgrade.running", {}});
    add("serial console", "SerialConsolePage.qml", "串口监视",
        {{}, {}, "serialPortBox", "serialRefreshButton", "AppShell", "AppShell.SerialPage",
         "serialOpenButton", "AppShell.serialStatusText", "Select or enter a serial port name first",
         "serialOpenButton", "AppShell.serialConnected", {}, {}});
    add("device information", "DeviceInfoPage.qml", "deviceInfoPage",
        {{}, {}, "deviceInfoPortBox", "deviceInfoRefreshButton", "DeviceInfoQuery", "DeviceInfoPage",
         "deviceInfoQueryButton", "DeviceInfoQuery.statusText", "请选择串口",
         "deviceInfoQueryButton", {}, "DeviceInfoQuery.running", {}});
    add("parameters", "Hc32ParamPage.qml", "参数管理",
        {{}, {}, "paramPortBox", "paramRefreshButton", "Hc32Param", "Hc32ParamPage",
         "paramConnectButton", "Hc32Param.statusText", "Select serial port",
         "paramConnectButton", "Hc32Param.connected", "Hc32Param.running", {}});
    add("batch import", "Hc32BatchParamPage.qml", "batchParamPage",
        {{}, {}, "batchPortBox", "batchRefreshButton", "Hc32BatchParam", "Hc32BatchParamPage",
         "batchConnectButton", "Hc32BatchParam.statusText", "串口无效",
         "batchConnectButton", "Hc32BatchParam.connected", "Hc32BatchParam.running", {}});
    add("local calibration export", "Hc32LocalCalibExportPage.qml", "localCalibExportPage",
        {{}, {}, "exportPortBox", "exportRefreshButton", "Hc32LocalCalibExport", "Hc32LocalCalibExportPage",
         "exportConnectButton", "Hc32LocalCalibExport.statusText", "请选择有效串口",
         "exportConnectButton", "Hc32LocalCalibExport.connected", "Hc32LocalCalibExport.running", {}});
    add("magnetic glove", "MagGloveDebugPage.qml", "magGloveDebugPage",
        {{}, {}, "magPortBox", "magRefreshButton", "MagGloveDebug", "MagGloveDebugPage",
         "magConnectButton", "MagGloveDebug.left.statusText", "请先选择串口",
         "magConnectButton", "MagGloveDebug.left.connected", {}, {}});
    add("touch sensors", "TouchSensorDataPage.qml", "touchSensorDataPage",
        {{}, {}, "touchPortBox", "touchRefreshButton", "TouchSensorDebug", "TouchSensorDataPage",
         "touchConnectButton", "TouchSensorDebug.statusText", "请先选择串口",
         "touchConnectButton", "TouchSensorDebug.connected", {}, {}});
    add("glove status", "GloveStatusPage.qml", "gloveStatusPage",
        {{}, {}, "glovePortBox", "gloveRefreshButton", "GloveAdcWire", "GloveStatusPage",
         "gloveConnectButton", "GloveAdcWire.statusText", "请先选择串口",
         "gloveConnectButton", "GloveAdcWire.connected", "GloveAdcWire.busy", {}});
    add("six-face calibration", "SixFaceCalibPage.qml", "sixFaceCalibPage",
        {{}, {}, "sixFacePortBox", "sixFaceRefreshButton", "SixFaceCalib", "six_face_calib",
         "sixFaceConnectButton", "SixFaceCalib.statusText", "打开失败：no port given",
         "sixFaceConnectButton", "SixFaceCalib.connected", "SixFaceCalib.busy", {}});
    add("hardware test", "Q9HardwareTestPage.qml", "q9HardwareTestPage",
        {{}, {}, "q9PortBox", "q9RefreshButton", "Q9HardwareTest", "Q9HardwareTest",
         "q9ConnectButton", "Q9HardwareTest.statusText", "打开串口失败",
         "q9ConnectButton", "Q9HardwareTest.connected", "Q9HardwareTest.running", {}});
}

void TestPortSelectionPages::theChosenPortIsTheOneActedOn()
{
    QFETCH(PortPage, page);
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    QObject *listOwner = m_t.publishedObject(page.listOwner);
    QVERIFY(listOwner);

    m_t.openUrl(page.url, page.pageName);
    QVERIFY(m_t.page());
    if (!page.prepare.isEmpty())
        m_t.evaluate(page.prepare);
    m_t.click(page.refresh);
    QQuickItem *box = m_t.item(page.box);
    QVERIFY(box);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(page.box) && listedPorts(box).contains(kPicked), kWaitMs);
    m_t.pickEntry(page.box, kPicked);
    // What the box shows is what the page's actions use.
    const auto showsPicked = [&] {
        return portNameOf(shownText(box)) == kPicked && box->property("currentIndex").toInt() >= 0
               && portNameOf(box->property("currentText").toString()) == kPicked;
    };
    QVERIFY(showsPicked());
    const auto state = [&] {
        return QStringLiteral("listed %1; shown \"%2\", index %3, port text \"%4\"")
            .arg(listedPorts(box).join(QLatin1Char(',')), shownText(box),
                 QString::number(box->property("currentIndex").toInt()), box->property("portText").toString());
    };

    // (a) Another glove plugged in, listed before B; the page's refresh.
    m_pluggedByHand->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click(page.refresh);
    QTRY_VERIFY2_WITH_TIMEOUT(listedPorts(box).contains(kPluggedByHand), qPrintable(state()), kWaitMs);
    QVERIFY2(listedPorts(box).indexOf(kPluggedByHand) < listedPorts(box).indexOf(kPicked), qPrintable(state()));
    QTest::qWait(300); // anything the page does after its list changed
    QVERIFY2(showsPicked(), qPrintable(state()));

    // (b) Another one, and the list refreshed from outside the page.
    m_pluggedMeanwhile->call([](GloveSimulator &sim) { sim.replug(); });
    QVERIFY(QMetaObject::invokeMethod(listOwner, "refreshPorts"));
    QTRY_VERIFY2_WITH_TIMEOUT(listedPorts(box).contains(kPluggedMeanwhile), qPrintable(state()), kWaitMs);
    QTest::qWait(300);
    QVERIFY2(showsPicked(), qPrintable(state()));

    // (c) B pulled out and the page's refresh: no port shown, the action
    // refused, and neither glove hears anything.
    m_picked->call([](GloveSimulator &sim) { sim.unplug(); });
    m_t.click(page.refresh);
    QTRY_VERIFY2_WITH_TIMEOUT(!listedPorts(box).contains(kPicked), qPrintable(state()), kWaitMs);
    QTest::qWait(300);
    QVERIFY2(box->property("currentIndex").toInt() == -1 && shownText(box).isEmpty()
                 && box->property("portText").toString().isEmpty(),
             qPrintable(state()));
    forgetWhatGlovesHeard();
    m_t.click(page.action);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.evaluate(page.refusalExpression).toString(), page.refusal, kWaitMs);
    QTest::qWait(500); // an action under way would have reached a port by now
    waitUntilIdle(page);
    QVERIFY(m_first->record().receivedBytes().isEmpty());
    QVERIFY(ports->leaseOwner(kFirst) != page.ownerKey);
    QVERIFY(!truth(page.connectedExpression));
    QVERIFY2(box->property("currentIndex").toInt() == -1 && shownText(box).isEmpty(), qPrintable(state()));

    // (d) B back and the page's refresh: shown again, and the first action
    // reaches it.
    m_picked->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click(page.refresh);
    QTRY_VERIFY2_WITH_TIMEOUT(showsPicked(), qPrintable(state()), kWaitMs);
    forgetWhatGlovesHeard();
    m_t.click(page.reach);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_picked->record().receivedBytes().isEmpty()
                                  || ports->leaseOwner(kPicked) == page.ownerKey,
                              qPrintable(m_t.evaluate(page.refusalExpression).toString()), kWaitMs);
    waitUntilIdle(page);
    if (!page.connectedExpression.isEmpty()) {
        QTRY_VERIFY2_WITH_TIMEOUT(truth(page.connectedExpression),
                                  qPrintable(m_t.evaluate(page.refusalExpression).toString()), kWaitMs);
        QCOMPARE(ports->leaseOwner(kPicked), page.ownerKey);
        m_t.click(page.reach); // closes it again
        QTRY_VERIFY_WITH_TIMEOUT(!truth(page.connectedExpression), kWaitMs);
        waitUntilIdle(page);
    }
    QVERIFY(m_first->record().receivedBytes().isEmpty());
    QVERIFY(ports->leaseOwner(kFirst) != page.ownerKey);
    QVERIFY2(showsPicked(), qPrintable(state()));
    m_t.expectNoProblems();
}

// A name typed into an editable box that no port of the list has stays as
// typed whatever the list does, and is the one the page opens.
void TestPortSelectionPages::aTypedNameStaysTyped()
{
    const QString typed = QStringLiteral("COM99");
    m_t.openUrl(QStringLiteral("qrc:/qml/qml/page/SerialConsolePage.qml"), QStringLiteral("串口监视"));
    QVERIFY(m_t.page());
    QQuickItem *box = m_t.item(QStringLiteral("serialPortBox"));
    QVERIFY(box);
    // Typed into the box's field, as a person types.
    auto *field = box->property("contentItem").value<QQuickItem *>();
    QVERIFY(field);
    field->forceActiveFocus();
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(m_t.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_t.window(), Qt::Key_Delete);
    typeText(m_t.window(), typed);
    QTRY_COMPARE_WITH_TIMEOUT(box->property("editText").toString(), typed, kWaitMs);
    m_pluggedByHand->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click(QStringLiteral("serialRefreshButton"));
    QTRY_VERIFY_WITH_TIMEOUT(listedPorts(box).contains(kPluggedByHand), kWaitMs);
    QTest::qWait(300);
    QCOMPARE(box->property("editText").toString(), typed);
    QCOMPARE(box->property("portText").toString(), typed);
    // Opening it tries the name typed (there is no such port), no other.
    forgetWhatGlovesHeard();
    m_t.click(QStringLiteral("serialOpenButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.evaluate(QStringLiteral("AppShell.serialStatusText")).toString()
                                 != QStringLiteral("Serial port list refreshed"),
                             kWaitMs);
    QTest::qWait(500);
    QVERIFY(!m_t.evaluate(QStringLiteral("AppShell.serialConnected")).toBool());
    QVERIFY(m_first->record().receivedBytes().isEmpty());
    QVERIFY(m_picked->record().receivedBytes().isEmpty());
    QCOMPARE(box->property("editText").toString(), typed);
}

// The batch page, opened while its service already holds a port (as when the
// page is opened again), shows that port, not the first of its list.
void TestPortSelectionPages::batchPageShowsThePortItHolds()
{
    // A fresh window whose batch service connects before its page opens.
    m_t.endWindow();
    QVERIFY(m_t.start());
    auto *service = m_t.published<Hc32BatchParamService>(QStringLiteral("Hc32BatchParam"));
    QVERIFY(service);
    QVERIFY(service->connectDevice(kPicked, QStringLiteral("921600")));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && !service->running(), kWaitMs);
    QCOMPARE(service->portName(), kPicked);
    m_t.openUrl(QStringLiteral("qrc:/qml/qml/page/Hc32BatchParamPage.qml"), QStringLiteral("batchParamPage"));
    QVERIFY(m_t.page());
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchConnectionChip"), QStringLiteral("已连接"), kWaitMs);
    QCOMPARE(portNameOf(m_t.item(QStringLiteral("batchPortBox"))->property("editText").toString()), kPicked);
    QVERIFY(!m_t.enabled("batchPortBox"));
    m_t.click("batchConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestPortSelectionPages)

#include "test_port_selection_pages.moc"
