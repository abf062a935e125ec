// The magnetic-tracking glove's serial worker against the simulated glove on
// a pseudo-terminal, run on the test's thread as the unattended job runs it:
// opening and closing, the stream's statistics (a corrupt frame, a counter
// that steps back, a stream that stops), the time synchronisation with each
// of the glove's failures, the thrifty updates towards the window, AT
// commands, and CSV recording (rows against what the glove sent, a folder
// that cannot be written, a disk that fills up).

#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimWire.h"
#include "stream/MagGloveSerialWorker.h"
#include "tests/common/FileSizeLimit.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

namespace {

constexpr int kWaitMs = 5000;
const QString kPort = QStringLiteral("COM5");
constexpr quint64 kLeastUtcUs = 1700000000000000ULL;

quint64 utcNowUs()
{
    using namespace std::chrono;
    return quint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The fewest and the most frames a worker's second ending between fromUs
// and toUs can have counted, by when the glove sent them: at least those
// sent in the second early enough to reach the worker and be counted in it
// (twice kAnswerReachUs), at most those sent in it or up to kAnswerReachUs
// before it.
struct SecondCounts
{
    int fewest = 0;
    int most = 0;
};
SecondCounts framesInOneSecond(const QList<qint64> &sentUs, qint64 fromUs, qint64 toUs)
{
    constexpr qint64 kSecondUs = 1000000;
    constexpr qint64 kStepUs = 5000;
    SecondCounts counts{std::numeric_limits<int>::max(), 0};
    for (qint64 endUs = fromUs; endUs <= toUs; endUs += kStepUs) {
        int surely = 0;
        int maybe = 0;
        for (const qint64 us : sentUs) {
            surely += us > endUs - kSecondUs && us <= endUs - 2 * kAnswerReachUs ? 1 : 0;
            maybe += us > endUs - kSecondUs - kAnswerReachUs && us <= endUs ? 1 : 0;
        }
        counts.fewest = qMin(counts.fewest, surely);
        counts.most = qMax(counts.most, maybe);
    }
    return counts;
}

// Everything the worker says, in order.
struct Heard
{
    QList<bool> connected;
    QStringList statuses;
    QList<QVariantMap> stats;
    QList<qint64> statsUs; // when each came: as the worker sent it (the signal runs on its thread)
    QList<QVariantMap> frames;
    QList<QPair<bool, QString>> saveStates;
    QStringList logs;

    void listen(MagGloveSerialWorker &worker)
    {
        QObject::connect(&worker, &MagGloveSerialWorker::connectedChanged, [this](bool c) { connected << c; });
        QObject::connect(&worker, &MagGloveSerialWorker::statusTextChanged, [this](const QString &s) { statuses << s; });
        QObject::connect(&worker, &MagGloveSerialWorker::statsUpdated, [this](const QVariantMap &m) {
            stats << m;
            statsUs << SimClock::nowUs();
        });
        QObject::connect(&worker, &MagGloveSerialWorker::frameUpdated, [this](const QVariantMap &m) {
            frames << m;
        });
        QObject::connect(&worker, &MagGloveSerialWorker::saveStateChanged,
                         [this](bool saving, const QString &path) { saveStates << qMakePair(saving, path); });
        QObject::connect(&worker, &MagGloveSerialWorker::logLineAdded, [this](const QString &l) { logs << l; });
    }
    QVariantMap lastStats() const { return stats.isEmpty() ? QVariantMap() : stats.constLast(); }
    QVariant stat(const char *key) const { return lastStats().value(QLatin1String(key)); }
    // Log lines without their "[HH:mm:ss] " stamp.
    QStringList messages() const
    {
        QStringList out;
        for (const QString &line : logs)
            out << line.mid(11);
        return out;
    }
    bool logged(const QRegularExpression &pattern) const
    {
        for (const QString &m : messages())
            if (pattern.match(m).hasMatch())
                return true;
        return false;
    }
    int loggedCount(const QString &prefix) const
    {
        int n = 0;
        for (const QString &m : messages())
            n += m.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QStringList syncStatuses() const
    {
        QStringList out;
        for (const QVariantMap &m : stats) {
            const QString s = m.value(QStringLiteral("syncStatusText")).toString();
            if (out.isEmpty() || out.constLast() != s)
                out << s;
        }
        return out;
    }
};

// The time stamps of the MAG_HAND frames that went out in the same write as
// the glove's n-th read-back answer (from 1), ahead of that answer.
QList<quint64> stampsAheadOfReadback(const QList<SimChunk> &sent, int n)
{
    const QByteArray readback = SimWire::deviceFrame(10034, QByteArray(48, '\0')).left(6);
    const QByteArray magFrame = SimWire::deviceFrame(10002, QByteArray(224, '\0'));
    const QByteArray magHand = magFrame.left(6);
    const qsizetype frameSize = magFrame.size();
    for (const SimChunk &chunk : sent) {
        qsizetype from = 0;
        for (qsizetype answerAt = chunk.bytes.indexOf(readback); answerAt >= 0;
             from = answerAt, answerAt = chunk.bytes.indexOf(readback, answerAt + 1)) {
            if (--n > 0)
                continue;
            QList<quint64> stamps;
            for (qsizetype at = chunk.bytes.indexOf(magHand, from); at >= 0 && at + frameSize <= answerAt;
                 at = chunk.bytes.indexOf(magHand, at + frameSize))
                stamps << SimWire::readLe64(chunk.bytes, int(at + 6 + 212));
            return stamps;
        }
    }
    return {};
}

QStringList csvLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestMagGloveWorker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openSynchronisesAndStreams();
    void closeAndOpenFailure();
    void timeSyncFailures_data();
    void timeSyncFailures();
    void failedRoundIsRetriedASecondLater();
    void failedResyncKeepsTheGloveSynchronised();
    void clockLossStartsAgain();
    void readbackBehindOlderFramesInOneChunk_data();
    void readbackBehindOlderFramesInOneChunk();
    void lossAndCorruptFramesAndReset();
    void fpsFallsToZeroWhenTheStreamStops();
    void onlyTheNewestFrameOfAChunkIsShown();
    void atCommands();
    void goneDeviceEndsTheTimeSyncAndWrites_data();
    void goneDeviceEndsTheTimeSyncAndWrites();
    void csvRowsMatchWhatTheGloveSent();
    void csvThatCannotBeWritten_data();
    void csvThatCannotBeWritten();
    void csvWriteErrorEndsTheRecording();

private:
    bool openAndSync();
    void mag(const std::function<void(SimMagGlove &)> &f);
    QList<SimMagSentFrame> sentFrames();
    // When the glove sent each MAG_HAND frame (its record).
    QList<qint64> magFramesSentUs();

    GlovePorts m_ports;
    QTemporaryDir m_files;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<MagGloveSerialWorker> m_worker;
    std::unique_ptr<Heard> m_heard;
};

void TestMagGloveWorker::initTestCase()
{
    QVERIFY(m_ports.isValid() && m_files.isValid());
}

void TestMagGloveWorker::init()
{
    QString error;
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
    m_glove->call([](GloveSimulator &sim) { useMagHandStream(sim); });
    m_worker = std::make_unique<MagGloveSerialWorker>();
    m_heard = std::make_unique<Heard>();
    m_heard->listen(*m_worker);
}

void TestMagGloveWorker::cleanup()
{
    m_worker.reset();
    m_heard.reset();
    m_glove.reset();
}

void TestMagGloveWorker::mag(const std::function<void(SimMagGlove &)> &f)
{
    m_glove->call([&](GloveSimulator &sim) { f(*magGlove(sim)); });
}

QList<SimMagSentFrame> TestMagGloveWorker::sentFrames()
{
    QList<SimMagSentFrame> frames;
    mag([&](SimMagGlove &m) { frames = m.sentFrames(); });
    return frames;
}

QList<qint64> TestMagGloveWorker::magFramesSentUs()
{
    QList<qint64> sentUs;
    for (const SentGloveFrame &frame : gloveFramesSent(m_glove->record().sentChunks())) {
        if (frame.command == SimMagGlove::kMagHand)
            sentUs << frame.timeUs;
    }
    return sentUs;
}

bool TestMagGloveWorker::openAndSync()
{
    m_heard->connected.clear();
    m_worker->openPort(kPort, 921600);
    if (m_heard->connected != QList<bool>{true})
        return false;
    return QTest::qWaitFor([&] { return m_heard->stat("syncValid").toBool(); }, kWaitMs);
}

void TestMagGloveWorker::openSynchronisesAndStreams()
{
    const qint64 openFromUs = SimClock::nowUs(); // the worker's seconds are counted from the open
    m_worker->openPort(kPort, 921600);
    const qint64 openToUs = SimClock::nowUs();
    // The unattended job relies on this: connected is told before the call returns.
    QCOMPARE(m_heard->connected, QList<bool>{true});
    QCOMPARE(m_heard->statuses.value(0), QStringLiteral("已连接 COM5 @ 921600"));
    QVERIFY(m_heard->messages().contains(QStringLiteral("打开 COM5 @ 921600, 8N1")));
    QCOMPARE(m_heard->stat("syncStatusText").toString(), QStringLiteral("授时测偏 0/5"));

    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("syncValid").toBool(), kWaitMs);
    QVERIFY2(QRegularExpression(QStringLiteral("^已授时 RTT=\\d+ms$")).match(m_heard->stat("syncStatusText").toString()).hasMatch(),
             qPrintable(m_heard->stat("syncStatusText").toString()));
    QCOMPARE(m_heard->stat("syncSuccessCount").toUInt(), 1u);
    QCOMPARE(m_heard->stat("syncFailureCount").toUInt(), 0u);
    QVERIFY(m_heard->logged(QRegularExpression(QStringLiteral("^时间同步确认成功 offset=-?\\d+us RTT=\\d+us$"))));
    QVERIFY2(TestSupport::containsInOrder(m_heard->syncStatuses(), {QStringLiteral("授时测偏 0/5"), QStringLiteral("等待10034回读确认")}),
             qPrintable(m_heard->syncStatuses().join(QLatin1Char('|'))));
    int requests = 0, offsets = 0, readbacks = 0;
    mag([&](SimMagGlove &m) {
        requests = m.measureRequests();
        offsets = m.offsetsApplied();
        readbacks = m.readbackQueries();
    });
    QCOMPARE(requests, 5);
    QCOMPARE(offsets, 1);
    QCOMPARE(readbacks, 1);

    // The frames now carry the host's UTC time.
    m_heard->frames.clear();
    QElapsedTimer watched;
    watched.start();
    const qint64 watchedFromUs = SimClock::nowUs();
    QTest::qWait(2500);
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->frames.size() >= 8, kWaitMs);
    const qint64 watchedMs = watched.elapsed();
    const quint64 stamped = m_heard->frames.constLast().value(QStringLiteral("timeUs")).toULongLong();
    QVERIFY(stamped >= kLeastUtcUs);
    QVERIFY2(qAbs(qint64(utcNowUs() - stamped)) < 1000000, qPrintable(QString::number(qint64(utcNowUs() - stamped))));
    // However many frames come (300 in 2.5 s), the window gets one map per
    // 200 ms flush, and at most one more with each second's statistics.
    QVERIFY2(m_heard->frames.size() <= watchedMs / 200 + watchedMs / 1000 + 2,
             qPrintable(QString::number(m_heard->frames.size())));

    // Frames of one whole second: 120, give or take a busy machine's jitter;
    // fewer only where the glove itself sent fewer in that second (held or
    // busy, it sends those it owed at once later), more only where it sent
    // more, as its record tells. The worker counts by whole seconds from the
    // open; its last count gives the last whole second before it (frames
    // take up to kAnswerReachUs to reach the worker, and as long again to be
    // counted on a busy machine).
    const qint64 lastStatUs = m_heard->statsUs.constLast();
    const QList<qint64> sentUs = magFramesSentUs();
    constexpr qint64 kSecondUs = 1000000;
    const qint64 second = (lastStatUs - openToUs) / kSecondUs;
    SecondCounts seconds;
    if (second == (lastStatUs - openFromUs) / kSecondUs && second >= 1) {
        for (const qint64 us : sentUs) {
            seconds.fewest += us > openToUs + (second - 1) * kSecondUs
                                      && us <= openFromUs + second * kSecondUs - 2 * kAnswerReachUs
                                  ? 1
                                  : 0;
            seconds.most += us > openFromUs + (second - 1) * kSecondUs - kAnswerReachUs
                                    && us <= openToUs + second * kSecondUs
                                ? 1
                                : 0;
        }
    } else {
        // The open's span straddles a second's end: any second ending within
        // the second before the last count.
        seconds = framesInOneSecond(sentUs, lastStatUs - kSecondUs, lastStatUs);
    }
    const double fps = m_heard->stat("fps").toDouble();
    QVERIFY2(fps >= seconds.fewest && fps <= seconds.most,
             qPrintable(QStringLiteral("%1, the glove's seconds %2 to %3").arg(fps).arg(seconds.fewest).arg(seconds.most)));
    QCOMPARE(m_heard->stat("packetLossCount").toULongLong(), 0ull);
    QCOMPARE(m_heard->stat("crcFailCount").toULongLong(), 0ull);
    QCOMPARE(m_heard->stat("fieldErrorCount").toULongLong(), 0ull);
    QVERIFY(m_heard->stat("maxIntervalMsText").toString().toUInt() <= 12);
    QVERIFY(m_heard->stat("minIntervalMsText").toString().toUInt() >= 8);
    // About 300 frames since the round: every frame the glove sent while
    // watched, early enough to reach the worker before its last count.
    qsizetype owed = 0;
    for (const qint64 us : sentUs)
        owed += us >= watchedFromUs && us <= lastStatUs - kAnswerReachUs ? 1 : 0;
    QVERIFY2(m_heard->stat("successCount").toULongLong() >= qMin<qulonglong>(251, owed),
             qPrintable(QStringLiteral("%1 of %2").arg(m_heard->stat("successCount").toString()).arg(owed)));

    // A frame map as the window sees it.
    const QVariantMap f = m_heard->frames.constLast();
    const quint16 cnt = quint16(f.value(QStringLiteral("timeCnt")).toInt());
    const QList<SimMagSentFrame> sent = sentFrames();
    auto it = std::find_if(sent.cbegin(), sent.cend(), [&](const SimMagSentFrame &s) { return s.timeCnt == cnt; });
    QVERIFY(it != sent.cend());
    QCOMPARE(f.value(QStringLiteral("timeMs")).toUInt(), it->timeMs);
    QCOMPARE(f.value(QStringLiteral("timeUsText")).toString(), QString::number(it->timeUs));
    // The time-stamped tail has no battery value: no text for it.
    QCOMPARE(f.value(QStringLiteral("batteryMvText")).toString(), QString());
    const quint32 crc = SimWire::crc32(1, SimWire::deviceFrame(10002, it->payload).chopped(4));
    QCOMPARE(f.value(QStringLiteral("crc")).toString(), QStringLiteral("0x%1").arg(crc, 8, 16, QLatin1Char('0')));
    QCOMPARE(f.value(QStringLiteral("voltageValues")).toList().value(53).toInt(), int(qint16(SimWire::readLe16(it->payload, 6 + 2 * 53))));
    QCOMPARE(f.value(QStringLiteral("imuDisplayValues")).toList().size(), 49);
    QVERIFY(f.value(QStringLiteral("voltageText")).toString().startsWith(QStringLiteral("CH1\n")));
}

void TestMagGloveWorker::closeAndOpenFailure()
{
    m_worker->closePort(); // nothing open: nothing said
    QVERIFY(m_heard->connected.isEmpty() && m_heard->statuses.isEmpty() && m_heard->logs.isEmpty());

    m_worker->openPort(QStringLiteral("COM77"), 921600);
    QCOMPARE(m_heard->connected, QList<bool>{false});
    QVERIFY(m_heard->statuses.value(0).startsWith(QStringLiteral("打开失败：")));
    QVERIFY(m_heard->loggedCount(QStringLiteral("打开 COM77 失败：")) == 1);

    QVERIFY(openAndSync());
    m_heard->connected.clear();
    m_worker->closePort();
    QCOMPARE(m_heard->connected, QList<bool>{false});
    QCOMPARE(m_heard->statuses.constLast(), QStringLiteral("已断开"));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("关闭 COM5"));
    // Nothing comes any more (a flush already due may still report once).
    QTest::qWait(300);
    const int statsBefore = m_heard->stats.size();
    QTest::qWait(1300);
    QCOMPARE(m_heard->stats.size(), statsBefore);
    int before = 0;
    int after = 0;
    mag([&](SimMagGlove &m) { before = m.measureRequests(); });
    m_worker->sendTimeSyncRequest(); // no port: no round
    QTest::qWait(200);
    mag([&](SimMagGlove &m) { after = m.measureRequests(); });
    QCOMPARE(after, before);
}

void TestMagGloveWorker::timeSyncFailures_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("failure");   // the reason logged after "时间同步失败："
    QTest::addColumn<QString>("discarded"); // a sample discarded on the way, or empty
    QTest::addColumn<bool>("synchronised");
    QTest::newRow("no read-back") << int(SimTimeSyncFault::NoReadback) << "^10034回读超时 seq=\\d+$" << "" << false;
    QTest::newRow("read-back time off")
        << int(SimTimeSyncFault::ReadbackTimeOff) << "^10034回读不一致 seq=\\d+ error=(4|5|6)\\d{6}us$" << "" << false;
    QTest::newRow("read-back echo wrong")
        << int(SimTimeSyncFault::ReadbackEchoWrong) << "^10034回读不一致 seq=\\d+ error=\\d{1,6}us$" << "" << false;
    QTest::newRow("measurement refused") << int(SimTimeSyncFault::MeasureRefused) << "^10031无效 version=1 status=1$"
                                         << "" << false;
    QTest::newRow("t1 echo wrong") << int(SimTimeSyncFault::T1EchoWrong) << "^10031 T1回显不匹配$" << "" << false;
    QTest::newRow("times reversed") << int(SimTimeSyncFault::TimesReversed) << "^有效测偏样本不足 0/5$"
                                    << "^丢弃异常测偏样本：10031时序无效$" << false;
    QTest::newRow("no measurement replies") << int(SimTimeSyncFault::NoMeasureReplies) << "^有效测偏样本不足 0/5$"
                                            << "^丢弃异常测偏样本：10031响应超时 seq=\\d+$" << false;
    // Answers to another request are only logged; the round goes on.
    QTest::newRow("stray replies") << int(SimTimeSyncFault::StrayReplies) << "" << "" << true;
}

void TestMagGloveWorker::timeSyncFailures()
{
    QFETCH(int, fault);
    QFETCH(QString, failure);
    QFETCH(QString, discarded);
    QFETCH(bool, synchronised);
    mag([&](SimMagGlove &m) { m.settings().timeSyncFault = SimTimeSyncFault(fault); });
    m_worker->openPort(kPort, 921600);
    QCOMPARE(m_heard->connected, QList<bool>{true});
    if (synchronised) {
        QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("syncValid").toBool(), kWaitMs);
        QVERIFY(m_heard->logged(QRegularExpression(QStringLiteral("^时间同步响应序号不匹配 rsp=\\d+ pending=\\d+$"))));
        QCOMPARE(m_heard->stat("syncFailureCount").toUInt(), 0u);
        return;
    }
    // Ten unanswered requests take ten seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("syncFailureCount").toUInt() >= 1, 15000);
    const QRegularExpression reason(QStringLiteral("^时间同步失败：") + failure.mid(1));
    QVERIFY2(m_heard->logged(reason), qPrintable(m_heard->messages().join(QLatin1Char('\n'))));
    QVERIFY(!m_heard->stat("syncValid").toBool());
    QCOMPARE(m_heard->stat("syncStatusText").toString(), QStringLiteral("授时失败，1秒后重试"));
    QCOMPARE(m_heard->stat("syncSuccessCount").toUInt(), 0u);
    if (!discarded.isEmpty()) {
        const QRegularExpression discard(discarded);
        int discards = 0;
        for (const QString &m : m_heard->messages())
            discards += discard.match(m).hasMatch() ? 1 : 0;
        QCOMPARE(discards, 10); // every one of the round's ten requests
    }
}

void TestMagGloveWorker::failedRoundIsRetriedASecondLater()
{
    mag([](SimMagGlove &m) { m.settings().timeSyncFault = SimTimeSyncFault::NoReadback; });
    m_worker->openPort(kPort, 921600);
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("syncFailureCount").toUInt() >= 2, 10000);
    // Between the first round's read-back query and the next round: the
    // 1000 ms wait for the answer, then the 1000 ms retry.
    QList<SimWire::HostUnit> queries;
    QList<SimWire::HostUnit> requests;
    m_glove->call([&](GloveSimulator &sim) {
        queries = sim.record().commandFrames(10033);
        requests = sim.record().commandFrames(10030);
    });
    QVERIFY(queries.size() >= 2 && requests.size() >= 10);
    // The times are those at which the glove read them: the query went out
    // no sooner than the glove's read before it (LateAnswers.h), which may
    // be long before the glove read it, held or busy.
    qsizetype queryAt = -1;
    qint64 queryFromUs = 0;
    m_glove->call([&](GloveSimulator &sim) {
        const QList<SimWire::HostUnit> units = sim.record().units();
        for (qsizetype i = 0; i < units.size() && queryAt < 0; ++i)
            queryAt = units.at(i).isCommand(10033) ? i : -1;
        queryFromUs = sentNoSoonerThan(sim.record(), queryAt);
    });
    const qint64 gapMs = (requests[5].firstUs - queries[0].firstUs) / 1000;
    const qint64 readLateMs = queryFromUs > 0 ? (queries[0].firstUs - queryFromUs) / 1000 : 1800;
    QVERIFY2(gapMs >= 1800 - qMax<qint64>(0, readLateMs) && gapMs <= 4000,
             qPrintable(QStringLiteral("%1 ms, the query read up to %2 ms late").arg(gapMs).arg(readLateMs)));
    QCOMPARE(m_heard->loggedCount(QStringLiteral("时间同步失败：10034回读超时")), int(m_heard->stat("syncFailureCount").toUInt()));
}

void TestMagGloveWorker::failedResyncKeepsTheGloveSynchronised()
{
    QVERIFY(openAndSync());
    mag([](SimMagGlove &m) { m.settings().timeSyncFault = SimTimeSyncFault::NoReadback; });
    m_worker->sendTimeSyncRequest(); // the next round now, not in 30 s
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("syncFailureCount").toUInt(), 1u, kWaitMs);
    QVERIFY2(m_heard->stat("syncStatusText").toString() == QStringLiteral("重同步失败，1秒后重试"),
             qPrintable(m_heard->messages().join(QLatin1Char('\n')) + QLatin1Char('\n')
                        + m_heard->syncStatuses().join(QLatin1Char('|'))));
    QVERIFY(m_heard->stat("syncValid").toBool());
    QCOMPARE(m_heard->stat("syncSuccessCount").toUInt(), 1u);
    // The glove heals: the retry a second later confirms again.
    mag([](SimMagGlove &m) { m.settings().timeSyncFault = SimTimeSyncFault::None; });
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("syncSuccessCount").toUInt(), 2u, kWaitMs);
    QVERIFY(m_heard->stat("syncStatusText").toString().startsWith(QStringLiteral("已授时 RTT=")));
    QCOMPARE(m_heard->stat("syncFailureCount").toUInt(), 1u);
}

void TestMagGloveWorker::clockLossStartsAgain()
{
    QVERIFY(openAndSync());
    mag([](SimMagGlove &m) { m.loseClock(); });
    QTRY_VERIFY_WITH_TIMEOUT(!m_heard->stat("syncValid").toBool(), kWaitMs);
    QVERIFY(m_heard->syncStatuses().contains(QStringLiteral("授时丢失，重试中")));
    // A new round a second later puts the clock back.
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("syncSuccessCount").toUInt(), 2u, kWaitMs);
    QVERIFY(m_heard->stat("syncValid").toBool());
    QCOMPARE(m_heard->stat("syncFailureCount").toUInt(), 0u); // a loss is no failed round
    const QStringList statuses = m_heard->syncStatuses();
    QVERIFY2(TestSupport::containsInOrder(statuses, {QStringLiteral("授时丢失，重试中"), QStringLiteral("等待10034回读确认")}),
             qPrintable(statuses.join(QLatin1Char('|'))));
}

void TestMagGloveWorker::readbackBehindOlderFramesInOneChunk_data()
{
    QTest::addColumn<bool>("clockLost"); // else the first round after the open
    QTest::newRow("first round") << false;
    QTest::newRow("round after the glove lost its clock") << true;
}

// The glove answers the read-back behind frames it stamped before it took
// the new offset, all in one write, so the worker reads them in one chunk.
// The frames are older than the time the read-back confirms: the glove is
// synchronised from then on and stays so ("授时丢失" would start again), and
// its next round is a resynchronisation, which keeps it synchronised when it
// fails.
void TestMagGloveWorker::readbackBehindOlderFramesInOneChunk()
{
    QFETCH(bool, clockLost);
    constexpr int kOlderFrames = 3;
    const quint32 rounds = clockLost ? 2 : 1;
    if (clockLost) {
        QVERIFY(openAndSync());
        mag([](SimMagGlove &m) {
            m.settings().framesBeforeReadback = kOlderFrames;
            m.loseClock();
        });
    } else {
        mag([](SimMagGlove &m) { m.settings().framesBeforeReadback = kOlderFrames; });
        m_worker->openPort(kPort, 921600);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("syncSuccessCount").toUInt(), rounds, 3 * kWaitMs);
    const QList<quint64> older = stampsAheadOfReadback(m_glove->record().sentChunks(), int(rounds));
    // (Stream frames that waited to go out may stand before them in that write.)
    QVERIFY2(older.size() >= kOlderFrames, qPrintable(QString::number(older.size())));
    for (qsizetype i = older.size() - kOlderFrames; i < older.size(); ++i)
        QVERIFY2(older.at(i) < kLeastUtcUs, qPrintable(QString::number(older.at(i))));

    // Every report from the confirmation on, until frames stamped with the
    // new time have been shown and reported on twice more.
    const auto confirmedAt = [&] {
        for (qsizetype i = 0; i < m_heard->stats.size(); ++i)
            if (m_heard->stats.at(i).value(QStringLiteral("syncSuccessCount")).toUInt() == rounds)
                return i;
        return m_heard->stats.size();
    };
    const qsizetype framesAtConfirmation = m_heard->frames.size();
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->frames.size() > framesAtConfirmation
                                 && m_heard->frames.constLast().value(QStringLiteral("timeUs")).toULongLong() >= kLeastUtcUs
                                 && m_heard->stats.size() >= confirmedAt() + 3,
                             kWaitMs);
    for (qsizetype i = confirmedAt(); i < m_heard->stats.size(); ++i) {
        const QVariantMap &report = m_heard->stats.at(i);
        QVERIFY2(report.value(QStringLiteral("syncValid")).toBool()
                     && report.value(QStringLiteral("syncStatusText")).toString().startsWith(QStringLiteral("已授时 RTT=")),
                 qPrintable(m_heard->syncStatuses().join(QLatin1Char('|'))));
    }
    QCOMPARE(m_heard->syncStatuses().count(QStringLiteral("授时丢失，重试中")), clockLost ? 1 : 0);
    QCOMPARE(m_heard->stat("syncFailureCount").toUInt(), 0u);

    // The next round, forced, fails: a synchronised glove stays synchronised.
    mag([](SimMagGlove &m) { m.settings().timeSyncFault = SimTimeSyncFault::NoReadback; });
    m_worker->sendTimeSyncRequest();
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("syncFailureCount").toUInt(), 1u, kWaitMs);
    QCOMPARE(m_heard->stat("syncStatusText").toString(), QStringLiteral("重同步失败，1秒后重试"));
    QVERIFY(m_heard->stat("syncValid").toBool());
    QCOMPARE(m_heard->stat("syncSuccessCount").toUInt(), rounds);
}

void TestMagGloveWorker::lossAndCorruptFramesAndReset()
{
    QVERIFY(openAndSync());
    QTest::qWait(300);
    QCOMPARE(m_heard->stat("packetLossCount").toULongLong(), 0ull);

    // A corrupt frame: one CRC failure, and its counter is missing.
    mag([](SimMagGlove &m) { m.settings().corruptFrames = 1; });
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("crcFailCount").toULongLong(), 1ull, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("packetLossCount").toULongLong(), 1ull, kWaitMs);

    // A counter stepping back by 5 counts as the wrap: 65535 - 4 more.
    mag([](SimMagGlove &m) { m.settings().counterStepBack = 5; });
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("packetLossCount").toULongLong(), 1ull + 65531ull, kWaitMs);
    QCOMPARE(m_heard->stat("fieldErrorCount").toULongLong(), 0ull);

    m_worker->resetStats();
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("统计已清零"));
    QCOMPARE(m_heard->stat("crcFailCount").toULongLong(), 0ull);
    QCOMPARE(m_heard->stat("packetLossCount").toULongLong(), 0ull);
    QCOMPARE(m_heard->stat("successCount").toULongLong(), 0ull);
    QCOMPARE(m_heard->stat("minIntervalMsText").toString(), QStringLiteral("-"));
    // The clock is not touched.
    QVERIFY2(m_heard->stat("syncValid").toBool(), qPrintable(m_heard->messages().join(QLatin1Char('\n'))));
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("successCount").toULongLong() > 10, kWaitMs);
    QCOMPARE(m_heard->stat("packetLossCount").toULongLong(), 0ull);
}

void TestMagGloveWorker::fpsFallsToZeroWhenTheStreamStops()
{
    QVERIFY(openAndSync());
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("fps").toDouble() > 100, kWaitMs);
    mag([](SimMagGlove &m) { m.settings().streaming = false; });
    // The second after the last frame may still count it; the next reads 0.
    QTRY_COMPARE_WITH_TIMEOUT(m_heard->stat("fps").toDouble(), 0.0, 3500);
    QVERIFY(m_heard->stat("syncValid").toBool());
}

void TestMagGloveWorker::onlyTheNewestFrameOfAChunkIsShown()
{
    const QString path = m_files.filePath(QStringLiteral("chunk.csv"));
    QVERIFY(openAndSync());
    m_worker->startCsvSave(path);
    QTest::qWait(300);
    m_heard->frames.clear();
    // The thread holds still while frames pile up in the line (forty at
    // least, however long a busy machine holds the glove meanwhile), then the
    // glove stops: what piled up arrives at once.
    const qsizetype sentBefore = sentFrames().size();
    QTest::qSleep(150);
    QDeadlineTimer pileUp(kWaitMs);
    while (sentFrames().size() < sentBefore + 40 && !pileUp.hasExpired())
        QThread::msleep(20);
    mag([](SimMagGlove &m) { m.settings().streaming = false; });
    QTest::qWait(600);
    // A flush already due may show the frame from before the pause; the
    // piled-up frames show as one map, the newest's.
    QVERIFY(!m_heard->frames.isEmpty() && m_heard->frames.size() <= 2);
    const QList<SimMagSentFrame> sent = sentFrames();
    QCOMPARE(m_heard->frames.constLast().value(QStringLiteral("timeCnt")).toInt(), int(sent.constLast().timeCnt));
    m_worker->stopCsvSave();
    // ... but every one of them has its row.
    const QStringList lines = csvLines(path);
    QVERIFY(lines.size() > 40);
    QCOMPARE(lines.constLast().split(QLatin1Char(','))[2].toInt(), int(sent.constLast().timeCnt));
    for (int i = 2; i < lines.size(); ++i)
        QCOMPARE(quint16(lines[i].split(QLatin1Char(','))[2].toInt()),
                 quint16(lines[i - 1].split(QLatin1Char(','))[2].toInt() + 1));
}

void TestMagGloveWorker::atCommands()
{
    m_worker->sendAtCommand(QStringLiteral("AT+VERSION"));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("发送失败：串口未打开"));
    m_worker->openPort(kPort, 921600);
    m_worker->sendAtCommand(QStringLiteral("  at+version  "));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("TX: at+version\\r\\n"));
    m_worker->sendAtCommand(QStringLiteral("hello AT"));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("发送失败：AT 指令必须以 AT 开头"));
    m_worker->sendAtCommand(QStringLiteral("AT+NAME=手套"));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("发送失败：AT 指令只能包含 ASCII 字符"));
    // Only the accepted line reaches the glove, as typed but trimmed.
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            m_glove->call([&](GloveSimulator &sim) { received = sim.record().receivedBytes(); });
            return received.contains("at+version\r\n");
        }(),
        kWaitMs);
    QTest::qWait(100);
    m_glove->call([&](GloveSimulator &sim) { received = sim.record().receivedBytes(); });
    QCOMPARE(received.count("at+version\r\n"), 1);
    QVERIFY(!received.contains("hello") && !received.contains("NAME") && !received.contains("VERSION"));
}

void TestMagGloveWorker::goneDeviceEndsTheTimeSyncAndWrites_data()
{
    QTest::addColumn<bool>("hangUp"); // else unplugged: the link goes, the port itself reports nothing
    QTest::newRow("hang-up") << true;
    QTest::newRow("unplug") << false;
}

// A glove that never answers a measurement keeps the synchronisation busy
// (a request, a second's wait, a discarded sample, the next request) when
// its device goes: from then on nothing is written and nothing logged, so
// the device-gone line stays the newest.
void TestMagGloveWorker::goneDeviceEndsTheTimeSyncAndWrites()
{
    QFETCH(bool, hangUp);
    const QString gone = QStringLiteral("串口错误：设备已断开");
    mag([](SimMagGlove &m) { m.settings().timeSyncFault = SimTimeSyncFault::NoMeasureReplies; });
    m_worker->openPort(kPort, 921600);
    QCOMPARE(m_heard->connected, QList<bool>{true});
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->loggedCount(QStringLiteral("丢弃异常测偏样本：")) >= 1, kWaitMs);

    m_glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->messages().contains(gone), kWaitMs);
    const int linesAtGone = m_heard->logs.size();
    // A user's request for a round finds no port to write to either.
    m_worker->sendTimeSyncRequest();
    QTest::qWait(2000);
    QCOMPARE(m_heard->messages().constLast(), gone);
    QCOMPARE(m_heard->logs.size(), linesAtGone);
    QCOMPARE(m_heard->messages().count(gone), 1);

    m_worker->sendAtCommand(QStringLiteral("AT+VERSION"));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("发送失败：串口未打开"));
    QCOMPARE(m_heard->loggedCount(QStringLiteral("TX: ")), 0);
}

void TestMagGloveWorker::csvRowsMatchWhatTheGloveSent()
{
    const QString path = m_files.filePath(QStringLiteral("new/deeper/mag.csv"));
    QVERIFY(openAndSync());
    m_worker->startCsvSave(QStringLiteral("  %1  ").arg(path));
    QCOMPARE(m_heard->saveStates.value(0), qMakePair(true, path));
    QVERIFY(m_heard->messages().contains(QStringLiteral("开始保存 CSV：%1").arg(path)));
    // A second and a half of frames (180), counted as the glove sent them: a
    // glove a busy machine holds sends fewer in that time.
    const qsizetype sentBefore = sentFrames().size();
    QTRY_VERIFY_WITH_TIMEOUT(sentFrames().size() >= sentBefore + 180, 3 * kWaitMs);
    QTest::qWait(200); // the last of them on their way
    m_worker->stopCsvSave();
    QCOMPARE(m_heard->saveStates.constLast(), qMakePair(false, QString()));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("已停止保存：%1").arg(path));
    m_worker->stopCsvSave(); // twice: nothing more
    QCOMPARE(m_heard->saveStates.size(), 2);

    const QStringList lines = csvLines(path);
    QVERIFY(lines.size() > 120);
    const QStringList header = lines[0].split(QLatin1Char(','));
    QCOMPARE(header.size(), 111);
    QCOMPARE(header.mid(0, 5), (QStringList{"sample_index", "time_ms", "time_cnt", "crc_uint32", "voltage_g0_rx0_tx0"}));
    QCOMPARE(header[header.indexOf("voltage_g0_rx0_tx2") + 1], QStringLiteral("voltage_g0_rx1_tx0"));
    QCOMPARE(header[header.indexOf("voltage_g5_rx2_tx2") + 1], QStringLiteral("imu_mag_0"));
    QCOMPARE(header.mid(106), (QStringList{"imu_mag_48", "battery_mv", "time_us", "reserved_0", "reserved_1"}));

    const QList<SimMagSentFrame> sent = sentFrames();
    QHash<quint16, SimMagSentFrame> byCounter;
    for (const SimMagSentFrame &s : sent)
        byCounter.insert(s.timeCnt, s);
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList row = lines[i].split(QLatin1Char(','));
        QCOMPARE(row.size(), 111);
        QCOMPARE(row[0].toULongLong(), quint64(i - 1));
        const quint16 cnt = quint16(row[2].toUInt());
        QVERIFY(byCounter.contains(cnt));
        const SimMagSentFrame &s = byCounter[cnt];
        const QByteArray &p = s.payload;
        QCOMPARE(row[1].toUInt(), s.timeMs);
        QCOMPARE(row[3].toUInt(), SimWire::crc32(1, SimWire::deviceFrame(10002, p).chopped(4)));
        for (int v = 0; v < 54; ++v)
            QCOMPARE(row[4 + v].toInt(), int(qint16(SimWire::readLe16(p, 6 + 2 * v))));
        for (int v = 0; v < 49; ++v)
            QCOMPARE(row[58 + v].toInt(), int(qint16(SimWire::readLe16(p, 114 + 2 * v))));
        // battery_mv is empty: the time-stamped tail has no battery value.
        QCOMPARE(row[107], QString());
        QCOMPARE(row[108].toULongLong(), s.timeUs);
        QCOMPARE(row[109].toInt(), int(qint16(SimWire::readLe16(p, 220))));
        QCOMPARE(row[110].toInt(), int(qint16(SimWire::readLe16(p, 222))));
    }
}

void TestMagGloveWorker::csvThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("error"); // the system's reason
    // A folder that cannot be made (its parent is a file), whoever runs the test.
    QTest::newRow("folder under a file") << QStringLiteral("plain.txt/records/mag.csv") << ENOTDIR;
    // A device that takes no bytes: the header never reaches it.
    QTest::newRow("full disk") << QStringLiteral("/dev/full") << ENOSPC;
}

void TestMagGloveWorker::csvThatCannotBeWritten()
{
    QFETCH(QString, path);
    QFETCH(int, error);
    QFile plain(m_files.filePath(QStringLiteral("plain.txt")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString full = QDir::isAbsolutePath(path) ? path : m_files.filePath(path);
    QVERIFY(openAndSync());
    m_worker->startCsvSave(full);
    QCOMPARE(m_heard->saveStates, (QList<QPair<bool, QString>>{qMakePair(false, QString())}));
    QCOMPARE(m_heard->messages().constLast(), QStringLiteral("保存失败：%1").arg(qt_error_string(error)));
    // The failure is the status too, as for a file that fails later.
    QCOMPARE(m_heard->statuses.value(m_heard->statuses.size() - 1), m_heard->messages().constLast());
    QVERIFY(!m_heard->logged(QRegularExpression(QStringLiteral("^开始保存"))));
    // Frames go on arriving and nothing is recorded.
    const quint64 before = m_heard->stat("successCount").toULongLong();
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("successCount").toULongLong() > before + 20, kWaitMs);
    QCOMPARE(m_heard->saveStates.size(), 1);
}

void TestMagGloveWorker::csvWriteErrorEndsTheRecording()
{
    // The disk fills up during the recording: this process may write no file
    // beyond 48 KiB (about 80 rows) for a while.
    const QString path = m_files.filePath(QStringLiteral("filling.csv"));
    QVERIFY(openAndSync());
    {
        FileSizeLimit limit(48 * 1024);
        QVERIFY(limit.held());
        m_worker->startCsvSave(path);
        QCOMPARE(m_heard->saveStates.value(0), qMakePair(true, path));
        QTRY_COMPARE_WITH_TIMEOUT(m_heard->saveStates.size(), 2, 8000);
    }

    QCOMPARE(m_heard->saveStates[1], qMakePair(false, QString()));
    const QString failure = m_heard->messages().filter(QStringLiteral("保存失败：")).value(0);
    // The system's reason for the row it took only in part.
    QCOMPARE(failure, QStringLiteral("保存失败：%1").arg(qt_error_string(EFBIG)));
    QCOMPARE(m_heard->statuses.constLast(), failure);
    QVERIFY(!m_heard->logged(QRegularExpression(QStringLiteral("^已停止保存"))));
    QVERIFY(QFileInfo(path).size() <= 48 * 1024);
    // Whole rows only: the row that did not fit is not left cut.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    QVERIFY(lines.size() > 2);
    for (const QByteArray &line : lines)
        QCOMPARE(line.count(','), 110);
    // Stopping afterwards says nothing more; the link goes on.
    m_worker->stopCsvSave();
    QCOMPARE(m_heard->saveStates.size(), 2);
    const quint64 before = m_heard->stat("successCount").toULongLong();
    QTRY_VERIFY_WITH_TIMEOUT(m_heard->stat("successCount").toULongLong() > before + 20, kWaitMs);
}

QTEST_GUILESS_MAIN(TestMagGloveWorker)
#include "test_mag_glove_worker.moc"
