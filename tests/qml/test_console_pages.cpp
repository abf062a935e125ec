// The serial and PCAN console pages in the real main window, clicked and
// typed into like a person would, against a simulated glove on a
// pseudo-terminal and the CAN stand-in. The pages are on no navigation list:
// they are opened by URL in the window's navigation view. The PCAN console
// with its adapter pulled out shows off line once and stops reading the dead
// channel; put back, it opens the channel anew.

#include "link/AppShell.h"
#include "link/CanTables.h"
#include "link/SerialPortCoordinator.h"
#include "platform/Platform.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QQmlExpression>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

constexpr int kWaitMs = 8000;
constexpr quint16 kUsb1 = 0x51;
const QString kSerialPage = QStringLiteral("qrc:/qml/qml/page/SerialConsolePage.qml");
const QString kPcanPage = QStringLiteral("qrc:/qml/qml/page/PcanConsolePage.qml");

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

// Waits (at most 10 s) until the program, window and all, has used less
// than a fifth of a core for half a second: a window just opened still lays
// out and draws for a while, which is none of what the test measures.
void waitForQuietProgram()
{
    for (int slice = 0; slice < 20; ++slice) {
        const qint64 before = processCpuMs();
        QTest::qWait(500);
        if (processCpuMs() - before < 100)
            return;
    }
}

} // namespace

class TestConsolePages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void serialConsole();
    void pcanConsole();
    void pcanConsolePulledAdapter();

private:
    void runInPage(const QString &expression);

    WindowTest::PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    GloveSimThread *m_otherGlove = nullptr;
    std::unique_ptr<PcanSimControl> m_can;
    AppShell *m_shell = nullptr;
};

void TestConsolePages::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_otherGlove = m_t.addGlove(QStringLiteral("COM29"))));
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM5"))));
    m_can = std::make_unique<PcanSimControl>();
    QVERIFY2(m_can->isReady(), qPrintable(m_can->errorString()));
    qunsetenv("PEAK_PCAN_BASIC_DLL"); // the page loads the library by the path typed into it

    // The console remembers COM5; COM29 comes first in the list.
    SerialPortCoordinator::instance()->rememberPreferredPort(AppShell::serialOwnerKey(), QStringLiteral("COM5"));

    QVERIFY(m_t.start());
    QVERIFY(m_t.navigationView());
    QVERIFY((m_shell = m_t.published<AppShell>(QStringLiteral("AppShell"))));
    m_t.log().takeProblems();
}

void TestConsolePages::cleanupTestCase()
{
    m_t.end();
}

// What a page of another service runs through the published names.
void TestConsolePages::runInPage(const QString &expression)
{
    QQmlExpression script(qmlContext(m_t.page()), m_t.page(), expression);
    script.evaluate();
    QVERIFY2(!script.hasError(), qPrintable(script.error().toString()));
}

void TestConsolePages::serialConsole()
{
    m_t.openUrl(kSerialPage, QStringLiteral("串口监视"));
    QVERIFY(m_t.page());
    // The remembered port is preselected, and the console opens it at 921600.
    QTRY_COMPARE_WITH_TIMEOUT(listEntryName(m_t.item("serialPortBox")->property("currentText").toString()),
                              QStringLiteral("COM5"), kWaitMs);
    QVERIFY2(m_t.item("serialPortBox")->property("currentIndex").toInt() > 0, "COM5 is not first: it was chosen");
    QCOMPARE(m_t.text("serialOpenButton"), QStringLiteral("打开串口"));
    m_t.click("serialOpenButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_shell->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text("serialStatusText"), QStringLiteral("状态：Serial connected: COM5 @ 921600"));
    QCOMPARE(m_t.text("serialOpenButton"), QStringLiteral("关闭串口"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("serialVersionText"), QStringLiteral("版本号：251400"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().commandFrames(1).size(), 3, kWaitMs);
    QCOMPARE(m_glove->record().commandFrames(35000).size(), 2);

    // Hex bytes from the payload box.
    m_glove->clearRecord();
    m_t.typeInto("serialPayloadBox", QStringLiteral("AA BB 0d"));
    m_t.click("serialSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().receivedBytes(), QByteArray::fromHex("AABB0D"), kWaitMs);
    QCOMPARE(m_t.text("serialStatusText"), QStringLiteral("状态：Sent 3 byte(s) to serial"));
    // The log is laid out again at most every AppShell::kLogAnnounceMs.
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("serialLogBox").endsWith(QStringLiteral("TX AA BB 0D")), kWaitMs);

    // Text mode: the check box off sends the characters as they are.
    m_t.click("serialHexSendBox");
    QVERIFY(!m_t.item("serialHexSendBox")->property("checked").toBool());
    m_glove->clearRecord();
    m_t.typeInto("serialPayloadBox", QStringLiteral("AT+VER"));
    m_t.click("serialSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().receivedBytes(), QByteArray("AT+VER"), kWaitMs);

    // The display switch re-renders the log as text.
    m_t.click("serialHexDisplaySwitch");
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->serialHexDisplay(), kWaitMs);
    QVERIFY(m_t.text("serialLogBox").contains(QStringLiteral("TX \\XAA\\XBB\\r")));
    QVERIFY(m_t.text("serialLogBox").endsWith(QStringLiteral("TX AT+VER")));
    m_t.screenshot(QStringLiteral("serial-console"));

    // A page of another service takes the port: the console lets it go.
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SerialUpgradePage"), QStringLiteral("COM5")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_shell->serialConnected(), kWaitMs);
    QCOMPARE(m_t.text("serialOpenButton"), QStringLiteral("打开串口"));
    QCOMPARE(m_t.text("serialStatusText"), QStringLiteral("状态：Serial disconnected"));
    QCOMPARE(m_t.text("serialVersionText"), QStringLiteral("版本号：--"));
    SerialPortCoordinator::instance()->releaseOwner(QStringLiteral("SerialUpgradePage"));

    m_t.click("serialClearLogButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("serialLogBox"), QString(), kWaitMs);
    m_t.expectNoProblems();
}

void TestConsolePages::pcanConsole()
{
    m_can->reset();
    QVERIFY(m_can->configure(QStringLiteral("channel USB3 occupied")));
    m_t.openUrl(kPcanPage, QStringLiteral("PCAN 监视"));
    QVERIFY(m_t.page());
    QCOMPARE(m_t.text("pcanLibraryBox"), Platform::pcanLibraryFileName());
    QCOMPARE(m_t.item("pcanChannelBox")->property("currentText").toString(), QStringLiteral("USB1"));
    QCOMPARE(m_t.item("pcanBaudBox")->property("currentText").toString(), QStringLiteral("500K"));
    QCOMPARE(m_t.text("pcanIdBox"), QStringLiteral("123"));
    QCOMPARE(m_t.text("pcanDataBox"), QStringLiteral("11 22 33 44"));
    QCOMPARE(m_t.text("pcanAvailableText"), QStringLiteral("库未加载"));
    QCOMPARE(m_t.text("pcanStatusText"), QStringLiteral("状态：PCAN library not loaded"));

    // Opening without a library says why.
    m_t.click("pcanOpenButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("pcanStatusText").contains(Platform::pcanLibraryFileName() + ": "), kWaitMs);
    QVERIFY(!m_shell->pcanConnected());

    m_t.typeInto("pcanLibraryBox", m_can->path());
    m_t.click("pcanLoadButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanAvailableText"), QStringLiteral("库已加载"), kWaitMs);
    QCOMPARE(m_t.text("pcanStatusText"), "状态：Loaded " + m_can->path());

    // An occupied channel is refused with the library's text.
    m_t.pickEntry("pcanChannelBox", QStringLiteral("USB3"));
    QCOMPARE(m_t.item("pcanChannelBox")->property("currentText").toString(), QStringLiteral("USB3"));
    m_t.click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanStatusText"), QStringLiteral("状态：Channel is in use by another application"),
                              kWaitMs);
    QCOMPARE(m_t.text("pcanConnectedText"), QStringLiteral("通道未打开"));

    m_t.pickEntry("pcanChannelBox", QStringLiteral("USB1"));
    m_t.click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanConnectedText"), QStringLiteral("通道已打开"), kWaitMs);
    QCOMPARE(m_t.text("pcanStatusText"), QStringLiteral("状态：PCAN connected: USB1 @ 500K"));
    // While it is open the channel and bit rate shown are the open ones: another set from outside is refused.
    m_shell->setPcanChannel(QStringLiteral("USB3"));
    m_shell->pcanBus()->setBitRate(QStringLiteral("250K"));
    QCOMPARE(m_shell->pcanChannel(), QStringLiteral("USB1"));
    QCOMPARE(m_shell->pcanBus()->bitRate(), QStringLiteral("500K"));
    QCOMPARE(m_t.item("pcanChannelBox")->property("currentText").toString(), QStringLiteral("USB1"));
    QVERIFY(m_can->isInitialized(kUsb1));

    m_t.click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_can->transmitted(kUsb1).size(), 1, kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).at(0).id, 0x123u);
    QCOMPARE(m_can->transmitted(kUsb1).at(0).data, QByteArray::fromHex("11223344"));
    QCOMPARE(m_t.text("pcanStatusText"), QStringLiteral("状态：Queued CAN frame 0x123"));

    m_t.click("pcanExtendedBox");
    m_t.typeInto("pcanIdBox", QStringLiteral("18DAF110"));
    m_t.typeInto("pcanDataBox", QStringLiteral("02 10 03"));
    m_t.click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_can->transmitted(kUsb1).size(), 2, kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).at(1).type, quint8(0x02));

    // A refused frame leaves nothing on the bus.
    m_t.typeInto("pcanDataBox", QStringLiteral("01 02 03 04 05 06 07 08 09"));
    m_t.click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanStatusText"),
                              QStringLiteral("状态：PCAN send only supports classic CAN frames up to 8 bytes"), kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).size(), 2);

    // What the bus brings shows in the log.
    QVERIFY(m_can->busFrame(QStringLiteral("can0"), 500000, 0, 0x7E8, 0, QByteArray::fromHex("0650030032")) == 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("pcanLogBox").contains(QStringLiteral("RX ID=0x7E8 LEN=5 DATA=06 50 03 00 32 BUS=")),
                             kWaitMs);
    QVERIFY(m_t.text("pcanLogBox").contains(QStringLiteral("TX ID=0x123 LEN=4 DATA=11 22 33 44")));
    QVERIFY(m_t.text("pcanLogBox").contains(QStringLiteral("TX ID=0x18DAF110 LEN=3 DATA=02 10 03 [EXT]")));
    m_t.screenshot(QStringLiteral("pcan-console"));

    // A CAN page of another service closes the console's channel before it opens its own.
    runInPage(QStringLiteral("AppShell.closePcan()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanConnectedText"), QStringLiteral("通道未打开"), kWaitMs);
    QCOMPARE(m_t.text("pcanStatusText"), QStringLiteral("状态：PCAN disconnected"));
    QCOMPARE(m_t.text("pcanOpenButton"), QStringLiteral("打开通道"));
    QVERIFY(!m_can->isInitialized(kUsb1));

    m_t.click("pcanClearLogButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanLogBox"), QString(), kWaitMs);
    m_t.expectNoProblems();
}

void TestConsolePages::pcanConsolePulledAdapter()
{
    m_can->reset();
    if (!m_t.item("pcanOpenButton"))
        m_t.openUrl(kPcanPage, QStringLiteral("PCAN 监视"));
    QVERIFY(m_t.page());
    if (!m_shell->pcanAvailable()) {
        m_t.typeInto("pcanLibraryBox", m_can->path());
        m_t.click("pcanLoadButton");
        QTRY_VERIFY_WITH_TIMEOUT(m_shell->pcanAvailable(), kWaitMs);
    }
    m_t.pickEntry("pcanChannelBox", QStringLiteral("USB1"));
    m_t.click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanConnectedText"), QStringLiteral("通道已打开"), kWaitMs);

    // Pulled out: the reader stops at the read that found it, the channel is
    // closed, and the page shows off line with the adapter's text, once. For
    // 2 s from the pull nothing more touches the dead channel.
    waitForQuietProgram();
    QSignalSpy statuses(m_shell, &AppShell::pcanStatusTextChanged);
    const int refused = refusedCalls(*m_can);
    const qint64 cpuBefore = processCpuMs();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_can->configure(QStringLiteral("unplug USB1")));
    QTest::qWait(2000);
    const qint64 cpuMs = processCpuMs() - cpuBefore;
    const int calls = refusedCalls(*m_can) - refused;
    qInfo("PCAN console, adapter pulled: %lld ms of processor time in %lld ms; %d refused calls of the dead channel "
          "in that time; %d status changes",
          cpuMs, clock.elapsed(), calls, int(statuses.size()));
    QVERIFY2(calls <= 2, qPrintable(QString::number(calls)));
    QVERIFY2(cpuMs < clock.elapsed() / 2, qPrintable(QString::number(cpuMs)));
    QCOMPARE(m_t.text("pcanConnectedText"), QStringLiteral("通道未打开"));
    QCOMPARE(m_t.text("pcanStatusText"), QStringLiteral("状态：Channel hardware is not present"));
    QVERIFY2(statuses.size() <= 2, qPrintable(QString::number(statuses.size()))); // "PCAN disconnected", the text
    QCOMPARE(m_t.text("pcanOnlineText"), QStringLiteral("离线"));
    QCOMPARE(m_t.text("pcanOpenButton"), QStringLiteral("打开通道"));
    QVERIFY(!m_t.enabled("pcanSendButton"));
    QVERIFY(!m_can->isInitialized(kUsb1));
    m_t.screenshot(QStringLiteral("pcan-console-adapter-pulled"));

    // Still out: opening says the adapter is not there.
    m_t.click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanStatusText"), QStringLiteral("状态：Channel hardware is not present"),
                              kWaitMs);
    QVERIFY(!m_shell->pcanConnected());

    // Back in: the channel opens anew and sends.
    QVERIFY(m_can->configure(QStringLiteral("replug USB1")));
    m_t.click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanConnectedText"), QStringLiteral("通道已打开"), kWaitMs);
    QCOMPARE(m_t.text("pcanOnlineText"), QStringLiteral("在线"));
    const int sent = m_can->transmitted(kUsb1).size();
    if (m_t.item("pcanExtendedBox")->property("checked").toBool())
        m_t.click("pcanExtendedBox");
    m_t.typeInto("pcanIdBox", QStringLiteral("321"));
    m_t.typeInto("pcanDataBox", QStringLiteral("01 02"));
    m_t.click("pcanSendButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_can->transmitted(kUsb1).size(), sent + 1, kWaitMs);
    QCOMPARE(m_can->transmitted(kUsb1).last().id, 0x321u);
    QCOMPARE(m_can->transmitted(kUsb1).last().data, QByteArray::fromHex("0102"));
    m_t.click("pcanOpenButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("pcanConnectedText"), QStringLiteral("通道未打开"), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestConsolePages)

#include "test_console_pages.moc"
