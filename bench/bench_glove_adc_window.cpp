// The glove status page in the real main window while the simulated glove
// streams raw ADC frames as fast as a serial line carries them, with both
// CSV recordings on and the voltage window open: how busy the window's
// thread is, how late its event loop runs, and what the receive path lost.
//   xvfb-run -a bench_glove_adc_window [--benchmark_filter=...]
//   VMX_BENCH_SECONDS=60 (default): the length of each run
//
// Rates: 31 frames a second is what 1500000 baud (the fastest rate the
// service offers) carries of 4846-byte frames at 10 bits a byte; 100 a
// second is beyond any of its rates (the headroom); 0 is the same window
// without a stream, for the lateness the machine itself adds.
//
// Counters, each beside its floor:
//   gui_load_pct       the window thread's CPU time / wall time     (floor: <= 50)
//   loop_late_max_ms   the most a 10 ms timer of that thread ran late (floor: <= 250)
//   loop_late_p99_ms   ... its 99th percentile                        (floor: <= 50)
//   dropped_bytes      bytes the frame buffer dropped (counted, shown) (floor: 0)
//   frames_missing     raw frames the glove sent that were not shown  (floor: 0)
//   crc_failures       frames dropped for a bad CRC                   (floor: 0)
//   csv_rows           raw CSV rows written (100 per shown frame)
//   process_cpu_pct    the whole program's CPU time / wall time (all threads)

#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimAdcGlove.h"
#include "stream/GloveAdcWireStatusService.h"
#include "tests/qml/WindowTestSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace {

const QString kPort = QStringLiteral("COM5");
constexpr int kTickMs = 10;

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1.0e6;
}

double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs the event loop for ms (sleeping while there is nothing to do).
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until pred holds or ms pass.
bool waitFor(const std::function<bool()> &pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        runFor(20);
    return pred();
}

void GlovePageRawStream(benchmark::State &state)
{
    const int rateHz = int(state.range(0));
    const int seconds = qMax(5, qEnvironmentVariableIntValue("VMX_BENCH_SECONDS") > 0
                                    ? qEnvironmentVariableIntValue("VMX_BENCH_SECONDS")
                                    : 60);
    QTemporaryDir scratch;
    const QString portDir = scratch.filePath(QStringLiteral("ports"));
    QDir().mkpath(portDir);
    qputenv("VELMARIX_SERIAL_PORT_DIR", portDir.toUtf8());

    for (auto _ : state) {
        state.PauseTiming();
        GloveSimThread glove;
        if (!glove.open(portDir, kPort)) {
            state.SkipWithError("the glove did not open");
            return;
        }
        glove.call([&](GloveSimulator &sim) {
            useAdcStreams(sim);
            if (rateHz > 0)
                adcGlove(sim)->settings().rawRateHz = rateHz;
        });
        WindowTest::Session session;
        if (!session.isUp()) {
            state.SkipWithError("the window did not come up");
            return;
        }
        auto *service = qobject_cast<GloveAdcWireStatusService *>(session.road().published("GloveAdcWire"));
        const QVariant pushed = WindowTest::call(session.navigationView(), "push",
                                                 {QStringLiteral("qrc:/qml/qml/page/GloveStatusPage.qml"), QVariant()});
        auto *page = pushed.value<QQuickItem *>();
        if (!service || !page) {
            state.SkipWithError("the page did not open");
            return;
        }
        WindowTest::settle(session.window());
        service->setVoltageMode(false);
        if (auto *button = WindowTest::findByObjectName(session.window(), QStringLiteral("gloveVoltageWindowButton")))
            QMetaObject::invokeMethod(button, "clicked");
        if (rateHz > 0) {
            service->open(kPort, 921600);
            if (!waitFor([&] { return service->frameCount() > 2; }, 10000)) {
                state.SkipWithError("no raw frames came");
                return;
            }
            service->startRawCsvSave(scratch.filePath(QStringLiteral("raw.csv")));
            service->startVoltageCsvSave(scratch.filePath(QStringLiteral("voltage.csv")));
            if (!service->rawSaving() || !service->voltageSaving()) {
                state.SkipWithError("the recordings did not start");
                return;
            }
        }
        runFor(500);

        quint64 sentBefore = 0;
        glove.call([&](GloveSimulator &sim) { sentBefore = adcGlove(sim)->sentFrameCount(); });
        const quint64 shownBefore = service->frameCount();
        QList<double> lateness;
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            lateness << qMax(0.0, double(sinceTick.nsecsElapsed()) / 1.0e6 - kTickMs);
            sinceTick.restart();
        });
        state.ResumeTiming();

        QElapsedTimer wall;
        wall.start();
        const double cpuStart = threadCpuMs();
        const double processStart = processCpuMs();
        sinceTick.start();
        ticker.start(kTickMs);
        runFor(seconds * 1000);
        ticker.stop();
        const double wallMs = double(wall.elapsed());
        const double cpuMs = threadCpuMs() - cpuStart;
        const double processMs = processCpuMs() - processStart;

        state.PauseTiming();
        // Let the frames on the way arrive, then count.
        service->sendManual(QStringLiteral("AT+UART4=NO"));
        for (quint64 seen = ~0ull; seen != service->frameCount();) {
            seen = service->frameCount();
            runFor(1000);
        }
        quint64 sentAfter = 0;
        glove.call([&](GloveSimulator &sim) { sentAfter = adcGlove(sim)->sentFrameCount(); });
        const quint64 shown = service->frameCount() - shownBefore;
        const quint64 sent = sentAfter - sentBefore;
        const bool stillSaving = service->rawSaving();
        service->stopRawCsvSave();
        service->stopVoltageCsvSave();
        const QString rawStatus = service->rawSaveStatusText();
        service->close();

        std::sort(lateness.begin(), lateness.end());
        const double lateMax = lateness.isEmpty() ? 0 : lateness.last();
        const double lateP99 = lateness.isEmpty() ? 0 : lateness.at(int(lateness.size() * 0.99));
        const double load = cpuMs / wallMs * 100.0;
        const QRegularExpressionMatch rows =
            QRegularExpression(QStringLiteral("(\\d+) rows$")).match(rawStatus);

        state.counters["rate_hz"] = rateHz;
        state.counters["seconds"] = wallMs / 1000.0;
        state.counters["gui_load_pct"] = load;
        state.counters["loop_late_max_ms"] = lateMax;
        state.counters["loop_late_p99_ms"] = lateP99;
        state.counters["dropped_bytes"] = double(service->droppedByteCount());
        state.counters["frames_sent"] = double(sent);
        state.counters["frames_missing"] = double(sent > shown ? sent - shown : 0);
        state.counters["crc_failures"] = double(service->crcFailCount());
        state.counters["csv_rows"] = rows.hasMatch() ? rows.captured(1).toDouble() : -1;
        state.counters["process_cpu_pct"] = processMs / wallMs * 100.0;

        if (rateHz == 0)
            std::printf("\nNo stream (the same window and page, not connected) for %.1f s: the machine's own "
                        "lateness\n", wallMs / 1000.0);
        else
            std::printf("\n%d frames/s for %.1f s: %llu frames sent, %llu shown, raw CSV: %s%s\n", rateHz,
                        wallMs / 1000.0, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(shown),
                        qPrintable(rawStatus), stillSaving ? "" : " (the recording had stopped!)");
        std::printf("  window thread load  %6.1f %%   floor <= 50 %%\n", load);
        std::printf("  loop late, max      %6.1f ms  floor <= 250 ms\n", lateMax);
        std::printf("  loop late, p99      %6.1f ms  floor <= 50 ms\n", lateP99);
        std::printf("  dropped bytes       %6llu     floor 0 (every drop is counted and shown)\n",
                    static_cast<unsigned long long>(service->droppedByteCount()));
        std::printf("  frames missing      %6llu     floor 0\n",
                    static_cast<unsigned long long>(sent > shown ? sent - shown : 0));
        std::printf("  CRC failures        %6llu     floor 0\n", static_cast<unsigned long long>(service->crcFailCount()));
        std::printf("  whole program CPU   %6.1f %%   (all threads, the glove's included)\n\n",
                    processMs / wallMs * 100.0);
        std::fflush(stdout);
        session.end();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(GlovePageRawStream)->Arg(0)->Arg(31)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Settings of a scratch profile, never the user's.
    QTemporaryDir profile;
    qputenv("XDG_DATA_HOME", profile.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", profile.filePath(QStringLiteral("config")).toUtf8());
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
