// The glove status page in the real main window, with the service the
// window publishes as GloveAdcWire, against a simulated glove streaming its
// ADC frames over a pseudo-terminal: connecting without a port chosen, the
// voltage and raw curves drawn on the canvas in their colours, the Tx curve
// switches, the voltage window, finger and gain controls, the parameter
// request, manual lines and a raw recording; and the drawing rules (flat
// series, ticks and their labels).

#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimAdcGlove.h"
#include "stream/GloveAdcWireStatusService.h"
#include "tests/qml/PageTest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSerialPort>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/GloveStatusPage.qml");
const QString kPort = QStringLiteral("COM5");

int colourDistance(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// Pixels of the plot area drawn in one of the curve colours: nearer to that
// colour than to every other curve colour, and nearer to it than to the
// background by a good margin (a thin antialiased line blends with the
// background, so an exact match is rare).
int pixelsOfColour(const QImage &image, const QRect &rect, const QList<QColor> &curves, int index)
{
    // The canvas margin left of the plot shows the background.
    const QColor background = image.pixelColor(qMax(0, rect.left() - 40), rect.top() + rect.height() / 2);
    const QColor colour = curves.at(index);
    const int limit = colourDistance(colour, background) * 6 / 10;
    int count = 0;
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int distance = colourDistance(c, colour);
            if (distance >= limit)
                continue;
            bool nearest = true;
            for (int k = 0; k < curves.size() && nearest; ++k)
                nearest = k == index || colourDistance(c, curves.at(k)) > distance;
            if (nearest)
                ++count;
        }
    }
    return count;
}

// The plot area of a curve canvas in the window's image: 58 px from the
// left, 18 from the top, 82 narrower and 66 lower than the canvas (the
// legend lies below it).
QRect plotArea(QQuickItem *canvas, QQuickWindow *window)
{
    const QRectF scene = canvas->mapRectToScene(QRectF(58, 18, canvas->width() - 82, canvas->height() - 66));
    const qreal dpr = window->effectiveDevicePixelRatio();
    return QRect(int(scene.x() * dpr), int(scene.y() * dpr), int(scene.width() * dpr), int(scene.height() * dpr));
}

QVariantList numbers(const QVariant &value)
{
    return value.toList();
}

} // namespace

class TestGloveStatusPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageOpensInVoltageMode();
    void connectWithoutAChosenPort();
    void voltageCurvesDrawn();
    void rawCurvesAndTxSwitches();
    void voltageWindow();
    void fingersGainParametersAndManualLines();
    void rawRecordingFromThePage();
    void overloadShownOnThePage();
    void drawingRules_data();
    void drawingRules();

private:
    // The canvas scrolled into view; its plot area in the window (device pixels).
    QRect canvasRect(const QString &name);
    // Waits for the canvas to be repainted after the next frames.
    QImage freshImage(QQuickWindow *window);
    QList<QColor> curveColours();

    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    GloveAdcWireStatusService *m_service = nullptr;
};

void TestGloveStatusPage::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY((m_glove = m_t.addGlove(kPort)));
    m_glove->call([](GloveSimulator &sim) { useAdcStreams(sim); });
    QVERIFY(m_t.start());
    QVERIFY((m_service = m_t.published<GloveAdcWireStatusService>(QStringLiteral("GloveAdcWire"))));
    m_t.log().takeProblems();
    m_t.openUrl(kPage, QStringLiteral("gloveStatusPage"));
    QVERIFY(m_t.page());
}

void TestGloveStatusPage::cleanupTestCase()
{
    m_t.end();
}

QList<QColor> TestGloveStatusPage::curveColours()
{
    QList<QColor> colours;
    for (const QVariant &name : m_t.evaluate(QStringLiteral("page.curveColors")).toList())
        colours << QColor(name.toString());
    return colours;
}

QRect TestGloveStatusPage::canvasRect(const QString &name)
{
    QQuickItem *canvas = m_t.item(name);
    if (!canvas)
        return {};
    m_t.evaluate(QStringLiteral("page.flickable.contentY = 0"));
    QCoreApplication::processEvents();
    const QPointF top = canvas->mapToItem(m_t.page()->property("flickable").value<QQuickItem *>(), QPointF(0, 0));
    m_t.evaluate(QStringLiteral("page.flickable.contentY = %1").arg(qMax(0.0, top.y() - 10)));
    settle(m_t.window());
    return plotArea(canvas, m_t.window());
}

QImage TestGloveStatusPage::freshImage(QQuickWindow *window)
{
    const quint64 frames = m_service->frameCount();
    if (!QTest::qWaitFor([&] { return m_service->frameCount() > frames + 2; }, kWaitMs))
        return QImage(); // no frames: nothing of the curves will be found in it
    QTest::qWait(150); // the canvas paints with the next scene
    const QImage image = window->grabWindow();
    m_t.evaluate(QStringLiteral("page.flickable.contentY = 0")); // the controls back in view
    settle(m_t.window());
    return image;
}

void TestGloveStatusPage::pageOpensInVoltageMode()
{
    QVERIFY(m_service->voltageMode());
    QCOMPARE(m_t.text("gloveModeButton"), QStringLiteral("电压值"));
    QVERIFY(m_service->voltageSavePath().contains(QStringLiteral("glove_voltage_")));
    QVERIFY(m_service->rawSavePath().contains(QStringLiteral("glove_raw_")));
    QCOMPARE(m_t.text("gloveManualBox"), QStringLiteral("AT+STREAM_MODE=10000"));
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled("gloveModeButton"));
    QVERIFY(!m_t.enabled("gloveFinger_0"));
    QCOMPARE(m_t.text("gloveFinger_0"), QStringLiteral("大拇指"));
    QVERIFY(m_t.item("gloveFinger_5")->isVisible());
    QCOMPARE(m_t.text("gloveRateState"), QStringLiteral("状态: 等待MAG_HAND"));
    QCOMPARE(m_t.text("gloveVoltageHeading"), QStringLiteral("IQ电压 3x3"));
    QCOMPARE(m_t.text("gloveVoltageCell_0"), QStringLiteral("-"));
    // The only port is preselected.
    QTRY_COMPARE_WITH_TIMEOUT(m_t.item("glovePortBox")->property("currentText").toString(), kPort, kWaitMs);
    m_t.expectNoProblems();
}

void TestGloveStatusPage::connectWithoutAChosenPort()
{
    m_t.evaluate(QStringLiteral("portBox.currentIndex = -1"));
    QCOMPARE(m_t.item("glovePortBox")->property("currentIndex").toInt(), -1);
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QStringLiteral("GloveStatusPage"));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("GloveStatusPage")), kPort);
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("断开"));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->statusText() == QStringLiteral("电压值模式：等待 MAG_HAND"), kWaitMs);
    QVERIFY(m_t.enabled("gloveModeButton"));
}

void TestGloveStatusPage::voltageCurvesDrawn()
{
    QTRY_COMPARE_WITH_TIMEOUT(m_service->latestIdText(), QStringLiteral("10002"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveRateState"), QStringLiteral("状态: 按五路计数实时计算"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("gloveRate_0") == QStringLiteral("120.0 Hz"), kWaitMs);
    for (int k = 0; k < 9; ++k) {
        const QString cell = m_t.text(QStringLiteral("gloveVoltageCell_%1").arg(k));
        QVERIFY2(QRegularExpression(QStringLiteral("^-?\\d+\\.\\d\\d$")).match(cell).hasMatch(), qPrintable(cell));
    }

    const QRect rect = canvasRect("gloveWaveCanvas");
    QVERIFY(rect.width() > 250 && rect.height() > 250);
    const QImage image = freshImage(m_t.window());
    for (int k = 0; k < 9; ++k) {
        const int pixels = pixelsOfColour(image, rect, curveColours(), k);
        QVERIFY2(pixels > 30, qPrintable(QStringLiteral("curve %1: %2 pixels").arg(k).arg(pixels)));
    }
    m_t.screenshot(QStringLiteral("glove-status-voltage"));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::rawCurvesAndTxSwitches()
{
    m_t.click("gloveModeButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->voltageMode(), kWaitMs);
    QCOMPARE(m_t.text("gloveModeButton"), QStringLiteral("原始值"));
    QCOMPARE(m_t.text("gloveManualBox"), QStringLiteral("AT+STREAM_MODE=60000"));
    QCOMPARE(m_t.text("gloveFinger_0"), QStringLiteral("拇指"));
    QVERIFY(!m_t.item("gloveFinger_5")->isVisible());
    QCOMPARE(m_t.text("gloveVoltageHeading"), QStringLiteral("电压 3x3"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->latestIdText(), QStringLiteral("60000"), kWaitMs);
    QCOMPARE(m_t.text("gloveCurrentText"), QStringLiteral("当前：大拇指 / RX-X / TX-OFF"));
    QCOMPARE(m_t.text("gloveTxAxis_x"), QStringLiteral("● 发射X轴"));

    // Tx curve off: the three Rx curves.
    QCOMPARE(numbers(m_t.evaluate("page.plottedCurveIndices()")), (QVariantList{1, 2, 3}));
    QRect rect = canvasRect("gloveWaveCanvas");
    QImage image = freshImage(m_t.window());
    QVERIFY(pixelsOfColour(image, rect, curveColours(), 0) < 10);
    for (int k = 1; k <= 3; ++k)
        QVERIFY2(pixelsOfColour(image, rect, curveColours(), k) > 30, qPrintable(QString::number(k)));
    QVERIFY(!m_t.enabled("gloveTxOnlyBox"));

    // Tx curve on, then Tx only.
    m_t.click("gloveTxCurveBox");
    QCOMPARE(numbers(m_t.evaluate("page.plottedCurveIndices()")), (QVariantList{0, 1, 2, 3}));
    QCOMPARE(m_t.text("gloveCurrentText"), QStringLiteral("当前：大拇指 / RX-X / TX-X"));
    m_t.click("gloveTxOnlyBox");
    QCOMPARE(numbers(m_t.evaluate("page.plottedCurveIndices()")), (QVariantList{0}));
    rect = canvasRect("gloveWaveCanvas");
    image = freshImage(m_t.window());
    QVERIFY(pixelsOfColour(image, rect, curveColours(), 0) > 30);
    for (int k = 1; k <= 3; ++k)
        QVERIFY(pixelsOfColour(image, rect, curveColours(), k) < 10);
    const QVariantList legend = m_t.evaluate("page.legendLabels().map(l => l.text)").toList();
    QCOMPARE(legend, (QVariantList{"TX-X"}));
    m_t.screenshot(QStringLiteral("glove-status-raw-tx-only"));

    // Clearing the Tx curve clears "Tx only"; another transmit axis.
    m_t.click("gloveTxCurveBox");
    QCOMPARE(m_t.evaluate("page.txOnly").toBool(), false);
    m_t.click("gloveTxAxis_z");
    QCOMPARE(m_service->currentTxAxis(), QStringLiteral("z"));
    QCOMPARE(m_t.text("gloveTxAxis_z"), QStringLiteral("● 发射Z轴"));
    QCOMPARE(m_t.evaluate("page.legendLabels().map(l => l.text)").toList(), (QVariantList{"RX-X", "RX-Y", "RX-Z"}));
    rect = canvasRect("gloveWaveCanvas");
    image = freshImage(m_t.window());
    for (int k = 1; k <= 3; ++k)
        QVERIFY(pixelsOfColour(image, rect, curveColours(), k) > 30);
    m_t.screenshot(QStringLiteral("glove-status-raw"));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::voltageWindow()
{
    QVERIFY(!m_service->voltageMode());
    m_t.click("gloveVoltageWindowButton");
    auto *window = m_t.page()->findChild<QQuickWindow *>(QStringLiteral("gloveVoltageWindow"));
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(window->isExposed(), kWaitMs);
    QCOMPARE(window->title(), QStringLiteral("3x3 电压矩阵曲线"));
    QCOMPARE(window->size(), QSize(920, 560));
    auto *heading = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageWindowHeading"));
    auto *rate = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageWindowRate"));
    auto *canvas = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageCanvas"));
    QVERIFY(heading && rate && canvas);
    QCOMPARE(heading->property("text").toString(), QStringLiteral("当前手指电压 3x3 曲线大拇指"));
    QTRY_VERIFY_WITH_TIMEOUT(rate->property("text").toString().startsWith(QStringLiteral("ID 6000")), kWaitMs);
    QVERIFY(rate->property("text").toString().endsWith(QStringLiteral(" Hz")));
    // The window repaints its curves at a bounded rate: wait until all nine are drawn.
    const QRect rect = plotArea(canvas, window);
    int missing = -1;
    auto allCurvesDrawn = [&] {
        const QImage image = freshImage(window);
        for (int k = 0; k < 9; ++k) {
            if (pixelsOfColour(image, rect, curveColours(), k) <= 20) {
                missing = k;
                return false;
            }
        }
        return true;
    };
    QVERIFY2(QTest::qWaitFor(allCurvesDrawn, kWaitMs), qPrintable(QString::number(missing)));
    QVERIFY(saveScreenshot(window, QStringLiteral("glove-status-voltage-window")));
    window->close();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), kWaitMs);
    QVERIFY(m_t.page()->findChild<QQuickWindow *>(QStringLiteral("gloveVoltageWindow"))); // hidden, kept
}

void TestGloveStatusPage::fingersGainParametersAndManualLines()
{
    QVERIFY(!m_service->voltageMode());
    m_t.click("gloveFinger_3");
    // A frame of the thumb still on its way may show once more before the
    // board has switched; then the ring finger's frames hold.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->latestIdText(), QStringLiteral("60003"), kWaitMs);
    QCOMPARE(m_service->currentFinger(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("gloveCurrentText").startsWith(QStringLiteral("当前：无名指")), kWaitMs);

    // The gain list: choosing 50 sets it on the board; the button reads it back.
    m_t.click("gloveGainBox");
    QQuickItem *entry = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((entry = findVisibleText(m_t.window(), QStringLiteral("50"))) != nullptr, kWaitMs);
    QTest::qWait(200); // the list's opening animation
    WindowTest::click(entry);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveGainButton"), QStringLiteral("设置中"), kWaitMs);
    QVERIFY(!m_t.enabled("gloveGainBox"));
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveGainButton"), QStringLiteral("50x"), kWaitMs);
    QCOMPARE(m_service->currentGain(), 50);
    QCOMPARE(m_t.item("gloveGainBox")->property("currentText").toString(), QStringLiteral("50"));
    int boardGain = 0;
    m_glove->call([&](GloveSimulator &sim) { boardGain = adcGlove(sim)->settings().gain; });
    QCOMPARE(boardGain, 50);
    m_t.click("gloveGainButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveGainButton"), QStringLiteral("50x"), kWaitMs);

    m_t.click("gloveConfigButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveConfigStatus"), QStringLiteral("已获取 6 个参数"), kWaitMs);

    m_glove->record().clear();
    m_t.typeInto("gloveManualBox", QStringLiteral("AT+GAIN?"));
    m_t.click("gloveManualSendButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_glove->record().receivedBytes().contains("AT+GAIN?\r\n"), kWaitMs);

    // Voltage mode: the wrist button shows channel 5.
    m_t.click("gloveModeButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->voltageMode(), kWaitMs);
    m_t.click("gloveFinger_5");
    QCOMPARE(m_service->currentVoltageChannel(), 5);
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("gloveCurrentText") == QStringLiteral("当前：手腕"), kWaitMs);
    m_t.expectNoProblems();
}

void TestGloveStatusPage::rawRecordingFromThePage()
{
    if (m_service->voltageMode())
        m_t.click("gloveModeButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->voltageMode(), kWaitMs);
    const QString path = m_t.filePath(QStringLiteral("page-raw.csv"));
    m_t.typeInto("gloveSavePathBox", path);
    QCOMPARE(m_service->rawSavePath(), path);
    m_t.click("gloveSaveButton");
    QVERIFY(m_service->rawSaving());
    QCOMPARE(m_t.text("gloveSaveButton"), QStringLiteral("停止保存"));
    QVERIFY(!m_t.enabled("gloveSavePathBox"));
    QTRY_VERIFY_WITH_TIMEOUT(m_t.text("gloveSaveStatus").startsWith(QStringLiteral("Saving CSV: 5 frames")), kWaitMs);
    m_t.click("gloveSaveButton");
    QVERIFY(!m_service->rawSaving());
    QVERIFY2(m_t.text("gloveSaveStatus").startsWith(QStringLiteral("CSV saved: ")), qPrintable(m_t.text("gloveSaveStatus")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const int lines = int(file.readAll().count('\n'));
    QVERIFY(lines >= 501);
    QCOMPARE((lines - 1) % 100, 0);

    // Disconnect from the page.
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled("gloveSaveButton"));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::overloadShownOnThePage()
{
    QVERIFY(!m_t.item("gloveDroppedText")->isVisible());
    m_glove->call([](GloveSimulator &sim) { adcGlove(sim)->settings().rawRateHz = 200; });
    const auto restoreRate = qScopeGuard(
        [this] { m_glove->call([](GloveSimulator &sim) { adcGlove(sim)->settings().rawRateHz = 20; }); });
    if (!m_service->connected())
        m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    if (m_service->voltageMode())
        m_t.click("gloveModeButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->voltageMode(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->frameCount() > 2, kWaitMs);
    QCOMPARE(m_service->droppedByteCount(), 0ull);

    // The window's thread is held up while the port goes on receiving.
    auto *port = m_service->findChild<QSerialPort *>();
    QVERIFY(port);
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 3000 && m_service->droppedByteCount() == 0)
        port->waitForReadyRead(20);
    QVERIFY(m_service->droppedByteCount() > 0);

    // The page says what was dropped, and the stream is read on.
    QTRY_VERIFY_WITH_TIMEOUT(m_t.item("gloveDroppedText")->isVisible(), kWaitMs);
    QCOMPARE(m_t.text("gloveDroppedText"),
             QStringLiteral("接收过载，已丢弃 %1 字节").arg(m_service->droppedByteCount()));
    const quint64 frames = m_service->frameCount();
    QTRY_VERIFY_WITH_TIMEOUT(m_service->frameCount() > frames + 3, kWaitMs);
    m_t.screenshot(QStringLiteral("glove-status-overload"));

    // A new connection starts counting again.
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_t.item("gloveDroppedText")->isVisible(), kWaitMs);
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestGloveStatusPage::drawingRules_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a flat series of zeros: -1..1") << "JSON.stringify(page.plotRange([[0, 0, 0]]))"
                                                  << "{\"min\":-1,\"max\":1}";
    QTest::newRow("a flat series elsewhere stays in view") << "JSON.stringify(page.plotRange([[2.5, 2.5]]))"
                                                          << "{\"min\":1.5,\"max\":3.5}";
    QTest::newRow("no values: -1..1") << "JSON.stringify(page.plotRange([[], []]))" << "{\"min\":-1,\"max\":1}";
    QTest::newRow("padded by 8 %") << "JSON.stringify(page.plotRange([[0, 50], [100]]))"
                                   << "{\"min\":-8,\"max\":108}";
    QTest::newRow("history 2000: every 100, last 1999")
        << "JSON.stringify(page.xTicks(1999, 800, true).slice(-3))" << "[1800,1900,1999]";
    QTest::newRow("history 500") << "JSON.stringify(page.xTicks(499, 800, true).slice(0, 3))" << "[0,20,40]";
    QTest::newRow("history 1000") << "JSON.stringify(page.xTicks(999, 800, true).slice(-2))" << "[950,999]";
    QTest::newRow("raw, wide plot") << "JSON.stringify(page.xTicks(99, 800, false))" << "[0,20,40,60,80,99]";
    QTest::newRow("raw, middle plot") << "JSON.stringify(page.xTicks(100, 600, false))" << "[0,25,50,75,100]";
    QTest::newRow("raw, narrow plot") << "JSON.stringify(page.xTicks(99, 400, false))" << "[0,50,99]";
    QTest::newRow("nice step") << "JSON.stringify([page.niceStep(80), page.niceStep(17), page.niceStep(0.3)])"
                               << "[10,5,0.05]";
    QTest::newRow("y ticks inside the range") << "JSON.stringify(page.yTicks(-3.5, 12.2))"
                                              << "[-2,0,2,4,6,8,10,12]";
    QTest::newRow("tick labels")
        << "JSON.stringify([12.3, -15, 0, 2.5, 3, 0.25, 0.1, -0.05].map(page.tickLabel))"
        << "[\"12\",\"-15\",\"0\",\"2.5\",\"3\",\"0.25\",\"0.1\",\"-0.05\"]";
    QTest::newRow("normalised series") << "JSON.stringify(page.normalized([2, 4, 6]).concat(page.normalized([3, 3])))"
                                       << "[-1,0,1,0,0]";
    QTest::newRow("voltage cells") << "JSON.stringify([1.006, undefined, NaN, '-'].map(page.voltageCell))"
                                   << "[\"1.01\",\"-\",\"-\",\"-\"]";
}

void TestGloveStatusPage::drawingRules()
{
    QFETCH(QString, expression);
    QFETCH(QString, expected);
    QCOMPARE(m_t.evaluate(expression).toString(), expected);
}

VMX_WINDOW_TEST_MAIN(TestGloveStatusPage)
#include "test_glove_status_page.moc"
