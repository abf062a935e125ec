// The glove status page in the real main window while the simulated glove
// streams, in two ways.
//
// 1. By default: the curves before and after, side by side. Each of voltage
//    mode (MAG_HAND at 120 frames a second, voltage recording on) and raw
//    mode at the line rate (31 frames a second, both recordings on, the
//    voltage window open) runs once with the curves as the page draws them
//    now (the "tav" module's CurvePlot) and once as it drew them before
//    (JavaScript on a Canvas, kept here only: CanvasCurvePlot.qml), with the
//    default Qt Quick back end and with QT_QUICK_BACKEND=software: eight
//    runs, each in a process of its own, the glove in another (its work is
//    not counted). The table gives the window thread's and the whole
//    process's share of one core, the frames shown a second, and the load
//    average of the machine when each run ended.
//      own-x-server.sh bench_glove_adc_window        (or xvfb-run -a ...)
//      VMX_BENCH_SECONDS=60 (default): the measured time of each run
//    Targets with the software back end: in voltage mode the window thread
//    at most 10 % of a core and the whole process at most 20 %; raw mode no
//    worse than before.
//
// 2. With Google Benchmark's options (--benchmark_filter=GlovePageRawStream,
//    --benchmark_list_tests, ...): the raw stream as fast as a serial line
//    carries it, with both CSV recordings on and the voltage window open:
//    how busy the window's thread is, how late its event loop runs, and what
//    the receive path lost. The glove runs in this process.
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

#include "bench/WindowStreamBench.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimAdcGlove.h"
#include "stream/GloveAdcWireStatusService.h"
#include "tests/common/GlovePorts.h"
#include "tests/qml/WindowTestSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QQmlEngine>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    GlovePorts ports(scratch.filePath(QStringLiteral("ports")));

    for (auto _ : state) {
        state.PauseTiming();
        const std::unique_ptr<GloveSimThread> opened = ports.openGlove(kPort);
        if (!opened) {
            state.SkipWithError("the glove did not open");
            return;
        }
        GloveSimThread &glove = *opened;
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

// ---- before and after, side by side

constexpr int kStartMs = 20000;
constexpr int kSettleMs = 5000;
constexpr double kLineRateHz = 31;
constexpr double kWindowTargetPercent = 10;
constexpr double kProcessTargetPercent = 20;
const char kScenarioOption[] = "--scenario";

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? QString::fromLatin1(fields[0] + ' ' + fields[1] + ' ' + fields[2])
                              : QStringLiteral("?");
}

// One measured run in this process: the page in `mode` ("voltage" or "raw")
// with the curves drawn by `curves` ("item": the page's CurvePlot;
// "canvas": the Canvas of before). Prints a line
// "RESULT window=<%> process=<%> fps=<frames shown a second> stream=<frames a second>".
int runScenario(const QString &mode, const QString &curves)
{
    const bool voltage = mode == QLatin1String("voltage");
    const int seconds = WindowStreamBench::measuredSeconds();
    QTemporaryDir scratch;
    GlovePorts ports(scratch.filePath(QStringLiteral("ports")));
    const QString portDir = ports.path();
    QProcess glove;
    const auto stopGlove = qScopeGuard([&] { WindowStreamBench::stopGlove(glove); });
    if (!WindowStreamBench::startGlove(glove, portDir, kPort,
                                       {QStringLiteral("--adc"), QStringLiteral("--mag-hand"),
                                        QStringLiteral("--mag-tail"), QStringLiteral("counters")},
                                       kStartMs)) {
        std::fprintf(stderr, "the glove did not start: %s\n", qPrintable(glove.errorString()));
        return 1;
    }
    glove.write(QStringLiteral("adc-rate %1\n").arg(kLineRateHz).toUtf8());

    WindowTest::Session session;
    if (!session.isUp()) {
        std::fprintf(stderr, "the window did not come up\n");
        return 1;
    }
    if (curves == QLatin1String("canvas")) {
        // Registered after the window registered the module's own type and
        // before the page is loaded: the latest type of a name and version
        // is the one QML finds.
        qmlRegisterType(QUrl(QStringLiteral("qrc:/bench/CanvasCurvePlot.qml")), "tav", 1, 0, "CurvePlot");
    }
    auto *service = qobject_cast<GloveAdcWireStatusService *>(session.road().published("GloveAdcWire"));
    const QVariant pushed = WindowTest::call(session.navigationView(), "push",
                                             {QStringLiteral("qrc:/qml/qml/page/GloveStatusPage.qml"), QVariant()});
    auto *page = pushed.value<QQuickItem *>();
    if (!service || !page) {
        std::fprintf(stderr, "the page did not open\n");
        return 1;
    }
    WindowTest::settle(session.window());
    service->setVoltageMode(voltage);
    WindowTest::settle(session.window());
    if (!voltage) {
        if (auto *button = WindowTest::findByObjectName(session.window(), QStringLiteral("gloveVoltageWindowButton")))
            QMetaObject::invokeMethod(button, "clicked");
    }
    service->open(kPort, 921600);
    if (!waitFor([&] { return service->frameCount() > 2; }, kStartMs)) {
        std::fprintf(stderr, "no frames came\n");
        return 1;
    }
    service->startVoltageCsvSave(scratch.filePath(QStringLiteral("voltage.csv")));
    if (!voltage)
        service->startRawCsvSave(scratch.filePath(QStringLiteral("raw.csv")));
    // The curves in view, drawn by what this run measures.
    QQuickItem *plot = WindowTest::findInPage(page, QStringLiteral("gloveWavePlot"));
    const bool canvas = plot && plot->inherits("QQuickCanvasItem");
    if (!plot || canvas != (curves == QLatin1String("canvas"))) {
        std::fprintf(stderr, "the page's curves are not drawn by the %s\n", qPrintable(curves));
        return 1;
    }
    std::printf("curves drawn by %s\n", plot->metaObject()->className());
    if (auto *flickable = page->property("flickable").value<QQuickItem *>()) {
        const QPointF top = plot->mapToItem(flickable, QPointF(0, 0));
        flickable->setProperty("contentY", qMax(0.0, top.y() - 10));
    }
    runFor(kSettleMs);

    const quint64 framesBefore = service->frameCount();
    const WindowStreamBench::Measurement m = WindowStreamBench::measure(session.window(), seconds);
    const double streamRate = double(service->frameCount() - framesBefore) / m.elapsedSeconds;
    // This benchmark's targets are in its side-by-side table.
    WindowStreamBench::print(m, QString(), false);
    const double windowPercent = 100.0 * m.threadCpuSeconds.value(QStringLiteral("window thread")) / m.elapsedSeconds;
    std::printf("RESULT window=%.2f process=%.2f fps=%.2f stream=%.2f\n", windowPercent, m.cpuPercent(),
                m.framesSwapped / m.elapsedSeconds, streamRate);
    std::fflush(stdout);

    service->stopRawCsvSave();
    service->stopVoltageCsvSave();
    service->close();
    session.end();
    return 0;
}

struct Run
{
    QString backend; // "" for the default
    QString mode;
    QString curves;
    bool measured = false;
    double window = 0;
    double process = 0;
    double fps = 0;
    double stream = 0;
    QString load;
};

// Runs every scenario in a process of its own and prints them side by side.
int compareBeforeAndAfter(const QString &program)
{
    QList<Run> runs;
    for (const QString &backend : {QString(), QStringLiteral("software")}) {
        for (const QString &mode : {QStringLiteral("voltage"), QStringLiteral("raw")}) {
            for (const QString &curves : {QStringLiteral("canvas"), QStringLiteral("item")})
                runs.append(Run{backend, mode, curves});
        }
    }
    const int seconds = WindowStreamBench::measuredSeconds();
    std::printf("The glove status page, %d s a run, %lld runs; load average at the start: %s\n", seconds,
                static_cast<long long>(runs.size()), qPrintable(loadAverage()));
    std::fflush(stdout);
    for (Run &run : runs) {
        const QString name = QStringLiteral("%1 mode, %2 back end, %3")
                                 .arg(run.mode, run.backend.isEmpty() ? QStringLiteral("default") : run.backend,
                                      run.curves == QLatin1String("item") ? QStringLiteral("after (CurvePlot)")
                                                                          : QStringLiteral("before (Canvas)"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (run.backend.isEmpty())
            environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
        else
            environment.insert(QStringLiteral("QT_QUICK_BACKEND"), run.backend);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(program, {QString::fromLatin1(kScenarioOption), run.mode, run.curves});
        if (!child.waitForFinished((seconds + 180) * 1000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        run.load = loadAverage();
        std::printf("\n%s (load average %s):\n", qPrintable(name), qPrintable(run.load));
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            if (!line.startsWith("RESULT ")) {
                if (!line.trimmed().isEmpty())
                    std::printf("  %s\n", line.constData());
                continue;
            }
            QMap<QByteArray, double> values;
            for (const QByteArray &pair : line.mid(7).split(' ')) {
                const int at = pair.indexOf('=');
                if (at > 0)
                    values[pair.left(at)] = pair.mid(at + 1).toDouble();
            }
            run.measured = true;
            run.window = values.value("window");
            run.process = values.value("process");
            run.fps = values.value("fps");
            run.stream = values.value("stream");
        }
        if (!run.measured)
            std::printf("  NOT MEASURED (exit code %d)\n", child.exitCode());
        std::fflush(stdout);
    }

    auto find = [&](const QString &backend, const QString &mode, const QString &curves) -> const Run * {
        for (const Run &run : runs) {
            if (run.backend == backend && run.mode == mode && run.curves == curves && run.measured)
                return &run;
        }
        return nullptr;
    };
    auto cell = [](const Run *run, double Run::*field) {
        return run ? QStringLiteral("%1 %").arg(run->*field, 6, 'f', 1) : QStringLiteral("     - ");
    };
    std::printf("\nShare of one core, before (Canvas) -> after (CurvePlot); %d s each, load average at the end "
                "of each run\n",
                seconds);
    std::printf("%-8s %-9s | %-21s | %-21s | %-13s | %-13s | %s\n", "mode", "back end", "window thread",
                "whole process", "frames shown/s", "stream/s", "load average (before; after)");
    for (const QString &backend : {QString(), QStringLiteral("software")}) {
        for (const QString &mode : {QStringLiteral("voltage"), QStringLiteral("raw")}) {
            const Run *before = find(backend, mode, QStringLiteral("canvas"));
            const Run *after = find(backend, mode, QStringLiteral("item"));
            std::printf("%-8s %-9s | %s -> %s | %s -> %s | %5.1f -> %5.1f | %5.1f -> %5.1f | %s; %s\n",
                        qPrintable(mode), backend.isEmpty() ? "default" : qPrintable(backend),
                        qPrintable(cell(before, &Run::window)), qPrintable(cell(after, &Run::window)),
                        qPrintable(cell(before, &Run::process)), qPrintable(cell(after, &Run::process)),
                        before ? before->fps : 0.0, after ? after->fps : 0.0, before ? before->stream : 0.0,
                        after ? after->stream : 0.0, before ? qPrintable(before->load) : "-",
                        after ? qPrintable(after->load) : "-");
        }
    }
    const Run *voltage = find(QStringLiteral("software"), QStringLiteral("voltage"), QStringLiteral("item"));
    const Run *rawBefore = find(QStringLiteral("software"), QStringLiteral("raw"), QStringLiteral("canvas"));
    const Run *rawAfter = find(QStringLiteral("software"), QStringLiteral("raw"), QStringLiteral("item"));
    std::printf("\nTargets, software back end:\n");
    std::printf("  voltage mode, window thread <= %.0f %%: %s\n", kWindowTargetPercent,
                !voltage ? "not measured" : voltage->window <= kWindowTargetPercent ? "met" : "MISSED");
    std::printf("  voltage mode, whole process <= %.0f %%: %s\n", kProcessTargetPercent,
                !voltage ? "not measured" : voltage->process <= kProcessTargetPercent ? "met" : "MISSED");
    std::printf("  raw mode no worse than before (window thread and whole process): %s\n",
                !rawBefore || !rawAfter ? "not measured"
                : rawAfter->window <= rawBefore->window && rawAfter->process <= rawBefore->process ? "met"
                                                                                                   : "MISSED");
    std::fflush(stdout);
    bool all = true;
    for (const Run &run : runs)
        all = all && run.measured;
    return all ? 0 : 1;
}

} // namespace

BENCHMARK(GlovePageRawStream)->Arg(0)->Arg(31)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Settings of a scratch profile, never the user's.
    QTemporaryDir profile;
    qputenv("XDG_DATA_HOME", profile.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", profile.filePath(QStringLiteral("config")).toUtf8());
    bool googleBenchmark = false;
    for (int i = 1; i < argc; ++i)
        googleBenchmark = googleBenchmark || std::strncmp(argv[i], "--benchmark", 11) == 0;
    if (argc == 4 && std::strcmp(argv[1], kScenarioOption) == 0) {
        WindowTest::prepareProcess();
        QApplication app(argc, argv);
        WindowTest::prepareApplication();
        return runScenario(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    if (!googleBenchmark) {
        QCoreApplication app(argc, argv);
        return compareBeforeAndAfter(QCoreApplication::applicationFilePath());
    }
    WindowTest::prepareProcess();
    QApplication app(argc, argv);
    WindowTest::prepareApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
