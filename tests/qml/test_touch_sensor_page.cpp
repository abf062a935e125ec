// The touch-sensor page in the real main window, opened through the customer
// page set as a person does, against a simulated glove that streams its five
// touch sensors beside the MAG_HAND frames on a pseudo-terminal: the port
// preselection, connect and disconnect, the tiles, the heat maps with their
// cell order and colours, the averages, the coil voltages and IMUs, the
// footer, clearing, and the glove's faults as the page shows them.

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimTouchGlove.h"
#include "stream/TouchSensorDebugService.h"
#include "tests/qml/PageTest.h"

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <atomic>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 10000;
constexpr int kRateSettleMs = 20000;

bool inRange(double value, double low, double high)
{
    return value >= low && value <= high;
}

const QString kOwner = QStringLiteral("TouchSensorDataPage");

// The colour of a cell value as the page draws it.
QColor heatColor(int v)
{
    if (v < 0)
        return QColor(QStringLiteral("#FAFCFD"));
    const double t = std::clamp(v / 255.0, 0.0, 1.0);
    return QColor::fromRgbF(float((248 - 190 * t) / 255), float((252 - 86 * t) / 255), float((253 - 74 * t) / 255));
}

bool sameColour(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

// Pixels of a window area (in scene coordinates) clearly off a colour.
int inkPixels(const QImage &window, const QRectF &area, qreal ratio, const QColor &fill)
{
    const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect().adjusted(1, 1, -1, -1);
    int ink = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor c = window.pixelColor(x, y);
            ink += qAbs(c.red() - fill.red()) + qAbs(c.green() - fill.green()) + qAbs(c.blue() - fill.blue()) > 90 ? 1 : 0;
        }
    }
    return ink;
}

} // namespace

class TestTouchSensorPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void beforeConnecting();
    void streamsCellsAndRates();
    void clearAndFaults();
    void disconnect();
    void gloveThatGoesAwayIsShownOffline();
    void quietPortWhoseGloveGoesIsShownOffline_data();
    void quietPortWhoseGloveGoesIsShownOffline();

private:
    // The glove's newest frame of each sensor, once its touch stream has
    // stopped and the page has shown the newest of them; none when it does not.
    QList<SimTouchSentFrame> lastFramesAfterStop();
    // Scrolls the heat maps into view and grabs the window.
    QImage showHeatMaps();
    void expectPanel(int sensor, const QByteArray &cells, const QImage &window);

    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    TouchSensorDebugService *m_service = nullptr;
};

void TestTouchSensorPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    // Another port comes first in the list; the page picks COM184 by itself.
    QVERIFY(m_t.addGlove(QStringLiteral("COM183")));
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM184"))));
    m_glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<TouchSensorDebugService>(QStringLiteral("TouchSensorDebug"))));
    // The customer page set holds this page alone, so it opens on it.
    m_t.openHiddenSet(QStringLiteral("962"), QStringLiteral("touchSensorDataPage"));
    QVERIFY(m_t.page());
}

void TestTouchSensorPage::cleanupTestCase()
{
    m_t.end();
}

QList<SimTouchSentFrame> TestTouchSensorPage::lastFramesAfterStop()
{
    m_glove->call([](GloveSimulator &sim) { touchGlove(sim)->settings().streaming = false; });
    QList<SimTouchSentFrame> sent;
    m_glove->call([&sent](GloveSimulator &sim) { sent = touchGlove(sim)->sentFrames(); });
    QList<SimTouchSentFrame> last;
    for (int s = 0; s < 5; ++s) {
        const auto it = std::find_if(sent.crbegin(), sent.crend(), [s](const SimTouchSentFrame &f) {
            return f.sensor == s && !f.corrupt && !f.wrongLength;
        });
        if (it != sent.crend())
            last << *it;
    }
    // The newest of them is read and shown (a busy machine may take a
    // while); none when it never is.
    const auto newest = std::max_element(last.cbegin(), last.cend(), [](const auto &a, const auto &b) {
        return a.timeMs < b.timeMs;
    });
    const bool shown = newest != last.cend() && QTest::qWaitFor([&] {
        return m_service->lastTimeMsText() == QString::number(newest->timeMs);
    }, kWaitMs);
    return shown ? last : QList<SimTouchSentFrame>();
}

QImage TestTouchSensorPage::showHeatMaps()
{
    QQuickItem *panel = m_t.item(QStringLiteral("touchPanel0"));
    QObject *flick = m_t.page()->property("flickable").value<QObject *>();
    if (!panel || !flick)
        return {};
    const QPointF at = panel->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
    // (Frames may be swapped on the render thread.)
    std::atomic<int> drawn{0};
    const auto swaps = connect(m_t.window(), &QQuickWindow::frameSwapped, this, [&drawn] { ++drawn; },
                               Qt::DirectConnection);
    flick->setProperty("contentY", qMax(0.0, at.y() - 40));
    // Drawn again where they now are: a frame begun after the move has been shown.
    const bool redrawn = QTest::qWaitFor([&] { return drawn.load() >= 2; }, kWaitMs);
    const QImage window = redrawn ? m_t.window()->grabWindow() : QImage();
    QObject::disconnect(swaps);
    return window;
}

// Sensor panel `sensor` shows these 96 cells (empty: none received), in the
// window as grabbed.
void TestTouchSensorPage::expectPanel(int sensor, const QByteArray &cells, const QImage &window)
{
    const qreal ratio = window.devicePixelRatio();
    QQuickItem *map = m_t.item(QStringLiteral("touchHeatMap%1").arg(sensor));
    QVERIFY(map);
    int sum = 0;
    int most = 0;
    for (int p = 0; p < 96; ++p) {
        // Position p counts rows from the top; the sensor's first cells are the bottom row.
        const int cell = (11 - p / 8) * 8 + p % 8;
        const int v = cells.isEmpty() ? -1 : int(quint8(cells.at(cell)));
        sum += v;
        most = qMax(most, v);
        const QString where = QStringLiteral("S%1 position %2 (%3)").arg(sensor + 1).arg(p).arg(v);
        QString text;
        QRectF square;
        QVERIFY(QMetaObject::invokeMethod(map, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, p)));
        QVERIFY(QMetaObject::invokeMethod(map, "cellRect", Q_RETURN_ARG(QRectF, square), Q_ARG(int, p)));
        QCOMPARE(text, v < 0 ? QString() : QString::number(v));
        QVERIFY2(square.width() >= 8 && square.height() >= 8, qPrintable(where));
        // The square as drawn, sampled at its corner (clear of its number).
        const QPointF corner = map->mapToScene(square.topLeft() + QPointF(1.5, 1.5));
        const QColor drawn = window.pixelColor((corner * ratio).toPoint());
        QVERIFY2(sameColour(drawn, heatColor(v)), qPrintable(where + QStringLiteral(": ") + drawn.name()));
        // Its number is written in it (pixels far from the square's colour),
        // and an empty square is plain.
        QCOMPARE(inkPixels(window, map->mapRectToScene(square), ratio, heatColor(v)) > 0, v >= 0);
    }
    QCOMPARE(m_t.text(QStringLiteral("touchAvg%1").arg(sensor)),
             QStringLiteral("AVG ") + QString::number(sum / 96.0, 'f', 1));
    QCOMPARE(m_t.text(QStringLiteral("touchMax%1").arg(sensor)), QStringLiteral("MAX %1").arg(most));
}

void TestTouchSensorPage::beforeConnecting()
{
    QCOMPARE(m_t.item(QStringLiteral("touchPortBox"))->property("currentText").toString(), QStringLiteral("COM184"));
    QCOMPARE(m_t.item(QStringLiteral("touchBaudBox"))->property("currentText").toString(), QStringLiteral("921600"));
    QCOMPARE(m_t.text(QStringLiteral("touchConnectButton")), QStringLiteral("连接"));
    QCOMPARE(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"));
    QCOMPARE(m_t.text(QStringLiteral("touchHealthPill")), QStringLiteral("链路稳定"));
    QCOMPARE(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("选择 COM184 后解析 mag_hand_touch_send 完整数据"));
    QCOMPARE(m_t.text(QStringLiteral("magFpsTileValue")), QStringLiteral("0.0"));
    QCOMPARE(m_t.text(QStringLiteral("touchFpsTileSuffix")), QStringLiteral("Hz/路"));
    QCOMPARE(m_t.text(QStringLiteral("magLossTileSuffix")), QStringLiteral("正常"));
    QCOMPARE(m_t.text(QStringLiteral("magTimeTileValue")), QStringLiteral("-"));
    QCOMPARE(m_t.text(QStringLiteral("magVolt0")), QStringLiteral("-"));
    QCOMPARE(m_t.text(QStringLiteral("magImuRow6")), QStringLiteral("IMU7"));
    QCOMPARE(m_t.text(QStringLiteral("touchIntervalInfoValue")), QStringLiteral("- / - ms"));
    QCOMPARE(m_t.text(QStringLiteral("logInfoValue")), QStringLiteral("-"));
    for (int s = 0; s < 5; ++s)
        QCOMPARE(m_t.text(QStringLiteral("touchAvg%1").arg(s)), QStringLiteral("AVG -"));
    QCOMPARE(m_t.text(QStringLiteral("touchMax0")), QStringLiteral("MAX 0"));
    QVERIFY(!m_service->hasWorker());
    m_t.expectNoProblems();
}

void TestTouchSensorPage::streamsCellsAndRates()
{
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("touchConnectButton")), QStringLiteral("断开"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("已连接 COM184 @ 921600"),
                              kWaitMs);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM184")), kOwner);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), QStringLiteral("COM184"));

    // Rates of a whole second: 25 a second per sensor, 120 MAG_HAND frames.
    // A busy machine may hold either side up for a while, and a second of
    // the catch-up that follows counts more; the rates settle within a few.
    const auto tileRates = [this] {
        return QStringLiteral("%1 Hz/路, MAG %2 Hz")
            .arg(m_t.text(QStringLiteral("touchFpsTileValue")), m_t.text(QStringLiteral("magFpsTileValue")));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(inRange(m_t.text(QStringLiteral("touchFpsTileValue")).toDouble(), 18, 32)
                                  && inRange(m_t.text(QStringLiteral("magFpsTileValue")).toDouble(), 95, 145),
                              qPrintable(tileRates()), kRateSettleMs);
    QVERIFY(m_t.text(QStringLiteral("touchFramesTileValue")).toULongLong() > 0);
    QVERIFY(m_t.text(QStringLiteral("rxBytesTileValue")).toULongLong() > 1000);
    QCOMPARE(m_t.text(QStringLiteral("crcErrorsTileValue")), QStringLiteral("0"));
    QCOMPARE(m_t.text(QStringLiteral("magLossTileValue")), QStringLiteral("0"));
    QCOMPARE(m_t.text(QStringLiteral("touchHealthPill")), QStringLiteral("链路稳定"));
    QCOMPARE(m_t.text(QStringLiteral("touchIntervalInfoValue")), QStringLiteral("40 / 40 ms"));
    QVERIFY(QRegularExpression(QStringLiteral("^0X[0-9A-F]{8}$"))
                .match(m_t.text(QStringLiteral("touchCrcInfoValue"))).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^0X[0-9A-F]{8}$"))
                .match(m_t.text(QStringLiteral("magCrcInfoValue"))).hasMatch());
    QVERIFY(m_t.text(QStringLiteral("timeUsInfoValue")).toULongLong() > 0);
    QVERIFY2(m_t.text(QStringLiteral("logInfoValue")).endsWith(QStringLiteral("打开 COM184 @ 921600, 8N1")),
             qPrintable(m_t.text(QStringLiteral("logInfoValue"))));
    m_t.screenshot(QStringLiteral("touch_sensor_page_top"));

    // The touch frames stop: every panel shows its sensor's last frame.
    const QList<SimTouchSentFrame> last = lastFramesAfterStop();
    QCOMPARE(last.size(), 5);
    const QImage drawn = showHeatMaps();
    for (const SimTouchSentFrame &frame : last)
        expectPanel(frame.sensor, frame.payload.mid(4, 96), drawn);
    m_t.screenshot(QStringLiteral("touch_sensor_page_heat_maps"));
    m_t.page()->property("flickable").value<QObject *>()->setProperty("contentY", 0.0);

    // The MAG_HAND frames go on: the grids show frames the glove sent. What
    // the page shows is read in one go, then found among the glove's frames.
    QVERIFY(m_t.text(QStringLiteral("magTimeTileValue")).toUInt() > 0);
    const QVariantList shown = m_t.evaluate(QStringLiteral(
        "[page.magFrame.timeCnt, page.magFrame.timeMs, page.voltages[0], page.voltages[53], page.imuValues[0],"
        " page.imuValues[6], page.voltages.length, page.imuValues.length]")).toList();
    QCOMPARE(shown.size(), 8);
    QList<SimMagSentFrame> mags;
    m_glove->call([&mags](GloveSimulator &sim) { mags = magGlove(sim)->sentFrames(); });
    const auto frame = std::find_if(mags.crbegin(), mags.crend(), [&](const SimMagSentFrame &f) {
        return f.timeCnt == shown[0].toInt() && f.timeMs == shown[1].toUInt();
    });
    QVERIFY(frame != mags.crend());
    const auto raw = [&](int offset) { return double(qint16(SimWire::readLe16(frame->payload, offset))); };
    QCOMPARE(shown[2].toDouble(), raw(6) * 0.05);
    QCOMPARE(shown[3].toDouble(), raw(6 + 2 * 53) * 0.05);
    QCOMPARE(shown[4].toDouble(), raw(114 + 12) / 256.0 + 25.0); // IMU1 temperature
    QCOMPARE(shown[5].toDouble(), raw(114 + 4) * 0.244);        // IMU1 Az
    QCOMPARE(shown[6].toInt(), 54);
    QCOMPARE(shown[7].toInt(), 49);
    // The grids' texts: one decimal for voltages and temperatures, two for the rest.
    QVERIFY(QRegularExpression(QStringLiteral("^-?\\d+\\.\\d$")).match(m_t.text(QStringLiteral("magVolt53"))).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^-?\\d+\\.\\d$")).match(m_t.text(QStringLiteral("magImu0"))).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^-?\\d+\\.\\d\\d$")).match(m_t.text(QStringLiteral("magImu48"))).hasMatch());
    QCOMPARE(m_t.text(QStringLiteral("magGroupFirst5")), m_t.text(QStringLiteral("magVolt45")));

    m_glove->call([](GloveSimulator &sim) { touchGlove(sim)->settings().streaming = true; });
    m_t.expectNoProblems();
}

void TestTouchSensorPage::clearAndFaults()
{
    QVERIFY(m_service->connected());
    // Sensor 5 goes missing: after clearing its panel stays empty. Its last
    // frames are read before the clear.
    const quint32 madeBefore = m_glove->fetch([](GloveSimulator &sim) {
        touchGlove(sim)->settings().missingSensor = 4;
        const QList<SimTouchSentFrame> &sent = touchGlove(sim)->sentFrames();
        return sent.isEmpty() ? 0u : sent.constLast().timeMs;
    });
    QTRY_VERIFY_WITH_TIMEOUT(m_service->lastTimeMsText().toUInt() >= madeBefore, kWaitMs);
    // The worker's own clearing reports no touch frames; every frame the page
    // is given after that report was taken after the clear. Two sweeps of the
    // four sensors left (a busy machine may hold the glove meanwhile).
    bool workerCleared = false;
    const auto clearedReport = connect(m_service, &TouchSensorDebugService::statsChanged, this, [&] {
        workerCleared = workerCleared || m_service->successCount() == 0;
    });
    const auto disconnectReport = qScopeGuard([&] { QObject::disconnect(clearedReport); });
    m_t.click(QStringLiteral("touchResetButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("logInfoValue")).endsWith(QStringLiteral("统计已清零")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(workerCleared && m_service->successCount() >= 8, kWaitMs);
    // A panel whose cells never came averages the -1 of each.
    QCOMPARE(m_t.text(QStringLiteral("touchAvg4")), QStringLiteral("AVG -1.0"));
    QCOMPARE(m_t.text(QStringLiteral("touchMax4")), QStringLiteral("MAX 0"));
    expectPanel(4, QByteArray(), showHeatMaps());
    QVERIFY(m_t.text(QStringLiteral("touchMax0")).mid(4).toInt() > 0);

    // A touch frame of the wrong length: the page asks for a check.
    m_glove->call([](GloveSimulator &sim) {
        SimTouchGloveSettings &settings = touchGlove(sim)->settings();
        settings.missingSensor = -1;
        settings.wrongLengthFrames = 1;
    });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchHealthPill")), QStringLiteral("需检查"), kWaitMs);
    QCOMPARE(m_service->fieldErrorCount(), 1ULL);
    QCOMPARE(m_t.text(QStringLiteral("crcErrorsTileValue")), QStringLiteral("0"));
    // A corrupt touch frame counts in the CRC tile ...
    m_glove->call([](GloveSimulator &sim) { touchGlove(sim)->settings().corruptFrames = 1; });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("crcErrorsTileValue")), QStringLiteral("1"), kWaitMs);
    // ... and a corrupt MAG_HAND frame adds to the same tile.
    m_glove->call([](GloveSimulator &sim) { magGlove(sim)->settings().corruptFrames = 1; });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("crcErrorsTileValue")), QStringLiteral("2"), kWaitMs);
    // That frame is lost to the MAG_HAND counter, and the counter then jumps
    // four frames ahead: five lost, and the loss tile warns.
    m_glove->call([](GloveSimulator &sim) { magGlove(sim)->settings().counterStepBack = 65532; });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magLossTileValue")), QStringLiteral("5"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("magLossTileSuffix")), QStringLiteral("包"));
    m_t.screenshot(QStringLiteral("touch_sensor_page_faults"));

    // Cleared again: the link is clean.
    m_t.click(QStringLiteral("touchResetButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchHealthPill")), QStringLiteral("链路稳定"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("magLossTileSuffix")), QStringLiteral("正常"), kWaitMs);
    QVERIFY(m_t.text(QStringLiteral("logInfoValue")).endsWith(QStringLiteral("统计已清零")));
    m_t.expectNoProblems();
}

void TestTouchSensorPage::disconnect()
{
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("touchConnectButton")), QStringLiteral("连接"));
    QCOMPARE(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("选择 COM184 后解析 mag_hand_touch_send 完整数据"));
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM184")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text(QStringLiteral("logInfoValue")).endsWith(QStringLiteral("关闭 COM184")), kWaitMs);
    // The last count comes with the worker's last report; then nothing more.
    QTest::qWait(500);
    const QString bytes = m_t.text(QStringLiteral("rxBytesTileValue"));
    QTest::qWait(1200);
    QCOMPARE(m_t.text(QStringLiteral("rxBytesTileValue")), bytes);
    m_t.expectNoProblems();
}

void TestTouchSensorPage::gloveThatGoesAwayIsShownOffline()
{
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->successCount() >= 3, kWaitMs);

    // The glove's adapter is pulled: the page says so and shows the port off
    // line, open but no longer usable ...
    m_glove->call([](GloveSimulator &sim) { sim.hangUp(); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("串口错误：设备已断开"));
    QCOMPARE(m_t.text(QStringLiteral("touchConnectButton")), QStringLiteral("连接"));
    QVERIFY(m_service->connected());

    // ... until it is opened again, once the glove is back.
    m_glove->call([](GloveSimulator &sim) {
        sim.replug();
        useTouchStream(sim);
    });
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("已连接 COM184 @ 921600"),
                              kWaitMs);
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"), kWaitMs);
    m_t.expectNoProblems();
}

void TestTouchSensorPage::quietPortWhoseGloveGoesIsShownOffline_data()
{
    QTest::addColumn<bool>("hangUp"); // else unplugged: its link goes, the port reports nothing
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug") << false;
}

// The glove says nothing on its open port (no stream, nothing read), then
// goes: the page shows it off line all the same, once, and the connect
// button opens the port anew once the glove is back.
void TestTouchSensorPage::quietPortWhoseGloveGoesIsShownOffline()
{
    QFETCH(bool, hangUp);
    const auto back = qScopeGuard([this] {
        m_glove->call([](GloveSimulator &sim) {
            sim.faults().silent = false;
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
            useTouchStream(sim);
        });
    });
    m_glove->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    if (m_service->connected())
        m_service->close(); // left open (by a check that failed before)
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QTest::qWait(600);
    QCOMPARE(m_service->successCount(), 0ull); // quiet

    m_glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"), kWaitMs);
    QCOMPARE(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("串口错误：设备已断开"));
    QCOMPARE(m_t.text(QStringLiteral("touchConnectButton")), QStringLiteral("连接"));
    QVERIFY(m_service->connected());
    QSignalSpy statuses(m_service, &TouchSensorDebugService::statusTextChanged);
    QTest::qWait(1500);
    QCOMPARE(statuses.count(), 0); // told once
    QCOMPARE(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"));

    // Back, and opened again from the page.
    m_glove->call([](GloveSimulator &sim) {
        sim.faults().silent = false;
        sim.replug();
        useTouchStream(sim);
    });
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("在线"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchStatusText")), QStringLiteral("已连接 COM184 @ 921600"),
                              kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->successCount() >= 3, kWaitMs);
    m_t.click(QStringLiteral("touchConnectButton"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("touchOnlinePill")), QStringLiteral("离线"), kWaitMs);
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestTouchSensorPage)
#include "test_touch_sensor_page.moc"
