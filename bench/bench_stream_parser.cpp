// The MAG_HAND parser over a long recorded stream, beside the line it reads.
//   bench_stream_parser [--benchmark_filter=...]
//
// The stream is ten minutes of what the glove sends at its real rate, made
// with the simulator's own frame code: 120 MAG_HAND frames a second, a
// time-synchronisation round (five measurement replies and a read-back)
// every 30 s, another stream's frames (touch frames, passed over) between
// them, and now and then a burst of line noise or a corrupt frame. It is fed
// in chunks of the size a serial read returns.
//
// Beside each run's line it prints its throughput as a multiple of the line
// rate (921600 baud, 8N1: 92160 bytes a second) and the floor, 1000 times
// the line rate.

#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimWire.h"
#include "stream/MagHandStreamParser.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr double kLineBytesPerSecond = 921600.0 / 10.0; // a start bit, 8 data bits, a stop bit
constexpr double kFloorTimesLineRate = 1000.0;
constexpr int kSeconds = 600;
constexpr int kFramesPerSecond = 120;

QByteArray recordedStream()
{
    SimMagGlove glove;
    std::mt19937 rng(7);
    QByteArray stream;
    const qint64 periodUs = 1000000 / kFramesPerSecond;
    for (int i = 0; i < kSeconds * kFramesPerSecond; ++i) {
        QByteArray frame = SimWire::deviceFrame(SimMagGlove::kMagHand, glove.payloadFor(quint16(i), i * periodUs));
        if (rng() % 5000 == 0)
            frame[40] = char(frame.at(40) ^ 0x08); // a corrupt frame
        stream += frame;
        if (i % 24 == 0) // touch frames at 25 Hz, for another reader
            stream += SimWire::deviceFrame(quint16(20001 + (i / 24) % 5), QByteArray(104, char(i)));
        if (i % (30 * kFramesPerSecond) == 0) {
            for (quint32 k = 0; k < 5; ++k)
                stream += SimWire::deviceFrame(10031, SimWire::le16(1) + SimWire::le16(0) + SimWire::le32(k)
                                                          + SimWire::le64(k) + SimWire::le64(k + 1) + SimWire::le64(k + 2));
            stream += SimWire::deviceFrame(10034, QByteArray(48, '\x01'));
        }
        if (rng() % 2000 == 0)
            stream += QByteArray(int(rng() % 40), char(0xAA)); // line noise
    }
    return stream;
}

void magHandParserRecordedStream(benchmark::State &state)
{
    static const QByteArray stream = recordedStream();
    const int chunk = int(state.range(0));
    quint64 frames = 0;
    for (auto _ : state) {
        MagHandStreamParser parser;
        for (int pos = 0; pos < stream.size(); pos += chunk) {
            const MagHandFeedResult result = parser.feed(stream.mid(pos, chunk));
            frames += quint64(result.frames.size());
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.counters["frames_per_second"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["stream_mb"] = double(stream.size()) / 1e6;
}
BENCHMARK(magHandParserRecordedStream)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

// The console's table, then each run's throughput beside the floor.
class LineRateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            const double times = rate->second.value / kLineBytesPerSecond;
            std::printf("%s: %.1f MB/s = %.0f x the line rate at 921600 baud (floor %.0f x): %s\n",
                        run.benchmark_name().c_str(), rate->second.value / 1e6, times, kFloorTimesLineRate,
                        times >= kFloorTimesLineRate ? "above the floor" : "BELOW THE FLOOR");
        }
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    LineRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
