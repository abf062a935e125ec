#pragma once
// What the window benchmarks share: the simulated glove as a process of its
// own, and the window's cost over a measured time while it streams (the CPU
// time of this process as a share of one core, by kind of thread, and the
// window's frame rate), printed beside the target.
//
// Under Xvfb there is no graphics card: Mesa's llvmpipe rasterises every
// redrawn frame on the processor, in threads of this process ("llvmpipe-",
// listed apart). With QT_QUICK_BACKEND=software Qt Quick draws only what
// changed, which is closer to what a card leaves to the processor.

#include <QMap>
#include <QString>
#include <QStringList>

class QProcess;
class QQuickWindow;

namespace WindowStreamBench {

constexpr double kTargetCpuPercent = 5.0;

// VMX_BENCH_SECONDS, else 60.
int measuredSeconds();

// Starts the glove simulator (bin/velmarix-glove-sim of this build) with one
// glove named `name` in portDir and the given stream arguments; true once it
// said it is ready.
bool startGlove(QProcess &glove, const QString &portDir, const QString &name, const QStringList &arguments,
                int waitMs);
// Asks it to quit, and ends it where it does not.
void stopGlove(QProcess &glove);

struct Measurement
{
    double elapsedSeconds = 0;
    double cpuSeconds = 0;                  // the whole process
    QMap<QString, double> threadCpuSeconds; // by kind of thread
    int framesSwapped = 0;

    double cpuPercent() const { return elapsedSeconds > 0 ? 100.0 * cpuSeconds / elapsedSeconds : 0; }
};

// Runs the program's own event loop for `seconds` (not QTest::qWait, whose
// polling would be counted) and takes what the process used meanwhile.
Measurement measure(QQuickWindow *window, int seconds);

// The CPU share (beside the stream windows' target, unless a benchmark with
// targets of its own says withTarget = false), each kind of thread that used
// at least half a percent, and the frame rate; every line starts with `prefix`.
void print(const Measurement &m, const QString &prefix, bool withTarget = true);

} // namespace WindowStreamBench
