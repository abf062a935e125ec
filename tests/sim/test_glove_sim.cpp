// The glove simulator itself: its own frame code against the byte strings
// the protocol prints, its splitter, its payload layouts, its switches, its
// roles, and the simulator as its own process.

#include "sim/glove/GloveSimThread.h"
#include "sim/glove/GloveSimulator.h"
#include "sim/glove/MainBoardApp.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimControl.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimVersionPayload.h"
#include "sim/glove/SimWire.h"
#include "tests/common/TestSupport.h"
#include "tests/sim/InProcessGlove.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <memory>

using SimWire::HostUnit;

Q_DECLARE_METATYPE(SimLineRule)

namespace {

constexpr int kWaitMs = 3000;
// A simulator process on a busy machine may take long to load and start; its
// "ready" line is waited for as long as this test may take for its whole run.
constexpr int kProcessStartMs = 120000;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The processor time this process has used, in microseconds.
qint64 processCpuUs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

MainBoardApp *mainApp(GloveSimulator &sim)
{
    return dynamic_cast<MainBoardApp *>(sim.role(GloveSimulator::kMainBoard));
}

// Starts the simulator as its own process and waits for its "ready" line;
// *out gets what it printed until then.
bool startSimProcess(QProcess &sim, const QStringList &arguments, QByteArray *out)
{
    sim.start(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-glove-sim"), arguments);
    if (!sim.waitForStarted(kProcessStartMs))
        return false;
    QDeadlineTimer deadline(kProcessStartMs);
    while (!out->contains("ready\n") && !deadline.hasExpired())
        if (sim.waitForReadyRead(100))
            *out += sim.readAllStandardOutput();
    return out->contains("ready\n");
}

class LineFeature : public SimFeature
{
public:
    bool onAtLine(SimRole &app, const HostUnit &unit) override
    {
        if (!unit.isAt("AT+HELLO"))
            return false;
        app.replyAt("\r\nHELLO FROM FEATURE\r\n");
        return true;
    }
};

} // namespace

class TestGloveSim : public QObject
{
    Q_OBJECT
private slots:
    void wireMatchesPrintedBytes();
    void splitterCases_data();
    void splitterCases();
    void splitterTimesAndPieces();
    void versionPayloadOffsets();
    void answersOnTheTestsEventLoop();
    void replySwitches();
    void lineHoldsRepeatsAndLoses_data();
    void lineHoldsRepeatsAndLoses();
    void anAnswerIsLoggedWhenItLeaves();
    void theProgramsOutputFlushIsRecorded();
    void silentAndEcho();
    void bytesOnTheirWayAreNotRead();
    void streamStopsAndResumes();
    void pacedLineWaitsWithoutSpinning();
    void pacedLineKeepsItsPaceWhenWokenLate();
    void passthroughRoutesToTheTarget();
    void featuresAnswerFirst();
    void rolesSwitchAndPowerCycle();
    void unplugAndReplug();
    void hangUpAndReplug();
    void threadHeldNowAndThen();
    void recordWaitLetsTheWaitersWritesGo();
    void runsAsItsOwnProcess();
    void processEndsOnSignalAndRemovesLinks();
    void processStreamsMagHandAtItsRate();
    void processHeldNowAndThen();
};

void TestGloveSim::wireMatchesPrintedBytes()
{
    QCOMPARE(SimWire::crc32(1, "abc"), 0xCBA7F2E7u);
    QCOMPARE(SimWire::crc32(0, "abc"), 0xCA6598D0u);
    QCOMPARE(SimWire::commandFrame(35003, 100.0f, 200.0f, 300, 400, 500, 600),
             hex("55 AA BB 88 18 00 00 00 C8 42 00 00 48 43 2C 01 00 00 90 01 00 00 F4 01 00 00 58 02 00 00 40 97 46 6A"));
    QCOMPARE(SimWire::commandFrame(35000), hex("55 AA B8 88 18 00") + QByteArray(24, '\0') + hex("59 B4 81 93"));
    const QByteArray reply = SimWire::deviceFrame(0x0102, "xy");
    QCOMPARE(reply.left(8), hex("AA 55 02 01 02 00 78 79"));
    QCOMPARE(SimWire::readLe32(reply, 8), SimWire::crc32(1, reply.left(8)));
}

void TestGloveSim::splitterCases_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("kinds"); // A: AT line, F: good frame, B: bad frame, O: other bytes

    const QByteArray command = SimWire::commandFrame(1);
    QByteArray broken = command;
    broken[10] = char(broken.at(10) ^ 1);
    QTest::newRow("at line") << QByteArray("AT+SETNO\r\n") << QStringLiteral("A");
    QTest::newRow("command frame") << command << QStringLiteral("F");
    QTest::newRow("device-marked frame") << SimWire::deviceFrame(30200, QByteArray(3, 'p')) << QStringLiteral("F");
    QTest::newRow("bad crc") << broken << QStringLiteral("B");
    QTest::newRow("noise, frame, line") << QByteArray("zz\x55\x13") + command + "AT\r\n" << QStringLiteral("OFA");
    QTest::newRow("handshake text is other bytes") << QByteArray("TF85GYB_ZPRSDGYB") << QStringLiteral("O");
    QTest::newRow("frame right after a line") << QByteArray("AT+UART4=NO\r\n") + command << QStringLiteral("AF");
}

void TestGloveSim::splitterCases()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, kinds);
    SimWire::HostStreamSplitter splitter;
    // Byte by byte and all at once give the same units.
    for (int piece : {1, int(input.size())}) {
        splitter.clear();
        QString seen;
        QByteArray joined;
        for (int at = 0; at < input.size(); at += piece) {
            splitter.feed(input.mid(at, piece), at);
            for (const HostUnit &u : splitter.takeUnits()) {
                seen += u.kind == HostUnit::AtLine ? QLatin1Char('A')
                        : u.kind == HostUnit::Other ? QLatin1Char('O')
                        : u.crcOk                   ? QLatin1Char('F')
                                                    : QLatin1Char('B');
                joined += u.bytes;
            }
        }
        if (piece == 1)
            seen.replace(QRegularExpression(QStringLiteral("O+")), QStringLiteral("O"));
        QCOMPARE(seen, kinds);
        QCOMPARE(joined, input);
    }
}

void TestGloveSim::splitterTimesAndPieces()
{
    SimWire::HostStreamSplitter splitter;
    const QByteArray frame = SimWire::commandFrame(35000, 12.0f);
    splitter.feed(frame.left(5), 1000);
    QVERIFY(splitter.takeUnits().isEmpty());
    splitter.feed(frame.mid(5), 4000);
    const QList<HostUnit> units = splitter.takeUnits();
    QCOMPARE(units.size(), 1);
    QCOMPARE(units[0].firstUs, 1000);
    QCOMPARE(units[0].lastUs, 4000);
    QVERIFY(units[0].isCommand(35000));
    QCOMPARE(units[0].p0(), 12.0f);
    QCOMPARE(units[0].word(5), 0u);
}

void TestGloveSim::versionPayloadOffsets()
{
    SimVersionPayload::Aggregate a;
    a.version = 0x01020304;
    a.boardNumber = 0x0A0B;
    a.boardCode = "ABCDEF";
    a.serials[0] = {0x11, 0x12, 0x13};
    a.serials[6] = {0x71, 0x72, 0x73};
    a.moduleCodes[5] = 0x3132;
    a.handType = 1;
    a.extendedFlag = 1;
    a.blVersion = 0xB1B2B3B4;
    const QByteArray narrow = SimVersionPayload::aggregateForm(a, false);
    const QByteArray wide = SimVersionPayload::aggregateForm(a, true);
    QCOMPARE(narrow.size(), 250);
    QCOMPARE(wide.size(), 252);
    QCOMPARE(narrow.mid(8, 2), hex("0B 0A"));
    QCOMPARE(wide.mid(8, 4), QByteArray("ABCD"));
    QCOMPARE(narrow.mid(10, 4), hex("11 00 00 00"));
    QCOMPARE(wide.mid(12, 4), hex("11 00 00 00"));
    QCOMPARE(narrow.mid(82, 4), hex("71 00 00 00"));
    QCOMPARE(narrow.mid(152, 2), hex("32 31"));
    QCOMPARE(narrow.at(230), char(1));
    QCOMPARE(wide.at(233), char(1));
    QCOMPARE(narrow.mid(246, 4), hex("B4 B3 B2 B1"));
    QCOMPARE(wide.mid(248, 4), hex("B4 B3 B2 B1"));

    SimVersionPayload::Identity id;
    id.version = 7;
    id.serialText = "SERIAL";
    QCOMPARE(SimVersionPayload::identityForm(id, false).size(), 42);
    const QByteArray withText = SimVersionPayload::identityForm(id, true);
    QCOMPARE(withText.size(), 58);
    QCOMPARE(withText.mid(38, 7), QByteArray("SERIAL\0", 7));
    QCOMPARE(SimVersionPayload::shortForm(5).size(), 10);
}

void TestGloveSim::answersOnTheTestsEventLoop()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.board(0).versionPayload = SimVersionPayload::shortForm(250001);
    glove.send(SimWire::commandFrame(1));
    const QByteArray expected = SimWire::deviceFrame(255, SimVersionPayload::shortForm(250001));
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, expected, kWaitMs);
    QCOMPARE(glove.sim.record().commandFrames(1).size(), 1);
    QCOMPARE(glove.sim.record().sentBytes(), expected);
}

void TestGloveSim::lineHoldsRepeatsAndLoses_data()
{
    using Action = SimLineRule::Action;
    using Fate = SimLineRequest::Fate;
    QTest::addColumn<SimLineRule>("rule");
    QTest::addColumn<bool>("atLines");       // the requests are "AT+SETNO" lines, else version queries
    QTest::addColumn<bool>("bootLoaderErase"); // the requests are erases of board 0's boot-loader (answered 100 ms later)
    QTest::addColumn<QList<int>>("fates");   // of the three requests (SimLineRequest::Fate)
    QTest::addColumn<QList<int>>("answers"); // how many answers each gave
    QTest::addColumn<int>("heldMs");         // the second request's first answer left at least this late

    const auto fates = [](Fate a, Fate b, Fate c) { return QList<int>{int(a), int(b), int(c)}; };
    const Fate ok = Fate::Answered;
    QTest::newRow("the second held 600 ms") << SimLineRule::frame(1, Action::Hold, 2, 1).holding(600) << false
                                            << false << fates(ok, ok, ok) << QList<int>{1, 1, 1} << 600;
    QTest::newRow("the second answered twice") << SimLineRule::frame(1, Action::Twice, 2, 1).repeatingAfter(300)
                                               << false << false << fates(ok, ok, ok) << QList<int>{1, 2, 1} << 0;
    QTest::newRow("the second lost on the line") << SimLineRule::frame(1, Action::LoseRequest, 2, 1) << false << false
                                                 << fates(ok, Fate::Lost, ok) << QList<int>{1, 0, 1} << 0;
    QTest::newRow("the first two ignored (starting)") << SimLineRule::frame(1, Action::Ignore, 1, 2) << false << false
                                                      << fates(Fate::Ignored, Fate::Ignored, ok)
                                                      << QList<int>{0, 0, 1} << 0;
    QTest::newRow("the third's answer lost") << SimLineRule::frame(1, Action::LoseAnswer, 3) << false << false
                                             << fates(ok, ok, Fate::AnswerLost) << QList<int>{1, 1, 0} << 0;
    QTest::newRow("an AT line held") << SimLineRule::atLine("AT+SETNO", Action::Hold, 2, 1).holding(500) << true
                                     << false << fates(ok, ok, ok) << QList<int>{1, 1, 1} << 500;
    QTest::newRow("another board's requests untouched")
        << SimLineRule::frame(1, Action::LoseRequest, 1, -1, GloveSimulator::kWirelessChip) << false << false
        << QList<int>{} << QList<int>{} << 0;
    QTest::newRow("an answer given later held too")
        << SimLineRule::frame(35, Action::Hold, 2, 1).holding(500) << false << true << fates(ok, ok, ok)
        << QList<int>{1, 1, 1} << 600;
}

// The line between program and glove holds back, repeats or loses the
// requests a rule picks, and the glove's log tells what became of each.
void TestGloveSim::lineHoldsRepeatsAndLoses()
{
    QFETCH(SimLineRule, rule);
    QFETCH(bool, atLines);
    QFETCH(bool, bootLoaderErase);
    QFETCH(QList<int>, fates);
    QFETCH(QList<int>, answers);
    QFETCH(int, heldMs);

    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamOnAtStart = false;
    glove.sim.board(0).versionPayload = SimVersionPayload::shortForm(250002);
    if (bootLoaderErase) {
        glove.sim.requestRole(GloveSimulator::kMainBoard, SimRoleKind::BootLoader);
        QTRY_COMPARE_WITH_TIMEOUT(glove.sim.roleKind(0), SimRoleKind::BootLoader, kWaitMs);
    }
    glove.sim.setLineRules({rule});
    const QByteArray request = atLines ? QByteArray("AT+SETNO\r\n") : SimWire::commandFrame(bootLoaderErase ? 35 : 1);
    QList<qint64> sentUs;
    for (int i = 0; i < 3; ++i) {
        const int heard = int(glove.sim.record().units().size());
        sentUs << SimClock::nowUs();
        glove.send(request);
        QTRY_VERIFY_WITH_TIMEOUT(glove.sim.record().units().size() > heard, kWaitMs);
    }
    // Everything the line still holds has left: the longest hold and repeat.
    QTest::qWait(1200);

    const QList<SimLineRequest> log = glove.sim.record().lineRequests();
    QCOMPARE(log.size(), fates.size());
    int answersSent = 0;
    for (int i = 0; i < log.size(); ++i) {
        QCOMPARE(log[i].occurrence, i + 1);
        QCOMPARE(int(log[i].fate), fates[i]);
        QCOMPARE(int(log[i].answersUs.size()), answers[i]);
        answersSent += answers[i];
    }
    if (heldMs > 0)
        QVERIFY2((log[1].answersUs.value(0) - log[1].unit.firstUs) / 1000 >= heldMs,
                 qPrintable(QString::number((log[1].answersUs.value(0) - log[1].unit.firstUs) / 1000)));
    // What reached the port is what the log says left the glove.
    const QByteArray oneAnswer = atLines ? QByteArray("\r\nOK\r\n")
                                 : bootLoaderErase
                                     ? SimWire::deviceFrame(100, QByteArray::fromHex("1000000000000000"))
                                     : SimWire::deviceFrame(255, glove.sim.board(0).versionPayload);
    const int expected = log.isEmpty() ? 3 : answersSent;
    QTRY_COMPARE_WITH_TIMEOUT(glove.received.count(oneAnswer), expected, kWaitMs);
}

// A held glove writes an answer only when its thread runs again: the log
// says when the answer really left (its last byte on the line), not when it
// was due, so a test judges the program's wait by what reached it.
void TestGloveSim::anAnswerIsLoggedWhenItLeaves()
{
    InProcessGlove glove;
    glove.takesBusyMachineHolds = false; // the test holds the glove's thread itself
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamOnAtStart = false;
    const QByteArray payload = SimVersionPayload::shortForm(250002);
    glove.sim.board(0).versionPayload = payload;
    glove.sim.faults().linePieceBytes = 4; // a paced line: the answer leaves in pieces
    glove.sim.setLineRules({SimLineRule::frame(1, SimLineRule::Action::Hold).holding(300)});
    glove.send(SimWire::commandFrame(1));
    QTRY_VERIFY_WITH_TIMEOUT(!glove.sim.record().lineRequests().isEmpty(), kWaitMs);
    const qint64 heardUs = glove.sim.record().lineRequests().first().unit.lastUs;
    QVERIFY2(glove.sim.record().sentChunks().isEmpty(), "the held answer left before the glove was held");
    // The glove's thread (this one) is held well past the time the answer is due.
    QThread::msleep(800);
    const qint64 backUs = SimClock::nowUs();
    const QByteArray answer = SimWire::deviceFrame(255, payload);
    QTRY_COMPARE_WITH_TIMEOUT(glove.received.count(answer), 1, kWaitMs);

    const QList<SimLineRequest> log = glove.sim.record().lineRequests();
    const QList<SimChunk> sent = glove.sim.record().sentChunks();
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.first().answersUs.size(), 1);
    const qint64 leftUs = log.first().answersUs.first();
    QVERIFY2(leftUs >= backUs, qPrintable(QStringLiteral("logged %1 ms after the glove heard the request, back %2 ms after")
                                              .arg((leftUs - heardUs) / 1000)
                                              .arg((backUs - heardUs) / 1000)));
    QVERIFY(sent.size() > 1);
    QCOMPARE(leftUs, sent.last().timeUs);
}

// The glove hears when the program throws its own output away (what a USB
// adapter had not sent is gone with it), and only then: a flush of the
// program's input is not one. The bytes that came before and after the
// flush are heard as ever.
void TestGloveSim::theProgramsOutputFlushIsRecorded()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamOnAtStart = false;
    const auto framesHeard = [&] { return glove.sim.record().commandFrames(1).size(); };
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(framesHeard(), 1, kWaitMs);
    QVERIFY(glove.port.clear(QSerialPort::Input));
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(framesHeard(), 2, kWaitMs);
    QVERIFY2(glove.sim.record().outputFlushesUs().isEmpty(), "an input flush was taken for an output flush");

    const qint64 beforeUs = SimClock::nowUs();
    QVERIFY(glove.port.clear(QSerialPort::Output));
    QTRY_COMPARE_WITH_TIMEOUT(glove.sim.record().outputFlushesUs().size(), 1, kWaitMs);
    QVERIFY(glove.sim.record().outputFlushesUs().first() >= beforeUs);
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(framesHeard(), 3, kWaitMs);
    QCOMPARE(glove.sim.record().outputFlushesUs().size(), 1);
    glove.sim.record().clear();
    QVERIFY(glove.sim.record().outputFlushesUs().isEmpty());
}

void TestGloveSim::replySwitches()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    const QByteArray payload = SimVersionPayload::shortForm(250002);
    const QByteArray reply = SimWire::deviceFrame(255, payload);
    glove.sim.board(0).versionPayload = payload;

    // Something before the reply, a delay, and a cut into two parts.
    glove.sim.faults().beforeReply = "junk";
    glove.sim.faults().replyDelayMs = 100;
    glove.sim.faults().splitReplyAt = 6;
    glove.sim.faults().splitGapMs = 80;
    const qint64 askedUs = SimClock::nowUs();
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("junk") + reply, kWaitMs);
    const QList<SimChunk> sent = glove.sim.record().sentChunks();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].bytes, QByteArray("junk") + reply.left(2));
    QVERIFY((sent[0].timeUs - askedUs) / 1000 >= 95);
    QVERIFY((sent[1].timeUs - sent[0].timeUs) / 1000 >= 75);

    // A first part that leaves late (the glove's thread was busy past the
    // time both parts were due) is still followed by the gap, never by the
    // rest at once.
    glove.received.clear();
    const int chunksBeforeLate = int(glove.sim.record().sentChunks().size());
    const int receivedBeforeLate = int(glove.sim.record().receivedBytes().size());
    const QByteArray ask = SimWire::commandFrame(1);
    glove.send(ask);
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.record().receivedBytes().size() >= receivedBeforeLate + ask.size(), kWaitMs);
    QTest::qSleep(300); // past the delay and the gap: nothing runs on this thread
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("junk") + reply, kWaitMs);
    const QList<SimChunk> late = glove.sim.record().sentChunks().mid(chunksBeforeLate);
    QCOMPARE(late.size(), 2);
    QCOMPARE(late[0].bytes, QByteArray("junk") + reply.left(2));
    QVERIFY2((late[1].timeUs - late[0].timeUs) / 1000 >= 75,
             qPrintable(QString::number((late[1].timeUs - late[0].timeUs) / 1000)));

    // Cut right after the reply's marker, whatever stands before it.
    glove.sim.faults() = SimFaults();
    glove.sim.faults().beforeReply = "noise!";
    glove.sim.faults().splitAfterMarker = true;
    glove.received.clear();
    const int chunksBefore = int(glove.sim.record().sentChunks().size());
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("noise!") + reply, kWaitMs);
    const QList<SimChunk> cut = glove.sim.record().sentChunks().mid(chunksBefore);
    QCOMPARE(cut.size(), 2);
    QCOMPARE(cut[0].bytes, QByteArray("noise!\xAA\x55"));
    QCOMPARE(cut[1].bytes, reply.mid(2));
    // ... also through the control channel.
    bool quit = false;
    QCOMPARE(SimControl::apply({&glove.sim}, "split-marker off", &quit), QByteArray("ok"));
    QVERIFY(!glove.sim.faults().splitAfterMarker);
    QCOMPARE(SimControl::apply({&glove.sim}, "split-marker on", &quit), QByteArray("ok"));
    QVERIFY(glove.sim.faults().splitAfterMarker);

    // One reply with a wrong CRC, then good ones again.
    glove.sim.faults() = SimFaults();
    glove.sim.faults().badCrcReplies = 1;
    glove.received.clear();
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(glove.received.size(), reply.size(), kWaitMs);
    QCOMPARE(glove.received.left(reply.size() - 4), reply.left(reply.size() - 4));
    QVERIFY(glove.received.right(4) != reply.right(4));
    glove.received.clear();
    glove.send(SimWire::commandFrame(1));
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, reply, kWaitMs);
}

void TestGloveSim::silentAndEcho()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamPeriodMs = 10;
    glove.sim.powerCycle();
    QTRY_VERIFY_WITH_TIMEOUT(!glove.received.isEmpty(), kWaitMs);

    glove.sim.faults().silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs); // what was on its way has arrived
    glove.received.clear();
    glove.send(SimWire::commandFrame(1));
    glove.send("AT+SETNO\r\n");
    QTest::qWait(150);
    QVERIFY(glove.received.isEmpty()); // neither answers nor stream
    QCOMPARE(glove.sim.record().atLines().size(), 1); // but it heard them

    glove.sim.faults().silent = false;
    glove.sim.faults().echoWithoutOk = true;
    glove.sim.mainBoard().streamPeriodMs = 0;
    glove.sim.powerCycle();
    QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs);
    glove.received.clear();
    glove.send("AT+SETNO\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("AT+SETNO\r\n"), kWaitMs);
    QTest::qWait(100);
    QCOMPARE(glove.received, QByteArray("AT+SETNO\r\n"));
}

void TestGloveSim::bytesOnTheirWayAreNotRead()
{
    // What the glove writes reaches the program's side of the terminal a
    // moment later, through the kernel's own buffer work: until the program
    // has read it, it is not "all read", however soon the glove looks.
    InProcessGlove glove;
    QVERIFY(glove.start());
    QVERIFY(QTest::qWaitFor([&] { return glove.sim.allSentRead(); }, kWaitMs));
    int calledRead = 0;
    for (int i = 0; i < 2000; ++i) {
        glove.sim.sendUnsolicited(QByteArray(1, 'x')); // written at once; the port reads only on the event loop
        calledRead += glove.sim.allSentRead() ? 1 : 0;
        if (i % 100 == 99) {
            QVERIFY(QTest::qWaitFor([&] { return glove.sim.allSentRead(); }, kWaitMs));
            QCOMPARE(glove.received.size(), i + 1);
        }
    }
    QCOMPARE(calledRead, 0);
}

void TestGloveSim::streamStopsAndResumes()
{
    struct Case
    {
        const char *name;
        bool oldFirmware;
        QByteArray stop;
        QByteArray answer;
        bool stops;
    };
    const QList<Case> cases{
        {"new firmware, PC_STREAM=NO", false, "AT+PC_STREAM=NO\r\n", "\r\nOK\r\n", true},
        {"old firmware, PC_STREAM=NO", true, "AT+PC_STREAM=NO\r\n", "", false},
        {"old firmware, SETNO", true, "AT+SETNO\r\n", "\r\nOK\r\n", true},
        {"STREAM_MODE=0", true, "AT+STREAM_MODE=0\r\n", "\r\nOK\r\n", true},
        {"pause frame", true, SimWire::commandFrame(3, 100.0f), "", true},
        {"unknown line", false, "AT+WHAT\r\n", "\r\nERROR\r\n", false},
    };
    for (const Case &c : cases) {
        InProcessGlove glove;
        QVERIFY(glove.start());
        glove.sim.mainBoard().ignoresPcStreamNo = c.oldFirmware;
        glove.sim.mainBoard().streamPeriodMs = 10;
        glove.sim.powerCycle();
        QTRY_VERIFY_WITH_TIMEOUT(!glove.received.isEmpty(), kWaitMs);
        glove.send(c.stop);
        QTRY_VERIFY2_WITH_TIMEOUT(glove.sim.record().receivedBytes().endsWith(c.stop), c.name, kWaitMs);
        const MainBoardApp *app = mainApp(glove.sim);
        QVERIFY2(app, c.name);
        QVERIFY2(app->streaming() == !c.stops, c.name);
        const QByteArray sent = glove.sim.record().sentBytes();
        QVERIFY2(c.answer.isEmpty() ? !sent.contains("OK") && !sent.contains("ERROR") : sent.contains(c.answer), c.name);
        if (c.stops) {
            QTRY_VERIFY_WITH_TIMEOUT(glove.sim.allSentRead(), kWaitMs);
            glove.received.clear();
            QTest::qWait(60);
            QVERIFY2(glove.received.isEmpty(), c.name);
        }
    }

    // The resume frame starts a paused stream again; a soft restart does too.
    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamPeriodMs = 10;
    glove.sim.powerCycle();
    glove.send(SimWire::commandFrame(3, 100.0f));
    QTRY_VERIFY_WITH_TIMEOUT(!mainApp(glove.sim)->streaming(), kWaitMs);
    glove.send(SimWire::commandFrame(3, 10000.0f));
    QTRY_VERIFY_WITH_TIMEOUT(mainApp(glove.sim)->streaming(), kWaitMs);
    glove.send("AT+SETNO\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!mainApp(glove.sim)->streaming(), kWaitMs);
    glove.send(SimWire::commandFrame(9));
    QTRY_VERIFY_WITH_TIMEOUT(mainApp(glove.sim)->streaming(), kWaitMs);
}

void TestGloveSim::pacedLineWaitsWithoutSpinning()
{
    // Raw-sized frames keep a line paced in 64-byte pieces nearly always busy:
    // the glove waits for the line most of the time, and waiting costs no
    // processor time.
    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamFrameId = 60002;
    glove.sim.mainBoard().streamPayloadSize = 4836;
    glove.sim.mainBoard().streamPeriodMs = 60;
    glove.sim.faults().linePieceBytes = 64;
    glove.sim.powerCycle();
    QTRY_VERIFY_WITH_TIMEOUT(!glove.received.isEmpty(), kWaitMs);

    QElapsedTimer wall;
    wall.start();
    const qint64 cpuBeforeUs = processCpuUs();
    const qsizetype receivedBefore = glove.received.size();
    // A second at least, and until the line has carried 20 kB (a stalled
    // process carries nothing while it stalls), in a loop of its own:
    // QTest::qWait sleeps between its turns and would pace the line itself.
    QEventLoop loop;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, &loop, [&] {
        if (wall.elapsed() >= 10000 || (wall.elapsed() >= 1000 && glove.received.size() - receivedBefore > 20000))
            loop.quit();
    });
    turn.start(20);
    loop.exec();
    const qint64 cpuUs = processCpuUs() - cpuBeforeUs;
    const qint64 wallUs = wall.nsecsElapsed() / 1000;
    // The line goes on at its pace (about 92 kB a second).
    QVERIFY2(glove.received.size() - receivedBefore > 20000,
             qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(glove.received.size() - receivedBefore).arg(wallUs / 1000)));
    // Carrying it costs a few percent of the wall time (a glove that spun
    // while it waited took three quarters and more); the sanitizers cost each
    // byte about four times the processor, and a busy machine more again.
#if defined(__SANITIZE_ADDRESS__)
    const qint64 shareOfWall = 2;
#else
    const qint64 shareOfWall = 4;
#endif
    QVERIFY2(cpuUs * shareOfWall < wallUs,
             qPrintable(QStringLiteral("%1 us of processor time in %2 us").arg(cpuUs).arg(wallUs)));
}

void TestGloveSim::pacedLineKeepsItsPaceWhenWokenLate()
{
    // A busy machine wakes the glove's line a few milliseconds late each time:
    // the line still carries what a real one carries in that time, so a
    // stream that fills most of the line does not fall ever further behind
    // (and the answers queued behind it with it).
    InProcessGlove glove;
    // The test holds the glove's thread itself, a few milliseconds at a time,
    // and measures what the line carries meanwhile: a busy machine's holds of
    // hundreds of milliseconds stop the line outright, which no pacing can
    // make up, so they are not taken here.
    glove.takesBusyMachineHolds = false;
    QVERIFY(glove.start());
    glove.sim.mainBoard().streamFrameId = 60002;
    glove.sim.mainBoard().streamPayloadSize = 4836;
    glove.sim.mainBoard().streamPeriodMs = 60; // 4846 bytes every 60 ms: 80 kB a second
    glove.sim.faults().linePieceBytes = 64;
    glove.sim.powerCycle();
    QTRY_VERIFY_WITH_TIMEOUT(!glove.received.isEmpty(), kWaitMs);

    // The glove shares the test's thread: holding it 4 ms in every 5 makes
    // each of the line's wake-ups late.
    QTimer busy;
    QObject::connect(&busy, &QTimer::timeout, [] { QThread::usleep(4000); });
    busy.start(1);
    QElapsedTimer wall;
    wall.start();
    const qsizetype receivedBefore = glove.received.size();
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    end.start(1500);
    loop.exec();
    busy.stop();
    // A line that lost the time of each late wake-up carried about a quarter
    // of the stream; one that keeps its pace carries it nearly all, less what
    // a machine busier still keeps the whole process from.
    const double carriedPerSecond = double(glove.received.size() - receivedBefore) * 1000.0 / double(wall.elapsed());
    QVERIFY2(carriedPerSecond > 0.5 * 4846 * 1000 / 60,
             qPrintable(QStringLiteral("%1 bytes a second").arg(qRound(carriedPerSecond))));
}

void TestGloveSim::passthroughRoutesToTheTarget()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    QSignalSpy targetSpy(&glove.sim, &GloveSimulator::passthroughTargetChanged);
    glove.sim.board(1).versionPayload = SimVersionPayload::shortForm(111);
    glove.sim.board(13).versionPayload = SimVersionPayload::shortForm(1313);

    const QList<QPair<int, quint32>> steps{{1, 111}, {13, 1313}, {0, 0}};
    for (const auto &[target, version] : steps) {
        glove.send(SimWire::commandFrame(35000, float(target)));
        QTRY_COMPARE_WITH_TIMEOUT(glove.sim.passthroughTarget(), target, kWaitMs);
        if (target == 0)
            break;
        glove.received.clear();
        glove.send(SimWire::commandFrame(1));
        QTRY_COMPARE_WITH_TIMEOUT(glove.received, SimWire::deviceFrame(255, SimVersionPayload::shortForm(version)),
                                  kWaitMs);
    }
    QCOMPARE(targetSpy.size(), 3);
    const QList<HostUnit> queries = glove.sim.record().commandFrames(1);
    QCOMPARE(queries.size(), 2);
    QCOMPARE(queries[0].target, 1);
    QCOMPARE(queries[1].target, 13);
    // AT lines reach the selected module, not the main board.
    glove.send(SimWire::commandFrame(35000, 10.0f));
    QTRY_COMPARE_WITH_TIMEOUT(glove.sim.passthroughTarget(), 10, kWaitMs);
    glove.received.clear();
    glove.send("AT+SETNO\r\n");
    QTest::qWait(100);
    QVERIFY(glove.received.isEmpty());

    // The record gives the bytes meant for each board; a selection still
    // belongs to the board selected before it.
    const SimRecord &record = glove.sim.record();
    QTRY_COMPARE_WITH_TIMEOUT(record.receivedBytesFor(10), QByteArray("AT+SETNO\r\n"), kWaitMs);
    QCOMPARE(record.receivedBytesFor(0), SimWire::commandFrame(35000, 1.0f) + SimWire::commandFrame(35000, 10.0f));
    QCOMPARE(record.receivedBytesFor(1), SimWire::commandFrame(1) + SimWire::commandFrame(35000, 13.0f));
    QCOMPARE(record.receivedBytesFor(13), SimWire::commandFrame(1) + SimWire::commandFrame(35000, 0.0f));
    QVERIFY(record.receivedBytesFor(11).isEmpty());
}

void TestGloveSim::featuresAnswerFirst()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    glove.sim.addFeature(0, std::make_shared<LineFeature>());
    glove.send("AT+HELLO\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("\r\nHELLO FROM FEATURE\r\n"), kWaitMs);
    glove.received.clear();
    glove.send("AT+SETNO\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(glove.received, QByteArray("\r\nOK\r\n"), kWaitMs);
}

void TestGloveSim::rolesSwitchAndPowerCycle()
{
    GloveSimulator sim;
    class Quiet : public SimRole
    {
    public:
        using SimRole::SimRole;
        QString roleName() const override { return QStringLiteral("quiet"); }
    };
    sim.setRoleFactory(12, SimRoleKind::BootLoader,
                       [](GloveSimulator &s, int id) { return std::make_unique<Quiet>(s, id); });
    QCOMPARE(sim.roleKind(12), SimRoleKind::Application);
    sim.requestRole(12, SimRoleKind::BootLoader);
    QTRY_COMPARE_WITH_TIMEOUT(sim.roleKind(12), SimRoleKind::BootLoader, kWaitMs);
    QCOMPARE(sim.role(12)->roleName(), QStringLiteral("quiet"));
    // A kind without a factory is refused.
    sim.requestRole(12, SimRoleKind::Application);
    sim.setPassthroughTarget(12);
    sim.powerCycle();
    QCOMPARE(sim.roleKind(12), SimRoleKind::Application);
    QCOMPARE(sim.passthroughTarget(), 0);
    QCOMPARE(sim.role(0)->roleName(), QStringLiteral("main board application"));
    QCOMPARE(sim.role(15)->roleName(), QStringLiteral("module 15 application"));
    QCOMPARE(sim.role(1)->roleName(), QStringLiteral("wireless chip application"));
}

void TestGloveSim::unplugAndReplug()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    const QString link = glove.sim.linkPath();
    glove.sim.unplug();
    QVERIFY(!QFileInfo(link).isSymLink());
    QSerialPort other;
    other.setPortName(link);
    QVERIFY(!other.open(QIODevice::ReadWrite));
    // Unplugged, it neither hears nor answers.
    glove.send(SimWire::commandFrame(1));
    QTest::qWait(100);
    QVERIFY(glove.received.isEmpty());
    QVERIFY(glove.sim.record().receivedBytes().isEmpty());

    glove.sim.replug();
    QVERIFY(QFileInfo(link).isSymLink());
    glove.send(SimWire::commandFrame(1));
    QTRY_VERIFY_WITH_TIMEOUT(glove.received.startsWith("\xAA\x55\xFF\x00"), kWaitMs);
}

void TestGloveSim::hangUpAndReplug()
{
    InProcessGlove glove;
    QVERIFY(glove.start());
    const QString link = glove.sim.linkPath();
    QSignalSpy errors(&glove.port, &QSerialPort::errorOccurred);
    glove.sim.hangUp();
    QVERIFY(glove.sim.hungUp());
    QVERIFY(!glove.sim.plugged());
    QVERIFY(!QFileInfo(link).isSymLink());
    // The program's port is dead: it stays open, and every read fails.
    QTRY_VERIFY_WITH_TIMEOUT(errors.size() > 0, kWaitMs);
    QCOMPARE(errors.constLast().at(0).value<QSerialPort::SerialPortError>(), QSerialPort::ReadError);
    QVERIFY(glove.port.isOpen());
    glove.port.close();
    glove.received.clear();

    // Replugged, a new device answers under the same name.
    glove.sim.replug();
    QVERIFY(!glove.sim.hungUp());
    QVERIFY(glove.sim.plugged());
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(glove.openPort());
    glove.send(SimWire::commandFrame(1));
    QTRY_VERIFY_WITH_TIMEOUT(glove.received.startsWith("\xAA\x55\xFF\x00"), kWaitMs);
}

// The busy machine of the tests: the glove's thread is held for the
// pattern's lengths, again and again, and no longer once the holds end.
void TestGloveSim::threadHeldNowAndThen()
{
    constexpr qint64 kHoldUs = 500000;
    // The longest time between two beats of a timer on the glove's thread,
    // and the beats around it: the thread ran at both.
    std::atomic<qint64> lastBeatUs{0};
    std::atomic<qint64> longestGapUs{0};
    std::atomic<qint64> gapFromUs{0};
    std::atomic<qint64> gapToUs{0};
    GloveSimThread glove;
    glove.call([&](GloveSimulator &sim) {
        auto *beat = new QTimer(&sim);
        QObject::connect(beat, &QTimer::timeout, [&] {
            const qint64 now = SimClock::nowUs();
            if (lastBeatUs.load() > 0 && now - lastBeatUs.load() > longestGapUs.load()) {
                longestGapUs = now - lastBeatUs.load();
                gapFromUs = lastBeatUs.load();
                gapToUs = now;
            }
            lastBeatUs = now;
        });
        beat->start(5);
    });

    SimThreadHolds::Pattern pattern;
    pattern.minHoldMs = pattern.maxHoldMs = int(kHoldUs / 1000);
    pattern.minGapMs = 50;
    pattern.maxGapMs = 100;
    glove.holdNowAndThen(pattern);
    QTRY_VERIFY_WITH_TIMEOUT(glove.holdsDone() >= 2, 4 * kWaitMs);
    QVERIFY2(longestGapUs >= kHoldUs - 20000, qPrintable(QString::number(longestGapUs / 1000)));
    // The holds' own account agrees: one hold in that gap, between its two
    // beats and filling nearly all of it.
    const auto [fromUs, toUs] =
        glove.fetch([&](GloveSimulator &) { return std::make_pair(gapFromUs.load(), gapToUs.load()); });
    const std::vector<std::pair<qint64, qint64>> holds = glove.holdsBetween(fromUs, toUs);
    QCOMPARE(holds.size(), size_t(1));
    QCOMPARE(glove.holdsDuring(fromUs, toUs), 1);
    QVERIFY2(holds.front().first > fromUs && holds.front().first < fromUs + 100000,
             qPrintable(QString::number(holds.front().first - fromUs)));
    QVERIFY2(holds.front().second < toUs && holds.front().second > toUs - 100000,
             qPrintable(QString::number(toUs - holds.front().second)));

    // Ended: a second and a half would have held it twice more.
    glove.endHolds();
    glove.call([&](GloveSimulator &) {
        lastBeatUs = 0;
        longestGapUs = 0;
    });
    QTest::qWait(1500);
    QVERIFY2(longestGapUs < kHoldUs * 2 / 3, qPrintable(QString::number(longestGapUs / 1000)));
    QCOMPARE(glove.holdsDone(), 0);
}

// A test that hands a line to its serial port and at once waits for the
// glove to hear it: the port writes only while the test's thread serves its
// events, so the wait must let them run.
void TestGloveSim::recordWaitLetsTheWaitersWritesGo()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GloveSimThread glove;
    QString error;
    QVERIFY2(glove.open(dir.path(), QStringLiteral("COM5"), &error), qPrintable(error));
    QSerialPort port;
    port.setPortName(glove.linkPath());
    QVERIFY(port.open(QIODevice::ReadWrite));
    const QByteArray line("AT+VER?\r\n");
    QCOMPARE(port.write(line), qint64(line.size()));
    QVERIFY(glove.record().waitForUnits(
        [](const QList<SimWire::HostUnit> &units) {
            return std::any_of(units.cbegin(), units.cend(),
                               [](const SimWire::HostUnit &unit) { return unit.isAt("AT+VER?"); });
        },
        kWaitMs));
}

void TestGloveSim::runsAsItsOwnProcess()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess sim;
    QByteArray out;
    QVERIFY2(startSimProcess(sim,
                             {QStringLiteral("--port-dir"), dir.path(), QStringLiteral("--name"), QStringLiteral("COM5"),
                              QStringLiteral("--name"), QStringLiteral("COM6")},
                             &out),
             out.constData() + sim.readAllStandardError());
    auto readUntil = [&](const QByteArray &marker) {
        QDeadlineTimer deadline(kWaitMs);
        while (!out.contains(marker) && !deadline.hasExpired())
            if (sim.waitForReadyRead(100))
                out += sim.readAllStandardOutput();
        return out.contains(marker);
    };
    const QString com5 = dir.filePath(QStringLiteral("COM5"));
    QVERIFY2(out.contains(QStringLiteral("COM5 %1 -> /dev/pts/").arg(com5).toUtf8()), out.constData());
    QVERIFY(out.contains(QStringLiteral("COM6 %1 -> /dev/pts/").arg(dir.filePath(QStringLiteral("COM6"))).toUtf8()));
    QVERIFY(QFileInfo(com5).isSymLink());

    // A program talks to it like to a glove.
    QSerialPort port;
    port.setPortName(com5);
    QVERIFY(port.open(QIODevice::ReadWrite));
    port.write(SimWire::commandFrame(1));
    QByteArray answer;
    QDeadlineTimer deadline(kWaitMs);
    while (answer.size() < 10 && !deadline.hasExpired())
        if (port.waitForReadyRead(100))
            answer += port.readAll();
    QVERIFY(answer.startsWith("\xAA\x55\xFF\x00"));
    port.close();

    // Its control channel.
    out.clear();
    sim.write("unplug COM5\n");
    QVERIFY(readUntil("ok\n"));
    QVERIFY(!QFileInfo(com5).isSymLink());
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("COM6"))).isSymLink());
    out.clear();
    sim.write("replug COM5\n");
    QVERIFY(readUntil("ok\n"));
    QVERIFY(QFileInfo(com5).isSymLink());
    // A hang-up: the device closes under a program that has it open.
    QVERIFY(port.open(QIODevice::ReadWrite));
    QSignalSpy errors(&port, &QSerialPort::errorOccurred);
    out.clear();
    sim.write("hangup COM5\n");
    QVERIFY(readUntil("ok\n"));
    QVERIFY(!QFileInfo(com5).isSymLink());
    QVERIFY(errors.wait(kWaitMs));
    QVERIFY(port.error() == QSerialPort::ReadError || port.error() == QSerialPort::ResourceError);
    port.close();
    out.clear();
    sim.write("replug COM5\nsilent on\nfrobnicate\n");
    QVERIFY(readUntil("error: unknown command frobnicate\n"));
    QVERIFY(QFileInfo(com5).isSymLink());
    out.clear();
    sim.write("quit\n");
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!QFileInfo(com5).isSymLink());
    QVERIFY(!QFileInfo(dir.filePath(QStringLiteral("COM6"))).isSymLink());
}

void TestGloveSim::processEndsOnSignalAndRemovesLinks()
{
    QTemporaryDir dir;
    QProcess sim;
    QByteArray out;
    QVERIFY(startSimProcess(sim, {QStringLiteral("--port-dir"), dir.path(), QStringLiteral("--name"),
                                  QStringLiteral("COM29")},
                            &out));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("COM29"))).isSymLink());
    sim.terminate();
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QVERIFY(!QFileInfo(dir.filePath(QStringLiteral("COM29"))).isSymLink());

    // Without a folder or a name it says what it needs.
    const auto bad = TestSupport::runProcess(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-glove-sim"), {},
                                             kProcessStartMs, QString(), [] {
                                                 auto env = QProcessEnvironment::systemEnvironment();
                                                 env.remove(QStringLiteral("VELMARIX_SERIAL_PORT_DIR"));
                                                 return env;
                                             }());
    QVERIFY(bad.finished);
    QCOMPARE(bad.exitCode, 2);
    QVERIFY(bad.standardError.contains("--port-dir"));
}

void TestGloveSim::processStreamsMagHandAtItsRate()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess sim;
    QByteArray out;
    QVERIFY2(startSimProcess(sim,
                             {QStringLiteral("--port-dir"), dir.path(), QStringLiteral("--name"),
                              QStringLiteral("COM184"), QStringLiteral("--mag-hand"), QStringLiteral("--mag-rate"),
                              QStringLiteral("150")},
                             &out),
             out.constData() + sim.readAllStandardError());

    // The rate by the glove's own clock (each frame's device time in ms and
    // its counter), so a busy machine's late reads do not change it.
    QSerialPort port;
    port.setPortName(dir.filePath(QStringLiteral("COM184")));
    QVERIFY(port.open(QIODevice::ReadWrite));
    const QByteArray header = QByteArray::fromHex("AA551227E000"); // 10002, 224 bytes
    QByteArray bytes;
    int first = -1;
    int last = -1;
    QDeadlineTimer deadline(20000);
    auto timeMs = [&](int at) { return SimWire::readLe32(bytes, at + 6); };
    auto counter = [&](int at) { return SimWire::readLe16(bytes, at + 10); };
    while (!deadline.hasExpired() && (first < 0 || last < 0 || timeMs(last) - timeMs(first) < 1500)) {
        if (port.waitForReadyRead(100))
            bytes += port.readAll();
        for (int at = bytes.indexOf(header, last < 0 ? 0 : last + 1); at >= 0 && at + 234 <= bytes.size();
             at = bytes.indexOf(header, at + 1)) {
            if (first < 0)
                first = at;
            last = at;
        }
    }
    QVERIFY(first >= 0 && last > first);
    const double elapsedMs = timeMs(last) - timeMs(first);
    QVERIFY(elapsedMs >= 1500);
    const double rate = quint16(counter(last) - counter(first)) * 1000.0 / elapsedMs;
    QVERIFY2(rate > 145 && rate < 155, qPrintable(QString::number(rate)));
    port.close();
    sim.terminate();
    QVERIFY(sim.waitForFinished(kWaitMs));

    // A rate that is no number of frames a second is refused.
    const auto bad = TestSupport::runProcess(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-glove-sim"),
                                             {QStringLiteral("--port-dir"), dir.path(), QStringLiteral("--name"),
                                              QStringLiteral("COM185"), QStringLiteral("--mag-rate"),
                                              QStringLiteral("0")},
                                             kProcessStartMs, QString(), QProcessEnvironment::systemEnvironment());
    QVERIFY(bad.finished);
    QCOMPARE(bad.exitCode, 2);
    QVERIFY(bad.standardError.contains("--mag-rate"));
}

// The process takes the tests' busy machine too: its thread, and with it
// every glove in it, is held now and then.
void TestGloveSim::processHeldNowAndThen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess sim;
    QByteArray out;
    QVERIFY2(startSimProcess(sim,
                             {QStringLiteral("--port-dir"), dir.path(), QStringLiteral("--name"), QStringLiteral("COM7"),
                              QStringLiteral("--stream-period"), QStringLiteral("10"), QStringLiteral("--holds"),
                              QStringLiteral("400/100")},
                             &out),
             out.constData() + sim.readAllStandardError());
    // A frame every 10 ms, but for the holds: the line falls silent for one.
    QSerialPort port;
    port.setPortName(dir.filePath(QStringLiteral("COM7")));
    QVERIFY(port.open(QIODevice::ReadWrite));
    QElapsedTimer clock;
    clock.start();
    qint64 lastMs = -1;
    qint64 longestGapMs = 0;
    while (clock.elapsed() < 3000) {
        if (!port.waitForReadyRead(20))
            continue;
        port.readAll();
        const qint64 now = clock.elapsed();
        if (lastMs >= 0)
            longestGapMs = qMax(longestGapMs, now - lastMs);
        lastMs = now;
    }
    QVERIFY(lastMs >= 0);
    QVERIFY2(longestGapMs >= 300, qPrintable(QString::number(longestGapMs)));
    port.close();
    sim.terminate();
    QVERIFY(sim.waitForFinished(kWaitMs));

    // A pattern that is none is refused, from the option or from the tests' variable.
    const QStringList arguments{QStringLiteral("--port-dir"), dir.path(), QStringLiteral("--name"),
                                QStringLiteral("COM8")};
    auto environment = QProcessEnvironment::systemEnvironment();
    const auto badOption = TestSupport::runProcess(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-glove-sim"),
                                                   arguments + QStringList{QStringLiteral("--holds"), QStringLiteral("soon")},
                                                   kProcessStartMs, QString(), environment);
    QVERIFY(badOption.finished);
    QCOMPARE(badOption.exitCode, 2);
    QVERIFY(badOption.standardError.contains("--holds"));
    environment.insert(QStringLiteral("VMX_TEST_GLOVE_HOLDS"), QStringLiteral("300-"));
    const auto badVariable = TestSupport::runProcess(TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-glove-sim"),
                                                     arguments, kProcessStartMs, QString(), environment);
    QVERIFY(badVariable.finished);
    QCOMPARE(badVariable.exitCode, 2);
    QVERIFY(badVariable.standardError.contains("VMX_TEST_GLOVE_HOLDS"));
}

QTEST_GUILESS_MAIN(TestGloveSim)
#include "test_glove_sim.moc"
