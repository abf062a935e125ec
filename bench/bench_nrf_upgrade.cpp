// The wireless chip's nRF52840 upgrade against the simulated glove over a
// pseudo-terminal, as the unattended job runs it (the application running
// behind the main board, its version not read yet), beside the waits the
// procedure prescribes; once sound, and once with the erase's answer lost,
// beside the procedure's own retry of it.
//   [VMX_BENCH_TRACE=1] bench_nrf_upgrade [--benchmark_filter=...] [--benchmark_repetitions=N]
//
// Counters (milliseconds):
//   Sound/<bytes>: measured; waits (the prescribed pauses and windows of the
//   path, below); beyond_waits = measured - waits, what the run adds of its
//   own (the line, the chip's answers, the program's own work, the settles
//   before the steps); settles, the part of it spent waiting for answers
//   other requests could still draw (the time each request after a settle
//   went out past the step's own quiet read, from the chip's record).
//   LostEraseAnswer/<bytes>: measured; sound (a sound run of the same image
//   just before); lost_cost = measured - sound; retry, the procedure's own
//   retry of a lost erase (its 45 s wait and a new attempt's prescribed
//   waits up to the erase); beyond_retry = lost_cost - retry, which the
//   ledger's bound holds to at most 10 s (the lost erase may draw its answer
//   until 10 s past its wait) plus the new attempt's own work.
// VMX_BENCH_TRACE prints each status line with its time.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimLine.h"
#include "tests/upgrade/NrfBench.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>

namespace {

// The worker's own prescribed waits (ms), as its procedure gives them.
constexpr double kAfterOpen = 80;
constexpr double kVersionWindow = 1200;     // the direct question the main board does not answer
constexpr double kAfterPassthroughEnter = 120;
constexpr double kDfuAfterPassthrough = 60;
constexpr double kDfuReset = 1400;
constexpr double kAfterReopen = 150;
constexpr double kDrainQuiet = 400;         // before the size, the erase, the CRC and the boot
constexpr double kPieceGap = 8;
constexpr double kFirstVersionCheck = 800;
constexpr double kEraseWait = 45000;

constexpr int kBytes = 200 * 1024;

// The prescribed waits of one sound attempt that finds the application running.
double soundWaits(int pieces)
{
    return kAfterOpen + kVersionWindow + kAfterPassthroughEnter + kDfuAfterPassthrough + kDfuReset + kAfterReopen
           + 4 * kDrainQuiet + pieces * kPieceGap + kFirstVersionCheck;
}

// The procedure's retry of a lost erase: its whole wait, then a new attempt
// up to the erase, which finds the chip in its boot-loader (the version
// question unanswered twice, the sync loop) and the two drains before the
// size query and the erase.
double eraseRetry()
{
    return kEraseWait + kAfterOpen + 2 * kVersionWindow + kAfterPassthroughEnter + 2 * kDrainQuiet;
}

void trace(const NrfWorkerRun &run)
{
    if (!qEnvironmentVariableIsSet("VMX_BENCH_TRACE"))
        return;
    for (int i = 0; i < run.statuses.size(); ++i)
        std::fprintf(stderr, "%7lld ms  %s\n", static_cast<long long>(run.statusTimesMs.at(i)),
                     qPrintable(run.statuses.at(i)));
}

// How long the run waited for other requests' answers before its steps: for
// each boot-loader request after the first, the time it went out past the
// latest of the answer to the request before and the quiet read the worker
// prescribes before it (sync: none; size, erase, CRC, boot: 400 ms), counted
// where it exceeds them by more than the line's own turn (20 ms).
double settlesMs(GloveSimThread &glove)
{
    const QList<SimLineRequest> log = glove.record().lineRequests();
    double total = 0;
    for (int i = 1; i < log.size(); ++i) {
        const SimLineRequest &before = log.at(i - 1);
        const SimLineRequest &request = log.at(i);
        if (before.answersUs.isEmpty())
            continue;
        const int command = request.unit.command;
        const double quietMs = (command == 34 || command == 35 || command == 41 || command == 48) ? kDrainQuiet : 0;
        const double gapMs = double(request.unit.firstUs - before.answersUs.last()) / 1000.0 - quietMs;
        if (gapMs > 20 && command != 39)
            total += gapMs;
    }
    return total;
}

bool upgrade(benchmark::State &state, int bytes, bool loseErase, NrfWorkerRun *out, NrfBench *bench)
{
    if (!bench->openGlove()) {
        state.SkipWithError("the glove did not open");
        return false;
    }
    QList<SimLineRule> rules;
    if (loseErase)
        rules << SimLineRule::frame(35, SimLineRule::Action::LoseAnswer, 1, 1);
    // Every boot-loader request logged with the times its answers left.
    for (const int command : {33, 34, 35, 39, 41, 48})
        rules << SimLineRule::frame(command, SimLineRule::Action::Hold, 1, 0);
    bench->glove().call([&](GloveSimulator &sim) { sim.setLineRules(rules); });
    const QString file = bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(bytes, 3));
    *out = runNrfWorker(bench->config(file), 400000);
    trace(*out);
    if (!out->success) {
        state.SkipWithError(qPrintable(QStringLiteral("the upgrade failed:\n") + out->timedDump()));
        return false;
    }
    return true;
}

void Sound(benchmark::State &state)
{
    const int bytes = int(state.range(0));
    const int pieces = (bytes + 63) / 64;
    double measured = 0;
    double settles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NrfBench bench;
        NrfWorkerRun run;
        state.ResumeTiming();
        if (!upgrade(state, bytes, false, &run, &bench))
            return;
        state.PauseTiming();
        measured = double(run.elapsedMs);
        settles = settlesMs(bench.glove());
        state.ResumeTiming();
    }
    state.counters["measured_ms"] = measured;
    state.counters["waits_ms"] = soundWaits(pieces);
    state.counters["beyond_waits_ms"] = measured - soundWaits(pieces);
    state.counters["settles_ms"] = settles;
}

void LostEraseAnswer(benchmark::State &state)
{
    const int bytes = int(state.range(0));
    double measured = 0;
    double sound = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            NrfBench bench;
            NrfWorkerRun run;
            if (!upgrade(state, bytes, false, &run, &bench))
                return;
            sound = double(run.elapsedMs);
        }
        NrfBench bench;
        NrfWorkerRun run;
        state.ResumeTiming();
        if (!upgrade(state, bytes, true, &run, &bench))
            return;
        state.PauseTiming();
        measured = double(run.elapsedMs);
        state.ResumeTiming();
    }
    state.counters["measured_ms"] = measured;
    state.counters["sound_ms"] = sound;
    state.counters["lost_cost_ms"] = measured - sound;
    state.counters["retry_ms"] = eraseRetry();
    state.counters["beyond_retry_ms"] = measured - sound - eraseRetry();
}

} // namespace

BENCHMARK(Sound)->Arg(kBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(LostEraseAnswer)->Arg(kBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
