// The glove status page in the real main window, with the service the
// window publishes as GloveAdcWire, against a simulated glove streaming its
// ADC frames over a pseudo-terminal: connecting without a port chosen, the
// voltage and raw curves drawn by the plot item in their colours and along
// the service's series, the Tx curve switches, the voltage window, finger
// and gain controls, the parameter request, manual lines, a raw recording,
// and the update rates and off-line state as a glove that stops streaming or
// goes away shows them. Registered with the default Qt Quick back end and with the
// software one (the plot's own rules are tested with the item).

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
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
const QString kPage = QStringLiteral("qrc:/qml/qml/page/GloveStatusPage.qml");
const QString kPort = QStringLiteral("COM5");

int colourDistance(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// The plot area's background: its most common colour (the curves and grid
// lines cover little of it). A pixel beside the area can be part of an axis
// label, where the labels happen to stand.
QColor backgroundOf(const QImage &image, const QRect &rect)
{
    QHash<QRgb, int> counts;
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); y += 2) {
        for (int x = area.left(); x <= area.right(); x += 2)
            ++counts[image.pixel(x, y)];
    }
    QRgb most = qRgb(255, 255, 255);
    int mostCount = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > mostCount) {
            most = it.key();
            mostCount = it.value();
        }
    }
    return QColor::fromRgb(most);
}

// Pixels of the plot area drawn in one of the curve colours: nearer to that
// colour than to every other curve colour, and nearer to it than to the
// background by a good margin (a thin antialiased line blends with the
// background, so an exact match is rare).
int pixelsOfColour(const QImage &image, const QRect &rect, const QList<QColor> &curves, int index)
{
    const QColor background = backgroundOf(image, rect);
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

// The plot area of a curve plot in its window's image (device pixels).
QRect plotArea(QQuickItem *plot, QQuickWindow *window)
{
    const QRectF scene = plot->mapRectToScene(plot->property("plotRect").toRectF());
    const qreal dpr = window->effectiveDevicePixelRatio();
    return QRect(int(scene.x() * dpr), int(scene.y() * dpr), int(scene.width() * dpr), int(scene.height() * dpr));
}

// How far a pixel is from the curve colour laid over the background with
// some coverage (a thin antialiased line seldom covers a pixel whole): the
// coverage that fits best, and what is left over (RGB distance).
struct Blend
{
    double coverage = 0;
    double residual = 1e9;
};
Blend blendOf(const QColor &pixel, const QColor &background, const QColor &colour)
{
    const double cr = colour.red() - background.red();
    const double cg = colour.green() - background.green();
    const double cb = colour.blue() - background.blue();
    const double pr = pixel.red() - background.red();
    const double pg = pixel.green() - background.green();
    const double pb = pixel.blue() - background.blue();
    const double norm = cr * cr + cg * cg + cb * cb;
    Blend b;
    if (norm <= 0)
        return b;
    b.coverage = (pr * cr + pg * cg + pb * cb) / norm;
    const double a = qBound(0.0, b.coverage, 1.0);
    b.residual = std::sqrt((pr - a * cr) * (pr - a * cr) + (pg - a * cg) * (pg - a * cg) + (pb - a * cb) * (pb - a * cb));
    return b;
}

// Whether a pixel next to the point (device pixels) shows curve `index`: its
// colour over the background with at least a third of cover, fitting better
// than any other curve's colour.
bool curvePixelNear(const QImage &image, QPoint at, const QColor &background, const QList<QColor> &curves, int index)
{
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QPoint p = at + QPoint(dx, dy);
            if (!image.rect().contains(p))
                continue;
            const QColor c = image.pixelColor(p);
            const Blend mine = blendOf(c, background, curves.at(index));
            if (mine.coverage < 0.33 || mine.residual > 24)
                continue;
            bool best = true;
            for (int k = 0; k < curves.size() && best; ++k) {
                const Blend other = blendOf(c, background, curves.at(k));
                best = k == index || other.coverage < 0.33 || other.residual > mine.residual;
            }
            if (best)
                return true;
        }
    }
    return false;
}

// The share of the midpoints between neighbouring samples of a series (the
// smoothed line runs through them, and the straight one too) at which the
// window's image shows the curve.
double shareAlongSeries(const QImage &image, QQuickItem *plot, QQuickWindow *window, const QVariantList &series,
                        const QList<QColor> &curves, int index)
{
    const QRect area = plotArea(plot, window);
    const QColor background = backgroundOf(image, area);
    const qreal dpr = window->effectiveDevicePixelRatio();
    auto scenePoint = [&](int i) {
        QPointF p;
        QMetaObject::invokeMethod(plot, "pointAt", Q_RETURN_ARG(QPointF, p), Q_ARG(qreal, qreal(i)),
                                  Q_ARG(qreal, series.at(i).toDouble()));
        return plot->mapToScene(p) * dpr;
    };
    int on = 0;
    int points = 0;
    for (int i = 0; i + 1 < series.size(); ++i) {
        const QPointF mid = (scenePoint(i) + scenePoint(i + 1)) / 2;
        ++points;
        if (curvePixelNear(image, QPoint(int(mid.x()), int(mid.y())), background, curves, index))
            ++on;
    }
    return points > 0 ? double(on) / points : 0;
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
    void voltageCurvesFollowTheirSeries();
    void textsAtTheRefreshRate();
    void rawCurvesAndTxSwitches();
    void rawCurvesFollowTheirSeries();
    void voltageWindow();
    void fingersGainParametersAndManualLines();
    void rawRecordingFromThePage();
    void overloadShownOnThePage();
    void gloveThatStopsOrGoesAway();
    void rawRateFallsWhenFramesStopOrTheGloveGoes_data();
    void rawRateFallsWhenFramesStopOrTheGloveGoes();
    void quietPortWhoseGloveGoesIsShownOffline_data();
    void quietPortWhoseGloveGoesIsShownOffline();
    void voltageCells();

private:
    // The plot scrolled into view; its plot area in the window (device pixels).
    QRect plotRect(const QString &name);
    // Waits for the plot to be redrawn after the next frames.
    QImage freshImage(QQuickWindow *window);
    // Pauses the stream once it flows and waits for the last frames to
    // arrive; false when no frames came.
    bool pauseStream();
    void resumeStream();
    // The stream flows again and the page's controls are back in view (the
    // end of a check along the series, whatever its outcome).
    void resumeStreamAndScrollBack();
    // The share of each of the curves' series along which the image shows it.
    QString checkAlongSeries(const QImage &image, QQuickItem *plot, QQuickWindow *window, const QList<int> &curves,
                             bool voltageWindow);
    // With the stream paused: waits until the window shows each curve along
    // its series (the plot draws the last series at a refresh of its own,
    // which a busy machine delays); what is still missing when time runs out.
    QString alongSeriesOnceDrawn(QQuickWindow *window, QQuickItem *plot, const QList<int> &curves,
                                 bool voltageWindow);
    QList<QColor> curveColours();
    // The five fingers' rows of the side panel as the window shows them:
    // "<rate text> <dot>" each, the dot "green" when its pixels are the
    // "ok" colour, else "not green"; joined by "; ".
    QString fingerRowsShown();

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

QRect TestGloveStatusPage::plotRect(const QString &name)
{
    QQuickItem *plot = m_t.item(name);
    if (!plot)
        return {};
    m_t.evaluate(QStringLiteral("page.flickable.contentY = 0"));
    QCoreApplication::processEvents();
    const QPointF top = plot->mapToItem(m_t.page()->property("flickable").value<QQuickItem *>(), QPointF(0, 0));
    m_t.evaluate(QStringLiteral("page.flickable.contentY = %1").arg(qMax(0.0, top.y() - 10)));
    settle(m_t.window());
    return plotArea(plot, m_t.window());
}

QImage TestGloveStatusPage::freshImage(QQuickWindow *window)
{
    const quint64 frames = m_service->frameCount();
    if (!QTest::qWaitFor([&] { return m_service->frameCount() > frames + 2; }, kWaitMs))
        return QImage(); // no frames: nothing of the curves will be found in it
    QTest::qWait(250); // the plot draws at its next refresh, with the next frame of the window
    const QImage image = window->grabWindow();
    m_t.evaluate(QStringLiteral("page.flickable.contentY = 0")); // the controls back in view
    settle(m_t.window());
    return image;
}

bool TestGloveStatusPage::pauseStream()
{
    if (!QTest::qWaitFor([&] { return m_service->frameCount() > 2; }, kWaitMs))
        return false;
    m_glove->call([](GloveSimulator &sim) {
        adcGlove(sim)->settings().magRateHz = 0;
        adcGlove(sim)->settings().rawRateHz = 0;
    });
    // The last frames arrive.
    quint64 seen = ~0ull;
    while (seen != m_service->frameCount()) {
        seen = m_service->frameCount();
        QTest::qWait(400);
    }
    return true;
}

QString TestGloveStatusPage::alongSeriesOnceDrawn(QQuickWindow *window, QQuickItem *plot, const QList<int> &curves,
                                                  bool voltageWindow)
{
    QString missing;
    const bool drawn = QTest::qWaitFor(
        [&] {
            missing = checkAlongSeries(window->grabWindow(), plot, window, curves, voltageWindow);
            return missing.isEmpty();
        },
        kWaitMs);
    return drawn ? QString() : missing;
}

void TestGloveStatusPage::resumeStream()
{
    m_glove->call([](GloveSimulator &sim) {
        adcGlove(sim)->settings().magRateHz = 120;
        adcGlove(sim)->settings().rawRateHz = 20;
    });
}

void TestGloveStatusPage::resumeStreamAndScrollBack()
{
    resumeStream();
    m_t.evaluate(QStringLiteral("page.flickable.contentY = 0"));
    settle(m_t.window());
}

QString TestGloveStatusPage::checkAlongSeries(const QImage &image, QQuickItem *plot, QQuickWindow *window,
                                              const QList<int> &curves, bool voltageWindow)
{
    QStringList shortOf;
    for (int k : curves) {
        const QVariantList series = voltageWindow ? m_service->voltageCurveSeries(k) : m_service->curveSeries(k);
        if (series.size() < 20) {
            shortOf << QStringLiteral("curve %1: %2 samples").arg(k).arg(series.size());
            continue;
        }
        const double share = shareAlongSeries(image, plot, window, series, curveColours(), k);
        // Where nine curves cross, a later one covers an earlier one here and there.
        if (share < 0.85)
            shortOf << QStringLiteral("curve %1: %2 of %3 points on it").arg(k).arg(share, 0, 'f', 2).arg(series.size() - 1);
    }
    return shortOf.join(QStringLiteral("; "));
}

QString TestGloveStatusPage::fingerRowsShown()
{
    QStringList rows;
    QQuickItem *first = m_t.item(QStringLiteral("gloveToneDot_0"));
    if (!first)
        return QStringLiteral("no finger rows");
    // The rows in view, the window grabbed once.
    auto *flickable = m_t.page()->property("flickable").value<QQuickItem *>();
    const QPointF top = first->mapToItem(flickable, QPointF(0, 0));
    const qreal contentY = m_t.evaluate(QStringLiteral("page.flickable.contentY")).toDouble();
    m_t.evaluate(QStringLiteral("page.flickable.contentY = %1").arg(qMax(0.0, contentY + top.y() - 40)));
    settle(m_t.window());
    const QImage image = m_t.window()->grabWindow();
    const qreal dpr = m_t.window()->effectiveDevicePixelRatio();
    const QColor okColour(QStringLiteral("#2D9A86"));
    for (int i = 0; i < 5; ++i) {
        QQuickItem *dot = m_t.item(QStringLiteral("gloveToneDot_%1").arg(i));
        if (!dot) {
            rows << QStringLiteral("no row %1").arg(i);
            continue;
        }
        const QPointF centre = dot->mapToScene(QPointF(dot->width() / 2, dot->height() / 2)) * dpr;
        const QColor shown = image.pixelColor(int(centre.x()), int(centre.y()));
        rows << m_t.text(QStringLiteral("gloveRate_%1").arg(i))
                    + (colourDistance(shown, okColour) < 40 ? QStringLiteral(" green") : QStringLiteral(" not green"));
    }
    m_t.evaluate(QStringLiteral("page.flickable.contentY = 0")); // the controls back in view
    settle(m_t.window());
    return rows.join(QStringLiteral("; "));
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
    // As in a window whose list held no port as the page opened: nothing
    // chosen or proposed, and the glove plugged in since without a refresh.
    m_glove->call([](GloveSimulator &sim) { sim.unplug(); });
    m_t.click("gloveRefreshButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->portOptions().contains(kPort), kWaitMs);
    m_service->portChoice()->clear();
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    if (m_service->portOptions().isEmpty()) {
        QCOMPARE(m_t.item("glovePortBox")->property("currentIndex").toInt(), -1);
    } else {
        // A port of the machine itself is listed: the box shows it, so no
        // port is unchosen on this machine; the glove's port is picked instead.
        m_t.click("gloveRefreshButton");
        m_t.pickEntry("glovePortBox", kPort);
    }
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

    const QRect rect = plotRect("gloveWavePlot");
    QVERIFY(rect.width() > 250 && rect.height() > 250);
    const QImage image = freshImage(m_t.window());
    for (int k = 0; k < 9; ++k) {
        const int pixels = pixelsOfColour(image, rect, curveColours(), k);
        QVERIFY2(pixels > 30, qPrintable(QStringLiteral("curve %1: %2 pixels").arg(k).arg(pixels)));
    }
    m_t.screenshot(QStringLiteral("glove-status-voltage"));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::voltageCurvesFollowTheirSeries()
{
    QVERIFY(m_service->voltageMode());
    QQuickItem *plot = m_t.item("gloveWavePlot");
    QVERIFY(plot);
    QCOMPARE(plot->property("curves").value<QList<int>>(), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    QCOMPARE(plot->property("sampleMax").toInt(), 999);
    QVERIFY(plot->property("smoothing").toBool());
    // Enough history for long curves, then the stream pauses on a known series.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->curveSeries(0).size() >= 200, kWaitMs);
    plotRect("gloveWavePlot");
    const auto resume = qScopeGuard([this] { resumeStreamAndScrollBack(); });
    QVERIFY(pauseStream());
    const QString missing = alongSeriesOnceDrawn(m_t.window(), plot, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    m_t.screenshot(QStringLiteral("glove-status-voltage-still"));
}

// The texts every frame changes (120 a second) reach the page at the curves'
// refresh rate, not with every frame; once the stream stops they show the
// last frame.
void TestGloveStatusPage::textsAtTheRefreshRate()
{
    QVERIFY(m_service->voltageMode());
    QQuickItem *cell = m_t.item("gloveVoltageCell_0");
    auto *window = m_t.page()->findChild<QQuickWindow *>(QStringLiteral("gloveVoltageWindow"));
    QVERIFY(cell && window);
    auto *rate = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageWindowRate"));
    QVERIFY(rate);
    const int refreshMs = m_t.evaluate(QStringLiteral("refreshPacer.interval")).toInt();
    QVERIFY(refreshMs > 0);

    // Every frame brings other voltages (the simulated glove's change with its counter).
    QTRY_VERIFY_WITH_TIMEOUT(m_service->frameCount() > 10, kWaitMs);
    QSignalSpy cellChanges(cell, SIGNAL(textChanged(QString)));
    QVERIFY(cellChanges.isValid());
    const quint64 framesBefore = m_service->frameCount();
    QElapsedTimer watched;
    watched.start();
    QTest::qWait(3000);
    const quint64 frames = m_service->frameCount() - framesBefore;
    const qint64 ms = watched.elapsed();
    QVERIFY2(frames >= 60, qPrintable(QString::number(frames)));
    QVERIFY(cellChanges.count() > 0);
    // At most one change a refresh, with room for a late timer; far fewer than the frames.
    QVERIFY2(cellChanges.count() <= ms / refreshMs + 5 && quint64(cellChanges.count()) < frames / 2,
             qPrintable(QStringLiteral("%1 changes in %2 ms, %3 frames").arg(cellChanges.count()).arg(ms).arg(frames)));

    // The stream stopped: the last frame's texts, each as before.
    const auto resume = qScopeGuard([this] { resumeStream(); });
    QVERIFY(pauseStream());
    auto lastTexts = [&] {
        QStringList wrong;
        const QVariantList voltages = m_service->voltageItems();
        for (int k = 0; k < 9; ++k) {
            const QString want = k < voltages.size() ? QString::number(voltages.at(k).toDouble(), 'f', 2)
                                                     : QStringLiteral("-");
            const QString shown = m_t.text(QStringLiteral("gloveVoltageCell_%1").arg(k));
            if (shown != want)
                wrong << QStringLiteral("cell %1: %2, not %3").arg(k).arg(shown, want);
        }
        const QString wantRate =
            QStringLiteral("ID %1  %2 Hz").arg(m_service->latestIdText()).arg(m_service->fps(), 0, 'f', 2);
        if (rate->property("text").toString() != wantRate)
            wrong << QStringLiteral("rate: %1, not %2").arg(rate->property("text").toString(), wantRate);
        const QVariantList items = m_service->fingerUpdateItems();
        for (int i = 0; i < items.size(); ++i) {
            const QString want = QString::number(items.at(i).toMap().value(QStringLiteral("hz")).toDouble(), 'f', 1)
                                 + QStringLiteral(" Hz");
            const QString shown = m_t.text(QStringLiteral("gloveRate_%1").arg(i));
            if (shown != want)
                wrong << QStringLiteral("rate %1: %2, not %3").arg(i).arg(shown, want);
        }
        if (m_t.text("gloveCurrentText") != QStringLiteral("当前：") + m_service->latestFingerText())
            wrong << m_t.text("gloveCurrentText");
        return wrong.join(QStringLiteral("; "));
    };
    QString wrong;
    QVERIFY2(QTest::qWaitFor([&] { return (wrong = lastTexts()).isEmpty(); }, kWaitMs), qPrintable(wrong));
    // And stay so: no refresh is left pending that could show anything else.
    QTest::qWait(3 * refreshMs);
    QVERIFY2((wrong = lastTexts()).isEmpty(), qPrintable(wrong));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::rawCurvesAndTxSwitches()
{
    // Which curves the plot shows, as the window draws it after the next
    // frames: true where each curve asked for shows and each other does not.
    // The plot draws at a refresh of its own, which a busy machine delays:
    // the window is looked at again until it shows them, or the time runs out.
    const auto showsOnly = [this](const QList<int> &shown) {
        return QTest::qWaitFor(
            [&] {
                const QRect rect = plotRect("gloveWavePlot");
                const QImage image = freshImage(m_t.window());
                for (int k = 0; k <= 3; ++k) {
                    const int pixels = pixelsOfColour(image, rect, curveColours(), k);
                    if (shown.contains(k) ? pixels <= 30 : pixels >= 10)
                        return false;
                }
                return true;
            },
            kWaitMs);
    };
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
    QCOMPARE(m_t.item("gloveWavePlot")->property("curves").value<QList<int>>(), (QList<int>{1, 2, 3}));
    QVERIFY(showsOnly({1, 2, 3}));
    QVERIFY(!m_t.enabled("gloveTxOnlyBox"));

    // Tx curve on, then Tx only.
    m_t.click("gloveTxCurveBox");
    QCOMPARE(numbers(m_t.evaluate("page.plottedCurveIndices()")), (QVariantList{0, 1, 2, 3}));
    QCOMPARE(m_t.text("gloveCurrentText"), QStringLiteral("当前：大拇指 / RX-X / TX-X"));
    m_t.click("gloveTxOnlyBox");
    QCOMPARE(numbers(m_t.evaluate("page.plottedCurveIndices()")), (QVariantList{0}));
    QCOMPARE(m_t.item("gloveWavePlot")->property("curves").value<QList<int>>(), (QList<int>{0}));
    QVERIFY(showsOnly({0}));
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
    QVERIFY(findVisibleText(m_t.window(), QStringLiteral("RX-Z")));
    QVERIFY(showsOnly({1, 2, 3}));
    m_t.screenshot(QStringLiteral("glove-status-raw"));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::rawCurvesFollowTheirSeries()
{
    QVERIFY(!m_service->voltageMode());
    QQuickItem *plot = m_t.item("gloveWavePlot");
    QVERIFY(plot);
    QCOMPARE(plot->property("sampleMax").toInt(), 0); // by the series: 100 samples, 0..99
    plotRect("gloveWavePlot");
    const auto resume = qScopeGuard([this] { resumeStreamAndScrollBack(); });
    QVERIFY(pauseStream());
    QCOMPARE(m_service->curveSeries(1).size(), 100);
    const QString missing = alongSeriesOnceDrawn(m_t.window(), plot, {1, 2, 3}, false);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

void TestGloveStatusPage::voltageWindow()
{
    QVERIFY(!m_service->voltageMode());
    m_t.click("gloveVoltageWindowButton");
    auto *window = m_t.page()->findChild<QQuickWindow *>(QStringLiteral("gloveVoltageWindow"));
    QVERIFY(window);
    const auto hide = qScopeGuard([window] { window->close(); }); // a failure leaves no window over the page
    QTRY_VERIFY_WITH_TIMEOUT(window->isExposed(), kWaitMs);
    QCOMPARE(window->title(), QStringLiteral("3x3 电压矩阵曲线"));
    QCOMPARE(window->size(), QSize(920, 560));
    auto *heading = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageWindowHeading"));
    auto *rate = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageWindowRate"));
    auto *plot = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltagePlot"));
    QVERIFY(heading && rate && plot);
    QCOMPARE(heading->property("text").toString(), QStringLiteral("当前手指电压 3x3 曲线大拇指"));
    QTRY_VERIFY_WITH_TIMEOUT(rate->property("text").toString().startsWith(QStringLiteral("ID 6000")), kWaitMs);
    QVERIFY(rate->property("text").toString().endsWith(QStringLiteral(" Hz")));
    // The window repaints its curves at a bounded rate: wait until all nine are drawn.
    const QRect rect = plotArea(plot, window);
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
    // Along the known series: the stream paused, the nine histories drawn as they stand.
    {
        QCOMPARE(plot->property("seriesMethod").toString(), QStringLiteral("voltageCurveSeries"));
        QVERIFY(!plot->property("smoothing").toBool());
        const auto resume = qScopeGuard([this] { resumeStream(); });
        QVERIFY(pauseStream());
        const QString along = alongSeriesOnceDrawn(window, plot, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true);
        QVERIFY2(along.isEmpty(), qPrintable(along));
    }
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
    // Five frames saved at least: the count steps by five, and a glove that
    // was held hands over the frames it owed at once, several steps in one.
    const auto framesSaved = [this] {
        const QRegularExpressionMatch saving =
            QRegularExpression(QStringLiteral("^Saving CSV: (\\d+) frames")).match(m_t.text("gloveSaveStatus"));
        return saving.hasMatch() ? saving.captured(1).toInt() : 0;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(framesSaved() >= 5, qPrintable(m_t.text("gloveSaveStatus")), kWaitMs);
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

void TestGloveStatusPage::gloveThatStopsOrGoesAway()
{
    const QString healthy = QStringList(5, QStringLiteral("120.0 Hz green")).join(QStringLiteral("; "));
    const QString fallen = QStringList(5, QStringLiteral("0.0 Hz not green")).join(QStringLiteral("; "));
    const auto back = qScopeGuard([this] {
        resumeStream();
        m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    });
    resumeStream();
    if (!m_service->connected())
        m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->connected(), kWaitMs);
    if (!m_service->voltageMode())
        m_t.click("gloveModeButton");
    QTRY_VERIFY_WITH_TIMEOUT(m_service->voltageMode(), kWaitMs);
    QString shown;
    QVERIFY2(QTest::qWaitFor([&] { return (shown = fingerRowsShown()) == healthy; }, kWaitMs), qPrintable(shown));

    // The glove stops streaming, its port still there: within a bounded time
    // every finger's rate falls and its dot leaves green.
    m_glove->call([](GloveSimulator &sim) {
        adcGlove(sim)->settings().magRateHz = 0;
        adcGlove(sim)->settings().rawRateHz = 0;
    });
    QVERIFY2(QTest::qWaitFor([&] { return (shown = fingerRowsShown()) == fallen; }, kWaitMs), qPrintable(shown));
    QCOMPARE(m_t.text("gloveOnlineText"), QStringLiteral("在线"));
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("断开"));
    QVERIFY(!m_t.item("gloveGoneText")->isVisible());
    m_t.screenshot(QStringLiteral("glove-status-stream-stopped"));
    // Frames again: the rates come back.
    resumeStream();
    QVERIFY2(QTest::qWaitFor([&] { return (shown = fingerRowsShown()) == healthy; }, kWaitMs), qPrintable(shown));

    // The glove's adapter is pulled: the page shows it off line, why, and
    // no finger at a rate ...
    m_glove->call([](GloveSimulator &sim) { sim.hangUp(); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("离线"), kWaitMs);
    QVERIFY(m_t.item("gloveGoneText")->isVisible());
    QCOMPARE(m_t.text("gloveGoneText"), QStringLiteral("串口错误：设备已断开"));
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled("gloveModeButton"));
    QVERIFY(!m_t.enabled("gloveFinger_0"));
    QVERIFY(!m_t.enabled("gloveConfigButton"));
    QVERIFY(m_t.enabled("glovePortBox"));
    QVERIFY2(QTest::qWaitFor([&] { return (shown = fingerRowsShown()) == fallen; }, kWaitMs), qPrintable(shown));
    m_t.screenshot(QStringLiteral("glove-status-gone"));
    QVERIFY(m_service->connected()); // the port is open, but takes nothing

    // ... until it is back and opened again.
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    m_t.click("gloveConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("在线"), kWaitMs);
    QVERIFY(!m_t.item("gloveGoneText")->isVisible());
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("断开"));
    QVERIFY(m_t.enabled("gloveModeButton"));
    QVERIFY2(QTest::qWaitFor([&] { return (shown = fingerRowsShown()) == healthy; }, kWaitMs), qPrintable(shown));

    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    QCOMPARE(m_t.text("gloveOnlineText"), QStringLiteral("离线"));
    m_t.expectNoProblems();
}

void TestGloveStatusPage::rawRateFallsWhenFramesStopOrTheGloveGoes_data()
{
    QTest::addColumn<bool>("hangUp"); // else the glove only stops streaming
    QTest::newRow("frames stop") << false;
    QTest::newRow("hang-up") << true;
}

// In raw mode the voltage window's "ID <id>  <rate> Hz" is the only rate the
// page shows: it falls to 0 when the frames stop or the glove goes, and
// rises again with the frames.
void TestGloveStatusPage::rawRateFallsWhenFramesStopOrTheGloveGoes()
{
    QFETCH(bool, hangUp);
    const auto back = qScopeGuard([this] {
        resumeStream();
        m_glove->call([](GloveSimulator &sim) {
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
        });
    });
    resumeStream();
    if (!m_service->connected() || m_service->deviceGone()) {
        m_glove->call([](GloveSimulator &sim) {
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
        });
        m_t.click("gloveConnectButton");
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("在线"), kWaitMs);
    if (m_service->voltageMode())
        m_t.click("gloveModeButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->voltageMode(), kWaitMs);
    m_t.click("gloveVoltageWindowButton");
    auto *window = m_t.page()->findChild<QQuickWindow *>(QStringLiteral("gloveVoltageWindow"));
    QVERIFY(window);
    const auto hide = qScopeGuard([window] { window->close(); });
    QTRY_VERIFY_WITH_TIMEOUT(window->isExposed(), kWaitMs);
    auto *rate = window->findChild<QQuickItem *>(QStringLiteral("gloveVoltageWindowRate"));
    QVERIFY(rate);
    // "ID 6000x  <rate> Hz" ("ID -" once the frame state is cleared, as a
    // new open does): the rate shown, or -1 for another text.
    const auto shownRate = [rate] {
        const QString text = rate->property("text").toString();
        const QStringList parts = text.split(QStringLiteral("  "));
        if (parts.size() != 2
            || !(parts.at(0).startsWith(QStringLiteral("ID 6000")) || parts.at(0) == QStringLiteral("ID -"))
            || !parts.at(1).endsWith(" Hz"))
            return -1.0;
        bool ok = false;
        const double hz = parts.at(1).chopped(3).toDouble(&ok);
        return ok ? hz : -1.0;
    };
    // The glove's 20 raw frames a second, near enough on a busy machine.
    QTRY_VERIFY2_WITH_TIMEOUT(shownRate() >= 5 && shownRate() <= 60, qPrintable(rate->property("text").toString()),
                              kWaitMs);

    if (hangUp) {
        m_glove->call([](GloveSimulator &sim) { sim.hangUp(); });
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("离线"), kWaitMs);
    } else {
        m_glove->call([](GloveSimulator &sim) { adcGlove(sim)->settings().rawRateHz = 0; });
    }
    QTRY_VERIFY2_WITH_TIMEOUT(shownRate() == 0.0, qPrintable(rate->property("text").toString()), kWaitMs);
    QVERIFY(rate->property("text").toString().endsWith(QStringLiteral("  0.00 Hz")));
    QVERIFY(saveScreenshot(window, hangUp ? QStringLiteral("glove-status-raw-rate-gone")
                                          : QStringLiteral("glove-status-raw-rate-stopped")));
    // It stays fallen while nothing comes.
    QTest::qWait(1500);
    QCOMPARE(shownRate(), 0.0);

    // Frames again (a gone glove once it is back and its port opened again).
    if (hangUp) {
        m_glove->call([](GloveSimulator &sim) { sim.replug(); });
        m_t.click("gloveConnectButton");
        QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("在线"), kWaitMs);
    } else {
        resumeStream();
    }
    QTRY_VERIFY2_WITH_TIMEOUT(shownRate() >= 5 && shownRate() <= 60, qPrintable(rate->property("text").toString()),
                              kWaitMs);
    window->close();
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestGloveStatusPage::quietPortWhoseGloveGoesIsShownOffline_data()
{
    QTest::addColumn<bool>("hangUp"); // else unplugged: its link goes, the port reports nothing
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug") << false;
}

// The glove says nothing on its open port (no frame, no answer), then goes:
// the page shows it off line all the same, once, and the connect button
// opens the port anew once the glove is back.
void TestGloveStatusPage::quietPortWhoseGloveGoesIsShownOffline()
{
    QFETCH(bool, hangUp);
    const auto back = qScopeGuard([this] {
        resumeStream();
        m_glove->call([](GloveSimulator &sim) {
            sim.faults().silent = false;
            if (!sim.plugged() || sim.hungUp())
                sim.replug();
        });
    });
    m_glove->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    if (m_service->connected())
        m_service->close(); // left open (by a check that failed before)
    m_t.click("gloveConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("在线"), kWaitMs);
    QTest::qWait(600);
    QCOMPARE(m_service->frameCount(), 0ull); // quiet

    m_glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("离线"), kWaitMs);
    QVERIFY(m_t.item("gloveGoneText")->isVisible());
    QCOMPARE(m_t.text("gloveGoneText"), QStringLiteral("串口错误：设备已断开"));
    QCOMPARE(m_t.text("gloveConnectButton"), QStringLiteral("连接"));
    QVERIFY(!m_t.enabled("gloveModeButton"));
    QVERIFY(m_service->connected());
    QSignalSpy statuses(m_service, &GloveAdcWireStatusService::statusTextChanged);
    QTest::qWait(1500);
    QCOMPARE(statuses.count(), 0); // told once
    QCOMPARE(m_t.text("gloveOnlineText"), QStringLiteral("离线"));

    // Back, and opened again from the page.
    m_glove->call([](GloveSimulator &sim) {
        sim.faults().silent = false;
        sim.replug();
    });
    m_t.click("gloveConnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text("gloveOnlineText"), QStringLiteral("在线"), kWaitMs);
    QVERIFY(!m_t.item("gloveGoneText")->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(m_service->frameCount() > 2, kWaitMs);
    m_t.click("gloveConnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->connected(), kWaitMs);
    m_t.expectNoProblems();
}

void TestGloveStatusPage::voltageCells()
{
    QCOMPARE(m_t.evaluate("JSON.stringify([1.006, undefined, NaN, '-'].map(page.voltageCell))").toString(),
             QStringLiteral("[\"1.01\",\"-\",\"-\",\"-\"]"));
}

VMX_WINDOW_TEST_MAIN(TestGloveStatusPage)
#include "test_glove_status_page.moc"
