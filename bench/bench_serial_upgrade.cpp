// A full-size main-board upgrade (an application filling the whole 0x3C000-
// byte region) against the simulated glove over a pseudo-terminal, beside
// its floor at 921600 baud: every byte that crossed the line in either
// direction at 10 bits a byte, plus the waits the procedure prescribes.
//   [VMX_BENCH_TRACE=1] bench_serial_upgrade [--benchmark_repetitions=N]
//
// Counters (milliseconds): measured, wire (line time of the bytes),
// waits (prescribed pauses), floor = wire + waits, ratio = measured / floor,
// beyond_waits = measured - waits, and the upload beside its own floor.
// A pseudo-terminal carries bytes faster than a 921600-baud line, so the
// ratio can fall below 1; beyond_waits is what the program adds of its own.
// VMX_BENCH_TRACE prints each status line with its time.
//
// A second row runs the same upgrade on a line that loses the first erase's
// answer: beside the waits of a sound run it puts the procedure's own retry (the
// lost erase's whole wait, 2 s and 45 s) as retry_ms, and beyond_retry_ms
// is what the run takes beyond both (the wait for the lost answer's reach,
// the line, and the program's own time).

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimLine.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>

namespace {

constexpr double kBaud = 921600.0;
constexpr double kBitsPerByte = 10.0;
constexpr int kFullImage = 0x3C000;

double lineMs(qint64 bytes)
{
    return double(bytes) * kBitsPerByte / kBaud * 1000.0;
}

// The pauses the procedure prescribes on the happy path, in milliseconds.
struct PrescribedWaits
{
    double passthroughExit = 5 * 20;   // five exit frames, 20 ms after each
    double streamStop = 0;             // the stop sequence's own pauses (below)
    double streamSettle = 120;
    double syncSettle = 80;
    double erase = 2000 + 300;
    double packets = 0;                // 1 ms after each packet
    double crcQueries = 10 * 20;
    double restart = 3500;
    double pauseStream = 80;
    double passthroughExitAfter = 5 * 20;

    explicit PrescribedWaits(int packetCount)
    {
        // AT lines leave byte by byte with 2 ms after each byte; four stream
        // control frames each drained 60 ms; then 180 ms of quiet.
        const int atBytes = int(sizeof("AT+PC_STREAM=NO\r\n") + sizeof("AT+SETNO\r\n") + sizeof("AT+STREAM_MODE=0\r\n")
                                + sizeof("AT+UART4=NO\r\n") - 4);
        streamStop = atBytes * 2 + 4 * 60 + 180;
        packets = packetCount * 1;
    }
    double total() const
    {
        return passthroughExit + streamStop + streamSettle + syncSettle + erase + packets + crcQueries + restart
               + pauseStream + passthroughExitAfter;
    }
};

qint64 at(const WorkerRun &run, const QString &status)
{
    const int i = run.indexOf(status);
    return i < 0 ? -1 : run.statusTimesMs.at(i);
}

// The procedure's retry of an erase whose answer was lost: its least time and its wait.
constexpr double kEraseRetryMs = 2000 + 45000;

// One full-image run (lostErase: the line loses the first erase's answer)
// and its counters.
void runFullImage(benchmark::State &state, bool lostErase)
{
    SerialUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.makePackage(QStringLiteral("full.firmware"), kFullImage, &package)) {
        state.SkipWithError("the package fixture tool did not make the package");
        return;
    }
    const int packetCount = int((package.payloadSize + 1023) / 1024);
    double measured = 0;
    double wire = 0;
    double upload = 0;
    double uploadWire = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!bench.openGlove()) {
            state.SkipWithError("the glove did not open");
            return;
        }
        if (lostErase)
            bench.glove().call([](GloveSimulator &sim) {
                sim.setLineRules({SimLineRule::frame(35, SimLineRule::Action::LoseAnswer, 1, 1,
                                                     GloveSimulator::kMainBoard)});
            });
        state.ResumeTiming();
        const WorkerRun run = runWorker(bench.config(package), 240000);
        state.PauseTiming();
        if (!run.success) {
            state.SkipWithError(qPrintable(QStringLiteral("the upgrade failed:\n") + run.dump()));
            return;
        }
        measured = double(run.elapsedMs);
        if (qEnvironmentVariableIsSet("VMX_BENCH_TRACE")) {
            for (int i = 0; i < run.statuses.size(); ++i)
                std::fprintf(stderr, "%6lld ms  %s\n", static_cast<long long>(run.statusTimesMs.at(i)),
                             qPrintable(run.statuses.at(i)));
        }
        const SimRecord &record = bench.glove().record();
        const qint64 bytes = record.receivedBytes().size() + record.sentBytes().size();
        wire = lineMs(bytes);
        upload = double(at(run, QStringLiteral("Verifying firmware CRC"))
                        - at(run, QStringLiteral("Uploading firmware to BootLoader RAM staging area")));
        // The packets out and one 18-byte acknowledgement back for each.
        uploadWire = lineMs(qint64(packetCount) * 1041 + qint64(packetCount) * 18);
        state.ResumeTiming();
    }
    const PrescribedWaits waits(packetCount);
    state.counters["measured_ms"] = measured;
    state.counters["wire_ms"] = wire;
    state.counters["waits_ms"] = waits.total();
    state.counters["floor_ms"] = wire + waits.total();
    state.counters["ratio"] = measured / (wire + waits.total());
    state.counters["beyond_waits_ms"] = measured - waits.total();
    state.counters["upload_ms"] = upload;
    state.counters["upload_floor_ms"] = uploadWire + waits.packets;
    if (lostErase) {
        state.counters["retry_ms"] = kEraseRetryMs;
        state.counters["beyond_retry_ms"] = measured - waits.total() - kEraseRetryMs;
    }
}

void FullImageUpgrade(benchmark::State &state)
{
    runFullImage(state, false);
}

void FullImageUpgradeLostEraseAnswer(benchmark::State &state)
{
    runFullImage(state, true);
}

} // namespace

BENCHMARK(FullImageUpgrade)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FullImageUpgradeLostEraseAnswer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
