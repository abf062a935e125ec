// The device-information service with its query and refresh jobs against a
// simulated glove on a real pseudo-terminal. The glove runs on its own
// thread; what went out is judged from the glove's record, what came back
// from the service's properties and signals.

#include "board/DeviceInfoQueryService.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/NrfChip.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimModules.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"
#include "tests/link/PtyPortFolder.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using SimWire::HostUnit;

namespace {

// Drives DeviceInfoQueryService end to end against a simulated glove, opened fresh for each test
// under kPort. Each test first changes the simulated board through publish, which runs on the
// glove thread, then starts a query or refresh and waits for running() to fall. Results are read
// from the service's properties and signals, and what the service sent is read back from the
// glove's record as host units and sent chunks. A refresh uses what an earlier query on the same
// service found, so refresh tests query, clear the record, then refresh. runQuery also checks the
// timing of the chip questions through verifyChipQuestions.
constexpr int kJobTimeoutMs = 40000;   // a query takes seconds; slack for busy machines
// Bound for refreshFailsAtStage, whose refresh ends after three answered requests rather than
// after a long wait.
constexpr int kRefreshFailTimeoutMs = 20000;
// The name the glove is opened under in init. COM9, which no glove uses, serves as a port that
// cannot open.
const QString kPort = QStringLiteral("COM5");
// Passed as text, as the service takes it. blockingForms shows that "fast" and "0" are refused and
// that surrounding blanks are accepted.
const QString kBaud = QStringLiteral("921600");

// Everything the service said, in order.
struct Watch
{
    // Status texts in the order they were emitted, each read back from the service inside its
    // handler.
    QStringList statuses;
    QStringList events;            // "result", "status", "running"
    QList<bool> runningAtResult;   // running as each resultChanged fired

    explicit Watch(DeviceInfoQueryService &service)
    {
        // The service is the context object, so these connections are cut when the service is
        // destroyed.
        QObject::connect(&service, &DeviceInfoQueryService::statusTextChanged, &service, [this, &service] {
            statuses << service.statusText();
            events << QStringLiteral("status");
        });
        QObject::connect(&service, &DeviceInfoQueryService::resultChanged, &service, [this, &service] {
            runningAtResult << service.running();
            events << QStringLiteral("result");
        });
        QObject::connect(&service, &DeviceInfoQueryService::runningChanged, &service,
                         [this] { events << QStringLiteral("running"); });
    }
};

// The AT lines sent to one target. Target 0 is the main board and target 1 is the chip reached
// through pass-through.
QList<HostUnit> atLinesTo(const QList<HostUnit> &units, int target)
{
    QList<HostUnit> out;
    for (const HostUnit &u : units)
        if (u.kind == HostUnit::AtLine && u.target == target)
            out << u;
    return out;
}

// Returns -1 when nothing matches, so ordering checks such as streamMode > lastExit fail when a
// step is absent.
int indexOfLast(const QList<HostUnit> &units, const std::function<bool(const HostUnit &)> &match)
{
    for (int i = units.size() - 1; i >= 0; --i)
        if (match(units.at(i)))
            return i;
    return -1;
}

// Command 35000 with a 24-byte payload whose first float is 0. otherBoardSkipsTheChip looks for
// the same command with 1.0 to find the way into pass-through.
bool isPassthroughExit(const HostUnit &u)
{
    return u.isCommand(35000) && u.payload.size() == 24 && u.p0() == 0.0f;
}

} // namespace

// Qt Test runs init before and cleanup after each slot, so every test gets its own simulated
// glove.
class TestDeviceInfoJobs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void q9QueryWithAllModulesOnline();
    void q9QueryWithModulesOffline();
    void q9ChipSilent();
    void n3Query();
    void n3ChipAnswersNameOnly();
    void otherBoardSkipsTheChip();
    void silentMainBoard();
    void portThatDoesNotOpen();
    void secondQueryRefusedWhileRunning();

    void refreshImportsChangedModules();
    void refreshRetriesUntilImported();
    void refreshFailsAtStage_data();
    void refreshFailsAtStage();
    void refreshWithModuleWithoutCalibration();
    void refreshFindsEverythingUpToDate();
    void refreshSkipsForeignAcknowledgement();
    void refreshDropsModulesReportedRemaining();
    void refreshRestartNotWritten();
    void refreshNeverAnswered();

    void blockingForms();
    void serviceDestroyedWhileJobRuns();

private:
    void publish(const std::function<void(SimDeviceInfoBoard &, GloveSimulator &)> &change = {});
    void runQuery(DeviceInfoQueryService &service, int timeoutMs = kJobTimeoutMs);
    // Each question to the chip of the query that began at fromUs asked
    // once, and the same again only where no answer of the chip met the
    // read after the one before.
    void verifyChipQuestions(qint64 fromUs);
    void runRefresh(DeviceInfoQueryService &service, int timeoutMs = kJobTimeoutMs);
    QList<SimReimportRequest> requests();
    QList<HostUnit> units() { return m_sim->record().units(); }

    // Made once in initTestCase and shared by all tests.
    std::unique_ptr<GlovePorts> m_dir;
    // Reset in cleanup, so no state carries from one test to the next.
    std::unique_ptr<GloveSimThread> m_sim;
};

void TestDeviceInfoJobs::initTestCase()
{
    m_dir = std::make_unique<GlovePorts>();
    QVERIFY(m_dir->isValid());
}

void TestDeviceInfoJobs::init()
{
    QString error;
    // openGlove fills error when it fails, and QVERIFY2 shows that reason.
    QVERIFY2((m_sim = m_dir->openGlove(kPort, &error)), qPrintable(error));
}

void TestDeviceInfoJobs::cleanup()
{
    QString why;
    // The glove's program must still have produced its output after each test. A glove left null
    // by a failed init is skipped.
    if (m_sim)
        QVERIFY2(programKeptItsOutput(*m_sim, &why), qPrintable(why));
    m_sim.reset();
}

void TestDeviceInfoJobs::publish(const std::function<void(SimDeviceInfoBoard &, GloveSimulator &)> &change)
{
    // Runs on the glove thread through call. The optional change is made before board->publish,
    // and an empty change publishes the board unchanged.
    m_sim->call([&](GloveSimulator &sim) {
        SimDeviceInfoBoard *board = deviceInfoBoard(sim);
        QVERIFY(board);
        if (change)
            change(*board, sim);
        board->publish(sim);
    });
}

void TestDeviceInfoJobs::runQuery(DeviceInfoQueryService &service, int timeoutMs)
{
    // Read from the simulator's clock before the query starts, so a second query on the same glove
    // is judged only on its own units.
    const qint64 fromUs = SimClock::nowUs();
    QVERIFY(service.query(kPort, kBaud));
    // running is already true when query returns true; the job's end is what the wait below
    // detects.
    QVERIFY(service.running());
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), timeoutMs);
    verifyChipQuestions(fromUs);
}

void TestDeviceInfoJobs::verifyChipQuestions(qint64 fromUs)
{
    const QList<HostUnit> all = units();
    QList<HostUnit> questions;
    // -1 means not yet seen. Only the first main-board version query and the first AT+UART3=YES
    // since fromUs are kept.
    qint64 mainAskedUs = -1;
    qint64 uart3Us = -1;
    for (const HostUnit &unit : all) {
        if (unit.firstUs < fromUs)
            continue;
        if (mainAskedUs < 0 && unit.isCommand(GloveSimulator::kVersionQuery) && unit.target == 0)
            mainAskedUs = unit.firstUs;
        if (uart3Us < 0 && unit.isAt("AT+UART3=YES"))
            uart3Us = unit.firstUs;
        if (unit.kind == HostUnit::AtLine && unit.target == 1)
            questions << unit;
    }
    // With no chip questions, as on an other board or a silent main board, there is nothing to
    // time.
    if (questions.isEmpty())
        return;
    // The chip is asked only once the main board's version has been read:
    // no sooner than its first answer, then pass-through entered (three
    // frames 20 ms apart, 160 ms to settle), on an N3 board after
    // "AT+UART3=YES" and its 120 ms read and three "AT+UART4=NO" 20 ms apart.
    // Each question is read 180 ms; the next goes out after that read.
    const QList<SimChunk> sent = m_sim->record().sentChunks();
    QList<qint64> mainAnswersUs;
    for (const SentGloveFrame &frame : gloveFramesSent(sent)) {
        if (frame.command == GloveSimulator::kVersionReply)
            mainAnswersUs << frame.timeUs;
    }
    // The first version reply at or after the query's first version question. The chip may be
    // asked only once both exist.
    const qint64 mainAnswerUs = firstAnswerSince(qMax(mainAskedUs, fromUs), mainAnswersUs);
    QVERIFY2(mainAskedUs >= 0 && mainAnswerUs >= 0, "the chip was asked before the main board answered");
    // Worked through: on a Q9 board with the main answer at t, the first question is due no sooner
    // than t + 220000 µs. On N3 the UART lines add 180000 µs, giving t + 400000 µs.
    constexpr qint64 kPassthroughEnterUs = (3 * 20 + 160) * 1000;
    constexpr qint64 kN3UartsUs = (120 + 3 * 20) * 1000;
    constexpr qint64 kReadUs = 180 * 1000;
    // An AT+UART3=YES later than the main answer marks the N3 path, and only then are the UART
    // waits added.
    qint64 askedUs = mainAnswerUs + kPassthroughEnterUs + (uart3Us > mainAnswerUs ? kN3UartsUs : 0);
    const QList<qint64> versionAnswersUs = gloveLinesSentUs(sent, "+VER:");
    const QList<qint64> nameAnswersUs = gloveLinesSentUs(sent, "AT+NAME=");
    QStringList asked;
    for (const HostUnit &question : std::as_const(questions))
        asked << QString::fromLatin1(question.bytes.trimmed());
    // The expected send time moves forward by each question's read. Only a question identical to
    // the one before it is checked, against the name answers for AT+GETNAME and the version
    // answers otherwise.
    for (qsizetype k = 0; k + 1 < questions.size(); ++k) {
        // Built from the earliest allowed send time, the read length and the time the question
        // actually went out. earliestEndUs then becomes the earliest time the next question is
        // allowed to go out.
        const AnswerWait read{askedUs, kReadUs, questions.at(k).firstUs};
        askedUs = read.earliestEndUs();
        if (questions.at(k + 1).bytes != questions.at(k).bytes)
            continue;
        const QString step = QStringLiteral("question %1 of %2 (%3) asked again").arg(k + 1).arg(asked.size()).arg(asked.at(k));
        QString why;
        QVERIFY2(gloveExcusesTheStep(read, questions.at(k).isAt("AT+GETNAME") ? nameAnswersUs : versionAnswersUs,
                                     *m_sim, fromUs, step, &why),
                 qPrintable(why + QStringLiteral("; asked: ") + asked.join(QLatin1Char(' '))));
    }
}

void TestDeviceInfoJobs::runRefresh(DeviceInfoQueryService &service, int timeoutMs)
{
    QVERIFY(service.refreshChangedFingerParams(kPort, kBaud));
    QVERIFY(service.running());
    // The status is set when the refresh starts, before any bytes go out.
    QCOMPARE(service.statusText(), QStringLiteral("正在导入未同步的460标定参数..."));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), timeoutMs);
}

QList<SimReimportRequest> TestDeviceInfoJobs::requests()
{
    QList<SimReimportRequest> out;
    // Copied on the glove thread, so the list stays valid after call returns.
    m_sim->call([&](GloveSimulator &sim) { out = deviceInfoBoard(sim)->requests; });
    return out;
}

void TestDeviceInfoJobs::q9QueryWithAllModulesOnline()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &sim) {
        // Modules 0 and 2 marked changed give changed mask 0x05, which shows as fault 0x00050000
        // and as the thumb and middle names.
        board.identity.setSerialChanged(0, true);
        board.identity.setSerialChanged(2, true);
        sim.mainBoard().streamPeriodMs = 5; // the board streams until the query stops it
        sim.powerCycle();
    });
    DeviceInfoQueryService service;
    Watch watch(service);
    runQuery(service);

    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless ok, finger/wrist 6/6"));
    QCOMPARE(service.hc32VersionText(), QStringLiteral("251512"));
    QCOMPARE(service.hc32BlVersionText(), QStringLiteral("131075"));
    QCOMPARE(service.hc32BoardText(), QStringLiteral("Q9R2"));
    QCOMPARE(service.hc32SnText(), QStringLiteral("0041A001-31335712-20250601"));
    QCOMPARE(service.hc32PnText(), QStringLiteral("VMX-Q9-R-0102"));
    QCOMPARE(service.hc32HandText(), QStringLiteral("右手"));
    QCOMPARE(service.hc32FcodeText(), QStringLiteral("0x00050000"));
    QCOMPARE(service.bluetoothVersionText(), QStringLiteral("1.2.3"));
    QCOMPARE(service.channelText(), QStringLiteral("20"));
    QCOMPARE(service.deviceTypeText(), QStringLiteral("右手"));
    QCOMPARE(service.bluetoothNameText(), QString());
    QVERIFY(service.changedFingerParamsDetected());
    QCOMPARE(service.changedFingerParamsText(), QStringLiteral("大拇指、中指"));

    const QVariantList rows = service.fingerDevices();
    QCOMPARE(rows.size(), 6);
    for (int i = 0; i < 6; ++i) {
        const QVariantMap row = rows.at(i).toMap();
        QCOMPARE(row.value("name").toString(), DeviceInfo::moduleName(i));
        QCOMPARE(row.value("statusText").toString(), QStringLiteral("online"));
        QVERIFY(row.value("online").toBool());
        // The Q9 identity gives module i version 251100 + 10*i and board T(i+1); for example,
        // module 3 shows 251130 and T4.
        QCOMPARE(row.value("versionText").toString(), QString::number(251100 + 10 * i));
        QCOMPARE(row.value("boardText").toString(), QStringLiteral("T%1").arg(i + 1));
        QCOMPARE(row.value("calibText").toString(), QStringLiteral("已标定"));
        QCOMPARE(row.value("fcodeText").toString(), QStringLiteral("0x00000000"));
    }

    // The page fills in step by step, and sees the result while still running.
    QCOMPARE(watch.statuses,
             QStringList({QStringLiteral("正在查询主控板..."), QStringLiteral("Querying main board..."),
                          QStringLiteral("Main board done. Querying wireless chip..."),
                          QStringLiteral("Query done: main ok, wireless ok, finger/wrist 6/6")}));
    // The first change is the cleared result, before running is set; every
    // later one comes from the job.
    QVERIFY(watch.runningAtResult.size() >= 3);
    // Every result change after the first one arrived with running still true.
    QVERIFY(!watch.runningAtResult.mid(1).contains(false));
    // running falls last, after the final status and result.
    QCOMPARE(watch.events.last(), QStringLiteral("running"));
    // After the query, the coordinator hands back this port as the one preferred for the
    // device-information page.
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("DeviceInfoPage")), kPort);

    // The chip was asked through pass-through 1, then the stream was restarted
    // on the main board after pass-through had been left.
    const QList<HostUnit> all = units();
    QVERIFY(!atLinesTo(all, 1).isEmpty());
    // On a Q9 board only the version question goes to the chip; the name question is not asked.
    for (const HostUnit &u : atLinesTo(all, 1))
        QCOMPARE(u.bytes, QByteArray("AT+VER?\r\n"));
    // The stream mode and then the stream switch follow the last pass-through exit, and the stream
    // switch goes to the main board.
    const int lastExit = indexOfLast(all, isPassthroughExit);
    const int streamMode = indexOfLast(all, [](const HostUnit &u) { return u.isAt("AT+STREAM_MODE=10000"); });
    const int streamOn = indexOfLast(all, [](const HostUnit &u) { return u.isAt("AT+PC_STREAM=YES"); });
    QVERIFY(lastExit >= 0);
    QVERIFY(streamMode > lastExit);
    QVERIFY(streamOn > streamMode);
    QCOMPARE(all.at(streamOn).target, 0);
}

void TestDeviceInfoJobs::q9QueryWithModulesOffline()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) {
        // Modules 1 and 5 offline leave 4 of 6 online in the status line.
        board.identity.setModuleOffline(1);
        board.identity.setModuleOffline(5);
        // An online module's fcode is shown as it stands.
        board.identity.main.fcodes[3] = 0x00000024;
    });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless ok, finger/wrist 4/6"));
    const QVariantList rows = service.fingerDevices();
    for (int i : {1, 5}) {
        const QVariantMap row = rows.at(i).toMap();
        QCOMPARE(row.value("statusText").toString(), QStringLiteral("offline"));
        QVERIFY(!row.value("online").toBool());
        QCOMPARE(row.value("versionText").toString(), QString());
        QCOMPARE(row.value("snText").toString(), QString());
        QCOMPARE(row.value("calibText").toString(), QStringLiteral("未标定"));
    }
    QCOMPARE(rows.at(3).toMap().value("fcodeText").toString(), QStringLiteral("0x00000024"));
    QCOMPARE(rows.at(0).toMap().value("statusText").toString(), QStringLiteral("online"));
    // No module was marked changed here, so nothing counts as changed.
    QVERIFY(!service.changedFingerParamsDetected());
    // The glove itself lacks them too: nothing behind their pass-through targets.
    QList<bool> fitted;
    // This reads the simulated modules themselves, not the service's rows.
    m_sim->call([&](GloveSimulator &sim) {
        for (int i = 0; i < 6; ++i)
            fitted << SimModules::isOnline(sim, i);
    });
    QCOMPARE(fitted, QList<bool>({true, false, true, true, true, false}));
}

void TestDeviceInfoJobs::q9ChipSilent()
{
    // The chip stays silent to the version question while the main board answers normally.
    publish([](SimDeviceInfoBoard &, GloveSimulator &sim) { nrfChip(sim)->switches.versionSilent = true; });
    DeviceInfoQueryService service;
    QElapsedTimer clock;
    clock.start();
    runQuery(service);
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless timeout, finger/wrist 6/6"));
    QCOMPARE(service.bluetoothVersionText(), QStringLiteral("无线芯片未应答"));
    QCOMPARE(service.deviceTypeText(), QString());
    QCOMPARE(service.channelText(), QString());
    QCOMPARE(service.hc32BoardText(), QStringLiteral("Q9R2"));
    // Five questions, each followed by 180 ms of listening, all within 2500 ms.
    const QList<HostUnit> asked = atLinesTo(units(), 1);
    QCOMPARE(asked.size(), 5);
    // Five questions with 180 ms reads each must all go out within 2500 ms of the first.
    QVERIFY((asked.last().firstUs - asked.first().firstUs) / 1000 < 2500);
}

void TestDeviceInfoJobs::n3Query()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &sim) {
        board.identity = SimGloveIdentity::n3();
        sim.mainBoard().streamPeriodMs = 5;
        sim.powerCycle();
    });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless ok, finger/wrist 6/6"));
    QCOMPARE(service.hc32BoardText(), QStringLiteral("N3L1"));
    QCOMPARE(service.hc32HandText(), QStringLiteral("左手"));
    QCOMPARE(service.bluetoothVersionText(), QStringLiteral("2.0.1"));
    QCOMPARE(service.deviceTypeText(), QStringLiteral("左手套"));
    QCOMPARE(service.channelText(), QStringLiteral("12"));
    QCOMPARE(service.bluetoothNameText(), QStringLiteral("VMX-N3-L-0007"));

    const QList<HostUnit> all = units();
    // AT+UART3=YES goes to the main board, and exactly three AT+UART4=NO follow it there.
    const int uart3 = indexOfLast(all, [](const HostUnit &u) { return u.isAt("AT+UART3=YES"); });
    QVERIFY(uart3 >= 0);
    QCOMPARE(all.at(uart3).target, 0);
    int uart4After = 0;
    for (int i = uart3 + 1; i < all.size(); ++i)
        uart4After += all.at(i).isAt("AT+UART4=NO") && all.at(i).target == 0 ? 1 : 0;
    QCOMPARE(uart4After, 3);
    // The version question, then the name question (each asked again only
    // where no answer met the read before: runQuery).
    QStringList chipLines;
    for (const HostUnit &u : atLinesTo(all, 1))
        chipLines << QString::fromLatin1(u.bytes.trimmed());
    const int versionQuestions = int(chipLines.count(QStringLiteral("AT+VER?")));
    const int nameQuestions = int(chipLines.count(QStringLiteral("AT+GETNAME")));
    // Every version question comes before every name question, with no interleaving.
    QCOMPARE(chipLines, QStringList(versionQuestions, QStringLiteral("AT+VER?"))
                            + QStringList(nameQuestions, QStringLiteral("AT+GETNAME")));
    QVERIFY(versionQuestions >= 1 && nameQuestions >= 1);
    // The N3 way leaves the stream stopped.
    QCOMPARE(indexOfLast(all, [](const HostUnit &u) { return u.isAt("AT+PC_STREAM=YES"); }), -1);
    QVERIFY(isPassthroughExit(all.last()));
}

void TestDeviceInfoJobs::n3ChipAnswersNameOnly()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &sim) {
        board.identity = SimGloveIdentity::n3();
        // Only the name answer comes back. It is decoded as UTF-8 and shown unchanged.
        board.identity.chipName = QStringLiteral("左手套-07");
        nrfChip(sim)->switches.versionSilent = true;
    });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless timeout, finger/wrist 6/6"));
    QCOMPARE(service.bluetoothVersionText(), QString()); // a silent N3 chip leaves its texts empty
    QCOMPARE(service.deviceTypeText(), QString());
    QCOMPARE(service.bluetoothNameText(), QStringLiteral("左手套-07"));
}

void TestDeviceInfoJobs::otherBoardSkipsTheChip()
{
    // "XQ9A" starts with neither Q9 nor N3, so the family is Other and the chip step is skipped.
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) { board.identity.main.boardCode = "XQ9A"; });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless skipped, finger/wrist 6/6"));
    QCOMPARE(service.hc32BoardText(), QStringLiteral("XQ9A"));
    QVERIFY(atLinesTo(units(), 1).isEmpty());
    // Pass-through is never entered on such a board.
    QCOMPARE(indexOfLast(units(), [](const HostUnit &u) { return u.isCommand(35000) && u.p0() == 1.0f; }), -1);
}

void TestDeviceInfoJobs::silentMainBoard()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &sim) {
        // The change mark is set, but a silent board is never read, so the service never sees it.
        board.identity.setSerialChanged(1, true);
        sim.faults().silent = true;
    });
    DeviceInfoQueryService service;
    Watch watch(service);
    runQuery(service);
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main timeout, wireless skipped, finger/wrist 0/6"));
    QCOMPARE(service.hc32VersionText(), QString());
    QCOMPARE(service.hc32BoardText(), QString());
    QCOMPARE(service.bluetoothVersionText(), QString());
    QVERIFY(!service.changedFingerParamsDetected());
    for (const QVariant &row : service.fingerDevices())
        QCOMPARE(row.toMap().value("statusText").toString(), QStringLiteral("pending"));
    QVERIFY(atLinesTo(units(), 1).isEmpty());
    // Five version questions went out.
    QCOMPARE(m_sim->record().commandFrames(1).size(), 5);
    // The chip step is never announced when the main board timed out.
    QVERIFY(!watch.statuses.contains(QStringLiteral("Main board done. Querying wireless chip...")));
}

void TestDeviceInfoJobs::portThatDoesNotOpen()
{
    DeviceInfoQueryService service;
    // query returns true even for a port that will not open; the failure arrives later through the
    // status.
    QVERIFY(service.query(QStringLiteral("COM9"), kBaud));
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kJobTimeoutMs);
    QVERIFY2(service.statusText().startsWith(QStringLiteral("Open serial failed: ")), qPrintable(service.statusText()));
    // A reason follows the prefix.
    QVERIFY(service.statusText().size() > QStringLiteral("Open serial failed: ").size());
    for (const QVariant &row : service.fingerDevices())
        QCOMPARE(row.toMap().value("statusText").toString(), QStringLiteral("pending"));
}

void TestDeviceInfoJobs::secondQueryRefusedWhileRunning()
{
    DeviceInfoQueryService service;
    QVERIFY(service.query(kPort, kBaud));
    QVERIFY(service.running());
    const QString status = service.statusText();
    QSignalSpy statusSpy(&service, &DeviceInfoQueryService::statusTextChanged);
    // While a job runs, both kinds of start return false, and the refusal leaves the status
    // untouched.
    QVERIFY(!service.query(kPort, kBaud));
    QVERIFY(!service.refreshChangedFingerParams(kPort, kBaud));
    QCOMPARE(service.statusText(), status);
    QCOMPARE(statusSpy.count(), 0);
    // Waits for the job to end so cleanup finds the glove idle.
    QTRY_VERIFY_WITH_TIMEOUT(!service.running(), kJobTimeoutMs);
}

void TestDeviceInfoJobs::refreshImportsChangedModules()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) {
        board.identity.setSerialChanged(0, true);
        board.identity.setSerialChanged(2, true);
    });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.changedMask(), quint8(0x05));
    // Snapshot of the displayed result, compared after the refresh.
    const DeviceInfoQueryResult before = service.shownResult();
    // Clearing the record leaves only refresh traffic in the checks below.
    m_sim->record().clear();

    Watch watch(service);
    runRefresh(service);
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入2条"));
    QVERIFY(!service.changedFingerParamsDetected());
    QCOMPARE(service.changedFingerParamsText(), QString());
    // A successful refresh clears the change mark but keeps the other displayed texts as the query
    // left them.
    QCOMPARE(service.hc32VersionText(), before.hc32VersionText);
    QCOMPARE(service.bluetoothVersionText(), before.bluetoothVersionText);
    QCOMPARE(service.fingerDevices().size(), 6);

    // One request for thumb and middle finger, as the protocol lays it out,
    // answered with both imported; then the soft restart.
    const QList<SimReimportRequest> seen = requests();
    QCOMPARE(seen.size(), 1);
    // The same head and CRC rule as reimportRequestBytes, with mask 0x05 at offset 6.
    const QByteArray head = QByteArray::fromHex("aa550376040005010000");
    QCOMPARE(seen.first().frame, head + SimWire::le32(SimWire::crc32(1, head)));
    QCOMPARE(seen.first().status, quint16(0));
    QCOMPARE(seen.first().importedMask, 0x05u);
    const QList<HostUnit> all = units();
    const int request = indexOfLast(all, [](const HostUnit &u) { return u.command == 0x7603 && !u.hostMarker; });
    // Command 9 is the soft restart. It must follow the request and go to the main board.
    const int restart = indexOfLast(all, [](const HostUnit &u) { return u.isCommand(9); });
    QVERIFY(request >= 0);
    QVERIFY(restart > request);
    QCOMPARE(all.at(restart).target, 0);
    QVERIFY(m_sim->record().sentBytes().contains(QByteArray::fromHex("fc751000037600000500000000000000")));

    // The board now holds both modules' parameters: a new query finds nothing to import.
    runQuery(service);
    QCOMPARE(service.hc32FcodeText(), QStringLiteral("0x00000000"));
    QVERIFY(!service.changedFingerParamsDetected());
}

void TestDeviceInfoJobs::refreshRetriesUntilImported()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) {
        // Module 4 is bit 0x10. The board fails the first request only, so the service must ask
        // again.
        board.identity.setSerialChanged(4, true);
        board.switches.failMask = 0x10;
        board.switches.failRequests = 1;
    });
    DeviceInfoQueryService service;
    runQuery(service);
    runRefresh(service);
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入1条"));
    const QList<SimReimportRequest> seen = requests();
    // Both requests carry the same mask: the first is answered with status 5, the second with the
    // module imported.
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(0).mask, quint8(0x10));
    QCOMPARE(seen.at(1).mask, quint8(0x10));
    QCOMPARE(seen.at(0).status, quint16(5));
    QCOMPARE(seen.at(1).importedMask, 0x10u);
}

void TestDeviceInfoJobs::refreshFailsAtStage_data()
{
    QTest::addColumn<quint32>("stage");
    QTest::addColumn<quint16>("status");
    QTest::addColumn<quint8>("retry");
    QTest::addColumn<QString>("line");
    QTest::newRow("writing the flash") << 2u << quint16(5) << quint8(1)
                                       << QStringLiteral("重新导入失败，模块 中指，阶段 写入4A0 Flash，错误码 5，内部状态 3，重试 1 次，剩余0x4");
    QTest::newRow("reading the module") << 1u << quint16(9) << quint8(4)
                                        << QStringLiteral("重新导入失败，模块 中指，阶段 读取460参数，错误码 9，内部状态 3，重试 4 次，剩余0x4");
    QTest::newRow("saving the header") << 3u << quint16(12) << quint8(15)
                                       << QStringLiteral("重新导入失败，模块 中指，阶段 保存记录头，错误码 12，内部状态 3，重试 15 次，剩余0x4");
}

void TestDeviceInfoJobs::refreshFailsAtStage()
{
    QFETCH(quint32, stage);
    QFETCH(quint16, status);
    QFETCH(quint8, retry);
    QFETCH(QString, line);
    // Captured by reference: the lambda runs inside call, while the fetched values are still
    // alive.
    publish([&](SimDeviceInfoBoard &board, GloveSimulator &) {
        board.identity.setSerialChanged(2, true);
        board.switches.failMask = 0x04;
        board.switches.failStage = stage;
        board.switches.failStatus = status;
        board.switches.retryCount = retry;
        // Internal state 3 is what every expected line reports.
        board.switches.internalState = 3;
    });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.changedMask(), quint8(0x04));
    const DeviceInfoQueryResult before = service.shownResult();
    const QVariantList rowsBefore = service.fingerDevices();
    m_sim->record().clear();

    Watch watch(service);
    runRefresh(service, kRefreshFailTimeoutMs);
    QCOMPARE(service.statusText(), line);

    // Three requests, 300 ms apart after each answer, then no restart.
    const QList<SimReimportRequest> seen = requests();
    // Three requests and no more, each answered with the same failure.
    QCOMPARE(seen.size(), 3);
    QList<HostUnit> sent;
    for (const HostUnit &u : units())
        if (u.command == 0x7603 && !u.hostMarker)
            sent << u;
    QCOMPARE(sent.size(), 3);
    for (int i = 1; i < sent.size(); ++i)
        QVERIFY((sent.at(i).firstUs - sent.at(i - 1).lastUs) / 1000 >= 290);
    // No soft restart follows a failed refresh.
    QVERIFY(m_sim->record().commandFrames(9).isEmpty());

    // What was shown stays, the changed mark too: only the status changed.
    QVERIFY(service.changedFingerParamsDetected());
    QCOMPARE(service.changedFingerParamsText(), QStringLiteral("中指"));
    QCOMPARE(service.hc32VersionText(), before.hc32VersionText);
    QCOMPARE(service.hc32SnText(), before.hc32SnText);
    QCOMPARE(service.bluetoothVersionText(), before.bluetoothVersionText);
    QCOMPARE(service.fingerDevices(), rowsBefore);
    // No result change during the failed refresh, and running changed exactly twice, once on and
    // once off.
    QVERIFY(!watch.events.contains(QStringLiteral("result")));
    QCOMPARE(watch.events.count(QStringLiteral("running")), 2);
}

void TestDeviceInfoJobs::refreshWithModuleWithoutCalibration()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) {
        board.identity.setSerialChanged(0, true);
        board.identity.setSerialChanged(1, true);
        // The board reports module 1 (0x02) as having no calibration parameters.
        board.switches.noCalibrationMask = 0x02;
    });
    DeviceInfoQueryService service;
    runQuery(service);
    // Both modules are asked for, but only one import is counted in the line.
    QCOMPARE(service.changedMask(), quint8(0x03));
    runRefresh(service);
    QCOMPARE(service.statusText(),
             QStringLiteral("参数导入成功，部分模块没有标定参数，已发送软重启，共导入1条"));
    QCOMPARE(requests().size(), 1);
    // The request's detail carries 0x02, the same byte that noCalibrationMask reads in the codec
    // test.
    QCOMPARE(requests().first().detail, 0x02u);
    QVERIFY(!service.changedFingerParamsDetected());
}

void TestDeviceInfoJobs::refreshFindsEverythingUpToDate()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) { board.identity.setSerialChanged(3, true); });
    DeviceInfoQueryService service;
    runQuery(service);
    QCOMPARE(service.changedMask(), quint8(0x08));
    // Meanwhile the board has brought its copy up to date by itself.
    m_sim->call([](GloveSimulator &sim) { deviceInfoBoard(sim)->identity.setSerialChanged(3, false); });
    m_sim->record().clear();
    runRefresh(service);
    QCOMPARE(service.statusText(), QStringLiteral("4A0本地参数已是最新，无需重复导入"));
    // The soft restart is still sent once even though nothing was imported.
    QCOMPARE(m_sim->record().commandFrames(9).size(), 1);
}

void TestDeviceInfoJobs::refreshSkipsForeignAcknowledgement()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &sim) {
        board.identity.setSerialChanged(5, true);
        // A foreign acknowledgement comes first and noise precedes the reply. Neither is taken as
        // the answer, so one request suffices.
        board.switches.foreignAckFirst = true;
        sim.faults().beforeReply = QByteArray("\x55\xAA\x00\xAA", 4); // noise on the line too
    });
    DeviceInfoQueryService service;
    runQuery(service);
    runRefresh(service);
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入1条"));
    QCOMPARE(requests().size(), 1);
}

void TestDeviceInfoJobs::refreshDropsModulesReportedRemaining()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) {
        board.identity.setSerialChanged(0, true);
        board.identity.setSerialChanged(1, true);
        board.switches.failMask = 0x02;
        board.switches.markFailed = false; // remaining, but not among the failed modules
    });
    DeviceInfoQueryService service;
    runQuery(service);
    runRefresh(service);
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入1条"));
    // One request with status 5 and no retry: module 1 was remaining but not failed, so it was
    // dropped instead of asked again.
    QCOMPARE(requests().size(), 1);
    QCOMPARE(requests().first().status, quint16(5));
}

void TestDeviceInfoJobs::refreshRestartNotWritten()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) {
        board.identity.setSerialChanged(0, true);
        // Host writes stall for 1500 ms after the success answer, so the restart cannot be
        // written.
        board.switches.stallHostAfterSuccessMs = 1500;
    });
    DeviceInfoQueryService service;
    runQuery(service);
    m_sim->record().clear();
    runRefresh(service);
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，软重启发送失败，共导入1条"));
    QVERIFY(!service.changedFingerParamsDetected());
    QTest::qWait(1800); // the line flows again: nothing of the restart was kept back
    // Nothing of the restart was kept back and sent once the line flowed again.
    QVERIFY(m_sim->record().commandFrames(9).isEmpty());
}

void TestDeviceInfoJobs::refreshNeverAnswered()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) { board.identity.setSerialChanged(1, true); });
    DeviceInfoQueryService service;
    runQuery(service);
    // Set after the query, so the query itself is still answered.
    m_sim->call([](GloveSimulator &sim) { deviceInfoBoard(sim)->switches.unanswered = -1; });
    QElapsedTimer clock;
    clock.start();
    // The 45 s refresh wait plus the usual query bound.
    runRefresh(service, 45000 + kJobTimeoutMs);
    // One request, then the whole 45 s budget spent waiting for its answer.
    QVERIFY(clock.elapsed() >= 45000);
    // The same line as an all-zero acknowledgement in the codec test.
    QCOMPARE(service.statusText(),
             QStringLiteral("重新导入失败，模块 ，阶段 未知阶段，错误码 0，内部状态 0，重试 0 次，剩余0x0"));
    QCOMPARE(requests().size(), 1);
    // The change mark stays after a failed refresh.
    QVERIFY(service.changedFingerParamsDetected());
}

void TestDeviceInfoJobs::blockingForms()
{
    publish([](SimDeviceInfoBoard &board, GloveSimulator &) { board.identity.setSerialChanged(2, true); });
    DeviceInfoQueryService service;
    QSignalSpy runningSpy(&service, &DeviceInfoQueryService::runningChanged);

    // On a fresh service no query has found changes yet, so the blocking refresh returns false
    // with its own status, which differs from the asynchronous up-to-date line.
    QVERIFY(!service.refreshChangedFingerParamsBlocking(kPort, kBaud));
    QCOMPARE(service.statusText(), QStringLiteral("4A0本地参数已与460记录一致，无需重新导入"));
    // A baud rate that is not a number is refused before anything is opened.
    QVERIFY(!service.queryBlocking(kPort, QStringLiteral("fast")));
    QCOMPARE(service.statusText(), QStringLiteral("波特率无效"));

    // The port text is accepted with blanks and a '#' note around the name, and the baud text with
    // blanks.
    QVERIFY(service.queryBlocking(QStringLiteral(" COM5 # glove "), QStringLiteral(" 921600 ")));
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main ok, wireless ok, finger/wrist 6/6"));
    QCOMPARE(service.changedFingerParamsText(), QStringLiteral("中指"));
    // Nothing that the job did on the way arrives later to overwrite it.
    QSignalSpy statusSpy(&service, &DeviceInfoQueryService::statusTextChanged);
    QSignalSpy resultSpy(&service, &DeviceInfoQueryService::resultChanged);
    QTest::qWait(300);
    QCOMPARE(statusSpy.count(), 0);
    QCOMPARE(resultSpy.count(), 0);

    // A baud rate of 0 is refused like a non-numeric one.
    QVERIFY(!service.refreshChangedFingerParamsBlocking(kPort, QStringLiteral("0")));
    QCOMPARE(service.statusText(), QStringLiteral("波特率无效"));
    QVERIFY(service.refreshChangedFingerParamsBlocking(kPort, kBaud));
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入1条"));
    QVERIFY(!service.changedFingerParamsDetected());
    QTest::qWait(300);
    QCOMPARE(service.statusText(), QStringLiteral("参数导入成功，已发送软重启，共导入1条"));
    // The blocking forms never signal runningChanged, and running stays false.
    QCOMPARE(runningSpy.count(), 0);
    QVERIFY(!service.running());

    // A main board that does not answer: false.
    m_sim->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    // A silent main board makes queryBlocking return false.
    QVERIFY(!service.queryBlocking(kPort, kBaud));
    QCOMPARE(service.statusText(), QStringLiteral("Query done: main timeout, wireless skipped, finger/wrist 0/6"));
}

void TestDeviceInfoJobs::serviceDestroyedWhileJobRuns()
{
    // A job that ends at once, its final result still queued when the service goes.
    {
        auto service = std::make_unique<DeviceInfoQueryService>();
        QVERIFY(service->query(QStringLiteral("COM9"), kBaud));
        // msleep blocks the event loop, so the job's final result stays queued.
        QThread::msleep(200);
        service.reset();
        // Delivering what was queued after the service is gone must not reach it.
        QCoreApplication::processEvents();
    }
    // A job that outlives the service's wait: it goes on alone, delivers
    // nothing, and lets the port go when it ends.
    m_sim->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    auto service = std::make_unique<DeviceInfoQueryService>();
    QVERIFY(service->query(kPort, kBaud));
    QTest::qWait(300);
    // The job holds the port while it runs.
    QVERIFY(!portIsFree(kPort));
    QElapsedTimer clock;
    clock.start();
    service.reset();
    // Destruction returns within 4500 ms even though the job is still waiting.
    QVERIFY(clock.elapsed() < 3000 + 1500);
    QVERIFY(!portIsFree(kPort)); // the silent board keeps the query waiting longer than that
    // The job goes on alone after the service is gone and lets the port go when it ends.
    QTRY_VERIFY_WITH_TIMEOUT(portIsFree(kPort), kJobTimeoutMs);
    QTest::qWait(200); // the job's last calls arrive and are dropped
}

QTEST_GUILESS_MAIN(TestDeviceInfoJobs)
#include "test_device_info_jobs.moc"
