// Full-size CAN upgrades against the CAN stand-in, beside their floors.
//
// The broadcast upgrade: a full-size broadcast CAN upgrade (an application filling the whole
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
//
// The same upgrade with the first erase's answer lost on the line, beside
// its floor with the procedure's own retry in it (the erase's whole wait,
// the resync's GetSync round and the second erase's pause): what the rule
// of open requests adds beyond it (the rest of the lost erase's reach, at
// most 10 s, and the resync's answer awaited for a repeat) is
// beyond_floor_ms, to be set beside allowed_ms = floor + 10 s.

#include "foundation/OpenRequests.h"
#include "link/CanTables.h"
#include "tests/upgrade/CanBootBench.h"
#include "tests/upgrade/GdCanBench.h"
#include "tests/upgrade/PcanUpgradeBench.h"
#include "upgrade/can/PcanPointUpgradeService.h"
#include "upgrade/can/PcanPointUpgradeWorker.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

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

// What one timed upgrade gave: its time, the bus time of all of it and of
// its program phase (between the two lines that open and close it).
struct TimedCanRun
{
    double measuredMs = 0;
    double busMs = 0;
    double programMs = 0;
    double programBusMs = 0;
};

// Times the benchmark's upgrades: placeNode puts a fresh node on the reset
// bus (its id, <= 0 on error); run(onStatus) runs one upgrade and hands every
// line to onStatus. False (with the benchmark skipped) on any failure.
bool timeCanUpgrades(benchmark::State &state, PcanSimControl &sim, const std::function<int()> &placeNode,
                     const QString &programStartLine, const QString &programEndLine,
                     const std::function<CanWorkerRun(const std::function<void(const QString &)> &)> &run,
                     TimedCanRun *timed)
{
    for (auto _ : state) {
        state.PauseTiming();
        sim.reset();
        if (placeNode() <= 0) {
            state.SkipWithError("the node was not placed");
            return false;
        }
        quint64 programStartBus = 0;
        quint64 programEndBus = 0;
        state.ResumeTiming();
        const CanWorkerRun result = run([&](const QString &status) {
            if (status == programStartLine)
                programStartBus = sim.busUsage(QStringLiteral("can0")).busyMicros;
            else if (status == programEndLine)
                programEndBus = sim.busUsage(QStringLiteral("can0")).busyMicros;
        });
        state.PauseTiming();
        if (!result.success) {
            state.SkipWithError(qPrintable(QStringLiteral("the upgrade failed:\n") + result.dump()));
            return false;
        }
        if (qEnvironmentVariableIsSet("VMX_BENCH_TRACE")) {
            for (int i = 0; i < result.statuses.size(); ++i)
                std::fprintf(stderr, "%6lld ms  %s\n", static_cast<long long>(result.statusTimesMs.at(i)),
                             qPrintable(result.statuses.at(i)));
        }
        timed->measuredMs = double(result.elapsedMs);
        timed->busMs = double(sim.busUsage(QStringLiteral("can0")).busyMicros) / 1000.0;
        timed->programMs = double(result.statusTimesMs.at(result.indexOf(programEndLine))
                                  - result.statusTimesMs.at(result.indexOf(programStartLine)));
        timed->programBusMs = double(programEndBus - programStartBus) / 1000.0;
        state.ResumeTiming();
    }
    return true;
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
    TimedCanRun timed;
    const bool ran = timeCanUpgrades(
        state, bench.sim(), [&] { return bench.addNode(rateName); }, QStringLiteral("正在烧录固件"),
        QStringLiteral("正在校验固件 CRC"),
        [&](const std::function<void(const QString &)> &onStatus) {
            return runCanWorker(bench.job(package, rateName), 300000,
                                [&](PcanUpgradeWorker &, const QString &status) { onStatus(status); });
        },
        &timed);
    if (!ran)
        return;
    const double waits = prescribedWaitsMs();
    state.counters["measured_ms"] = timed.measuredMs;
    state.counters["bus_ms"] = timed.busMs;
    state.counters["waits_ms"] = waits;
    state.counters["floor_ms"] = timed.busMs + waits;
    state.counters["ratio"] = timed.measuredMs / (timed.busMs + waits);
    state.counters["program_ms"] = timed.programMs;
    state.counters["program_bus_ms"] = timed.programBusMs;
    state.counters["program_ratio"] = timed.programMs / timed.programBusMs;
}

void FullImageCanUpgradeLostErase(benchmark::State &state)
{
    using W = PcanUpgradeWorker;
    PcanUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.makePackage(QStringLiteral("full.firmware"), kFullImage, &package)) {
        state.SkipWithError("the package fixture tool did not make the package");
        return;
    }
    TimedCanRun timed;
    const bool ran = timeCanUpgrades(
        state, bench.sim(),
        [&] {
            const int node = bench.addNode(QStringLiteral("500K"));
            return node > 0 && bench.sim().nodeCommand(node, QStringLiteral("lose_answer erase 1")) ? node : -1;
        },
        QStringLiteral("正在烧录固件"), QStringLiteral("正在校验固件 CRC"),
        [&](const std::function<void(const QString &)> &onStatus) {
            return runCanWorker(bench.job(package), 300000,
                                [&](PcanUpgradeWorker &, const QString &status) { onStatus(status); });
        },
        &timed);
    if (!ran)
        return;
    // The procedure's own retry: the lost erase's whole wait, the resync's
    // GetSync round, the second erase's pause.
    const double retry = W::kAfterEraseMs + W::kEraseAckMs + W::kSyncRepeats * W::kSyncPauseMs + W::kAfterEraseMs;
    const double floor = timed.busMs + prescribedWaitsMs() + retry;
    state.counters["measured_ms"] = timed.measuredMs;
    state.counters["bus_ms"] = timed.busMs;
    state.counters["retry_ms"] = retry;
    state.counters["floor_ms"] = floor;
    state.counters["allowed_ms"] = floor + OpenRequests::kLatestPastWaitMs;
    state.counters["beyond_floor_ms"] = timed.measuredMs - floor;
    state.counters["ratio"] = timed.measuredMs / floor;
}

// A full-size GD-series upgrade (102400 bytes, 1600 packets of 11 frames,
// each acknowledged before the next) over classic CAN at 500 kbit/s and over
// CAN FD at 500 kbit/s / 2 Mbit/s, with and without the bit-rate switch. The
// node answers at once (already in its boot-loader, no erase or programming
// time), so the floor is the bus time alone: every frame of both directions.
enum GdForm { GdClassic = 0, GdFd = 1, GdFdSwitched = 2 };

void FullImageGdCanUpgrade(benchmark::State &state)
{
    const auto form = GdForm(state.range(0));
    GdCanBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.makePackage(QStringLiteral("gd-full.firmware"), VelmarixUpgrade::kGdRegionSize, &package)) {
        state.SkipWithError("the package fixture tool did not make the package");
        return;
    }
    const GdCanUpgradeJob job = form == GdClassic ? bench.classicJob(package)
                                                  : bench.fdJob(package, QStringLiteral("500K"), QStringLiteral("2M"),
                                                                form == GdFd);
    state.SetLabel(form == GdClassic ? "classic 500K" : form == GdFd ? "CAN FD 500K/2M, no switch"
                                                                     : "CAN FD 500K/2M, switched");
    TimedCanRun timed;
    const bool ran = timeCanUpgrades(
        state, bench.sim(),
        [&] {
            return bench.addNode(form == GdClassic ? QStringLiteral("bitrate=500K") : QStringLiteral("bitrate=500K data=2M"),
                                 QStringLiteral("start=boot erase_ms=0 restart_ms=0"));
        },
        QStringLiteral("步骤5：开始发送升级数据包"), QStringLiteral("升级数据已全部发送完成"),
        [&](const std::function<void(const QString &)> &onStatus) {
            return runGdWorker(job, 300000, [&](GdCanUpgradeWorker &, const QString &status) { onStatus(status); });
        },
        &timed);
    if (!ran)
        return;
    // Target: within 1.3 times the floor.
    state.counters["measured_ms"] = timed.measuredMs;
    state.counters["floor_ms"] = timed.busMs;
    state.counters["ratio"] = timed.measuredMs / timed.busMs;
    state.counters["program_ms"] = timed.programMs;
    state.counters["program_bus_ms"] = timed.programBusMs;
    state.counters["program_ratio"] = timed.programMs / timed.programBusMs;
}

// A point-to-point upgrade (the three broadcasts of 50000, 15000 and 50000
// frames written back to back, then a
// 16 KiB image in 64-byte packets, each frame of a packet 1 ms after the
// last) against the stand-in's point-to-point boot-loader node, answering
// at once. The floor: every frame's bits on the bus over the bit rate, plus
// the prescribed pauses (the erase wait, the 1 ms gaps inside every message,
// the CRC queries' pauses). The broadcasts alone are also set beside their
// own bus time: written at the bus's pace they cost no more than it.
constexpr int kPointImage = 16384;

double pointPrescribedWaitsMs(int imageBytes)
{
    using W = PcanPointUpgradeWorker;
    const int packets = (imageBytes + W::kChunkBytes - 1) / W::kChunkBytes;
    const int packetGaps = 10; // 11 frames of an 81-byte packet
    const int commandGaps = 4; // 5 frames of a 34-byte command
    return W::kAfterEraseMs + double(packets * packetGaps * W::kSliceGapMs)
           + commandGaps * W::kSliceGapMs * (1 /* sync */ + 1 /* erase */)
           + W::kCrcQueries * (commandGaps * W::kSliceGapMs + W::kCrcQueryPauseMs);
}

void PointToPointCanUpgrade(benchmark::State &state)
{
    const quint32 rate = quint32(state.range(0));
    const QString rateName = rate == 1000000 ? QStringLiteral("1M") : QStringLiteral("500K");
    CanBootBench bench;
    const QString path = bench.writeTaggedFirmware(QStringLiteral("point"), kPointImage);
    CrcTaggedFirmware firmware;
    QString error;
    if (path.isEmpty() || !PcanPointUpgradeService::inspectCrcTaggedFirmware(path, &firmware, &error)) {
        state.SkipWithError("the firmware file was not made");
        return;
    }
    PcanPointUpgradeJob job;
    job.libraryPath = bench.sim().path();
    job.channel = CanBootBench::kUsb1;
    job.bitRate = findPcanBitRate(rateName)->code;
    job.canId = 0x65;
    job.firmwarePath = firmware.absoluteFilePath;
    job.fileName = firmware.fileName;
    job.expectedCrc = firmware.crc;
    job.firmwareSize = firmware.size;
    const QString broadcastStart = QStringLiteral("正在发送广播帧数据，所有设备进入待升级状态");
    const QString broadcastEnd = QStringLiteral("正在发送同步命令");
    double broadcastMs = 0;
    double broadcastBusMs = 0;
    TimedCanRun timed;
    const bool ran = timeCanUpgrades(
        state, bench.sim(),
        [&] {
            return bench.sim().addNode(
                QStringLiteral("point-boot bus=can0 bitrate=%1 id=0x65 restart_ms=0 erase_ms=0").arg(rateName));
        },
        QStringLiteral("正在发送升级数据包"), QStringLiteral("正在校验固件 CRC"),
        [&](const std::function<void(const QString &)> &onStatus) {
            quint64 broadcastStartBus = 0;
            QElapsedTimer broadcastClock;
            return runUpgradeWorker<PcanPointUpgradeWorker>(
                job, 300000, [&](PcanPointUpgradeWorker &, const QString &status) {
                    const quint64 busNow = bench.sim().busUsage(QStringLiteral("can0")).busyMicros;
                    if (status == broadcastStart) {
                        broadcastStartBus = busNow;
                        broadcastClock.start();
                    } else if (status == broadcastEnd && broadcastMs == 0) {
                        broadcastMs = double(broadcastClock.elapsed());
                        broadcastBusMs = double(busNow - broadcastStartBus) / 1000.0;
                    }
                    onStatus(status);
                });
        },
        &timed);
    if (!ran)
        return;
    const double waits = pointPrescribedWaitsMs(kPointImage);
    state.counters["measured_ms"] = timed.measuredMs;
    state.counters["bus_ms"] = timed.busMs;
    state.counters["waits_ms"] = waits;
    state.counters["floor_ms"] = timed.busMs + waits;
    state.counters["ratio"] = timed.measuredMs / (timed.busMs + waits);
    state.counters["broadcast_ms"] = broadcastMs;
    state.counters["broadcast_bus_ms"] = broadcastBusMs;
    state.counters["broadcast_ratio"] = broadcastMs / broadcastBusMs;
}

} // namespace

BENCHMARK(PointToPointCanUpgrade)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FullImageCanUpgrade)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FullImageCanUpgradeLostErase)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FullImageGdCanUpgrade)
    ->Arg(GdClassic)
    ->Arg(GdFd)
    ->Arg(GdFdSwitched)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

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
