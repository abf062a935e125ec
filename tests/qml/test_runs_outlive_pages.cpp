// A run outlives the page that began it, and a page shows the run, not what
// another page did meanwhile. In the real main window, over the simulator's
// port folder, with the gloves' own records:
// - the serial-upgrade stress harness's run is the harness's: the page made
//   anew ("首页", then "手套升级") during the first iteration, finished or
//   timed out, shows the run; every iteration is recorded as it ended, and
//   the window quits by itself after the last;
// - the main-board page's run holds glove B while the serial console (the
//   link the two pages share) opens glove A: the page keeps B until the run
//   ends, its next "开始升级" goes to B and A hears no upgrade, a pick of A
//   still wins; the console opened after the run moves the page to A, as
//   the shared link always does;
// - what the page shows beside its box is of the glove there: the version
//   and the outcome of B's run never stand beside A (the console opened
//   after the run: "—", "待命", until "连接" reads A's own), and while the
//   link holds A beside B's box its state names A.

#include "cli/SerialUpgradeStressHarness.h"
#include "link/AppShell.h"
#include "link/ListEntryName.h"
#include "link/SerialPortChoice.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/Hc32BootLoader.h"
#include "tests/common/TestSupport.h"
#include "tests/qml/PageTest.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
const char *const kKeyHex = "8F1C22A07B4E9D3516C0AE57F2D8413B96E0A5C7D1F2038B4A6E9C0D7B3F5A21";
// A listed first, B the main-board page's glove; the stress harness's own.
const QString kFirst = QStringLiteral("COM10");
const QString kPicked = QStringLiteral("COM74");
const QString kStressName = QStringLiteral("COM27");
const QString kPages = QStringLiteral("qrc:/qml/qml/page/");
const QString kConsoleUrl = kPages + QStringLiteral("SerialConsolePage.qml");
const QString kConsoleName = QStringLiteral("串口监视");
// A's main board, and B's once upgraded.
constexpr quint32 kVersionOfA = 250101;
constexpr quint32 kVersionAfterRun = 251346;

// The glove's main-board boot-loader, read on the glove's thread.
Hc32BootLoaderBoard *bootLoader(GloveSimulator &sim)
{
    return hc32BootLoader(sim, GloveSimulator::kMainBoard);
}

int erasesOf(GloveSimThread *glove)
{
    return glove->fetch([](GloveSimulator &sim) { return bootLoader(sim)->erases; });
}

int commitsOf(GloveSimThread *glove)
{
    return glove->fetch([](GloveSimulator &sim) { return bootLoader(sim)->commits; });
}

// The boot-loader requests (GetSync) the glove received since its record was cleared.
int syncRequestsIn(GloveSimThread *glove)
{
    int count = 0;
    for (const SimWire::HostUnit &unit : glove->record().units())
        count += unit.isCommand(33) ? 1 : 0;
    return count;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing %1>").arg(path);
}

} // namespace

class TestRunsOutlivePages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void theStressRunOutlivesThePage_data();
    void theStressRunOutlivesThePage();
    void theConsoleOpenedDuringARunLeavesThePageOnTheRunsPort_data();
    void theConsoleOpenedDuringARunLeavesThePageOnTheRunsPort();

private:
    void forgetWhatGlovesHeard();
    QString state(QQuickItem *box) const;
    // A package of an 8 KiB image under kKeyHex (which each test sets as
    // the firmware key while it runs).
    QString stressPackage();

    PageTest m_t;
    GloveSimThread *m_first = nullptr;
    GloveSimThread *m_picked = nullptr;
    GloveSimThread *m_stressNamed = nullptr;
};

void TestRunsOutlivePages::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_picked = m_t.addGlove(kPicked)));
    QVERIFY((m_first = m_t.addGlove(kFirst)));
    QVERIFY((m_stressNamed = m_t.addGlove(kStressName)));
    m_first->call([](GloveSimulator &sim) {
        QByteArray payload = sim.board(GloveSimulator::kMainBoard).versionPayload;
        qToLittleEndian<quint32>(kVersionOfA, payload.data());
        sim.board(GloveSimulator::kMainBoard).versionPayload = payload;
    });
    m_picked->call([](GloveSimulator &sim) { bootLoader(sim)->settings.versionAfterCommit = kVersionAfterRun; });
}

void TestRunsOutlivePages::cleanupTestCase()
{
    m_t.end();
}

void TestRunsOutlivePages::init()
{
    // Each case starts with the gloves it needs plugged in: A and B, or the harness's.
    m_first->call([](GloveSimulator &sim) { sim.replug(); });
    m_picked->call([](GloveSimulator &sim) { sim.replug(); });
    m_stressNamed->call([](GloveSimulator &sim) { sim.unplug(); });
}

void TestRunsOutlivePages::forgetWhatGlovesHeard()
{
    m_first->clearRecord();
    m_picked->clearRecord();
}

QString TestRunsOutlivePages::state(QQuickItem *box) const
{
    return QStringLiteral("listed %1; shown \"%2\", index %3, port text \"%4\"")
        .arg(listedPorts(box).join(QLatin1Char(',')), shownText(box),
             QString::number(box->property("currentIndex").toInt()), box->property("portText").toString());
}

QString TestRunsOutlivePages::stressPackage()
{
    const QString package = m_t.filePath(QStringLiteral("stress.firmware"));
    if (QFile::exists(package))
        return package;
    const auto made = TestSupport::runProcess(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
                                              {QStringLiteral("--key"), QString::fromLatin1(kKeyHex),
                                               QStringLiteral("--demo-image"), QString::number(8 * 1024), package},
                                              30000);
    if (!made.finished || made.exitCode != 0) {
        qWarning("velmarix-make-firmware: %s", made.standardError.constData());
        return QString();
    }
    return package;
}

void TestRunsOutlivePages::theStressRunOutlivesThePage_data()
{
    // Whether the first iteration's upgrade is left without the boot-loader's
    // answer to its sync until the iteration's time-out stops it.
    QTest::addColumn<bool>("timesOut");
    QTest::newRow("made anew during the first upgrade") << false;
    QTest::newRow("made anew during a first upgrade that times out") << true;
}

// The stress harness's run is the harness's: the page made anew (and the one
// that began the run destroyed) during the first iteration, that iteration
// is recorded as it ended, the second runs and is recorded, and the window
// quits by itself after it. The new page shows the run.
void TestRunsOutlivePages::theStressRunOutlivesThePage()
{
    QFETCH(bool, timesOut);
    constexpr int kIterations = 2;
    // Long enough for the page to be made anew while it lasts, on a busy machine.
    constexpr int kLongEraseMs = 10000;
    constexpr int kTimeoutMs = 12000;
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);
    const auto unsetKey = qScopeGuard([] { qunsetenv("VELMARIX_FIRMWARE_KEY"); });
    const QString package = stressPackage();
    QVERIFY(!package.isEmpty());
    GloveSimThread *glove = m_stressNamed;
    glove->call([timesOut](GloveSimulator &sim) {
        sim.replug();
        bootLoader(sim)->settings.eraseMs = timesOut ? 100 : kLongEraseMs;
        bootLoader(sim)->switches.syncAnswer = timesOut ? Hc32BootLoaderSwitches::SyncAnswer::None
                                                        : Hc32BootLoaderSwitches::SyncAnswer::Ok;
    });
    const auto restoreGlove = qScopeGuard([glove] {
        glove->call([](GloveSimulator &sim) {
            bootLoader(sim)->settings.eraseMs = 100;
            bootLoader(sim)->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::Ok;
        });
    });
    const int commitsBefore = commitsOf(glove);
    glove->clearRecord();

    const QString output = m_t.filePath(QStringLiteral("stress-anew-%1").arg(timesOut ? "timeout" : "finished"));
    HarnessConfigs configs;
    configs.stress.enabled = true;
    configs.stress.portName = kStressName;
    configs.stress.baudRateText = QStringLiteral("921600");
    configs.stress.firmwarePath = package;
    configs.stress.outputDir = output;
    configs.stress.maxIterations = kIterations;
    configs.stress.snapshotIntervalMs = 200;
    configs.stress.iterationTimeoutMs = timesOut ? kTimeoutMs : 120000;
    QVERIFY(m_t.start(configs));
    QSignalSpy quit(&m_t.session().road().engine(), &QQmlEngine::exit);
    auto *service = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    auto *harness = m_t.published<SerialUpgradeStressHarness>(QStringLiteral("StressHarness"));
    QVERIFY(service && harness);
    m_t.waitForPage(QStringLiteral("serialUpgradePage"));

    // The first iteration's upgrade has reached the glove: its erase, or its
    // sync that goes unanswered.
    QTRY_VERIFY_WITH_TIMEOUT(harness->currentIteration() == 1 && service->running(), kWaitMs);
    if (timesOut)
        QTRY_VERIFY_WITH_TIMEOUT(syncRequestsIn(glove) > 0, kWaitMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(erasesOf(glove) == 1, kWaitMs);

    // "首页": the page that began the run is gone, the run goes on.
    QPointer<QQuickItem> first = m_t.page();
    m_t.openFromPane(QStringLiteral("home"), QStringLiteral("首页"), QStringLiteral("featureCard01"));
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), kWaitMs);
    const QDateTime pageGone = QDateTime::currentDateTime();
    QVERIFY(service->running());
    QCOMPARE(harness->currentIteration(), 1);
    QVERIFY(harness->iterationActive());
    QVERIFY(!harness->iterationTimedOut());
    // "手套升级": the new page shows the run on the harness's port.
    m_t.openFromPane(QStringLiteral("serial_upgrade"), QStringLiteral("手套升级"), QStringLiteral("serialUpgradePage"));
    QQuickItem *box = m_t.item(QStringLiteral("upgradePortBox"));
    QVERIFY(box);
    QCOMPARE(listEntryName(box->property("editText").toString()), kStressName);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("升级中"), kWaitMs);
    QVERIFY(!m_t.enabled(QStringLiteral("upgradeStartButton")));

    const QString first1 = QDir(output).filePath(QStringLiteral("iteration-000001.final.txt"));
    if (timesOut) {
        // Once the first iteration has timed out, the glove answers again.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(first1), kTimeoutMs + kWaitMs);
        glove->call([](GloveSimulator &sim) {
            bootLoader(sim)->switches.syncAnswer = Hc32BootLoaderSwitches::SyncAnswer::Ok;
        });
    }
    // The window quits by itself after the last iteration.
    QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 3 * 60000);
    QCOMPARE(quit.first().first().toInt(), 0);
    QCOMPARE(harness->currentIteration(), kIterations);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(SerialPortCoordinator::instance()->leaseOwner(kStressName), QString(), kWaitMs);

    // Every iteration recorded as it ended; the glove's own record agrees.
    const QString session = readText(QDir(output).filePath(QStringLiteral("session.log")));
    QCOMPARE(session.count(QStringLiteral("] Page ready: 手套升级\n")), 2);
    for (int i = 1; i <= kIterations; ++i) {
        const bool timedOut = timesOut && i == 1;
        const QString number = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        QVERIFY2(session.contains(QStringLiteral("] Iteration %1 started\n").arg(i)), qPrintable(session));
        const QString final = readText(QDir(output).filePath(QStringLiteral("iteration-%1.final.txt").arg(number)));
        QVERIFY2(final.contains(QStringLiteral("running=false\n")), qPrintable(final));
        QVERIFY2(final.contains(QStringLiteral("port=%1\n").arg(kStressName)), qPrintable(final));
        if (timedOut) {
            QVERIFY2(session.contains(QStringLiteral("] Iteration 1 timed out: ")), qPrintable(session));
            QVERIFY2(final.contains(QStringLiteral("phase=iteration-timeout\n")), qPrintable(final));
        } else {
            QVERIFY2(session.contains(QStringLiteral("] Iteration %1 finished: 串口升级完成\n").arg(i)),
                     qPrintable(session));
            QVERIFY2(final.contains(QStringLiteral("phase=iteration-finished\n")), qPrintable(final));
            QVERIFY2(final.contains(QStringLiteral("progress=100\n")), qPrintable(final));
        }
        const QString live = QDir(output).filePath(QStringLiteral("iteration-%1.live.txt").arg(number));
        QVERIFY2(readText(live).contains(QStringLiteral("phase=snapshot\n")), qPrintable(readText(live)));
        // The snapshots of the first iteration went on after its page was gone.
        if (i == 1)
            QVERIFY(QFileInfo(live).lastModified() > pageGone);
    }
    QVERIFY2(!session.contains(QStringLiteral("Iteration %1 started").arg(kIterations + 1)), qPrintable(session));
    // The latest record is the last iteration's end.
    QCOMPARE(readText(QDir(output).filePath(QStringLiteral("live_status.txt"))),
             readText(QDir(output).filePath(QStringLiteral("iteration-%1.final.txt")
                                                .arg(kIterations, 6, 10, QLatin1Char('0')))));
    QCOMPARE(commitsOf(glove) - commitsBefore, timesOut ? kIterations - 1 : kIterations);
    m_t.endWindow();
}

void TestRunsOutlivePages::theConsoleOpenedDuringARunLeavesThePageOnTheRunsPort_data()
{
    QTest::addColumn<bool>("duringTheRun");
    QTest::newRow("the console opens A during B's upgrade") << true;
    QTest::newRow("the console opens A after B's upgrade") << false;
}

// While the main-board page's run holds B, the serial console's open of A
// (the link the two pages share) leaves the page on B: its box shows B until
// the run ends, and no version of A beside B's progress; "开始升级" after the
// run goes to B, A hears no upgrade; a pick of A then still wins. Opened
// after the run, the link's port is the page's as always.
void TestRunsOutlivePages::theConsoleOpenedDuringARunLeavesThePageOnTheRunsPort()
{
    QFETCH(bool, duringTheRun);
    constexpr int kLongEraseMs = 10000;
    constexpr int kRunMs = 90000;
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);
    const auto unsetKey = qScopeGuard([] { qunsetenv("VELMARIX_FIRMWARE_KEY"); });
    const QString package = stressPackage();
    QVERIFY(!package.isEmpty());
    const auto setErase = [](GloveSimThread *glove, int ms) {
        glove->call([ms](GloveSimulator &sim) { bootLoader(sim)->settings.eraseMs = ms; });
    };
    setErase(m_picked, duringTheRun ? kLongEraseMs : 100);
    const auto restoreGlove = qScopeGuard([&] { setErase(m_picked, 100); });

    QVERIFY(m_t.start());
    auto *service = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(service && shell);
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    const QString mainUrl = kPages + QStringLiteral("SerialUpgradePage.qml");
    m_t.openFromPane(QStringLiteral("serial_upgrade"), QStringLiteral("手套升级"), QStringLiteral("serialUpgradePage"));
    service->setFirmwarePath(package);
    m_t.pickEntry(QStringLiteral("upgradePortBox"), kPicked);
    forgetWhatGlovesHeard();
    const int erasesOfA = erasesOf(m_first);
    int commitsOfB = commitsOf(m_picked);

    // B's upgrade.
    m_t.click(QStringLiteral("upgradeStartButton"));
    QTRY_COMPARE_WITH_TIMEOUT(ports->leaseOwner(kPicked), SerialUpgradeService::ownerKey(), kWaitMs);
    if (duringTheRun) {
        QTRY_VERIFY_WITH_TIMEOUT(erasesOf(m_picked) >= 1, kWaitMs);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kRunMs);
        QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(kVersionAfterRun));
        QCOMPARE(m_t.text(QStringLiteral("upgradeStatusText")), QStringLiteral("升级完成"));
    }

    // The console, above the page, opens A and reads its version.
    m_t.openUrl(kConsoleUrl, kConsoleName);
    m_t.pickEntry(QStringLiteral("serialPortBox"), kFirst);
    m_t.click(QStringLiteral("serialOpenButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shell->serialConnected() && shell->serialPortName() == kFirst, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!shell->serialVersionText().isEmpty(), kWaitMs);

    // Back on the main-board page.
    m_t.openUrl(mainUrl, QStringLiteral("serialUpgradePage"));
    QQuickItem *box = m_t.item(QStringLiteral("upgradePortBox"));
    QVERIFY(box);
    const QString expected = duringTheRun ? kPicked : kFirst;
    GloveSimThread *expectedGlove = duringTheRun ? m_picked : m_first;
    GloveSimThread *otherGlove = duringTheRun ? m_first : m_picked;
    const QString connectedElsewhere = QStringLiteral("已连接（%1）").arg(kFirst);
    if (duringTheRun) {
        // Still B's run: the box shows B, the version is the run's (none yet),
        // not A's; the link's state beside B's box names A.
        QVERIFY(service->running());
        QVERIFY2(listEntryName(shownText(box)) == kPicked, qPrintable(state(box)));
        QCOMPARE(listEntryName(box->property("portText").toString()), kPicked);
        QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
        QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), connectedElsewhere);
        QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kRunMs);
        QCOMPARE(service->statusText(), QStringLiteral("串口升级完成"));
    }
    QCOMPARE(commitsOf(m_picked) - commitsOfB, 1);
    QTest::qWait(300); // anything the page does after the run's end
    QVERIFY2(listEntryName(shownText(box)) == expected, qPrintable(state(box)));
    QCOMPARE(service->portChoice()->port(), expected);
    QVERIFY(shell->serialConnected()); // the console's link to A is still open
    if (duringTheRun) {
        // B's box, B's run: its version and outcome; the link on A named.
        QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(kVersionAfterRun));
        QCOMPARE(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("完成"));
        QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), connectedElsewhere);
    } else {
        // A's box: nothing of B's run stands beside it, the link is A's own.
        QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
        QCOMPARE(m_t.text(QStringLiteral("upgradeStateChip")), QStringLiteral("待命"));
        QCOMPARE(m_t.text(QStringLiteral("upgradeProgressText")), QStringLiteral("0%"));
        QVERIFY(m_t.text(QStringLiteral("upgradeStatusText")) != QStringLiteral("升级完成"));
        QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接"));
        // "断开", "连接": the version shown is A's own, read again.
        m_t.click(QStringLiteral("upgradeConnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!shell->serialConnected(), kWaitMs);
        QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
        m_t.click(QStringLiteral("upgradeConnectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("upgradeVersionText")), QString::number(kVersionOfA),
                                  kWaitMs);
        QCOMPARE(m_t.text(QStringLiteral("upgradeStatusText")), QStringLiteral("查询版本号成功"));
        QCOMPARE(m_t.text(QStringLiteral("upgradeConnectionText")), QStringLiteral("已连接"));
    }

    // "开始升级" after the run: it closes the console's link and goes to
    // the page's port.
    setErase(m_picked, 100);
    commitsOfB = commitsOf(m_picked);
    const int commitsBefore = commitsOf(expectedGlove);
    const int erasesOfOther = erasesOf(otherGlove);
    forgetWhatGlovesHeard();
    m_t.click(QStringLiteral("upgradeStartButton"));
    QTRY_VERIFY_WITH_TIMEOUT(commitsOf(expectedGlove) > commitsBefore, kRunMs);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
    QCOMPARE(service->statusText(), QStringLiteral("串口升级完成"));
    QCOMPARE(commitsOf(expectedGlove) - commitsBefore, 1);
    QVERIFY(!shell->serialConnected());
    // The other glove heard no upgrade.
    QCOMPARE(syncRequestsIn(otherGlove), 0);
    QCOMPARE(erasesOf(otherGlove), erasesOfOther);
    if (duringTheRun) {
        QCOMPARE(erasesOf(m_first), erasesOfA);
        // A person's pick of A still wins: its upgrade goes to A.
        m_t.pickEntry(QStringLiteral("upgradePortBox"), kFirst);
        const int commitsOfA = commitsOf(m_first);
        forgetWhatGlovesHeard();
        m_t.click(QStringLiteral("upgradeStartButton"));
        QTRY_VERIFY_WITH_TIMEOUT(commitsOf(m_first) > commitsOfA, kRunMs);
        QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kWaitMs);
        QCOMPARE(syncRequestsIn(m_picked), 0);
        QCOMPARE(commitsOf(m_picked), commitsOfB + 1);
    }
    m_t.expectNoProblems();
    m_t.endWindow();
}

VMX_WINDOW_TEST_MAIN(TestRunsOutlivePages)

#include "test_runs_outlive_pages.moc"
