// The theme-reveal and frame-rate items in real windows (X server).
#include "app/items/CircularReveal.h"
#include "app/items/FpsItem.h"
#include "app/items/TavQuickItems.h"

#include <QImage>
#include <QPainter>
#include <QPropertyAnimation>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

// A window built from QML text, shown and exposed.
struct QmlWindow
{
    // Declared before window, so the window is destroyed first while the engine that created it
    // still exists.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    bool load(const QByteArray &qml)
    {
        QQmlComponent component(&engine);
        // The URL only names the component and serves as its base; the QML text itself comes from
        // qml.
        component.setData(qml, QUrl(QStringLiteral("file:///test.qml")));
        QObject *object = component.create();
        if (!object) {
            qWarning() << component.errors();
            return false;
        }
        // load fails when the root object is not a QQuickWindow, since qobject_cast then yields
        // null.
        window.reset(qobject_cast<QQuickWindow *>(object));
        if (!window)
            return false;
        window->show();
        // True only once the window is shown and exposed, so its items have a scene to render
        // into.
        return QTest::qWaitForWindowExposed(window.get());
    }
    template <typename T> T *find(const char *name) const
    {
        // Looks up a child by objectName and type; returns null when none matches, which callers
        // check.
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    // The reveal of the reveal window, aimed at its red target.
    CircularReveal *aimedReveal(bool darkToLight) const
    {
        auto *reveal = find<CircularReveal>("reveal");
        auto *target = find<QQuickItem>("target");
        if (!reveal || !target)
            return nullptr;
        // Gives the reveal the red rectangle as the item to snapshot; without a target start does
        // nothing.
        reveal->setTarget(target);
        reveal->setDarkToLight(darkToLight);
        return reveal;
    }
};

// The endless rotation keeps the window rendering, so the frame counter has frames to count.
const QByteArray kBusyWindow = R"(
import QtQuick
import tav 1.0
Window {
    width: 320; height: 240
    FpsItem { objectName: "fps" }
    Rectangle {
        width: 80; height: 80; anchors.centerIn: parent; color: "steelblue"
        RotationAnimation on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite }
    }
}
)";

// Nothing animates here, so after the first frames the window stops rendering.
const QByteArray kIdleWindow = R"(
import QtQuick
import tav 1.0
Window {
    width: 200; height: 150
    color: "white"
    FpsItem { objectName: "fps" }
}
)";

// The target fills the whole window in pure red, so any pixel taken from the snapshot is red and
// opaque.
const QByteArray kRevealWindow = R"(
import QtQuick
import tav 1.0
Window {
    width: 300; height: 200
    Rectangle { objectName: "target"; anchors.fill: parent; color: "#FF0000" }
    CircularReveal { objectName: "reveal"; anchors.fill: parent }
}
)";

QColor pixel(const QImage &image, int x, int y)
{
    // fromRgba keeps the alpha channel, so the tests can check transparency.
    return QColor::fromRgba(image.pixel(x, y));
}

} // namespace

class TestTavItems : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void fpsFollowsTheWindowsFrameRate();
    void fpsOfAnIdleWindowDropsToZeroAndStaysQuiet();

    void revealWithoutTargetDoesNothing();
    void settingTheSameRadiusIsQuiet();
    void revealRunsToItsEndAndReleasesTheSnapshot_data();
    void revealRunsToItsEndAndReleasesTheSnapshot();
    void revealClearsInsideOrOutsideTheCircle_data();
    void revealClearsInsideOrOutsideTheCircle();
    void secondStartContinuesFromTheCurrentRadius();
    void revealDestroyedMidRunIsSafe();
};

void TestTavItems::initTestCase()
{
    // Registers the items for the tav module imported by the QML windows; this must run before any
    // window is loaded.
    registerTavQuickItems();
}

void TestTavItems::fpsFollowsTheWindowsFrameRate()
{
    QmlWindow w;
    QVERIFY(w.load(kBusyWindow));
    auto *fps = w.find<FpsItem>("fps");
    QVERIFY(fps);
    // The item's once-a-second tick; our slot runs right after its own.
    auto *tick = fps->findChild<QTimer *>();
    QVERIFY(tick);

    // Our own count of the frames the window really renders, taken at each
    // of the item's ticks beside what the item then says: the two count the
    // same second, whatever the frame rate a busy machine allows.
    auto frames = std::make_shared<std::atomic<int>>(0);
    // afterRendering is emitted on the render thread, so the slot runs there directly; the counter
    // is atomic because the render thread increments it while the main thread reads and resets it.
    QObject::connect(
        w.window.get(), &QQuickWindow::afterRendering, w.window.get(), [frames]() { frames->fetch_add(1); },
        Qt::DirectConnection);
    QList<std::pair<int, int>> seconds; // reported, rendered
    // exchange(0) reads and resets the frame count in one step, so each pair covers the same
    // second as the value the item has just computed.
    QObject::connect(tick, &QTimer::timeout, fps, [&] { seconds.append({fps->fps(), frames->exchange(0)}); });

    // Six ticks take about six seconds; 20 s leaves room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(seconds.size() >= 6, 20000);
    seconds.removeFirst(); // our count began within that second
    int rendered = 0;
    for (const auto &[reportedCount, renderedCount] : std::as_const(seconds)) {
        // A frame finishing between the item's reset and ours is counted in
        // the other second by one of the two.
        QVERIFY2(qAbs(reportedCount - renderedCount) <= 2,
                 qPrintable(QStringLiteral("reported %1 fps, window rendered %2 frames in that second")
                                .arg(reportedCount)
                                .arg(renderedCount)));
        rendered += renderedCount;
    }
    // Without this lower bound, a window that rendered nothing would pass the comparison above
    // with counts of 0.
    QVERIFY2(rendered >= 10, qPrintable(QStringLiteral("window rendered only %1 frames in 5 s").arg(rendered)));
}

void TestTavItems::fpsOfAnIdleWindowDropsToZeroAndStaysQuiet()
{
    QmlWindow w;
    QVERIFY(w.load(kIdleWindow));
    auto *fps = w.find<FpsItem>("fps");
    QVERIFY(fps);
    // The first frames after showing count; a window that then renders
    // nothing reads 0 after the next tick.
    QTRY_VERIFY_WITH_TIMEOUT(fps->fps() >= 1, 4000);
    QTRY_COMPARE_WITH_TIMEOUT(fps->fps(), 0, 4000);
    // Once the value is 0, further ticks that find 0 again must not emit fpsChanged; 2.5 s covers
    // at least two ticks.
    QSignalSpy changed(fps, &FpsItem::fpsChanged);
    QTest::qWait(2500);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(fps->fps(), 0);

    // One forced frame shows up on the next tick, then the count falls back.
    w.window->update();
    QTRY_VERIFY_WITH_TIMEOUT(fps->fps() >= 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(fps->fps(), 0, 3000);
}

void TestTavItems::revealWithoutTargetDoesNothing()
{
    QmlWindow w;
    QVERIFY(w.load(kRevealWindow));
    auto *reveal = w.find<CircularReveal>("reveal");
    QVERIFY(reveal);
    QSignalSpy image(reveal, &CircularReveal::imageChanged);
    QSignalSpy finished(reveal, &CircularReveal::animationFinished);
    QSignalSpy radius(reveal, &CircularReveal::radiusChanged);
    QSignalSpy visible(reveal, &QQuickItem::visibleChanged);

    // Without a target, start neither grabs nor animates: no signal fires, the item stays hidden
    // and holds no snapshot.
    reveal->start(300, 200, QPoint(150, 100), 180);
    QTest::qWait(600);
    QVERIFY(!reveal->isVisible());
    QCOMPARE(image.count(), 0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(radius.count(), 0);
    QCOMPARE(visible.count(), 0);
    QVERIFY(!reveal->holdsSnapshot());
}

void TestTavItems::settingTheSameRadiusIsQuiet()
{
    // Constructed with no window; setting 0, null and false emits nothing, which shows these are
    // its initial values.
    CircularReveal reveal;
    QSignalSpy radius(&reveal, &CircularReveal::radiusChanged);
    QSignalSpy target(&reveal, &CircularReveal::targetChanged);
    QSignalSpy direction(&reveal, &CircularReveal::darkToLightChanged);
    reveal.setRadius(0);
    reveal.setTarget(nullptr);
    reveal.setDarkToLight(false);
    QCOMPARE(radius.count() + target.count() + direction.count(), 0);
    reveal.setRadius(12);
    reveal.setDarkToLight(true);
    QCOMPARE(radius.count(), 1);
    QCOMPARE(direction.count(), 1);
    QCOMPARE(reveal.radius(), 12);
    QVERIFY(reveal.darkToLight());
    // Changing properties does not make the item visible; only a started reveal shows it.
    QVERIFY(!reveal.isVisible());
}

void TestTavItems::revealRunsToItsEndAndReleasesTheSnapshot_data()
{
    QTest::addColumn<bool>("darkToLight");
    QTest::addColumn<int>("endRadius");
    // Dark to light ends at radius 0; light to dark ends at the radius passed to start, 181 here.
    QTest::newRow("dark to light shrinks to 0") << true << 0;
    QTest::newRow("light to dark grows to the radius") << false << 181;
}

void TestTavItems::revealRunsToItsEndAndReleasesTheSnapshot()
{
    QFETCH(bool, darkToLight);
    QFETCH(int, endRadius);
    QmlWindow w;
    QVERIFY(w.load(kRevealWindow));
    auto *reveal = w.aimedReveal(darkToLight);
    QVERIFY(reveal);

    QSignalSpy image(reveal, &CircularReveal::imageChanged);
    QSignalSpy finished(reveal, &CircularReveal::animationFinished);
    bool visibleAtImage = false;
    // Records visibility at the moment the snapshot arrives, to check that the item is shown by
    // then.
    connect(reveal, &CircularReveal::imageChanged, this, [&]() { visibleAtImage = reveal->isVisible(); });
    reveal->start(300, 200, QPoint(150, 100), 181);
    // imageChanged fires once the snapshot of the target is ready; at the end animationFinished
    // fires and the item hides and releases the snapshot.
    QVERIFY(image.wait(3000));
    QVERIFY(visibleAtImage);
    QVERIFY(reveal->holdsSnapshot());
    QVERIFY(finished.wait(3000));
    QCOMPARE(image.count(), 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reveal->radius(), endRadius);
    QVERIFY(!reveal->isVisible());
    QVERIFY(!reveal->holdsSnapshot());
}

void TestTavItems::revealClearsInsideOrOutsideTheCircle_data()
{
    QTest::addColumn<bool>("darkToLight");
    QTest::newRow("dark to light: clear inside") << true;
    QTest::newRow("light to dark: clear outside") << false;
}

void TestTavItems::revealClearsInsideOrOutsideTheCircle()
{
    QFETCH(bool, darkToLight);
    QmlWindow w;
    QVERIFY(w.load(kRevealWindow));
    auto *reveal = w.aimedReveal(darkToLight);
    QVERIFY(reveal);
    // The reveal's own animation, found as its child so the test can pause and resume it.
    auto *animation = reveal->findChild<QPropertyAnimation *>();
    QVERIFY(animation);
    // Hold the animation the moment it starts, and set a radius by hand.
    connect(reveal, &CircularReveal::imageChanged, this, [animation]() { QTimer::singleShot(0, animation, &QPropertyAnimation::pause); });
    QSignalSpy image(reveal, &CircularReveal::imageChanged);
    reveal->start(300, 200, QPoint(100, 100), 250);
    QVERIFY(image.wait(3000));
    QTRY_COMPARE(animation->state(), QAbstractAnimation::Paused);
    // With the animation paused, radius 40 stays fixed for the paint below.
    reveal->setRadius(40);

    QImage canvas(300, 200, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        // Painting straight into an image lets the test read pixels without the scene graph.
        reveal->paint(&painter);
    }
    const QColor inside = pixel(canvas, 100, 100);    // centre
    // (130, 100) is 30 from the centre (100, 100), inside radius 40.
    const QColor nearEdge = pixel(canvas, 130, 100);  // 30 from the centre
    // (250, 150) is about 158 from the centre, far beyond radius 40.
    const QColor outside = pixel(canvas, 250, 150);   // far outside
    const QColor snapshotColour(255, 0, 0);
    // Dark to light clears inside the circle and keeps the red snapshot outside; light to dark
    // keeps the snapshot inside and clears outside.
    if (darkToLight) {
        QCOMPARE(inside.alpha(), 0);
        QCOMPARE(nearEdge.alpha(), 0);
        QCOMPARE(outside.rgb(), snapshotColour.rgb());
        QCOMPARE(outside.alpha(), 255);
    } else {
        QCOMPARE(inside.rgb(), snapshotColour.rgb());
        QCOMPARE(inside.alpha(), 255);
        QCOMPARE(outside.alpha(), 0);
    }
    QSignalSpy finished(reveal, &CircularReveal::animationFinished);
    animation->resume();
    QVERIFY(finished.wait(3000));
    QVERIFY(!reveal->isVisible());
}

void TestTavItems::secondStartContinuesFromTheCurrentRadius()
{
    QmlWindow w;
    QVERIFY(w.load(kRevealWindow));
    auto *reveal = w.aimedReveal(false);
    QVERIFY(reveal);
    auto *animation = reveal->findChild<QPropertyAnimation *>();
    QVERIFY(animation);

    QSignalSpy image(reveal, &CircularReveal::imageChanged);
    QSignalSpy finished(reveal, &CircularReveal::animationFinished);
    reveal->start(300, 200, QPoint(150, 100), 300);
    QVERIFY(image.wait(3000));
    // Waits until the first run has grown past 20 and is still running, so the second start lands
    // mid-animation.
    QTRY_VERIFY_WITH_TIMEOUT(reveal->radius() > 20, 2000);
    QVERIFY(animation->state() == QAbstractAnimation::Running);

    const int radiusAtRestart = reveal->radius();
    int smallestAfterRestart = radiusAtRestart;
    connect(reveal, &CircularReveal::radiusChanged, this,
            [&]() { smallestAfterRestart = qMin(smallestAfterRestart, reveal->radius()); });
    reveal->start(300, 200, QPoint(150, 100), 120);
    QVERIFY(image.wait(3000));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3000);
    QCOMPARE(reveal->radius(), 120);
    // Allows 1 for rounding; qMin covers a restart above 120, where the run shrinks down to 120.
    QVERIFY2(smallestAfterRestart >= qMin(radiusAtRestart, 120) - 1,
             qPrintable(QStringLiteral("restart began at %1 but went down to %2").arg(radiusAtRestart).arg(smallestAfterRestart)));
    QVERIFY(!reveal->isVisible());
    QVERIFY(!reveal->holdsSnapshot());
}

void TestTavItems::revealDestroyedMidRunIsSafe()
{
    QmlWindow w;
    QVERIFY(w.load(kRevealWindow));
    // QPointer becomes null when the item is deleted, so it shows whether the reveal still exists.
    QPointer<CircularReveal> reveal = w.aimedReveal(true);
    auto *target = w.find<QQuickItem>("target");
    QVERIFY(reveal && target);

    // Destroyed while its grab is pending, and another while it animates.
    reveal->start(300, 200, QPoint(10, 10), 200);
    // Deleting right after start leaves the grab pending for an item that is gone; the wait lets
    // any pending work run.
    delete reveal.data();
    QTest::qWait(300);

    // Parented to the content item so it belongs to the scene, with an explicit size in place of
    // anchors.
    auto *second = new CircularReveal(w.window->contentItem());
    second->setSize(QSizeF(300, 200));
    second->setTarget(target);
    QSignalSpy image(second, &CircularReveal::imageChanged);
    second->start(300, 200, QPoint(10, 10), 200);
    QVERIFY(image.wait(3000));
    // Deleted while its animation runs; the window must still be alive afterwards.
    delete second;
    QTest::qWait(500);
    QVERIFY(w.window->isVisible());
}

// QTEST_MAIN instead of the GUI-less variant, because these tests show real windows.
QTEST_MAIN(TestTavItems)
#include "test_tav_items.moc"
