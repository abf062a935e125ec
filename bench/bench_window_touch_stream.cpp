// The window while the glove streams its five touch sensors beside MAG_HAND
// at their real rates and the touch-sensor page shows them: the CPU time of
// the program's process as a share of one core and the window's frame rate.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_window_touch_stream
//   VMX_BENCH_SECONDS=20 ... (the measured time, 60 s unless given)
//
// The glove is the simulator in a process of its own (its work is not
// counted): 120 MAG_HAND frames and 125 touch frames a second. The window is
// the program's own (the window road, the main QML, the services and their
// threads), in this process; the page is opened through the customer page
// set and connected with its button. After a few seconds to settle, the CPU
// time of every thread of this process (the window, its render thread, the
// stream worker) is taken over the measured time, once with the heat maps in
// view and once with the top of the page in view, and shared out by kind of
// thread (see WindowStreamBench.h). Not part of the test run.

#include "bench/WindowStreamBench.h"
#include "stream/TouchSensorDebugService.h"
#include "tests/qml/PageTest.h"

#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kSettleMs = 5000;

} // namespace

class BenchWindowTouchStream : public QObject
{
    Q_OBJECT
private slots:
    void touchPageStreaming();

private:
    void measure(PageTest &t, TouchSensorDebugService *service, const char *view, int seconds);
};

void BenchWindowTouchStream::measure(PageTest &t, TouchSensorDebugService *service, const char *view, int seconds)
{
    QTest::qWait(kSettleMs);
    const quint64 framesBefore = service->successCount();
    const quint64 magBefore = service->magStats().value(QStringLiteral("successCount")).toULongLong();
    const WindowStreamBench::Measurement m = WindowStreamBench::measure(t.window(), seconds);
    const quint64 frames = service->successCount() - framesBefore;
    const quint64 mags = service->magStats().value(QStringLiteral("successCount")).toULongLong() - magBefore;

    const QString prefix = QStringLiteral("[%1] ").arg(QLatin1String(view));
    WindowStreamBench::print(m, prefix);
    std::printf("%sstream: %.1f touch and %.1f MAG_HAND frames per second parsed, CRC errors %llu\n",
                qPrintable(prefix), double(frames) / m.elapsedSeconds, double(mags) / m.elapsedSeconds,
                service->crcFailCount());
    std::fflush(stdout);
}

void BenchWindowTouchStream::touchPageStreaming()
{
    const int seconds = WindowStreamBench::measuredSeconds();
    QTemporaryDir portDir;
    QVERIFY(portDir.isValid());
    QProcess glove;
    auto stopGlove = qScopeGuard([&] { WindowStreamBench::stopGlove(glove); });
    QVERIFY2(WindowStreamBench::startGlove(glove, portDir.path(), QStringLiteral("COM184"),
                                           {QStringLiteral("--touch")}, kWaitMs),
             qPrintable(glove.errorString()));

    PageTest t;
    QVERIFY(t.isValid());
    t.usePortDir(portDir.path());
    QVERIFY(t.start());
    auto *service = t.published<TouchSensorDebugService>(QStringLiteral("TouchSensorDebug"));
    QVERIFY(service);
    t.openHiddenSet(QStringLiteral("962"), QStringLiteral("touchSensorDataPage"));
    QVERIFY(t.page());
    QTRY_COMPARE_WITH_TIMEOUT(t.item(QStringLiteral("touchPortBox"))->property("currentText").toString(),
                              QStringLiteral("COM184"), kWaitMs);
    t.click(QStringLiteral("touchConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->connected() && service->values().size() == 480, kWaitMs);

    // The heat maps in view.
    QQuickItem *panel = t.item(QStringLiteral("touchPanel0"));
    QObject *flick = t.page()->property("flickable").value<QObject *>();
    QVERIFY(panel && flick);
    const QPointF at = panel->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
    flick->setProperty("contentY", qMax(0.0, at.y() - 40));
    measure(t, service, "heat maps", seconds);
    // The tiles, voltages and IMUs in view.
    flick->setProperty("contentY", 0.0);
    measure(t, service, "top of the page", seconds);
    t.end();
}

VMX_WINDOW_TEST_MAIN(BenchWindowTouchStream)
#include "bench_window_touch_stream.moc"
