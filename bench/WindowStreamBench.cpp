/*
 * Runs the glove simulator as a child process and measures the window while it streams. measure()
 * snapshots whole-process CPU from getrusage and per-thread CPU from /proc/self/task, counts
 * frameSwapped, and spins its own event loop for the given seconds before taking differences.
 * print() turns the results into shares of one core and a frame rate. startGlove waits for the
 * simulator's ready line; stopGlove asks it to quit and kills it if it lingers.
 */
#include "bench/WindowStreamBench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace WindowStreamBench {

namespace {

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of each thread of this process so far, by the thread's name
// without its number (the rasteriser's workers share theirs); the window's
// own thread by that title.
QMap<QString, double> cpuByThread()
{
    QMap<QString, double> byKind;
    // The stat times are in clock ticks; dividing by this rate gives seconds.
    const double tick = double(::sysconf(_SC_CLK_TCK));
    // On Linux the main thread's task id equals the process id.
    const QString mainTid = QString::number(::getpid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('(');
        // The name may hold spaces or parentheses, so it ends at the last ')'.
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // Dropping trailing digits and colons merges numbered workers: "llvmpipe-3" becomes
        // "llvmpipe-".
        QString kind = QString::fromUtf8(line.mid(open + 1, close - open - 1))
                           .remove(QRegularExpression(QStringLiteral("[0-9:]+$")));
        if (tid == mainTid)
            kind = QStringLiteral("window thread");
        else if (kind.isEmpty())
            kind = QStringLiteral("?");
        // Fields 14 and 15 of the line (user and system time) are 11 and 12 after the name.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        // At 100 ticks a second, 250 user ticks plus 50 system ticks add 3 seconds.
        byKind[kind] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return byKind;
}

} // namespace

int measuredSeconds()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("VMX_BENCH_SECONDS");
    // Zero, negative or unparsable values fall back to 60.
    return fromEnvironment > 0 ? fromEnvironment : 60;
}

bool startGlove(QProcess &glove, const QString &portDir, const QString &name, const QStringList &arguments,
                int waitMs)
{
    glove.setProgram(QStringLiteral(VMX_BINARY_DIR "/bin/velmarix-glove-sim"));
    glove.setArguments(QStringList{QStringLiteral("--port-dir"), portDir, QStringLiteral("--name"), name} + arguments);
    glove.start();
    if (!glove.waitForStarted(waitMs))
        return false;
    QElapsedTimer waited;
    waited.start();
    // peek leaves the output unread, so the first 4096 bytes are searched again each round. The
    // loop gives up on timeout or when the process stops.
    while (!glove.peek(4096).contains("ready")) {
        if (waited.hasExpired(waitMs) || glove.state() != QProcess::Running)
            return false;
        glove.waitForReadyRead(100);
    }
    return true;
}

void stopGlove(QProcess &glove)
{
    if (glove.state() == QProcess::NotRunning)
        return;
    // Writes quit to the simulator's standard input, then allows 3 s before killing it and 3 s
    // more to reap it.
    glove.write("quit\n");
    if (!glove.waitForFinished(3000)) {
        glove.kill();
        glove.waitForFinished(3000);
    }
}

Measurement measure(QQuickWindow *window, int seconds)
{
    Measurement m;
    // The lambda holds m by reference, so the connection is cut before m is returned.
    const auto counting = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&m] { ++m.framesSwapped; });
    const QMap<QString, double> threadsBefore = cpuByThread();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    m.cpuSeconds = processCpuSeconds() - cpuBefore;
    m.elapsedSeconds = double(wall.elapsed()) / 1000.0;
    const QMap<QString, double> threadsAfter = cpuByThread();
    QObject::disconnect(counting);
    // A thread absent from the first snapshot counts its whole time; one that ended before the
    // second snapshot is left out.
    for (auto it = threadsAfter.cbegin(); it != threadsAfter.cend(); ++it)
        m.threadCpuSeconds[it.key()] = it.value() - threadsBefore.value(it.key());
    return m;
}

void print(const Measurement &m, const QString &prefix, bool withTarget)
{
    const QByteArray p = prefix.toUtf8();
    const double percent = m.cpuPercent();
    std::printf("%smeasured %.1f s, Qt Quick backend: %s\n", p.constData(), m.elapsedSeconds,
                qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ? "default (OpenGL)"
                                                                 : qgetenv("QT_QUICK_BACKEND").constData());
    if (withTarget)
        std::printf("%swindow process CPU: %.2f s = %.2f %% of one core (target under %.0f %%): %s\n", p.constData(),
                    m.cpuSeconds, percent, kTargetCpuPercent,
                    percent < kTargetCpuPercent ? "within the target" : "ABOVE THE TARGET");
    else
        std::printf("%swindow process CPU: %.2f s = %.2f %% of one core\n", p.constData(), m.cpuSeconds, percent);
    for (auto it = m.threadCpuSeconds.cbegin(); it != m.threadCpuSeconds.cend(); ++it) {
        // The cutoff is half a percent of one core: over 60 s, threads under 0.3 s are not
        // printed.
        if (it.value() >= 0.005 * m.elapsedSeconds)
            std::printf("%s  thread %-24s %6.2f %% of one core\n", p.constData(), qPrintable(it.key()),
                        100.0 * it.value() / m.elapsedSeconds);
    }
    // With no measured time this prints 0 frames per second instead of dividing by zero.
    std::printf("%swindow frame rate: %.1f frames per second (%d frames drawn)\n", p.constData(),
                m.elapsedSeconds > 0 ? m.framesSwapped / m.elapsedSeconds : 0.0, m.framesSwapped);
    std::fflush(stdout);
}

} // namespace WindowStreamBench
