// The BLE data page in the real main window, against the simulated glove behind the Bluetooth seams: the choice of
// glove, connect, the live stream with its rates, statistics and IMU table,
// pause and resume, RTT recording, disconnect, and connect failures that
// come again and again without leaving the page waiting, and a glove that goes
// out of range. Also the basic scan page, opened by its URL.

#include "ble/InertialGloveBleDataService.h"
#include "foundation/SaveFileChoice.h"
#include "tests/ble/BleTestSupport.h"
#include "tests/qml/PageTest.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 15000;
const QColor kGreen(QStringLiteral("#248A5A"));
const QColor kAmber(QStringLiteral("#B86E23"));
const QColor kRed(QStringLiteral("#C94A4A"));

} // namespace

class TestBleDataPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void theGloveIsPreselected();
    void connectStreamAndPause();
    void rttRecording();
    void aRecordingCanBeStoppedAfterTheLinkDrops();
    void aGloveThatGoesIsShownOffline_data();
    void aGloveThatGoesIsShownOffline();
    void disconnectAndReconnectRestartTheRates();
    void repeatedConnectFailuresDoNotLeaveThePageWaiting_data();
    void repeatedConnectFailuresDoNotLeaveThePageWaiting();
    void aManualChoiceSurvivesTheList();
    void theBasicScanPage();
    void theScanPageAfterTheGloveWentAndCameBack();

private:
    QString value(const QString &card) { return m_t.text(card + QStringLiteral("Value")); }
    QColor dotColor(const QString &name) { return m_t.item(name)->property("color").value<QColor>(); }
    QString boxLabel() { return m_t.item(QStringLiteral("bleDeviceBox"))->property("displayText").toString(); }
    bool connectReady() { return m_t.enabled(QStringLiteral("bleConnectButton")); }
    // Every text the page shows (its visible items' texts) that still claims
    // a live link: a signal strength, a stream "正常" or a round trip in ms.
    QStringList liveLinkClaims()
    {
        QStringList claims;
        for (QQuickItem *item : allItems(m_t.page())) {
            const QVariant text = item->property("text");
            if (!item->isVisible() || text.typeId() != QMetaType::QString)
                continue;
            const QString shown = text.toString();
            if (shown.contains(QLatin1String("dBm")) || shown.contains(QStringLiteral("正常"))
                || shown.endsWith(QLatin1String(" ms")))
                claims << shown;
        }
        return claims;
    }
    // Clicks "连接" with the glove's answer held: the click's own event
    // processing (slow on a busy machine) cannot bring a quick answer before
    // the test has looked at the waiting page. The caller releases it.
    void clickConnectWhileTheGloveHoldsItsAnswer()
    {
        m_air.air().holdConnectAnswers();
        m_t.click(QStringLiteral("bleConnectButton"));
    }

    // The simulated air is there before the window's services are made and
    // stays until they are gone.
    BleTest::InstalledAir m_air;
    PageTest m_t;
    SimBleGlove *m_glove = nullptr;
    SimBleGlove *m_band = nullptr;
    InertialGloveBleDataService *m_service = nullptr;
};

void TestBleDataPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    m_band = m_air.addGlove(QStringLiteral("Band 7"), QStringLiteral("D4:44:55:66:77:88"));
    m_band->rssi = -70;
    m_band->advertisedServices.clear();
    m_glove = m_air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
    m_glove->rssi = -48;
    m_air.air().answerDelayMs = 150; // a connect takes a moment, as over the air
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<InertialGloveBleDataService>(QStringLiteral("InertialGloveBleData"))));
    evaluateInPage(m_t.navigationView()->property("parent").value<QQuickItem *>(),
                   QStringLiteral("FluTheme.darkMode = FluThemeType.Dark"));
    // The page as its entry in the engineering page set opens it (that entry
    // itself is the main window test's).
    m_t.openUrl(QStringLiteral("qrc:/qml/qml/page/ViRarezeBleDataPage.qml"), QStringLiteral("bleDataPage"));
    QVERIFY(m_t.page());
}

void TestBleDataPage::cleanupTestCase()
{
    m_t.end();
}

// A check that failed while a connect's answer was held holds no later test.
void TestBleDataPage::cleanup()
{
    m_air.air().releaseConnectAnswers();
}

// The page turns the theme light and scans at once; the glove is chosen
// though it was heard after another device.
void TestBleDataPage::theGloveIsPreselected()
{
    QCOMPARE(m_t.evaluate(QStringLiteral("FluTheme.dark")).toBool(), false);
    QTRY_COMPARE_WITH_TIMEOUT(boxLabel(), QStringLiteral("VELMARIX_RIGHT    -48 dBm    44:55"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("bleDeviceTitle")), QStringLiteral("VELMARIX_RIGHT"));
    QCOMPARE(m_t.evaluate(QStringLiteral("page.manualDeviceSelected")).toBool(), false);
    QCOMPARE(value(QStringLiteral("bleRssi")), QStringLiteral("-48 dBm"));
    QCOMPARE(value(QStringLiteral("bleRtt")), QStringLiteral("-"));
    QCOMPARE(value(QStringLiteral("bleStreamState")), QStringLiteral("正常"));
    QVERIFY(!m_t.enabled(QStringLiteral("bleDisconnectButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("bleStreamButton")));
    QVERIFY(!m_t.enabled(QStringLiteral("bleChooseCsvButton")));
    QCOMPARE(m_t.text(QStringLiteral("imuCell_0_0")), QStringLiteral("0.000"));
    QCOMPARE(m_t.text(QStringLiteral("imuCell_17_5")), QStringLiteral("0"));
    m_t.expectNoProblems();
}

void TestBleDataPage::connectStreamAndPause()
{
    QTRY_VERIFY_WITH_TIMEOUT(connectReady(), kWaitMs);
    clickConnectWhileTheGloveHoldsItsAnswer();
    // Waiting for the glove: the button and the status say so, the dot is amber.
    QCOMPARE(m_t.text(QStringLiteral("bleConnectButton")), QStringLiteral("正在连接"));
    QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("正在连接，请稍候..."));
    QCOMPARE(dotColor(QStringLiteral("bleStatusDot")), kAmber);
    QVERIFY(!m_t.item(QStringLiteral("bleDeviceBox"))->isEnabled());
    m_air.air().releaseConnectAnswers();

    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleConnectButton")), QStringLiteral("连接"), kWaitMs);
    QCOMPARE(dotColor(QStringLiteral("bleStatusDot")), kGreen);
    QVERIFY(!connectReady());
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleSuccessCount")).toInt() > 50, kWaitMs);
    QCOMPARE(value(QStringLiteral("bleCrcFail")), QStringLiteral("0"));
    QCOMPARE(value(QStringLiteral("bleMinInterval")), QStringLiteral("10000"));
    QCOMPARE(value(QStringLiteral("bleMaxInterval")), QStringLiteral("10000"));
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleRtt")).endsWith(QStringLiteral(" ms")), kWaitMs);

    // 100 frames a second, near enough on a busy machine. The last second's
    // rate is what the page took in its last second: it is judged where the
    // glove's own record shows it sent at its pace in the two seconds before
    // (a glove whose thread the machine held up sends what came due at once,
    // and the page counts that burst in the second it arrives).
    QElapsedTimer clock;
    clock.start();
    QList<QPair<qint64, quint32>> sentAt; // (ms, frames sent by then)
    const QMetaObject::Connection stamps = connect(m_glove, &SimBleGlove::notified, this, [&] {
        sentAt.append({clock.elapsed(), m_glove->framesSent()});
    });
    QTest::qWait(3200);
    disconnect(stamps);
    const qint64 readMs = clock.elapsed();
    const int rate = value(QStringLiteral("bleFrameRate")).chopped(3).toInt();
    const int average = value(QStringLiteral("bleAverageFrameRate")).chopped(3).toInt();
    // At its pace the glove sends a frame every 10 ms: never more than a few
    // at one moment, never a pause of 100 ms.
    QString unpaced;
    for (qsizetype i = 1; i < sentAt.size() && unpaced.isEmpty(); ++i) {
        if (sentAt.at(i).first < readMs - 2200)
            continue;
        const qint64 pauseMs = sentAt.at(i).first - sentAt.at(i - 1).first;
        const quint32 frames = sentAt.at(i).second - sentAt.at(i - 1).second;
        if (pauseMs >= 100 || frames > 5)
            unpaced = QStringLiteral("the glove sent %1 frames after a pause of %2 ms, at %3 ms")
                          .arg(QString::number(frames), QString::number(pauseMs),
                               QString::number(sentAt.at(i).first));
    }
    if (unpaced.isEmpty())
        QVERIFY2(rate >= 40 && rate <= 160, qPrintable(value(QStringLiteral("bleFrameRate"))));
    else
        qInfo("the last second's rate %d Hz not judged: %s", rate, qPrintable(unpaced));
    QVERIFY2(average >= 40 && average <= 160, qPrintable(value(QStringLiteral("bleAverageFrameRate"))));

    // The table shows the newest frame as the glove made it.
    const QVariantMap frame = m_t.evaluate(QStringLiteral("page.currentFrame")).toMap();
    const quint32 n = frame.value(QStringLiteral("timeUs")).toUInt() / 10000u;
    const QList<qint16> sent = SimBleGlove::frameValues(n);
    for (int r = 0; r < 17; ++r) {
        for (int k = 0; k < 3; ++k) {
            const QString acc = m_t.text(QStringLiteral("imuCell_%1_%2").arg(r).arg(k));
            QCOMPARE(acc, QString::number(sent.at(6 * r + k) / 1000.0, 'f', 3));
            const double gyr = m_t.text(QStringLiteral("imuCell_%1_%2").arg(r).arg(k + 3)).toDouble();
            QVERIFY(std::abs(gyr - sent.at(6 * r + 3 + k) * 0.0625) <= 0.051);
        }
    }
    // Row 17 is the raw status words of the last group.
    const QVariantList imu = frame.value(QStringLiteral("imuValues")).toList();
    for (int k = 0; k < 6; ++k)
        QCOMPARE(m_t.text(QStringLiteral("imuCell_17_%1").arg(k)), QString::number(imu.at(102 + k).toInt()));
    QCOMPARE(imu.at(102).toInt(), int(sent.at(102)));

    m_t.click(QStringLiteral("bleStreamButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStreamButton")), QStringLiteral("恢复数据流"), kWaitMs);
    QVERIFY(m_glove->paused());
    QCOMPARE(value(QStringLiteral("bleStreamState")), QStringLiteral("已暂停"));
    QCOMPARE(m_t.item(QStringLiteral("bleStreamStateValue"))->property("textColor").value<QColor>(), kRed);
    QCOMPARE(m_t.item(QStringLiteral("bleRtt"))->property("label").toString(), QStringLiteral("RTT延迟(5Hz)"));
    QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("已暂停100Hz数据流，仅RTT(5Hz)。断电重启自动恢复"));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("bleFrameRate")), QStringLiteral("0 Hz"), kWaitMs);

    m_t.click(QStringLiteral("bleStreamButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStreamButton")), QStringLiteral("暂停数据流"), kWaitMs);
    QVERIFY(!m_glove->paused());
    QCOMPARE(value(QStringLiteral("bleStreamState")), QStringLiteral("正常"));
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleFrameRate")).chopped(3).toInt() >= 40, kWaitMs);
    m_t.screenshot(QStringLiteral("ble_data_page_streaming"));
    m_t.expectNoProblems();
}

void TestBleDataPage::rttRecording()
{
    QVERIFY(m_service->connected());
    QTemporaryDir dir;
    SaveFileChoice::Asker windowDialog = SaveFileChoice::install(
        [&dir](const SaveFileChoice::Question &) { return dir.filePath(QStringLiteral("page_rtt")); });
    // The window's own dialog comes back however the test ends.
    const auto restore = qScopeGuard([&windowDialog] { SaveFileChoice::install(std::move(windowDialog)); });
    QCOMPARE(dotColor(QStringLiteral("bleRttDot")), QColor(QStringLiteral("#667085")));
    m_t.click(QStringLiteral("bleChooseCsvButton"));
    QCOMPARE(m_t.text(QStringLiteral("bleRttCsvStatus")), QStringLiteral("已选择文件 · page_rtt.csv"));
    m_t.click(QStringLiteral("bleSaveCsvButton"));
    QCOMPARE(m_t.text(QStringLiteral("bleSaveCsvButton")), QStringLiteral("停止保存"));
    QCOMPARE(m_t.text(QStringLiteral("bleRttCsvStatus")), QStringLiteral("记录中 · page_rtt.csv"));
    QCOMPARE(dotColor(QStringLiteral("bleRttDot")), kGreen);
    QVERIFY(!m_t.enabled(QStringLiteral("bleChooseCsvButton")));
    const QString path = dir.filePath(QStringLiteral("page_rtt.csv"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 200, kWaitMs); // the header and a few rows
    m_t.click(QStringLiteral("bleSaveCsvButton"));
    QCOMPARE(m_t.text(QStringLiteral("bleRttCsvStatus")), QStringLiteral("已停止 · page_rtt.csv"));
    QCOMPARE(m_t.text(QStringLiteral("bleSaveCsvButton")), QStringLiteral("开始保存"));
    m_t.expectNoProblems();
}

// The glove goes out of range while a recording runs: the user can still
// stop it, and a new connect works as before.
void TestBleDataPage::aRecordingCanBeStoppedAfterTheLinkDrops()
{
    QVERIFY(m_service->connected());
    QTemporaryDir dir;
    SaveFileChoice::Asker windowDialog = SaveFileChoice::install(
        [&dir](const SaveFileChoice::Question &) { return dir.filePath(QStringLiteral("dropped")); });
    // The window's own dialog comes back however the test ends.
    const auto restore = qScopeGuard([&windowDialog] { SaveFileChoice::install(std::move(windowDialog)); });
    m_t.click(QStringLiteral("bleChooseCsvButton"));
    m_t.click(QStringLiteral("bleSaveCsvButton"));
    QCOMPARE(m_t.text(QStringLiteral("bleRttCsvStatus")), QStringLiteral("记录中 · dropped.csv"));

    m_glove->dropLink();
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("BLE 已断开"), kWaitMs);
    // No link, no rows: the line says so.
    QCOMPARE(m_t.text(QStringLiteral("bleRttCsvStatus")), QStringLiteral("连接已断开，不再记录 · dropped.csv"));
    QCOMPARE(m_t.text(QStringLiteral("bleSaveCsvButton")), QStringLiteral("停止保存"));
    QVERIFY(m_t.enabled(QStringLiteral("bleSaveCsvButton")));
    m_t.click(QStringLiteral("bleSaveCsvButton"));
    QCOMPARE(m_t.text(QStringLiteral("bleRttCsvStatus")), QStringLiteral("已停止 · dropped.csv"));
    QVERIFY(!m_service->rttCsvSaving());
    // Not connected and not recording: nothing to start.
    QCOMPARE(m_t.text(QStringLiteral("bleSaveCsvButton")), QStringLiteral("开始保存"));
    QVERIFY(!m_t.enabled(QStringLiteral("bleSaveCsvButton")));

    QTRY_VERIFY_WITH_TIMEOUT(connectReady(), kWaitMs);
    m_t.click(QStringLiteral("bleConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    // The new link's frames have reached the page.
    const auto frames = [this] {
        return m_service->statsToVariantMap().value(QStringLiteral("successCount")).toULongLong();
    };
    QTRY_VERIFY_WITH_TIMEOUT(frames() >= 20, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleSuccessCount")).toInt() > 0
                                 && value(QStringLiteral("bleSuccessCount")).toULongLong() <= frames(),
                             kWaitMs);
    m_t.expectNoProblems();
}

void TestBleDataPage::aGloveThatGoesIsShownOffline_data()
{
    QTest::addColumn<bool>("paused"); // the stream paused when the glove goes
    QTest::newRow("streaming") << false;
    QTest::newRow("paused") << true;
}

// The glove goes out of range (the link drops): everything the page showed
// of the live link falls with it, once: the round trip, the stream state,
// the signal strength and the rates, beside "BLE 已断开". Nothing more is
// sent to the glove; a new connect brings it all back.
void TestBleDataPage::aGloveThatGoesIsShownOffline()
{
    QFETCH(bool, paused);
    // Whatever happens here, the glove is connected and streaming for what
    // follows.
    const auto streamingAfter = qScopeGuard([this] {
        m_air.air().releaseConnectAnswers();
        if (!m_service->connected()) {
            m_service->connectByAddress(QLatin1String(BleTest::kRightAddress));
            if (!QTest::qWaitFor([this] { return m_service->connected(); }, kWaitMs))
                return;
        }
        if (m_glove->paused())
            m_service->setStreamMuted(false);
        // The page has frames of the link to count from.
        if (!QTest::qWaitFor([this] { return value(QStringLiteral("bleSuccessCount")).toInt() > 0; }, kWaitMs))
            qWarning("the glove's frames did not reach the page again");
    });
    if (!m_service->connected()) {
        QTRY_VERIFY_WITH_TIMEOUT(connectReady(), kWaitMs);
        m_t.click(QStringLiteral("bleConnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleRtt")).endsWith(QStringLiteral(" ms")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleFrameRate")).chopped(3).toInt() > 0, kWaitMs);
    QCOMPARE(value(QStringLiteral("bleRssi")), QStringLiteral("-48 dBm"));
    if (paused) {
        m_t.click(QStringLiteral("bleStreamButton"));
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("bleStreamState")), QStringLiteral("已暂停"), kWaitMs);
        QCOMPARE(m_t.item(QStringLiteral("bleRtt"))->property("label").toString(), QStringLiteral("RTT延迟(5Hz)"));
    } else {
        QCOMPARE(value(QStringLiteral("bleStreamState")), QStringLiteral("正常"));
    }
    QVERIFY(!liveLinkClaims().isEmpty()); // what the live link shows, before it goes

    QSignalSpy statuses(m_service, &InertialGloveBleDataService::statusTextChanged);
    m_glove->dropLink();
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("BLE 已断开"), kWaitMs);
    QVERIFY(!m_service->connected());
    QSignalSpy logLines(m_service, &InertialGloveBleDataService::logLineAdded); // after the controller's own
    const int pings = m_glove->pingsReceived();
    QTRY_VERIFY2_WITH_TIMEOUT(liveLinkClaims().isEmpty(), qPrintable(liveLinkClaims().join(QStringLiteral(" | "))),
                              kWaitMs);
    QCOMPARE(value(QStringLiteral("bleRtt")), QStringLiteral("-"));
    QCOMPARE(m_t.item(QStringLiteral("bleRtt"))->property("label").toString(), QStringLiteral("RTT延迟"));
    QCOMPARE(value(QStringLiteral("bleStreamState")), QStringLiteral("离线"));
    QCOMPARE(value(QStringLiteral("bleRssi")), QStringLiteral("-"));
    QCOMPARE(boxLabel(), QStringLiteral("VELMARIX_RIGHT    离线    44:55"));
    QCOMPARE(value(QStringLiteral("bleFrameRate")), QStringLiteral("0 Hz"));
    QCOMPARE(value(QStringLiteral("bleAverageFrameRate")), QStringLiteral("0 Hz"));
    QVERIFY(dotColor(QStringLiteral("bleStatusDot")) != kGreen);
    QVERIFY(!m_t.enabled(QStringLiteral("bleStreamButton")));
    QVERIFY(connectReady());
    m_t.screenshot(paused ? QStringLiteral("ble_data_page_gone_paused") : QStringLiteral("ble_data_page_gone"));

    // Told once, and left alone: no status, line or ping follows, and what
    // fell stays fallen.
    QTest::qWait(2500);
    QCOMPARE(statuses.count(), 1);
    QCOMPARE(logLines.count(), 0);
    QCOMPARE(m_glove->pingsReceived(), pings);
    QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("BLE 已断开"));
    QVERIFY2(liveLinkClaims().isEmpty(), qPrintable(liveLinkClaims().join(QStringLiteral(" | "))));
    QCOMPARE(value(QStringLiteral("bleAverageFrameRate")), QStringLiteral("0 Hz"));

    // The glove back in range: a connect shows the live link again.
    m_t.click(QStringLiteral("bleConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QCOMPARE(value(QStringLiteral("bleRssi")), QStringLiteral("-48 dBm"));
    QCOMPARE(boxLabel(), QStringLiteral("VELMARIX_RIGHT    -48 dBm    44:55"));
    QCOMPARE(value(QStringLiteral("bleStreamState")), QStringLiteral("正常"));
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleRtt")).endsWith(QStringLiteral(" ms")), kWaitMs);
    if (paused) {
        // The glove kept its pause (until its power is cycled, as a real one
        // does): paused and resumed from the page, it streams again.
        m_t.click(QStringLiteral("bleStreamButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStreamButton")), QStringLiteral("恢复数据流"), kWaitMs);
        m_t.click(QStringLiteral("bleStreamButton"));
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStreamButton")), QStringLiteral("暂停数据流"), kWaitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleFrameRate")).chopped(3).toInt() > 0, kWaitMs);
    m_t.expectNoProblems();
}

// A new connect starts the counts again; the rates drop to 0 and rise anew.
void TestBleDataPage::disconnectAndReconnectRestartTheRates()
{
    m_t.click(QStringLiteral("bleDisconnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("已断开"));
    // Muted once the page's own scan has ended too (after at most 15 s).
    QTRY_COMPARE_WITH_TIMEOUT(dotColor(QStringLiteral("bleStatusDot")), QColor(QStringLiteral("#667085")), 20000);
    QVERIFY(!m_t.enabled(QStringLiteral("bleStreamButton")));
    const int before = value(QStringLiteral("bleSuccessCount")).toInt();
    QVERIFY(before > 0); // kept until the next connect
    QTRY_VERIFY_WITH_TIMEOUT(connectReady(), kWaitMs);
    m_t.click(QStringLiteral("bleConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleSuccessCount")).toInt() < before, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("bleAverageFrameRate")), QStringLiteral("0 Hz"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(value(QStringLiteral("bleAverageFrameRate")).chopped(3).toInt() >= 40, kWaitMs);
    m_t.click(QStringLiteral("bleDisconnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
}

void TestBleDataPage::repeatedConnectFailuresDoNotLeaveThePageWaiting_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::newRow("refused") << "refuse" << QStringLiteral("BLE 连接错误：Remote device refused the connection");
    // A status with none of the words the page looks for.
    QTest::newRow("no NUS") << "no-nus" << QStringLiteral("未发现 Nordic UART Service");
    QTest::newRow("no descriptor") << "no-descriptor" << QStringLiteral("NUS TX 通知描述符无效");
}

// Each failure comes three times in a row with the same status text; after
// each the connect button is ready again.
void TestBleDataPage::repeatedConnectFailuresDoNotLeaveThePageWaiting()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    m_glove->refuseConnection = fault == QLatin1String("refuse");
    m_glove->hasNus = fault != QLatin1String("no-nus");
    m_glove->txHasNotificationDescriptor = fault != QLatin1String("no-descriptor");
    for (int attempt = 0; attempt < 3; ++attempt) {
        QTRY_VERIFY_WITH_TIMEOUT(connectReady(), kWaitMs);
        QSignalSpy connecting(m_service, &InertialGloveBleDataService::connectingChanged);
        clickConnectWhileTheGloveHoldsItsAnswer();
        // Waiting, also on a second attempt, which first lets the old link go.
        QCOMPARE(m_t.text(QStringLiteral("bleConnectButton")), QStringLiteral("正在连接"));
        QCOMPARE(m_t.text(QStringLiteral("bleStatusText")), QStringLiteral("正在连接，请稍候..."));
        QCOMPARE(connecting.count(), 1);
        m_air.air().releaseConnectAnswers();
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleStatusText")), status, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleConnectButton")), QStringLiteral("连接"), kWaitMs);
        QVERIFY(connectReady());
        QVERIFY(m_t.item(QStringLiteral("bleDeviceBox"))->isEnabled());
        QVERIFY(!m_service->connected());
    }
    m_glove->refuseConnection = false;
    m_glove->hasNus = true;
    m_glove->txHasNotificationDescriptor = true;
    m_service->disconnectDevice(); // lets the last attempt's controller go (the button is off when idle)
}

// A device chosen by hand stays chosen through later scans, even after it
// has gone off the air.
void TestBleDataPage::aManualChoiceSurvivesTheList()
{
    const QVariantList devices = m_service->devices();
    int bandIndex = -1;
    for (int i = 0; i < devices.size(); ++i) {
        if (devices.at(i).toMap().value(QStringLiteral("name")).toString() == QLatin1String("Band 7"))
            bandIndex = i;
    }
    QVERIFY(bandIndex >= 0);
    m_t.evaluate(QStringLiteral("deviceBox.activated(%1)").arg(bandIndex));
    QCOMPARE(boxLabel(), QStringLiteral("Band 7    -70 dBm    77:88"));
    QCOMPARE(m_t.evaluate(QStringLiteral("page.manualDeviceSelected")).toBool(), true);
    m_band->advertising = false;
    m_t.click(QStringLiteral("bleScanButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->devices().size() == 1, kWaitMs);
    QTest::qWait(400);
    QCOMPARE(boxLabel(), QStringLiteral("Band 7    -70 dBm    77:88"));
    QCOMPARE(m_t.text(QStringLiteral("bleDeviceTitle")), QStringLiteral("Band 7"));
    m_band->advertising = true;
    m_t.expectNoProblems();
}

void TestBleDataPage::theBasicScanPage()
{
    m_t.openUrl(QStringLiteral("qrc:/qml/qml/page/InertialGloveBleDataPage.qml"), QStringLiteral("bleScanPage"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(QStringLiteral("bleScanStart")), kWaitMs);
    m_t.click(QStringLiteral("bleScanStart"));
    QCOMPARE(m_t.text(QStringLiteral("bleScanStart")), QStringLiteral("扫描中..."));
    QVERIFY(!m_t.enabled(QStringLiteral("bleScanClear")));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleScanListTitle")), QStringLiteral("已发现设备 (2)"), kWaitMs);
    m_t.click(QStringLiteral("bleScanStop"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleScanStatus")), QStringLiteral("扫描已取消"), kWaitMs);
    m_t.click(QStringLiteral("bleScanClear"));
    QCOMPARE(m_t.text(QStringLiteral("bleScanListTitle")), QStringLiteral("已发现设备 (0)"));
    QCOMPARE(m_t.text(QStringLiteral("bleScanStatus")), QStringLiteral("列表已清空"));
    m_t.expectNoProblems();
}

// The scan page holds no link: a new scan lists what is on the air now, not
// a glove that has gone, and the glove again once it is back.
void TestBleDataPage::theScanPageAfterTheGloveWentAndCameBack()
{
    QCOMPARE(m_t.page()->objectName(), QStringLiteral("bleScanPage"));
    const auto listed = [this] {
        return findItem(m_t.page(), [](QQuickItem *item) {
                   return item->property("text").toString() == QLatin1String("VELMARIX_RIGHT");
               }) != nullptr;
    };
    const auto back = qScopeGuard([this] { m_glove->advertising = true; });
    m_glove->advertising = false;
    QTRY_VERIFY_WITH_TIMEOUT(m_t.enabled(QStringLiteral("bleScanStart")), kWaitMs);
    m_t.click(QStringLiteral("bleScanStart"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleScanListTitle")), QStringLiteral("已发现设备 (1)"), kWaitMs);
    QTest::qWait(1000); // ten advertising intervals: the glove is not heard
    QCOMPARE(m_t.text(QStringLiteral("bleScanListTitle")), QStringLiteral("已发现设备 (1)"));
    QVERIFY(!listed());
    m_t.click(QStringLiteral("bleScanStop"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleScanStatus")), QStringLiteral("扫描已取消"), kWaitMs);

    m_glove->advertising = true;
    m_t.click(QStringLiteral("bleScanStart"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleScanListTitle")), QStringLiteral("已发现设备 (2)"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(listed(), kWaitMs);
    m_t.click(QStringLiteral("bleScanStop"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleScanStatus")), QStringLiteral("扫描已取消"), kWaitMs);
    m_t.expectNoProblems();
}

QTEST_MAIN(TestBleDataPage)
#include "test_ble_data_page.moc"
