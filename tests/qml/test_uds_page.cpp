// The UDS diagnosis page and the raw CAN / CAN FD console page in the real
// main window, opened by URL (they are on no navigation list) and clicked
// like a person would, against the CAN stand-in's UDS node and an echo node:
// connect with the probe, identity and configuration reads and a write,
// parameters, trouble codes, a structure read and the log; then the console
// sending CAN FD frames, showing the echoes and filtering them. A typed value
// that no request can carry sends nothing; an adapter pulled out while
// connected, or during "全部读取", shows off line once and nothing reads the
// dead channel, and after it is put back the pages connect and work again.
// Either page keeps the channel picked in it while its adapter is out: its
// box shows none, a connect is refused, and once the adapter is back the box
// shows it again and the connect opens it, never the other channel listed.
// Either page opened before any adapter was plugged in finds the one plugged
// in later at the first connect, which is refused as no channel was chosen,
// and shows it; the second connect opens it.

#include "diag/CanDebugService.h"
#include "diag/CanUdsService.h"
#include "link/AppShell.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/common/ThreadGapMeter.h"
#include "tests/qml/PageTest.h"
#include "tests/upgrade/CanBootBench.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QtTest>

#include <ctime>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 15000;
constexpr quint16 kUsb1 = 0x51;
// The most the window's thread may work at a stretch while "全部读取" fills
// the page (a person sees a frozen window after some 300 ms). Drawn in
// software, the page takes about 10 ms here; under the sanitizers the same
// work took 130-200 ms on a quiet machine and 420 ms on a busy one, and a
// page that froze for 300 ms would take several seconds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMostWorkMs = 1000;
#else
constexpr double kMostWorkMs = 300;
#endif
const QString kAdapterGone = QStringLiteral("Channel hardware is not present");
const QString kPageUrl = QStringLiteral("qrc:/qml/qml/page/CanInterfaceQueryPage.qml");
const QString kConsoleUrl = QStringLiteral("qrc:/qml/qml/page/CanDebugPage.qml");

// Scrolls the page so that the item sits a third of the way down: an item
// that the page's lower edge cuts in half still has its centre on the window.
void bringIntoView(PageTest &t, const QString &objectName)
{
    QQuickItem *target = t.item(objectName);
    auto *flick = t.page() ? t.page()->property("flickable").value<QQuickItem *>() : nullptr;
    QVERIFY(target && flick);
    const QPointF inContent = target->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
    const qreal maxY = qMax(0.0, flick->property("contentHeight").toReal() - flick->height());
    flick->setProperty("contentY", qBound(0.0, inContent.y() - flick->height() / 3, maxY));
    QCoreApplication::processEvents();
}

qint64 processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The program's reads and writes of USB1 that the pulled adapter refused
// (the stand-in logs each).
int refusedCalls(const PcanSimControl &sim)
{
    int count = 0;
    for (const QString &call : sim.calls()) {
        if (call.startsWith(QLatin1String("CAN_")) && call.contains(QLatin1String(" 0x51"))
            && call.endsWith(QLatin1String("-> 0x1400")))
            ++count;
    }
    return count;
}

// How many lines of a log text contain a fragment.
int linesWith(const QString &log, const QString &fragment)
{
    int count = 0;
    for (const QString &line : log.split(QLatin1Char('\n')))
        count += line.contains(fragment) ? 1 : 0;
    return count;
}

// Waits (at most 10 s) until the program, window and all, has used less
// than a fifth of a core for half a second: a window just opened still lays
// out and draws for a while, which is none of what a test here measures.
void waitForQuietProgram()
{
    for (int slice = 0; slice < 20; ++slice) {
        const qint64 before = processCpuMs();
        QTest::qWait(500);
        if (processCpuMs() - before < 100)
            return;
    }
}

// The adapter pulled out, for 2 s from then: the dead channel is touched at
// most by the call that found it (and one that was under way), and the
// program, quiet before, stays well under a core (its window redrawn, nothing
// polling).
void pullAndExpectQuiet(PcanSimControl &sim, const char *where)
{
    waitForQuietProgram();
    const int refused = refusedCalls(sim);
    const qint64 cpuBefore = processCpuMs();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(sim.configure(QStringLiteral("unplug USB1")));
    QTest::qWait(2000);
    const qint64 cpuMs = processCpuMs() - cpuBefore;
    const qint64 wallMs = clock.elapsed();
    const int calls = refusedCalls(sim) - refused;
    qInfo("%s, adapter pulled: %lld ms of processor time in %lld ms; %d refused calls of the dead channel in that "
          "time",
          where, cpuMs, wallMs, calls);
    QVERIFY2(calls <= 2, qPrintable(QStringLiteral("%1 refused calls").arg(calls)));
    QVERIFY2(cpuMs < wallMs / 2, qPrintable(QStringLiteral("%1 ms in %2 ms").arg(cpuMs).arg(wallMs)));
}

} // namespace

class TestUdsPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void pageShowsTheScan();
    void connectReadAndWrite();
    void parametersTroubleCodesAndStructures();
    void readAllKeepsTheWindowResponsive();
    void refusedValueSendsNothing();
    void pulledAdapterWhileConnected();
    void pulledAdapterDuringReadAll();
    void consolePageInCanFd();
    void consolePagePulledAdapter();
    void theChosenChannelStaysChosen_data();
    void theChosenChannelStaysChosen();
    void anAdapterPluggedInLaterIsFound_data() { theChosenChannelStaysChosen_data(); }
    void anAdapterPluggedInLaterIsFound();

private:
    // Opens the page when it is not open and connects with its button, unless connected.
    void connectFromThePage();
    // Neither page holds a channel an earlier function opened.
    void releaseBothPages();

    PcanSimControl m_sim;
    PageTest m_t;
    CanUdsService *m_service = nullptr;
    int m_node = -1;
};

void TestUdsPage::initTestCase()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    m_sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
    QVERIFY((m_node = m_sim.addNode(QStringLiteral("uds bitrate=500K"))) > 0);
    QVERIFY(m_sim.addNode(QStringLiteral("echo bitrate=500K data=2M offset=0x10")) > 0);
    QVERIFY(m_t.isValid());
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<CanUdsService>(QStringLiteral("CanUds"))));
    m_t.openUrl(kPageUrl, QStringLiteral("canInterfaceQueryPage"));
    QVERIFY(m_t.page());
}

void TestUdsPage::cleanupTestCase()
{
    m_t.end();
}

void TestUdsPage::cleanup()
{
    // A function that failed with the adapter out, or the node slowed, leaves
    // neither to the next.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB1; replug USB2")));
    QVERIFY(m_sim.nodeCommand(m_node, QStringLiteral("delay_ms 0")));
    // Each function starts on USB1, as the pages open.
    m_service->setChosenChannel(QStringLiteral("USB1"));
    m_t.published<CanDebugService>(QStringLiteral("CanDebug"))->setChosenChannel(QStringLiteral("USB1"));
}

void TestUdsPage::connectFromThePage()
{
    if (!m_service->connected()) {
        if (!m_t.item(QStringLiteral("udsConnectButton")))
            m_t.openUrl(kPageUrl, QStringLiteral("canInterfaceQueryPage"));
        m_t.click(QStringLiteral("udsConnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    }
}

void TestUdsPage::releaseBothPages()
{
    m_service->disconnectDevice();
    m_t.published<CanDebugService>(QStringLiteral("CanDebug"))->disconnectBus();
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected() && !m_sim.isInitialized(kUsb1) && !m_sim.isInitialized(kUsb1 + 1),
                             kWaitMs);
}

void TestUdsPage::pageShowsTheScan()
{
    QCOMPARE(m_t.item(QStringLiteral("udsChannelBox"))->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(m_t.item(QStringLiteral("udsClassicRateBox"))->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(m_t.text(QStringLiteral("udsTxBox")), QStringLiteral("0x76B"));
    QCOMPARE(m_t.text(QStringLiteral("udsRxBox")), QStringLiteral("0x712"));
    QCOMPARE(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：已检测到 2 个 PCAN 通道"));
    QCOMPARE(m_t.text(QStringLiteral("udsSessionText")), QStringLiteral("当前会话：默认会话"));
    QCOMPARE(m_t.text(QStringLiteral("udsHardwareSummary")), QStringLiteral("硬件自检：未执行"));
    QCOMPARE(m_t.text(QStringLiteral("udsIdentityValue_app_version")), QStringLiteral("未查询"));
    // Commands wait for a connection.
    QVERIFY(!m_t.enabled(QStringLiteral("udsIdentityGroupButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("udsStructReadButton")));
    m_t.expectNoProblems();
}

void TestUdsPage::connectReadAndWrite()
{
    // The raw PCAN console holds USB1: connecting frees it first.
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    QVERIFY(shell);
    QVERIFY(shell->loadPcanLibrary(m_sim.path()));
    QVERIFY(shell->openPcan(QStringLiteral("USB1"), QStringLiteral("500K")));
    m_t.typeInto(QStringLiteral("udsTxBox"), QStringLiteral("0x100"));
    m_t.click(QStringLiteral("udsConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QVERIFY(!shell->pcanConnected());
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")),
                              QStringLiteral("状态：CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("udsConnectButton")), QStringLiteral("断开"));
    QVERIFY(!m_t.enabled(QStringLiteral("udsChannelBox")));

    m_t.click(QStringLiteral("udsIdentityGroupButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：基础信息查询完成"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("udsIdentityValue_app_version")), QStringLiteral("329730 (0x50802)"));
    QCOMPARE(m_t.text(QStringLiteral("udsIdentityValue_cpu_usage")), QStringLiteral("12.50 %"));

    bringIntoView(m_t, QStringLiteral("udsConfigGroupButton"));
    m_t.click(QStringLiteral("udsConfigGroupButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：配置 DID 查询完成"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("udsConfigInput_can_acc_id")), QStringLiteral("0x181"));
    bringIntoView(m_t, QStringLiteral("udsConfigInput_can_acc_id"));
    m_t.typeInto(QStringLiteral("udsConfigInput_can_acc_id"), QStringLiteral("0x182"));
    // A read of the row while its field is being typed into leaves the typing alone.
    m_service->queryDid(QStringLiteral("can_acc_id"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：已读取 加速度ID"), kWaitMs);
    QVERIFY(m_t.item(QStringLiteral("udsConfigInput_can_acc_id"))->hasActiveFocus());
    QCOMPARE(m_t.text(QStringLiteral("udsConfigInput_can_acc_id")), QStringLiteral("0x182"));
    m_t.click(QStringLiteral("udsConfigWrite_can_acc_id"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsConfigValue_can_acc_id")), QStringLiteral("0x182"), kWaitMs);
    QCOMPARE(m_sim.nodeQuery(m_node, QStringLiteral("config F004")), QStringLiteral("386"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsSessionText")), QStringLiteral("当前会话：扩展会话"), kWaitMs);
    m_t.click(QStringLiteral("udsSaveButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsConfigValue_flash_save")), QStringLiteral("已发送保存命令"),
                              kWaitMs);
    QCOMPARE(m_sim.nodeQuery(m_node, QStringLiteral("saves")), QStringLiteral("1"));
    m_t.screenshot(QStringLiteral("uds_page_connected"));
    m_t.expectNoProblems();
}

void TestUdsPage::parametersTroubleCodesAndStructures()
{
    // Run alone, the page connects here; after connectReadAndWrite it still is.
    connectFromThePage();
    QVERIFY(m_service->connected());
    m_t.typeInto(QStringLiteral("udsParamIndexBox"), QStringLiteral("45"));
    m_t.click(QStringLiteral("udsParamReadButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：已读取参数[45] Node_ID"),
                              kWaitMs);
    QCOMPARE(m_service->otherParamItems().value(45).toMap().value("value").toString(), QStringLiteral("5.000000"));
    m_t.typeInto(QStringLiteral("udsParamValueBox"), QStringLiteral("6"));
    m_t.click(QStringLiteral("udsParamWriteButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.nodeQuery(m_node, QStringLiteral("param 45")), QStringLiteral("6.000000"), kWaitMs);

    m_t.click(QStringLiteral("udsDtcListButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsDtcValue_1")), QStringLiteral("0x10203 / 状态=0x8"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("udsDtcValue_0")), QStringLiteral("0xFF"));
    m_t.typeInto(QStringLiteral("udsMaskBox"), QStringLiteral("0x100"));
    m_t.click(QStringLiteral("udsDtcCountButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：状态掩码无效"), kWaitMs);

    QVERIFY(m_sim.nodeCommand(m_node, QStringLiteral("struct 1 0 0A 00 0B 00 0C 00")));
    m_t.typeInto(QStringLiteral("udsSizeBox"), QStringLiteral("6"));
    m_t.item(QStringLiteral("udsDisplayBox"))->setProperty("currentIndex", 1); // uint16_t
    m_t.click(QStringLiteral("udsStructReadButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStructResult")),
                              QStringLiteral("[0] 10 (0xA)\n[2] 11 (0xB)\n[4] 12 (0xC)"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_t.text(QStringLiteral("udsLogBox")).contains(QStringLiteral("TX ID=0x76B DATA=07 22 F1 51 01 00 04 02")), kWaitMs);

    // An offset no int holds is past the structure, not 2^32 less (16): refused
    // as every slice past 65536 is, and nothing is asked of the node.
    m_t.click(QStringLiteral("udsClearLogButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsLogBox")), QString(), kWaitMs);
    m_t.typeInto(QStringLiteral("udsOffsetBox"), QStringLiteral("4294967312"));
    m_t.click(QStringLiteral("udsStructReadButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStructResult")),
                              QStringLiteral("读取失败：读取范围无效：偏移与长度之和不能超过 65536"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")),
                              QStringLiteral("状态：读取范围无效：偏移与长度之和不能超过 65536"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("udsLogBox")).contains(QStringLiteral("offset=4294967312")), kWaitMs);
    QVERIFY(!m_t.text(QStringLiteral("udsLogBox")).contains(QStringLiteral("22 F1 51")));
    m_t.typeInto(QStringLiteral("udsOffsetBox"), QStringLiteral("0"));

    m_t.click(QStringLiteral("udsHwTestStartButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：硬件自检已启动"), kWaitMs);
    m_t.click(QStringLiteral("udsHwTestResultButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsHardwareSummary")),
                              QStringLiteral("硬件自检：Accel=PASS, Gyro=PASS"), kWaitMs);
    m_t.screenshot(QStringLiteral("uds_page_reads"));

    m_t.click(QStringLiteral("udsConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：CAN UDS 已断开"), kWaitMs);
    QVERIFY(m_t.enabled(QStringLiteral("udsChannelBox")));
    m_t.click(QStringLiteral("udsClearLogButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsLogBox")), QString(), kWaitMs);
    m_t.expectNoProblems();
}

void TestUdsPage::readAllKeepsTheWindowResponsive()
{
    // "全部读取" of the 127 parameters with the page open: the worker reads
    // them in about a second, and the page shows every value as it comes,
    // without holding up the window's thread (a person sees a frozen window
    // after some 300 ms).
    connectFromThePage();
    QVERIFY(m_service->connected());
    QVERIFY(m_sim.nodeCommand(m_node, QStringLiteral("param 126 126.5")));
    bringIntoView(m_t, QStringLiteral("udsParamReadAllButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(QStringLiteral("udsParamReadAllButton")), kWaitMs);
    QTest::qWait(300); // the connect's log lines and the scroll are drawn
    // The rows shown change in place: the delegates stay.
    const QPointer<QQuickItem> paramShown = m_t.item(QStringLiteral("udsParamValue_0"));
    const QPointer<QQuickItem> configShown = m_t.item(QStringLiteral("udsConfigValue_can_baudrate"));
    QVERIFY(paramShown && configShown);
    QVERIFY(m_sim.nodeCommand(m_node, QStringLiteral("param 0 0.5")));

    ThreadGapMeter meter;
    meter.start();
    QElapsedTimer clock;
    clock.start();
    m_t.click(QStringLiteral("udsParamReadAllButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->busy(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->busy(), 60000);
    QCOMPARE(m_service->statusText(), QStringLiteral("其他参数批量查询完成"));
    QTest::qWait(500); // what is still queued for the page, and the log's last publication
    meter.stop();
    qInfo("read-all: %lld ms in all; on the window's thread the largest gap %lld ms, the most work within one %.0f ms",
          clock.elapsed(), meter.largestGapMs(), meter.largestWorkMs());
    QCOMPARE(m_service->otherParamItems().value(126).toMap().value("value").toString(), QStringLiteral("126.500000"));
    QVERIFY2(paramShown, "the page built its parameter list anew");
    QVERIFY2(configShown, "the page built its configuration list anew");
    QCOMPARE(paramShown->property("text").toString(), QStringLiteral("0.500000"));
    QCOMPARE(configShown->property("text").toString(), QStringLiteral("500000 (0x7A120)"));
    QVERIFY2(meter.largestWorkMs() < kMostWorkMs,
             qPrintable(QStringLiteral("the window's thread worked %1 ms at a stretch").arg(meter.largestWorkMs())));
    m_t.expectNoProblems();
}

void TestUdsPage::refusedValueSendsNothing()
{
    // A parameter value that is no number: refused on the page's click
    // before the node hears anything, not after the session request.
    connectFromThePage();
    QVERIFY(m_service->connected());
    const QString session = m_sim.nodeQuery(m_node, QStringLiteral("session"));
    const QString received = m_sim.nodeQuery(m_node, QStringLiteral("received"));
    const int sent = m_sim.transmitted(kUsb1).size();
    bringIntoView(m_t, QStringLiteral("udsParamWriteButton"));
    m_t.typeInto(QStringLiteral("udsParamIndexBox"), QStringLiteral("10"));
    m_t.typeInto(QStringLiteral("udsParamValueBox"), QStringLiteral("abc"));
    m_t.click(QStringLiteral("udsParamWriteButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：请输入合法的浮点数"),
                              kWaitMs);
    QTest::qWait(300);
    QCOMPARE(m_sim.transmitted(kUsb1).size(), sent);
    QCOMPARE(m_sim.nodeQuery(m_node, QStringLiteral("received")), received);
    QCOMPARE(m_sim.nodeQuery(m_node, QStringLiteral("session")), session);
    QVERIFY(m_t.enabled(QStringLiteral("udsParamWriteButton")));
    m_t.typeInto(QStringLiteral("udsParamValueBox"), QString());
    m_t.typeInto(QStringLiteral("udsParamIndexBox"), QStringLiteral("42"));
    m_t.expectNoProblems();
}

void TestUdsPage::pulledAdapterWhileConnected()
{
    // The adapter pulled out while the page is connected and idle: within a
    // look or two the page is off line, says so once with the adapter's
    // text, and nothing touches the dead channel. Put back, it connects anew.
    connectFromThePage();
    QVERIFY(m_service->connected());
    m_t.click(QStringLiteral("udsClearLogButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsLogBox")), QString(), kWaitMs);

    pullAndExpectQuiet(m_sim, "UDS page, connected");
    QVERIFY(!m_service->connected());
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：设备已断开：") + kAdapterGone,
                              kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("udsConnectButton")), QStringLiteral("连接"));
    QCOMPARE(m_t.text(QStringLiteral("udsOnlineText")), QStringLiteral("离线"));
    QVERIFY(m_t.enabled(QStringLiteral("udsChannelBox")));
    QVERIFY(!m_t.enabled(QStringLiteral("udsParamReadAllButton")));
    QVERIFY(!m_sim.isInitialized(kUsb1)); // the channel was closed
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(m_t.text(QStringLiteral("udsLogBox")), QStringLiteral("设备已断开")), 1,
                              kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：设备已断开：") + kAdapterGone);
    m_t.screenshot(QStringLiteral("uds_page_adapter_pulled"));

    // Back in: the connect scans again and opens the channel anew.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB1")));
    m_t.click(QStringLiteral("udsConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QVERIFY(m_sim.isInitialized(kUsb1));
    QCOMPARE(m_t.text(QStringLiteral("udsOnlineText")), QStringLiteral("在线"));
    m_t.typeInto(QStringLiteral("udsParamIndexBox"), QStringLiteral("45"));
    m_t.click(QStringLiteral("udsParamReadButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：已读取参数[45] Node_ID"),
                              kWaitMs);
    m_t.expectNoProblems();
}

void TestUdsPage::pulledAdapterDuringReadAll()
{
    // "全部读取" with the adapter pulled out after a few parameters: the
    // batch ends at the read the adapter refused, with its failure, not after
    // 127 failed sends with "其他参数批量查询完成".
    connectFromThePage();
    QVERIFY(m_service->connected());
    m_t.click(QStringLiteral("udsClearLogButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsLogBox")), QString(), kWaitMs);
    QVERIFY(m_sim.nodeCommand(m_node, QStringLiteral("delay_ms 20"))); // some 3 s for the 127
    const int received = m_sim.nodeQuery(m_node, QStringLiteral("received")).toInt();
    const int refused = refusedCalls(m_sim);
    bringIntoView(m_t, QStringLiteral("udsParamReadAllButton"));
    m_t.click(QStringLiteral("udsParamReadAllButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.nodeQuery(m_node, QStringLiteral("received")).toInt() >= received + 3, kWaitMs);
    QVERIFY(m_sim.configure(QStringLiteral("unplug USB1")));
    const int answered = m_sim.nodeQuery(m_node, QStringLiteral("received")).toInt() - received;
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->busy(), kWaitMs);
    QVERIFY(m_sim.nodeCommand(m_node, QStringLiteral("delay_ms 0")));
    const QString status = m_t.text(QStringLiteral("udsStatusText"));
    qInfo("read-all: %d parameters answered before the adapter was pulled, %d refused calls of the dead channel "
          "after; final status %s",
          answered, refusedCalls(m_sim) - refused, qPrintable(status));
    QVERIFY2(status.startsWith(QStringLiteral("状态：读取参数[")) && status.endsWith(QStringLiteral("失败：") + kAdapterGone),
             qPrintable(status));
    QVERIFY(!m_service->connected());
    QCOMPARE(m_t.text(QStringLiteral("udsOnlineText")), QStringLiteral("离线"));
    QVERIFY2(refusedCalls(m_sim) - refused <= 2, qPrintable(QString::number(refusedCalls(m_sim) - refused)));
    // The log is published in batches: its line of the gone adapter comes
    // with the last one, which a busy machine shows late.
    QTRY_COMPARE_WITH_TIMEOUT(linesWith(m_t.text(QStringLiteral("udsLogBox")), QStringLiteral("设备已断开")), 1, kWaitMs);
    const QString log = m_t.text(QStringLiteral("udsLogBox"));
    QCOMPARE(linesWith(log, QStringLiteral("继续后续项目")), 0);
    QCOMPARE(linesWith(log, QStringLiteral("设备已断开")), 1);
    QCOMPARE(linesWith(log, QStringLiteral("其他参数批量查询完成")), 0);
    QTest::qWait(1000);
    QVERIFY2(refusedCalls(m_sim) - refused <= 2, qPrintable(QString::number(refusedCalls(m_sim) - refused)));

    // Still out: the next connect scans again and finds no USB1.
    m_t.click(QStringLiteral("udsConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：请选择有效的 PCAN 通道"),
                              kWaitMs);
    QCOMPARE(m_service->channelOptions(), QStringList({QStringLiteral("USB2")}));
    QVERIFY(!m_service->connected());

    // Back in, and found again by the page's refresh: connected on USB1, it reads.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB1")));
    m_t.click(QStringLiteral("udsRefreshButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->channelOptions(), QStringList({QStringLiteral("USB1"), QStringLiteral("USB2")}),
                              kWaitMs);
    m_t.item(QStringLiteral("udsChannelBox"))->setProperty("currentIndex", 0);
    QCOMPARE(m_t.item(QStringLiteral("udsChannelBox"))->property("currentText").toString(), QStringLiteral("USB1"));
    m_t.click(QStringLiteral("udsConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QVERIFY(m_sim.isInitialized(kUsb1));
    m_t.typeInto(QStringLiteral("udsParamIndexBox"), QStringLiteral("45"));
    m_t.click(QStringLiteral("udsParamReadButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("udsStatusText")), QStringLiteral("状态：已读取参数[45] Node_ID"),
                              kWaitMs);
    m_t.typeInto(QStringLiteral("udsParamIndexBox"), QStringLiteral("42"));
    m_t.expectNoProblems();
}

void TestUdsPage::consolePageInCanFd()
{
    // The UDS session would hold USB1: an earlier function may have left it open.
    if (m_service->connected()) {
        m_t.click(QStringLiteral("udsConnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    }
    QVERIFY(!m_service->connected());
    auto *console = m_t.published<CanDebugService>(QStringLiteral("CanDebug"));
    QVERIFY(console);
    m_t.openUrl(kConsoleUrl, QStringLiteral("canDebugPage"));
    QCOMPARE(m_t.item(QStringLiteral("canDebugChannelBox"))->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(m_t.text(QStringLiteral("canDebugStatusText")), QStringLiteral("状态：已检测到 2 个 PCAN 通道"));
    QVERIFY(!m_t.enabled(QStringLiteral("canDebugSendButton")));
    m_t.pickEntry(QStringLiteral("canDebugModeBox"), QStringLiteral("CAN FD"));
    QTRY_VERIFY(m_t.item(QStringLiteral("canDebugDataRateBox"))->isVisible());
    m_t.click(QStringLiteral("canDebugConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(console->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("canDebugStatusText")), QStringLiteral("状态：已连接 USB1 (CANFD 500K/2M)"));

    m_t.typeInto(QStringLiteral("canDebugIdBox"), QStringLiteral("100"));
    m_t.typeInto(QStringLiteral("canDebugDataBox"), QStringLiteral("41 42 43 44 45 46 47 48 49"));
    m_t.click(QStringLiteral("canDebugSendButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("canDebugLogBox")),
                              QStringLiteral("41 42 43 44 45 46 47 48 49 00 00 00"), kWaitMs);
    const QList<PcanSimControl::Frame> sent = m_sim.transmitted(0x51);
    QCOMPARE(sent.last().id, 0x100u);
    QCOMPARE(int(sent.last().type), 0x0C); // CAN FD with bit-rate switch
    QCOMPARE(sent.last().data.size(), 12);

    m_t.click(QStringLiteral("canDebugHexBox"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("canDebugLogBox")), QStringLiteral("ABCDEFGHI..."), kWaitMs);
    m_t.typeInto(QStringLiteral("canDebugFilterIdBox"), QStringLiteral("0x111"));
    m_t.click(QStringLiteral("canDebugFilterBox"));
    QVERIFY(console->filterEnabled());
    QCOMPARE(m_t.text(QStringLiteral("canDebugLogBox")), QString());
    m_t.typeInto(QStringLiteral("canDebugFilterIdBox"), QStringLiteral("110"));
    QCOMPARE(m_t.text(QStringLiteral("canDebugLogBox")), QStringLiteral("ABCDEFGHI..."));
    m_t.screenshot(QStringLiteral("can_debug_page_fd"));

    m_t.click(QStringLiteral("canDebugConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!console->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("canDebugStatusText")), QStringLiteral("状态：已断开"));
    m_t.expectNoProblems();
}

void TestUdsPage::consolePagePulledAdapter()
{
    // The CAN / CAN FD console with its adapter pulled out: off line with the
    // adapter's text once, the poll of the dead channel stopped, the channel
    // closed; put back, the next connect scans again and opens it anew.
    if (m_service->connected()) {
        m_service->disconnectDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    }
    auto *console = m_t.published<CanDebugService>(QStringLiteral("CanDebug"));
    QVERIFY(console);
    if (!m_t.item(QStringLiteral("canDebugConnectButton")))
        m_t.openUrl(kConsoleUrl, QStringLiteral("canDebugPage"));
    m_t.pickEntry(QStringLiteral("canDebugModeBox"), QStringLiteral("标准 CAN"));
    QTRY_VERIFY(m_t.item(QStringLiteral("canDebugClassicRateBox"))->isVisible());
    m_t.pickEntry(QStringLiteral("canDebugChannelBox"), QStringLiteral("USB1"));
    m_t.click(QStringLiteral("canDebugConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(console->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("canDebugStatusText")), QStringLiteral("状态：已连接 USB1 (标准CAN 500K)"));

    pullAndExpectQuiet(m_sim, "CAN/CANFD console");
    QVERIFY(!console->connected());
    QCOMPARE(m_t.text(QStringLiteral("canDebugStatusText")), QStringLiteral("状态：设备已断开: ") + kAdapterGone);
    QCOMPARE(m_t.text(QStringLiteral("canDebugOnlineText")), QStringLiteral("离线"));
    QCOMPARE(m_t.text(QStringLiteral("canDebugConnectButton")), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled(QStringLiteral("canDebugSendButton")));
    QVERIFY(!m_sim.isInitialized(kUsb1));
    m_t.screenshot(QStringLiteral("can_debug_page_adapter_pulled"));

    // Back in: the connect scans again and opens the channel anew.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB1")));
    const int sent = m_sim.transmitted(kUsb1).size();
    m_t.click(QStringLiteral("canDebugConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(console->connected(), kWaitMs);
    QVERIFY(m_sim.isInitialized(kUsb1));
    QCOMPARE(m_t.text(QStringLiteral("canDebugOnlineText")), QStringLiteral("在线"));
    m_t.typeInto(QStringLiteral("canDebugIdBox"), QStringLiteral("123"));
    m_t.typeInto(QStringLiteral("canDebugDataBox"), QStringLiteral("01 02"));
    m_t.click(QStringLiteral("canDebugSendButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.transmitted(kUsb1).size(), sent + 1, kWaitMs);
    QCOMPARE(m_sim.transmitted(kUsb1).last().data, QByteArray::fromHex("0102"));
    m_t.click(QStringLiteral("canDebugConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!console->connected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestUdsPage::theChosenChannelStaysChosen_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("pageName");
    QTest::addColumn<QString>("prefix"); // of the page's items' object names
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("refused"); // the status of a connect without the chosen channel
    QTest::newRow("UDS") << kPageUrl << QStringLiteral("canInterfaceQueryPage") << QStringLiteral("uds")
                         << QStringLiteral("CanUds") << QStringLiteral("请选择有效的 PCAN 通道");
    QTest::newRow("CAN/CANFD console") << kConsoleUrl << QStringLiteral("canDebugPage") << QStringLiteral("canDebug")
                                       << QStringLiteral("CanDebug") << QStringLiteral("请先选择已插入的 PCAN 通道");
}

void TestUdsPage::theChosenChannelStaysChosen()
{
    QFETCH(QString, url);
    QFETCH(QString, pageName);
    QFETCH(QString, prefix);
    QFETCH(QString, service);
    QFETCH(QString, refused);
    constexpr quint16 kUsb2 = kUsb1 + 1;
    const auto item = [&](const char *name) { return prefix + QLatin1String(name); };
    QObject *object = m_t.publishedObject(service);
    QVERIFY(object);
    const auto connected = [object] { return object->property("connected").toBool(); };
    releaseBothPages();
    m_t.openUrl(url, pageName);
    m_t.click(item("RefreshButton"));
    QTRY_COMPARE_WITH_TIMEOUT(object->property("channelOptions").toStringList(),
                              QStringList({QStringLiteral("USB1"), QStringLiteral("USB2")}), kWaitMs);
    QQuickItem *box = m_t.item(item("ChannelBox"));
    QVERIFY(box);
    m_t.pickEntry(item("ChannelBox"), QStringLiteral("USB2"));
    QCOMPARE(box->property("currentText").toString(), QStringLiteral("USB2"));
    ChannelOpenWatch usb1Watch(m_sim, kUsb1);

    // USB2 out: a refresh leaves the box without a channel, not on USB1, and
    // a connect is refused.
    QVERIFY(m_sim.configure(QStringLiteral("unplug USB2")));
    m_t.click(item("RefreshButton"));
    QTRY_COMPARE_WITH_TIMEOUT(object->property("channelOptions").toStringList(), QStringList({QStringLiteral("USB1")}),
                              kWaitMs);
    QCOMPARE(box->property("currentIndex").toInt(), -1);
    QCOMPARE(box->property("currentText").toString(), QString());
    m_t.click(item("ConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(item("StatusText")), QStringLiteral("状态：") + refused, kWaitMs);
    QTest::qWait(300); // a connect posted to a worker would have opened the channel by now
    QVERIFY(!connected());
    QVERIFY(!usb1Watch.seenOpen());

    // Back: the refresh shows USB2 again and the connect opens it.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB2")));
    m_t.click(item("RefreshButton"));
    QTRY_COMPARE_WITH_TIMEOUT(box->property("currentText").toString(), QStringLiteral("USB2"), kWaitMs);
    m_t.click(item("ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(connected(), kWaitMs);
    QVERIFY(m_sim.isInitialized(kUsb2));
    QVERIFY(!usb1Watch.seenOpen());
    m_t.click(item("ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!connected(), kWaitMs);
    QVERIFY(!m_sim.isInitialized(kUsb2));
    m_t.expectNoProblems();
}

void TestUdsPage::anAdapterPluggedInLaterIsFound()
{
    QFETCH(QString, url);
    QFETCH(QString, pageName);
    QFETCH(QString, prefix);
    QFETCH(QString, service);
    QFETCH(QString, refused);
    const auto item = [&](const char *name) { return prefix + QLatin1String(name); };
    QObject *object = m_t.publishedObject(service);
    QVERIFY(object);
    const auto connected = [object] { return object->property("connected").toBool(); };
    releaseBothPages();

    // No adapter plugged in: the page opens on an empty list, no channel chosen.
    QVERIFY(m_sim.configure(QStringLiteral("unplug USB1; unplug USB2")));
    m_t.openUrl(url, pageName);
    QMetaObject::invokeMethod(object, "refreshDevices");
    QCOMPARE(object->property("channelOptions").toStringList(), QStringList());
    object->setProperty("chosenChannel", QString());
    QQuickItem *box = m_t.item(item("ChannelBox"));
    QVERIFY(box);
    QCOMPARE(box->property("currentIndex").toInt(), -1);

    // One plugged in. The first connect reads the empty list anew and is
    // refused, no channel having been chosen; the box shows the one found.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB1")));
    m_t.click(item("ConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(item("StatusText")), QStringLiteral("状态：") + refused, kWaitMs);
    QCOMPARE(object->property("channelOptions").toStringList(), QStringList({QStringLiteral("USB1")}));
    QTRY_COMPARE_WITH_TIMEOUT(box->property("currentText").toString(), QStringLiteral("USB1"), kWaitMs);
    QTest::qWait(300); // a connect posted to a worker would have opened the channel by now
    QVERIFY(!connected());
    QVERIFY(!m_sim.isInitialized(kUsb1));

    // The second connect opens it.
    m_t.click(item("ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(connected(), kWaitMs);
    QVERIFY(m_sim.isInitialized(kUsb1));
    m_t.click(item("ConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!connected(), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestUdsPage)
#include "test_uds_page.moc"
