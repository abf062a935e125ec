// The main-board upgrade page in the real main window, opened from the
// navigation pane and clicked like a person would, against a simulated glove
// on a pseudo-terminal, with a package made by the fixture tool: the port
// preselection, the console's connect and version read, the firmware chosen
// in the file dialog, a whole upgrade with its state, progress, version and
// log, a stop, the status texts, and the stress harness running iterations
// through the page by itself.

#include "cli/SerialUpgradeStressHarness.h"
#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/Hc32BootLoader.h"
#include "tests/common/TestSupport.h"
#include "tests/qml/PageTest.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

// Bounds every wait for the page or the glove to react to one click; a whole upgrade gets kRunMs
// instead.
constexpr int kWaitMs = 8000;
// Bounds one whole upgrade; the stress case waits iterations × kRunMs for the window to quit, so 2
// × 60000 = 120000 ms for its two-upgrade row.
constexpr int kRunMs = 60000;
// Given to the fixture tool with --key and put in the firmware-key environment variable for the
// whole class, so the packages and the window started later go by the same key.
const char *const kKeyHex = "8F1C22A07B4E9D3516C0AE57F2D8413B96E0A5C7D1F2038B4A6E9C0D7B3F5A21";
// What the simulated boot-loader reports after a commit; initTestCase checks it differs from the
// version before, so seeing it in upgradeFromThePage shows the commit happened.
constexpr quint32 kVersionAfterCommit = 251888;
// The glove the page is expected to use; a second glove on COM3 is listed before it.
const QString kPort = QStringLiteral("COM5");

} // namespace

// Qt Test runs the private slots in declaration order over one window and one glove, so each case
// starts from what the one before left: a firmware path chosen, the console closed, the page still
// open.
class TestSerialUpgradePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Must come first: it checks the page as never connected and never run.
    void pageBeforeAnyRun();
    void statusTexts_data();
    void statusTexts();
    void connectReadsTheVersionThroughTheConsole();
    void aGoneGloveShowsOffLine_data();
    void aGoneGloveShowsOffLine();
    void firmwareChosenInTheDialog();
    void upgradeFromThePage();
    void stopFromThePage();
    // Ends the shared window and starts its own with the harness on, which is why it is declared
    // last.
    void stressHarnessRunsIterations_data();
    void stressHarnessRunsIterations();

private:
    bool makePackage(const QString &path, int imageBytes);

    // Started once in initTestCase after the gloves are added to it, and ended in cleanupTestCase.
    PageTest m_t;
    // The glove on kPort; initTestCase sets its after-commit version and a small reply delay on
    // its own thread.
    GloveSimThread *m_glove = nullptr;
    QString m_package;    // a 24 KiB image
    QString m_bigPackage; // 160 KiB: a stop or a time-out lands during its upload
    // The main board's version before any upgrade, read from the glove's version payload; it is
    // what a connect shows.
    quint32 m_appVersion = 0;
    // Objects the running window publishes by name; the stress case starts a new window and takes
    // m_service again from it.
    SerialUpgradeService *m_service = nullptr;
    AppShell *m_shell = nullptr;
};

void TestSerialUpgradePage::initTestCase()
{
    QVERIFY(m_t.isValid());
    // Unset only in cleanupTestCase, after the window has ended.
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);

    // Both packages are made before the window starts; a failed tool run fails the whole class
    // here.
    m_package = m_t.filePath(QStringLiteral("glove-main.firmware"));
    QVERIFY(makePackage(m_package, 24 * 1024));
    m_bigPackage = m_t.filePath(QStringLiteral("big.firmware"));
    QVERIFY(makePackage(m_bigPackage, 160 * 1024));

    QVERIFY((m_glove = m_t.addGlove(kPort)));
    // The lambda writes m_appVersion, hence the capture by reference.
    m_glove->call([&](GloveSimulator &sim) {
        hc32BootLoader(sim, GloveSimulator::kMainBoard)->settings.versionAfterCommit = kVersionAfterCommit;
        // The first four bytes of the payload, taken as a little-endian number.
        m_appVersion = qFromLittleEndian<quint32>(sim.board(GloveSimulator::kMainBoard).versionPayload.constData());
        sim.faults().replyDelayMs = 3; // acknowledgements a little late, so a stop lands in the upload
    });
    // Zero would mean nothing was read; an equal value would make the version check after an
    // upgrade prove nothing.
    QVERIFY(m_appVersion != 0 && m_appVersion != kVersionAfterCommit);
    // Another port comes first in the list; the page remembers COM5.
    QVERIFY(m_t.addGlove(QStringLiteral("COM3")));
    // Remembered under the upgrade service's owner key before start, so the page opened below has
    // it to preselect over the first-listed COM3.
    SerialPortCoordinator::instance()->rememberPreferredPort(SerialUpgradeService::ownerKey(), kPort);

    QVERIFY(m_t.start());
    m_service = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(m_service && m_shell);
    // Opened from the navigation pane as a person would; the cases up to the stress one work on
    // this page.
    m_t.openFromPane(QStringLiteral("serial_upgrade"), QStringLiteral("手套升级"), QStringLiteral("serialUpgradePage"));
    QVERIFY(m_t.page());
}

void TestSerialUpgradePage::cleanupTestCase()
{
    // The window ends before the key is taken away.
    m_t.end();
    qunsetenv("VELMARIX_FIRMWARE_KEY");
}

// A package of a demo image under the test key, by the fixture tool.
bool TestSerialUpgradePage::makePackage(const QString &path, int imageBytes)
{
    // Waits up to 30000 ms for the tool.
    const auto made = TestSupport::runProcess(
        TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
        {QStringLiteral("--key"), QString::fromLatin1(kKeyHex), QStringLiteral("--demo-image"),
         QString::number(imageBytes), path},
        30000);
    if (!made.finished || made.exitCode != 0)
        qWarning("%s", made.standardError.constData());
    // False both when the tool did not finish in time and when it exited non-zero; in either case
    // its error output was already warned.
    return made.finished && made.exitCode == 0;
}

void TestSerialUpgradePage::pageBeforeAnyRun()
{
    // The remembered port is preselected although another one comes first.
    QStringList names;
    // listEntryName strips an entry down to its port name, so the list can be compared with plain
    // names.
    for (const QString &entry : m_shell->availablePorts())
        names << listEntryName(entry);
    // Without COM3 ahead of COM5, a COM5 preselection would prove nothing about the remembered
    // port; the message lists the names seen.
    QVERIFY2(names.contains(QStringLiteral("COM3")) && names.indexOf(QStringLiteral("COM3")) < names.indexOf(kPort),
             qPrintable(names.join(QLatin1String(", "))));
    // Retried, since the box may take the remembered port after the page first shows.
    QTRY_COMPARE_WITH_TIMEOUT(
        listEntryName(m_t.item(QStringLiteral("upgradePortBox"))->property("currentText").toString()), kPort,
        kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeTitle")), QStringLiteral("手套升级"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("待命"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeProgressLabel")), QStringLiteral("进度"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeProgressText")), QStringLiteral("0%"));
    // Idle: the console's status shows.
    QCOMPARE(m_t.text(QStringLiteral("upgradeStatusText")), m_shell->serialStatusText());
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("未连接"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeFirmwareName")), QStringLiteral("未选择固件"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStartButton")), QStringLiteral("开始升级"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectButton")), QStringLiteral("连接"));
    QVERIFY(!m_t.item(QStringLiteral("upgradeStopButton"))->isVisible());
    // The page's own function must agree with the box.
    QCOMPARE(listEntryName(m_t.evaluate(QStringLiteral("page.currentPortText()")).toString()), kPort);
    m_t.expectNoProblems();
}

// Each row feeds page.friendlyStatus the service's status text and its two flags and names the
// text the page should show.
void TestSerialUpgradePage::statusTexts_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("shown");
    const QString standby =
        QStringLiteral("设备完全无回应，转入守候模式：请重新插拔 USB 供电，插上瞬间将自动重新同步（按停止可退出）");
    // A running status with no known step text is shown unchanged here, while the "other step" row
    // below falls back to the generic running text.
    QTest::newRow("standby shown as is") << standby << true << false << standby;
    QTest::newRow("waiting for the app") << "Waiting for APP version after reboot" << true << false
                                         << QStringLiteral("等待 APP 启动");
    QTest::newRow("erase before staging") << "Preparing 240K RAM staging area and erasing target APP sectors" << true
                                          << false << QStringLiteral("正在准备 Flash");
    QTest::newRow("upload") << "Uploading firmware to BootLoader RAM staging area" << true << false
                            << QStringLiteral("正在写入固件");
    QTest::newRow("verify") << "Verifying firmware CRC" << true << false << QStringLiteral("正在校验 CRC");
    // Names both the CRC and the commit; the row pins that the commit step is what shows.
    QTest::newRow("commit") << "CRC passed, committing 24576 bytes from RAM to APP flash" << true << false
                            << QStringLiteral("正在提交 APP");
    QTest::newRow("sync") << "BootLoader sync round 3: try GetSync up to 5 times" << true << false
                          << QStringLiteral("正在同步 BootLoader");
    QTest::newRow("other step") << "Offset 1024 has no program ACK, resend current chunk" << true << false
                                << QStringLiteral("升级进行中");
    // Only the completed flag tells success apart; the same flags with a failure text give "升级失败".
    QTest::newRow("completed") << QStringLiteral("串口升级完成") << false << true << QStringLiteral("升级完成");
    QTest::newRow("failed") << QStringLiteral("串口升级失败") << false << false << QStringLiteral("升级失败");
    QTest::newRow("failed, English") << "BootLoader sync failed" << false << false << QStringLiteral("升级失败");
    QTest::newRow("cancelled") << QStringLiteral("串口升级已取消") << false << false << QStringLiteral("已取消");
    QTest::newRow("cancelled, English") << "Serial upgrade cancelled" << false << false << QStringLiteral("已取消");
    // A refusal before any run is shown as it came.
    QTest::newRow("refusal as is") << QStringLiteral("请先选择串口") << false << false << QStringLiteral("请先选择串口");
    QTest::newRow("idle") << "Idle" << false << false << QStringLiteral("等待开始");
    // An empty status shows the same as "Idle".
    QTest::newRow("nothing") << "" << false << false << QStringLiteral("等待开始");
}

void TestSerialUpgradePage::statusTexts()
{
    QFETCH(QString, status);
    QFETCH(bool, running);
    QFETCH(bool, completed);
    // Builds for instance page.friendlyStatus('Idle', false, false); the status goes inside single
    // quotes as it stands, so no row may hold a single quote.
    const QString expression = QStringLiteral("page.friendlyStatus(%1, %2, %3)")
                                   .arg(QStringLiteral("'%1'").arg(status), running ? "true" : "false",
                                        completed ? "true" : "false");
    // Compared with the row's "shown" column.
    QTEST(m_t.evaluate(expression).toString(), "shown");
}

void TestSerialUpgradePage::connectReadsTheVersionThroughTheConsole()
{
    // "连接" opens the console's link, so the lease goes to the shell's owner key, not the upgrade
    // service's.
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_shell->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectButton")), QStringLiteral("断开"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), AppShell::serialOwnerKey());
    // The version is read after the link opens, hence the retry.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(m_appVersion), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeStatusText")), m_shell->serialStatusText());

    // The second click closes the link; the version falls back to "—".
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("未连接"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
    m_t.expectNoProblems();
}

void TestSerialUpgradePage::aGoneGloveShowsOffLine_data()
{
    // Two ways the glove goes: its line hangs up, or it is unplugged and later plugged back.
    QTest::addColumn<bool>("hangUp");
    QTest::newRow("hung up") << true;
    QTest::newRow("unplugged, then plugged back") << false;
}

void TestSerialUpgradePage::aGoneGloveShowsOffLine()
{
    // The console holds the port the page shows as connected: a glove that
    // goes shows off line once, and one click of "连接" opens the port anew
    // once it is back.
    QFETCH(bool, hangUp);
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(m_appVersion), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接"));

    // Spied before the glove goes, so every status change from then on is counted.
    QSignalSpy statuses(m_shell, &AppShell::serialStatusTextChanged);
    m_glove->call([hangUp](GloveSimulator &sim) {
        if (hangUp)
            sim.hangUp();
        else
            sim.unplug();
    });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("离线"), kWaitMs);
    // The link stays open, but the shell's status names the glove as gone.
    QCOMPARE(m_shell->serialStatusText(), SerialPortHolder::kDeviceGoneText);
    // The glove that comes back may be another: its version is read again.
    QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectButton")), QStringLiteral("连接"));
    // Still open, which is why the button must read "连接" rather than "断开".
    QVERIFY(m_shell->serialConnected()); // open, but quiet
    QTest::qWait(1500);
    // After 1.5 s, exactly one status change: the loss is reported once, not repeated.
    QCOMPARE(statuses.size(), 1); // told once
    // The version query says the glove is gone, not that it timed out.
    QVERIFY(!m_shell->querySerialVersionForUpgrade());
    QCOMPARE(m_shell->serialStatusText(), SerialPortHolder::kDeviceGoneText);

    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    // One click after the replug is enough to open the port anew and read the version.
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(m_appVersion), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeConnectButton")), QStringLiteral("断开"));
    // Closed again, so the next cases start with the console off.
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->serialConnected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestSerialUpgradePage::firmwareChosenInTheDialog()
{
    // Found by object name among the page's children, before the dialog is opened.
    QObject *dialog = m_t.page()->findChild<QObject *>(QStringLiteral("firmwareDialog"));
    QVERIFY(dialog);
    // Only packages with the .firmware suffix are offered.
    QCOMPARE(dialog->property("nameFilters").toStringList(), QStringList{QStringLiteral("固件文件 (*.firmware)")});
    m_t.click(QStringLiteral("upgradeChooseButton"));
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("visible").toBool(), kWaitMs);
    settle();
    // The folder of the package, its entry, then "Open", as a person would.
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(m_t.filePath()));
    QQuickItem *entry = nullptr;
    // Assigns inside the retried condition, so entry holds the item once it shows.
    QTRY_VERIFY_WITH_TIMEOUT((entry = findVisibleText(m_t.window(), QStringLiteral("glove-main.firmware"))), kWaitMs);
    m_t.screenshot(QStringLiteral("serial-upgrade-firmware-dialog"));
    WindowTest::click(entry);
    // Found by its label "Open", so this depends on the dialog's English button text.
    QQuickItem *open = findItem(m_t.window()->contentItem(), [](QQuickItem *candidate) {
        return isButton(candidate) && candidate->property("text").toString() == QLatin1String("Open");
    });
    QVERIFY(open);
    WindowTest::click(open);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), kWaitMs);
    // Retried: the service gets the path once the dialog has closed.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->firmwarePath(), m_package, kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeFirmwareName")), QStringLiteral("glove-main.firmware"));
    settle();
    m_t.expectNoProblems();
}

void TestSerialUpgradePage::upgradeFromThePage()
{
    // Falls back to setting the path directly, so this case does not hang on the dialog case.
    if (m_service->firmwarePath().isEmpty())
        m_service->setFirmwarePath(m_package);
    // The console holds the port: starting closes it first.
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_shell->serialConnected(), kWaitMs);
    QTest::qWait(500);

    // What the page's two texts showed, change by change.
    QSignalSpy progressShown(m_t.item(QStringLiteral("upgradeProgressText")), SIGNAL(textChanged(QString)));
    QSignalSpy statusShown(m_t.item(QStringLiteral("upgradeStatusText")), SIGNAL(textChanged(QString)));
    QVERIFY(progressShown.isValid() && statusShown.isValid());
    const auto texts = [](const QSignalSpy &spy) {
        QStringList shown;
        for (const QList<QVariant> &arguments : spy)
            shown << arguments.first().toString();
        return shown;
    };

    m_t.click(QStringLiteral("upgradeStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running(), kWaitMs);
    QVERIFY(!m_shell->serialConnected());
    // The lease has moved from the console to the upgrade service.
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), SerialUpgradeService::ownerKey());
    QCOMPARE(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("升级中"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStartButton")), QStringLiteral("升级中"));
    // While running, every control that could change the port or the firmware is disabled; the
    // failing name is printed.
    for (const char *name : {"upgradeStartButton", "upgradePortBox", "upgradeConnectButton", "upgradeRefreshButton",
                             "upgradeChooseButton", "upgradeFirmwareArea"})
        QVERIFY2(!m_t.item(QString::fromLatin1(name))->property("enabled").toBool(), name);
    QVERIFY(m_t.item(QStringLiteral("upgradeStopButton"))->isVisible());
    QVERIFY(m_t.item(QStringLiteral("upgradeStopButton"))->isEnabled());
    // The writing step shows (however briefly: a busy machine may let the
    // glove answer the few packets in one go).
    QTRY_VERIFY_WITH_TIMEOUT(texts(statusShown).contains(QStringLiteral("正在写入固件")), kRunMs);
    QTest::qWait(400); // the bar's animation
    m_t.screenshot(QStringLiteral("serial-upgrade-running"));

    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kRunMs);
    QCOMPARE(m_service->statusText(), QStringLiteral("串口升级完成"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("完成"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeProgressLabel")), QStringLiteral("升级完成"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeProgressText")), QStringLiteral("100%"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStatusText")), QStringLiteral("升级完成"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(kVersionAfterCommit));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStartButton")), QStringLiteral("开始升级"));
    QVERIFY(!m_t.item(QStringLiteral("upgradeStopButton"))->isVisible());
    QVERIFY(m_t.item(QStringLiteral("upgradeStartButton"))->isEnabled());
    // Empty: the run has given the port back.
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QString());
    QVERIFY(m_t.text(QStringLiteral("upgradeLogBox")).contains(QStringLiteral("Serial upgrade completed")));
    QVERIFY(m_t.text(QStringLiteral("upgradeLogBox")).contains(QStringLiteral("固件包：glove-main.firmware")));

    // The page followed the run: rising numbers, the steps in their order.
    const QStringList progressTexts = texts(progressShown);
    const QStringList statusTexts = texts(statusShown);
    // At least four changes, so a page that jumped straight to 100% fails.
    QVERIFY2(progressTexts.size() >= 4, qPrintable(progressTexts.join(' ')));
    // Starting at -1 lets a first "0%" pass.
    int last = -1;
    for (const QString &shown : std::as_const(progressTexts)) {
        // chopped(1) drops the "%": "42%" gives 42; each value must be no lower than the one
        // before.
        const int value = shown.chopped(1).toInt();
        QVERIFY2(shown.endsWith('%') && value >= last, qPrintable(progressTexts.join(' ')));
        last = value;
    }
    // Each step is searched from just after the previous one found, so the steps must appear in
    // this order; repeats and other texts between them are allowed.
    int from = 0;
    for (const QString &step : {QStringLiteral("正在同步 BootLoader"), QStringLiteral("正在准备 Flash"),
                                QStringLiteral("正在写入固件"), QStringLiteral("正在校验 CRC"),
                                QStringLiteral("正在提交 APP"), QStringLiteral("等待 APP 启动"),
                                QStringLiteral("升级进行中"), QStringLiteral("升级完成")}) {
        const int at = int(statusTexts.indexOf(step, from));
        QVERIFY2(at >= 0, qPrintable(step + QLatin1String(" in ") + statusTexts.join(QLatin1String(" | "))));
        from = at + 1;
    }

    // The bar is full once its animation has run; a busy machine draws the
    // animation's frames late, so its end is waited for.
    QQuickItem *fill = m_t.item(QStringLiteral("upgradeProgressFill"));
    QVERIFY(fill && fill->parentItem());
    QTRY_COMPARE_WITH_TIMEOUT(qRound(fill->width()), qRound(fill->parentItem()->width()), kWaitMs);
    m_t.screenshot(QStringLiteral("serial-upgrade-finished"));
    m_t.expectNoProblems();
}

void TestSerialUpgradePage::stopFromThePage()
{
    // The big package takes long enough that the stop lands during its upload.
    m_service->setFirmwarePath(m_bigPackage);
    m_t.click(QStringLiteral("upgradeStartButton"));
    // Progress of at least 2 means the run is under way before the stop is clicked.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->running() && m_service->progress() >= 2, kRunMs);
    QCOMPARE(m_t.text(QStringLiteral("upgradeProgressLabel")), QStringLiteral("进度"));
    m_t.click(QStringLiteral("upgradeStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_service->statusText(), QStringLiteral("串口升级已取消"));
    QCOMPARE(m_t.text(QStringLiteral("upgradeStatusText")), QStringLiteral("已取消"));
    // A cancelled run leaves the page idle, not failed.
    QCOMPARE(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("待命"));
    // Below 80 shows the run was cut short, not allowed to finish.
    QVERIFY(m_service->progress() < 80);
    // No commit happened, so no version is shown.
    QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
    // Retried: the lease comes back only after the run's thread ends.
    QTRY_COMPARE_WITH_TIMEOUT(SerialPortCoordinator::instance()->leaseOwner(kPort), QString(), kWaitMs);
    QVERIFY(m_t.text(QStringLiteral("upgradeLogBox")).contains(QStringLiteral("用户请求停止升级")));
    m_t.expectNoProblems();
}

void TestSerialUpgradePage::stressHarnessRunsIterations_data()
{
    QTest::addColumn<QString>("package"); // "small", "big" or a missing file
    QTest::addColumn<int>("iterations");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("phase");   // how each iteration ended
    QTest::addColumn<QString>("verb");    // its line in the session log
    QTest::addColumn<QString>("status");
    // Two whole upgrades with the small package, each well inside its time-out.
    QTest::newRow("two upgrades") << "small" << 2 << 120000 << "iteration-finished" << "finished"
                                  << QStringLiteral("串口升级完成");
    QTest::newRow("timed out and stopped") << "big" << 1 << 1000 << "iteration-timeout" << "timed out"
                                           << QString(); // the step the run was in
    QTest::newRow("start refused") << "missing.firmware" << 1 << 120000 << "start-failure" << "start failed"
                                   << QString(); // the package reader's error
}

void TestSerialUpgradePage::stressHarnessRunsIterations()
{
    QFETCH(QString, package);
    QFETCH(int, iterations);
    QFETCH(int, timeoutMs);
    QFETCH(QString, phase);
    QFETCH(QString, verb);
    QFETCH(QString, status);

    // Ends the shared window, since the harness runs in a window started with its own
    // configuration.
    m_t.endWindow();
    // One folder per row, spaces turned to dashes: "two upgrades" gives "stress-two-upgrades".
    const QString output = m_t.filePath(QStringLiteral("stress-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    HarnessConfigs configs;
    configs.stress.enabled = true;
    configs.stress.portName = kPort;
    configs.stress.baudRateText = QStringLiteral("115200"); // the page always uses 921600
    // "small" and "big" pick the packages made in initTestCase; anything else names a file in the
    // fixture's folder that is never made.
    configs.stress.firmwarePath = package == QLatin1String("small") ? m_package
                                  : package == QLatin1String("big") ? m_bigPackage
                                                                    : m_t.filePath(package);
    configs.stress.outputDir = output;
    configs.stress.maxIterations = iterations;
    configs.stress.snapshotIntervalMs = 200;
    configs.stress.iterationTimeoutMs = timeoutMs;

    QVERIFY(m_t.start(configs));
    auto *harness = m_t.published<SerialUpgradeStressHarness>(QStringLiteral("StressHarness"));
    QVERIFY(harness && harness->enabled());
    m_service = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    QVERIFY(m_service);
    // Spied before any iteration can end, so the quit is not missed.
    QSignalSpy quit(&m_t.session().road().engine(), &QQmlEngine::exit);

    // The window opens the page by itself; the page runs the iterations and
    // quits after the last one.
    m_t.waitForPage(QStringLiteral("serialUpgradePage"));
    QVERIFY(m_t.page());
    // The window opens the page and starts the first iteration without a click.
    QTRY_COMPARE_WITH_TIMEOUT(harness->currentIteration(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, iterations * kRunMs);
    // The window quits with 0 even for the refused start.
    QCOMPARE(quit.first().first().toInt(), 0);
    QCOMPARE(harness->currentIteration(), iterations);
    QVERIFY(!m_service->running());

    // A missing file reads as a marker naming it, so the failing check's message shows which file
    // was absent.
    auto read = [&](const QString &name) {
        QFile file(QDir(output).filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                              : QStringLiteral("<missing %1>").arg(name);
    };
    const QString session = read(QStringLiteral("session.log"));
    QVERIFY2(session.contains(QStringLiteral("Page ready: 手套升级")), qPrintable(session));
    for (int i = 1; i <= iterations; ++i) {
        QVERIFY2(session.contains(QStringLiteral("Iteration %1 started").arg(i)), qPrintable(session));
        QVERIFY2(session.contains(QStringLiteral("Iteration %1 %2: %3").arg(i).arg(verb, status)), qPrintable(session));
        // Six digits padded with zeros: iteration 1 gives "000001".
        const QString number = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        const QString final = read(QStringLiteral("iteration-%1.final.txt").arg(number));
        QVERIFY2(final.contains(QStringLiteral("phase=%1\n").arg(phase)), qPrintable(final));
        QVERIFY2(final.contains(QStringLiteral("running=false\n")), qPrintable(final));
        QVERIFY2(final.contains(QStringLiteral("port=COM5\n")), qPrintable(final));
        if (phase == QLatin1String("iteration-finished")) {
            QVERIFY2(final.contains(QStringLiteral("progress=100\n")), qPrintable(final));
            // The final record names 921600 although the harness was given 115200.
            QVERIFY2(final.contains(QStringLiteral("目标串口：COM5，升级全程固定使用波特率 921600")), qPrintable(final));
        }
        // A refused start is not checked for live snapshots.
        if (phase != QLatin1String("start-failure")) {
            const QString live = read(QStringLiteral("iteration-%1.live.txt").arg(number));
            QVERIFY2(live.contains(QStringLiteral("phase=snapshot\n")), qPrintable(live));
        }
    }
    // The harness stops at maxIterations.
    QVERIFY(!session.contains(QStringLiteral("Iteration %1 started").arg(iterations + 1)));
    if (phase == QLatin1String("iteration-timeout")) {
        // The page stopped the run after the time-out.
        QVERIFY2(session.contains(QStringLiteral("Iteration 1 timed out: ")), qPrintable(session));
        // The time-out ends the run through a stop, so it reads as cancelled with the stop's log
        // line.
        QCOMPARE(m_service->statusText(), QStringLiteral("串口升级已取消"));
        QVERIFY(m_service->logText().contains(QStringLiteral("用户请求停止升级")));
    }
    // The lease comes back once the run's thread has ended.
    QTRY_COMPARE_WITH_TIMEOUT(SerialPortCoordinator::instance()->leaseOwner(kPort), QString(), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestSerialUpgradePage)

#include "test_serial_upgrade_page.moc"
