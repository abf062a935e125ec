// The console service: the serial console against a simulated glove on a real
// pseudo-terminal, the PCAN console against the CAN stand-in library, their
// logs and texts, and the uninstaller entry.

#include "foundation/OpenRequests.h"
#include "link/AppShell.h"
#include "link/SerialPortCoordinator.h"
#include "link/VersionQuestions.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimVersionPayload.h"
#include "sim/glove/SimWire.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/ThreadGapMeter.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using SimWire::HostUnit;

namespace {

constexpr int kWaitMs = 5000;
constexpr quint16 kUsb1 = 0x51;
const QString kPort = QStringLiteral("COM5");

QList<HostUnit> frames(GloveSimThread &glove, quint16 command)
{
    return glove.record().commandFrames(command);
}

// The units the glove received, as command numbers ("3", "1", "35000") and
// other bytes in hex.
QStringList receivedUnits(GloveSimThread &glove)
{
    // Each recorded unit becomes one string in read order: a frame as its decimal command number,
    // any other bytes as lowercase hex separated by spaces, so a comparison against a list checks
    // both the order of traffic and that no stray bytes were written.
    QStringList result;
    for (const HostUnit &unit : glove.record().units())
        result << (unit.kind == HostUnit::Frame ? QString::number(unit.command) : QString(unit.bytes.toHex(' ')));
    return result;
}

} // namespace

class TestAppShell : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // serial console
    void initialState();
    void openRefusals_data();
    void openRefusals();
    void openSerialQueriesAfterReturning();
    void openSerialWritesNothingWhenClosedMeanwhile();
    void openForUpgradeWritesNothing();
    void versionQueryForUpgrade();
    void versionQueryTimesOutAndResumesTheStream();
    void versionReplyAtAnyTimeIsRecognised();
    void versionQueryWaitsOutAnotherBoardsQuestion();
    void versionQueryClosedWhileWaitingAsksNothing();
    void sendSerial();
    void anotherOwnerTakesThePort();
    void serialLogLimitAndRendering();
    void refreshPorts();

    // texts
    void hexPayload_data();
    void hexPayload();
    void serialText_data();
    void serialText();
    void pcanLogLines();

    // PCAN console
    void pcanInitialState();
    void openPcanWithoutLibrarySaysWhy();
    void loadOpenSendReceiveClose();
    void sendPcanRefusals_data();
    void sendPcanRefusals();
    void pcanRefusedChannelAndLogLimit();
    void aBusyBusKeepsTheWindowResponsive();

    void uninstallerMissing();

private:
    // Publishes simulated gloves on pseudo-terminals under port names; openGlove hands back an
    // owning thread, or null with the error filled in.
    GlovePorts m_ports;
    // Recreated in init and destroyed in cleanup, so every test starts with a glove whose record
    // holds nothing.
    std::unique_ptr<GloveSimThread> m_glove;
    // Lives for the whole run; init resets it, so frames transmitted and faults configured by one
    // test are not seen by the next.
    PcanSimControl m_can;
};

void TestAppShell::initTestCase()
{
    QVERIFY(m_ports.isValid());
    QVERIFY2(m_can.isReady(), qPrintable(m_can.errorString()));
}

void TestAppShell::init()
{
    QString error;
    // The unique_ptr converts to bool inside QVERIFY2, so a failed open stops the test with the
    // error that openGlove wrote.
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
    m_can.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", m_can.path().toLocal8Bit());
}

void TestAppShell::cleanup()
{
    m_glove.reset();
}

void TestAppShell::initialState()
{
    AppShell shell;
    const QStringList ports = shell.availablePorts();
    // A list entry holds more than the bare name, so listEntryName extracts the name before the
    // comparison.
    QVERIFY(std::any_of(ports.cbegin(), ports.cend(),
                        [](const QString &entry) { return listEntryName(entry) == kPort; }));
    // Pins the baud list: 12 entries, with 921600 at index 10.
    QCOMPARE(shell.serialBaudRates().size(), 12);
    QCOMPARE(shell.serialBaudRates().at(10), QStringLiteral("921600"));
    QVERIFY(!shell.serialConnected());
    // A new shell starts with hex display switched on.
    QVERIFY(shell.serialHexDisplay());
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial idle"));
    QVERIFY(shell.serialVersionText().isEmpty());
    QVERIFY(shell.serialLogText().isEmpty());
}

void TestAppShell::openRefusals_data()
{
    // Each row gives one refusal. The same status text must follow from both openSerial and
    // openSerialForUpgrade.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("status");
    QTest::newRow("baud 0") << kPort << "0" << "Invalid baud rate: 0";
    QTest::newRow("baud not a number") << kPort << "fast" << "Invalid baud rate: fast";
    QTest::newRow("baud negative") << kPort << "-9600" << "Invalid baud rate: -9600";
    QTest::newRow("blank port") << "   " << "921600" << "Select or enter a serial port name first";
}

void TestAppShell::openRefusals()
{
    QFETCH(QString, port);
    QFETCH(QString, baud);
    QFETCH(QString, status);
    AppShell shell;
    // The first refusal must leave the shell unconnected. The second open path must then set the
    // same status, so both paths validate their input the same way before trying the port.
    QVERIFY(!shell.openSerial(port, baud));
    QCOMPARE(shell.serialStatusText(), status);
    QVERIFY(!shell.serialConnected());
    QVERIFY(!shell.openSerialForUpgrade(port, baud));
    QCOMPARE(shell.serialStatusText(), status);
}

void TestAppShell::openSerialQueriesAfterReturning()
{
    AppShell shell;
    QSignalSpy connected(&shell, &AppShell::serialConnectedChanged);
    QVERIFY(shell.openSerial(QStringLiteral(" COM5 "), QStringLiteral(" 921600 ")));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial connected: COM5 @ 921600"));
    QVERIFY(shell.serialConnected());
    // A successful open emits serialConnectedChanged exactly once.
    QCOMPARE(connected.size(), 1);
    // Nothing was written while the call ran.
    QVERIFY(shell.serialLogText().isEmpty());

    // The open returns before anything is written. This waits until the glove has read three
    // command-1 frames.
    QTRY_COMPARE_WITH_TIMEOUT(frames(*m_glove, 1).size(), 3, kWaitMs);
    // The exact order: two 35000 frames, then the three command-1 frames, and nothing else in
    // between.
    QCOMPARE(receivedUnits(*m_glove), QStringList({"35000", "35000", "1", "1", "1"}));
    // Every 35000 frame the glove recorded carries 0 as its first parameter.
    for (const HostUnit &exit : frames(*m_glove, 35000))
        QCOMPARE(exit.p0(), 0.0f);
    // The glove's answer fills in the console's version; the status still
    // tells the open (no question of the upgrade page was answered).
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialVersionText(), QStringLiteral("251400"), kWaitMs);
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial connected: COM5 @ 921600"));
    const QStringList lines = shell.serialLogText().split('\n');
    // At least six lines: the five transmitted units plus at least one received chunk.
    QVERIFY(lines.size() >= 6);
    // Pins the timestamp layout (hours, minutes, seconds, milliseconds), the TX tag and uppercase
    // hex, using the leading bytes of the first frame written.
    QVERIFY(lines.at(0).contains(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] TX 55 AA B8 88 18 00")));
    QVERIFY(lines.last().contains(" RX "));
}

void TestAppShell::openSerialWritesNothingWhenClosedMeanwhile()
{
    AppShell shell;
    QVERIFY(shell.openSerial(kPort, QStringLiteral("921600")));
    shell.closeSerial();
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial disconnected"));
    // Waits long enough for queued writes to have left. readWaitingInput then drains whatever the
    // pseudo-terminal still holds, so an empty record means nothing was written at all.
    QTest::qWait(300);
    m_glove->readWaitingInput();
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
    QVERIFY(shell.serialLogText().isEmpty());
}

void TestAppShell::openForUpgradeWritesNothing()
{
    AppShell shell;
    // The upgrade variant opens the port but queues no traffic of its own.
    QVERIFY(shell.openSerialForUpgrade(QStringLiteral("COM5"), QStringLiteral("921600")));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial connected: COM5 @ 921600"));
    QTest::qWait(300);
    m_glove->readWaitingInput();
    QVERIFY(m_glove->record().receivedBytes().isEmpty());
    // The coordinator remembers the console's port.
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(AppShell::serialOwnerKey()), kPort);
}

void TestAppShell::versionQueryForUpgrade()
{
    AppShell shell;
    // With no link open, the query is refused and the status text is set.
    QVERIFY(!shell.querySerialVersionForUpgrade());
    QCOMPARE(shell.serialStatusText(), QStringLiteral("串口未连接"));

    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    QElapsedTimer timer;
    timer.start();
    const qint64 askedUs = SimClock::nowUs(); // before the pause could leave
    // Starts the sequence on the glove: a command-3 frame with 100, one command-1 request, then a
    // command-3 frame with 10000.
    QVERIFY(shell.querySerialVersionForUpgrade());
    QCOMPARE(shell.serialStatusText(), QStringLiteral("正在查询版本号"));
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialVersionText(), QStringLiteral("251400"), kWaitMs);
    // The answer replaces the querying status with the success status.
    QCOMPARE(shell.serialStatusText(), QStringLiteral("查询版本号成功"));
    QTRY_COMPARE_WITH_TIMEOUT(frames(*m_glove, 3).size(), 2, kWaitMs);
    // The second command-3 frame is the resume, sent 1000 ms after the pause. The check allows 100
    // ms of slack.
    QVERIFY(timer.elapsed() >= 900);
    const QList<HostUnit> stream = frames(*m_glove, 3);
    QCOMPARE(stream.at(0).p0(), 100.0f);
    QCOMPARE(stream.at(1).p0(), 10000.0f);
    const QList<HostUnit> query = frames(*m_glove, 1);
    // The upgrade query asks once, unlike the three requests made by openSerial.
    QCOMPARE(query.size(), 1);
    // The version request leaves about 260 ms after the pause. The glove
    // stamps it where it reads it, no sooner than it was sent (a glove held
    // up reads the pause and the request together), so the gap is judged
    // from before the pause could leave.
    const qint64 gapMs = (query.at(0).firstUs - askedUs) / 1000;
    // Example: a request read at askedUs plus 260000 µs gives 260 ms, which passes. A request read
    // only 150 ms after the ask fails.
    QVERIFY2(gapMs >= 200, qPrintable(QString::number(gapMs)));
    // Within 1000 ms of the pause: before the resume, which the program
    // sends 1000 ms after the pause.
    QCOMPARE(receivedUnits(*m_glove), QStringList({"3", "1", "3"}));
    // The answered query keeps its status.
    QCOMPARE(shell.serialStatusText(), QStringLiteral("查询版本号成功"));
}

void TestAppShell::versionQueryTimesOutAndResumesTheStream()
{
    // Makes the glove answer nothing, so the query has to run into its timeout.
    m_glove->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    AppShell shell;
    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    QVERIFY(shell.querySerialVersionForUpgrade());
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialStatusText(), QStringLiteral("查询版本号超时"), kWaitMs);
    // A timed-out query leaves the version empty. It still sends the resume, which carries 10000
    // as frames after a normal answer do.
    QVERIFY(shell.serialVersionText().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(frames(*m_glove, 3).size(), 2, kWaitMs);
    QCOMPARE(frames(*m_glove, 3).at(1).p0(), 10000.0f);
}

void TestAppShell::versionReplyAtAnyTimeIsRecognised()
{
    AppShell shell;
    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    QSignalSpy version(&shell, &AppShell::serialVersionTextChanged);
    // An answer nobody asked for, split across two chunks right after its first byte.
    const QByteArray reply = SimWire::deviceFrame(255, SimVersionPayload::shortForm(260001));
    // Two noise bytes come first, then only the reply's first byte. The shell has to skip the
    // noise and hold the partial frame until the rest arrives.
    m_glove->call([&](GloveSimulator &sim) { sim.sendUnsolicited(QByteArray::fromHex("0102") + reply.left(1)); });
    // The program has the first chunk.
    QTRY_VERIFY_WITH_TIMEOUT(m_glove->fetch([](GloveSimulator &sim) { return sim.allSentRead(); }), kWaitMs);
    m_glove->call([&](GloveSimulator &sim) { sim.sendUnsolicited(reply.mid(1)); });
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialVersionText(), QStringLiteral("260001"), kWaitMs);
    // One complete reply gives exactly one serialVersionTextChanged, even though it came in two
    // chunks.
    QCOMPARE(version.size(), 1);
    // What the line says, not the answer to a question: no version read of the main board.
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial connected: COM5 @ 921600"));
}

// Another board's version question of this glove (another page's) can still
// be answered: the upgrade page's question goes out only once it cannot, the
// page says what it waits for, and a reply heard meanwhile is the console's
// to show, never the main board's answer.
void TestAppShell::versionQueryWaitsOutAnotherBoardsQuestion()
{
    AppShell shell;
    QSignalSpy answered(&shell, &AppShell::mainBoardVersionAnswered);
    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    // The ledger is looked up by port name, so a question recorded here is the one that the
    // upgrade query consults on the same port.
    const auto ledger = VelmarixDevice::VersionQuestions::ofPort(kPort);
    constexpr int kThumbWaitMs = 500; // reached 2 s after it went out
    const qint64 askedUs = SimClock::nowUs();
    // Records an open question from another board, answerable for kThumbWaitMs. The upgrade query
    // must hold back until that question's reach has passed.
    ledger->asked(VelmarixDevice::VersionQuestions::key(10), kThumbWaitMs);
    QVERIFY(shell.querySerialVersionForUpgrade());
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialStatusText(), QStringLiteral("正在等待其他板卡的版本应答结束"), kWaitMs);
    // The thumb's late answer.
    const QByteArray late = SimWire::deviceFrame(255, SimVersionPayload::shortForm(250900));
    m_glove->call([&](GloveSimulator &sim) { sim.sendUnsolicited(late); });
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialVersionText(), QStringLiteral("250900"), kWaitMs);
    // The late reply updates the console's version but leaves the waiting status unchanged.
    QCOMPARE(shell.serialStatusText(), QStringLiteral("正在等待其他板卡的版本应答结束"));
    // The late reply does not count as the main board's answer, so mainBoardVersionAnswered is not
    // emitted.
    QCOMPARE(answered.size(), 0);

    // After the wait, the upgrade query goes out. The glove's own answer then emits the signal
    // once, carrying the port and the main board's version.
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, kWaitMs);
    QCOMPARE(answered.first().at(0).toString(), kPort);
    QCOMPARE(answered.first().at(1).toString(), QStringLiteral("251400"));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("查询版本号成功"));
    QCOMPARE(shell.serialVersionText(), QStringLiteral("251400"));
    const QList<HostUnit> query = frames(*m_glove, 1);
    QCOMPARE(query.size(), 1);
    // reachMs turns the other question's wait into the time it stays answerable. The request must
    // not be read before askedUs plus that reach.
    const qint64 reachUs = OpenRequests::reachMs(kThumbWaitMs) * 1000;
    QVERIFY2(query.at(0).firstUs >= askedUs + reachUs,
             qPrintable(QStringLiteral("asked %1 ms after the thumb").arg((query.at(0).firstUs - askedUs) / 1000)));
    // The stream resumes after the question's own wait.
    QTRY_COMPARE_WITH_TIMEOUT(frames(*m_glove, 3).size(), 2, kWaitMs);
    QCOMPARE(frames(*m_glove, 3).at(1).p0(), 10000.0f);
    // The resume follows the query's own wait, so it is read no earlier than the request.
    QVERIFY(frames(*m_glove, 3).at(1).firstUs >= query.at(0).firstUs);
}

// The link closed while its question waits for another board's: nothing more goes out.
void TestAppShell::versionQueryClosedWhileWaitingAsksNothing()
{
    AppShell shell;
    QSignalSpy answered(&shell, &AppShell::mainBoardVersionAnswered);
    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    // Registers another board's open question on this port with a 500 ms wait, so the upgrade
    // query has to wait.
    VelmarixDevice::VersionQuestions::ofPort(kPort)->asked(VelmarixDevice::VersionQuestions::key(12), 500);
    QVERIFY(shell.querySerialVersionForUpgrade());
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialStatusText(), QStringLiteral("正在等待其他板卡的版本应答结束"), kWaitMs);
    shell.closeSerial();
    // Longer than the other question's reach, so a request that was still queued would have gone
    // out by now.
    QTest::qWait(2500); // past the other question's reach
    m_glove->readWaitingInput();
    // Only the pause was written. After closeSerial, neither the request nor the resume left.
    QCOMPARE(receivedUnits(*m_glove), QStringList({"3"}));
    QCOMPARE(answered.size(), 0);
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial disconnected"));
}

void TestAppShell::sendSerial()
{
    AppShell shell;
    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    // Hex mode drops the separators and prefixes, giving the 4 bytes 11 22 33 44.
    QVERIFY(shell.sendSerialText(QStringLiteral("0x11, 0x22;33-44"), true));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Sent 4 byte(s) to serial"));
    // Text mode sends UTF-8: "AT+X=é" is 6 characters, but é encodes as two bytes, so 7 bytes are
    // sent.
    QVERIFY(shell.sendSerialText(QStringLiteral("AT+X=é"), false));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Sent 7 byte(s) to serial"));
    // The glove reads both payloads back to back, in the order they were sent.
    QTRY_COMPARE_WITH_TIMEOUT(m_glove->record().receivedBytes(),
                              QByteArray::fromHex("11223344") + QByteArray("AT+X=\xC3\xA9"), kWaitMs);

    QVERIFY(!shell.sendSerialText(QStringLiteral("1 2 3"), true));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("HEX payload must contain an even number of digits"));
    // hexPayload shows that blank text parses successfully to no bytes. The "empty" status
    // therefore comes from a check on the parsed result, and it is the same status that empty text
    // mode gives.
    QVERIFY(!shell.sendSerialText(QStringLiteral("  "), true));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial payload is empty"));
    QVERIFY(!shell.sendSerialText(QString(), false));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial payload is empty"));

    shell.closeSerial();
    // Sending after closeSerial is refused before any parsing happens.
    QVERIFY(!shell.sendSerialText(QStringLiteral("01"), true));
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial port is not open"));
}

void TestAppShell::anotherOwnerTakesThePort()
{
    AppShell shell;
    QVERIFY(shell.openSerial(kPort, QStringLiteral("921600")));
    QTRY_COMPARE_WITH_TIMEOUT(shell.serialVersionText(), QStringLiteral("251400"), kWaitMs);
    QSignalSpy connected(&shell, &AppShell::serialConnectedChanged);
    // An upgrade page's service takes the port for itself.
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SerialUpgradePage"), kPort));
    QTRY_VERIFY_WITH_TIMEOUT(!shell.serialConnected(), kWaitMs);
    QCOMPARE(connected.size(), 1);
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial disconnected"));
    // Losing the port also clears the version the console showed.
    QVERIFY(shell.serialVersionText().isEmpty());
    // The coordinator is a single process-wide instance, so the claim is released here to keep it
    // from reaching later tests.
    SerialPortCoordinator::instance()->releaseOwner(QStringLiteral("SerialUpgradePage"));
}

void TestAppShell::serialLogLimitAndRendering()
{
    AppShell shell;
    QSignalSpy logChanged(&shell, &AppShell::serialLogTextChanged);
    // Clearing a log that is already empty emits nothing.
    shell.clearSerialLog();
    QCOMPARE(logChanged.size(), 0);

    QVERIFY(shell.openSerialForUpgrade(kPort, QStringLiteral("921600")));
    QVERIFY(shell.sendSerialText(QStringLiteral("first\tline\n"), false));
    // One text entry plus kLogLimit − 1 hex entries fill the log exactly. Each hex entry is one
    // byte, i % 256, written as two digits.
    for (int i = 0; i < AppShell::kLogLimit - 1; ++i)
        QVERIFY(shell.sendSerialText(QStringLiteral("%1").arg(i % 256, 2, 16, QLatin1Char('0')), true));
    QStringList lines = shell.serialLogText().split('\n');
    QCOMPARE(lines.size(), AppShell::kLogLimit);
    QVERIFY(lines.first().endsWith("TX 66 69 72 73 74 09 6C 69 6E 65 0A"));

    // Text rendering re-renders every retained entry.
    QSignalSpy hexChanged(&shell, &AppShell::serialHexDisplayChanged);
    shell.setSerialHexDisplay(false);
    QCOMPARE(hexChanged.size(), 1);
    lines = shell.serialLogText().split('\n');
    QVERIFY(lines.first().endsWith("TX first\\tline\\n"));
    // The last entry is i = kLogLimit − 2. With kLogLimit = 500, that is 498, and 498 % 256 = 242,
    // which is 0xF2.
    QVERIFY(lines.last().endsWith("TX \\XF2")); // 0xF2 alone is no UTF-8
    // Setting the value the display already has emits nothing.
    shell.setSerialHexDisplay(false);
    QCOMPARE(hexChanged.size(), 1);
    shell.setSerialHexDisplay(true);

    // The 501st entry pushes out the first.
    QVERIFY(shell.sendSerialText(QStringLiteral("AA"), true));
    lines = shell.serialLogText().split('\n');
    QCOMPARE(lines.size(), AppShell::kLogLimit);
    // The text entry was pushed out, so the oldest entry left is i = 0.
    QVERIFY(lines.first().endsWith("TX 00"));
    QVERIFY(lines.last().endsWith("TX AA"));

    const int before = logChanged.size();
    shell.clearSerialLog();
    // Clearing a log that has entries emits once. A second clear on the now-empty log emits
    // nothing.
    QCOMPARE(logChanged.size(), before + 1);
    QVERIFY(shell.serialLogText().isEmpty());
    shell.clearSerialLog();
    QCOMPARE(logChanged.size(), before + 1);
}

void TestAppShell::refreshPorts()
{
    AppShell shell;
    QSignalSpy ports(&shell, &AppShell::availablePortsChanged);
    QString error;
    // The second glove appears after the shell was built, so it can only show up through
    // refreshPorts. It closes when this test returns.
    const std::unique_ptr<GloveSimThread> second = m_ports.openGlove(QStringLiteral("COM29"), &error);
    QVERIFY2(second, qPrintable(error));
    shell.refreshPorts();
    QCOMPARE(shell.serialStatusText(), QStringLiteral("Serial port list refreshed"));
    // A refresh that finds a new port emits availablePortsChanged once.
    QCOMPARE(ports.size(), 1);
    const QStringList entries = shell.availablePorts();
    QVERIFY(std::any_of(entries.cbegin(), entries.cend(),
                        [](const QString &entry) { return listEntryName(entry) == QStringLiteral("COM29"); }));
}

void TestAppShell::hexPayload_data()
{
    // The rules these rows show: spaces, commas, semicolons, dashes, colons and underscores
    // separate bytes; a 0x or 0X prefix is dropped; digits are case-insensitive; an error quotes
    // the offending pair rather than the whole text.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::newRow("separators and prefixes") << "0x11, 0x22;33-44" << true << QByteArray::fromHex("11223344") << "";
    QTest::newRow("upper prefix, colons, underscores") << "0XaB:cd_EF" << true << QByteArray::fromHex("ABCDEF") << "";
    QTest::newRow("odd digits") << "1 2 3" << false << QByteArray()
                                << "HEX payload must contain an even number of digits";
    QTest::newRow("not hex") << "GG" << false << QByteArray() << "Invalid HEX byte near \"GG\"";
    QTest::newRow("second pair bad") << "11 2Z" << false << QByteArray() << "Invalid HEX byte near \"2Z\"";
    QTest::newRow("sign is not a digit") << "+1" << false << QByteArray() << "Invalid HEX byte near \"+1\"";
    // A prefix with no digits after it, like blank text, parses successfully to zero bytes.
    QTest::newRow("prefix alone") << "0x" << true << QByteArray() << "";
    QTest::newRow("blank") << "  \t" << true << QByteArray() << "";
}

void TestAppShell::hexPayload()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    // The output starts out as "junk", so a successful parse has to replace it. The blank rows
    // prove it gets emptied.
    QByteArray parsed("junk");
    QString message;
    QCOMPARE(AppShell::parseHexPayload(text, &parsed, &message), ok);
    if (ok)
        QCOMPARE(parsed, bytes);
    else
        QCOMPARE(message, error);
}

void TestAppShell::serialText_data()
{
    // Rendering rules: empty input shows as a marker; CR, LF and tab are escaped; valid UTF-8 is
    // kept as text; input that is not valid UTF-8 is rendered byte by byte, with other bytes as \X
    // and uppercase hex.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << "<empty>";
    QTest::newRow("controls escaped") << QByteArray("OK\r\n\tx") << "OK\\r\\n\\tx";
    QTest::newRow("UTF-8 kept") << QByteArray("版本") << "版本";
    // ESC is not escaped as long as the whole chunk decodes as UTF-8. Only the three escaped
    // controls change.
    QTest::newRow("escape byte in valid UTF-8 stays") << QByteArray("\x1B" "A") << "\x1B" "A";
    // The 0xFF byte makes the chunk invalid, so ESC becomes \X1B as well, while CR keeps its short
    // escape \r.
    QTest::newRow("invalid UTF-8 byte by byte") << QByteArray("A\x1B\xFF\r", 4) << "A\\X1B\\XFF\\r";
}

void TestAppShell::serialText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(AppShell::formatSerialText(bytes), text);
}

void TestAppShell::pcanLogLines()
{
    // A fixed time keeps the timestamp text predictable: 12 ms renders as .012.
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 12));
    // The shown mapping: type 0x03 adds [EXT|RTR], 0xC0 adds [STATUS|ERR] and 0x00 adds no tag.
    // BUS appears for the nonzero timestamp and is absent for both entries that hold 0.
    PcanLogEntry rx{when, 0x1ABC, 0x03, QByteArray::fromHex("0102"), false, 123456};
    QCOMPARE(AppShell::pcanLogLine(rx), QStringLiteral("[07:08:09.012] RX ID=0x1ABC LEN=2 DATA=01 02 [EXT|RTR] BUS=123456us"));
    PcanLogEntry status{when, 0x0, 0xC0, QByteArray(), false, 0};
    QCOMPARE(AppShell::pcanLogLine(status), QStringLiteral("[07:08:09.012] RX ID=0x0 LEN=0 DATA=<empty> [STATUS|ERR]"));
    PcanLogEntry tx{when, 0x7FF, 0x00, QByteArray::fromHex("AA"), true, 0};
    QCOMPARE(AppShell::pcanLogLine(tx), QStringLiteral("[07:08:09.012] TX ID=0x7FF LEN=1 DATA=AA"));
    // For a serial entry, false renders as RX. The second argument selects hex or text rendering.
    SerialLogEntry serial{when, QByteArray("hi\n"), false};
    QCOMPARE(AppShell::serialLogLine(serial, true), QStringLiteral("[07:08:09.012] RX 68 69 0A"));
    QCOMPARE(AppShell::serialLogLine(serial, false), QStringLiteral("[07:08:09.012] RX hi\\n"));
}

void TestAppShell::pcanInitialState()
{
    AppShell shell;
    // Nothing is loaded when the shell is built. The path shows the default library name even
    // though init has set the environment variable.
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("PCAN library not loaded"));
    QVERIFY(!shell.pcanAvailable());
    QVERIFY(!shell.pcanConnected());
    QCOMPARE(shell.pcanLibraryPath(), QStringLiteral("libpcanbasic.so"));
    // Pins the channel list (24 entries, starting with USB1) and the baud list (14 entries,
    // including 500K).
    QCOMPARE(shell.pcanChannels().size(), 24);
    QCOMPARE(shell.pcanChannels().first(), QStringLiteral("USB1"));
    QCOMPARE(shell.pcanBaudRates().size(), 14);
    QVERIFY(shell.pcanBaudRates().contains(QStringLiteral("500K")));
    QVERIFY(shell.pcanLogText().isEmpty());
}

void TestAppShell::openPcanWithoutLibrarySaysWhy()
{
    qputenv("PEAK_PCAN_BASIC_DLL", "/nonexistent/libpcan-gone.so");
    AppShell shell;
    QVERIFY(!shell.openPcan(QStringLiteral("USB1"), QStringLiteral("500K")));
    // openPcan loads the library named by the variable. A failure sets the status to that path, a
    // colon, and the loader's reason.
    QVERIFY2(shell.pcanStatusText().startsWith("/nonexistent/libpcan-gone.so: "), qPrintable(shell.pcanStatusText()));
    QVERIFY(!shell.pcanAvailable());

    QVERIFY(!shell.loadPcanLibrary(QStringLiteral("/nonexistent/libother.so")));
    QVERIFY(shell.pcanStatusText().startsWith("/nonexistent/libother.so: "));
    QCOMPARE(shell.pcanLibraryPath(), QStringLiteral("/nonexistent/libother.so")); // the last one tried
}

void TestAppShell::loadOpenSendReceiveClose()
{
    AppShell shell;
    QSignalSpy available(&shell, &AppShell::pcanAvailableChanged);
    QSignalSpy connected(&shell, &AppShell::pcanConnectedChanged);
    // Loading explicitly emits pcanAvailableChanged once and records the path.
    QVERIFY(shell.loadPcanLibrary(m_can.path()));
    QCOMPARE(shell.pcanStatusText(), "Loaded " + m_can.path());
    QVERIFY(shell.pcanAvailable());
    QCOMPARE(shell.pcanLibraryPath(), m_can.path());
    QCOMPARE(available.size(), 1);

    // Validation order: a blank channel, then a blank baud, then a channel name that is not in the
    // list.
    QVERIFY(!shell.openPcan(QStringLiteral("  "), QStringLiteral("500K")));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("Select a PCAN channel first"));
    QVERIFY(!shell.openPcan(QStringLiteral("USB1"), QString()));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("Select a PCAN baud rate first"));
    QVERIFY(!shell.openPcan(QStringLiteral("USB99"), QStringLiteral("500K")));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("Unsupported PCAN channel: USB99"));

    // Channel and baud are matched without regard to case. The status shows them in uppercase.
    QVERIFY(shell.openPcan(QStringLiteral("usb1"), QStringLiteral("500k")));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("PCAN connected: USB1 @ 500K"));
    QVERIFY(shell.pcanConnected());
    QCOMPARE(connected.size(), 1);

    // The ID is read as hex, so "123" is 0x123. The payload uses the same parser as the serial
    // console.
    QVERIFY(shell.sendPcan(QStringLiteral("123"), QStringLiteral("11 22 33 44"), false));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("Queued CAN frame 0x123"));
    QVERIFY(shell.sendPcan(QStringLiteral("0x1abcdef"), QString(), true));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("Queued CAN frame 0x1ABCDEF"));
    const QList<PcanSimControl::Frame> sent = m_can.transmitted(kUsb1);
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.at(0).id, 0x123u);
    QCOMPARE(sent.at(0).data, QByteArray::fromHex("11223344"));
    QCOMPARE(sent.at(1).id, 0x1ABCDEFu);
    QCOMPARE(sent.at(1).type, quint8(0x02));

    QVERIFY(m_can.injectFrame(kUsb1, 0x456, 0x00, QByteArray::fromHex("CAFE"), 4294967301007ull));
    // Two newlines mean three lines: the two sends and the injected frame.
    QTRY_VERIFY_WITH_TIMEOUT(shell.pcanLogText().count('\n') == 2, kWaitMs);
    const QStringList lines = shell.pcanLogText().split('\n');
    QVERIFY(lines.at(0).endsWith("TX ID=0x123 LEN=4 DATA=11 22 33 44"));
    QVERIFY(lines.at(1).endsWith("TX ID=0x1ABCDEF LEN=0 DATA=<empty> [EXT]"));
    QVERIFY(lines.at(2).endsWith("RX ID=0x456 LEN=2 DATA=CA FE BUS=4294967301007us"));

    // Bus errors do not reach the console.
    const QString before = shell.pcanStatusText();
    // Makes the next read on USB1 return an error status. The call log shows that the reader
    // actually received it.
    QVERIFY(m_can.configure("status CAN_Read USB1 0x10 1"));
    QTRY_VERIFY_WITH_TIMEOUT(m_can.callsStartingWith("CAN_Read 0x51 -> 0x10").size() == 1, kWaitMs);
    // The reader reads again (an empty queue, counted) only after it has
    // passed the error on: once it has, whatever it passed on is delivered here.
    const quint64 emptyReadsAtError = m_can.emptyReadCount(kUsb1);
    QTRY_VERIFY_WITH_TIMEOUT(m_can.emptyReadCount(kUsb1) > emptyReadsAtError, kWaitMs);
    // Delivers anything the reader posted to this thread, so the status check below sees every
    // event the reader passed on.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(shell.pcanStatusText(), before);

    shell.closePcan();
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("PCAN disconnected"));
    QVERIFY(!shell.pcanConnected());
    // Closing also uninitialises the channel in the library, and emits pcanConnectedChanged a
    // second time.
    QVERIFY(!m_can.isInitialized(kUsb1));
    QCOMPARE(connected.size(), 2);
    shell.closePcan(); // nothing open: nothing happens
    QCOMPARE(connected.size(), 2);

    QSignalSpy logChanged(&shell, &AppShell::pcanLogTextChanged);
    shell.clearPcanLog();
    QVERIFY(shell.pcanLogText().isEmpty());
    // Clearing emits once while there are entries. A second clear on the empty log emits nothing.
    QCOMPARE(logChanged.size(), 1);
    shell.clearPcanLog();
    QCOMPARE(logChanged.size(), 1);
}

void TestAppShell::sendPcanRefusals_data()
{
    // Limits these rows show: standard IDs up to 0x7FF, extended IDs up to 0x1FFFFFFF, and any ID
    // must fit in 32 bits. A refusal quotes the ID text as it was given, spaces included.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<QString>("status");
    const QString queued;
    QTest::newRow("7FF standard") << "7FF" << "01" << false << "Queued CAN frame 0x7FF";
    QTest::newRow("800 standard") << "800" << "01" << false << "Standard CAN ID must be <= 0x7FF";
    QTest::newRow("1FFFFFFF extended") << "1FFFFFFF" << "01" << true << "Queued CAN frame 0x1FFFFFFF";
    QTest::newRow("20000000 extended") << "20000000" << "01" << true << "Extended CAN ID must be <= 0x1FFFFFFF";
    QTest::newRow("prefix alone") << "0x" << "01" << false << "Invalid CAN ID: 0x";
    // The text is trimmed before parsing, but 0x100000000 needs 33 bits. The message keeps the
    // untrimmed text.
    QTest::newRow("beyond 32 bits") << " 100000000 " << "01" << true << "Invalid CAN ID:  100000000 ";
    QTest::newRow("not hex") << "12G" << "01" << false << "Invalid CAN ID: 12G";
    QTest::newRow("sign") << "+7FF" << "01" << false << "Invalid CAN ID: +7FF";
    QTest::newRow("two prefixes") << "0x0x12" << "01" << false << "Invalid CAN ID: 0x0x12";
    QTest::newRow("blank") << "   " << "01" << false << "CAN ID is empty";
    // Nine bytes are refused because classic CAN frames carry at most eight.
    QTest::newRow("9 bytes") << "123" << "01 02 03 04 05 06 07 08 09" << false
                             << "PCAN send only supports classic CAN frames up to 8 bytes";
    QTest::newRow("bad payload") << "123" << "GG" << false << "Invalid HEX byte near \"GG\"";
}

void TestAppShell::sendPcanRefusals()
{
    QFETCH(QString, id);
    QFETCH(QString, payload);
    QFETCH(bool, extended);
    QFETCH(QString, status);
    AppShell shell;
    QVERIFY(shell.openPcan(QStringLiteral("USB1"), QStringLiteral("500K")));
    // A row counts as accepted when its status starts with "Queued". Every refused row must stop
    // before CAN_Write is ever called.
    const bool accepted = status.startsWith("Queued");
    QCOMPARE(shell.sendPcan(id, payload, extended), accepted);
    QCOMPARE(shell.pcanStatusText(), status);
    QCOMPARE(m_can.transmitted(kUsb1).size(), accepted ? 1 : 0);
    QCOMPARE(m_can.callsStartingWith("CAN_Write").size(), accepted ? 1 : 0);
}

void TestAppShell::pcanRefusedChannelAndLogLimit()
{
    QVERIFY(m_can.configure("channel USB3 occupied"));
    AppShell shell;
    QVERIFY(!shell.openPcan(QStringLiteral("USB3"), QStringLiteral("500K")));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("Channel is in use by another application"));
    QVERIFY(!shell.pcanConnected());
    // With no channel open, sending is refused before the ID is parsed.
    QVERIFY(!shell.sendPcan(QStringLiteral("1"), QStringLiteral("01"), false));
    QCOMPARE(shell.pcanStatusText(), QStringLiteral("PCAN channel is not connected"));

    QVERIFY(shell.openPcan(QStringLiteral("USB1"), QStringLiteral("250K")));
    // kLogLimit + 1 sends with IDs 0, 1, and so on, so ID 0 is pushed out. With kLogLimit = 500,
    // the last ID is 500, which is 0x1F4, and 500 stays below 0x800, so no ID wraps.
    for (int i = 0; i <= AppShell::kLogLimit; ++i)
        QVERIFY(shell.sendPcan(QString::number(i % 0x800, 16), QString(), false));
    const QStringList lines = shell.pcanLogText().split('\n');
    QCOMPARE(lines.size(), AppShell::kLogLimit);
    QVERIFY(lines.first().endsWith("TX ID=0x1 LEN=0 DATA=<empty>"));
    QVERIFY(lines.last().endsWith(QStringLiteral("TX ID=0x%1 LEN=0 DATA=<empty>")
                                      .arg(QString::number(AppShell::kLogLimit, 16).toUpper())));
}

void TestAppShell::uninstallerMissing()
{
    // With no uninstaller path, the shell reports that uninstalling is unavailable.
    QVERIFY(AppShell::uninstallerPath().isEmpty());
    AppShell shell;
    QVERIFY(!shell.uninstallAvailable());
    QSignalSpy quit(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
    // The refused launch must not start the application quitting. The 50 ms wait gives a queued
    // quit time to show up.
    QVERIFY(!shell.launchUninstaller());
    QTest::qWait(50);
    QVERIFY(quit.isEmpty());
}

void TestAppShell::aBusyBusKeepsTheWindowResponsive()
{
    // A busy bus brings thousands of frames a second, each handed to the
    // window's thread: the console keeps up with them (the log keeps its
    // newest lines) and the window's thread is never held long.
    AppShell shell;
    QVERIFY(shell.openPcan(QStringLiteral("USB1"), QStringLiteral("500K")));
    constexpr int kFrames = 20000;
    // All 20000 frames are queued before measuring starts, so the reader delivers them in one
    // burst.
    for (int i = 0; i < kFrames; ++i)
        QVERIFY(m_can.injectFrame(kUsb1, quint32(i % 0x800), 0x00, QByteArray::fromHex("0102030405060708")));
    // What the window's thread worked through at a stretch without serving
    // its timer: on a busy machine a stretch also holds the time given to
    // other programs, which is not the console's.
    ThreadGapMeter meter;
    meter.start();
    QElapsedTimer clock;
    clock.start();
    // The last frame's ID is 19999 % 2048 = 1567, which is 0x61F.
    const QString last = QStringLiteral("RX ID=0x%1 LEN=8").arg(QString::number((kFrames - 1) % 0x800, 16).toUpper());
    // section(-1) takes the final line. The 60 s cap leaves room for slow machines working through
    // the whole burst.
    QTRY_VERIFY_WITH_TIMEOUT(shell.pcanLogText().section(QLatin1Char('\n'), -1).contains(last), 60000);
    const qint64 tookMs = clock.elapsed();
    meter.stop();
    // After the burst, the log holds exactly kLogLimit lines.
    QCOMPARE(shell.pcanLogText().count(QLatin1Char('\n')) + 1, AppShell::kLogLimit);
    // The limit applies to the longest stretch of work without serving the timer. The largest gap
    // is only reported, because it also includes time given to other programs.
    QVERIFY2(meter.largestWorkMs() < 500,
             qPrintable(QStringLiteral("the window's thread worked %1 ms at a stretch, held %2 ms at most "
                                       "(%3 frames in %4 ms)")
                            .arg(meter.largestWorkMs())
                            .arg(meter.largestGapMs())
                            .arg(kFrames)
                            .arg(tookMs)));
}

// Runs the tests under a QCoreApplication with no GUI. The moc include supplies the meta-object
// for the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestAppShell)
#include "test_app_shell.moc"
