// The window while the magnetic-tracking glove streams at its real rate with
// recording on: the CPU time of the program's process as a share of one core
// (target under 5 %) and the window's frame rate.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_window_stream
//   (VMX_BENCH_SECONDS=<n> measures n seconds instead of 60)
//
// Under Xvfb there is no graphics card: Mesa's llvmpipe rasterises every
// redrawn frame of the whole window on the processor, in threads of this
// process ("llvmpipe-", listed apart). With QT_QUICK_BACKEND=software Qt
// Quick draws only what changed, which is closer to what a card leaves to
// the processor.
//
// The glove is the simulator in a process of its own (its work is not
// counted): MAG_HAND at 120 frames a second. The window is the program's own
// (the window road, the main QML, the services and their threads), in this
// process; the page is opened through the engineering page set, connected and
// set to record with its buttons and the save-file dialog. After a few
// seconds to settle, the CPU time of every thread of this process (the
// window, its render thread, the stream worker) is taken over the measured
// time, 60 s unless given. Not part of the test run.

#include "stream/MagGloveDebugChannel.h"
#include "stream/MagGloveDebugService.h"
#include "tests/qml/PageTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kSettleMs = 5000;
constexpr double kTargetCpuPercent = 5.0;

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of each thread of this process, by thread name (threads of one
// name summed: the renderer's workers share theirs).
QMap<QString, double> cpuByThread()
{
    QMap<QString, double> byName;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1)).remove(QRegularExpression(QStringLiteral("[0-9:]+$")));
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        // Fields 14 and 15 of the line (user and system time) are 11 and 12 after the name.
        byName[name.isEmpty() ? QStringLiteral("?") : name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return byName;
}

int measuredSeconds()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("VMX_BENCH_SECONDS");
    return fromEnvironment > 0 ? fromEnvironment : 60;
}

} // namespace

class BenchWindowStream : public QObject
{
    Q_OBJECT
private slots:
    void streamingWithRecording();
};

void BenchWindowStream::streamingWithRecording()
{
    const int seconds = measuredSeconds();
    QTemporaryDir portDir;
    QTemporaryDir profile; // the settings file and recordings stay out of the user's profile
    QVERIFY(portDir.isValid() && profile.isValid());
    qputenv("XDG_DATA_HOME", profile.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", profile.filePath(QStringLiteral("config")).toUtf8());
    QProcess glove;
    glove.setProgram(QStringLiteral(VMX_BINARY_DIR "/bin/velmarix-glove-sim"));
    glove.setArguments({QStringLiteral("--port-dir"), portDir.path(), QStringLiteral("--name"), QStringLiteral("COM4"),
                        QStringLiteral("--mag-hand")});
    glove.start();
    QVERIFY2(glove.waitForStarted(kWaitMs), qPrintable(glove.errorString()));
    auto stopGlove = qScopeGuard([&] {
        glove.write("quit\n");
        if (!glove.waitForFinished(3000))
            glove.kill();
    });
    QTRY_VERIFY_WITH_TIMEOUT((glove.waitForReadyRead(100), glove.peek(4096).contains("ready")), kWaitMs);

    PageTest t;
    QVERIFY(t.isValid());
    t.usePortDir(portDir.path());
    QVERIFY(t.start());
    auto *service = t.published<MagGloveDebugService>(QStringLiteral("MagGloveDebug"));
    QVERIFY(service);
    MagGloveDebugChannel *channel = service->channel();
    t.openHiddenSet(QStringLiteral("415"), QStringLiteral("magGloveDebugPage"));
    QVERIFY(t.page());

    QTRY_COMPARE_WITH_TIMEOUT(t.item(QStringLiteral("magPortBox"))->property("currentText").toString(),
                              QStringLiteral("COM4"), kWaitMs);
    t.click(QStringLiteral("magConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(channel->connected() && channel->syncValid(), kWaitMs);
    const QString csv = t.filePath(QStringLiteral("bench.csv"));
    const auto dialog = answerNextFileDialog(csv);
    t.click(QStringLiteral("magChoosePathButton"));
    QTRY_COMPARE_WITH_TIMEOUT(channel->saveFilePath(), csv, kWaitMs);
    t.click(QStringLiteral("magSaveButton"));
    QTRY_VERIFY_WITH_TIMEOUT(channel->saving(), kWaitMs);
    QTest::qWait(kSettleMs);

    int swapped = 0;
    const auto counting = connect(t.window(), &QQuickWindow::frameSwapped, this, [&] { ++swapped; });
    const quint64 framesBefore = channel->successCount();
    const QMap<QString, double> threadsBefore = cpuByThread();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // The program's own event loop, as in the window (QTest::qWait would wake
    // the thread every 10 ms and count its own polling).
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const QMap<QString, double> threadsAfter = cpuByThread();
    disconnect(counting);
    const quint64 frames = channel->successCount() - framesBefore;

    t.click(QStringLiteral("magSaveButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!channel->saving(), kWaitMs);
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 rows = file.readAll().count('\n') - 1;

    const double cpuPercent = 100.0 * cpu / elapsed;
    std::printf("measured %.1f s while streaming and recording\n", elapsed);
    std::printf("window process CPU: %.2f s = %.2f %% of one core (target under %.0f %%): %s\n", cpu, cpuPercent,
                kTargetCpuPercent, cpuPercent < kTargetCpuPercent ? "within the target" : "ABOVE THE TARGET");
    for (auto it = threadsAfter.cbegin(); it != threadsAfter.cend(); ++it) {
        const double used = it.value() - threadsBefore.value(it.key());
        if (used >= 0.005 * elapsed)
            std::printf("  thread %-24s %6.2f %% of one core\n", qPrintable(it.key()), 100.0 * used / elapsed);
    }
    std::printf("window frame rate: %.1f frames per second (%d frames drawn)\n", swapped / elapsed, swapped);
    std::printf("stream: %.1f MAG_HAND frames per second parsed, %lld rows recorded, CRC errors %llu, lost %llu\n",
                double(frames) / elapsed, static_cast<long long>(rows), channel->crcFailCount(),
                channel->packetLossCount());
    std::fflush(stdout);
    t.end();
}

QTEST_MAIN(BenchWindowStream)
#include "bench_window_stream.moc"
