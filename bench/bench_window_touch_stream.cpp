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
// thread. Not part of the test run.

#include "stream/TouchSensorDebugService.h"
#include "tests/qml/PageTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kSettleMs = 5000;
constexpr double kTargetCpuPercent = 5.0;

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of every thread of this process so far, by kind of thread:
// the window's own thread, Qt Quick's render thread, the software
// rasteriser's threads (llvmpipe, where there is no graphics card), and the
// rest (the stream worker and Qt's helpers).
QMap<QString, double> cpuByThread()
{
    QMap<QString, double> seconds;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const QString mainTid = QString::number(::getpid());
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromLatin1(comm.readAll()).trimmed();
        const QByteArray line = stat.readAll();
        // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            continue;
        const double used = (fields[11].toDouble() + fields[12].toDouble()) / tick;
        QString kind = QStringLiteral("other threads (stream worker, Qt helpers)");
        if (tid == mainTid)
            kind = QStringLiteral("window thread");
        else if (name.startsWith(QLatin1String("QSGRenderThread")))
            kind = QStringLiteral("render thread");
        else if (name.startsWith(QLatin1String("llvmpipe")))
            kind = QStringLiteral("software rasteriser");
        seconds[kind] += used;
    }
    return seconds;
}

int measuredSeconds()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("VMX_BENCH_SECONDS");
    return fromEnvironment > 0 ? fromEnvironment : 60;
}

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
    int swapped = 0;
    const auto counting = connect(t.window(), &QQuickWindow::frameSwapped, this, [&] { ++swapped; });
    const quint64 framesBefore = service->successCount();
    const quint64 magBefore = service->magStats().value(QStringLiteral("successCount")).toULongLong();
    const double cpuBefore = cpuSeconds();
    const QMap<QString, double> threadsBefore = cpuByThread();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const QMap<QString, double> threadsAfter = cpuByThread();
    disconnect(counting);
    const quint64 frames = service->successCount() - framesBefore;
    const quint64 mags = service->magStats().value(QStringLiteral("successCount")).toULongLong() - magBefore;

    const double cpuPercent = 100.0 * cpu / elapsed;
    std::printf("[%s] measured %.1f s while streaming\n", view, elapsed);
    std::printf("[%s] window process CPU: %.2f s = %.2f %% of one core (target under %.0f %%): %s\n", view, cpu,
                cpuPercent, kTargetCpuPercent, cpuPercent < kTargetCpuPercent ? "within the target" : "ABOVE THE TARGET");
    for (auto it = threadsAfter.cbegin(); it != threadsAfter.cend(); ++it)
        std::printf("[%s]   of which %s: %.2f %% of one core\n", view, qPrintable(it.key()),
                    100.0 * (it.value() - threadsBefore.value(it.key())) / elapsed);
    std::printf("[%s] window frame rate: %.1f frames per second (%d frames drawn)\n", view, swapped / elapsed, swapped);
    std::printf("[%s] stream: %.1f touch and %.1f MAG_HAND frames per second parsed, CRC errors %llu\n", view,
                double(frames) / elapsed, double(mags) / elapsed, service->crcFailCount());
    std::fflush(stdout);
}

void BenchWindowTouchStream::touchPageStreaming()
{
    const int seconds = measuredSeconds();
    QTemporaryDir portDir;
    QVERIFY(portDir.isValid());
    QProcess glove;
    glove.setProgram(QStringLiteral(VMX_BINARY_DIR "/bin/velmarix-glove-sim"));
    glove.setArguments({QStringLiteral("--port-dir"), portDir.path(), QStringLiteral("--name"), QStringLiteral("COM184"),
                        QStringLiteral("--touch")});
    glove.start();
    QVERIFY2(glove.waitForStarted(kWaitMs), qPrintable(glove.errorString()));
    auto stopGlove = qScopeGuard([&] {
        glove.write("quit\n");
        if (!glove.waitForFinished(3000))
            glove.kill();
    });
    QTRY_VERIFY_WITH_TIMEOUT((glove.waitForReadyRead(100), glove.peek(4096).contains("ready")), kWaitMs);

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
