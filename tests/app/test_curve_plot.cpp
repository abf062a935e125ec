// The curve plot of the "tav" module: its drawing rules (range, padding, the
// flat-curve rule, normalisation, ticks and their labels, smoothing), its
// stroker, and the item in a real window (X server) with a source of known
// series: the curves lie where the series put them, and an image is built
// only when a series changed, at most once a frame. Registered twice, with
// the default Qt Quick back end and with QT_QUICK_BACKEND=software.

#include "app/items/CurveDrawing.h"
#include "app/items/CurvePlot.h"
#include "app/items/RefreshPacer.h"
#include "app/items/TavQuickItems.h"

#include <QElapsedTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

// A service's curves as the plot reads them: series by index and a signal
// when they changed.
class SeriesSource : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> series;
    int reads = 0;

    Q_INVOKABLE QVariantList curveSeries(int index)
    {
        ++reads;
        return index >= 0 && index < series.size() ? series.at(index) : QVariantList();
    }

signals:
    void seriesChanged();
};

const QByteArray kPlotWindow = R"(
import QtQuick
import tav 1.0
Window {
    width: 800; height: 400
    color: "white"
    CurvePlot {
        objectName: "plot"
        anchors.fill: parent
        source: series
        curves: [0, 1]
        colors: ["#2563EB", "#DC2626"]
        lineWidth: 1.2
        gridColor: "#E0E0E0"
        labelColor: "#606060"
    }
    Rectangle {
        objectName: "spinner"
        width: 10; height: 10; color: "#00FF00"
        RotationAnimation on rotation { running: false; from: 0; to: 360; duration: 500; loops: Animation.Infinite }
    }
}
)";

QVariantList sine(int n, double amplitude, double offset, double cycles)
{
    QVariantList values;
    for (int i = 0; i < n; ++i)
        values << offset + amplitude * std::sin(2 * M_PI * cycles * i / (n - 1));
    return values;
}

int colourDistance(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// Whether a pixel within `reach` of the point is nearer the colour than
// the white background by half their distance.
bool colourNear(const QImage &image, QPointF at, const QColor &colour, int reach = 1)
{
    const int limit = colourDistance(colour, Qt::white) / 2;
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            const QPoint p(int(std::floor(at.x())) + dx, int(std::floor(at.y())) + dy);
            if (image.rect().contains(p) && colourDistance(image.pixelColor(p), colour) < limit)
                return true;
        }
    }
    return false;
}

} // namespace

class TestCurvePlot : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void valueRanges_data();
    void valueRanges();
    void ticksAndLabels();
    void normalisation();
    void smoothingRunsThroughMidpoints();
    void simplifyingKeepsTheShape();
    void strokerLaysRoundJoinedLinesOfTheirWidth();

    void curvesLieAlongTheirSeries();
    void normalisedAndGappedCurves();
    void buildsOnlyWhenASeriesChanged();
    void hiddenWindowBuildsNothing();
    void opaqueBackgroundCoversAndLooksTheSame();
    void pacerPassesTheLastChangeOnAtItsRate();

private:
    struct Shown
    {
        QQmlEngine engine;
        SeriesSource source;
        std::unique_ptr<QQuickWindow> window;
        CurvePlot *plot = nullptr;
    };
    bool show(Shown &s);
    // The window's image once the plot has built its image for the current series.
    QImage imageAfterBuild(Shown &s);
};

void TestCurvePlot::initTestCase()
{
    registerTavQuickItems();
}

void TestCurvePlot::valueRanges_data()
{
    QTest::addColumn<QList<QList<double>>>("series");
    QTest::addColumn<double>("minimumPad");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    const double nan = std::nan("");
    QTest::newRow("a flat series of zeros: -1..1") << QList<QList<double>>{{0, 0, 0}} << 0.0 << -1.0 << 1.0;
    QTest::newRow("a flat series elsewhere stays in view") << QList<QList<double>>{{2.5, 2.5}} << 0.0 << 1.5 << 3.5;
    QTest::newRow("no values: -1..1") << QList<QList<double>>{{}, {}} << 0.0 << -1.0 << 1.0;
    QTest::newRow("padded by 8 %") << QList<QList<double>>{{0, 50}, {100}} << 0.0 << -8.0 << 108.0;
    QTest::newRow("gaps are ignored") << QList<QList<double>>{{nan, 1, nan, 3}} << 0.0 << 0.84 << 3.16;
    QTest::newRow("padded at least by the minimum") << QList<QList<double>>{{1.0, 1.001}} << 0.001 << 0.999
                                                    << 1.002;
}

void TestCurvePlot::valueRanges()
{
    QFETCH(QList<QList<double>>, series);
    QFETCH(double, minimumPad);
    QFETCH(double, min);
    QFETCH(double, max);
    std::vector<std::vector<double>> values;
    for (const QList<double> &s : series)
        values.emplace_back(s.begin(), s.end());
    const CurveDrawing::Range range = CurveDrawing::valueRange(values, minimumPad);
    QVERIFY2(qAbs(range.min - min) < 1e-9 && qAbs(range.max - max) < 1e-9,
             qPrintable(QStringLiteral("%1..%2").arg(range.min).arg(range.max)));
}

void TestCurvePlot::ticksAndLabels()
{
    using CurveDrawing::xTicks;
    // Voltage histories: 2000 every 100 with the last at 1999; 500 every 50; 1000 ends on 999.
    auto last3 = [](const std::vector<int> &t) { return std::vector<int>(t.end() - 3, t.end()); };
    QCOMPARE(last3(xTicks(1999, 800, true)), (std::vector<int>{1800, 1900, 1999}));
    const std::vector<int> history500 = xTicks(499, 800, true);
    QCOMPARE(std::vector<int>(history500.begin(), history500.begin() + 3), (std::vector<int>{0, 20, 40}));
    QCOMPARE(last3(xTicks(999, 800, true)), (std::vector<int>{900, 950, 999}));
    QCOMPARE(xTicks(499, 800, true).at(1), 20);
    QCOMPARE(xTicks(500, 800, true).at(1), 50);
    // The raw curves by the plot's width.
    QCOMPARE(xTicks(99, 800, false), (std::vector<int>{0, 20, 40, 60, 80, 99}));
    QCOMPARE(xTicks(100, 600, false), (std::vector<int>{0, 25, 50, 75, 100}));
    QCOMPARE(xTicks(99, 400, false), (std::vector<int>{0, 50, 99}));

    QCOMPARE(CurveDrawing::niceStep(80), 10.0);
    QCOMPARE(CurveDrawing::niceStep(17), 5.0);
    QVERIFY(qAbs(CurveDrawing::niceStep(0.3) - 0.05) < 1e-12);
    QCOMPARE(CurveDrawing::niceStep(0), 1.0);
    QCOMPARE(CurveDrawing::yTicks(-3.5, 12.2, 2), (std::vector<double>{-2, 0, 2, 4, 6, 8, 10, 12}));
    QCOMPARE(CurveDrawing::yTicks(-1.2, 1.2, 0.3).size(), size_t(9)); // the normalised grid, ends included

    QStringList labels;
    for (double v : {12.3, -15.0, 0.0, 2.5, 3.0, 0.25, 0.1, -0.05, 10.5, -0.0})
        labels << CurveDrawing::tickLabel(v);
    QCOMPARE(labels, (QStringList{"12", "-15", "0", "2.5", "3", "0.25", "0.1", "-0.05", "11", "0"}));
}

void TestCurvePlot::normalisation()
{
    QCOMPARE(CurveDrawing::normalized({2, 4, 6}), (std::vector<double>{-1, 0, 1}));
    QCOMPARE(CurveDrawing::normalized({3, 3}), (std::vector<double>{0, 0}));
    const std::vector<double> gapped = CurveDrawing::normalized({1, std::nan(""), 5});
    QCOMPARE(gapped.front(), -1.0);
    QVERIFY(std::isnan(gapped.at(1)));
    QCOMPARE(gapped.back(), 1.0);
    // Only numbers are values: a text in the list is a gap.
    const std::vector<double> read = CurveDrawing::numbers({1.5, QStringLiteral("2"), 3, QVariant()});
    QCOMPARE(read.at(0), 1.5);
    QVERIFY(std::isnan(read.at(1)));
    QCOMPARE(read.at(2), 3.0);
    QVERIFY(std::isnan(read.at(3)));
}

void TestCurvePlot::smoothingRunsThroughMidpoints()
{
    const std::vector<QPointF> points{{0, 0}, {10, 40}, {20, -40}, {30, 10}, {40, 0}};
    const std::vector<QPointF> smooth = CurveDrawing::flatten(points, true);
    QCOMPARE(smooth.front(), points.front());
    QCOMPARE(smooth.back(), points.back());
    // Through every midpoint between neighbours (the ends of the quadratic segments)...
    for (size_t i = 1; i + 2 < points.size(); ++i) {
        const QPointF mid = (points[i] + points[i + 1]) / 2;
        const bool found = std::any_of(smooth.begin(), smooth.end(),
                                       [&](const QPointF &p) { return QLineF(p, mid).length() < 1e-9; });
        QVERIFY2(found, qPrintable(QStringLiteral("midpoint %1").arg(i)));
    }
    // ...bending towards the samples without reaching them, finely cut.
    QVERIFY(smooth.size() > points.size() * 3);
    const auto nearest = [&](const QPointF &q) {
        double best = 1e9;
        for (const QPointF &p : smooth)
            best = std::min(best, QLineF(p, q).length());
        return best;
    };
    QVERIFY(nearest(points[2]) > 5);
    QVERIFY(nearest(QPointF(15, 0)) < 1); // (midpoint (15, 0) lies on the curve)
    // Three points or fewer, or no smoothing: the points themselves.
    QCOMPARE(CurveDrawing::flatten(points, false), points);
    const std::vector<QPointF> three(points.begin(), points.begin() + 3);
    QCOMPARE(CurveDrawing::flatten(three, true), three);
}

void TestCurvePlot::simplifyingKeepsTheShape()
{
    // A dense straight run is one segment; a corner and the ends stay.
    std::vector<QPointF> points;
    for (int i = 0; i <= 100; ++i)
        points.emplace_back(i * 0.5, i * 0.25 + (i % 2 ? 0.02 : 0));
    for (int i = 1; i <= 100; ++i)
        points.emplace_back(50 + i * 0.5, 25 - i * 0.3);
    const std::vector<QPointF> simple = CurveDrawing::simplify(points, 0.1);
    QVERIFY2(simple.size() <= 30, qPrintable(QString::number(simple.size()))); // of 201
    QCOMPARE(simple.front(), points.front());
    QCOMPARE(simple.back(), points.back());
    const bool corner = std::any_of(simple.begin(), simple.end(),
                                    [](const QPointF &p) { return QLineF(p, QPointF(50, 25)).length() < 0.6; });
    QVERIFY(corner);
    // Every dropped point stays within twice the tolerance of the result.
    for (const QPointF &p : points) {
        double nearest = 1e9;
        for (size_t i = 0; i + 1 < simple.size(); ++i) {
            const QLineF segment(simple[i], simple[i + 1]);
            const QPointF d = segment.p2() - segment.p1();
            const double t = std::clamp(QPointF::dotProduct(p - segment.p1(), d) / QPointF::dotProduct(d, d), 0.0, 1.0);
            nearest = std::min(nearest, QLineF(p, segment.p1() + t * d).length());
        }
        QVERIFY2(nearest <= 0.2 + 1e-9, qPrintable(QStringLiteral("%1,%2: %3").arg(p.x()).arg(p.y()).arg(nearest)));
    }
    // Noise larger than the tolerance is kept.
    std::vector<QPointF> noisy;
    for (int i = 0; i < 50; ++i)
        noisy.emplace_back(i, i % 2 ? 3 : 0);
    QCOMPARE(CurveDrawing::simplify(noisy, 0.1).size(), noisy.size());
}

void TestCurvePlot::strokerLaysRoundJoinedLinesOfTheirWidth()
{
    QImage image(60, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    CurveDrawing::Stroker stroker(&image);
    // A horizontal line on a pixel's middle and one on a pixel border: each
    // column holds 1.2 pixels of colour.
    stroker.addLine({{5, 10.5}, {55, 10.5}}, 1.2);
    stroker.addLine({{5, 20}, {55, 20}}, 1.2);
    stroker.finishCurve(QColor(0, 0, 255));
    for (int x : {10, 30, 50}) {
        for (int rowsFrom : {5, 15}) {
            double alpha = 0;
            for (int y = rowsFrom; y < rowsFrom + 10; ++y)
                alpha += qAlpha(image.pixel(x, y)) / 255.0;
            QVERIFY2(qAbs(alpha - 1.2) < 0.05, qPrintable(QStringLiteral("x %1: %2").arg(x).arg(alpha)));
        }
    }
    // Flat ends: nothing a pixel beyond the first and last point.
    QCOMPARE(qAlpha(image.pixel(3, 10)), 0);
    QCOMPARE(qAlpha(image.pixel(56, 10)), 0);

    // A sharp turn: the join is round and whole, and a pixel is laid once
    // (overlapping segments do not darken it beyond full cover).
    image.fill(Qt::transparent);
    stroker.addLine({{10, 35}, {30, 5}, {50, 35}}, 3);
    stroker.finishCurve(QColor(255, 0, 0, 128));
    QCOMPARE(qAlpha(image.pixel(30, 5)), 128);
    QCOMPARE(qAlpha(image.pixel(30, 4)), 128); // round: the join reaches beyond the corner point
    int most = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            most = std::max(most, qAlpha(image.pixel(x, y)));
    }
    QCOMPARE(most, 128);
}

bool TestCurvePlot::show(Shown &s)
{
    s.engine.rootContext()->setContextProperty(QStringLiteral("series"), &s.source);
    QQmlComponent component(&s.engine);
    component.setData(kPlotWindow, QUrl(QStringLiteral("file:///plot.qml")));
    QObject *object = component.create();
    if (!object) {
        qWarning() << component.errors();
        return false;
    }
    s.window.reset(qobject_cast<QQuickWindow *>(object));
    s.plot = s.window ? s.window->findChild<CurvePlot *>(QStringLiteral("plot")) : nullptr;
    if (!s.plot)
        return false;
    s.window->show();
    if (!QTest::qWaitForWindowExposed(s.window.get()))
        return false;
    // Say which back end drew, so a run shows it.
    const QByteArray wanted = qgetenv("QT_QUICK_BACKEND");
    const QSGRendererInterface::GraphicsApi api = s.window->rendererInterface()->graphicsApi();
    qInfo("Qt Quick back end: %s", api == QSGRendererInterface::Software ? "software" : "hardware interface");
    if (wanted == "software" && api != QSGRendererInterface::Software)
        return false;
    return true;
}

QImage TestCurvePlot::imageAfterBuild(Shown &s)
{
    // The plot draws each copy of the series it takes (one read of every
    // curve) into one image, one at a time: once a copy taken after the
    // change is drawn and no other is on its way, the image shows the change.
    const int reads = s.source.reads;
    emit s.source.seriesChanged();
    const int curves = std::max<int>(1, s.plot->curves().size());
    if (!QTest::qWaitFor([&] { return s.source.reads > reads && s.plot->buildCount() * curves == s.source.reads; },
                         10000))
        return QImage();
    // Let the frame with the new image reach the window.
    QSignalSpy swapped(s.window.get(), &QQuickWindow::frameSwapped);
    s.window->update();
    swapped.wait(2000);
    return s.window->grabWindow();
}

void TestCurvePlot::curvesLieAlongTheirSeries()
{
    Shown s;
    s.source.series = {sine(100, 3, 10, 1.5), sine(100, 1, 12, 4)};
    QVERIFY(show(s));
    QImage image = imageAfterBuild(s);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(800, 400)); // (device pixel ratio 1 under the test's X server)
    QCOMPARE(s.plot->plotRect(), QRectF(58, 18, 800 - 82, 400 - 66));
    // The range: all values padded by 8 % of their span.
    double min = 1e9;
    double max = -1e9;
    for (const QVariantList &series : s.source.series) {
        for (const QVariant &v : series) {
            min = qMin(min, v.toDouble());
            max = qMax(max, v.toDouble());
        }
    }
    QVERIFY(qAbs(s.plot->shownMin() - (min - 0.08 * (max - min))) < 1e-9);
    QVERIFY(qAbs(s.plot->shownMax() - (max + 0.08 * (max - min))) < 1e-9);
    // Straight lines: every sample on its curve, in its colour.
    const QList<QColor> colours{QColor("#2563EB"), QColor("#DC2626")};
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 100; ++i) {
            const QPointF at = s.plot->pointAt(i, s.source.series[c][i].toDouble());
            if (c == 0 && QLineF(at, s.plot->pointAt(i, s.source.series[1][i].toDouble())).length() < 4)
                continue; // where the curves cross, the later one covers the earlier
            QVERIFY2(colourNear(image, at, colours[c]),
                     qPrintable(QStringLiteral("curve %1 sample %2 at %3,%4").arg(c).arg(i).arg(at.x()).arg(at.y())));
        }
    }
    // And nothing of a curve's colour far from it: the plot's middle row
    // well away from both curves is clear.
    const QPointF clear = s.plot->pointAt(50, 9.5);
    QVERIFY(!colourNear(image, clear, colours[0], 2) && !colourNear(image, clear, colours[1], 2));

    // Smoothed: the line runs through the midpoints between neighbours.
    s.plot->setSmoothing(true);
    image = imageAfterBuild(s);
    for (int c = 0; c < 2; ++c) {
        for (int i = 1; i + 2 < 100; ++i) {
            const QPointF mid = (s.plot->pointAt(i, s.source.series[c][i].toDouble())
                                 + s.plot->pointAt(i + 1, s.source.series[c][i + 1].toDouble()))
                                / 2;
            const QPointF other = (s.plot->pointAt(i, s.source.series[1][i].toDouble())
                                   + s.plot->pointAt(i + 1, s.source.series[1][i + 1].toDouble()))
                                  / 2;
            if (c == 0 && QLineF(mid, other).length() < 4)
                continue;
            QVERIFY2(colourNear(image, mid, colours[c]), qPrintable(QStringLiteral("curve %1 midpoint %2").arg(c).arg(i)));
        }
    }
}

void TestCurvePlot::normalisedAndGappedCurves()
{
    Shown s;
    QVariantList gapped = sine(100, 50, 500, 1);
    for (int i = 40; i < 60; ++i)
        gapped[i] = QVariant(); // no number: a gap
    s.source.series = {sine(100, 0.001, 0, 2), gapped};
    QVERIFY(show(s));
    s.plot->setNormalize(true);
    const QImage image = imageAfterBuild(s);
    QVERIFY(!image.isNull());
    QCOMPARE(s.plot->shownMin(), -1.2);
    QCOMPARE(s.plot->shownMax(), 1.2);
    // Each curve over its own range: both reach -1 and 1.
    const QColor blue("#2563EB");
    const QColor red("#DC2626");
    const std::vector<double> first = CurveDrawing::normalized(CurveDrawing::numbers(s.source.series[0]));
    const std::vector<double> second = CurveDrawing::normalized(CurveDrawing::numbers(gapped));
    for (int i = 0; i < 100; ++i) {
        if (std::isfinite(second[size_t(i)]) && qAbs(first[size_t(i)] - second[size_t(i)]) < 0.2)
            continue; // (the red curve, drawn later, covers it there)
        QVERIFY2(colourNear(image, s.plot->pointAt(i, first[size_t(i)]), blue), qPrintable(QString::number(i)));
    }
    // The gap stays empty; the rest of that curve is drawn.
    for (int i = 45; i < 55; ++i)
        QVERIFY(!colourNear(image, s.plot->pointAt(i, std::sin(2 * M_PI * i / 99)), red, 2));
    for (int i : {0, 20, 39, 60, 80, 99})
        QVERIFY2(colourNear(image, s.plot->pointAt(i, second[size_t(i)]), red), qPrintable(QString::number(i)));
}

void TestCurvePlot::buildsOnlyWhenASeriesChanged()
{
    Shown s;
    s.source.series = {sine(1000, 3, 10, 3), sine(1000, 2, 11, 5)};
    QVERIFY(show(s));
    QVERIFY(!imageAfterBuild(s).isNull());

    // The window redraws (an animation runs) while no series changes: no image is built, no series read.
    QQuickItem *spinner = s.window->findChild<QQuickItem *>(QStringLiteral("spinner"));
    QVERIFY(spinner);
    QObject *animation = spinner->findChild<QObject *>();
    const int builds = s.plot->buildCount();
    const int reads = s.source.reads;
    QSignalSpy swapped(s.window.get(), &QQuickWindow::frameSwapped);
    if (animation)
        animation->setProperty("running", true);
    else
        spinner->setRotation(45);
    QTRY_VERIFY_WITH_TIMEOUT(swapped.count() >= 5, 10000);
    QCOMPARE(s.plot->buildCount(), builds);
    QCOMPARE(s.source.reads, reads);
    if (animation)
        animation->setProperty("running", false);

    // Series changing far faster than frames: at most one image a frame.
    swapped.clear();
    const int before = s.plot->buildCount();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1000) {
        emit s.source.seriesChanged();
        QTest::qWait(1);
    }
    QTest::qWait(100);
    const int built = s.plot->buildCount() - before;
    QVERIFY2(built >= 1 && built <= swapped.count() + 1,
             qPrintable(QStringLiteral("%1 images for %2 frames").arg(built).arg(swapped.count())));

    // And at most one every refresh interval.
    s.plot->setRefreshInterval(250);
    QTest::qWait(300);
    const int limited = s.plot->buildCount();
    t.restart();
    while (t.elapsed() < 1000) {
        emit s.source.seriesChanged();
        QTest::qWait(5);
    }
    QTest::qWait(300);
    const int builtLimited = s.plot->buildCount() - limited;
    QVERIFY2(builtLimited >= 2 && builtLimited <= 8, qPrintable(QString::number(builtLimited)));
}

void TestCurvePlot::hiddenWindowBuildsNothing()
{
    Shown s;
    s.source.series = {sine(100, 1, 0, 1)};
    QVERIFY(show(s));
    QVERIFY(!imageAfterBuild(s).isNull());
    s.window->hide();
    QTRY_VERIFY(!s.window->isVisible());
    const int builds = s.plot->buildCount();
    const int reads = s.source.reads;
    for (int i = 0; i < 20; ++i) {
        emit s.source.seriesChanged();
        QTest::qWait(10);
    }
    QCOMPARE(s.plot->buildCount(), builds);
    QCOMPARE(s.source.reads, reads);
    // Shown again: the last series are drawn.
    s.source.series = {sine(100, 1, 5, 2)};
    s.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(s.window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(s.plot->buildCount() > builds, 10000);
}

// Given the colour it lies on, the plot covers what lies beneath it (a
// window of another colour does not show through) and looks as it does
// drawn transparent on that colour.
void TestCurvePlot::opaqueBackgroundCoversAndLooksTheSame()
{
    Shown s;
    s.source.series = {sine(100, 3, 10, 1.5), sine(100, 1, 12, 4)};
    QVERIFY(show(s));
    s.plot->setSmoothing(true);
    const QImage transparent = imageAfterBuild(s); // on the white window
    QVERIFY(!transparent.isNull());
    s.plot->setBackgroundColor(Qt::white);
    s.window->setColor(QColor(0xFF, 0x00, 0xFF));
    const QImage opaque = imageAfterBuild(s);
    QCOMPARE(opaque.size(), transparent.size());
    int worst = 0;
    QPoint at;
    for (int y = 0; y < opaque.height(); ++y) {
        for (int x = 0; x < opaque.width(); ++x) {
            if (x < 16 && y < 16)
                continue; // the spinner above the plot
            const QRgb a = transparent.pixel(x, y);
            const QRgb b = opaque.pixel(x, y);
            const int difference = std::max({qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b)),
                                             qAbs(qBlue(a) - qBlue(b))});
            if (difference > worst) {
                worst = difference;
                at = QPoint(x, y);
            }
        }
    }
    QVERIFY2(worst <= 2, qPrintable(QStringLiteral("%1 at %2,%3").arg(worst).arg(at.x()).arg(at.y())));
}

// A stream of notices far faster than the interval: at most one `due` an
// interval, never within the notice, and one always after the last notice.
void TestCurvePlot::pacerPassesTheLastChangeOnAtItsRate()
{
    SeriesSource source;
    RefreshPacer pacer;
    pacer.setInterval(100);
    pacer.setSignalNames({QStringLiteral("seriesChanged")});
    pacer.setSource(&source);
    QTRY_VERIFY(!pacer.pending()); // what the source held when connected

    QElapsedTimer clock;
    clock.start();
    QList<qint64> dues;
    qint64 lastNotice = -1;
    bool dueWithinNotice = false;
    bool inNotice = false;
    connect(&pacer, &RefreshPacer::due, this, [&] {
        dues << clock.elapsed();
        dueWithinNotice = dueWithinNotice || inNotice;
    });
    while (clock.elapsed() < 1000) {
        inNotice = true;
        emit source.seriesChanged();
        inNotice = false;
        lastNotice = clock.elapsed();
        QTest::qWait(5);
    }
    QTRY_VERIFY(!pacer.pending());
    QTest::qWait(150);
    QVERIFY(!dueWithinNotice);
    QVERIFY2(dues.size() >= 3 && dues.size() <= 12, qPrintable(QString::number(dues.size())));
    for (int i = 1; i < dues.size(); ++i)
        QVERIFY2(dues[i] - dues[i - 1] >= 95, qPrintable(QStringLiteral("%1 ms apart").arg(dues[i] - dues[i - 1])));
    QVERIFY(dues.last() >= lastNotice);

    // A notice long after the last due is passed on, at the next turn of the loop.
    QTest::qWait(200);
    const int count = dues.size();
    emit source.seriesChanged();
    QCOMPARE(dues.size(), count);
    QTRY_COMPARE_WITH_TIMEOUT(dues.size(), count + 1, 5000);
}

QTEST_MAIN(TestCurvePlot)
#include "test_curve_plot.moc"
