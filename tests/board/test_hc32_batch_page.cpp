// The batch parameter-import page in the real main window, with the service
// the window publishes as Hc32BatchParam, against a simulated glove on a
// pseudo-terminal, clicked as a person would: the page before a connection,
// connecting and the device table, a folder matched to the devices, the
// import of all matched files with the main board's flash-refresh dialog,
// the joint-calibration import, clearing the log and disconnecting; then the
// window test harness, which opens the page, connects and imports by itself.
// While an import waits out an earlier request's late answers, the page says
// what it waits for, and "停止", clicked through the X server as a person
// clicks it, ends the wait within a second.

#include "board/Hc32BatchParamService.h"
#include "link/CanTables.h"
#include "link/SerialPortCoordinator.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/common/ThreadGapMeter.h"
#include "sim/glove/SimLine.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include <sys/resource.h>

using namespace BatchTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kImportWaitMs = 120000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/Hc32BatchParamPage.qml");

} // namespace

class TestHc32BatchPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void beforeAConnection();
    void connectMatchAndImport();
    void hugeJointFileKeepsTheWindowDrawing();
    void goneGloveIsSaidByTheNextOperation_data();
    void goneGloveIsSaidByTheNextOperation();
    void aJointImportsWaitIsShownAndStopped();
    void harnessConnectsAndImportsByItself();
    void harnessImportsAFolderChosenAfterConnecting();

private:
    void startSession(const HarnessConfigs &configs = HarnessConfigs());
    void connectPage();

    WindowTest::PageTest m_t;
    QString m_files; // the parameter folder
    GloveSimThread *m_glove = nullptr;
    Hc32BatchParamService *m_service = nullptr;
};

void TestHc32BatchPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    m_files = m_t.filePath(QStringLiteral("params"));
    QVERIFY(QDir().mkpath(m_files));
    QVERIFY((m_glove = m_t.addGlove(kPort)));
    changeIdentity(*m_glove, [](SimGloveIdentity &id) { id.setModuleOffline(5); });
    // The thumb's file, a file of no device of this glove, and a joint file.
    QVERIFY(writeFile(QDir(m_files).filePath(QStringLiteral("RX_%1_4.param").arg(serialOf(*m_glove, 0))),
                      pattern(800, 1)));
    QVERIFY(writeFile(QDir(m_files).filePath(QStringLiteral("RX_%1_4.param").arg(QString(24, 'C'))),
                      pattern(10, 2)));
    QVERIFY(writeFile(QDir(m_files).filePath(QStringLiteral("joint_Q9R2.param")), pattern(2100, 3)));
    // The system's own ports come first in the list; the page remembers COM7.
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("Hc32BatchParamPage"), kPort);
    startSession();
    m_t.openUrl(kPage, QStringLiteral("batchParamPage"));
    QVERIFY(m_t.page());
    QCOMPARE(m_t.page()->property("title").toString(), QStringLiteral("参数导入"));
}

void TestHc32BatchPage::cleanupTestCase()
{
    m_t.end();
}

void TestHc32BatchPage::startSession(const HarnessConfigs &configs)
{
    QVERIFY(m_t.start(configs));
    QVERIFY((m_service = m_t.published<Hc32BatchParamService>(QStringLiteral("Hc32BatchParam"))));
    m_t.log().takeProblems();
}

void TestHc32BatchPage::beforeAConnection()
{
    QCOMPARE(m_t.text("batchStatus"), QStringLiteral("未连接"));
    QCOMPARE(m_t.text("batchConnectionChip"), QStringLiteral("未连接"));
    QCOMPARE(m_t.text("batchConnectButton"), QStringLiteral("连接"));
    QCOMPARE(m_t.text("batchFolder"), QStringLiteral("未选择文件夹"));
    QCOMPARE(m_t.text("batchJointFile"), QStringLiteral("未选择联合标定参数"));
    QCOMPARE(m_t.text("batchJointStatus"), QStringLiteral("未连接，未查询联合标定参数"));
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(m_t.item("batchPortBox")->property("currentText").toString()), kPort,
                              kWaitMs);
    QVERIFY(!m_t.enabled("batchImportAllButton"));
    QVERIFY(!m_t.enabled("batchJointImportButton"));
    QVERIFY(!m_t.item("batchProgressBar")->isVisible());
    for (int row = 0; row < 7; ++row)
        QCOMPARE(m_t.text(QStringLiteral("batchRow_%1_4").arg(row)), QStringLiteral("待识别"));
    QCOMPARE(m_t.text("batchRow_6_0"), QStringLiteral("4A0主控"));
    QCOMPARE(m_t.text("batchRow_6_1"), QStringLiteral("TX"));
    for (const char *column : {"设备", "类型", "SN", "文件", "状态", "结果"})
        QVERIFY2(WindowTest::findVisibleText(m_t.window(), QString::fromUtf8(column)), column);
    m_t.expectNoProblems();
}

void TestHc32BatchPage::connectMatchAndImport()
{
    m_t.click("batchConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchStatus"), QStringLiteral("已连接 COM7 @ 921600，已读取6个SN"), kWaitMs);
    QCOMPARE(m_t.text("batchConnectButton"), QStringLiteral("断开"));
    QCOMPARE(m_t.text("batchConnectionChip"), QStringLiteral("已连接"));
    QCOMPARE(m_t.text("batchJointStatus"), QStringLiteral("4A0已有联合标定参数"));
    QCOMPARE(m_t.text("batchRow_0_2"), serialOf(*m_glove, 0));
    QCOMPARE(m_t.text("batchRow_5_2"), QStringLiteral("-"));
    QCOMPARE(m_t.text("batchRow_5_4"), QStringLiteral("未在线"));
    QVERIFY(!m_t.enabled("batchPortBox"));
    QVERIFY(!m_t.enabled("batchImportAllButton")); // no folder yet

    // The folder as the folder dialog hands it over.
    m_service->setFolderPath(m_files);
    QCOMPARE(m_t.text("batchFolder"), m_files);
    QCOMPARE(m_t.text("batchRow_0_4"), QStringLiteral("已匹配"));
    QCOMPARE(m_t.text("batchRow_0_3"), QStringLiteral("RX_%1_4.param").arg(serialOf(*m_glove, 0)));
    QCOMPARE(m_t.text("batchRow_1_4"), QStringLiteral("未匹配"));
    QCOMPARE(m_t.text("batchRow_1_5"), QStringLiteral("没有找到对应参数文件"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("batchImportAllButton"), kWaitMs);
    m_t.screenshot(QStringLiteral("batch-param-matched"));

    // Import: the page keeps drawing, the refresh dialog opens and then
    // shows the result.
    int framesWhileRunning = 0;
    bool progressShown = false;
    QObject *dialog = WindowTest::findPopup(m_t.window(), QStringLiteral("batchRefreshDialog"));
    QVERIFY(dialog);
    QStringList dialogTitles;
    QObject watcher; // the watches below end with this test, whatever its outcome
    connect(m_t.window(), &QQuickWindow::frameSwapped, &watcher, [&] {
        framesWhileRunning += m_service->running() ? 1 : 0;
        progressShown = progressShown || (m_service->running() && m_t.item("batchProgressBar")->isVisible());
    });
    connect(m_service, &Hc32BatchParamService::f4a0RefreshStarted, &watcher, [&] {
        QCoreApplication::processEvents();
        dialogTitles << dialog->property("title").toString();
    });
    m_t.click("batchImportAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchStatus"), QStringLiteral("批量导入完成，已写入4A0本地1条"), kImportWaitMs);
    QVERIFY(framesWhileRunning > 0);
    QVERIFY(progressShown);
    QCOMPARE(dialogTitles, QStringList{QStringLiteral("正在写入4A0本地")});
    QTRY_VERIFY_WITH_TIMEOUT(WindowTest::isOpen(dialog), kWaitMs);
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("4A0本地写入结果"));
    QVERIFY(WindowTest::findVisibleText(m_t.window(), QStringLiteral("4A0本地Flash写入完成，共成功导入1条标定参数，已发送软重启")));
    QCOMPARE(m_t.text("batchRow_0_4"), QStringLiteral("成功"));
    QCOMPARE(m_t.text("batchRow_0_5"), QStringLiteral("已导入"));
    QCOMPARE(m_t.text("batchRow_1_4"), QStringLiteral("跳过"));
    m_t.screenshot(QStringLiteral("batch-param-imported"));
    QVERIFY(WindowTest::findVisibleText(m_t.window(), QStringLiteral("知道了")));
    WindowTest::click(WindowTest::findVisibleText(m_t.window(), QStringLiteral("知道了")));
    QTRY_VERIFY_WITH_TIMEOUT(!WindowTest::isOpen(dialog), kWaitMs);

    // The joint file as the file dialog hands it over.
    m_service->setOtherParamFilePath(QDir(m_files).filePath(QStringLiteral("joint_Q9R2.param")));
    QCOMPARE(m_t.text("batchJointFile"), QStringLiteral("joint_Q9R2.param"));
    m_t.click("batchJointImportButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchJointStatus"), QStringLiteral("联合参数导入成功：joint_Q9R2.param"),
                              kImportWaitMs);
    QCOMPARE(m_t.text("batchStatus"), QStringLiteral("联合参数导入成功：joint_Q9R2.param"));
    QCOMPARE(messages(m_t.text("batchLog")).last(), QStringLiteral("联合参数导入成功：joint_Q9R2.param"));

    m_t.click("batchClearLogButton");
    QCOMPARE(m_t.text("batchLog"), QString());
    m_t.click("batchConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchStatus"), QStringLiteral("已断开"), kWaitMs);
    QCOMPARE(m_t.text("batchConnectionChip"), QStringLiteral("未连接"));
    QVERIFY(!m_t.enabled("batchImportAllButton"));
    QVERIFY(m_t.enabled("batchPortBox"));
    QCOMPARE(m_t.text("batchRow_0_4"), QStringLiteral("成功")); // the table stays
    m_t.expectNoProblems();
}

void TestHc32BatchPage::connectPage()
{
    if (m_service->connected())
        return;
    m_t.click("batchConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchStatus"), QStringLiteral("已连接 COM7 @ 921600，已读取6个SN"), kWaitMs);
}

namespace {

// The most memory this process has held so far, in MiB.
qint64 peakMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) / 1024;
}

} // namespace

// A joint file of 2 GiB (sparse: it takes no room, but whoever reads it reads
// all of it) chosen on the page: the import refuses it by its size without
// reading it, and the window's thread never works long at a stretch (its own
// time between two ticks of a timer on it while the page imports), nor does
// the process's memory grow by the file.
void TestHc32BatchPage::hugeJointFileKeepsTheWindowDrawing()
{
    connectPage();
    const qint64 size = qint64(2) << 30;
    const QString path = m_t.filePath(QStringLiteral("huge_joint.param"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size));
    }
    m_service->setOtherParamFilePath(path);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("batchJointImportButton"), kWaitMs);

    ThreadGapMeter meter;
    const qint64 memoryBefore = peakMiB();
    meter.start();
    m_t.click("batchJointImportButton");
    const QString refused = QStringLiteral("联合参数文件长度无效：%1 字节").arg(size);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchJointStatus"), refused, kImportWaitMs);
    QTest::qWait(300); // the page draws what it was told
    meter.stop();
    const qint64 grewMiB = peakMiB() - memoryBefore;
    qInfo("longest stall of the window's thread: %lld ms, its own work within it %.0f ms; peak memory grew %lld MiB",
          meter.largestGapMs(), meter.largestWorkMs(), grewMiB);
    QCOMPARE(m_t.text("batchStatus"), refused);
    // A stall on a busy machine also holds the time given to other programs;
    // what the window's thread worked through at a stretch is the page's.
    QVERIFY2(meter.largestWorkMs() < 300,
             qPrintable(QStringLiteral("the window's thread worked %1 ms at a stretch").arg(meter.largestWorkMs())));
    QVERIFY2(grewMiB < 64, qPrintable(QStringLiteral("peak memory grew %1 MiB").arg(grewMiB)));
    QVERIFY(m_service->connected());
    QFile::remove(path);
}

// The page holds no port between operations: a glove that went away since
// the connection is found by the next operation, which says the glove is
// gone (not that it did not answer, nor an error of the open), and the page
// falls back to not connected. Once the glove is back, it connects again.
void TestHc32BatchPage::goneGloveIsSaidByTheNextOperation_data()
{
    QTest::addColumn<bool>("hangUp"); // else only the port's link goes
    QTest::addColumn<bool>("joint");  // the joint import, else "import all"
    QTest::newRow("hang-up, import all") << true << false;
    QTest::newRow("unplugged, joint import") << false << true;
}

void TestHc32BatchPage::goneGloveIsSaidByTheNextOperation()
{
    QFETCH(bool, hangUp);
    QFETCH(bool, joint);
    connectPage();
    m_service->setFolderPath(m_files);
    m_service->setOtherParamFilePath(QDir(m_files).filePath(QStringLiteral("joint_Q9R2.param")));
    const QString button = joint ? QStringLiteral("batchJointImportButton") : QStringLiteral("batchImportAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(button), kWaitMs);

    m_t.click("batchClearLogButton");
    m_glove->call([hangUp](GloveSimulator &sim) {
        if (hangUp)
            sim.hangUp();
        else
            sim.unplug();
    });
    // The glove comes back for what follows, whatever happens here.
    const auto back = qScopeGuard([this] { m_glove->call([](GloveSimulator &sim) { sim.replug(); }); });
    m_t.click(button);
    const QString gone = QStringLiteral("串口错误：设备已断开");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchStatus"), gone, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->running(), kWaitMs);
    QCOMPARE(m_t.text("batchConnectionChip"), QStringLiteral("未连接"));
    QCOMPARE(m_t.text("batchConnectButton"), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled(button));
    if (joint)
        QCOMPARE(m_t.text("batchJointStatus"), QStringLiteral("联合参数导入失败：设备已断开"));
    const QStringList log = messages(m_t.text("batchLog"));
    QCOMPARE(log.filter(gone).size(), 1);
    QVERIFY(log.filter(QStringLiteral("超时")).isEmpty());

    // Back: it connects again.
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    connectPage();
    QCOMPARE(m_t.text("batchConnectionChip"), QStringLiteral("已连接"));
    m_t.click("batchConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("batchStatus"), QStringLiteral("已断开"), kWaitMs);
    m_t.expectNoProblems();
}

void TestHc32BatchPage::harnessConnectsAndImportsByItself()
{
    m_t.endWindow();
    HarnessConfigs configs;
    configs.batchConnect.enabled = true;
    configs.batchConnect.portName = kPort;
    configs.batchConnect.baudRateText = kBaud;
    configs.batchConnect.autoImport = true;
    configs.batchConnect.paramFolder = m_files;
    configs.batchConnect.startDelayMs = 200;
    configs.batchConnect.importDelayMs = 200;
    startSession(configs);
    m_t.waitForPage(QStringLiteral("batchParamPage"));
    QVERIFY(m_t.page());
    QCOMPARE(m_service->folderPath(), m_files);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地1条"),
                              kImportWaitMs);
    // Once only.
    QTest::qWait(1000);
    QVERIFY(!m_service->running());
    QCOMPARE(messages(m_service->logText()).filter(QStringLiteral("开始批量导入")).size(), 1);
    m_t.expectNoProblems();
}

// The joint import's begin is acknowledged on the first attempt's port, but
// the acknowledgement is lost: the attempt fails by its wait. The next
// attempt's begin waits out the lost one's reach (its acknowledgement could
// pass for the next one's): the page says so and shows "停止"; the person's
// click on it, given through the X server where a frame drew it, is served
// within a second, the import ends there and no second begin is sent.
void TestHc32BatchPage::aJointImportsWaitIsShownAndStopped()
{
    connectPage();
    m_service->setOtherParamFilePath(QDir(m_files).filePath(QStringLiteral("joint_Q9R2.param")));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled("batchJointImportButton"), kWaitMs);
    m_glove->call([](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(SimJoint::kBegin, SimLineRule::Action::LoseAnswer, 1, 1)});
    });
    m_glove->clearRecord();

    QElapsedTimer clock;
    qint64 shownMs = -1;
    qint64 clickedMs = -1;
    qint64 servedMs = -1;
    QString shownStatus;
    QString error;
    // "停止" is clicked where a frame drew it: made visible, it is placed
    // by its row's layout only when the next frame is polished.
    WindowTest::DrawnFrames frames(m_t.window());
    int shownScene = -1;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, this, [&] {
        QQuickItem *stop = m_t.item(QStringLiteral("batchStopWaitButton"));
        if (shownMs < 0 && stop && stop->isVisible()) {
            shownMs = clock.elapsed();
            shownStatus = m_t.text(QStringLiteral("batchStatus"));
            WindowTest::scrollIntoView(m_t.page(), stop);
            shownScene = frames.mark();
        } else if (shownMs >= 0 && clickedMs < 0 && error.isEmpty() && stop && stop->isVisible()
                   && frames.drawn(shownScene)) {
            if (WindowTest::xServerClick(stop, &error))
                clickedMs = clock.elapsed();
        } else if (clickedMs >= 0 && servedMs < 0 && m_service->waitingText().isEmpty()) {
            servedMs = clock.elapsed();
        }
    });
    // Also as it happens, between two ticks.
    connect(m_service, &Hc32BatchParamService::waitingTextChanged, &watch, [&] {
        if (clickedMs >= 0 && servedMs < 0 && m_service->waitingText().isEmpty())
            servedMs = clock.elapsed();
    });
    watch.start();
    clock.start();
    m_t.click("batchJointImportButton");
    QTRY_VERIFY2_WITH_TIMEOUT(m_t.text("batchJointStatus").startsWith(QStringLiteral("联合参数导入失败")),
                              qPrintable(QStringLiteral("the wait was shown at %1 ms, the stop clicked at %2 ms, served "
                                                        "at %3 ms; the page shows \"%4\"\n%5")
                                             .arg(shownMs)
                                             .arg(clickedMs)
                                             .arg(servedMs)
                                             .arg(m_t.text("batchJointStatus"), m_service->logText())),
                              kImportWaitMs);
    const qint64 endedMs = clock.elapsed();
    watch.stop();
    qInfo("the wait was shown at %lld ms, the stop clicked at %lld ms, served at %lld ms, the import ended at %lld ms",
          shownMs, clickedMs, servedMs, endedMs);

    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(shownMs >= 0, "no wait was shown");
    QVERIFY2(shownStatus.startsWith(QStringLiteral("等待先前的联合参数导入开始请求可能迟到的应答，最多")),
             qPrintable(shownStatus));
    QVERIFY2(clickedMs >= 0 && servedMs >= 0 && servedMs - clickedMs <= 1000,
             qPrintable(QStringLiteral("the stop clicked at %1 ms, served at %2 ms").arg(clickedMs).arg(servedMs)));
    QCOMPARE(m_t.text("batchJointStatus"), QStringLiteral("联合参数导入失败：已停止等待：联合参数导入开始未发送"));
    QVERIFY(!m_service->running());
    QVERIFY(!m_t.item("batchStopWaitButton")->isVisible());
    // One begin (the first attempt's), and nothing after it was stopped.
    int begins = 0;
    for (const SimWire::HostUnit &unit : m_glove->record().units())
        begins += unit.kind == SimWire::HostUnit::Frame && unit.crcOk && unit.command == SimJoint::kBegin ? 1 : 0;
    QCOMPARE(begins, 1);
    QStringList lines = messages(m_service->logText());
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines.at(i).startsWith(QStringLiteral("开始导入联合标定参数"))) {
            lines = lines.mid(i); // this import's lines
            break;
        }
    }
    QCOMPARE(lines.filter(QStringLiteral("次尝试")).size(), 2);
    m_glove->call([](GloveSimulator &sim) { sim.setLineRules({}); });
    m_t.expectNoProblems();
}

// Automatic import without a folder: connected, the page waits tick after
// tick; a folder chosen afterwards is imported, once.
void TestHc32BatchPage::harnessImportsAFolderChosenAfterConnecting()
{
    m_t.endWindow();
    HarnessConfigs configs;
    configs.batchConnect.enabled = true;
    configs.batchConnect.portName = kPort;
    configs.batchConnect.baudRateText = kBaud;
    configs.batchConnect.autoImport = true;
    configs.batchConnect.startDelayMs = 200;
    configs.batchConnect.importDelayMs = 200;
    startSession(configs);
    m_t.waitForPage(QStringLiteral("batchParamPage"));
    QVERIFY(m_t.page());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected() && !m_service->running(), kWaitMs);
    QTest::qWait(1500); // several ticks of the import timer
    QVERIFY(m_service->folderPath().isEmpty());
    QVERIFY(messages(m_service->logText()).filter(QStringLiteral("开始批量导入")).isEmpty());

    // The folder as the folder dialog hands it over.
    m_service->setFolderPath(m_files);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->statusText(), QStringLiteral("批量导入完成，已写入4A0本地1条"),
                              kImportWaitMs);
    QTest::qWait(1000);
    QVERIFY(!m_service->running());
    QCOMPARE(messages(m_service->logText()).filter(QStringLiteral("开始批量导入")).size(), 1);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestHc32BatchPage)

#include "test_hc32_batch_page.moc"
