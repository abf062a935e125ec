// A full-size broadcast CAN upgrade (an application filling the whole
// 0x3C000-byte region, 240 packets of 131 frames) against the CAN stand-in,
// whose bus carries every frame for its bits' time at the bit rate, beside
// its floor: every frame's bits on the bus (both directions, stuff bits
// included) over the bit rate, plus the waits the procedure prescribes.
//   [VMX_BENCH_TRACE=1] bench_can_upgrade [--benchmark_filter=...]
//
// Counters (milliseconds): measured, bus (the frames' time), waits
// (prescribed pauses), floor = bus + waits, ratio = measured / floor; and
// the programming phase alone beside the bus time it took. Frames sent
// during a pause (the broadcasts) count in both bus and waits, so the floor
// is a little above what a perfect sender could reach.

#include "tests/upgrade/PcanUpgradeBench.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>

namespace {

constexpr int kFullImage = 0x3C000;

// The pauses the procedure prescribes on the way through, in milliseconds.
double prescribedWaitsMs()
{
    using W = PcanUpgradeWorker;
    return W::kEnterRepeats * W::kEnterPauseMs + W::kAfterEnterMs + W::kReopenPauseMs
           + W::kHandshakeRepeats * W::kHandshakePauseMs + W::kSyncRepeats * W::kSyncPauseMs + W::kAfterEraseMs
           + W::kCrcQueries * W::kCrcQueryPauseMs + (W::kRebootPauseMs * 99);
}

void FullImageCanUpgrade(benchmark::State &state)
{
    const quint32 rate = quint32(state.range(0));
    const QString rateName = rate == 1000000 ? QStringLiteral("1M") : QStringLiteral("500K");
    PcanUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.makePackage(QStringLiteral("full.firmware"), kFullImage, &package)) {
        state.SkipWithError("the package fixture tool did not make the package");
        return;
    }
    double measured = 0;
    double busMs = 0;
    double programMs = 0;
    double programBusMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.sim().reset();
        const int node = bench.addNode(rateName);
        if (node <= 0) {
            state.SkipWithError("the node was not placed");
            return;
        }
        quint64 programStartBus = 0;
        quint64 programEndBus = 0;
        state.ResumeTiming();
        const CanWorkerRun run =
            runCanWorker(bench.job(package, rateName), 300000, [&](PcanUpgradeWorker &, const QString &status) {
                if (status == QStringLiteral("正在烧录固件"))
                    programStartBus = bench.sim().busUsage(QStringLiteral("can0")).busyMicros;
                else if (status == QStringLiteral("正在校验固件 CRC"))
                    programEndBus = bench.sim().busUsage(QStringLiteral("can0")).busyMicros;
            });
        state.PauseTiming();
        if (!run.success) {
            state.SkipWithError(qPrintable(QStringLiteral("the upgrade failed:\n") + run.dump()));
            return;
        }
        if (qEnvironmentVariableIsSet("VMX_BENCH_TRACE")) {
            for (int i = 0; i < run.statuses.size(); ++i)
                std::fprintf(stderr, "%6lld ms  %s\n", static_cast<long long>(run.statusTimesMs.at(i)),
                             qPrintable(run.statuses.at(i)));
        }
        measured = double(run.elapsedMs);
        busMs = double(bench.sim().busUsage(QStringLiteral("can0")).busyMicros) / 1000.0;
        programMs = double(run.statusTimesMs.at(run.indexOf(QStringLiteral("正在校验固件 CRC")))
                           - run.statusTimesMs.at(run.indexOf(QStringLiteral("正在烧录固件"))));
        programBusMs = double(programEndBus - programStartBus) / 1000.0;
        state.ResumeTiming();
    }
    const double waits = prescribedWaitsMs();
    state.counters["measured_ms"] = measured;
    state.counters["bus_ms"] = busMs;
    state.counters["waits_ms"] = waits;
    state.counters["floor_ms"] = busMs + waits;
    state.counters["ratio"] = measured / (busMs + waits);
    state.counters["program_ms"] = programMs;
    state.counters["program_bus_ms"] = programBusMs;
    state.counters["program_ratio"] = programMs / programBusMs;
}

} // namespace

BENCHMARK(FullImageCanUpgrade)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The package fixture tool lies in the build tree's bin folder.
    if (qEnvironmentVariableIsEmpty("VMX_BINARY_DIR"))
        qputenv("VMX_BINARY_DIR", VMX_BINARY_DIR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
