// Throughput of the CRC-32 and of the AA 55 frame reader, in bytes per second.
//   bench_frames [--benchmark_filter=...]
// The CRC of a whole block (zlib underneath) beside the table step that
// readers folding one byte at a time use, on the same 64 MiB.

#include "link/Aa55FrameReader.h"
#include "link/Crc32.h"
#include "link/Frames.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QtEndian>

#include <random>

namespace {

QByteArray randomBytes(int size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray data(size, '\0');
    for (char &c : data)
        c = char(rng() & 0xFF);
    return data;
}

QByteArray word(quint32 value)
{
    QByteArray b(4, '\0');
    qToLittleEndian(value, b.data());
    return b;
}

// A long receive stream as a worker sees it: stream frames, acknowledgements,
// CRC answers and version replies, with bursts of line noise between them.
QByteArray mixedStream(int targetSize)
{
    std::mt19937 rng(2024);
    QByteArray stream;
    quint32 counter = 0;
    while (stream.size() < targetSize) {
        switch (rng() % 5) {
        case 0:
            stream += buildAa55Frame(ReplyCommand::Ack, word(kAckSuccess) + word(counter));
            break;
        case 1:
            stream += buildAa55Frame(ReplyCommand::ProgramAck, word(0) + word(counter * 1024));
            break;
        case 2:
            stream += buildAa55Frame(ReplyCommand::Version, randomBytes(252, counter));
            break;
        case 3:
            stream += randomBytes(int(rng() % 64), counter); // noise, with stray AA and 55 bytes
            break;
        default:
            stream += buildAa55Frame(0x0A01, word(counter) + randomBytes(60, counter));
            break;
        }
        ++counter;
    }
    return stream;
}

void crc32Block(benchmark::State &state)
{
    const QByteArray data = randomBytes(int(state.range(0)), 1);
    for (auto _ : state) {
        quint32 crc = crc32Update(1, data);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(crc32Block)->Arg(34)->Arg(1041)->Arg(64 * 1024)->Arg(0x3C000)->Arg(64 * 1024 * 1024);

void crc32ByteByByte(benchmark::State &state)
{
    const QByteArray data = randomBytes(int(state.range(0)), 2);
    for (auto _ : state) {
        quint32 crc = 1;
        for (char c : data)
            crc = crc32UpdateByte(crc, quint8(c));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(crc32ByteByByte)->Arg(64 * 1024)->Arg(64 * 1024 * 1024);

// The reader as a worker feeds it: the stream in port-sized pieces.
void aa55FrameReaderMixedStream(benchmark::State &state)
{
    const QByteArray stream = mixedStream(4 * 1024 * 1024);
    const int piece = int(state.range(0));
    qint64 frames = 0;
    for (auto _ : state) {
        Aa55FrameReader reader(kReplyFrameLimits);
        Aa55Frame frame;
        for (int at = 0; at < stream.size(); at += piece) {
            reader.append(stream.constData() + at, int(qMin<qsizetype>(piece, stream.size() - at)));
            while (reader.next(&frame))
                ++frames;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(aa55FrameReaderMixedStream)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
