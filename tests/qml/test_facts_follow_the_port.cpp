// Every page that shows what it read of a glove (a version, a serial number,
// a role, a channel, a test's results) beside its port box, in the real main
// window over the simulator's port folder: the facts are read of glove A by
// a click, then the port changes as a person changes it (a pick of B in the
// box, the glove gone), and the page shows nothing of A's until it reads
// again. What the page shows is read off the page itself: every visible text
// of it but its log, which keeps what happened.

#include "board/DeviceInfoQueryService.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32LocalCalibExportService.h"
#include "board/Hc32ParamService.h"
#include "link/AppShell.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/NrfChip.h"
#include "sim/glove/SimModules.h"
#include "tests/qml/PageTest.h"
#include "tools/Q9HardwareTestService.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/FingerUpgradeService.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtEndian>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kRunMs = 60000;
const QString kPages = QStringLiteral("qrc:/qml/qml/page/");
// A is read; B is only picked (listed after A, so a box that fell back to
// its first entry would not show B).
const QString kPortA = QStringLiteral("COM10");
const QString kPortB = QStringLiteral("COM74");
const QString kReceiverPort = QStringLiteral("COM236");
// What A tells of itself, found nowhere else.
constexpr quint32 kMainVersionOfA = 250101;
constexpr int kModule = 4; // the little finger: the fingertip page's first module
constexpr quint32 kModuleVersionOfA = 260404;
const QString kChipVersionOfA = QStringLiteral("Q9RFA 1.3.7");
const QString kReceiverVersion = QStringLiteral("Q9RX 2.2.2");
// Every serial number the simulated boards give holds this.
const QString kSerialMark = QStringLiteral("4D4E500");

// Every text the page shows, but its logs'.
void collectShown(QQuickItem *item, QStringList *texts)
{
    if (!item->isVisible() || item->objectName().contains(QLatin1String("log"), Qt::CaseInsensitive))
        return;
    const QVariant text = item->property("text");
    if (text.typeId() == QMetaType::QString && !text.toString().isEmpty())
        *texts << text.toString();
    for (QQuickItem *child : item->childItems())
        collectShown(child, texts);
}

} // namespace

class TestFactsFollowThePort : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void mainBoardPage();
    void fingertipPage();
    void chipPage();
    void chipPageReceiver();
    void inertialGlovePage();
    void parameterPage();
    void deviceInformationPage();
    void hardwareTestPage();
    void batchImportPage();
    void localCalibrationExportPage();

private:
    // Whether the page shows text holding fact (its logs aside).
    bool shows(const QString &fact) const;
    QString shown() const;
    void open(const QString &file, const QString &pageName) { m_t.openUrl(kPages + file, pageName); }

    PageTest m_t;
    GloveSimThread *m_a = nullptr;
    GloveSimThread *m_b = nullptr;
    GloveSimThread *m_receiver = nullptr;
};

bool TestFactsFollowThePort::shows(const QString &fact) const
{
    QStringList texts;
    collectShown(m_t.page(), &texts);
    for (const QString &text : std::as_const(texts)) {
        if (text.contains(fact))
            return true;
    }
    return false;
}

QString TestFactsFollowThePort::shown() const
{
    QStringList texts;
    collectShown(m_t.page(), &texts);
    return texts.join(QLatin1String(" | "));
}

void TestFactsFollowThePort::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_a = m_t.addGlove(kPortA)));
    QVERIFY((m_b = m_t.addGlove(kPortB)));
    QVERIFY((m_receiver = m_t.addGlove(kReceiverPort)));
    m_a->call([](GloveSimulator &sim) {
        QByteArray payload = sim.board(GloveSimulator::kMainBoard).versionPayload;
        qToLittleEndian<quint32>(kMainVersionOfA, payload.data());
        sim.board(GloveSimulator::kMainBoard).versionPayload = payload;
        SimModules::setAppVersion(sim, kModule, kModuleVersionOfA);
        nrfChip(sim)->settings.appVersion = kChipVersionOfA;
    });
    m_receiver->call([](GloveSimulator &sim) {
        makeDirectNrfChip(sim);
        nrfChip(sim)->settings.appVersion = kReceiverVersion;
        nrfChip(sim)->settings.role = QStringLiteral("D");
        nrfChip(sim)->settings.channel = 12;
    });
    QVERIFY(m_t.start());
}

void TestFactsFollowThePort::cleanupTestCase()
{
    m_t.end();
}

void TestFactsFollowThePort::init()
{
    m_a->call([](GloveSimulator &sim) { sim.replug(); });
}

// The shared link reads A's main board; B picked while the link holds A: the
// version goes, and the link's state names A.
void TestFactsFollowThePort::mainBoardPage()
{
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(shell);
    open(QStringLiteral("SerialUpgradePage.qml"), QStringLiteral("serialUpgradePage"));
    m_t.pickEntry(QStringLiteral("upgradePortBox"), kPortA);
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(kMainVersionOfA),
                              kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接"));

    m_t.pickEntry(QStringLiteral("upgradePortBox"), kPortB);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"), kWaitMs);
    QVERIFY2(!shows(QString::number(kMainVersionOfA)), qPrintable(shown()));
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接（%1）").arg(kPortA));
    // The link's "断开" closes A's port.
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!shell->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("未连接"));
    m_t.expectNoProblems();
}

// A module's version read on A: another module picked, then B picked once
// disconnected; the version goes each time.
void TestFactsFollowThePort::fingertipPage()
{
    auto *service = m_t.published<FingerUpgradeService>(QStringLiteral("FingerUpgrade"));
    QVERIFY(service);
    open(QStringLiteral("FingerUpgradePage.qml"), QStringLiteral("fingerUpgradePage"));
    service->setTargetIndex(kModule);
    m_t.pickEntry(QStringLiteral("fingerPortBox"), kPortA);
    const QString version = QStringLiteral("APP %1").arg(kModuleVersionOfA);
    m_t.click(QStringLiteral("fingerConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerVersionLine")), version, kWaitMs);

    // Another module's card.
    QQuickItem *card = m_t.item(QStringLiteral("fingerTarget_0"));
    QVERIFY(card);
    WindowTest::click(card);
    QTRY_COMPARE_WITH_TIMEOUT(service->targetIndex(), 0, kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("等待版本"));
    // Read again, then disconnected and B picked.
    service->setTargetIndex(kModule);
    m_t.click(QStringLiteral("fingerVersionButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerVersionLine")), version, kWaitMs);
    m_t.click(QStringLiteral("fingerConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->serialConnected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("fingerPortBox"), kPortB);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("等待版本"), kWaitMs);
    QVERIFY2(!shows(QString::number(kModuleVersionOfA)), qPrintable(shown()));
    m_t.expectNoProblems();
}

// The chip's version, channel and role read on A; disconnected and B picked.
void TestFactsFollowThePort::chipPage()
{
    auto *service = m_t.published<BluetoothChipUpgradeService>(QStringLiteral("BluetoothChipUpgrade"));
    QVERIFY(service);
    open(QStringLiteral("BluetoothChipUpgradePage.qml"), QStringLiteral("bluetoothChipUpgradePage"));
    m_t.pickEntry(QStringLiteral("bcPortBox"), kPortA);
    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_VERIFY2_WITH_TIMEOUT(service->serialConnected() && service->versionText().startsWith(kChipVersionOfA),
                              qPrintable(service->versionText() + QLatin1String(" / ") + service->statusText()),
                              kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcAppPillValue")), QStringLiteral("Q9RFA"), kWaitMs);
    QVERIFY(m_t.text(QStringLiteral("bcRolePillValue")) != QStringLiteral("—"));

    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->serialConnected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("bcPortBox"), kPortB);
    for (const char *pill : {"bcAppPillValue", "bcVersionPillValue", "bcChannelPillValue", "bcRolePillValue"})
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QString::fromLatin1(pill)), QStringLiteral("—"), kWaitMs);
    QVERIFY2(!shows(QStringLiteral("Q9RFA")), qPrintable(shown()));
    m_t.expectNoProblems();
}

// A receiver's role and channel read on its own port; another port picked in
// the receiver's box.
void TestFactsFollowThePort::chipPageReceiver()
{
    auto *service = m_t.published<BluetoothChipUpgradeService>(QStringLiteral("BluetoothChipUpgrade"));
    QVERIFY(service);
    open(QStringLiteral("BluetoothChipUpgradePage.qml"), QStringLiteral("bluetoothChipUpgradePage"));
    m_t.pickEntry(QStringLiteral("bcDeviceBox"), QStringLiteral("右手接收器"));
    QTRY_VERIFY(m_t.item(QStringLiteral("bcReceiverPortBox"))->isVisible());
    m_t.pickEntry(QStringLiteral("bcReceiverPortBox"), kReceiverPort);
    m_t.click(QStringLiteral("bcReadRoleButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcRolePillValue")), QStringLiteral("右手接收器"), kRunMs);
    QVERIFY(shows(QStringLiteral("Q9RX")));

    m_t.pickEntry(QStringLiteral("bcReceiverPortBox"), kPortB);
    for (const char *pill : {"bcVersionPillValue", "bcChannelPillValue", "bcRolePillValue"})
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QString::fromLatin1(pill)), QStringLiteral("—"), kWaitMs);
    QVERIFY2(!shows(QStringLiteral("Q9RX")), qPrintable(shown()));
    m_t.expectNoProblems();
}

void TestFactsFollowThePort::inertialGlovePage()
{
    auto *service = m_t.published<InertialGloveUpgradeService>(QStringLiteral("InertialGloveUpgrade"));
    QVERIFY(service);
    open(QStringLiteral("InertialGloveUpgradePage.qml"), QStringLiteral("inertialGloveUpgradePage"));
    m_t.pickEntry(QStringLiteral("igPortBox"), kPortA);
    m_t.click(QStringLiteral("igConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.item(QStringLiteral("igVersionText"))->isVisible(), kWaitMs);
    QVERIFY2(shows(kChipVersionOfA), qPrintable(shown()));

    m_t.click(QStringLiteral("igConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->serialConnected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("igPortBox"), kPortB);
    QTRY_VERIFY_WITH_TIMEOUT(!m_t.item(QStringLiteral("igVersionText"))->isVisible(), kWaitMs);
    QVERIFY2(!shows(kChipVersionOfA), qPrintable(shown()));
    m_t.expectNoProblems();
}

// The main board's version and serial read on A; A goes while connected (the
// box is free again): nothing of it stays, and B picked shows nothing of it.
void TestFactsFollowThePort::parameterPage()
{
    auto *service = m_t.published<Hc32ParamService>(QStringLiteral("Hc32Param"));
    QVERIFY(service);
    open(QStringLiteral("Hc32ParamPage.qml"), QStringLiteral("参数管理"));
    m_t.pickEntry(QStringLiteral("paramPortBox"), kPortA);
    m_t.click(QStringLiteral("paramConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->running() && service->statusText() == QStringLiteral("参数读取完成"), kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("paramVersionText")), QString::number(kMainVersionOfA));
    QVERIFY2(m_t.text(QStringLiteral("paramSerialText")).contains(kSerialMark),
             qPrintable(m_t.text(QStringLiteral("paramSerialText"))));

    // Disconnected (the box takes a pick only then) and B picked: nothing of
    // A's stands beside B.
    m_t.click(QStringLiteral("paramConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("paramPortBox"), kPortB);
    QTRY_VERIFY2_WITH_TIMEOUT(!shows(QString::number(kMainVersionOfA)) && !shows(kSerialMark), qPrintable(shown()),
                              kWaitMs);

    // A read again, then gone: what was read of it goes with it.
    m_t.pickEntry(QStringLiteral("paramPortBox"), kPortA);
    m_t.click(QStringLiteral("paramConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->running() && service->statusText() == QStringLiteral("参数读取完成"), kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("paramVersionText")), QString::number(kMainVersionOfA));
    m_a->call([](GloveSimulator &sim) { sim.unplug(); });
    QTRY_VERIFY_WITH_TIMEOUT(service->deviceGone(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("paramVersionText")), QStringLiteral("--"));
    QCOMPARE(m_t.text(QStringLiteral("paramSerialText")), QStringLiteral("--"));
    m_t.pickEntry(QStringLiteral("paramPortBox"), kPortB);
    QVERIFY2(!shows(QString::number(kMainVersionOfA)) && !shows(kSerialMark), qPrintable(shown()));
    service->disconnectDevice();
    m_t.expectNoProblems();
}

void TestFactsFollowThePort::deviceInformationPage()
{
    auto *service = m_t.published<DeviceInfoQueryService>(QStringLiteral("DeviceInfoQuery"));
    QVERIFY(service);
    open(QStringLiteral("DeviceInfoPage.qml"), QStringLiteral("deviceInfoPage"));
    m_t.pickEntry(QStringLiteral("deviceInfoPortBox"), kPortA);
    m_t.click(QStringLiteral("deviceInfoQueryButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->running() && service->hc32VersionText() == QString::number(kMainVersionOfA),
                             kRunMs);
    QVERIFY2(shows(QString::number(kMainVersionOfA)) && shows(kSerialMark), qPrintable(shown()));

    m_t.pickEntry(QStringLiteral("deviceInfoPortBox"), kPortB);
    QTRY_VERIFY2_WITH_TIMEOUT(!shows(QString::number(kMainVersionOfA)) && !shows(kSerialMark)
                                  && !shows(kChipVersionOfA) && !shows(QString::number(kModuleVersionOfA)),
                              qPrintable(shown()), kWaitMs);
    // Nothing of A's modules is left to refresh on B.
    QVERIFY(!service->changedFingerParamsDetected());
    m_t.expectNoProblems();
}

// A whole single-board test on A; disconnected and B picked: the items wait again.
void TestFactsFollowThePort::hardwareTestPage()
{
    auto *service = m_t.published<Q9HardwareTestService>(QStringLiteral("Q9HardwareTest"));
    QVERIFY(service);
    open(QStringLiteral("Q9HardwareTestPage.qml"), QStringLiteral("q9HardwareTestPage"));
    service->setTestMode(0);
    m_t.pickEntry(QStringLiteral("q9PortBox"), kPortA);
    m_t.click(QStringLiteral("q9ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected(), kWaitMs);
    m_t.click(QStringLiteral("q9StartButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("q9ItemStatus_A4")), QStringLiteral("检测中"), kRunMs);
    m_t.click(QStringLiteral("q9LedCheck"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("q9Overall")), QStringLiteral("全部通过"));
    QCOMPARE(m_t.text(QStringLiteral("q9ItemStatus_A1")), QStringLiteral("通过"));

    m_t.click(QStringLiteral("q9ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("q9PortBox"), kPortB);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("q9Overall")), QStringLiteral("等待测试"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("q9DoneCount")), QStringLiteral("已完成 0 / 11"));
    QCOMPARE(m_t.text(QStringLiteral("q9ItemStatus_A1")), QStringLiteral("待检测"));
    QVERIFY2(!shows(QStringLiteral("通过")), qPrintable(shown()));
    m_t.expectNoProblems();
}

void TestFactsFollowThePort::batchImportPage()
{
    auto *service = m_t.published<Hc32BatchParamService>(QStringLiteral("Hc32BatchParam"));
    QVERIFY(service);
    open(QStringLiteral("Hc32BatchParamPage.qml"), QStringLiteral("batchParamPage"));
    m_t.pickEntry(QStringLiteral("batchPortBox"), kPortA);
    m_t.click(QStringLiteral("batchConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && !service->running(), kRunMs);
    QTRY_VERIFY2_WITH_TIMEOUT(shows(kSerialMark), qPrintable(shown()), kWaitMs);

    m_t.click(QStringLiteral("batchConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("batchPortBox"), kPortB);
    QTRY_VERIFY2_WITH_TIMEOUT(!shows(kSerialMark), qPrintable(shown()), kWaitMs);
    m_t.expectNoProblems();
}

void TestFactsFollowThePort::localCalibrationExportPage()
{
    auto *service = m_t.published<Hc32LocalCalibExportService>(QStringLiteral("Hc32LocalCalibExport"));
    QVERIFY(service);
    open(QStringLiteral("Hc32LocalCalibExportPage.qml"), QStringLiteral("localCalibExportPage"));
    m_t.pickEntry(QStringLiteral("exportPortBox"), kPortA);
    m_t.click(QStringLiteral("exportConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && !service->running(), kRunMs);
    QTRY_VERIFY2_WITH_TIMEOUT(shows(kSerialMark), qPrintable(shown()), kWaitMs);

    m_t.click(QStringLiteral("exportConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->connected(), kWaitMs);
    m_t.pickEntry(QStringLiteral("exportPortBox"), kPortB);
    QTRY_VERIFY2_WITH_TIMEOUT(!shows(kSerialMark), qPrintable(shown()), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestFactsFollowThePort)

#include "test_facts_follow_the_port.moc"
