// Every page that acts on a CAN channel, made anew while its service holds
// its bus, in the real main window against the CAN stand-in. The navigation
// makes a page anew the way a person's menu does (the serial console opened,
// which destroys the page above it, then this page again) while its service
// stays connected. For each page, one row:
//   - a person sets the channel and the bus settings (bit rate, classic CAN
//     or CAN FD with its rates, identifiers, frame format, Node_ID) away from
//     the page's defaults, and connects (listens, opens);
//   - the page is made anew: it shows what the service holds (and the
//     connection uses), never its own defaults, and the connection's status
//     stays (the new page's scan of the channels does not replace it);
//   - the next action from the new page ("开始升级", a connect and a read, a
//     frame sent with the identifier, bytes and format set before) reaches
//     the node at those settings: the node's record shows
//     it, and a node on the same bus at the page's defaults (which a page
//     falling back to them would reach) and the other adapter hear nothing.
// Each row's adapters: USB1 on bus can0 with nothing on it, USB2 on can1 with
// the node and the node at the defaults.
//
// The GD page's Node_ID fetch over UDS, made anew while the fetch connects
// or reads (the node's answer held by its per-request rules, or a call of
// the adapter held): the new page shows the fetch and keeps its boxes
// locked, the fetch runs to its end (the GD service's Node_ID, so the
// page's RX id, written; or given up with the UDS status) and closes the
// connection it made, and only that one.

#include "diag/CanUdsService.h"
#include "diag/CanUdsWorker.h"
#include "app/GdNodeIdFetch.h"
#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "tests/diag/UdsBench.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/CanBootBench.h"
#include "tests/upgrade/PcanUpgradeBench.h"
#include "upgrade/can/GdCanUpgradeService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QPointer>
#include <QQuickItem>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 8000;
constexpr int kRunMs = 180000;
constexpr int kUdsMs = 60000; // a classic UDS connect that has to probe takes long
// USB1 is kUsb1 (0x51) of the UDS bench.
constexpr quint16 kUsb2 = 0x52;
const QString kPagePrefix = QStringLiteral("qrc:/qml/qml/page/");
const QString kOtherPage = QStringLiteral("SerialConsolePage.qml");
const QString kOtherPageName = QStringLiteral("串口监视");

// What a person does to one control of the page.
struct Control
{
    enum Kind { Pick, Type, Check };
    Kind kind = Pick;
    QString item;
    QString value; // the entry picked, the text typed, "true"/"false"
};

// What the next action from the page made anew is, and what shows it reached the node.
enum class NextAction {
    Upgrade,     // "开始升级" to its end: the node programmed
    UdsConnect,  // disconnect, connect again, read a parameter: the node answered
    CanSend,     // the CAN/CANFD console: close, open again, send a frame: the node heard it
    PcanSend,    // the PCAN console: the same
};

struct MadeAnewRow
{
    QString page;       // file under qml/page
    QString pageName;   // object name or title
    QString service;    // published name
    QString connectedProperty;
    QString connectButton;
    QString nodeLine;    // on can1, at the settings chosen
    QString decoyLine;   // on can1, at the page's defaults
    QString decoyHeard;  // the decoy's record key that says what it heard ("units", "received")
    QString decoyQuiet;  // what it reads while nothing reached it
    QString firmware;    // "broadcast", "point", "gd" or empty
    QString firmwareBox;
    QList<Control> controls;
    // What the page made anew shows besides the controls' own values: item, its text.
    QList<QPair<QString, QString>> shownTexts;
    // While connected: a text of the page (item, fragment) that shows the
    // node was reached.
    QPair<QString, QString> connectedSign;
    NextAction next = NextAction::Upgrade;
    QString startButton;
    QString doneText;      // the status item's text at the end of the action
    QString statusItem;
    int sentType = -1;     // a console: the message type of the frame it sent
};

// One Node_ID fetch from the GD page. The node on can1 (Node_ID 5) answers at
// the page's settings; a node at the page's defaults (500K, Node_ID 7) is
// reached only by a fetch that fell back to them.
struct FetchRow
{
    enum Setup {
        Plain,            // the fetch started from the page
        UdsPageBusy,      // the UDS page's connection busy with a read: the connect is refused
        ReadPostedBefore, // a read of the UDS page's node posted just before the fetch's connect
        ClosedAfterConnect, // the UDS page's close posted just after the fetch's connect
        ConnectedAfterConnect, // the UDS page's connect (on USB1) posted just after the fetch's
    };
    Setup setup = Plain;
    bool fd = false;       // the page's mode: classic CAN at 1M, or CAN FD at 1M / 2M
    QString simLine;       // a stand-in line set before the fetch (a call of the adapter held)
    QString rule;          // the node's rule for the fetch's read of parameter 45
    QString nodeCommand;   // another command to the node
    QString param45 = QStringLiteral("5");
    QString remadeAt;      // the fetch's step when the page is made anew ("" for no fetch running)
    QString endText;       // what the fetch's text starts with at its end
    QString nodeIdAfter;   // the GD service's Node_ID then
    QString rxIdAfter;     // the page's RX id then
    int reads = 1;         // reads of parameter 45 the node heard from the fetch
    int lateMs = -1;       // the rule holds the read's answer this long
    bool lost = false;     // the rule loses the read's answer
};

} // namespace

Q_DECLARE_METATYPE(MadeAnewRow)
Q_DECLARE_METATYPE(FetchRow)

class TestCanPagesMadeAnew : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void madeAnewShowsAndActsOnWhatTheServiceHolds_data();
    void madeAnewShowsAndActsOnWhatTheServiceHolds();
    void nodeIdFetchOutlivesThePage_data();
    void nodeIdFetchOutlivesThePage();

private:
    // The page opened again by the menu: the serial console, then the page.
    void remake(const QString &page, const QString &pageName);
    QString firmwareFor(const QString &kind, QString *check);
    void apply(const Control &control);
    // The control's value as the page shows it.
    QString shown(const Control &control) const;
    bool connected(const MadeAnewRow &row) const
    {
        return m_t.publishedObject(row.service)->property(qPrintable(row.connectedProperty)).toBool();
    }
    void runNextAction(const MadeAnewRow &row, int node, const QString &firmwareCheck);

    // The bench names the stand-in and the firmware key before the window starts.
    std::unique_ptr<PcanUpgradeBench> m_bench = std::make_unique<PcanUpgradeBench>();
    PageTest m_t;
};

void TestCanPagesMadeAnew::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    QVERIFY(m_t.start());
}

void TestCanPagesMadeAnew::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestCanPagesMadeAnew::cleanup()
{
    // What a row left open or going (after a failure) does not reach the next.
    for (const char *service : {"PcanUpgrade", "PcanPointUpgrade", "GdCanUpgrade"}) {
        QObject *object = m_t.publishedObject(QLatin1String(service));
        QMetaObject::invokeMethod(object, "stopUpgrade");
        QTRY_VERIFY_WITH_TIMEOUT(!object->property("running").toBool(), kRunMs);
        QMetaObject::invokeMethod(object, "disconnectDevice");
    }
    QObject *uds = m_t.publishedObject(QStringLiteral("CanUds"));
    QTRY_VERIFY_WITH_TIMEOUT(!uds->property("busy").toBool(), kUdsMs);
    QMetaObject::invokeMethod(uds, "disconnectDevice");
    QTRY_VERIFY_WITH_TIMEOUT(!uds->property("connected").toBool(), kWaitMs);
    QMetaObject::invokeMethod(m_t.publishedObject(QStringLiteral("CanDebug")), "disconnectBus");
    m_t.published<AppShell>(QStringLiteral("AppShell"))->closePcan();
}

void TestCanPagesMadeAnew::madeAnewShowsAndActsOnWhatTheServiceHolds_data()
{
    QTest::addColumn<MadeAnewRow>("row");
    const auto pick = [](const char *item, const QString &value) { return Control{Control::Pick, QLatin1String(item), value}; };
    const auto type = [](const char *item, const QString &value) { return Control{Control::Type, QLatin1String(item), value}; };
    const auto check = [](const char *item, bool on) {
        return Control{Control::Check, QLatin1String(item), on ? QStringLiteral("true") : QStringLiteral("false")};
    };

    // Broadcast: 1M, the node listening on 0x66 and answering in extended
    // frames on 0x123 (no fixed reply identifier), which only a receive
    // filter for 0x123 in extended frames lets through. The page's defaults
    // (500K, 0x64, standard frames) reach the node beside it.
    MadeAnewRow broadcast;
    broadcast.page = QStringLiteral("PcanUpgradePage.qml");
    broadcast.pageName = QStringLiteral("pcanUpgradePage");
    broadcast.service = QStringLiteral("PcanUpgrade");
    broadcast.connectedProperty = QStringLiteral("connected");
    broadcast.connectButton = QStringLiteral("pcanUpgradeConnectButton");
    broadcast.nodeLine = QStringLiteral("broadcast-boot bus=can1 bitrate=1M listen=0x66 reply=0x123 reply_ext=1");
    broadcast.decoyLine = QStringLiteral("broadcast-boot bus=can1 bitrate=500K");
    broadcast.decoyHeard = QStringLiteral("units");
    broadcast.firmware = QStringLiteral("broadcast");
    broadcast.firmwareBox = QStringLiteral("pcanUpgradeFirmwareBox");
    broadcast.controls = {pick("pcanUpgradeChannelBox", QStringLiteral("USB2")),
                          pick("pcanUpgradeBaudBox", QStringLiteral("1M")),
                          type("pcanUpgradeTxIdBox", QStringLiteral("0x66")),
                          type("pcanUpgradeRxIdBox", QStringLiteral("0x123")),
                          check("pcanUpgradeExtendedBox", true)};
    broadcast.next = NextAction::Upgrade;
    broadcast.startButton = QStringLiteral("pcanUpgradeStartButton");
    broadcast.statusItem = QStringLiteral("pcanUpgradeStatusText");
    broadcast.doneText = QStringLiteral("PCAN 升级完成");
    QTest::newRow("broadcast upgrade") << broadcast;

    // Point-to-point: 1M, node 0x66 (its version read while listening).
    MadeAnewRow point;
    point.page = QStringLiteral("PcanPointUpgradePage.qml");
    point.pageName = QStringLiteral("pcanPointUpgradePage");
    point.service = QStringLiteral("PcanPointUpgrade");
    point.connectedProperty = QStringLiteral("connected");
    point.connectButton = QStringLiteral("pcanPointUpgradeConnectButton");
    point.nodeLine = QStringLiteral("point-boot bus=can1 bitrate=1M id=0x66 version=251602");
    point.decoyLine = QStringLiteral("point-boot bus=can1 bitrate=500K id=0x65 version=251400");
    point.decoyHeard = QStringLiteral("units");
    point.firmware = QStringLiteral("point");
    point.firmwareBox = QStringLiteral("pcanPointUpgradeFirmwareBox");
    point.controls = {pick("pcanPointUpgradeChannelBox", QStringLiteral("USB2")),
                      pick("pcanPointUpgradeBaudBox", QStringLiteral("1M")),
                      type("pcanPointUpgradeTxIdBox", QStringLiteral("0x66"))};
    point.shownTexts = {{QStringLiteral("pcanPointUpgradeRxIdBox"), QStringLiteral("0x66")}};
    point.connectedSign = {QStringLiteral("pcanPointUpgradeVersionText"), QStringLiteral("版本号：251602")};
    point.next = NextAction::Upgrade;
    point.startButton = QStringLiteral("pcanPointUpgradeStartButton");
    point.statusItem = QStringLiteral("pcanPointUpgradeStatusText");
    point.doneText = QStringLiteral("PCAN 点对点升级完成");
    QTest::newRow("point-to-point upgrade") << point;

    // GD series, classic CAN at 1M, Node_ID 5: the node answers on 0x69. The
    // page's defaults (500K, no Node_ID, 0xC8) reach the node beside it.
    MadeAnewRow gd;
    gd.page = QStringLiteral("GdCanUpgradePage.qml");
    gd.pageName = QStringLiteral("gdCanUpgradePage");
    gd.service = QStringLiteral("GdCanUpgrade");
    gd.connectedProperty = QStringLiteral("connected");
    gd.connectButton = QStringLiteral("gdCanUpgradeConnectButton");
    gd.nodeLine = QStringLiteral("gd-boot bus=can1 bitrate=1M start=boot node_id=5 announce_ms=200");
    gd.decoyLine = QStringLiteral("gd-boot bus=can1 bitrate=500K start=boot announce_ms=200");
    gd.decoyHeard = QStringLiteral("units");
    gd.firmware = QStringLiteral("gd");
    gd.firmwareBox = QStringLiteral("gdCanUpgradeFirmwareBox");
    gd.controls = {pick("gdCanUpgradeChannelBox", QStringLiteral("USB2")),
                   pick("gdCanUpgradeModeBox", QStringLiteral("标准 CAN")),
                   pick("gdCanUpgradeBaudBox", QStringLiteral("1M")),
                   type("gdCanUpgradeNodeIdBox", QStringLiteral("5"))};
    gd.shownTexts = {{QStringLiteral("gdCanUpgradeRxIdText"), QStringLiteral("0x69")},
                     {QStringLiteral("gdCanUpgradeTxIdText"), QStringLiteral("0x64")}};
    gd.connectedSign = {QStringLiteral("gdCanUpgradeStatusText"), QStringLiteral("已监听到 GD32_UPLOADER 广播")};
    gd.next = NextAction::Upgrade;
    gd.startButton = QStringLiteral("gdCanUpgradeStartButton");
    gd.statusItem = QStringLiteral("gdCanUpgradeStatusText");
    gd.doneText = QStringLiteral("GD系列CAN 升级完成");
    QTest::newRow("GD series, classic CAN") << gd;

    // The same page in CAN FD at 1M / 2M, Node_ID 5; the defaults are 500K / 5M.
    MadeAnewRow gdFd = gd;
    gdFd.nodeLine = QStringLiteral("gd-boot bus=can1 bitrate=1M data=2M start=boot node_id=5 announce_ms=200");
    gdFd.decoyLine = QStringLiteral("gd-boot bus=can1 bitrate=500K data=5M start=boot announce_ms=200");
    gdFd.controls = {pick("gdCanUpgradeChannelBox", QStringLiteral("USB2")),
                     pick("gdCanUpgradeModeBox", QStringLiteral("CANFD")),
                     pick("gdCanUpgradeNominalBox", QStringLiteral("1M")),
                     pick("gdCanUpgradeDataBox", QStringLiteral("2M")),
                     type("gdCanUpgradeNodeIdBox", QStringLiteral("5"))};
    QTest::newRow("GD series, CAN FD") << gdFd;

    // UDS, classic CAN at 1M, request 0x7A0, response 0x7A8. A connect first
    // tries the settings it is given; the defaults (500K, 0x76B, 0x712) find
    // the node beside it.
    MadeAnewRow uds;
    uds.page = QStringLiteral("CanInterfaceQueryPage.qml");
    uds.pageName = QStringLiteral("canInterfaceQueryPage");
    uds.service = QStringLiteral("CanUds");
    uds.connectedProperty = QStringLiteral("connected");
    uds.connectButton = QStringLiteral("udsConnectButton");
    uds.nodeLine = QStringLiteral("uds bus=can1 bitrate=1M request=0x7A0 response=0x7A8");
    uds.decoyLine = QStringLiteral("uds bus=can1 bitrate=500K");
    uds.decoyHeard = QStringLiteral("received");
    uds.controls = {pick("udsChannelBox", QStringLiteral("USB2")), pick("udsModeBox", QStringLiteral("标准 CAN")),
                    pick("udsClassicRateBox", QStringLiteral("1M")), type("udsTxBox", QStringLiteral("0x7A0")),
                    type("udsRxBox", QStringLiteral("0x7A8"))};
    uds.connectedSign = {QStringLiteral("udsStatusText"), QStringLiteral("CAN UDS 已连接：标准 CAN @ 1M TX=0x7A0 RX=0x7A8")};
    uds.next = NextAction::UdsConnect;
    uds.statusItem = QStringLiteral("udsStatusText");
    uds.doneText = QStringLiteral("状态：已读取参数[42] ");
    QTest::newRow("UDS, classic CAN") << uds;

    // UDS in CAN FD at 1M / 2M (the defaults: 500K / 5M).
    MadeAnewRow udsFd = uds;
    udsFd.nodeLine = QStringLiteral("uds bus=can1 bitrate=1M data=2M request=0x7A0 response=0x7A8");
    udsFd.decoyLine = QStringLiteral("uds bus=can1 bitrate=500K data=5M");
    udsFd.controls = {pick("udsChannelBox", QStringLiteral("USB2")), pick("udsModeBox", QStringLiteral("CAN FD")),
                      pick("udsNominalRateBox", QStringLiteral("1M")), pick("udsDataRateBox", QStringLiteral("2M")),
                      type("udsTxBox", QStringLiteral("0x7A0")), type("udsRxBox", QStringLiteral("0x7A8"))};
    udsFd.connectedSign = {QStringLiteral("udsStatusText"), QStringLiteral("TX=0x7A0 RX=0x7A8")};
    QTest::newRow("UDS, CAN FD") << udsFd;

    // The CAN/CANFD console in CAN FD at 1M / 8M (the defaults: classic 500K,
    // CAN FD 500K / 2M): an echo node answers what reaches it.
    MadeAnewRow console;
    console.page = QStringLiteral("CanDebugPage.qml");
    console.pageName = QStringLiteral("canDebugPage");
    console.service = QStringLiteral("CanDebug");
    console.connectedProperty = QStringLiteral("connected");
    console.connectButton = QStringLiteral("canDebugConnectButton");
    console.nodeLine = QStringLiteral("echo bus=can1 bitrate=1M data=8M offset=0x10");
    console.decoyLine = QStringLiteral("echo bus=can1 bitrate=500K data=2M offset=0x20");
    console.decoyHeard = QStringLiteral("received");
    console.decoyQuiet = QStringLiteral("0");
    console.controls = {pick("canDebugChannelBox", QStringLiteral("USB2")), pick("canDebugModeBox", QStringLiteral("CAN FD")),
                        pick("canDebugNominalRateBox", QStringLiteral("1M")),
                        pick("canDebugDataRateBox", QStringLiteral("8M")),
                        type("canDebugIdBox", QStringLiteral("321")),
                        type("canDebugDataBox", QStringLiteral("0A 0B")),
                        check("canDebugExtendedBox", true),
                        check("canDebugBrsBox", false)};
    console.sentType = 0x06; // CAN FD, extended identifier, no bit-rate switch (the defaults: 0x0C)
    console.connectedSign = {QStringLiteral("canDebugStatusText"), QStringLiteral("状态：已连接 USB2 (CANFD 1M/8M)")};
    console.next = NextAction::CanSend;
    console.statusItem = QStringLiteral("canDebugStatusText");
    console.doneText = QStringLiteral("状态：已连接 USB2 (CANFD 1M/8M)");
    QTest::newRow("CAN/CANFD console") << console;

    // The PCAN console on USB2 at 250K (the defaults: USB1, 500K).
    MadeAnewRow pcan;
    pcan.page = QStringLiteral("PcanConsolePage.qml");
    pcan.pageName = QStringLiteral("PCAN 监视");
    pcan.service = QStringLiteral("AppShell");
    pcan.connectedProperty = QStringLiteral("pcanConnected");
    pcan.connectButton = QStringLiteral("pcanOpenButton");
    pcan.nodeLine = QStringLiteral("echo bus=can1 bitrate=250K offset=0x10");
    pcan.decoyLine = QStringLiteral("echo bus=can1 bitrate=500K offset=0x20");
    pcan.decoyHeard = QStringLiteral("received");
    pcan.decoyQuiet = QStringLiteral("0");
    pcan.controls = {pick("pcanChannelBox", QStringLiteral("USB2")), pick("pcanBaudBox", QStringLiteral("250K")),
                     type("pcanIdBox", QStringLiteral("321")), type("pcanDataBox", QStringLiteral("0A 0B")),
                     check("pcanExtendedBox", true)};
    pcan.sentType = 0x02; // an extended identifier (the default: standard)
    pcan.connectedSign = {QStringLiteral("pcanStatusText"), QStringLiteral("状态：PCAN connected: USB2 @ 250K")};
    pcan.next = NextAction::PcanSend;
    pcan.statusItem = QStringLiteral("pcanStatusText");
    pcan.doneText = QStringLiteral("状态：Queued CAN frame 0x321");
    QTest::newRow("PCAN console") << pcan;
}

QString TestCanPagesMadeAnew::firmwareFor(const QString &kind, QString *check)
{
    if (kind == QLatin1String("broadcast")) {
        VelmarixUpgrade::FirmwarePackageInfo package;
        if (!m_bench->makePackage(QStringLiteral("node.firmware"), 6000, &package))
            return QString();
        *check = QStringLiteral("0x%1").arg(QString::number(package.expectedCrc, 16).toUpper());
        return package.absoluteFilePath;
    }
    if (kind == QLatin1String("gd")) {
        const QString path = m_bench->filePath(QStringLiteral("gd.firmware"));
        quint32 crc = 0;
        if (!TestSupport::makeGdFirmwarePackage(path, PcanUpgradeBench::kKeyHex, 3000, &crc))
            return QString();
        *check = QStringLiteral("0x%1").arg(QString::number(crc, 16).toUpper());
        return path;
    }
    const QByteArray bytes = CanBootBench::pattern(640);
    const quint32 crc = CanBootBench::crc32(0, bytes);
    const QString path = m_bench->filePath(QStringLiteral("node#CRC%1.firmware").arg(crc));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    *check = QStringLiteral("0x%1").arg(QString::number(crc, 16).toUpper());
    return path;
}

void TestCanPagesMadeAnew::apply(const Control &control)
{
    // A control shown by the one before (the CAN FD rates by the mode) is
    // laid out by the next frame the window draws.
    QQuickItem *item = m_t.item(control.item);
    QVERIFY2(item, qPrintable(control.item));
    QTRY_VERIFY2_WITH_TIMEOUT(item->isVisible() && item->width() > 0, qPrintable(control.item), kWaitMs);
    QSignalSpy drawn(m_t.window(), &QQuickWindow::frameSwapped);
    m_t.window()->update();
    QVERIFY(drawn.wait(kWaitMs));
    switch (control.kind) {
    case Control::Pick:
        m_t.pickEntry(control.item, control.value);
        return;
    case Control::Type:
        m_t.typeInto(control.item, control.value);
        return;
    case Control::Check:
        if (shown(control) != control.value)
            m_t.click(control.item);
        return;
    }
}

QString TestCanPagesMadeAnew::shown(const Control &control) const
{
    QQuickItem *item = m_t.item(control.item);
    if (!item)
        return QStringLiteral("<no %1>").arg(control.item);
    switch (control.kind) {
    case Control::Pick:
        // A channel the service's own connection holds is listed with its note (" # 占用中").
        return item->property("currentIndex").toInt() < 0 ? QString()
                                                          : listEntryName(item->property("currentText").toString());
    case Control::Type:
        return item->property("text").toString();
    case Control::Check:
        return item->property("checked").toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return QString();
}

void TestCanPagesMadeAnew::madeAnewShowsAndActsOnWhatTheServiceHolds()
{
    QFETCH(MadeAnewRow, row);
    PcanSimControl &sim = m_bench->sim();
    sim.reset();
    QVERIFY(sim.configure(QStringLiteral("clear; channel USB1 bus=can0; channel USB2 bus=can1")));
    const int node = sim.addNode(row.nodeLine);
    const int decoy = sim.addNode(row.decoyLine);
    QVERIFY(node > 0 && decoy > 0);
    const QString decoyQuiet = sim.nodeQuery(decoy, row.decoyHeard);
    QVERIFY(row.decoyQuiet.isEmpty() || decoyQuiet == row.decoyQuiet);
    ChannelOpenWatch usb1Watch(sim, kUsb1);

    // The page above the serial console, as the menu stacks them.
    m_t.openUrl(kPagePrefix + kOtherPage, kOtherPageName);
    m_t.openUrl(kPagePrefix + row.page, row.pageName);
    QVERIFY(m_t.page());
    if (row.service == QLatin1String("AppShell")) {
        // The console loads the library a person names.
        m_t.typeInto(QStringLiteral("pcanLibraryBox"), sim.path());
        m_t.click(QStringLiteral("pcanLoadButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_t.published<AppShell>(row.service)->pcanAvailable(), kWaitMs);
    } else {
        // The channels as they are now (a row before listed others).
        QMetaObject::invokeMethod(m_t.publishedObject(row.service), "refreshDevices");
    }

    // A person's settings, and the firmware where the page upgrades.
    QList<Control> controls = row.controls;
    QString firmwareCheck;
    if (!row.firmware.isEmpty()) {
        const QString firmware = firmwareFor(row.firmware, &firmwareCheck);
        QVERIFY(!firmware.isEmpty());
        controls << Control{Control::Type, row.firmwareBox, firmware};
    }
    for (const Control &control : controls) {
        apply(control);
        QCOMPARE(shown(control), control.value);
    }

    // Connected (listening, open) with them.
    m_t.click(row.connectButton);
    QTRY_VERIFY_WITH_TIMEOUT(connected(row), kUdsMs);
    if (!row.connectedSign.first.isEmpty())
        QTRY_VERIFY2_WITH_TIMEOUT(m_t.text(row.connectedSign.first).contains(row.connectedSign.second),
                                  qPrintable(m_t.text(row.connectedSign.first)), kUdsMs);

    // Made anew while the service stays connected.
    QPointer<QQuickItem> before = m_t.page();
    m_t.openUrl(kPagePrefix + kOtherPage, kOtherPageName);
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), kWaitMs);
    m_t.openUrl(kPagePrefix + row.page, row.pageName);
    QVERIFY(m_t.page());
    QVERIFY(connected(row));
    // The connection's status stays: the new page's scan of the channels
    // lists them without saying what it found over it.
    const QRegularExpression scanFound(QStringLiteral("检测到.*PCAN"));
    QTest::qWait(300);
    QVERIFY2(!scanFound.match(m_t.text(row.statusItem)).hasMatch(), qPrintable(m_t.text(row.statusItem)));

    // It shows what the service holds, never its own defaults. (Every
    // difference is listed, and the action still runs, so a row that fails
    // says what the page showed and whom its action reached.)
    QStringList differences;
    for (const Control &control : controls) {
        if (shown(control) != control.value)
            differences << QStringLiteral("%1 shows \"%2\", not \"%3\"").arg(control.item, shown(control), control.value);
    }
    for (const auto &[item, text] : row.shownTexts) {
        if (m_t.text(item) != text)
            differences << QStringLiteral("%1 shows \"%2\", not \"%3\"").arg(item, m_t.text(item), text);
    }

    // The next action reaches the node at those settings.
    runNextAction(row, node, firmwareCheck);
    const QString decoyHeard = sim.nodeQuery(decoy, row.decoyHeard);
    const bool usb1Opened = usb1Watch.seenOpen();
    qInfo().noquote() << QStringLiteral("%1: page made anew shows %2; the node at the defaults heard \"%3\"; USB1 opened: %4")
                             .arg(QLatin1String(QTest::currentDataTag()),
                                  differences.isEmpty() ? QStringLiteral("what its service holds")
                                                        : differences.join(QStringLiteral("; ")),
                                  decoyHeard)
                             .arg(usb1Opened);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    QCOMPARE(decoyHeard, decoyQuiet);
    QVERIFY(!usb1Opened);
    QVERIFY(sim.transmitted(kUsb1).isEmpty());
}

void TestCanPagesMadeAnew::runNextAction(const MadeAnewRow &row, int node, const QString &firmwareCheck)
{
    PcanSimControl &sim = m_bench->sim();
    const qsizetype sentBefore = sim.transmitted(kUsb2).size();
    switch (row.next) {
    case NextAction::Upgrade: {
        // A page that waits while it listens is disconnected first, as a person does.
        if (!m_t.enabled(row.startButton))
            m_t.click(row.connectButton);
        m_t.click(row.startButton);
        QObject *service = m_t.publishedObject(row.service);
        QTRY_VERIFY_WITH_TIMEOUT(service->property("running").toBool(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!service->property("running").toBool(), kRunMs);
        QCOMPARE(m_t.text(row.statusItem), row.doneText);
        QCOMPARE(sim.nodeQuery(node, QStringLiteral("crc")), firmwareCheck);
        break;
    }
    case NextAction::UdsConnect: {
        // Off, and on again from the new page: the connect passes what the
        // page shows; then a read.
        m_t.click(row.connectButton);
        QTRY_VERIFY_WITH_TIMEOUT(!connected(row), kWaitMs);
        const QString before = sim.nodeQuery(node, QStringLiteral("requests"));
        m_t.click(row.connectButton);
        QTRY_VERIFY_WITH_TIMEOUT(connected(row), kUdsMs);
        QTRY_VERIFY2_WITH_TIMEOUT(m_t.text(row.connectedSign.first).contains(row.connectedSign.second),
                                  qPrintable(m_t.text(row.connectedSign.first)), kUdsMs);
        m_t.click(QStringLiteral("udsParamReadButton"));
        QTRY_VERIFY2_WITH_TIMEOUT(m_t.text(row.statusItem).startsWith(row.doneText), qPrintable(m_t.text(row.statusItem)),
                                  kUdsMs);
        // The node's record: the connect's own request and the read after it.
        const QString after = sim.nodeQuery(node, QStringLiteral("requests"));
        QVERIFY2(after.size() > before.size() && after.section(QLatin1Char(';'), -1).startsWith(QStringLiteral("22 ")),
                 qPrintable(after));
        break;
    }
    case NextAction::CanSend:
    case NextAction::PcanSend: {
        const bool console = row.next == NextAction::CanSend;
        m_t.click(row.connectButton);
        QTRY_VERIFY_WITH_TIMEOUT(!connected(row), kWaitMs);
        m_t.click(row.connectButton);
        QTRY_VERIFY_WITH_TIMEOUT(connected(row), kWaitMs);
        QCOMPARE(m_t.text(row.connectedSign.first), row.connectedSign.second);
        // The frame as set before the page was made anew.
        m_t.click(console ? QStringLiteral("canDebugSendButton") : QStringLiteral("pcanSendButton"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.nodeQuery(node, QStringLiteral("received")), QStringLiteral("1"), kWaitMs);
        QCOMPARE(sim.nodeQuery(node, QStringLiteral("last")), QStringLiteral("321:0A 0B"));
        QCOMPARE(m_t.text(row.statusItem), row.doneText);
        QVERIFY(!sim.transmitted(kUsb2).isEmpty());
        QCOMPARE(int(sim.transmitted(kUsb2).last().type), row.sentType);
        break;
    }
    }
    QVERIFY(sim.transmitted(kUsb2).size() > sentBefore);
}

void TestCanPagesMadeAnew::remake(const QString &page, const QString &pageName)
{
    QPointer<QQuickItem> before = m_t.page();
    m_t.openUrl(kPagePrefix + kOtherPage, kOtherPageName);
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), kWaitMs);
    m_t.openUrl(kPagePrefix + page, pageName);
    QVERIFY(m_t.page());
}

void TestCanPagesMadeAnew::nodeIdFetchOutlivesThePage_data()
{
    QTest::addColumn<FetchRow>("row");
    const QString read = QStringLiteral("已读取 Node_ID：5");
    const QString failed = QStringLiteral("读取 Node_ID 失败：");
    const QString readFailed = failed + QStringLiteral("读取参数[45] Node_ID 失败：");
    const auto succeeds = [&](FetchRow row) {
        row.endText = read;
        row.nodeIdAfter = QStringLiteral("5");
        row.rxIdAfter = QStringLiteral("0x69");
        return row;
    };
    const auto fails = [](FetchRow row, const QString &text) {
        row.endText = text;
        row.nodeIdAfter = QStringLiteral("9");
        row.rxIdAfter = QStringLiteral("0x6D");
        return row;
    };

    // The connect held: the adapter takes 3 s to open the channel.
    FetchRow connecting;
    connecting.simLine = QStringLiteral("slow CAN_Initialize USB2 3000 1");
    connecting.remadeAt = QStringLiteral("connecting");
    QTest::newRow("made anew while it connects, classic CAN") << succeeds(connecting);
    FetchRow connectingFd = connecting;
    connectingFd.fd = true;
    connectingFd.simLine = QStringLiteral("slow CAN_InitializeFD USB2 3000 1");
    QTest::newRow("made anew while it connects, CAN FD") << succeeds(connectingFd);

    // The read held: its request takes 3 s to go out (the adapter's
    // write), long enough for the page to be made anew; then the node's
    // answer to it, just inside and past the read's wait, never, twice, a
    // refusal, a value that is no Node_ID.
    FetchRow held;
    held.fd = true;
    held.simLine = QStringLiteral("slow CAN_WriteFD USB2 3000 1");
    held.remadeAt = QStringLiteral("reading");
    const int waitMs = CanUdsWorker::kRequestTimeoutMs;
    const struct
    {
        const char *name;
        int ms;
    } lateness[] = {{"0.9x", waitMs * 9 / 10}, {"1.2x", waitMs * 12 / 10}, {"3x", waitMs * 3}};
    for (const auto &late : lateness) {
        FetchRow row = held;
        row.rule = QStringLiteral("on 22F1492D 1 late %1").arg(late.ms);
        row.lateMs = late.ms;
        QTest::addRow("made anew while it reads, answered at %s of its wait", late.name)
            << (late.ms < waitMs ? succeeds(row) : fails(row, readFailed + QStringLiteral("等待设备响应超时")));
    }
    FetchRow lost = held;
    lost.rule = QStringLiteral("on 22F1492D 1 lose_answer");
    lost.lost = true;
    QTest::newRow("made anew while it reads, never answered")
        << fails(lost, readFailed + QStringLiteral("等待设备响应超时"));
    FetchRow twice = held;
    twice.rule = QStringLiteral("on 22F1492D 1 twice 100");
    QTest::newRow("made anew while it reads, answered twice") << succeeds(twice);
    FetchRow refused = held;
    refused.rule = QStringLiteral("on 22F1492D 1 refuse 31");
    QTest::newRow("made anew while it reads, refused")
        << fails(refused, readFailed + QStringLiteral("服务 0x22 返回负响应"));
    FetchRow notANodeId = held;
    notANodeId.param45 = QStringLiteral("3.5");
    QTest::newRow("made anew while it reads, a value that is no Node_ID")
        << fails(notANodeId, failed + QStringLiteral("Node_ID 读取值无效：3.500000"));

    // No node answers the probe: the connection never comes up.
    FetchRow silent;
    silent.nodeCommand = QStringLiteral("silent 1");
    silent.remadeAt = QStringLiteral("connecting");
    silent.reads = 0;
    QTest::newRow("made anew while its connect fails") << fails(silent, failed + QStringLiteral("标准 CAN UDS 探测失败"));

    // The UDS page's connection is busy with a read: the fetch's connect is
    // refused, and that connection stays as it is.
    FetchRow busy;
    busy.setup = FetchRow::UdsPageBusy;
    busy.fd = true;
    busy.rule = QStringLiteral("on 22F1492D 1 late 700");
    busy.reads = 0;
    QTest::newRow("a refused connect leaves the UDS page's connection alone")
        << fails(busy, failed + QStringLiteral("上一条操作仍在执行，请稍候"));

    // A read of the UDS page's node (on USB1, Node_ID 11) posted just before
    // the fetch's connect: its end is not the connect's, and its value not
    // the fetch's.
    FetchRow before;
    before.setup = FetchRow::ReadPostedBefore;
    QTest::newRow("a read posted just before the fetch's connect") << succeeds(before);

    // The UDS page's close posted just after the fetch's connect: the read
    // finds no connection and reports no value, whatever the parameter list
    // still shows from an earlier read.
    FetchRow closed;
    closed.setup = FetchRow::ClosedAfterConnect;
    closed.fd = true;
    closed.reads = 0;
    QTest::newRow("the UDS page's close just after the fetch's connect")
        << fails(closed, failed + QStringLiteral("请先连接 CAN 设备"));

    // The UDS page's connect (to its node on USB1, Node_ID 11) posted just
    // after the fetch's: the connection is no longer the fetch's, so it reads
    // nothing on it and leaves it open.
    FetchRow taken;
    taken.setup = FetchRow::ConnectedAfterConnect;
    taken.fd = true;
    taken.reads = 0;
    QTest::newRow("the UDS page's connect just after the fetch's")
        << fails(taken, failed + QStringLiteral("UDS 连接已被其他操作接管"));
}

void TestCanPagesMadeAnew::nodeIdFetchOutlivesThePage()
{
    QFETCH(FetchRow, row);
    const QString page = QStringLiteral("GdCanUpgradePage.qml");
    const QString pageName = QStringLiteral("gdCanUpgradePage");
    const QString fetchText = QStringLiteral("gdCanUpgradeNodeIdFetchText");
    const QByteArray readRequest = QByteArray::fromHex("22F1492D");
    PcanSimControl &sim = m_bench->sim();
    sim.reset();
    QVERIFY(sim.configure(QStringLiteral("clear; channel USB1 bus=can0; channel USB2 bus=can1")));
    const int node = sim.addNode(QStringLiteral("uds bus=can1 bitrate=1M") + (row.fd ? QStringLiteral(" data=2M") : QString()));
    const int decoy = sim.addNode(QStringLiteral("uds bus=can1 bitrate=500K") + (row.fd ? QStringLiteral(" data=5M") : QString()));
    QVERIFY(node > 0 && decoy > 0);
    QVERIFY(sim.nodeCommand(node, QStringLiteral("param 45 ") + row.param45));
    QVERIFY(sim.nodeCommand(decoy, QStringLiteral("param 45 7")));
    if (!row.nodeCommand.isEmpty()) {
        // Both: the probe would find the node at the defaults otherwise.
        QVERIFY(sim.nodeCommand(node, row.nodeCommand));
        QVERIFY(sim.nodeCommand(decoy, row.nodeCommand));
    }
    auto *gd = m_t.published<GdCanUpgradeService>(QStringLiteral("GdCanUpgrade"));
    auto *uds = m_t.published<CanUdsService>(QStringLiteral("CanUds"));
    QVERIFY(gd && uds);
    auto *fetch = qobject_cast<GdNodeIdFetch *>(uds->gdNodeIdFetch());
    QVERIFY(fetch);

    m_t.openUrl(kPagePrefix + kOtherPage, kOtherPageName);
    m_t.openUrl(kPagePrefix + page, pageName);
    QVERIFY(m_t.page());
    gd->refreshDevices();
    QList<Control> controls{{Control::Pick, QStringLiteral("gdCanUpgradeChannelBox"), QStringLiteral("USB2")}};
    if (row.fd) {
        controls << Control{Control::Pick, QStringLiteral("gdCanUpgradeModeBox"), QStringLiteral("CANFD")}
                 << Control{Control::Pick, QStringLiteral("gdCanUpgradeNominalBox"), QStringLiteral("1M")}
                 << Control{Control::Pick, QStringLiteral("gdCanUpgradeDataBox"), QStringLiteral("2M")};
    } else {
        controls << Control{Control::Pick, QStringLiteral("gdCanUpgradeModeBox"), QStringLiteral("标准 CAN")}
                 << Control{Control::Pick, QStringLiteral("gdCanUpgradeBaudBox"), QStringLiteral("1M")};
    }
    controls << Control{Control::Type, QStringLiteral("gdCanUpgradeNodeIdBox"), QStringLiteral("9")};
    for (const Control &control : controls) {
        apply(control);
        QCOMPARE(shown(control), control.value);
    }
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), QStringLiteral("0x6D"));

    // The UDS page's own connection, where the row has one.
    int other = -1;
    if (row.setup == FetchRow::UdsPageBusy) {
        uds->setLibraryPath(sim.path());
        QVERIFY(uds->connectDevice(QStringLiteral("USB2"), QStringLiteral("1M"), QStringLiteral("canfd"),
                                   QStringLiteral("2M"), QStringLiteral("0x76B"), QStringLiteral("0x712")));
        QTRY_VERIFY_WITH_TIMEOUT(uds->connected() && !uds->busy(), kUdsMs);
    } else if (row.setup == FetchRow::ReadPostedBefore || row.setup == FetchRow::ConnectedAfterConnect) {
        other = sim.addNode(QStringLiteral("uds bus=can0 bitrate=500K"));
        QVERIFY(other > 0);
        QVERIFY(sim.nodeCommand(other, QStringLiteral("param 45 11")));
    }
    const auto connectUdsPage = [&] {
        uds->setLibraryPath(sim.path());
        return uds->connectDevice(QStringLiteral("USB1"), QStringLiteral("500K"), QStringLiteral("classic"),
                                  QString(), QStringLiteral("0x76B"), QStringLiteral("0x712"));
    };
    if (row.setup == FetchRow::ReadPostedBefore) {
        QVERIFY(connectUdsPage());
        QTRY_VERIFY_WITH_TIMEOUT(uds->connected() && !uds->busy(), kUdsMs);
    }
    if (!row.simLine.isEmpty())
        QVERIFY(sim.configure(row.simLine));
    if (!row.rule.isEmpty())
        QVERIFY(sim.nodeCommand(node, row.rule));

    QSignalSpy ended(fetch, &GdNodeIdFetch::finished);
    switch (row.setup) {
    case FetchRow::Plain:
        m_t.click(QStringLiteral("gdCanUpgradeNodeIdFetchButton"));
        break;
    case FetchRow::UdsPageBusy:
        uds->queryOtherParam(45);
        QTRY_VERIFY_WITH_TIMEOUT(uds->busy(), kWaitMs);
        m_t.click(QStringLiteral("gdCanUpgradeNodeIdFetchButton"));
        // Refused at once.
        QCOMPARE(ended.size(), 1);
        break;
    case FetchRow::ReadPostedBefore:
        // Both before the service has heard the read begin.
        uds->queryOtherParam(45);
        QVERIFY(!uds->busy());
        QVERIFY(fetch->start());
        break;
    case FetchRow::ClosedAfterConnect:
        QVERIFY(fetch->start());
        QCOMPARE(fetch->step(), QStringLiteral("connecting"));
        uds->disconnectDevice();
        break;
    case FetchRow::ConnectedAfterConnect:
        QVERIFY(fetch->start());
        QCOMPARE(fetch->step(), QStringLiteral("connecting"));
        QVERIFY(connectUdsPage());
        break;
    }

    // Made anew while the fetch is at its step, as the page and the UDS
    // service show it (its connection up while it reads), or once it has ended.
    const QString running = QStringLiteral("正在通过 UDS 读取 Node_ID…");
    if (!row.remadeAt.isEmpty()) {
        const bool reading = row.remadeAt == QLatin1String("reading");
        QTRY_VERIFY_WITH_TIMEOUT(m_t.text(fetchText) == running && (!reading || uds->connected()), kWaitMs);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!m_t.text(fetchText).isEmpty() && m_t.text(fetchText) != running, kUdsMs);
    }
    QElapsedTimer remaking;
    remaking.start();
    remake(page, pageName);
    const QString stepThen = fetch->step();
    const QString textThen = m_t.text(fetchText);
    const QStringList unlocked = [&] {
        QStringList items;
        for (const char *item : {"gdCanUpgradeChannelBox", "gdCanUpgradeModeBox", "gdCanUpgradeNodeIdBox",
                                 "gdCanUpgradeNodeIdFetchButton", "gdCanUpgradeConnectButton",
                                 "gdCanUpgradeStartButton"}) {
            if (m_t.enabled(QLatin1String(item)))
                items << QLatin1String(item);
        }
        return items;
    }();
    qInfo().noquote() << QStringLiteral("%1: made anew in %2 ms at the fetch's step \"%3\", showing \"%4\"")
                             .arg(QLatin1String(QTest::currentDataTag()))
                             .arg(remaking.elapsed())
                             .arg(stepThen, textThen);
    if (row.remadeAt.isEmpty()) {
        // The fetch that ended before shows on the new page.
        QVERIFY2(textThen.startsWith(row.endText), qPrintable(textThen));
    } else {
        QCOMPARE(textThen, running);
        // The settings the fetch uses stay locked on the new page.
        QVERIFY2(unlocked.isEmpty(), qPrintable(unlocked.join(QStringLiteral(", "))));
        QCOMPARE(stepThen, row.remadeAt);
    }

    // The fetch runs to its end, and the new page shows it.
    QTRY_VERIFY2_WITH_TIMEOUT(m_t.text(fetchText).startsWith(row.endText), qPrintable(m_t.text(fetchText)), kUdsMs);
    QVERIFY(!fetch->running());
    QCOMPARE(ended.size(), 1);
    QCOMPARE(gd->nodeIdText(), row.nodeIdAfter);
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeNodeIdBox")), row.nodeIdAfter);
    QCOMPARE(m_t.text(QStringLiteral("gdCanUpgradeRxIdText")), row.rxIdAfter);
    QVERIFY(m_t.enabled(QStringLiteral("gdCanUpgradeNodeIdFetchButton")));

    // The node's record: the fetch read once (no read again), and where it
    // gave up, its answer came after the read's wait, or never.
    const QList<NodeRequest> reads = nodeRequests(sim, node, readRequest);
    const int pageReads = row.setup == FetchRow::UdsPageBusy ? 1 : 0;
    QCOMPARE(reads.size(), pageReads + row.reads);
    if (row.lateMs >= 0) {
        const double afterMs = reads.last().answerAfterMs();
        if (row.nodeIdAfter == QLatin1String("5"))
            QVERIFY2(afterMs >= 0 && afterMs < CanUdsWorker::kRequestTimeoutMs, qPrintable(QString::number(afterMs)));
        else
            QVERIFY2(afterMs > CanUdsWorker::kRequestTimeoutMs, qPrintable(QString::number(afterMs)));
    }
    if (row.lost)
        QVERIFY(reads.last().answers.isEmpty() && reads.last().lostAnswerUs >= 0);
    QVERIFY(nodeRequests(sim, decoy, readRequest).isEmpty());

    if (row.setup == FetchRow::UdsPageBusy || row.setup == FetchRow::ConnectedAfterConnect) {
        // The UDS page's connection is still there for its next operation
        // (a close the fetch had posted would come before it).
        const bool onUsb1 = row.setup == FetchRow::ConnectedAfterConnect;
        QTRY_VERIFY_WITH_TIMEOUT(!uds->busy(), kUdsMs);
        QVERIFY(uds->connected());
        uds->queryOtherParam(45);
        QTRY_COMPARE_WITH_TIMEOUT(uds->statusText(), QStringLiteral("已读取参数[45] Node_ID"), kUdsMs);
        QVERIFY(uds->connected());
        QVERIFY(sim.isInitialized(onUsb1 ? kUsb1 : kUsb2));
        if (onUsb1) {
            QVERIFY(!sim.isInitialized(kUsb2));
            // Its node read once: the page's read, none of the fetch.
            QCOMPARE(nodeRequests(sim, other, readRequest).size(), 1);
        }
        return;
    }
    // The connection the fetch made is closed again.
    QTRY_VERIFY_WITH_TIMEOUT(!uds->connected() && !uds->busy(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!sim.isInitialized(kUsb2), kWaitMs);
    if (other > 0) {
        // The read posted before went to the UDS page's node, once.
        QCOMPARE(nodeRequests(sim, other, readRequest).size(), 1);
        QVERIFY(!sim.isInitialized(kUsb1));
    }
}

VMX_WINDOW_TEST_MAIN(TestCanPagesMadeAnew)
#include "test_can_pages_made_anew.moc"
