// The magnetic-tracking glove's page in the real main window, opened through
// the engineering page set as a person opens it, against a simulated glove
// streaming MAG_HAND on a pseudo-terminal: the page before any frame, the
// live stream with its statistics, time synchronisation and grids, a corrupt
// frame and the clearing of the statistics, a refused connect while the
// port chosen is not listed, recording through the save-file dialog (also stopped after the link
// dropped), and the bounded redraw however fast frames arrive.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimMagGlove.h"
#include "stream/MagGloveDebugChannel.h"
#include "stream/MagGloveDebugService.h"
#include "tests/qml/PageTest.h"

#include <QColor>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <cmath>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 10000;
const QColor kDanger(QStringLiteral("#C95757"));
const QColor kAccent(QStringLiteral("#0D8EA0"));
const QColor kWarning(QStringLiteral("#9A6C2D"));

} // namespace

class TestMagGloveDebugPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageBeforeAnyFrame();
    void connectWithoutAPortIsRefused();
    void liveStream();
    void redrawStaysBounded();
    void corruptFrameUntilCleared();
    void recordingWhoseFileCannotBeOpened();
    void recordingStoppedAfterTheLinkDropped();
    void gloveThatGoesAwayIsShownOffline_data();
    void gloveThatGoesAwayIsShownOffline();
    void quietPortWhoseGloveGoesIsShownOffline_data();
    void quietPortWhoseGloveGoesIsShownOffline();

private:
    QColor colorOf(const QString &objectName, const char *property = "textColor");
    QString cell(const QString &objectName) { return m_t.text(objectName); }

    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    MagGloveDebugChannel *m_channel = nullptr;
};

void TestMagGloveDebugPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM4"))));
    QVERIFY(m_t.addGlove(QStringLiteral("COM3")));
    m_glove->call([](GloveSimulator &sim) { useMagHandStream(sim); });
    QVERIFY(m_t.start());
    auto *service = m_t.published<MagGloveDebugService>(QStringLiteral("MagGloveDebug"));
    QVERIFY(service);
    m_channel = service->channel();
    // The window in the dark theme: the page turns it light.
    evaluateInPage(m_t.navigationView()->property("parent").value<QQuickItem *>(),
                   QStringLiteral("FluTheme.darkMode = FluThemeType.Dark"));
    QCOMPARE(evaluateInPage(m_t.navigationView()->property("parent").value<QQuickItem *>(),
                            QStringLiteral("FluTheme.dark")).toBool(), true);
    // The engineering page set opens with this page.
    m_t.openHiddenSet(QStringLiteral("415"), QStringLiteral("magGloveDebugPage"));
    QVERIFY(m_t.page());
}

void TestMagGloveDebugPage::gloveThatGoesAwayIsShownOffline_data()
{
    QTest::addColumn<bool>("hangUp"); // else unplugged: its link goes, the port reports nothing
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug") << false;
}

void TestMagGloveDebugPage::gloveThatGoesAwayIsShownOffline()
{
    QFETCH(bool, hangUp);
    QVERIFY(!m_channel->connected());
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_channel->successCount() >= 3, kWaitMs);

    // The glove goes away: the page says so and shows the port off line,
    // open but no longer usable ...
    m_glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magStatusText")), QStringLiteral("串口错误：设备已断开"));
    QCOMPARE(m_t.text(QStringLiteral("magConnectButton")), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled(QStringLiteral("magSaveButton")));
    QVERIFY(m_channel->connected());

    // ... until it is opened again, once the glove is back.
    m_glove->call([](GloveSimulator &sim) {
        sim.replug();
        useMagHandStream(sim);
    });
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magStatusText")), QStringLiteral("已连接 COM4 @ 921600"));
    QTRY_VERIFY_WITH_TIMEOUT(m_channel->successCount() >= 3, kWaitMs);
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"), kWaitMs);
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::cleanupTestCase()
{
    m_t.end();
}

QColor TestMagGloveDebugPage::colorOf(const QString &objectName, const char *property)
{
    QObject *o = m_t.item(objectName);
    return o ? o->property(property).value<QColor>() : QColor();
}

void TestMagGloveDebugPage::pageBeforeAnyFrame()
{
    // COM4 is proposed although COM3 comes first in the list.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.item(QStringLiteral("magPortBox"))->property("currentText").toString(),
                              QStringLiteral("COM4"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"));
    QCOMPARE(m_t.text(QStringLiteral("magHealthPill")), QStringLiteral("链路稳定"));
    QCOMPARE(m_t.text(QStringLiteral("magStatusText")), QStringLiteral("选择串口后开始解析 MAG_HAND 数据帧"));
    QCOMPARE(m_t.text(QStringLiteral("magConnectButton")), QStringLiteral("连接"));
    QCOMPARE(m_t.text(QStringLiteral("magSyncText")), QStringLiteral("时间同步：未授时"));
    for (int i = 0; i < 54; ++i)
        QCOMPARE(cell(QStringLiteral("magVolt%1").arg(i)), QStringLiteral("-"));
    for (int g = 0; g < 6; ++g)
        QCOMPARE(cell(QStringLiteral("magEnergy%1").arg(g)), QStringLiteral("-"));
    for (int i = 0; i < 49; ++i)
        QCOMPARE(cell(QStringLiteral("magImu%1").arg(i)), QStringLiteral("-"));
    for (const char *tile : {"magTimeMsTile", "magTimeCntTile", "magTimeUsTile", "magCrcValueTile", "magBatteryTile"})
        QCOMPARE(m_t.text(QLatin1String(tile) + QStringLiteral("Value")), QStringLiteral("-"));
    QCOMPARE(m_t.text(QStringLiteral("magImuRow6")), QStringLiteral("IMU7"));
    QCOMPARE(m_t.text(QStringLiteral("magSavePathText")), QStringLiteral("点击选择解析数据 CSV 保存路径"));
    QCOMPARE(m_t.text(QStringLiteral("magSaveButton")), QStringLiteral("保存"));
    QVERIFY(!m_t.enabled(QStringLiteral("magSaveButton"))); // not while offline
    QVERIFY(m_t.enabled(QStringLiteral("magChoosePathButton")));
    QCOMPARE(m_t.evaluate(QStringLiteral("FluTheme.darkMode === FluThemeType.Light")).toBool(), true);
    m_t.screenshot(QStringLiteral("mag_glove_debug_empty"));
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::connectWithoutAPortIsRefused()
{
    // The port proposed (COM4) is pulled out: after a refresh the box shows
    // no port, never COM3 in its place, and a connect is refused.
    QQuickItem *box = m_t.item(QStringLiteral("magPortBox"));
    QVERIFY(box);
    m_glove->call([](GloveSimulator &sim) { sim.unplug(); });
    QObject *service = m_t.publishedObject(QStringLiteral("MagGloveDebug"));
    m_t.click(QStringLiteral("magRefreshButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!service->property("portOptions").toStringList().contains(QStringLiteral("COM4")), kWaitMs);
    QVERIFY(service->property("portOptions").toStringList().contains(QStringLiteral("COM3")));
    QCOMPARE(box->property("currentIndex").toInt(), -1);
    QCOMPARE(box->property("currentText").toString(), QString());
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->statusText(), QStringLiteral("请先选择串口"), kWaitMs);
    QTest::qWait(300);
    QVERIFY(!m_channel->connected());
    // Put back: a refresh shows it again.
    m_glove->call([](GloveSimulator &sim) {
        sim.replug();
        useMagHandStream(sim);
    });
    m_t.click(QStringLiteral("magRefreshButton"));
    QTRY_COMPARE_WITH_TIMEOUT(box->property("currentText").toString(), QStringLiteral("COM4"), kWaitMs);
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::liveStream()
{
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magConnectButton")), QStringLiteral("断开"));
    QCOMPARE(m_t.text(QStringLiteral("magStatusText")), QStringLiteral("已连接 COM4 @ 921600"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")), QStringLiteral("MagGloveDebugPage"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("magSyncText")).startsWith(QStringLiteral("时间同步：已授时 RTT=")), kWaitMs);
    QCOMPARE(colorOf(QStringLiteral("magSyncText")), kAccent);
    QCOMPARE(colorOf(QStringLiteral("magSyncBar"), "color"), QColor(QStringLiteral("#E8F7F4")));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("magUtcTileValue")).toULongLong() >= 1700000000000000ULL, kWaitMs);
    QCOMPARE(colorOf(QStringLiteral("magUtcTileValue")), kAccent);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("magFpsTileValue")).toDouble() > 90, kWaitMs);
    QVERIFY(m_t.text(QStringLiteral("magFpsTileValue")).contains(QLatin1Char('.')));
    QCOMPARE(m_t.text(QStringLiteral("magLossTileSuffix")), QStringLiteral("正常"));
    QCOMPARE(m_t.text(QStringLiteral("magCrcTileValue")), QStringLiteral("0"));

    // Hold the stream still, so the page and the channel show the same frame.
    m_glove->call([](GloveSimulator &sim) { magGlove(sim)->settings().streaming = false; });
    // The newest frame the glove sent is read and shown (a busy machine may take a while).
    const quint16 lastSent = m_glove->fetch([](GloveSimulator &sim) { return magGlove(sim)->sentFrames().constLast().timeCnt; });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magTimeCntTileValue")), QString::number(lastSent), kWaitMs);
    const QVariantList volts = m_channel->lastVoltageDisplayValues();
    const QVariantList imu = m_channel->lastImuDisplayValues();
    QCOMPARE(volts.size(), 54);
    QCOMPARE(imu.size(), 49);
    for (int i = 0; i < 54; ++i)
        QCOMPARE(cell(QStringLiteral("magVolt%1").arg(i)), QString::number(volts[i].toDouble(), 'f', 2));
    for (int g = 0; g < 6; ++g) {
        double sum = 0;
        for (int k = 0; k < 9; ++k)
            sum += volts[9 * g + k].toDouble() * volts[9 * g + k].toDouble();
        QCOMPARE(cell(QStringLiteral("magEnergy%1").arg(g)), QStringLiteral("E=") + QString::number(std::sqrt(sum), 'f', 2));
    }
    for (int i = 0; i < 49; ++i)
        QCOMPARE(cell(QStringLiteral("magImu%1").arg(i)), QString::number(imu[i].toDouble(), 'f', i % 7 == 0 ? 1 : 2));
    QCOMPARE(m_t.text(QStringLiteral("magTimeCntTileValue")), m_channel->lastTimeCntText());
    QCOMPARE(m_t.text(QStringLiteral("magCrcValueTileValue")), m_channel->lastCrcText());
    // The time-stamped tail carries no battery value.
    QCOMPARE(m_t.text(QStringLiteral("magBatteryTileValue")), QStringLiteral("-"));
    m_t.screenshot(QStringLiteral("mag_glove_debug_live"));
    m_glove->call([](GloveSimulator &sim) { magGlove(sim)->settings().streaming = true; });
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::redrawStaysBounded()
{
    QVERIFY(m_channel->connected());
    QTRY_VERIFY_WITH_TIMEOUT(m_channel->fps() > 90, kWaitMs);
    int swapped = 0;
    const auto connection = connect(m_t.window(), &QQuickWindow::frameSwapped, this, [&] { ++swapped; });
    quint64 before = m_channel->successCount();
    QTest::qWait(3000);
    disconnect(connection);
    const quint64 frames = m_channel->successCount() - before;
    // About 360 stream frames; the page shows a frame 5 times a second and
    // the statistics once more, so the window draws a few dozen times at most.
    QVERIFY2(frames > 250, qPrintable(QString::number(frames)));
    QVERIFY2(swapped > 0 && swapped <= 3 * 12, qPrintable(QString::number(swapped)));
}

void TestMagGloveDebugPage::corruptFrameUntilCleared()
{
    QVERIFY(m_channel->connected());
    m_glove->call([](GloveSimulator &sim) { magGlove(sim)->settings().corruptFrames = 1; });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magCrcTileValue")), QStringLiteral("1"), kWaitMs);
    QCOMPARE(colorOf(QStringLiteral("magCrcTileValue")), kDanger);
    QCOMPARE(m_t.text(QStringLiteral("magHealthPill")), QStringLiteral("需检查"));
    // The corrupt frame's counter is missing: one frame lost.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magLossTileValue")), QStringLiteral("1"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magLossTileSuffix")), QStringLiteral("包"));
    QCOMPARE(colorOf(QStringLiteral("magLossTileValue")), kDanger);
    m_t.screenshot(QStringLiteral("mag_glove_debug_crc_error"));

    m_t.click(QStringLiteral("magResetButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magCrcTileValue")), QStringLiteral("0"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magHealthPill")), QStringLiteral("链路稳定"));
    QCOMPARE(m_t.text(QStringLiteral("magLossTileSuffix")), QStringLiteral("正常"));
    QVERIFY(colorOf(QStringLiteral("magCrcTileValue")) != kDanger);
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::recordingWhoseFileCannotBeOpened()
{
    QVERIFY(m_channel->connected());
    // A folder that cannot be made: its parent is a file.
    QFile plain(m_t.filePath(QStringLiteral("plain.txt")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString path = m_t.filePath(QStringLiteral("plain.txt/records/page.csv"));
    const auto dialog = answerNextFileDialog(path);
    m_t.click(QStringLiteral("magChoosePathButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magSavePathText")), path, kWaitMs);
    m_t.click(QStringLiteral("magSaveButton"));
    // The page says why nothing is recorded.
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("magStatusText")).startsWith(QStringLiteral("保存失败：")), kWaitMs);
    QVERIFY(!m_channel->saving());
    QCOMPARE(m_t.text(QStringLiteral("magSaveButton")), QStringLiteral("保存"));
    QVERIFY(m_t.enabled(QStringLiteral("magChoosePathButton")));
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::recordingStoppedAfterTheLinkDropped()
{
    QVERIFY(m_channel->connected());
    const QString path = m_t.filePath(QStringLiteral("records/page.csv"));
    const auto dialog = answerNextFileDialog(path);
    m_t.click(QStringLiteral("magChoosePathButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magSavePathText")), path, kWaitMs);
    QCOMPARE(dialog->caption, QStringLiteral("保存解析数据"));
    m_t.click(QStringLiteral("magSaveButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magSaveStatePill")), QStringLiteral("保存中"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magSaveButton")), QStringLiteral("停止"));
    QVERIFY(!m_t.enabled(QStringLiteral("magChoosePathButton")));
    QTest::qWait(1000);
    m_t.screenshot(QStringLiteral("mag_glove_debug_recording"));

    // The link drops; the recording can still be stopped ...
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"), kWaitMs);
    QVERIFY(m_t.enabled(QStringLiteral("magSaveButton")));
    QCOMPARE(m_t.text(QStringLiteral("magSyncText")), QStringLiteral("时间同步：未授时"));
    QCOMPARE(colorOf(QStringLiteral("magSyncText")), kWarning);
    m_t.click(QStringLiteral("magSaveButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magSaveStatePill")), QStringLiteral("CSV"), kWaitMs);
    // ... but no new one starts while offline; the file stays shown.
    QCOMPARE(m_t.text(QStringLiteral("magSaveButton")), QStringLiteral("保存"));
    QVERIFY(!m_t.enabled(QStringLiteral("magSaveButton")));
    QCOMPARE(m_t.text(QStringLiteral("magSavePathText")), path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().count('\n') > 60);
    m_t.expectNoProblems();
}

void TestMagGloveDebugPage::quietPortWhoseGloveGoesIsShownOffline_data()
{
    QTest::addColumn<bool>("hangUp"); // else unplugged: its link goes, the port reports nothing
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug") << false;
}

// The glove says nothing on its open port (no stream, nothing read), then
// goes: the page shows it off line all the same, once, and the connect
// button opens the port anew once the glove is back.
void TestMagGloveDebugPage::quietPortWhoseGloveGoesIsShownOffline()
{
    QFETCH(bool, hangUp);
    const auto back = qScopeGuard([this] {
        m_glove->call([](GloveSimulator &sim) {
            sim.faults().silent = false;
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
            useMagHandStream(sim);
        });
    });
    m_glove->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    if (m_channel->connected())
        m_channel->close(); // left open (by a check that failed before)
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QTest::qWait(600);
    QCOMPARE(m_channel->successCount(), 0ull); // quiet

    m_glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magStatusText")), QStringLiteral("串口错误：设备已断开"));
    QCOMPARE(m_t.text(QStringLiteral("magConnectButton")), QStringLiteral("连接"));
    QVERIFY(m_channel->connected());
    QSignalSpy statuses(m_channel, &MagGloveDebugChannel::statusTextChanged);
    QTest::qWait(1500);
    QCOMPARE(statuses.count(), 0); // told once
    QCOMPARE(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"));

    // Back, and opened again from the page.
    m_glove->call([](GloveSimulator &sim) {
        sim.faults().silent = false;
        sim.replug();
        useMagHandStream(sim);
    });
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magStatusText")), QStringLiteral("已连接 COM4 @ 921600"));
    QTRY_VERIFY_WITH_TIMEOUT(m_channel->successCount() >= 3, kWaitMs);
    m_t.click(QStringLiteral("magConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magOnlinePill")), QStringLiteral("离线"), kWaitMs);
    m_t.expectNoProblems();
}

QTEST_MAIN(TestMagGloveDebugPage)
#include "test_mag_glove_debug_page.moc"
