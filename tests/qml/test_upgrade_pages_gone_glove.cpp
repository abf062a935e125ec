// The upgrade pages that hold a glove's port between actions (the wireless
// chip, the inertial glove and the fingertip modules), in the real main
// window, clicked like a person would, against simulated gloves on
// pseudo-terminals:
// - a glove that goes while its page is connected (hung up, or only its link
//   gone and back) is shown off line with "串口错误：设备已断开", the
//   connect button offering to connect again; one click on it once the glove
//   is back connects it again, and the fingertip page reads the module it
//   had selected (not the main board, which came back without its
//   pass-through); the upgrade of all modules then finds all six;
// - on a connected wireless-chip or inertial-glove page an image the
//   upgrade's checks refuse is refused with the page still connected and the
//   glove told nothing; "断开" then leaves pass-through and the main board
//   answers its own version query.

#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "link/SerialPortHolder.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/GloveSimulator.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/FingerBench.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"
#include "upgrade/serial/InertialGloveUpgradeService.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

using namespace WindowTest;
using SimWire::HostUnit;

namespace {

// Two ways a glove goes: HangUp calls the simulator's hangUp and Unplug calls its unplug. comeBack
// undoes both with the same replug. Each test fed by addGoings runs once for each value.
enum class Going { HangUp, Unplug };
// Picks the page that refusedImageOnAConnectedPage drives. Chip uses the bc* items and m_chip.
// Inertial uses the ig* items and m_inertial. Both pages talk to the glove on kChipPort.
enum class Page { Chip, Inertial };

// kWaitMs bounds every wait for the page to follow a click or a glove going. kStopMs bounds the
// wait for the fingertip upgrade to stop, in cleanup and after the stop button.
constexpr int kWaitMs = 10000;
constexpr int kStopMs = 60000;
// The wireless-chip and inertial-glove pages both expect COM29 in their port boxes, and the
// fingertip page expects COM5. initTestCase adds one simulated glove under each name.
const QString kChipPort = QStringLiteral("COM29");
const QString kFingerPort = QStringLiteral("COM5");
// What each page's serial status must read once its glove has gone. It is also the log message
// that timesLogged counts, which checks it was told exactly once.
const QString kGone = QStringLiteral("串口错误：设备已断开");
// Compared with the version that SerialUpgradeService reads after "断开". This shows the glove's
// main board answers again rather than forwarding to the chip.
const QString kMainBoardVersion = QStringLiteral("251400"); // the simulated main board's
// The inertial-glove page is opened by this URL, not from the pane as the other two pages are.
const QString kInertialPage = QStringLiteral("qrc:/qml/qml/page/InertialGloveUpgradePage.qml");

// Hands the going to the simulator through glove.call.
void go(GloveSimThread &glove, Going going)
{
    glove.call([going](GloveSimulator &sim) { going == Going::HangUp ? sim.hangUp() : sim.unplug(); });
}

// Also runs in cleanup after every case, whether or not the case made the glove go.
void comeBack(GloveSimThread &glove)
{
    glove.call([](GloveSimulator &sim) { sim.replug(); });
}

// Reads which unit the simulated main board forwards to. Callers compare it with
// GloveSimulator::kWirelessChip or kMainBoard.
int passthroughTarget(GloveSimThread &glove)
{
    return glove.fetch([](GloveSimulator &sim) { return sim.passthroughTarget(); });
}

// Counts only lines that end in "] " followed by the message. A line "[t] 串口错误：设备已断开" counts 1,
// while a line holding the message elsewhere counts 0. Empty lines are skipped. Callers take the
// count before the going and expect exactly one more afterwards, so lines from earlier cases in
// the same log do not matter.
int timesLogged(const QString &log, const QString &message)
{
    int n = 0;
    for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        n += line.endsWith(QLatin1String("] ") + message) ? 1 : 0;
    return n;
}

// Passes the box's current text through listEntryName so it can be compared with a bare port name
// such as kChipPort.
QString shownPort(QQuickItem *box)
{
    return listEntryName(box->property("currentText").toString());
}

} // namespace

// Needed so QTest::addColumn and QFETCH accept the two enum types as data columns.
Q_DECLARE_METATYPE(Going)
Q_DECLARE_METATYPE(Page)

class TestUpgradePagesGoneGlove : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    // The four tests on a glove going take their rows from addGoings, so each runs twice: once
    // hung up and once with the link gone and back.
    void chipPage_data();
    void chipPage();
    void inertialGlovePage_data();
    void inertialGlovePage();
    void fingerPage_data();
    void fingerPage();
    void fingerPageAllModules_data();
    void fingerPageAllModules();
    void refusedImageOnAConnectedPage_data();
    void refusedImageOnAConnectedPage();

private:
    // Adds the "going" column with one row for each value of Going.
    void addGoings();
    // Opens the wireless-chip page from the pane. It returns only once the port box shows COM29,
    // so the next click connects to that glove.
    void openChipPage();
    void openFingerPage();

    // The bench publishes its port folder and firmware key; the page test
    // takes its port folder over.
    std::unique_ptr<SerialUpgradeBench> m_bench = std::make_unique<SerialUpgradeBench>();
    // Owns the window and the simulated gloves. The service pointers below are looked up through
    // it.
    PageTest m_t;
    // These pointers stay null until initTestCase sets them. Every case and cleanup uses them
    // without checking again.
    GloveSimThread *m_chipGlove = nullptr;
    GloveSimThread *m_fingerGlove = nullptr;
    BluetoothChipUpgradeService *m_chip = nullptr;
    InertialGloveUpgradeService *m_inertial = nullptr;
    FingerUpgradeService *m_finger = nullptr;
    // Filled by makePackage. Only its absoluteFilePath is used, handed to the fingertip service as
    // the file dialog would.
    VelmarixUpgrade::FirmwarePackageInfo m_package;
};

// The order matters: the port folder is taken over before the gloves are added and the window
// started. Services are looked up by their published names only after start. The problems logged
// so far are taken and dropped, so each case's expectNoProblems sees only its own.
void TestUpgradePagesGoneGlove::initTestCase()
{
    QVERIFY(m_bench->isValid() && m_t.isValid());
    m_t.usePortDir(m_bench->portDir());
    // A 2560-byte fingertip package, used only by fingerPageAllModules.
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &m_package));
    QVERIFY((m_chipGlove = m_t.addGlove(kChipPort)));
    QVERIFY((m_fingerGlove = m_t.addGlove(kFingerPort)));
    QVERIFY(m_t.start());
    m_chip = m_t.published<BluetoothChipUpgradeService>(QStringLiteral("BluetoothChipUpgrade"));
    m_inertial = m_t.published<InertialGloveUpgradeService>(QStringLiteral("InertialGloveUpgrade"));
    m_finger = m_t.published<FingerUpgradeService>(QStringLiteral("FingerUpgrade"));
    QVERIFY(m_chip && m_inertial && m_finger);
    m_t.log().takeProblems();
}

// The page test ends before the bench is dropped, because the page test uses the bench's port
// folder.
void TestUpgradePagesGoneGlove::cleanupTestCase()
{
    m_t.end();
    m_bench.reset();
}

void TestUpgradePagesGoneGlove::cleanup()
{
    // Whatever a case left, the next one finds both gloves there and every
    // page disconnected.
    comeBack(*m_chipGlove);
    // Gloves come back before any port is closed, so the next case finds both present.
    comeBack(*m_fingerGlove);
    m_chip->closeSerial();
    m_inertial->closeSerial();
    // The fingertip upgrade is stopped and awaited for up to kStopMs before its port is closed. A
    // case that failed mid-upgrade still leaves the service idle.
    m_finger->stopUpgrade();
    QTRY_VERIFY_WITH_TIMEOUT(!m_finger->running(), kStopMs);
    m_finger->closeSerial();
}

void TestUpgradePagesGoneGlove::addGoings()
{
    QTest::addColumn<Going>("going");
    QTest::newRow("hung up") << Going::HangUp;
    QTest::newRow("link gone and back") << Going::Unplug;
}

void TestUpgradePagesGoneGlove::openChipPage()
{
    m_t.openFromPane(QStringLiteral("bluetooth_chip_upgrade"), QStringLiteral("Q9无线芯片升级"),
                     QStringLiteral("bluetoothChipUpgradePage"));
    QVERIFY(m_t.page());
    // Connect is clicked only after the box has picked the glove's port. Until then the box may
    // show another port or none.
    QTRY_COMPARE_WITH_TIMEOUT(shownPort(m_t.item(QStringLiteral("bcPortBox"))), kChipPort, kWaitMs);
}

void TestUpgradePagesGoneGlove::openFingerPage()
{
    m_t.openFromPane(QStringLiteral("finger_upgrade"), QStringLiteral("指尖升级"), QStringLiteral("fingerUpgradePage"));
    QVERIFY(m_t.page());
    QTRY_COMPARE_WITH_TIMEOUT(shownPort(m_t.item(QStringLiteral("fingerPortBox"))), kFingerPort, kWaitMs);
}

void TestUpgradePagesGoneGlove::chipPage_data()
{
    addGoings();
}

void TestUpgradePagesGoneGlove::chipPage()
{
    QFETCH(Going, going);
    openChipPage();
    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("已连接"), kWaitMs);
    // Connecting reads the channel from the event loop: done before the glove goes.
    QTRY_COMPARE_WITH_TIMEOUT(m_chip->serialStatusText(), QStringLiteral("RF channel read done"), kWaitMs);

    // Counted before the going, so the later comparison checks for exactly one new line.
    const int toldBefore = timesLogged(m_chip->logText(), kGone);
    go(*m_chipGlove, going);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("离线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("bcSerialStatusText")), kGone);
    QCOMPARE(m_t.text(QStringLiteral("bcConnectButton")), QStringLiteral("连接"));
    // Off line, the action button is disabled but the port box stays enabled, so another port can
    // be picked.
    QVERIFY(!m_t.enabled(QStringLiteral("bcActionButton")));
    QVERIFY(m_t.enabled(QStringLiteral("bcPortBox")));
    m_t.screenshot(QStringLiteral("bluetooth-chip-glove-gone"));
    // Told once, no loop: a second of the port's looks later it still stands once.
    QTest::qWait(4 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(timesLogged(m_chip->logText(), kGone), toldBefore + 1);

    // Back: one click connects again.
    comeBack(*m_chipGlove);
    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("已连接"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("bcConnectButton")), QStringLiteral("断开"));
    // After reconnecting, the chip's version is read again. The pill shows Q9RF and the service's
    // status reports the query succeeded.
    QCOMPARE(m_t.text(QStringLiteral("bcAppPillValue")), QStringLiteral("Q9RF"));
    QCOMPARE(m_chip->statusText(), QStringLiteral("Version query succeeded"));
    QVERIFY(m_t.enabled(QStringLiteral("bcActionButton")));

    // Disconnecting by hand shows 未连接, unlike the 离线 shown when the glove went.
    m_t.click(QStringLiteral("bcConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("未连接"), kWaitMs);
    m_t.expectNoProblems();
}

void TestUpgradePagesGoneGlove::inertialGlovePage_data()
{
    addGoings();
}

void TestUpgradePagesGoneGlove::inertialGlovePage()
{
    QFETCH(Going, going);
    m_t.openUrl(kInertialPage, QStringLiteral("inertialGloveUpgradePage"));
    QVERIFY(m_t.page());
    QTRY_COMPARE_WITH_TIMEOUT(shownPort(m_t.item(QStringLiteral("igPortBox"))), kChipPort, kWaitMs);
    m_t.click(QStringLiteral("igConnectButton"));
    // This page shows that it is connected through the button text 断开串口, not through a connection
    // label.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("igConnectButton")), QStringLiteral("断开串口"), kWaitMs);

    const int toldBefore = timesLogged(m_inertial->logText(), kGone);
    go(*m_chipGlove, going);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("igSerialStatusText")), kGone, kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("igConnectButton")), QStringLiteral("连接串口"));
    QVERIFY(m_t.enabled(QStringLiteral("igPortBox")));
    QTest::qWait(4 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(timesLogged(m_inertial->logText(), kGone), toldBefore + 1);

    comeBack(*m_chipGlove);
    m_t.click(QStringLiteral("igConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("igConnectButton")), QStringLiteral("断开串口"), kWaitMs);
    // After reconnecting, the status names the port and the 921600 baud rate.
    QCOMPARE(m_t.text(QStringLiteral("igSerialStatusText")), QStringLiteral("Serial connected: COM29 @ 921600"));
    QVERIFY2(m_t.text(QStringLiteral("igVersionText")).startsWith(QStringLiteral("版本号：Q9RF ")),
             qPrintable(m_t.text(QStringLiteral("igVersionText"))));
    QCOMPARE(m_t.text(QStringLiteral("igStatusText")), QStringLiteral("Version query succeeded"));

    m_t.click(QStringLiteral("igConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("igConnectButton")), QStringLiteral("连接串口"), kWaitMs);
    m_t.expectNoProblems();
}

void TestUpgradePagesGoneGlove::fingerPage_data()
{
    addGoings();
}

void TestUpgradePagesGoneGlove::fingerPage()
{
    QFETCH(Going, going);
    openFingerPage();
    // Selects module 1 before connecting. The version line then shows versionBefore(1), which is
    // the module that must be read again after the glove comes back.
    m_t.click(QStringLiteral("fingerTarget_1"));
    m_t.click(QStringLiteral("fingerConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("断开"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + FingerBench::versionBefore(1));

    const int toldBefore = timesLogged(m_finger->logText(), kGone);
    go(*m_fingerGlove, going);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerSerialStatus")), kGone, kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled(QStringLiteral("fingerVersionButton")));
    m_t.screenshot(QStringLiteral("finger-upgrade-glove-gone"));
    QTest::qWait(4 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(timesLogged(m_finger->logText(), kGone), toldBefore + 1);

    // Back, without its pass-through: one click connects again and reads the
    // index finger, not the main board.
    comeBack(*m_fingerGlove);
    m_t.click(QStringLiteral("fingerConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("断开"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("fingerSerialStatus")), QStringLiteral("已连接：COM5 @ 921600"));
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + FingerBench::versionBefore(1));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("版本获取成功"));
    // The text is compared straight after the click, without waiting, so the version query
    // finishes within the click.
    m_t.click(QStringLiteral("fingerVersionButton"));
    QCOMPARE(m_t.text(QStringLiteral("fingerVersionLine")), QStringLiteral("APP ") + FingerBench::versionBefore(1));
    QCOMPARE(m_t.text(QStringLiteral("fingerStatusLine")), QStringLiteral("版本获取成功"));

    m_t.click(QStringLiteral("fingerConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("连接"), kWaitMs);
    m_t.expectNoProblems();
}

void TestUpgradePagesGoneGlove::fingerPageAllModules_data()
{
    addGoings();
}

void TestUpgradePagesGoneGlove::fingerPageAllModules()
{
    QFETCH(Going, going);
    openFingerPage();
    m_t.click(QStringLiteral("fingerTarget_1"));
    m_t.click(QStringLiteral("fingerConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerConnectButton")), QStringLiteral("断开"), kWaitMs);
    // The glove goes and comes back, but the page is not reconnected. The upgrade of all modules
    // starts from the page as the going left it.
    go(*m_fingerGlove, going);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("fingerSerialStatus")), kGone, kWaitMs);
    comeBack(*m_fingerGlove);

    m_finger->setFirmwarePath(m_package.absoluteFilePath); // what the file dialog hands over
    m_t.click(QStringLiteral("fingerAllButton"));
    // The probe is done when the call returns: all six modules answered.
    QVERIFY2(m_finger->running(), qPrintable(m_finger->statusText()));
    // Module 0 is the one being upgraded, while modules 1 to kTargetCount − 1 show as online with
    // their versions from before.
    QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_0")), QStringLiteral("升级中…"));
    for (int index = 1; index < FingerUpgradeService::kTargetCount; ++index)
        QCOMPARE(m_t.text(QStringLiteral("fingerTargetState_%1").arg(index)),
                 QStringLiteral("在线 ") + FingerBench::versionBefore(index));
    // Stopped by its button, then awaited for up to kStopMs.
    m_t.click(QStringLiteral("fingerStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_finger->running(), kStopMs);
    m_t.expectNoProblems();
}

void TestUpgradePagesGoneGlove::refusedImageOnAConnectedPage_data()
{
    QTest::addColumn<Page>("page");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("status");
    const QString empty = QStringLiteral("固件文件为空");
    // 262145 is one byte over the 262144-byte (256 × 1024) limit named in the message. The empty
    // image checks the other end at 0 bytes.
    const QString tooLarge = QStringLiteral("固件超过 nRF52840 APP 区上限：262145 > 262144");
    QTest::newRow("wireless-chip page, empty image") << Page::Chip << 0 << empty;
    QTest::newRow("wireless-chip page, one byte too large") << Page::Chip << 262145 << tooLarge;
    QTest::newRow("inertial-glove page, empty image") << Page::Inertial << 0 << empty;
    QTest::newRow("inertial-glove page, one byte too large") << Page::Inertial << 262145 << tooLarge;
}

void TestUpgradePagesGoneGlove::refusedImageOnAConnectedPage()
{
    QFETCH(Page, page);
    QFETCH(int, size);
    QFETCH(QString, status);
    // One file per size, for example chip-262145.bin, filled with 0x5A. For size 0 the write
    // returns 0, which still equals size.
    const QString path = m_t.filePath(QStringLiteral("chip-%1.bin").arg(size));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, char(0x5A))) == size);
    file.close();

    const bool chip = page == Page::Chip;
    const QString connect = chip ? QStringLiteral("bcConnectButton") : QStringLiteral("igConnectButton");
    const QString connected = chip ? QStringLiteral("断开") : QStringLiteral("断开串口");
    // The chip page waits for its channel read, then takes the path on the service directly. The
    // inertial page waits for its button text, then takes the path typed into its firmware box.
    if (chip) {
        openChipPage();
        m_t.click(connect);
        QTRY_COMPARE_WITH_TIMEOUT(m_chip->serialStatusText(), QStringLiteral("RF channel read done"), kWaitMs);
        m_chip->setFirmwarePath(path); // what the file dialog hands over
    } else {
        m_t.openUrl(kInertialPage, QStringLiteral("inertialGloveUpgradePage"));
        QTRY_COMPARE_WITH_TIMEOUT(shownPort(m_t.item(QStringLiteral("igPortBox"))), kChipPort, kWaitMs);
        m_t.click(connect);
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(connect), connected, kWaitMs);
        m_t.typeInto(QStringLiteral("igFirmwareBox"), path);
    }
    QCOMPARE(m_t.text(connect), connected);
    // Before the start, the main board forwards to the chip. The record is cleared so that it
    // holds only what the glove hears after the refused start.
    QCOMPARE(passthroughTarget(*m_chipGlove), int(GloveSimulator::kWirelessChip));
    m_chipGlove->clearRecord();

    m_t.click(chip ? QStringLiteral("bcStartButton") : QStringLiteral("igStartButton"));
    // Both services are checked through ServiceState. The check runs straight after the click,
    // without waiting, so the refusal happens within the click.
    ServiceState *service = chip ? static_cast<ServiceState *>(m_chip) : m_inertial;
    QCOMPARE(service->statusText(), status);
    QVERIFY(!service->running());
    // Still connected, the main board still forwarding to the chip.
    QCOMPARE(m_t.text(connect), connected);
    if (chip) {
        QCOMPARE(m_t.text(QStringLiteral("bcConnectionText")), QStringLiteral("已连接"));
        QCOMPARE(m_t.text(QStringLiteral("bcStatusLine")), status);
    } else {
        QCOMPARE(m_t.text(QStringLiteral("igStatusText")), status);
    }
    QCOMPARE(passthroughTarget(*m_chipGlove), int(GloveSimulator::kWirelessChip));

    // "断开": the exit frames are all the glove has heard since the refused
    // start, and the main board answers for itself again.
    m_t.click(connect);
    // Clicking the connect button again disconnects. The wait lasts until the main board stops
    // forwarding to the chip.
    QTRY_COMPARE_WITH_TIMEOUT(passthroughTarget(*m_chipGlove), int(GloveSimulator::kMainBoard), kWaitMs);
    const QList<HostUnit> heard = m_chipGlove->record().units();
    QVERIFY(!heard.isEmpty());
    // Every unit heard must be command 35000 with first parameter 0. Any frame from the refused
    // upgrade would fail here, and an empty record fails the check above.
    for (const HostUnit &unit : heard)
        QVERIFY2(unit.isCommand(35000) && unit.p0() == 0.0f, unit.bytes.toHex(' ').constData());
    auto *mainBoard = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    QVERIFY(mainBoard);
    // Queries the main board on the same port at 921600. The version text is cleared afterwards so
    // that no later case reads this value.
    QVERIFY(mainBoard->queryVersion(kChipPort, QStringLiteral("921600")));
    QCOMPARE(mainBoard->versionText(), kMainBoardVersion);
    mainBoard->clearVersionText();
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestUpgradePagesGoneGlove)
#include "test_upgrade_pages_gone_glove.moc"
