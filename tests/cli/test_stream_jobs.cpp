// The streaming self-tests through the built program against the simulated
// glove in this process (the program finds it through the port folder): the
// time-synchronisation stability test and the touch-sensor smoke test, their
// lines, exit codes and log files, also for a baud rate that is none; and
// the verdict rules on their own.

#include "cli/StreamSelfTestJobs.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimTouchGlove.h"
#include "tests/cli/GloveJobBench.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <future>
#include <memory>

#include <unistd.h>

namespace {
const QString kPort = QStringLiteral("COM184");
constexpr int kJobMs = 60000;

// Processor time a running process has used so far, in milliseconds; -1
// when it cannot be read.
qint64 processCpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // After the command name (in parentheses): state, ..., utime (12th), stime (13th).
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

QVariantMap perfectStats(quint64 frames, quint32 syncOk)
{
    return {{QStringLiteral("successCount"), qulonglong(frames)},
            {QStringLiteral("packetLossCount"), 0ull},
            {QStringLiteral("crcFailCount"), 0ull},
            {QStringLiteral("fieldErrorCount"), 0ull},
            {QStringLiteral("maxIntervalMsText"), QStringLiteral("9")},
            {QStringLiteral("syncSuccessCount"), syncOk},
            {QStringLiteral("syncFailureCount"), 0u},
            {QStringLiteral("syncValid"), true},
            {QStringLiteral("syncStatusText"), QStringLiteral("已授时 RTT=1ms")}};
}
} // namespace

class TestStreamJobs : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void timeSyncVerdict_data();
    void timeSyncVerdict();
    void touchFps();

    void timeSyncPasses();
    void timeSyncFailures_data();
    void timeSyncFailures();
    void timeSyncPortThatDoesNotOpen();
    void selfTestLogThatCannotBeOpened_data();
    void selfTestLogThatCannotBeOpened();
    void baudRatesAsTheJobsReadThem_data();
    void baudRatesAsTheJobsReadThem();

    void touchSmokePasses();
    void touchSmokeFailures_data();
    void touchSmokeFailures();

    void gloveHangsUpDuringTheJob_data();
    void gloveHangsUpDuringTheJob();

private:
    // The glove streams what the job reads: touch frames, or MAG_HAND frames.
    void streamFor(bool touch)
    {
        m_glove->call([touch](GloveSimulator &sim) {
            if (touch)
                useTouchStream(sim);
            else
                useMagHandStream(sim);
        });
    }

    TestSupport::ProcessResult run(const QStringList &arguments);
    static QStringList lines(const TestSupport::ProcessResult &result);
    // The exit code, and the log file holding what standard output showed.
    static bool expectJob(const TestSupport::ProcessResult &result, int code, const QString &logPath);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
};

void TestStreamJobs::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_ports = std::make_unique<GlovePorts>(m_dir->filePath(QStringLiteral("ports")));
    QString error;
    QVERIFY2((m_glove = m_ports->openGlove(kPort, &error)), qPrintable(error));
}

void TestStreamJobs::cleanup()
{
    m_glove.reset();
    m_ports.reset();
    m_dir.reset();
}

TestSupport::ProcessResult TestStreamJobs::run(const QStringList &arguments)
{
    return runGloveJob(arguments, m_dir->path(), kJobMs);
}

QStringList TestStreamJobs::lines(const TestSupport::ProcessResult &result)
{
    QString text = QString::fromUtf8(result.standardOutput);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

bool TestStreamJobs::expectJob(const TestSupport::ProcessResult &result, int code, const QString &logPath)
{
    const QString out = QString::fromUtf8(result.standardOutput);
    if (!result.finished || result.exitCode != code) {
        qWarning("finished %d, exit %d, expected %d\n%s\n%s", int(result.finished), result.exitCode, code,
                 qPrintable(out), result.standardError.constData());
        return false;
    }
    if (TestSupport::readTextFile(logPath) != out) {
        qWarning("the log file differs from standard output");
        return false;
    }
    return !out.isEmpty();
}

// ---- the verdicts on their own

void TestStreamJobs::timeSyncVerdict_data()
{
    QTest::addColumn<int>("durationMs");
    QTest::addColumn<QVariantMap>("stats");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<quint64>("minFrames");
    QTest::addColumn<quint32>("minSyncOk");

    auto with = [](QVariantMap m, const char *key, const QVariant &value) {
        m.insert(QLatin1String(key), value);
        return m;
    };
    const QVariantMap hour = perfectStats(428400, 120);
    QTest::newRow("an hour, just enough") << 3600000 << hour << true << true << quint64(428400) << quint32(120);
    QTest::newRow("an hour, one frame short") << 3600000 << with(hour, "successCount", 428399ull) << true << false
                                              << quint64(428400) << quint32(120);
    QTest::newRow("an hour, one sync short") << 3600000 << with(hour, "syncSuccessCount", 119u) << true << false
                                             << quint64(428400) << quint32(120);
    // Shorter than a second runs for one second.
    QTest::newRow("0 ms") << 0 << perfectStats(119, 1) << true << true << quint64(119) << quint32(1);
    QTest::newRow("500 ms") << 500 << perfectStats(119, 1) << true << true << quint64(119) << quint32(1);
    QTest::newRow("500 ms, 118 frames") << 500 << perfectStats(118, 1) << true << false << quint64(119) << quint32(1);
    QTest::newRow("no sync at all") << 1000 << perfectStats(200, 0) << true << false << quint64(119) << quint32(1);

    const QVariantMap ok = perfectStats(1200, 1);
    QTest::newRow("interval 12") << 10000 << with(ok, "maxIntervalMsText", QStringLiteral("12")) << true << true
                                 << quint64(1190) << quint32(1);
    QTest::newRow("interval 13") << 10000 << with(ok, "maxIntervalMsText", QStringLiteral("13")) << true << false
                                 << quint64(1190) << quint32(1);
    QTest::newRow("interval unknown") << 10000 << with(ok, "maxIntervalMsText", QStringLiteral("-")) << true << true
                                      << quint64(1190) << quint32(1);
    QTest::newRow("one lost") << 10000 << with(ok, "packetLossCount", 1ull) << true << false << quint64(1190)
                              << quint32(1);
    QTest::newRow("one CRC failure") << 10000 << with(ok, "crcFailCount", 1ull) << true << false << quint64(1190)
                                     << quint32(1);
    QTest::newRow("one field error") << 10000 << with(ok, "fieldErrorCount", 1ull) << true << false
                                     << quint64(1190) << quint32(1);
    QTest::newRow("one sync failure") << 10000 << with(ok, "syncFailureCount", 1u) << true << false << quint64(1190)
                                      << quint32(1);
    QTest::newRow("sync not valid") << 10000 << with(ok, "syncValid", false) << true << false << quint64(1190)
                                    << quint32(1);
    QTest::newRow("not connected") << 10000 << ok << false << false << quint64(1190) << quint32(1);
    QTest::newRow("no statistics") << 10000 << QVariantMap() << true << false << quint64(1190) << quint32(1);
}

void TestStreamJobs::timeSyncVerdict()
{
    QFETCH(int, durationMs);
    QFETCH(QVariantMap, stats);
    QFETCH(bool, connected);
    QFETCH(bool, pass);
    QFETCH(quint64, minFrames);
    QFETCH(quint32, minSyncOk);
    const MagTimeSyncSummary s = judgeMagTimeSync(stats, connected, durationMs);
    QCOMPARE(s.pass, pass);
    QCOMPARE(s.minFrames, minFrames);
    QCOMPARE(s.minSyncOk, minSyncOk);
}

void TestStreamJobs::touchFps()
{
    QCOMPARE(touchSmokeFps(120, 0, 1000), 24.0);   // 120 frames of five sensors in one second
    QCOMPARE(touchSmokeFps(120, 2000, 2500), 48.0);
    QCOMPARE(touchSmokeFps(120, -1, 1000), 0.0);   // no first frame known
    QCOMPARE(touchSmokeFps(120, 1000, 1000), 0.0); // all in one instant
}

// ---- the time-synchronisation test through the program

void TestStreamJobs::timeSyncPasses()
{
    // The job asks for 119 frames of each second of the run; a glove that
    // sends 125 leaves room for a busy machine's late reads.
    m_glove->call([](GloveSimulator &sim) {
        useMagHandStream(sim);
        magGlove(sim)->settings().rateHz = 125.0;
    });
    const QString log = m_dir->filePath(QStringLiteral("logs/sync.log")); // the folder is made
    // Long enough for one periodic report (every 10 s).
    const auto result = run({"--mag-glove-time-sync-test", "--mag-glove-time-sync-port", kPort,
                             "--mag-glove-time-sync-duration-ms", "12000", "--mag-glove-time-sync-log-file", log});
    QVERIFY(expectJob(result, 0, log));
    const QStringList out = lines(result);
    QCOMPARE(out.first(), QStringLiteral("[MAG_SYNC] start port=COM184 baud=921600 duration_ms=12000"));
    QVERIFY(!out.filter(QStringLiteral("打开 COM184 @ 921600, 8N1")).isEmpty()); // the worker's own lines
    QVERIFY(!out.filter(QRegularExpression(QStringLiteral("^\\[MAG_SYNC\\] \\[\\d\\d:\\d\\d:\\d\\d\\] 时间同步确认成功"))).isEmpty());
    const QStringList reports =
        out.filter(QRegularExpression(QStringLiteral("^\\[MAG_SYNC\\] frames=\\d+ loss=0 sync_ok=\\d+ sync_fail=0 status=已授时")));
    QCOMPARE(reports.size(), 1);
    const QRegularExpression summary(QStringLiteral(
        "^\\[MAG_SYNC\\] summary pass=1 connected=1 frames=(\\d+) min_frames=1428 loss=0 crc_fail=0 field_error=0 "
        "max_interval_ms=(\\d+) sync_ok=(\\d+) min_sync_ok=1 sync_fail=0 status=已授时 RTT=\\d+ms$"));
    const QStringList summaries = out.filter(QStringLiteral("[MAG_SYNC] summary "));
    QCOMPARE(summaries.size(), 1);
    const auto m = summary.match(summaries.first());
    QVERIFY2(m.hasMatch(), qPrintable(summaries.first()));
    // The port is closed after the summary.
    QVERIFY(out.last().endsWith(QStringLiteral("] 关闭 COM184")));
    QVERIFY(m.captured(1).toULongLong() >= 1428);
    QVERIFY(m.captured(2).toUInt() <= 12);
    QVERIFY(m.captured(3).toUInt() >= 1);
}

void TestStreamJobs::timeSyncFailures_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("summary");
    QTest::newRow("no read-back") << int(SimTimeSyncFault::NoReadback)
                                  << QStringLiteral("summary pass=0 connected=1 .* sync_ok=0 min_sync_ok=1 ");
    QTest::newRow("corrupt frames") << -1 << QStringLiteral("summary pass=0 connected=1 .* crc_fail=[1-9]\\d* ");
}

void TestStreamJobs::timeSyncFailures()
{
    QFETCH(int, fault);
    QFETCH(QString, summary);
    m_glove->call([fault](GloveSimulator &sim) {
        useMagHandStream(sim);
        if (fault >= 0)
            magGlove(sim)->settings().timeSyncFault = SimTimeSyncFault(fault);
        else
            magGlove(sim)->settings().corruptFrames = -1; // every frame from now on
    });
    const QString log = m_dir->filePath(QStringLiteral("sync.log"));
    const auto result = run({"--mag-glove-time-sync-test", "--mag-glove-time-sync-port", kPort,
                             "--mag-glove-time-sync-duration-ms", "2500", "--mag-glove-time-sync-log-file", log});
    QVERIFY(expectJob(result, 8, log));
    const QStringList summaries = lines(result).filter(QStringLiteral("[MAG_SYNC] summary "));
    QCOMPARE(summaries.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\[MAG_SYNC\\] ") + summary).match(summaries.first()).hasMatch(),
             qPrintable(summaries.first()));
}

void TestStreamJobs::timeSyncPortThatDoesNotOpen()
{
    const QString log = m_dir->filePath(QStringLiteral("sync.log"));
    const auto result = run({"--mag-glove-time-sync-test", "--mag-glove-time-sync-port", "COM9",
                             "--mag-glove-time-sync-baud", "115200", "--mag-glove-time-sync-log-file", log});
    QVERIFY(expectJob(result, 8, log));
    const QStringList out = lines(result);
    QCOMPARE(out.first(), QStringLiteral("[MAG_SYNC] start port=COM9 baud=115200 duration_ms=3600000"));
    QCOMPARE(out.last(), QStringLiteral("[MAG_SYNC] open failed"));
}

void TestStreamJobs::selfTestLogThatCannotBeOpened_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("talksToTheGlove"); // a run would have sent something
    QTest::newRow("time sync") << QStringList{"--mag-glove-time-sync-test", "--mag-glove-time-sync-port", kPort,
                                              "--mag-glove-time-sync-log-file"} << true;
    QTest::newRow("touch smoke") << QStringList{"--touch-sensor-smoke", "--touch-sensor-port", kPort,
                                                "--touch-sensor-log-file"} << false;
}

void TestStreamJobs::selfTestLogThatCannotBeOpened()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, talksToTheGlove);
    m_glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    // A folder where the log file should be: the test does not run.
    const QString folder = m_dir->filePath(QStringLiteral("taken"));
    QVERIFY(QDir().mkpath(folder));
    const auto result = run(arguments << folder);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 7);
    QVERIFY2(result.standardOutput.isEmpty(), result.standardOutput.constData());
    if (talksToTheGlove)
        QVERIFY(m_glove->record().receivedBytes().isEmpty()); // the test did not run
}

void TestStreamJobs::baudRatesAsTheJobsReadThem_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("throughTheProgram"); // else the job's runner in this process
    QTest::addColumn<int>("baudShown");
    const QString withNul = QStringLiteral("9600") + QChar(0) + QStringLiteral("0");
    const QString noPort = QStringLiteral("COM9");
    for (const char *name : {"touch", "sync"}) {
        const QString job = QString::fromLatin1(name);
        // No baud rate: read as 0, at which no port opens (the glove's port is there).
        QTest::addRow("%s, a stray letter", name) << job << QStringLiteral("9600x") << kPort << true << 0;
        QTest::addRow("%s, negative", name) << job << QStringLiteral("-9600") << kPort << true << 0;
        QTest::addRow("%s, hexadecimal", name) << job << QStringLiteral("0x2580") << kPort << true << 0;
        QTest::addRow("%s, past 32 bits", name) << job << QStringLiteral("4294967296") << kPort << true << 0;
        // A command line cannot carry a NUL: the runner is given it here.
        QTest::addRow("%s, with a NUL", name) << job << withNul << kPort << false << 0;
        // A baud rate with blanks around it or a sign is one (a port that is
        // not there fails the open, after the baud rate was shown).
        QTest::addRow("%s, blanks around", name) << job << QStringLiteral(" 921600 ") << noPort << true << 921600;
        QTest::addRow("%s, with a plus", name) << job << QStringLiteral("+115200") << noPort << false << 115200;
    }
}

void TestStreamJobs::baudRatesAsTheJobsReadThem()
{
    QFETCH(QString, job);
    QFETCH(QString, baud);
    QFETCH(QString, port);
    QFETCH(bool, throughTheProgram);
    QFETCH(int, baudShown);
    const bool touch = job == QLatin1String("touch");
    streamFor(touch);
    const QString log = m_dir->filePath(QStringLiteral("job.log"));
    int code = -1;
    QStringList out;
    if (throughTheProgram) {
        const QString prefix = touch ? QStringLiteral("--touch-sensor-") : QStringLiteral("--mag-glove-time-sync-");
        const auto result = run({touch ? "--touch-sensor-smoke" : "--mag-glove-time-sync-test", prefix + "port", port,
                                 prefix + "baud", baud, prefix + "log-file", log});
        QVERIFY(result.finished);
        code = result.exitCode;
        out = lines(result);
    } else {
        QFile file(log);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        code = touch ? runTouchSensorSmokeTest(port, baud, 120, 6000, &file)
                     : runMagGloveTimeSyncTest(port, baud, 3600000, &file);
        file.close();
        out = TestSupport::readTextFile(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    const QString shown = QString::number(baudShown);
    if (touch) {
        // The job's texts and exit code of a port that does not open.
        QCOMPARE(code, 6);
        QCOMPARE(out.size(), 4);
        QCOMPARE(out[0], QStringLiteral("[TOUCH_SENSOR] smoke enter"));
        QCOMPARE(out[1], QStringLiteral("[TOUCH_SENSOR] open %1 @ %2").arg(port, shown));
        QVERIFY2(out[2].startsWith(QStringLiteral("[TOUCH_SENSOR] 打开失败：")), qPrintable(out[2]));
        QCOMPARE(out[3], QStringLiteral("[TOUCH_SENSOR] open failed success=0 crcFail=0 fieldErr=0 rxBytes=0 "
                                        "values=480 fps=0.0"));
    } else {
        QCOMPARE(code, 8);
        QCOMPARE(out.value(0), QStringLiteral("[MAG_SYNC] start port=%1 baud=%2 duration_ms=3600000").arg(port, shown));
        QCOMPARE(out.last(), QStringLiteral("[MAG_SYNC] open failed"));
    }
    // Nothing reached the glove.
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
}

// ---- the touch-sensor smoke test through the program

void TestStreamJobs::touchSmokePasses()
{
    m_glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    // The program starts well after the glove began to stream, as it does on
    // a busy machine: what the glove sent before the port opened never
    // reaches it, so the frame rate is the glove's, not that of a backlog.
    QThread::msleep(2000);
    const QString log = m_dir->filePath(QStringLiteral("touch.log"));
    const qint64 startedUs = SimClock::nowUs();
    const auto result = run({"--touch-sensor-smoke", "--touch-sensor-port", kPort, "--touch-sensor-log-file", log});
    const qint64 endedUs = SimClock::nowUs();
    // A glove held or busy while the job counted sends fewer frames than its
    // rate (its send buffer loses what it cannot send meanwhile), and the job
    // rightly finds it too slow: only where the frames it counted, as the
    // glove sent them, come too slowly even over their time on the glove
    // and the longest they can take to reach the job.
    if (result.finished && result.exitCode == 5) {
        const QRegularExpression slow(QStringLiteral("^\\[TOUCH_SENSOR\\] fps out of range success=(\\d+) crcFail=0 "
                                                     "fieldErr=0 rxBytes=\\d+ values=480 fps=(\\d+\\.\\d)$"));
        const auto m = slow.match(lines(result).value(3));
        QVERIFY2(m.hasMatch() && m.captured(2).toDouble() < 18.0, qPrintable(lines(result).join(QLatin1Char('\n'))));
        QList<qint64> framesUs; // the touch frames the glove sent while the job had the port
        for (const SentGloveFrame &frame : gloveFramesSent(m_glove->record().sentChunks())) {
            if (frame.timeUs >= startedUs && frame.command >= SimTouchGlove::kFirstId
                && frame.command < SimTouchGlove::kFirstId + 5)
                framesUs << frame.timeUs;
        }
        const qsizetype counted = m.captured(1).toLongLong();
        QVERIFY2(counted >= 2 && framesUs.size() >= counted, qPrintable(QString::number(framesUs.size())));
        // The job counted them from its first read to its last: no longer
        // than the glove took to send them and the time the last took to reach
        // the job, so no slower than that.
        const double seconds = double(framesUs.at(counted - 1) - framesUs.first() + kAnswerReachUs) / 1e6;
        const double gloveFps = double(counted) / seconds / 5.0;
        QVERIFY2(gloveFps < 18.0 && m.captured(2).toDouble() >= gloveFps - 0.05,
                 qPrintable(QStringLiteral("the glove sent the %1 frames the job counted at %2 a sensor a second at "
                                           "the least; the job: %3")
                                .arg(counted)
                                .arg(gloveFps)
                                .arg(lines(result).join(QLatin1Char('\n')))));
        return;
    }
    QVERIFY(expectJob(result, 0, log));
    const QStringList out = lines(result);
    QCOMPARE(out.value(0), QStringLiteral("[TOUCH_SENSOR] smoke enter"));
    QCOMPARE(out.value(1), QStringLiteral("[TOUCH_SENSOR] open COM184 @ 921600"));
    QCOMPARE(out.value(2), QStringLiteral("[TOUCH_SENSOR] 已连接 COM184 @ 921600"));
    // The simulated glove sends 125 frames a second over its five sensors.
    const QRegularExpression pass(QStringLiteral(
        "^\\[TOUCH_SENSOR\\] smoke pass success=(\\d+) crcFail=0 fieldErr=0 rxBytes=(\\d+) values=480 fps=(\\d+\\.\\d)$"));
    const auto m = pass.match(out.value(3));
    QVERIFY2(m.hasMatch(), qPrintable(out.join(QLatin1Char('\n'))));
    QCOMPARE(out.size(), 4);
    QVERIFY(m.captured(1).toULongLong() >= 120);
    QVERIFY(m.captured(2).toULongLong() >= 120 * 112); // at least the frames it counted
    const double fps = m.captured(3).toDouble();
    QVERIFY2(fps >= 18.0 && fps <= 30.0, qPrintable(m.captured(3)));
    // The job counted that many touch frames in a row of those the glove
    // sent while it ran, from its first read to its last: over no longer
    // than the slowest such row took on the glove and the time its last
    // frame took to reach the job, so at no lower a rate.
    QList<qint64> framesUs;
    for (const SentGloveFrame &frame : gloveFramesSent(m_glove->record().sentChunks())) {
        if (frame.timeUs >= startedUs && frame.timeUs <= endedUs && frame.command >= SimTouchGlove::kFirstId
            && frame.command < SimTouchGlove::kFirstId + 5)
            framesUs << frame.timeUs;
    }
    const qsizetype counted = m.captured(1).toLongLong();
    QVERIFY2(framesUs.size() >= counted, qPrintable(QString::number(framesUs.size())));
    qint64 slowestUs = 0;
    for (qsizetype i = 0; i + counted - 1 < framesUs.size(); ++i)
        slowestUs = qMax(slowestUs, framesUs.at(i + counted - 1) - framesUs.at(i));
    const double slowestFps = double(counted) / (double(slowestUs + kAnswerReachUs) / 1e6) / 5.0;
    QVERIFY2(fps >= slowestFps - 0.05,
             qPrintable(QStringLiteral("the job reports %1 frames a sensor a second; %2 frames in a row of the "
                                       "glove's came at %3 at the least")
                            .arg(fps)
                            .arg(counted)
                            .arg(slowestFps)));
}

void TestStreamJobs::touchSmokeFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("last");
    QTest::newRow("one corrupt frame") << "corrupt" << QStringList{} << 2
                                       << QStringLiteral("parse error success=\\d+ crcFail=1 fieldErr=0 ");
    QTest::newRow("a wrong length") << "length" << QStringList{} << 2
                                    << QStringLiteral("parse error success=\\d+ crcFail=0 fieldErr=1 ");
    QTest::newRow("a sensor missing") << "missing" << QStringList{"--touch-sensor-timeout-ms", "1500"} << 4
                                      << QStringLiteral("timeout success=\\d+ crcFail=0 fieldErr=0 .* fps=0\\.0$");
    QTest::newRow("a time-out below a second") << "none" << QStringList{"--touch-sensor-min-frames", "100000",
                                                                        "--touch-sensor-timeout-ms", "10"}
                                               << 4 << QStringLiteral("timeout success=\\d+ ");
    QTest::newRow("too fast") << "fast" << QStringList{} << 5 << QStringLiteral("fps out of range success=\\d+ ");
    QTest::newRow("no such port") << "none" << QStringList{"--touch-sensor-port", "COM9"} << 6
                                  << QStringLiteral("open failed success=0 crcFail=0 fieldErr=0 rxBytes=0 values=480 fps=0\\.0$");
}

void TestStreamJobs::touchSmokeFailures()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, extra);
    QFETCH(int, code);
    QFETCH(QString, last);
    auto apply = [this, fault] {
        m_glove->call([fault](GloveSimulator &sim) {
            SimTouchGloveSettings &s = touchGlove(sim)->settings();
            if (fault == QLatin1String("corrupt"))
                s.corruptFrames = 1;
            else if (fault == QLatin1String("length"))
                s.wrongLengthFrames = 1;
            else if (fault == QLatin1String("missing"))
                s.missingSensor = 2;
            else if (fault == QLatin1String("fast"))
                // 500 a second for each sensor: too fast even where a busy
                // machine holds the glove 600 ms of every 700 (a board's send
                // buffer loses what it cannot send meanwhile).
                s.rateHz = 2500.0;
        });
    };
    m_glove->call([](GloveSimulator &sim) { useTouchStream(sim); });
    // A single bad frame is sent once the job is connected (what came before
    // its open is cleared), while it still waits for far more frames.
    const bool whileRunning = fault == QLatin1String("corrupt") || fault == QLatin1String("length");
    if (!whileRunning)
        apply();
    const QString log = m_dir->filePath(QStringLiteral("touch.log"));
    QStringList arguments{"--touch-sensor-smoke", "--touch-sensor-port", kPort, "--touch-sensor-log-file", log};
    if (whileRunning)
        arguments << QStringList{"--touch-sensor-min-frames", "1000000", "--touch-sensor-timeout-ms", "30000"};
    arguments << extra;
    QElapsedTimer clock;
    clock.start();
    auto job = std::async(std::launch::async, [this, arguments] { return run(arguments); });
    if (whileRunning) {
        QVERIFY(QTest::qWaitFor([&] { return TestSupport::readTextFile(log).contains(QStringLiteral("已连接")); },
                                kJobMs));
        // The glove streams to the job: a glove that was held while the job
        // opened the port only knows of the open from its next look, and what
        // it made before then is lost as if sent to a closed port. The bad
        // frame comes after it has sent to the job.
        const qint64 connectedUs = SimClock::nowUs();
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QList<SimChunk> sent = m_glove->record().sentChunks();
                return !sent.isEmpty() && sent.constLast().timeUs > connectedUs;
            },
            kJobMs));
        apply();
    }
    const auto result = job.get();
    QVERIFY(expectJob(result, code, log));
    const QStringList out = lines(result);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\[TOUCH_SENSOR\\] ") + last).match(out.last()).hasMatch(),
             qPrintable(out.join(QLatin1Char('\n'))));
    if (code == 6)
        QVERIFY(out.contains(QStringLiteral("[TOUCH_SENSOR] open COM9 @ 921600")));
    if (extra.contains(QStringLiteral("10")))
        QVERIFY2(clock.elapsed() >= 1000, "a time-out is at least a second");
}

// ---- a glove that goes away while a job reads it

void TestStreamJobs::gloveHangsUpDuringTheJob_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("logOption");
    QTest::addColumn<QString>("openLine"); // shows the job's port open
    QTest::addColumn<int>("code");
    QTest::newRow("time synchronisation")
        << QStringList{"--mag-glove-time-sync-test", "--mag-glove-time-sync-port", kPort,
                       "--mag-glove-time-sync-duration-ms", "7000"}
        << QStringLiteral("--mag-glove-time-sync-log-file") << QStringLiteral("打开 COM184 @ 921600, 8N1") << 8;
    // More frames than the glove sends before it goes: the test waits, and runs into its time-out.
    QTest::newRow("touch-sensor smoke")
        << QStringList{"--touch-sensor-smoke", "--touch-sensor-port", kPort, "--touch-sensor-min-frames", "1000000",
                       "--touch-sensor-timeout-ms", "7000"}
        << QStringLiteral("--touch-sensor-log-file") << QStringLiteral("已连接 COM184 @ 921600") << 4;
}

void TestStreamJobs::gloveHangsUpDuringTheJob()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, logOption);
    QFETCH(QString, openLine);
    QFETCH(int, code);
    const bool touch = arguments.contains(QStringLiteral("--touch-sensor-smoke"));
    streamFor(touch);
    const QString log = m_dir->filePath(QStringLiteral("job.log"));
    QProcess job;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    job.setProcessEnvironment(environment);
    job.setWorkingDirectory(m_dir->path());
    job.start(TestSupport::velmarixExecutable(), arguments << logOption << log);
    QVERIFY(job.waitForStarted(kJobMs));
    QByteArray out;
    auto readFor = [&](int ms, const std::function<bool()> &done) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired() && job.state() == QProcess::Running) {
            job.waitForReadyRead(50);
            out += job.readAllStandardOutput();
        }
        out += job.readAllStandardOutput();
        return done();
    };
    QVERIFY2(readFor(kJobMs, [&] { return out.contains(openLine.toUtf8()); }), out.constData());
    QTest::qWait(500); // it reads the glove's stream a while

    // The glove goes away; the job says so at once.
    m_glove->call([](GloveSimulator &sim) { sim.hangUp(); });
    QVERIFY2(readFor(5000, [&] { return out.contains("串口错误："); }), out.right(2000).constData());

    // Then it is quiet: next to no processor time while it waits for its end.
    const qint64 cpuBefore = processCpuMs(job.processId());
    QElapsedTimer wall;
    wall.start();
    readFor(2000, [] { return false; });
    const qint64 cpuMs = processCpuMs(job.processId()) - cpuBefore;
    const qint64 wallMs = wall.elapsed();
    QVERIFY(cpuBefore >= 0);
    QVERIFY2(cpuMs < wallMs / 4, qPrintable(QStringLiteral("%1 ms of processor time in %2 ms").arg(cpuMs).arg(wallMs)));

    // It ends with its code, and its output and its log hold the error once.
    QVERIFY(readFor(kJobMs, [&] { return job.state() == QProcess::NotRunning; }));
    out += job.readAllStandardOutput();
    TestSupport::ProcessResult result;
    result.finished = true;
    result.exitCode = job.exitCode();
    result.standardOutput = out;
    result.standardError = job.readAllStandardError().left(4000);
    QVERIFY(expectJob(result, code, log));
    const QStringList errors = lines(result).filter(QStringLiteral("串口错误："));
    QVERIFY2(errors.size() == 1, qPrintable(QStringLiteral("%1 error lines, the first: %2")
                                               .arg(errors.size())
                                               .arg(errors.value(0))));
}

QTEST_GUILESS_MAIN(TestStreamJobs)
#include "test_stream_jobs.moc"
