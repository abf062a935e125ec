// The module parameter self-test's rounds against the simulated glove over a
// pseudo-terminal: one connection to a module (the thumb), its parameters
// read, then 16 rounds of a ".param" import and its export, compared byte by
// byte, as the unattended job runs them over one connection.
//   bench_hc32_param_rounds [--benchmark_repetitions=N]
//
// Counters (milliseconds unless named otherwise): measured (the rounds),
// per_round, settled (the time the rounds spent waiting out an earlier
// request's late answers before they asked: what a round adds for a fault
// that did not happen, 0 on a sound glove), settles (how many such waits
// began), rounds.

#include "board/Hc32ParamService.h"
#include "tests/common/GlovePorts.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

namespace {

constexpr int kRounds = 16;
constexpr int kModule = 10;        // the thumb: the job's default target
constexpr int kBodyBytes = 4096;   // a module's parameter body of a few chunks
const QString kPort = QStringLiteral("COM7");

QByteArray body()
{
    QByteArray bytes;
    for (int i = 0; i < kBodyBytes; ++i)
        bytes += char((i * 31 + 7) & 0xFF);
    return bytes;
}

void ModuleSelfTestRounds(benchmark::State &state)
{
    double measured = 0;
    double settled = 0;
    int settles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GloveAtHome set;
        QString error;
        if (!set.open(kPort, &error)) {
            state.SkipWithError(qPrintable(QStringLiteral("the glove did not open: ") + error));
            return;
        }
        const QString importPath = set.home->filePath(QStringLiteral("thumb_self_test.param"));
        QFile file(importPath);
        const QByteArray bytes = body();
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            state.SkipWithError("the import file could not be written");
            return;
        }
        file.close();
        Hc32ParamService service;
        QElapsedTimer settleClock;
        qint64 settledMs = 0;
        int settleCount = 0;
        QObject::connect(&service, &Hc32ParamService::waitingTextChanged, [&] {
            if (!service.waitingText().isEmpty()) {
                settleClock.start();
                ++settleCount;
            } else if (settleClock.isValid()) {
                settledMs += settleClock.elapsed();
                settleClock.invalidate();
            }
        });
        if (!service.connectDeviceForBatch(kPort, QStringLiteral("921600"), kModule)) {
            state.SkipWithError("the module did not connect");
            return;
        }
        service.readDeviceParams();
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        for (int round = 1; round <= kRounds; ++round) {
            const QString folder = set.home->filePath(QStringLiteral("run_%1").arg(round, 2, 10, QLatin1Char('0')));
            QDir().mkpath(folder);
            if (!service.importParams(importPath) || !service.exportParams(folder)) {
                state.SkipWithError(qPrintable(QStringLiteral("round %1 failed: %2").arg(round).arg(service.statusText())));
                return;
            }
            QFile exported(folder + QStringLiteral("/thumb_self_test.param"));
            if (!exported.open(QIODevice::ReadOnly) || exported.readAll() != bytes) {
                state.SkipWithError(qPrintable(QStringLiteral("round %1: the export differs").arg(round)));
                return;
            }
        }
        measured = double(clock.elapsed());

        state.PauseTiming();
        settled = double(settledMs);
        settles = settleCount;
        service.disconnectDevice();
        set.close();
        state.ResumeTiming();
    }
    state.counters["measured_ms"] = measured;
    state.counters["per_round_ms"] = measured / kRounds;
    state.counters["settled_ms"] = settled;
    state.counters["settles"] = settles;
    state.counters["rounds"] = kRounds;
}

} // namespace

BENCHMARK(ModuleSelfTestRounds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    // The program's settings and files go to folders of the run's own.
    QTemporaryDir profile;
    qputenv("XDG_DATA_HOME", QDir(profile.path()).filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(profile.path()).filePath(QStringLiteral("config")).toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
