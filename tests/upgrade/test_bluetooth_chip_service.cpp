// The wireless-chip upgrade service against the simulated glove and a
// simulated receiver dongle over real pseudo-terminals: the connection and
// its version, role and channel reads, free text, role and channel written
// and read back on an arm and on a receiver, the upgrade run with its reuse
// flags, refusals while busy, stop and take-over.

#include "tests/upgrade/NrfBench.h"

#include "tests/common/GloveFrames.h"
#include "tests/common/LateAnswers.h"

#include "sim/glove/SimClock.h"

#include "link/SerialPortCoordinator.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimStream.h"
#include "sim/glove/SimWire.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"

#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

using SimWire::HostUnit;
using GloveSetUp = std::function<void(GloveSimulator &)>;
using LineAnswer = NrfChipSwitches::LineAnswer;
Q_DECLARE_METATYPE(GloveSetUp)
Q_DECLARE_METATYPE(LineAnswer)

namespace {

constexpr int kUpgradeBoundMs = 60000;
constexpr int kStreamingTries = 10; // free-text answers read while the main board streams
constexpr qint64 kFreeTextAnswerMs = 1000; // the service's answer window for free text...
constexpr qint64 kFreeTextSilenceMs = 120; // ...which ends once the chip's text has stood this long

QStringList atLines(GloveSimThread &sim)
{
    QStringList lines;
    for (const HostUnit &unit : sim.record().units()) {
        if (unit.kind == HostUnit::AtLine)
            lines << QString::fromLatin1(unit.bytes);
    }
    return lines;
}

QList<int> passthroughTargets(GloveSimThread &sim)
{
    QList<int> targets;
    for (const HostUnit &unit : sim.record().units()) {
        if (unit.isCommand(35000) && unit.payload.size() == 24)
            targets << int(unit.p0());
    }
    return targets;
}

// A main board's data stream whose frames carry the given bytes in their
// payload, 100 frames a second.
class TextPayloadStream : public SimStreamSource
{
public:
    explicit TextPayloadStream(QByteArray payload) : m_payload(std::move(payload)) {}
    double rateHz() const override { return 100.0; }
    QByteArray nextFrame(qint64) override { return SimWire::deviceFrame(0x0A01, m_payload); }

private:
    QByteArray m_payload;
};

// The service's log lines as it wrote them, each with when (SimClock): the
// service runs on this thread, so a line stamped here was written no later
// than that, and before anything the service did after it.
struct LogTimes
{
    QStringList messages;
    QList<qint64> us;

    explicit LogTimes(BluetoothChipUpgradeService &service)
        : m_connection(QObject::connect(&service, &ServiceState::logLineAdded, &service, [this](const QString &line) {
            messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
            us << SimClock::nowUs();
        }))
    {
    }
    ~LogTimes() { QObject::disconnect(m_connection); }
    LogTimes(const LogTimes &) = delete;
    LogTimes &operator=(const LogTimes &) = delete;

private:
    QMetaObject::Connection m_connection;
};

// When the glove took the first AT line that begins with text, no sooner
// than fromUs; -1 for none.
qint64 lineTakenUs(GloveSimThread &sim, const QByteArray &text, qint64 fromUs)
{
    for (const HostUnit &unit : sim.record().units()) {
        if (unit.kind == HostUnit::AtLine && unit.bytes.startsWith(text) && unit.firstUs >= fromUs)
            return unit.firstUs;
    }
    return -1;
}

// When the glove sent each of its answers to AT lines, in order: each line
// of its text (outside its frames) that ends one ("OK", "ERROR", the "OK"
// after a version or a channel), at the time its line feed left.
QList<qint64> answersSentUs(GloveSimThread &sim)
{
    const GloveTextSent outside = gloveTextSent(sim.record().sentChunks());
    QList<qint64> sent;
    qsizetype from = 0;
    for (qsizetype end = outside.bytes.indexOf('\n'); end >= 0; from = end + 1, end = outside.bytes.indexOf('\n', from)) {
        const QByteArray line = outside.bytes.mid(from, end - from);
        if (line.contains("OK") || line.contains("ERR"))
            sent << outside.byteUs.at(end);
    }
    return sent;
}

// When the glove sent its answer to the AT line it took at takenUs, as one
// that answers every line in turn: the answers to the lines it took before
// come first, those it had not sent when it took the line included (a glove
// held, or answering late, still owes them); -1 where it never sent it.
qint64 ownAnswerSentUs(GloveSimThread &sim, qint64 takenUs)
{
    qsizetype before = 0;
    for (const HostUnit &unit : sim.record().units())
        before += unit.kind == HostUnit::AtLine && unit.firstUs < takenUs ? 1 : 0;
    const QList<qint64> answers = answersSentUs(sim);
    const qsizetype answeredBefore = std::count_if(answers.cbegin(), answers.cend(),
                                                   [takenUs](qint64 us) { return us < takenUs; });
    const qsizetype own = answeredBefore + qMax<qsizetype>(0, before - answeredBefore);
    return own < answers.size() ? answers.at(own) : -1;
}

// A free-text try's wait for the chip's answer, from the service's "TX"
// line on (txUs) and the glove's taking of the text (takenUs): the window
// (1000 ms), which ends sooner once what the service took for the chip's
// text has stood 120 ms. A try that showed something (bytes of a frame
// whose start it missed are such text) may have ended 120 ms after it
// began to wait.
AnswerWait freeTextWait(qint64 txUs, qint64 takenUs, bool showedSomething)
{
    return AnswerWait{txUs, (showedSomething ? kFreeTextSilenceMs : kFreeTextAnswerMs) * 1000, takenUs};
}

// The log's messages without their time stamps.
QStringList logMessages(const BluetoothChipUpgradeService &service)
{
    QStringList messages;
    for (const QString &line : service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return messages;
}

} // namespace

class TestBluetoothChipService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void openReadsVersionRoleAndChannelThroughPassthrough();
    void openOnDirectChipAndItsChannelShownAsStored();
    void silentChipKeepsThePortOpen();
    void reopenSameAndOtherBaudRate();
    void badPortAndBaudRate();
    void freeText();
    void cutVersionLineIsNoVersionWhereverItBegins_data();
    void cutVersionLineIsNoVersionWhereverItBegins();
    void freeTextWhileTheMainBoardStreams_data();
    void freeTextWhileTheMainBoardStreams();
    void writeAndReadChannelOnConnectedArm();
    void channelAnswerAmongFramesHoldingAnswerBytes_data();
    void channelAnswerAmongFramesHoldingAnswerBytes();
    void channelRefusedBeforeAnythingIsSent_data();
    void channelRefusedBeforeAnythingIsSent();
    void writeChannelNeedsTheRole();
    void configureAndReadBackArm_data();
    void configureAndReadBackArm();
    void configureAndReadBackReceiverOnItsOwnPort();
    void receiverOnTheConnectionsPort();
    void unknownTargetAndClosedConnection();
    void startRefusals_data();
    void startRefusals();
    void upgradeReusingTheConnection();
    void refusalsWhileBusyThenStop();
    void takeOverStopsTheUpgrade();

private:
    std::unique_ptr<NrfBench> m_bench;
    std::unique_ptr<BluetoothChipUpgradeService> m_service;
};

void TestBluetoothChipService::init()
{
    m_bench = std::make_unique<NrfBench>();
    QVERIFY(m_bench->isValid());
    QVERIFY(m_bench->openGlove());
    m_service = std::make_unique<BluetoothChipUpgradeService>();
}

void TestBluetoothChipService::cleanup()
{
    m_service.reset();
    m_bench.reset();
}

void TestBluetoothChipService::openReadsVersionRoleAndChannelThroughPassthrough()
{
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 49;
    });
    QSignalSpy connected(m_service.get(), &NrfChipServiceBase::serialConnectedChanged);
    QVERIFY(m_service->openSerial(QStringLiteral("COM29 # USB Serial"), QStringLiteral("921600")));
    QCOMPARE(connected.count(), 1);
    QVERIFY(m_service->serialConnected());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial connected: COM29 @ 921600"));
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40")); // the right arm stores 9 above
    QCOMPARE(m_service->roleText(), QStringLiteral("右手手臂"));

    const QStringList log = logMessages(*m_service);
    QVERIFY(log.contains(QStringLiteral("AT+UART4=NO sent 5 times")));
    QVERIFY(log.contains(QStringLiteral("HC32 passthrough enter frame sent 3 times")));
    QVERIFY(log.contains(QStringLiteral("nRF AT+VER via Q9 passthrough: Q9RF 1.3.0 ROLE=B CH=49")));
    QVERIFY(log.contains(QStringLiteral("Version: Q9RF 1.3.0 ROLE=B CH=49")));
    QVERIFY(log.contains(QStringLiteral("nRF channel: 40")));

    // The direct question went to the main board first, then "AT+UART4=NO" five times and three enter frames.
    const QStringList lines = atLines(m_bench->glove());
    QCOMPARE(lines.mid(0, 2), (QStringList{QStringLiteral("AT+VER?\r\n"), QStringLiteral("AT+VER?\r\n")}));
    QCOMPARE(lines.count(QStringLiteral("AT+UART4=NO\r\n")), 5);
    QCOMPARE(passthroughTargets(m_bench->glove()), (QList<int>{1, 1, 1}));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM29")),
             QStringLiteral("BluetoothChipUpgradePage"));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("BluetoothChipUpgradePage")),
             QStringLiteral("COM29"));

    m_service->closeSerial();
    QVERIFY(!m_service->serialConnected());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial disconnected"));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("HC32 passthrough exit frame sent 5 times")));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49")); // survives a close
    QVERIFY(m_service->q9RfChannelText().isEmpty());
    QVERIFY(m_service->roleText().isEmpty());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM29")).isEmpty());
    const QList<int> targets = passthroughTargets(m_bench->glove());
    QCOMPARE(targets.mid(targets.size() - 5), (QList<int>{0, 0, 0, 0, 0}));
}

void TestBluetoothChipService::openOnDirectChipAndItsChannelShownAsStored()
{
    QVERIFY(m_bench->openDirectChip(QStringLiteral("COM236"), QStringLiteral("D"), 40));
    QVERIFY(m_service->openSerial(QStringLiteral("COM236"), QStringLiteral("921600")));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("nRF AT+VER direct: Q9RF 1.3.0 ROLE=D CH=40")));
    QCOMPARE(m_service->roleText(), QStringLiteral("右手接收器"));
    // A right receiver stores the pairing channel itself: shown as stored.
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    QVERIFY(!logMessages(*m_service).contains(QStringLiteral("AT+UART4=NO sent 5 times")));
}

void TestBluetoothChipService::silentChipKeepsThePortOpen()
{
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(m_service->serialConnected());
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query timed out"));
    QVERIFY(m_service->versionText().isEmpty());
    QVERIFY(m_service->q9RfChannelText().isEmpty());
    QVERIFY(m_service->roleText().isEmpty());
    const QStringList log = logMessages(*m_service);
    QVERIFY(log.contains(QStringLiteral("Version query attempt 1 timed out, retry")));
    QVERIFY(log.contains(QStringLiteral("Version query attempt 2 timed out, retry")));
    QVERIFY(!log.contains(QStringLiteral("Version query attempt 3 timed out, retry")));
    QVERIFY(log.contains(QStringLiteral("Version query timed out after serial connect")));

    // A version query that reads nothing says so, on the open port and on a fresh open.
    QVERIFY(!m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("Version query timed out on connected serial")));
    QVERIFY(m_service->serialConnected());
    m_service->closeSerial();
    QVERIFY(!m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(m_service->serialConnected());

    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = false; });
    QVERIFY(m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
}

void TestBluetoothChipService::reopenSameAndOtherBaudRate()
{
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral(" 921600 ")));
    QStringList log = logMessages(*m_service);
    QCOMPARE(log.count(QStringLiteral("Serial connected: COM29 @ 921600")), 1); // not reopened
    QCOMPARE(log.count(QStringLiteral("Version: Q9RF 1.3.0 ROLE=A CH=40")), 2);

    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("115200")));
    log = logMessages(*m_service);
    const int exit = int(log.indexOf(QStringLiteral("HC32 passthrough exit frame sent 5 times")));
    QVERIFY(exit > 0);
    QVERIFY(log.indexOf(QStringLiteral("Serial connected: COM29 @ 115200")) > exit);
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial connected: COM29 @ 115200"));
}

void TestBluetoothChipService::badPortAndBaudRate()
{
    QVERIFY(!m_service->openSerial(QStringLiteral("  "), QStringLiteral("921600")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please select or enter a serial port"));
    QVERIFY(!m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("fast")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Invalid serial baud rate"));
    QVERIFY(!m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("0")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Invalid serial baud rate"));
    QVERIFY(!m_service->openSerial(QStringLiteral("COM88"), QStringLiteral("921600")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Open serial port failed: COM88"));
    QVERIFY(!m_service->serialConnected());
}

void TestBluetoothChipService::freeText()
{
    QVERIFY(!m_service->sendSerialText(QStringLiteral("AT+VER")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please connect serial port before sending"));

    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 49;
    });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(!m_service->sendSerialText(QStringLiteral("   ")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial text is empty"));

    m_bench->glove().record().clear();
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial text sent"));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("TX: AT+VER")));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("RX: +VER:Q9RF 1.3.0 ROLE=B CH=49\\r\\nOK")));

    // A text ending in a line feed goes out as it is; a bare channel answer is shown as received.
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+GET_CH\n")));
    QCOMPARE(m_bench->glove().record().receivedBytes(), QByteArray("AT+VER\r\nAT+GET_CH\n"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("49"));

    // A version answer the chip breaks off (busy) for longer than the answer
    // waits is shown as received, but a cut line is no version: the one the
    // page shows stays.
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.channel = 7;
        chip.switches.versionPauseAt = int(qstrlen("+VER:Q9RF 1.3.0 ROLE=B"));
        chip.switches.versionPauseMs = int(kFreeTextAnswerMs) + 1500;
    });
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
    QCOMPARE(logMessages(*m_service).last(), QStringLiteral("RX: +VER:Q9RF 1.3.0 ROLE=B"));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("49"));
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionPauseMs = 0; });
    // The rest of the broken-off answer comes in the meantime (later still
    // where a busy machine holds the glove's timer); the next exchange clears
    // it before it asks.
    QTRY_VERIFY_WITH_TIMEOUT(m_bench->glove().record().sentBytes().contains(" CH=7\r\n"),
                             int(kFreeTextAnswerMs) + 1500 + 5000);
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=7"));

    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER?")));
    QCOMPARE(logMessages(*m_service).last(), QStringLiteral("RX: <no response>"));
}

void TestBluetoothChipService::cutVersionLineIsNoVersionWhereverItBegins_data()
{
    // What stands before the answer on the line (the last printable bytes
    // of a frame the collection began inside of, say); the answer itself
    // stops between its version line's carriage return and line feed for
    // longer than a free text's wait.
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("the answer begins its line") << QByteArray();
    QTest::newRow("bytes before the answer") << QByteArray("x7");
}

void TestBluetoothChipService::cutVersionLineIsNoVersionWhereverItBegins()
{
    QFETCH(QByteArray, before);
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 49;
    });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.channel = 7;
        chip.switches.versionPauseAt = int(chip.versionLine().size()) - 1;
        chip.switches.versionPauseMs = int(kFreeTextAnswerMs) + 1500;
    });
    m_bench->glove().call([&](GloveSimulator &sim) { sim.faults().beforeReply = before; });
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
    // Shown as it came, but a line not yet ended is no version, wherever it begins.
    QVERIFY2(logMessages(*m_service).last().contains(QStringLiteral("+VER:Q9RF 1.3.0 ROLE=B CH=7")),
             qPrintable(logMessages(*m_service).last()));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    m_bench->glove().call([](GloveSimulator &sim) { sim.faults().beforeReply.clear(); });
}

void TestBluetoothChipService::freeTextWhileTheMainBoardStreams_data()
{
    // How the main board streams around the chip's answers, on the glove's thread.
    QTest::addColumn<GloveSetUp>("stream");
    QTest::newRow("a data frame every 10 ms") << GloveSetUp([](GloveSimulator &sim) {
        sim.mainBoard().streamPeriodMs = 10;
        sim.powerCycle();
    });
    // A USB adapter hands the bytes over in 64-byte pieces at the line's
    // pace: a collection starts inside a frame.
    QTest::newRow("MAG_HAND at 120 Hz in 64-byte pieces") << GloveSetUp([](GloveSimulator &sim) {
        useMagHandStream(sim);
        sim.faults().linePieceBytes = 64;
    });
    QTest::newRow("raw-sized frames in 64-byte pieces") << GloveSetUp([](GloveSimulator &sim) {
        sim.mainBoard().streamFrameId = 60002;
        sim.mainBoard().streamPayloadSize = SimAdcGlove::kRawPayloadSize;
        sim.mainBoard().streamPeriodMs = 80;
        sim.powerCycle();
        sim.faults().linePieceBytes = 64;
    });
    QTest::newRow("MAG_HAND with damaged frames in 64-byte pieces") << GloveSetUp([](GloveSimulator &sim) {
        useMagHandStream(sim);
        magGlove(sim)->settings().corruptFrames = -1;
        sim.faults().linePieceBytes = 64;
    });
}

void TestBluetoothChipService::freeTextWhileTheMainBoardStreams()
{
    QFETCH(GloveSetUp, stream);
    m_bench->glove().call(stream);
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 49;
    });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
    // Every try finds the answer, wherever the collection cut the stream (a
    // few printable bytes of the frame the answer follows may stand before it).
    // The answer is complete once the chip's text stops, though the stream
    // goes on: a try ends before the whole answer window has passed. A try
    // may run its window out, and show what came, only where the chip's
    // whole answer came too late for it: not sent early enough before the
    // window's end, less the silence that ends a try, to reach the service
    // (the glove sent it behind the stream it owed, held or busy).
    LogTimes times(*m_service);
    int answered = 0;
    // The glove takes each try's text as the tries' n-th line "AT+VER".
    const auto triesTaken = [this] {
        QList<qint64> takenUs;
        for (const HostUnit &unit : m_bench->glove().record().units()) {
            if (unit.kind == HostUnit::AtLine && unit.bytes == "AT+VER\r\n")
                takenUs << unit.firstUs;
        }
        return takenUs;
    };
    for (int attempt = 1; attempt <= kStreamingTries; ++attempt) {
        const qsizetype asked = times.us.size();
        const qsizetype before = triesTaken().size();
        QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
        const qint64 endUs = SimClock::nowUs();
        // The "TX" line comes once the text is written, before the window.
        const int tx = int(times.messages.indexOf(QStringLiteral("TX: AT+VER"), int(asked)));
        QVERIFY2(tx >= 0, qPrintable(times.messages.join(QLatin1Char('\n'))));
        const qint64 txUs = times.us.at(tx);
        const qint64 tookMs = (endUs - txUs) / 1000;
        const QList<qint64> taken = triesTaken();
        QVERIFY(taken.size() == before + 1);
        const QString rx = logMessages(*m_service).last();
        const AnswerWait wait = freeTextWait(txUs, taken.last(), rx != QStringLiteral("RX: <no response>"));
        untilTheWaitCouldEnd(wait);
        const QList<qint64> wholeAnswers =
            gloveTextSentUs(m_bench->glove().record().sentChunks(), "+VER:Q9RF 1.3.0 ROLE=B CH=49\r\nOK\r\n");
        const bool late = answerThatMetTheWait(wait, wholeAnswers) < 0;
        const bool answer = rx.startsWith(QStringLiteral("RX: ")) && !rx.startsWith(QStringLiteral("RX: HEX"))
                            && rx.endsWith(QStringLiteral("+VER:Q9RF 1.3.0 ROLE=B CH=49\\r\\nOK"));
        const QString told = QStringLiteral("try %1 took %2 ms after its text went out; %3; shown: %4")
                                 .arg(attempt)
                                 .arg(tookMs)
                                 .arg(answerWaitText(wait, wholeAnswers, m_bench->glove(), txUs), rx.left(160));
        QVERIFY2(tookMs < kFreeTextAnswerMs || (late && tookMs < kFreeTextAnswerMs + 500), qPrintable(told));
        QVERIFY2(answer || (late && rx.startsWith(QStringLiteral("RX: "))), qPrintable(told));
        answered += answer ? 1 : 0;
        QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    }
    QVERIFY(answered > 0);
    QVERIFY(m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));

    // A silent chip among the stream frames is no answer: no version comes
    // of it. (What comes may be a late answer to a question before: a
    // version text the glove sent no sooner than the service threw away what
    // had come before it asked, less the time it takes to reach the service;
    // or a long frame's inside with no marker; and on a busy machine a
    // collection that begins inside a frame may show a few printable bytes
    // of its end before a line end, which nothing tells apart from a chip's
    // text. Each is shown as it came.)
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    const qint64 silentUs = SimClock::nowUs();
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
    const QString silent = logMessages(*m_service).last();
    const bool lateVersion = firstAnswerSince(silentUs - kAnswerReachUs,
                                              gloveTextSentUs(m_bench->glove().record().sentChunks(), "+VER"))
                             >= 0;
    QVERIFY2(silent == QStringLiteral("RX: <no response>")
                 || (silent.startsWith(QStringLiteral("RX: "))
                     && (lateVersion || !silent.contains(QStringLiteral("VER")))),
             qPrintable(silent));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));

    // The board's next frame cuts into the chip's answer between the version
    // line's carriage return and its line feed: every byte of the answer
    // comes, and is shown as received, but a line lifted out in pieces from
    // around a frame is no version, and no channel either. (A try may end
    // before the rest came only where the rest came too late for it: sent
    // after the silence that ends a try, counted from the answer's first
    // part, or after the window, less the time it takes to reach the service.)
    const QString channelShown = m_service->q9RfChannelText();
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.switches.versionSilent = false;
        chip.settings.channel = 7;
        chip.switches.versionPauseAt = int(chip.versionLine().size()) - 1;
        chip.switches.versionCutByStream = true;
    });
    const qsizetype cutAsked = times.us.size();
    QVERIFY(m_service->sendSerialText(QStringLiteral("AT+VER")));
    const QString cut = logMessages(*m_service).last();
    const int cutTx = int(times.messages.indexOf(QStringLiteral("TX: AT+VER"), int(cutAsked)));
    QVERIFY(cutTx >= 0);
    const QList<SimChunk> sentChunks = m_bench->glove().record().sentChunks();
    const qint64 firstPartUs = firstAnswerSince(times.us.at(cutTx) - kAnswerReachUs,
                                                gloveTextSentUs(sentChunks, "+VER:Q9RF 1.3.0 ROLE=B CH=7\r"));
    const AnswerWait restWait{
        firstPartUs, qMin(kFreeTextSilenceMs * 1000, times.us.at(cutTx) + kFreeTextAnswerMs * 1000 - firstPartUs),
        firstPartUs};
    untilTheWaitCouldEnd(restWait);
    const QList<qint64> restsUs =
        gloveTextSentUs(m_bench->glove().record().sentChunks(), "+VER:Q9RF 1.3.0 ROLE=B CH=7\r\nOK\r\n");
    const bool restLate = firstPartUs < 0 || answerThatMetTheWait(restWait, restsUs) < 0;
    // (The last printable bytes of a damaged frame may stand in the answer's text.)
    QVERIFY2(cut.startsWith(QStringLiteral("RX: "))
                 && (restLate
                     || (cut.contains(QStringLiteral("+VER:Q9RF 1.3.0 ROLE=B CH=7\\r"))
                         && cut.endsWith(QStringLiteral("\\nOK")))),
             qPrintable(cut + QStringLiteral("; the rest: ")
                        + answerWaitText(restWait, restsUs, m_bench->glove(), times.us.at(cutTx))));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=B CH=49"));
    QCOMPARE(m_service->q9RfChannelText(), channelShown);
}

void TestBluetoothChipService::writeAndReadChannelOnConnectedArm()
{
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 11;
    });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("2"));

    QVERIFY(m_service->writeQ9RfChannel(40));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("RF channel saved"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    QCOMPARE(m_service->roleText(), QStringLiteral("右手手臂"));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("nRF AT+SET_CH done: pairing=40 flash=49 (ROLE=B)")));
    int stored = 0;
    QStringList lines;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) {
        stored = chip.settings.channel;
        for (const QByteArray &line : chip.atLines)
            lines << QString::fromLatin1(line);
    });
    QCOMPARE(stored, 49);
    QVERIFY(!lines.contains(QStringLiteral("AT+ROLE=B"))); // the channel alone

    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.settings.channel = 59; });
    QVERIFY(m_service->readQ9RfChannel());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("RF channel read done"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("50"));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("nRF channel read done: pairing=50 actual=59 (ROLE=B)")));
}

void TestBluetoothChipService::channelAnswerAmongFramesHoldingAnswerBytes_data()
{
    QTest::addColumn<QByteArray>("payload");   // what the stream's frames carry
    QTest::addColumn<LineAnswer>("answer");    // what the chip answers "AT+SET_CH"
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<bool>("held");            // the glove's thread held 300 to 600 ms now and then
    QTest::addColumn<bool>("written");
    QTest::newRow("frames hold OK, the chip is silent")
        << QByteArray("\r\nOK\r\nOK\r\n") << LineAnswer::None << 0 << false << false;
    // Late by ten of the stream's frames, yet inside the line's 800 ms window
    // when a busy machine held the glove 600 ms before it read the line.
    QTest::newRow("frames hold ERR, the chip answers OK late")
        << QByteArray("\r\nERR\r\nERROR\r\n") << LineAnswer::Ok << 100 << false << true;
    // A chip this slow refuses the pass-through's "AT+UART4=NO" lines only
    // after the service has begun to wait for the role's line: the refusals
    // come first, and are the answers of those lines, not of the role's.
    QTest::newRow("frames hold ERR, the chip answers everything 400 ms late")
        << QByteArray("\r\nERR\r\nERROR\r\n") << LineAnswer::Ok << 400 << false << true;
    QTest::newRow("frames hold ERR, the chip answers 400 ms late, its glove held")
        << QByteArray("\r\nERR\r\nERROR\r\n") << LineAnswer::Ok << 400 << true << true;
}

void TestBluetoothChipService::channelAnswerAmongFramesHoldingAnswerBytes()
{
    QFETCH(QByteArray, payload);
    QFETCH(LineAnswer, answer);
    QFETCH(int, replyDelayMs);
    QFETCH(bool, held);
    QFETCH(bool, written);
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("B");
        chip.settings.channel = 11;
    });
    m_bench->glove().call([&](GloveSimulator &sim) {
        sim.mainBoard().streamSources = {std::make_shared<TextPayloadStream>(payload)};
        sim.powerCycle();
    });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) {
        chip.switches.setChannelAnswer = answer;
        chip.switches.setRoleAnswer = answer;
    });
    m_bench->glove().call([&](GloveSimulator &sim) { sim.faults().replyDelayMs = replyDelayMs; });
    if (held)
        m_bench->glove().holdNowAndThen(SimThreadHolds::Pattern{}); // 300 to 600 ms, 100 to 500 ms apart

    // Through the connection's exchange, then through the logged AT line.
    // Where the chip's OK to a line, late by its own delay and whatever held
    // the glove on top of it, met no exchange's wait for that line (the
    // service's line bounds when it began, the glove's taking of the line
    // when its answer can have been sent), the write is said to have failed
    // though the chip took it, as a chip busy that long answers too late;
    // otherwise never. Nothing else shortens a wait: the chip's refusals of
    // the pass-through's "AT+UART4=NO" lines, however late they come, answer
    // those lines and end no other line's wait, and the frames' own bytes
    // are no chip text.
    LogTimes times(*m_service);
    const auto judge = [&](const std::function<bool()> &write, bool lineBeforeExchange, qint64 waitUs) {
        const qsizetype first = times.us.size();
        const qint64 fromUs = SimClock::nowUs();
        const bool ok = write();
        const QString log = logMessages(*m_service).join(QLatin1Char('\n'));
        if (ok == written)
            return std::make_pair(ok, QString());
        if (!written)
            return std::make_pair(ok, QStringLiteral("said written, though the chip refused it:\n") + log);
        QList<std::pair<QString, AnswerWait>> failedExchanges;
        for (qsizetype j = first; j < times.messages.size(); ++j) {
            const QString &line = times.messages.at(j);
            if (!line.startsWith(QStringLiteral("TX: AT+")))
                continue;
            // The exchange's answer as the service showed it.
            const QString rx = times.messages.value(j + 1);
            if (rx.startsWith(QStringLiteral("RX: ")) && rx.contains(QStringLiteral("OK")))
                continue;
            // A refusal shown for a line the chip takes is another line's
            // answer (or no chip text at all), whenever it came.
            if (rx.contains(QStringLiteral("ERR")) && answer != LineAnswer::Error)
                return std::make_pair(ok, QStringLiteral("%1 shown refused (\"%2\"), though the chip refuses no such "
                                                         "line:\n%3")
                                              .arg(line, rx, log));
            const qint64 waitFromUs = lineBeforeExchange ? times.us.at(j) : j > first ? times.us.at(j - 1) : fromUs;
            const qint64 takenUs = lineTakenUs(m_bench->glove(), line.mid(4).toLatin1(), waitFromUs);
            // A line the glove never took was not sent: nothing excuses its failure.
            if (takenUs < 0)
                return std::make_pair(ok, QStringLiteral("%1 failed, and the glove never took it:\n%2").arg(line, log));
            // Its answer is the one the glove sent after those it owed to the
            // lines before it (whatever else came in the time).
            AnswerWait wait{waitFromUs, waitUs, takenUs};
            untilTheWaitCouldEnd(wait);
            const qint64 ownUs = ownAnswerSentUs(m_bench->glove(), takenUs);
            wait.answersFromUs = ownUs < 0 ? std::numeric_limits<qint64>::max() : ownUs;
            failedExchanges.append({line, wait});
        }
        const QList<qint64> oksUs = gloveTextSentUs(m_bench->glove().record().sentChunks(), "OK\r\n");
        for (const auto &[line, wait] : std::as_const(failedExchanges)) {
            QString why;
            if (!gloveExcusesTheStep(wait, oksUs, m_bench->glove(), fromUs, line + QStringLiteral(" failed"), &why))
                return std::make_pair(ok, why + QLatin1Char('\n') + log);
        }
        if (failedExchanges.isEmpty())
            return std::make_pair(ok, QStringLiteral("said failed, though every exchange read an OK:\n") + log);
        return std::make_pair(ok, QString());
    };
    // The connection's exchange: the line three times, 80 ms after each, then 500 ms more.
    auto [ok, fault] = judge([&] { return m_service->writeQ9RfChannel(40); }, false, (3 * 80 + 500) * 1000);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(m_service->serialStatusText(),
             ok ? QStringLiteral("RF channel saved") : QStringLiteral("RF channel write failed"));
    // A logged AT line: one window of 800 ms.
    std::tie(ok, fault) = judge(
        [&] { return m_service->configureNrfRoleChannel(QStringLiteral("B"), 40, QString()); }, true, 800 * 1000);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(m_service->serialStatusText(), ok ? QStringLiteral("手臂角色/信道已写入，重启后生效")
                                               : QStringLiteral("手臂角色/信道写入失败"));
    int stored = 0;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) { stored = chip.settings.channel; });
    QCOMPARE(stored, written ? 49 : 11);
}

void TestBluetoothChipService::channelRefusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<int>("channel");
    QTest::newRow("92") << 92;
    QTest::newRow("0") << 0;
    QTest::newRow("odd") << 41;
}

void TestBluetoothChipService::channelRefusedBeforeAnythingIsSent()
{
    QFETCH(int, channel);
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    m_bench->glove().record().clear();
    QVERIFY(!m_service->writeQ9RfChannel(channel));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Invalid RF channel: even number in 2~90"));
    QVERIFY(!m_service->configureNrfRoleChannel(QStringLiteral("A"), channel, QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("信道须为 2~90 的偶数"));
    QVERIFY(m_bench->glove().record().receivedBytes().isEmpty());
}

void TestBluetoothChipService::writeChannelNeedsTheRole()
{
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.switches.versionSilent = true; });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QVERIFY(!m_service->writeQ9RfChannel(40));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("RF channel write failed: cannot read ROLE"));
    QVERIFY(!m_service->readQ9RfChannel());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("RF channel read failed"));
    for (const QString &line : atLines(m_bench->glove()))
        QVERIFY(!line.startsWith(QLatin1String("AT+SET_CH")));
}

void TestBluetoothChipService::configureAndReadBackArm_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("air");
    QTest::addColumn<QString>("label");
    QTest::newRow("right arm") << "B" << 49 << QStringLiteral("右手手臂");
    QTest::newRow("left arm") << "A" << 40 << QStringLiteral("左手手臂");
}

void TestBluetoothChipService::configureAndReadBackArm()
{
    QFETCH(QString, role);
    QFETCH(int, air);
    QFETCH(QString, label);
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) {
        chip.settings.role = QStringLiteral("C");
        chip.settings.channel = 8;
    });
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));

    QVERIFY(m_service->configureNrfRoleChannel(role, 40, QStringLiteral("COM236")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("手臂角色/信道已写入，重启后生效"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    QCOMPARE(m_service->roleText(), label);
    QStringList lines;
    QString storedRole;
    int storedChannel = 0;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) {
        for (const QByteArray &line : chip.atLines)
            lines << QString::fromLatin1(line);
        storedRole = chip.settings.role;
        storedChannel = chip.settings.channel;
    });
    const int setAt = int(lines.indexOf(QStringLiteral("AT+SET_CH=%1").arg(air)));
    QVERIFY(setAt >= 0);
    QVERIFY(lines.indexOf(QStringLiteral("AT+ROLE=%1").arg(role)) > setAt);
    QCOMPARE(storedRole, role);
    QCOMPARE(storedChannel, air);

    // Read back from the chip itself.
    QVERIFY(m_service->queryNrfRoleChannel(role, QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("手臂角色/信道读取完成"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    QCOMPARE(m_service->roleText(), label);
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0 ROLE=%1 CH=%2").arg(role).arg(air));
}

void TestBluetoothChipService::configureAndReadBackReceiverOnItsOwnPort()
{
    QVERIFY(m_bench->openDirectChip(QStringLiteral("COM236"), QStringLiteral("C"), 12));
    QVERIFY(m_service->configureNrfRoleChannel(QStringLiteral("D"), 40, QStringLiteral("COM236 # dongle")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("接收器角色/信道已写入，重启后生效"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    QCOMPARE(m_service->roleText(), QStringLiteral("右手接收器"));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("Receiver serial opened: COM236 @ 921600")));
    QVERIFY(logMessages(*m_service).contains(QStringLiteral("TX: AT+SET_CH=40")));
    QString storedRole;
    int storedChannel = 0;
    NrfBench::chip(m_bench->direct(), [&](NrfChipBoard &chip) {
        storedRole = chip.settings.role;
        storedChannel = chip.settings.channel;
    });
    QCOMPARE(storedRole, QStringLiteral("D"));
    QCOMPARE(storedChannel, 40); // a receiver gets the pairing channel as it is
    QVERIFY(!m_service->serialConnected());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM236")).isEmpty());

    // Read back: what the receiver stores is shown as what was written.
    QVERIFY(m_service->queryNrfRoleChannel(QStringLiteral("D"), QStringLiteral("COM236")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("接收器角色/信道读取完成"));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("40"));
    QCOMPARE(m_service->roleText(), QStringLiteral("右手接收器"));

    // The role shown is the chip's own; the target only picks the path.
    NrfBench::chip(m_bench->direct(), [](NrfChipBoard &chip) { chip.settings.role = QStringLiteral("C"); });
    QVERIFY(m_service->queryNrfRoleChannel(QStringLiteral("D"), QStringLiteral("COM236")));
    QCOMPARE(m_service->roleText(), QStringLiteral("左手接收器"));

    QVERIFY(!m_service->queryNrfRoleChannel(QStringLiteral("C"), QStringLiteral("COM99")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("打开接收器串口失败: COM99"));
    QVERIFY(!m_service->configureNrfRoleChannel(QStringLiteral("C"), 40, QStringLiteral(" ")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("请选择接收器直连串口"));
}

void TestBluetoothChipService::receiverOnTheConnectionsPort()
{
    QVERIFY(m_bench->openDirectChip(QStringLiteral("COM236"), QStringLiteral("C"), 12));
    QVERIFY(m_service->openSerial(QStringLiteral("COM236"), QStringLiteral("921600")));
    QVERIFY(m_service->configureNrfRoleChannel(QStringLiteral("C"), 30, QStringLiteral("COM236")));
    QVERIFY(m_service->serialConnected()); // the connection's port was used and stays open
    QVERIFY(!logMessages(*m_service).contains(QStringLiteral("Receiver serial opened: COM236 @ 921600")));
    QVERIFY(m_service->queryNrfRoleChannel(QStringLiteral("C"), QStringLiteral("COM236")));
    QCOMPARE(m_service->q9RfChannelText(), QStringLiteral("30"));
    QVERIFY(m_service->serialConnected());
}

void TestBluetoothChipService::unknownTargetAndClosedConnection()
{
    QVERIFY(!m_service->configureNrfRoleChannel(QStringLiteral("左手手臂"), 40, QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("未知设备目标"));
    QVERIFY(!m_service->queryNrfRoleChannel(QStringLiteral("NONE"), QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("未知设备目标"));
    QVERIFY(!m_service->configureNrfRoleChannel(QStringLiteral("B"), 40, QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("手臂配置需先连接 Q9 串口"));
    QVERIFY(!m_service->queryNrfRoleChannel(QStringLiteral("A"), QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("手臂读取需先连接 Q9 串口"));
    QVERIFY(!m_service->readQ9RfChannel());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please connect serial port first"));
    QVERIFY(!m_service->writeQ9RfChannel(40));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please connect serial port first"));
    m_service->stopUpgrade(); // idle: nothing happens
    QCOMPARE(m_service->statusText(), QStringLiteral("Idle"));
}

void TestBluetoothChipService::startRefusals_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("file"); // relative to the bench folder
    QTest::addColumn<QString>("status");
    QTest::newRow("no port") << "  " << "921600" << "app.bin" << "Please select or enter a serial port";
    QTest::newRow("bad baud") << "COM29" << "-5" << "app.bin" << "Invalid serial baud rate";
    QTest::newRow("missing file") << "COM29" << "921600" << "none.bin" << "Please choose a valid .bin APP firmware";
    QTest::newRow("directory") << "COM29" << "921600" << "dir.bin" << "Please choose a valid .bin APP firmware";
    QTest::newRow("hex file") << "COM29" << "921600" << "app.hex"
                              << "nRF52840 serial upgrade currently uses .bin firmware";
}

void TestBluetoothChipService::startRefusals()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, file);
    QFETCH(QString, status);
    m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(100));
    m_bench->writeFile(QStringLiteral("app.hex"), NrfBench::image(100));
    QVERIFY(QDir().mkpath(m_bench->filePath(QStringLiteral("dir.bin"))));
    QSignalSpy running(m_service.get(), &ServiceState::runningChanged);
    QVERIFY(!m_service->startUpgrade(port, baud, m_bench->filePath(file)));
    QCOMPARE(m_service->statusText(), status);
    QCOMPARE(running.count(), 0);
}

void TestBluetoothChipService::upgradeReusingTheConnection()
{
    const QByteArray image = NrfBench::image(700, 9);
    const QString path = m_bench->writeFile(QStringLiteral("app.BIN"), image);
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));

    QSignalSpy finished(m_service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), QStringLiteral(" %1 ").arg(path)));
    QVERIFY(m_service->running());
    QVERIFY(!m_service->serialConnected());
    QCOMPARE(m_service->firmwarePath(), path);
    QVERIFY(finished.wait(kUpgradeBoundMs));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY(!m_service->running());
    QCOMPARE(m_service->statusText(), QStringLiteral("Bluetooth chip upgrade completed"));
    QCOMPARE(m_service->progress(), 100);
    QVERIFY(!m_service->serialConnected());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Serial disconnected"));

    const QStringList log = logMessages(*m_service);
    QCOMPARE(log.value(0), QStringLiteral("Port: COM29, baud: 921600")); // the log began anew
    QCOMPARE(log.value(1), QStringLiteral("Firmware: %1").arg(path));
    QCOMPARE(log.value(2),
             QStringLiteral("Reuse connected HC32 passthrough state, skip extra passthrough command before upgrade"));
    QVERIFY(log.contains(QStringLiteral("APP version already verified before worker started")));
    QVERIFY(!log.contains(QStringLiteral("Query version before upgrade")));
    QVERIFY(log.contains(QStringLiteral("nRF52840 串口升级完成")));
    QByteArray applied;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) { applied = chip.applicationArea; });
    QCOMPARE(applied.left(image.size()), image);
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM29")).isEmpty());
}

void TestBluetoothChipService::refusalsWhileBusyThenStop()
{
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(20000));
    QSignalSpy finished(m_service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->statusText().startsWith(QStringLiteral("已烧录")), kUpgradeBoundMs);

    QVERIFY(!m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    QCOMPARE(m_service->statusText(), QStringLiteral("Upgrade task is already running"));
    QVERIFY(!m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Please stop the running upgrade before opening serial"));
    QVERIFY(!m_service->queryVersion(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Please stop the running upgrade before querying version"));
    QVERIFY(!m_service->sendSerialText(QStringLiteral("AT+VER")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please stop upgrade before sending serial text"));
    QVERIFY(!m_service->readQ9RfChannel());
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please stop the running upgrade before reading RF channel"));
    QVERIFY(!m_service->writeQ9RfChannel(40));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("Please stop the running upgrade before setting RF channel"));
    QVERIFY(!m_service->configureNrfRoleChannel(QStringLiteral("B"), 40, QString()));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("请先停止升级"));
    QVERIFY(!m_service->queryNrfRoleChannel(QStringLiteral("C"), QStringLiteral("COM236")));
    QCOMPARE(m_service->serialStatusText(), QStringLiteral("请先停止升级"));
    m_service->closeSerial(); // ignored while running
    QVERIFY(m_service->running());
    QCOMPARE(finished.count(), 0);

    m_service->stopUpgrade();
    QCOMPARE(m_service->statusText(), QStringLiteral("Stopping upgrade..."));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(m_service->statusText(), QStringLiteral("Bluetooth chip upgrade canceled"));
    const QStringList log = logMessages(*m_service);
    QVERIFY(log.contains(QStringLiteral("Upgrade stop requested")));
    QVERIFY(log.contains(QStringLiteral("升级已取消")));
    QVERIFY(!m_service->running());
}

void TestBluetoothChipService::takeOverStopsTheUpgrade()
{
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(20000));
    QSignalSpy finished(m_service.get(), &NrfChipServiceBase::upgradeFinished);
    QVERIFY(m_service->startUpgrade(QStringLiteral("COM29"), QStringLiteral("921600"), path));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->statusText().startsWith(QStringLiteral("已烧录")), kUpgradeBoundMs);
    SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SomeOtherPage"), QStringLiteral("COM29"));
    // The run has ended before the other owner goes on with the port.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(m_service->statusText(), QStringLiteral("Bluetooth chip upgrade canceled"));
}

QTEST_GUILESS_MAIN(TestBluetoothChipService)
#include "test_bluetooth_chip_service.moc"
