// The fingertip and wrist module service's connection to a glove that goes
// while it is held (hung up, or only its link gone and back), over real
// pseudo-terminals: the service shows the glove off line and tells it once,
// the port left quiet; once the glove is back, the next version read opens
// the port again and selects the module again (a board that comes back has
// left its pass-through), and an upgrade of all modules finds them all; an
// action while the glove is away says it has gone, never that a module did
// not answer.

#include "foundation/OpenRequests.h"
#include "link/DeviceVersion.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortHolder.h"
#include "sim/glove/GloveSimulator.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/LateAnswers.h"
#include "tests/upgrade/FingerBench.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

using namespace FingerBench;

namespace {

enum class Going { HangUp, Unplug };

constexpr int kGoneSeenMs = 5000; // the holder looks every 250 ms
constexpr int kStopBoundMs = 60000;
const QString kGone = QStringLiteral("串口错误：设备已断开");
constexpr int kAggregatePayload = 250; // the main board's aggregate version answer is this long or longer

bool deviceGone(const FingerUpgradeService &service)
{
    // Read as the page reads it.
    return service.property("deviceGone").toBool();
}

int passthroughTarget(SerialUpgradeBench &bench)
{
    return bench.glove().fetch([](GloveSimulator &sim) { return sim.passthroughTarget(); });
}

void go(SerialUpgradeBench &bench, Going going)
{
    bench.glove().call([going](GloveSimulator &sim) { going == Going::HangUp ? sim.hangUp() : sim.unplug(); });
}

void comeBack(SerialUpgradeBench &bench)
{
    bench.glove().call([](GloveSimulator &sim) { sim.replug(); });
}

} // namespace

Q_DECLARE_METATYPE(Going)

class TestFingerConnection : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void goneGloveShownOffLineThenItsModuleReadAgain_data();
    void goneGloveShownOffLineThenItsModuleReadAgain();
    void allModulesFoundOnceTheGloveIsBack_data();
    void allModulesFoundOnceTheGloveIsBack();
    void versionReadWhileTheGloveIsAwaySaysSo();
    void lateMainBoardAnswerIsNoModulesVersion();
    void lateModuleAnswerIsNoOtherModulesVersion();
    void gloveGoingDuringARunEndsItAtOnce_data();
    void gloveGoingDuringARunEndsItAtOnce();

private:
    void addGoings();

    std::unique_ptr<SerialUpgradeBench> m_bench;
};

void TestFingerConnection::init()
{
    m_bench = std::make_unique<SerialUpgradeBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove(kPort));
}

void TestFingerConnection::cleanup()
{
    m_bench.reset();
}

void TestFingerConnection::addGoings()
{
    QTest::addColumn<Going>("going");
    QTest::newRow("hung up") << Going::HangUp;
    QTest::newRow("link gone and back") << Going::Unplug;
}

void TestFingerConnection::goneGloveShownOffLineThenItsModuleReadAgain_data()
{
    addGoings();
}

void TestFingerConnection::goneGloveShownOffLineThenItsModuleReadAgain()
{
    QFETCH(Going, going);
    FingerUpgradeService service;
    QVERIFY(service.openSerial(kPort, kBaud, 1));
    QCOMPARE(service.versionText(), versionBefore(1));

    go(*m_bench, going);
    QTRY_VERIFY_WITH_TIMEOUT(deviceGone(service), kGoneSeenMs);
    QCOMPARE(service.serialStatusText(), kGone);
    QVERIFY(service.serialConnected()); // open, but quiet
    // Told once: a second of the holder's looks later it still stands once.
    QTest::qWait(4 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(logMessages(service).count(kGone), 1);

    // Back, without its pass-through: the read opens the port again and
    // selects the index finger again, and reads the module, not the main board.
    comeBack(*m_bench);
    QCOMPARE(passthroughTarget(*m_bench), int(GloveSimulator::kMainBoard));
    QVERIFY(service.queryVersion(kPort, kBaud, 1));
    QCOMPARE(service.versionText(), versionBefore(1));
    QCOMPARE(service.statusText(), QStringLiteral("版本获取成功"));
    QVERIFY(!deviceGone(service));
    QVERIFY(service.serialConnected());
    QCOMPARE(service.serialStatusText(), QStringLiteral("已连接：COM5 @ 921600"));
    QCOMPARE(passthroughTarget(*m_bench), FingerUpgradeService::passthroughMode(1));
    QCOMPARE(logMessages(service).count(kGone), 1);
}

void TestFingerConnection::lateMainBoardAnswerIsNoModulesVersion()
{
    // A glove slow to answer (busy): the main board's answer to the version
    // question someone asked before the page connected comes once the page
    // has selected the module and asked it, ahead of the module's answer.
    m_bench->glove().call([](GloveSimulator &sim) { sim.faults().replyDelayMs = 600; });
    {
        QSerialPort console(PortCatalogue::systemLocation(kPort));
        QVERIFY(console.open(QIODevice::ReadWrite));
        QVERIFY(console.write(VelmarixDevice::buildVersionQueryFrame()) > 0);
        QVERIFY(console.waitForBytesWritten(1000));
    }
    FingerUpgradeService service;
    Watch watch(service);
    QVERIFY(service.openSerial(kPort, kBaud, 1));
    // Never the main board's version. The module's own answer is read,
    // unless it met none of the read's waits: late by its own delay and
    // whatever held the glove on top of it, as a module busy that long
    // answers too late. The service wrote the line of the switch here,
    // before it left pass-through (five frames 20 ms apart, 120 ms to
    // settle) and selected the module (three, 120 ms); its read waits 80 ms
    // after each of three questions, then 800 ms more.
    QVERIFY(service.versionText() != QStringLiteral("251400")); // the main board's
    if (service.versionText().isEmpty()) {
        QCOMPARE(service.statusText(), QStringLiteral("版本获取超时"));
        qsizetype switched = -1;
        for (qsizetype i = 0; i < watch.log.size() && switched < 0; ++i)
            switched = watch.log.at(i).startsWith(QStringLiteral("切换透传目标：")) ? i : -1;
        QVERIFY(switched >= 0);
        const qint64 switchedUs = watch.logUs.at(switched);
        qint64 askedUs = -1;
        for (const SimWire::HostUnit &unit : m_bench->glove().record().units()) {
            if (askedUs < 0 && unit.isCommand(GloveSimulator::kVersionQuery) && unit.firstUs >= switchedUs)
                askedUs = unit.firstUs;
        }
        const AnswerWait wait{switchedUs + (5 * 20 + 120 + 3 * 20 + 120) * 1000, (3 * 80 + 800) * 1000, askedUs};
        // Whatever the glove did, the read gives up no sooner than its own
        // pauses and waits allow: a busy machine only makes them longer.
        const qsizetype gaveUp = watch.log.indexOf(QStringLiteral("版本获取超时"));
        QVERIFY(gaveUp > switched);
        QVERIFY2(watch.logUs.at(gaveUp) >= wait.earliestEndUs(),
                 qPrintable(QStringLiteral("the module's version read gave up %1 ms after the switch, before its "
                                           "waits of at least %2 ms could have passed")
                                .arg((watch.logUs.at(gaveUp) - switchedUs) / 1000)
                                .arg((wait.earliestEndUs() - switchedUs) / 1000)));
        untilTheWaitCouldEnd(wait);
        QList<qint64> moduleAnswersUs;
        for (const SentGloveFrame &frame : gloveFramesSent(m_bench->glove().record().sentChunks())) {
            if (frame.command == GloveSimulator::kVersionReply && frame.payload.size() < kAggregatePayload)
                moduleAnswersUs << frame.timeUs;
        }
        QString why;
        QVERIFY2(askedUs >= 0 && gloveExcusesTheStep(wait, moduleAnswersUs, m_bench->glove(), switchedUs,
                                                     QStringLiteral("the module's version read timed out"), &why),
                 qPrintable(why));
        return;
    }
    QCOMPARE(service.versionText(), versionBefore(1));
    QCOMPARE(service.statusText(), QStringLiteral("版本获取成功"));
}

void TestFingerConnection::lateModuleAnswerIsNoOtherModulesVersion()
{
    // Only the index finger is fitted, and it answers the version question
    // 1.7 s late: past the probe's read (2 x 80 ms, then 800 ms) and the
    // switch to the middle finger, within the reach of its question (2 s).
    // The middle finger, which never answers, is not found online with the
    // index finger's version.
    constexpr int kIndex = 1;
    constexpr int kHeldMs = 1700;
    setOnlineModules(*m_bench, {kIndex});
    const int board = GloveSimulator::kFirstModule + kIndex;
    m_bench->glove().call([board](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(GloveSimulator::kVersionQuery, SimLineRule::Action::Hold, 1, -1, board)
                              .holding(kHeldMs)});
    });
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &package));
    FingerUpgradeService service;
    Watch watch(service);
    const bool started = service.startUpgradeAll(kPort, kBaud, package.absoluteFilePath);
    const QStringList found = states(service);
    if (started) {
        service.stopUpgrade();
        QVERIFY(waitUntilIdle(service, kStopBoundMs));
    }

    // An answer of the index finger that left the glove later than its
    // question's reach (the glove held on top of the line's delay) may be
    // taken by whichever module is asked then: nothing can tell it apart.
    // The reach runs from when the program sent the question, which a held
    // glove reads late: from the earliest it can have been sent. That is no
    // sooner than the glove's record tells (sentNoSoonerThan), nor than the
    // program's own pauses after it said it switched to the index finger
    // (pass-through left: five frames 20 ms apart and 120 ms; entered: three
    // and 120 ms), the second copy one 80 ms read after the first. An
    // answer left when the glove wrote it: its log gives when it was due (its
    // read and the line's delay), and a glove held then writes it only once
    // it runs again.
    const qsizetype switched = watch.log.indexOf(
        QStringLiteral("切换透传目标：%1（模式 %2）")
            .arg(FingerUpgradeService::targetName(kIndex))
            .arg(FingerUpgradeService::passthroughMode(kIndex)));
    QVERIFY(switched >= 0);
    const qint64 switchedUs = watch.logUs.at(switched);
    constexpr qint64 kSwitchUs = (5 * 20 + 120 + 3 * 20 + 120) * 1000;
    constexpr int kProbeWindowMs = 80;
    const qint64 reachUs = OpenRequests::reachMs(kProbeWindowMs) * 1000;
    const SimRecord &record = m_bench->glove().record();
    const QList<SimWire::HostUnit> units = record.units();
    const QList<SimLineRequest> requests = record.lineRequests();
    QList<qint64> repliesUs; // the modules' version answers written, in order
    for (const SentGloveFrame &frame : gloveFramesSent(record.sentChunks())) {
        if (frame.command == GloveSimulator::kVersionReply && frame.payload.size() < kAggregatePayload)
            repliesUs << frame.timeUs;
    }
    qsizetype nextReply = 0;
    const auto leftUs = [&](qint64 dueUs) {
        while (nextReply < repliesUs.size() && repliesUs.at(nextReply) < dueUs)
            ++nextReply;
        return nextReply < repliesUs.size() ? repliesUs.at(nextReply++) : dueUs;
    };
    // The program credits answers to the copies in order. Another module
    // can take an answer only once every copy has closed: one that left past
    // the last copy's reach, or, where an answer past its own copy's reach
    // was credited to the next copy (which then awaits a repeat 500 ms
    // more), the answer after it, left that much later.
    struct Answer
    {
        qint64 dueUs = 0;
        qint64 leftUs = 0;
        qint64 reachEndUs = 0; // its copy's, from the earliest that copy can have been sent
        qsizetype copy = 0;
    };
    QList<Answer> answers;
    QStringList told;
    qint64 lastReachEndUs = 0;
    for (qsizetype copy = 0; copy < requests.size(); ++copy) {
        const SimLineRequest &request = requests.at(copy);
        qsizetype index = -1;
        for (qsizetype i = 0; i < units.size() && index < 0; ++i) {
            if (units.at(i).firstUs == request.unit.firstUs && units.at(i).target == request.unit.target)
                index = i;
        }
        const qint64 sentFromUs =
            qMax(sentNoSoonerThan(record, index), switchedUs + kSwitchUs + copy * kProbeWindowMs * 1000);
        lastReachEndUs = sentFromUs + reachUs;
        for (const qint64 dueUs : request.answersUs)
            answers << Answer{dueUs, leftUs(dueUs), lastReachEndUs, copy};
        told << QStringLiteral("question %1 read at %2 ms, sent no sooner than %3 ms, its reach to %4 ms at the "
                               "earliest")
                    .arg(copy + 1)
                    .arg((request.unit.firstUs - switchedUs) / 1000)
                    .arg((sentFromUs - switchedUs) / 1000)
                    .arg((lastReachEndUs - switchedUs) / 1000);
    }
    int beyondReach = 0;
    qint64 lastUs = switchedUs;
    for (qsizetype i = 0; i < answers.size(); ++i) {
        const Answer &answer = answers.at(i);
        const auto pastItsReach = [&](const Answer &one) { return one.leftUs >= one.reachEndUs - kAnswerReachUs; };
        const bool beyond =
            answer.leftUs >= lastReachEndUs - kAnswerReachUs
            || (i > 0 && pastItsReach(answers.at(i - 1))
                && answer.leftUs >= answers.at(i - 1).leftUs + OpenRequests::kRepeatWithinMs * 1000 - kAnswerReachUs);
        beyondReach += beyond ? 1 : 0;
        lastUs = qMax(lastUs, answer.leftUs);
        told << QStringLiteral("an answer to question %1 left at %2 ms (due %3)%4")
                    .arg(answer.copy + 1)
                    .arg((answer.leftUs - switchedUs) / 1000)
                    .arg((answer.dueUs - switchedUs) / 1000)
                    .arg(beyond ? QStringLiteral(", when no copy could still draw it") : QString());
    }
    QStringList timedLog;
    for (qsizetype i = 0; i < watch.log.size(); ++i)
        timedLog << QStringLiteral("%1 %2").arg((watch.logUs.at(i) - switchedUs) / 1000).arg(watch.log.at(i));
    const QString seen = QStringLiteral("found %1; in ms from the switch to the index finger: %2; the glove %3; "
                                        "log:\n%4")
                             .arg(found.join(QLatin1Char(' ')), told.join(QStringLiteral("; ")),
                                  holdsText(m_bench->glove().holdsBetween(switchedUs, lastUs), switchedUs),
                                  timedLog.join(QLatin1Char('\n')));
    qInfo("%s", qPrintable(seen));

    // At any lateness: a module is found only by an answer, and the only
    // answers are the index finger's: a module found online is shown with
    // its version, asked after it, and no more of them than its answers
    // that left beyond their reach.
    int foundOthers = 0;
    for (int index = 0; index < FingerUpgradeService::kTargetCount; ++index) {
        if (index == kIndex || found.value(index) == QStringLiteral("offline"))
            continue;
        ++foundOthers;
        QVERIFY2(index > kIndex && beyondReach > 0,
                 qPrintable(QStringLiteral("%1 found online (%2), though it never answers: %3")
                                .arg(FingerUpgradeService::targetName(index), found.value(index), seen)));
        QVERIFY2(watch.log.contains(QStringLiteral("%1 在线，当前版本：%2")
                                        .arg(FingerUpgradeService::targetName(index), versionBefore(kIndex))),
                 qPrintable(seen));
    }
    QVERIFY2(foundOthers <= beyondReach, qPrintable(seen));
    if (beyondReach == 0) {
        QVERIFY2(!started, qPrintable(seen));
        QCOMPARE(service.statusText(), QStringLiteral("全部升级：无在线指尖模块"));
    }
}

void TestFingerConnection::allModulesFoundOnceTheGloveIsBack_data()
{
    addGoings();
}

void TestFingerConnection::allModulesFoundOnceTheGloveIsBack()
{
    QFETCH(Going, going);
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &package));
    FingerUpgradeService service;
    QVERIFY(service.openSerial(kPort, kBaud, 1));
    go(*m_bench, going);
    QTRY_VERIFY_WITH_TIMEOUT(deviceGone(service), kGoneSeenMs);
    comeBack(*m_bench);

    // The probe is done when the call returns: every module answered.
    QVERIFY2(service.startUpgradeAll(kPort, kBaud, package.absoluteFilePath), qPrintable(service.statusText()));
    QCOMPARE(states(service), (QStringList{QStringLiteral("running"), QStringLiteral("online"),
                                           QStringLiteral("online"), QStringLiteral("online"),
                                           QStringLiteral("online"), QStringLiteral("online")}));
    for (int index = 1; index < FingerUpgradeService::kTargetCount; ++index)
        QCOMPARE(versionOf(service, index), versionBefore(index));
    service.stopUpgrade();
    QVERIFY(waitUntilIdle(service, kStopBoundMs));
}

void TestFingerConnection::versionReadWhileTheGloveIsAwaySaysSo()
{
    FingerUpgradeService service;
    QVERIFY(service.openSerial(kPort, kBaud, 1));
    go(*m_bench, Going::HangUp);

    // At once, before the holder's own look: the read looks itself.
    QVERIFY(!service.queryVersion(kPort, kBaud, 1));
    QCOMPARE(service.statusText(), kGone);
    QCOMPARE(service.serialStatusText(), kGone);
    QVERIFY(!service.serialConnected());
    QVERIFY(!logMessages(service).contains(QStringLiteral("版本获取超时")));
    QCOMPARE(logMessages(service).count(kGone), 1);
}

void TestFingerConnection::gloveGoingDuringARunEndsItAtOnce_data()
{
    QTest::addColumn<int>("afterMs");
    QTest::addColumn<bool>("streamStopped"); // before the glove went (its 800 ms of quiet take longer than 200)
    QTest::newRow("while the stream is stopped") << 200 << false;
    QTest::newRow("while the modules are probed") << 1500 << true;
}

void TestFingerConnection::gloveGoingDuringARunEndsItAtOnce()
{
    // The run's first steps wait on the line on the window's thread: a
    // glove that goes meanwhile ends them at once, said as such; no module
    // is marked off line and the stream is not taken as stopped.
    QFETCH(int, afterMs);
    QFETCH(bool, streamStopped);
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(m_bench->makePackage(QStringLiteral("finger_f460.firmware"), 2560, &package));
    FingerUpgradeService service;
    SerialUpgradeBench *bench = m_bench.get();
    std::thread goer([bench, afterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        go(*bench, Going::HangUp);
    });
    QElapsedTimer clock;
    clock.start();
    const bool started = service.startUpgradeAll(kPort, kBaud, package.absoluteFilePath);
    const qint64 tookMs = clock.elapsed();
    goer.join();
    QVERIFY(!started);
    QCOMPARE(service.statusText(), kGone);
    const QStringList log = logMessages(service);
    QCOMPARE(log.count(kGone), 1);
    for (const QString &line : log)
        QVERIFY2(!line.contains(QStringLiteral("离线")) && !line.contains(QStringLiteral("数据流未停止")), qPrintable(line));
    if (!streamStopped)
        QVERIFY(!log.join(QLatin1Char('\n')).contains(QStringLiteral("数据流已停止")));
    QVERIFY(!states(service).contains(QStringLiteral("offline")));
    // Seen within a look or two of the going, not at the end of the windows.
    QVERIFY2(tookMs < afterMs + 3000, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
    QVERIFY(waitUntilIdle(service, kStopBoundMs));
}

QTEST_GUILESS_MAIN(TestFingerConnection)
#include "test_finger_connection.moc"
