/*
 * Runs two blocking serial self-tests and turns what they observe into a process exit code. The
 * time-sync test drives a MagGloveSerialWorker on the calling thread and copies each statistics
 * map it publishes. It waits out the duration, then briefly waits for fresh statistics, and judges
 * the last map with judgeMagTimeSync. The touch smoke test keeps its state in a TouchSmokeState on
 * the runner's stack: readyRead feeds the port's bytes to the parser, and accepted frames fill a
 * per-cell value table. The first decisive evaluation or the time-out calls finish, which exits
 * the loop with the code runTouchSensorSmokeTest returns.
 */
#include "cli/StreamSelfTestJobs.h"

#include "cli/CliSupport.h"
#include "foundation/NumberText.h"
#include "link/SerialPortHolder.h"
#include "stream/MagGloveSerialWorker.h"
#include "stream/TouchStreamParser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <array>

namespace {

constexpr int kMinDurationMs = 1000;
constexpr int kReportEveryMs = 10000;
constexpr quint64 kMaxIntervalMs = 12;
constexpr int kFreshStatsWaitMs = 1500; // the worker publishes at least once a second while open

constexpr int kTouchMinTimeoutMs = 1000;
constexpr qint64 kTouchReadBuffer = 65536;
constexpr double kTouchFpsLow = 18.0;
constexpr double kTouchFpsHigh = 30.0;

// A missing key gives an invalid QVariant, which converts to 0, so an absent counter reads as zero
// here and in statU32.
quint64 statU64(const QVariantMap &stats, const char *key)
{
    return stats.value(QLatin1String(key)).toULongLong();
}

quint32 statU32(const QVariantMap &stats, const char *key)
{
    return stats.value(QLatin1String(key)).toUInt();
}

} // namespace

MagTimeSyncSummary judgeMagTimeSync(const QVariantMap &stats, bool connected, int durationMs)
{
    MagTimeSyncSummary s;
    s.connected = connected;
    s.frames = statU64(stats, "successCount");
    s.loss = statU64(stats, "packetLossCount");
    s.crcFail = statU64(stats, "crcFailCount");
    s.fieldError = statU64(stats, "fieldErrorCount");
    // "-" (no interval measured yet) and anything else that is not a number count as 0.
    s.maxIntervalMs = stats.value(QStringLiteral("maxIntervalMsText")).toString().toULongLong(nullptr, 10);
    s.syncOk = statU32(stats, "syncSuccessCount");
    s.syncFail = statU32(stats, "syncFailureCount");
    s.syncValid = stats.value(QStringLiteral("syncValid")).toBool();
    s.status = stats.value(QStringLiteral("syncStatusText")).toString();

    // Short runs are judged as if they lasted 1000 ms. The frame floor is 119 frames per second of
    // run in integer arithmetic: d = 10000 gives 1190. The sync floor is one success per 30 s, but
    // at least one: d = 60000 gives 2, and d = 10000 gives 0, raised to 1.
    const quint64 d = quint64(std::max(durationMs, kMinDurationMs));
    s.minFrames = d * 119 / 1000;
    s.minSyncOk = std::max<quint32>(quint32(d / 30000), 1);
    // Every condition must hold. Any loss, CRC error, field error or sync failure fails the run,
    // and so does an interval above kMaxIntervalMs. An interval of 0 (none measured) passes that
    // check.
    s.pass = s.connected && s.syncValid && s.loss == 0 && s.crcFail == 0 && s.fieldError == 0
        && s.maxIntervalMs <= kMaxIntervalMs && s.syncFail == 0 && s.frames >= s.minFrames
        && s.syncOk >= s.minSyncOk;
    return s;
}

QString magTimeSyncSummaryLine(const MagTimeSyncSummary &s)
{
    return QStringLiteral("[MAG_SYNC] summary pass=%1 connected=%2 frames=%3 min_frames=%4 loss=%5 crc_fail=%6 "
                          "field_error=%7 max_interval_ms=%8 sync_ok=%9 min_sync_ok=%10 sync_fail=%11 status=%12")
        .arg(QString::number(s.pass ? 1 : 0), QString::number(s.connected ? 1 : 0), QString::number(s.frames),
             QString::number(s.minFrames), QString::number(s.loss), QString::number(s.crcFail),
             QString::number(s.fieldError), QString::number(s.maxIntervalMs), QString::number(s.syncOk),
             QString::number(s.minSyncOk), QString::number(s.syncFail), s.status);
}

int runMagGloveTimeSyncTest(const QString &portName, const QString &baudRateText, int durationMs, QFile *logFile)
{
    const int baudRate = readBaudRate(baudRateText);
    auto line = [logFile](const QString &text) { writeCliLogLine(text, logFile); };

    // The worker has no thread of its own here: its port, timers and time
    // synchronisation run on this thread while the loop below waits.
    MagGloveSerialWorker worker;
    QEventLoop loop;
    QTimer durationTimer;
    makeJobDeadline(durationTimer);
    QTimer reportTimer;
    reportTimer.setInterval(kReportEveryMs);
    bool connected = false;
    QVariantMap stats;

    // The duration timer ends the first loop. The report timer only logs the latest stored
    // statistics every kReportEveryMs and leaves the loop running.
    QObject::connect(&durationTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&reportTimer, &QTimer::timeout, &loop, [&] {
        line(QStringLiteral("[MAG_SYNC] frames=%1 loss=%2 sync_ok=%3 sync_fail=%4 status=%5")
                 .arg(QString::number(statU64(stats, "successCount")),
                      QString::number(statU64(stats, "packetLossCount")),
                      QString::number(statU32(stats, "syncSuccessCount")),
                      QString::number(statU32(stats, "syncFailureCount")),
                      stats.value(QStringLiteral("syncStatusText")).toString()));
    });
    // These slots only store what the worker emits, for the checks made after openPort and after
    // each loop.
    QObject::connect(&worker, &MagGloveSerialWorker::connectedChanged, &loop, [&](bool c) { connected = c; });
    QObject::connect(&worker, &MagGloveSerialWorker::statsUpdated, &loop, [&](const QVariantMap &m) { stats = m; });
    QObject::connect(&worker, &MagGloveSerialWorker::logLineAdded, &loop,
                     [&](const QString &text) { line(QStringLiteral("[MAG_SYNC] ") + text); });

    line(QStringLiteral("[MAG_SYNC] start port=%1 baud=%2 duration_ms=%3")
             .arg(portName, QString::number(baudRate), QString::number(durationMs)));

    worker.openPort(portName, baudRate); // tells connectedChanged before it returns
    // A failed open returns kTimeSyncFailed without starting either timer. closePort is still
    // called on this path.
    if (!connected) {
        line(QStringLiteral("[MAG_SYNC] open failed"));
        worker.closePort();
        return StreamSelfTestExit::kTimeSyncFailed;
    }

    // The same clamped duration runs the loop and is passed to the verdict, so the frame floor
    // matches the time actually waited.
    const int d = std::max(durationMs, kMinDurationMs);
    reportTimer.start();
    durationTimer.start(d);
    loop.exec();
    reportTimer.stop();

    // The worker publishes its statistics with its 200 ms flushes and once a
    // second; the verdict counts the frames of the whole duration, so it
    // waits for the first statistics published after the end (bounded).
    QTimer freshWait;
    freshWait.setSingleShot(true);
    QObject::connect(&freshWait, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Queued, so the quit is posted and runs from the loop's own event processing; the storing
    // slot connected earlier has already copied the map by then. If nothing arrives within
    // kFreshStatsWaitMs, freshWait ends the loop and the verdict uses the last map stored.
    const auto fresh = QObject::connect(&worker, &MagGloveSerialWorker::statsUpdated, &loop, &QEventLoop::quit,
                                        Qt::QueuedConnection);
    freshWait.start(kFreshStatsWaitMs);
    loop.exec();
    // Removed so that statistics published later, such as during closePort, post no further quit
    // to the loop.
    QObject::disconnect(fresh);

    const MagTimeSyncSummary summary = judgeMagTimeSync(stats, connected, d);
    line(magTimeSyncSummaryLine(summary));
    worker.closePort();
    return summary.pass ? CliExit::kSuccess : StreamSelfTestExit::kTimeSyncFailed;
}

// Example: 500 successes between stamps 1000 and 6000 ms give 100 frames per second before the
// division by kTouchSensorCount.
double touchSmokeFps(quint64 successCount, qint64 firstMs, qint64 latestMs)
{
    if (firstMs < 0 || latestMs <= firstMs)
        return 0.0;
    const double seconds = std::max(double(latestMs - firstMs) / 1000.0, 0.001);
    return double(successCount) / seconds / double(kTouchSensorCount);
}

namespace {

// The smoke test's state, alive on the runner's stack until its loop ends.
struct TouchSmokeState
{
    QFile *logFile = nullptr;
    QString portName;
    int baudRate = 0;
    int minFrames = 1;
    int timeoutMs = kTouchMinTimeoutMs;

    // The holder is built from port's address, so port must be declared before it. Members are
    // destroyed in reverse order, so the holder goes before the port.
    QSerialPort port;
    SerialPortHolder holder{&port};
    TouchStreamParser parser;
    // Each cell starts at -1, set in the constructor. evaluate waits until no cell is negative,
    // that is, until every cell has been written by a frame with a non-negative value.
    std::array<int, kTouchSensorCount * kTouchCellCount> values;
    std::array<bool, kTouchSensorCount> seen{};
    QElapsedTimer clock;
    // -1 means no accepted frame yet; touchSmokeFps returns 0 for it.
    qint64 firstMs = -1;
    qint64 latestMs = -1;
    double fps = 0.0;
    QTimer timeout;
    QEventLoop loop;
    bool finished = false;

    TouchSmokeState() { values.fill(-1); }

    void line(const QString &text) { writeCliLogLine(QStringLiteral("[TOUCH_SENSOR] ") + text, logFile); }

    void finish(int code, const QString &reason)
    {
        // The flag makes the first verdict final. A later time-out or read does nothing, so the
        // loop is exited once, with the first code.
        if (finished)
            return;
        finished = true;
        timeout.stop();
        const TouchStreamStats stats = parser.stats();
        line(QStringLiteral("%1 success=%2 crcFail=%3 fieldErr=%4 rxBytes=%5 values=%6 fps=%7")
                 .arg(reason, QString::number(stats.successCount), QString::number(stats.crcFailCount),
                      QString::number(stats.fieldErrorCount), QString::number(stats.rxBytes),
                      QString::number(values.size()), QString::number(fps, 'f', 1)));
        // The holder closes the port before the loop is told to exit with code, which the runner
        // then returns from exec.
        holder.close();
        loop.exit(code);
    }

    void open()
    {
        line(QStringLiteral("open %1 @ %2").arg(portName, QString::number(baudRate)));
        SerialPortOpenOptions options;
        options.attempts = 1;
        options.readBufferSize = kTouchReadBuffer;
        if (!holder.open(portName, baudRate, options)) {
            line(QStringLiteral("打开失败：%1").arg(holder.errorString()));
            finish(StreamSelfTestExit::kOpenFailed, QStringLiteral("open failed"));
            return;
        }
        line(QStringLiteral("已连接 %1 @ %2").arg(portName, QString::number(baudRate)));
        // The time-out starts only after a successful open, so the open itself does not count
        // against timeoutMs.
        timeout.start(timeoutMs);
    }

    void read()
    {
        if (finished)
            return;
        const TouchFeedResult result = parser.feed(port.readAll());
        bool any = false;
        for (const TouchFrame &frame : result.frames) {
            // Frames with an out-of-range sensor index are dropped: they neither stamp the clock
            // nor mark a sensor as seen.
            if (frame.sensorIndex < 0 || frame.sensorIndex >= kTouchSensorCount)
                continue;
            any = true;
            // Stamps are the clock time of the read that delivered the frame, so frames cut from
            // one read share one stamp.
            latestMs = clock.elapsed();
            if (firstMs < 0)
                firstMs = latestMs;
            // Example: sensor index 2 writes from cell 2 * kTouchCellCount onward. Values beyond
            // the frame's own length or the table's end are not written.
            const size_t base = size_t(frame.sensorIndex) * kTouchCellCount;
            for (size_t k = 0; k < frame.values.size() && base + k < values.size(); ++k)
                values[base + k] = frame.values[k];
            seen[size_t(frame.sensorIndex)] = true;
        }
        // Only a read that delivered at least one accepted frame is evaluated.
        if (any)
            evaluate(result.stats);
    }

    void evaluate(const TouchStreamStats &stats)
    {
        // A parse error fails at once, before the other checks. The checks after it only wait: too
        // few successes, an unseen sensor or an unfilled cell return without a verdict, leaving
        // the time-out to end the test.
        if (stats.crcFailCount > 0 || stats.fieldErrorCount > 0) {
            finish(StreamSelfTestExit::kParseError, QStringLiteral("parse error"));
            return;
        }
        if (stats.successCount < quint64(minFrames))
            return;
        if (std::find(seen.cbegin(), seen.cend(), false) != seen.cend())
            return;
        if (std::find_if(values.cbegin(), values.cend(), [](int v) { return v < 0; }) != values.cend())
            return;
        // The rate is judged once, at the first read where every wait condition is met. For
        // example, 24 frames/s per sensor passes and 35 fails with kFpsOutOfRange; there is no
        // later retry.
        fps = touchSmokeFps(stats.successCount, firstMs, latestMs);
        if (fps >= kTouchFpsLow && fps <= kTouchFpsHigh)
            finish(CliExit::kSuccess, QStringLiteral("smoke pass"));
        else
            finish(StreamSelfTestExit::kFpsOutOfRange, QStringLiteral("fps out of range"));
    }
};

} // namespace

int runTouchSensorSmokeTest(const QString &portName, const QString &baudRateText, int minFrames, int timeoutMs,
                            QFile *logFile)
{
    writeCliLogLine(QStringLiteral("[TOUCH_SENSOR] smoke enter"), logFile);
    TouchSmokeState state;
    state.logFile = logFile;
    state.portName = portName;
    state.baudRate = readBaudRate(baudRateText);
    // Values below the floors are raised: a minFrames of 0 becomes 1, and a timeoutMs of 200
    // becomes 1000.
    state.minFrames = std::max(minFrames, 1);
    state.timeoutMs = std::max(timeoutMs, kTouchMinTimeoutMs);
    // Started before the loop, so stamps count from the runner's start; only their difference
    // enters the rate.
    state.clock.start();
    makeJobDeadline(state.timeout);

    QObject::connect(&state.port, &QSerialPort::readyRead, &state.loop, [&state] { state.read(); });
    // A port whose device has gone says so once (the holder keeps it quiet);
    // the test then runs into its time-out.
    QObject::connect(&state.port, &QSerialPort::errorOccurred, &state.loop, [&state](QSerialPort::SerialPortError error) {
        // Only errors on an open port, and only those the holder hands out for reporting, are
        // logged. No port error ends the test.
        if (state.port.isOpen() && state.holder.takeErrorToReport(error))
            state.line(QStringLiteral("串口错误：%1").arg(state.holder.errorText(error)));
    });
    QObject::connect(&state.holder, &SerialPortHolder::gone, &state.loop,
                     [&state](const QString &text) { state.line(QStringLiteral("串口错误：%1").arg(text)); });
    QObject::connect(&state.timeout, &QTimer::timeout, &state.loop,
                     [&state] { state.finish(StreamSelfTestExit::kNotEnoughData, QStringLiteral("timeout")); });
    // open is deferred until loop.exec is running, so that a failed open's loop.exit reaches a
    // running loop and the runner returns kOpenFailed.
    QTimer::singleShot(0, &state.loop, [&state] { state.open(); });
    return state.loop.exec();
}
