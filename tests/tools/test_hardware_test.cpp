// The glove hardware test service against the simulated glove on a
// pseudo-terminal: single-board runs that pass and fail, replies that come
// late or never, the LED step, the receive path's line rules, a port taken
// away during a run, the settings, and the CSV report.

#include "foundation/AppIdentity.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialTransport.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimHardwareTest.h"
#include "sim/glove/SimMagGlove.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"
#include "foundation/PrintableText.h"
#include "tools/Q9HardwareTestService.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kStepMs = 8000;   // a step that ends by its reply
constexpr int kRunMs = 40000;   // a whole run, time-outs included

const QString kPort = QStringLiteral("COM5");

} // namespace

class TestHardwareTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void settings();
    void startNeedsAnOpenPort();
    void passingSingleBoardRun();
    void failingSingleBoardRun();
    void valuesWithANulFailTheirItems();
    void repliesThatNeverCome();
    void lateClockReplyRunsTheStepAgain();
    void replyLinesInPieces();
    void aLongDeviceLineIsCutInItsItem();
    void stopKeepsTheItems();
    void portTakenDuringARun();
    void assembledGloveRun();
    void assembledGloveFailures();
    void reportBeforeAnyRun();
    void reportQuotingAndFailures();

private:
    void simCall(const std::function<void(SimHardwareTestBoard &)> &change);
    QList<QByteArray> simCommands();
    HardwareTestItem item(const QString &id) const;
    bool waitForStep(int step, int timeoutMs = kStepMs);
    // Opens the port, starts a single-board run and at the LED step ticks
    // the box, or lets the wait run out; true when the run ended in time.
    bool runSingleBoard(bool confirmLed = true);
    QStringList logOldestFirst() const;
    QStringList readLines(const QString &path) const;

    GlovePorts m_ports;
    QTemporaryDir m_files;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<Q9HardwareTestService> m_service;
    QStringList m_logLines;        // the service's log lines as it wrote them (on this thread)...
    QList<qint64> m_logUs;         // ...and when (SimClock)
    qint64 m_ledConfirmedUs = -1;  // when the LED step was ended (SimClock)
};

void TestHardwareTest::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(AppIdentity::kOrganizationName));
    QCoreApplication::setApplicationName(QLatin1String(AppIdentity::kApplicationName));
    QVERIFY(m_ports.isValid() && m_files.isValid());
}

void TestHardwareTest::init()
{
    QString error;
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
    m_service = std::make_unique<Q9HardwareTestService>();
    m_logLines.clear();
    m_logUs.clear();
    m_ledConfirmedUs = -1;
    connect(m_service.get(), &ServiceState::logLineAdded, this, [this](const QString &line) {
        m_logLines << line;
        m_logUs << SimClock::nowUs();
    });
}

void TestHardwareTest::cleanup()
{
    m_service.reset();
    m_glove.reset();
}

void TestHardwareTest::simCall(const std::function<void(SimHardwareTestBoard &)> &change)
{
    m_glove->call([&](GloveSimulator &sim) { change(*hardwareTestBoard(sim)); });
}

QList<QByteArray> TestHardwareTest::simCommands()
{
    QList<QByteArray> commands;
    simCall([&](SimHardwareTestBoard &board) { commands = board.commands; });
    return commands;
}

HardwareTestItem TestHardwareTest::item(const QString &id) const
{
    for (const HardwareTestItem &entry : m_service->itemList())
        if (entry.id == id)
            return entry;
    return {};
}

bool TestHardwareTest::waitForStep(int step, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_service->step() == step; }, timeoutMs);
}

bool TestHardwareTest::runSingleBoard(bool confirmLed)
{
    m_service->openPort(kPort);
    if (!m_service->connected())
        return false;
    m_service->startTest();
    if (!m_service->running())
        return false;
    if (!QTest::qWaitFor([&] { return m_service->step() == 7 || !m_service->running(); }, kRunMs))
        return false;
    // The firmware's own LED line during the wait changes nothing.
    QTest::qWait(300);
    if (m_service->step() != 7 || item(QStringLiteral("A4")).status != QLatin1String("running"))
        return false;
    m_ledConfirmedUs = SimClock::nowUs();
    if (confirmLed)
        m_service->setLedVisualConfirmed(true);
    else
        m_service->onStepTimeout(); // the operator's 120 s ran out
    return QTest::qWaitFor([&] { return !m_service->running(); }, kRunMs);
}

QStringList TestHardwareTest::logOldestFirst() const
{
    QStringList lines = m_service->logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::reverse(lines.begin(), lines.end());
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    for (QString &line : lines) {
        if (!stamp.match(line).hasMatch())
            return {QStringLiteral("unstamped line: ") + line};
        line = line.mid(13);
    }
    return lines;
}

QStringList TestHardwareTest::readLines(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestHardwareTest::settings()
{
    Q9HardwareTestService &s = *m_service;
    QCOMPARE(s.statusText(), QStringLiteral("就绪"));
    QCOMPARE(s.expectSw(), 251351);
    QCOMPARE(s.expectHw(), 800001);
    QCOMPARE(s.collectMs(), 10000);
    QVERIFY(s.portOptions().join(QLatin1Char('|')).contains(kPort));

    QSignalSpy limits(&s, &Q9HardwareTestService::limitsChanged);
    s.setCollectMs(500);
    QCOMPARE(s.collectMs(), 1000);
    s.setCollectMs(70000);
    QCOMPARE(s.collectMs(), 60000);
    s.setCollectMs(60000);
    s.setFpsMin(119.0 + 1e-13); // equal within floating-point tolerance
    s.setEnergyLimitMv(50.0);
    QCOMPARE(limits.count(), 2);
    s.setEnergyLimitMv(49.5);
    QCOMPARE(limits.count(), 3);

    QSignalSpy mode(&s, &Q9HardwareTestService::testModeChanged);
    QSignalSpy items(&s, &Q9HardwareTestService::itemsChanged);
    s.setTestMode(2);
    QCOMPARE(s.testMode(), 0);
    QCOMPARE(mode.count(), 0);
    s.setTestMode(1);
    QCOMPARE(s.testMode(), 1);
    QCOMPARE(mode.count(), 1);
    QCOMPARE(items.count(), 1);
    QCOMPARE(s.items().size(), 7);
    QCOMPARE(s.items().first().toMap().value("id").toString(), QStringLiteral("B1"));

    QSignalSpy expect(&s, &Q9HardwareTestService::expectChanged);
    s.setExpectSw(251351);
    s.setExpectHw(800002);
    QCOMPARE(expect.count(), 1);
}

void TestHardwareTest::startNeedsAnOpenPort()
{
    QSignalSpy items(m_service.get(), &Q9HardwareTestService::itemsChanged);
    QSignalSpy running(m_service.get(), &Q9HardwareTestService::runningChanged);
    m_service->startTest();
    QCOMPARE(m_service->statusText(), QStringLiteral("请先连接串口"));
    QVERIFY(!m_service->running());
    QCOMPARE(items.count(), 0);
    QCOMPARE(running.count(), 0);
    QVERIFY(m_service->logText().isEmpty());

    m_service->openPort(QStringLiteral("COM77"));
    QCOMPARE(m_service->statusText(), QStringLiteral("打开串口失败"));
    QVERIFY(m_service->logText().contains(QStringLiteral("ERR: ")));
    QVERIFY(!m_service->connected());
}

void TestHardwareTest::passingSingleBoardRun()
{
    QSignalSpy connection(m_service.get(), &Q9HardwareTestService::connectionChanged);
    QVERIFY(runSingleBoard());
    QCOMPARE(connection.count(), 1);
    QCOMPARE(m_service->overallResult(), QStringLiteral("PASS"));
    QCOMPARE(m_service->statusText(), QStringLiteral("测试结束：PASS"));
    QCOMPARE(m_service->step(), 0);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("Q9HardwareTest")), kPort);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QStringLiteral("Q9HardwareTest"));

    QCOMPARE(item("A1").status, QStringLiteral("pass"));
    QCOMPARE(item("A1").detail, QStringLiteral("Q9HW,CLK,sysclk=240000000"));
    QCOMPARE(item("A2").detail, QStringLiteral("期望 251351/800001 实际 251351/800001"));
    QCOMPARE(item("A3").status, QStringLiteral("pass"));
    QCOMPARE(item("A4").status, QStringLiteral("pass"));
    QCOMPARE(item("A4").detail, QStringLiteral("目视已确认"));
    QCOMPARE(item("A5").status, QStringLiteral("pass"));
    QCOMPARE(item("A6").status, QStringLiteral("skip"));
    QCOMPARE(item("A6").detail, QStringLiteral("治具待定：PPS相关脚短接后补方法"));
    QCOMPARE(item("A9").detail, QStringLiteral("治具待定：USART4焊盘后补方法"));
    QCOMPARE(item("A10").detail, QStringLiteral("Q9HW,CAN,tx=12 (无夹具仅验证TX)"));
    QCOMPARE(item("A11").detail,
             QStringLiteral("Q9HW,FCODE,raw=00000000 | judge=0x00000000 (raw=0x00000000)"));

    // What the board was told, in order, and the log of it (newest first).
    QTRY_COMPARE_WITH_TIMEOUT(simCommands().size(), 10, kStepMs); // the last one may still be on its way
    QCOMPARE(simCommands(), (QList<QByteArray>{"AT+Q9HW=PING", "AT+Q9HW=CLK", "AT+Q9HW=VER", "AT+Q9HW=IMU",
                                               "AT+Q9HW=LED,1", "AT+Q9HW=LED,0", "AT+Q9HW=TX", "AT+Q9HW=CAN",
                                               "AT+Q9HW=FCODE", "AT+Q9HW=LED,0"}));
    const QStringList log = logOldestFirst();
    // The light stays on for the operator's look whatever the board answers:
    // its "on" stands before the next command only where it met the LED
    // step's wait (from the service's line of the command until the test
    // ended the step, less the service's last look at its input), not where
    // the board sent it too late, held or busy.
    QStringList order{"OPEN COM5", ">> AT+PC_STREAM=NO", ">> AT+STREAM_MODE=0", ">> AT+Q9HW=PING",
                      "Q9HW,PING,ok=1", ">> AT+Q9HW=CLK", "Q9HW,CLK,sysclk=240000000", ">> AT+Q9HW=LED,1",
                      "Q9HW,LED,on=1", ">> AT+Q9HW=LED,0", ">> AT+Q9HW=FCODE", ">> AT+Q9HW=LED,0", "RESULT PASS"};
    qsizetype ledOn = -1;
    for (qsizetype i = 0; i < m_logLines.size() && ledOn < 0; ++i)
        ledOn = m_logLines.at(i).endsWith(QStringLiteral(">> AT+Q9HW=LED,1")) ? i : -1;
    QVERIFY(ledOn >= 0 && m_ledConfirmedUs > m_logUs.at(ledOn));
    qint64 ledTakenUs = -1;
    for (const SimWire::HostUnit &unit : m_glove->record().units()) {
        if (ledTakenUs < 0 && unit.isAt("AT+Q9HW=LED,1"))
            ledTakenUs = unit.firstUs;
    }
    constexpr qint64 kLastLookUs = 10 * 1000; // the test's wait looks at events this often
    const AnswerWait ledWait{m_logUs.at(ledOn), m_ledConfirmedUs - kLastLookUs - m_logUs.at(ledOn), ledTakenUs};
    const QList<qint64> ledAnswersUs = gloveLinesSentUs(m_glove->record().sentChunks(), "Q9HW,LED,on=1");
    if (answerThatMetTheWait(ledWait, ledAnswersUs) < 0)
        order.removeAll(QStringLiteral("Q9HW,LED,on=1"));
    QVERIFY2(TestSupport::containsInOrder(log, order),
             qPrintable(log.join(QLatin1Char('\n')) + QStringLiteral("\nthe LED's answer: ")
                        + answerWaitText(ledWait, ledAnswersUs, *m_glove, m_logUs.at(ledOn))));
    QVERIFY2(TestSupport::containsInOrder(log, {">> AT+Q9HW=LED,1", "Q9HW,LED,on=1", "RESULT PASS"}),
             qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY(!log.join(QLatin1Char('\n')).contains(QStringLiteral("步骤超时")));

    // The report of that run.
    const QString path = m_files.filePath(QStringLiteral("pass.csv"));
    m_service->exportCsv(path);
    const QStringList lines = readLines(path);
    QCOMPARE(lines.size(), 12 + 11);
    QCOMPARE(lines.mid(0, 12), (QStringList{"key,value", "mode,board", "expect_sw,251351", "expect_hw,800001",
                                            "energy_limit_mv,50", "fps_min,119", "fps_max,121", "collect_ms,10000",
                                            "fps,0", "finger_rate,\"\"", "overall,PASS", "id,name,status,detail"}));
    QCOMPARE(lines.at(12), QStringLiteral("A1,系统时钟,pass,\"Q9HW,CLK,sysclk=240000000\""));
    QCOMPARE(lines.at(22), QStringLiteral("A11,本地fcode,pass,\"Q9HW,FCODE,raw=00000000 | judge=0x00000000 "
                                          "(raw=0x00000000)\""));
    QVERIFY(logOldestFirst().contains(QStringLiteral("导出 ") + path));
}

void TestHardwareTest::failingSingleBoardRun()
{
    simCall([](SimHardwareTestBoard &board) {
        board.sysclk = 199999999;
        board.sw = 251350;
        board.gyro[0] = board.gyro[1] = board.gyro[2] = 0.3; // norm 0.52
        board.txPeak[1] = 50.0;                              // not above 50
        board.canTx = 9;
        board.faultCode = 0x40; // bit 6 fails the single board
    });
    QVERIFY(runSingleBoard(false)); // nobody ticks the LED box
    QCOMPARE(m_service->overallResult(), QStringLiteral("FAIL"));
    QCOMPARE(m_service->statusText(), QStringLiteral("测试结束：FAIL"));
    for (const char *id : {"A1", "A2", "A3", "A5", "A10", "A11"})
        QVERIFY2(item(QLatin1String(id)).status == QLatin1String("fail"), id);
    QCOMPARE(item("A2").detail, QStringLiteral("期望 251351/800001 实际 251350/800001"));
    QCOMPARE(item("A11").detail,
             QStringLiteral("Q9HW,FCODE,raw=00000040 | judge=0x00000040 (raw=0x00000040)"));
    QCOMPARE(item("A6").status, QStringLiteral("skip"));
    QCOMPARE(item("A4").status, QStringLiteral("fail"));
    QCOMPARE(item("A4").detail, QStringLiteral("未勾选目视确认"));
}

void TestHardwareTest::valuesWithANulFailTheirItems()
{
    // The firmware's clock and fault-code values end at a NUL byte with more
    // after it: neither is read as the number before the NUL.
    simCall([](SimHardwareTestBoard &board) {
        board.replyOverride.insert("CLK", QByteArrayLiteral("Q9HW,CLK,sysclk=240000000\0junk"));
        board.replyOverride.insert("FCODE", QByteArrayLiteral("Q9HW,FCODE,raw=0\0FFFFFFFF"));
    });
    QVERIFY(runSingleBoard());
    QCOMPARE(m_service->overallResult(), QStringLiteral("FAIL"));
    QCOMPARE(item("A1").status, QStringLiteral("fail"));
    QCOMPARE(item("A11").status, QStringLiteral("fail"));
    QCOMPARE(item("A11").detail.section(QStringLiteral(" | "), 1),
             QStringLiteral("judge=0x00000000 (raw=0x00000000)"));
    for (const char *id : {"A2", "A3", "A4", "A5", "A10"})
        QVERIFY2(item(QLatin1String(id)).status == QLatin1String("pass"), id);
    // The log shows the NUL written out, on the line it came in.
    const QStringList log = logOldestFirst();
    QVERIFY2(log.contains(QStringLiteral("Q9HW,CLK,sysclk=240000000\\x00junk")),
             qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY(log.contains(QStringLiteral("Q9HW,FCODE,raw=0\\x00FFFFFFFF")));
}

void TestHardwareTest::repliesThatNeverCome()
{
    // No PING answer (fails nothing), no clock and no IMU answer (those two
    // fail by time-out); the run goes on and ends.
    simCall([](SimHardwareTestBoard &board) { board.silentKeys = {"PING", "CLK", "IMU"}; });
    QVERIFY(runSingleBoard());
    QCOMPARE(m_service->overallResult(), QStringLiteral("FAIL"));
    QCOMPARE(item("A1").status, QStringLiteral("fail"));
    QCOMPARE(item("A1").detail, QStringLiteral("超时"));
    QCOMPARE(item("A2").status, QStringLiteral("pass"));
    QCOMPARE(item("A3").detail, QStringLiteral("超时"));
    QCOMPARE(item("A11").status, QStringLiteral("pass"));
    const QStringList log = logOldestFirst();
    QVERIFY(TestSupport::containsInOrder(log, {">> AT+Q9HW=PING", "步骤超时 step=2", ">> AT+Q9HW=CLK",
                                               "步骤超时 step=3", ">> AT+Q9HW=VER", ">> AT+Q9HW=IMU",
                                               "步骤超时 step=5", ">> AT+Q9HW=LED,1", "RESULT FAIL"}));
}

void TestHardwareTest::lateClockReplyRunsTheStepAgain()
{
    simCall([](SimHardwareTestBoard &board) { board.silentKeys = {"CLK", "IMU"}; });
    m_service->openPort(kPort);
    m_service->startTest();
    QVERIFY(waitForStep(5, kRunMs));
    QCOMPARE(item("A1").detail, QStringLiteral("超时"));
    // The clock answer turns up while the IMU step waits.
    simCall([](SimHardwareTestBoard &board) { board.silentKeys = {}; });
    m_glove->call([](GloveSimulator &sim) { sim.sendReply("Q9HW,CLK,sysclk=250000000\r\n"); });
    QVERIFY(QTest::qWaitFor([&] { return item("A1").status == QLatin1String("pass"); }, kStepMs));
    QCOMPARE(item("A1").detail, QStringLiteral("Q9HW,CLK,sysclk=250000000"));
    // The run went back to the version step and on from there.
    QVERIFY(QTest::qWaitFor([&] { return m_service->step() == 7; }, kRunMs));
    const QList<QByteArray> commands = simCommands();
    QCOMPARE(commands.count("AT+Q9HW=VER"), 2);
    QCOMPARE(commands.count("AT+Q9HW=IMU"), 2);
    QCOMPARE(item("A3").status, QStringLiteral("pass")); // the second IMU request was answered
    m_service->stopTest();
}

void TestHardwareTest::aLongDeviceLineIsCutInItsItem()
{
    // An item's detail is the device's line, shown in a cell of the page's
    // table and written to the report: it is cut there, whatever the device
    // sent.
    simCall([](SimHardwareTestBoard &board) { board.silentKeys = {"PING", "CLK"}; });
    m_service->openPort(kPort);
    m_service->startTest();
    // A reply is taken once its request has gone out.
    QVERIFY(QTest::qWaitFor([&] { return simCommands().contains("AT+Q9HW=PING"); }, kStepMs));
    m_service->onBytesReceived("Q9HW,PING,ok=1\n");
    QCOMPARE(m_service->step(), 3);
    const QByteArray line = "Q9HW,CLK,sysclk=240000000," + QByteArray(50000, 'z');
    m_service->onBytesReceived(line + "\n");
    QCOMPARE(m_service->step(), 4);
    const QString detail = item("A1").detail;
    QCOMPARE(detail, boundedText(QString::fromLatin1(line), Q9HardwareTestService::kDetailChars));
    QVERIFY(detail.size() < Q9HardwareTestService::kDetailChars + 64);
    m_service->stopTest();
}

void TestHardwareTest::replyLinesInPieces()
{
    // Replies that the receive path has to put together: a line split over
    // chunks, a line ended by a carriage return only, a line behind a lot of
    // other bytes, lines of no known key, and the LED lines during the LED step.
    simCall([](SimHardwareTestBoard &board) { board.silentKeys = {"PING", "CLK", "VER"}; });
    m_service->openPort(kPort);
    m_service->startTest();
    QVERIFY(QTest::qWaitFor([&] { return simCommands().contains("AT+Q9HW=PING"); }, kStepMs));
    m_service->onBytesReceived("garbage Q9HW,PI");
    QCOMPARE(m_service->step(), 2);
    m_service->onBytesReceived("NG,ok=1\r");
    QCOMPARE(m_service->step(), 3); // the PING ended by its carriage return
    QCOMPARE(item("A1").status, QStringLiteral("running"));

    m_service->onBytesReceived(QByteArray(600, 'x'));
    m_service->onBytesReceived("Q9HW,WHAT,x=1\n"); // no known key: the wait goes on
    // Nor does a reply of a request the run has not sent decide anything.
    m_service->onBytesReceived("Q9HW,FCODE,raw=00000000\nQ9HW,VER,sw=251351,hw=800001\n");
    QTest::qWait(50);
    QCOMPARE(m_service->step(), 3);
    QCOMPARE(item("A1").status, QStringLiteral("running"));
    QCOMPARE(item("A2").status, QStringLiteral("pending"));
    QCOMPARE(item("A11").status, QStringLiteral("pending"));
    m_service->onBytesReceived(QByteArray(70000, 'y') + "Q9HW,CLK,sys");
    m_service->onBytesReceived("clk=230000000\r\n");
    QCOMPARE(item("A1").status, QStringLiteral("pass"));
    QCOMPARE(item("A1").detail, QStringLiteral("Q9HW,CLK,sysclk=230000000"));
    QCOMPARE(m_service->step(), 4);
    m_service->onBytesReceived("Q9HW,VER,sw=251351,hw=800001\n");
    QVERIFY(waitForStep(7, kStepMs));
    m_service->onBytesReceived("Q9HW,LED,color=G\r\nQ9HW,LED,color=B\r\n");
    QTest::qWait(100);
    QCOMPARE(m_service->step(), 7);
    QCOMPARE(item("A4").status, QStringLiteral("running"));
    m_service->stopTest();
}

void TestHardwareTest::stopKeepsTheItems()
{
    m_service->openPort(kPort);
    m_service->startTest();
    QVERIFY(waitForStep(7, kRunMs));
    QSignalSpy running(m_service.get(), &Q9HardwareTestService::runningChanged);
    m_service->startTest(); // already running: nothing
    QCOMPARE(m_service->step(), 7);
    m_service->stopTest();
    QCOMPARE(running.count(), 1);
    QVERIFY(!m_service->running());
    QCOMPARE(m_service->statusText(), QStringLiteral("已停止"));
    QVERIFY(m_service->overallResult().isEmpty());
    QCOMPARE(item("A1").status, QStringLiteral("pass"));
    QCOMPARE(item("A4").status, QStringLiteral("running"));
    QVERIFY(TestSupport::containsInOrder(logOldestFirst(), {">> AT+Q9HW=LED,1", ">> AT+Q9HW=LED,0",
                                                            ">> AT+PC_STREAM=NO", ">> AT+STREAM_MODE=0"}));
    QVERIFY(QTest::qWaitFor([&] { return simCommands().count("AT+Q9HW=LED,0") == 1; }, kStepMs));
    QVERIFY(!simCommands().contains("AT+Q9HW=TX"));

    m_service->closePort();
    QCOMPARE(m_service->statusText(), QStringLiteral("已断开"));
    QVERIFY(!m_service->connected());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());
}

void TestHardwareTest::portTakenDuringARun()
{
    simCall([](SimHardwareTestBoard &board) { board.silentKeys = {"FCODE"}; });
    m_service->openPort(kPort);
    m_service->startTest();
    QVERIFY(waitForStep(7, kRunMs));
    m_service->setLedVisualConfirmed(true);
    QVERIFY(waitForStep(10, kRunMs));

    // Another page takes the port while the fault-code step waits.
    SerialTransport console;
    console.setOwnerKey(QStringLiteral("AppShell.SerialPage"));
    QVERIFY(console.openPort(kPort, 921600));
    QVERIFY(!m_service->connected());
    QVERIFY(m_service->running());

    QVERIFY(QTest::qWaitFor([&] { return !m_service->running(); }, kRunMs));
    QCOMPARE(m_service->overallResult(), QStringLiteral("FAIL"));
    QCOMPARE(item("A11").detail, QStringLiteral("超时"));
    QCOMPARE(m_service->statusText(), QStringLiteral("测试结束：FAIL"));
    const QStringList log = logOldestFirst();
    QVERIFY2(TestSupport::containsInOrder(log, {"步骤超时 step=10", ">> AT+Q9HW=LED,0", "ERR: Serial port is not open",
                                                "RESULT FAIL"}),
             qPrintable(log.join(QLatin1Char('\n'))));
}

void TestHardwareTest::assembledGloveRun()
{
    m_glove->call([](GloveSimulator &sim) { QVERIFY(useAssembledGloveStream(sim)); });
    // Limits wide enough that a busy machine's start of the stream does not
    // decide the rates; the interval verdict is checked against its own numbers.
    m_service->setTestMode(1);
    m_service->setCollectMs(3000);
    m_service->setFpsMin(100.0);
    m_service->setFpsMax(140.0);
    m_service->openPort(kPort);
    QVERIFY(m_service->connected());
    QSignalSpy stats(m_service.get(), &Q9HardwareTestService::statsChanged);
    m_service->startTest();
    QCOMPARE(m_service->statusText(), QStringLiteral("整机：开启MAG_HAND流"));
    QCOMPARE(item("B1").detail, QStringLiteral("采集3s，允许丢失=0"));
    QCOMPARE(item("B6").detail, QStringLiteral("采集中"));
    QVERIFY(QTest::qWaitFor([&] { return !m_service->running(); }, kRunMs));
    QVERIFY(stats.count() >= 3); // the start, an fps every 60 frames, the evaluation

    // Loss, energies, IMUs, version and fault code.
    QCOMPARE(item("B1").status, QStringLiteral("pass"));
    QVERIFY(item("B1").detail.startsWith(QStringLiteral("允许丢失:0 | F0=")));
    QCOMPARE(item("B1").detail.count(QStringLiteral("loss=0")), 5);
    QCOMPARE(item("B4").status, QStringLiteral("pass"));
    QVERIFY2(QRegularExpression(QStringLiteral("^F0=5\\d\\.\\dmV; F1=5\\d\\.\\dmV; F2=5\\d\\.\\dmV; F3=5\\d\\.\\dmV; "
                                               "F4=5\\d\\.\\dmV 限值≥50mV$"))
                 .match(item("B4").detail)
                 .hasMatch(),
             qPrintable(item("B4").detail));
    QCOMPARE(item("B6").status, QStringLiteral("pass"));
    QVERIFY2(item("B6").detail.startsWith(QStringLiteral("local OK; F0=OK; F1=OK; F2=OK; F3=OK; F4=OK | Q9HW,IMU,who=112")),
             qPrintable(item("B6").detail));
    QCOMPARE(item("B7").detail,
             QStringLiteral("期望 251351/800001 实际 251351/800001；五指节点版本未入MAG_HAND，需金样人工核对"));
    QCOMPARE(item("B8").detail, QStringLiteral("Q9HW,FCODE,raw=00000000 | judge=0x00000000 (raw=0x00000000) 腕断连已忽略"));

    // Rates about 120 Hz for every finger.
    QCOMPARE(item("B3").status, QStringLiteral("pass"));
    QCOMPARE(item("B3").detail, m_service->fingerRateText());
    const QRegularExpression rate(QStringLiteral("F(\\d)=(\\d+\\.\\d)Hz loss=0 end=-?\\d+"));
    int fingers = 0;
    for (auto it = rate.globalMatch(item("B3").detail); it.hasNext(); ++fingers) {
        const double hz = it.next().captured(2).toDouble();
        QVERIFY2(hz > 100.0 && hz < 125.0, qPrintable(item("B3").detail));
    }
    QCOMPARE(fingers, 5);
    QVERIFY(m_service->fps() > 100.0 && m_service->fps() < 125.0);

    // The frame-rate item says what it measured, and its verdict follows from that.
    const QRegularExpressionMatch b2 =
        QRegularExpression(QStringLiteral("^fps=(\\d+\\.\\d\\d) meanΔ=(\\d+\\.\\d\\d)ms minΔ=(\\d+) maxΔ=(\\d+) "
                                          "minHz=\\d+\\.\\d maxHz=\\d+\\.\\d frames=(\\d+)$"))
            .match(item("B2").detail);
    QVERIFY2(b2.hasMatch(), qPrintable(item("B2").detail));
    const double fps = b2.captured(1).toDouble();
    const int minDelta = b2.captured(3).toInt();
    const int maxDelta = b2.captured(4).toInt();
    QVERIFY(b2.captured(5).toInt() > 250);
    const bool steady = fps >= 100.0 && fps <= 140.0 && minDelta >= 6 && maxDelta <= 11;
    QCOMPARE(item("B2").status, steady ? QStringLiteral("pass") : QStringLiteral("fail"));
    QCOMPARE(m_service->overallResult(), steady ? QStringLiteral("PASS") : QStringLiteral("FAIL"));

    // The stream was on for the collection only.
    QVERIFY(TestSupport::containsInOrder(logOldestFirst(),
                                         {">> AT+PC_STREAM=YES", ">> AT+STREAM_MODE=10000", ">> AT+PC_STREAM=NO",
                                          ">> AT+STREAM_MODE=0", ">> AT+Q9HW=VER", ">> AT+Q9HW=IMU", ">> AT+Q9HW=FCODE",
                                          ">> AT+Q9HW=LED,0"}));
    int sent = 0;
    m_glove->call([&](GloveSimulator &sim) { sent = assembledGloveStream(sim)->framesSent(); });
    QTest::qWait(200);
    int later = 0;
    m_glove->call([&](GloveSimulator &sim) { later = assembledGloveStream(sim)->framesSent(); });
    QCOMPARE(later, sent);
}

void TestHardwareTest::assembledGloveFailures()
{
    // Finger 2 loses updates, finger 3's IMU is silent, finger 1's coils are
    // weak, the version is not the expected one and the thumb's fault bit is set.
    m_glove->call([](GloveSimulator &sim) {
        SimAssembledGloveStream *stream = useAssembledGloveStream(sim);
        stream->switches.lossFinger = 2;
        stream->switches.emptyImuFinger = 3;
        stream->switches.weakFinger = 1;
        SimHardwareTestBoard *board = hardwareTestBoard(sim);
        board->sw = 251300;
        board->faultCode = 0x21; // the thumb (bit 0) and the wrist (bit 5, ignored)
    });
    m_service->setTestMode(1);
    m_service->setCollectMs(1000);
    m_service->openPort(kPort);
    m_service->startTest();
    QVERIFY(QTest::qWaitFor([&] { return !m_service->running(); }, kRunMs));
    QCOMPARE(m_service->overallResult(), QStringLiteral("FAIL"));
    QCOMPARE(item("B1").status, QStringLiteral("fail"));
    QVERIFY2(QRegularExpression(QStringLiteral("F2=\\d+\\.\\dHz loss=[1-9]")).match(item("B1").detail).hasMatch(),
             qPrintable(item("B1").detail));
    QVERIFY(item("B1").detail.contains(QStringLiteral("F1=")) && item("B1").detail.contains(QStringLiteral("F3=")));
    QCOMPARE(item("B4").status, QStringLiteral("fail"));
    QVERIFY2(QRegularExpression(QStringLiteral("F1=2\\.\\dmV")).match(item("B4").detail).hasMatch(),
             qPrintable(item("B4").detail));
    QCOMPARE(item("B6").status, QStringLiteral("fail"));
    QVERIFY(item("B6").detail.startsWith(QStringLiteral("local OK; F0=OK; F1=OK; F2=OK; F3=空; F4=OK | ")));
    QCOMPARE(item("B7").status, QStringLiteral("fail"));
    QCOMPARE(item("B8").status, QStringLiteral("fail"));
    QCOMPARE(item("B8").detail,
             QStringLiteral("Q9HW,FCODE,raw=00000021 | judge=0x00000001 (raw=0x00000021) 腕断连已忽略"));

    // The report of the assembled glove.
    const QString path = m_files.filePath(QStringLiteral("glove.csv"));
    m_service->exportCsv(path);
    const QStringList lines = readLines(path);
    QCOMPARE(lines.value(1), QStringLiteral("mode,assy_five_finger"));
    QCOMPARE(lines.value(7), QStringLiteral("collect_ms,1000"));
    QCOMPARE(lines.value(9), QStringLiteral("finger_rate,\"") + m_service->fingerRateText() + QLatin1Char('"'));
    QCOMPARE(lines.value(10), QStringLiteral("overall,FAIL"));
    QCOMPARE(lines.size(), 12 + 7);
    QVERIFY(lines.value(16).startsWith(QStringLiteral("B6,本地+五指IMU,fail,\"local OK; F0=OK;")));
}

void TestHardwareTest::reportBeforeAnyRun()
{
    const QString path = m_files.filePath(QStringLiteral("empty.csv"));
    m_service->exportCsv(path);
    QCOMPARE(readLines(path),
             (QStringList{"key,value", "mode,board", "expect_sw,251351", "expect_hw,800001", "energy_limit_mv,50",
                          "fps_min,119", "fps_max,121", "collect_ms,10000", "fps,0", "finger_rate,\"\"", "overall,",
                          "id,name,status,detail", "A1,系统时钟,pending,\"\"", "A2,版本匹配,pending,\"\"",
                          "A3,本地IMU,pending,\"\"", "A4,三色LED,pending,\"\"", "A5,TX驱动+监测,pending,\"\"",
                          "A6,PPS×6,pending_fixture,\"\"", "A7,手指座UART×6,pending_fixture,\"\"",
                          "A8,USART6回环,pending_fixture,\"\"", "A9,USART4焊盘,pending_fixture,\"\"",
                          "A10,CANFD,pending,\"\"", "A11,本地fcode,pending,\"\""}));

    m_service->setTestMode(1);
    m_service->setFpsMax(120.0456);
    m_service->exportCsv(path); // replaces the file
    const QStringList glove = readLines(path);
    QCOMPARE(glove.size(), 12 + 7);
    QCOMPARE(glove.at(1), QStringLiteral("mode,assy_five_finger"));
    QCOMPARE(glove.at(6), QStringLiteral("fps_max,120.046"));
    QCOMPARE(glove.at(12), QStringLiteral("B1,五指丢包(=0),pending,\"\""));
    QCOMPARE(glove.last(), QStringLiteral("B8,fcode(忽略腕),pending,\"\""));

    const QRegularExpression name(QStringLiteral("^.+/Q9_HWTEST_\\d{8}_\\d{6}\\.csv$"));
    QVERIFY(name.match(m_service->defaultCsvPath()).hasMatch());
    QVERIFY(m_service->defaultCsvPath().startsWith(QDir::homePath()));
}

void TestHardwareTest::reportQuotingAndFailures()
{
    // A reply with a quoted field and commas stays one field, its double
    // quotes turned into single ones; the terminal controls it holds (clear
    // the screen, set the title) are written escaped, as the log shows them.
    simCall([](SimHardwareTestBoard &board) {
        board.replyOverride.insert("CLK", "Q9HW,CLK,sysclk=240000000,src=\"PLL,HSE\",note=\x1B[2J\x1B]0;Q9\x07");
    });
    m_service->openPort(kPort);
    m_service->startTest();
    QVERIFY(waitForStep(5, kRunMs));
    m_service->stopTest();
    QCOMPARE(item("A1").status, QStringLiteral("pass"));
    const QString path = m_files.filePath(QStringLiteral("quoted.csv"));
    m_service->exportCsv(path);
    const QStringList lines = readLines(path);
    QCOMPARE(lines.size(), 12 + 11);
    QCOMPARE(lines.value(12), QStringLiteral("A1,系统时钟,pass,\"Q9HW,CLK,sysclk=240000000,src='PLL,HSE',"
                                             "note=\\x1B[2J\\x1B]0;Q9\\x07\""));
    const QByteArray bytes = TestSupport::readTextFile(path).toUtf8();
    QVERIFY(!bytes.contains('\x1B') && !bytes.contains('\x07'));

    // A report that cannot be written is said so, and leaves nothing behind.
    const QString status = m_service->statusText();
    int failures = 0;
    for (const QString &bad : {m_files.filePath(QStringLiteral("no/such/folder/r.csv")), m_files.path(),
                               QString(), QStringLiteral("/proc/q9_report.csv")}) {
        m_service->exportCsv(bad);
        QVERIFY2(logOldestFirst().count(QStringLiteral("导出失败")) == ++failures, qPrintable(bad));
    }
    const QStringList saved = logOldestFirst().filter(QRegularExpression(QStringLiteral("^导出 ")));
    QCOMPARE(saved, QStringList{QStringLiteral("导出 ") + path}); // only the report that was written
    QCOMPARE(m_service->statusText(), status);
    QVERIFY(!QFileInfo::exists(m_files.filePath(QStringLiteral("no"))));

    QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/q9_report.csv"))); // nobody, not even root, writes there
}

QTEST_GUILESS_MAIN(TestHardwareTest)
#include "test_hardware_test.moc"
