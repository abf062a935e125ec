// The shared serial routines against a simulated glove on a real
// pseudo-terminal. The glove runs on its own thread while the routines block
// this one, as they block a worker; what went out is judged from the glove's
// record, what came back from the routines' results and times.

#include "link/DeviceVersion.h"
#include "link/Aa55FrameReader.h"
#include "link/Frames.h"
#include "link/SerialRoutines.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimVersionPayload.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GlovePorts.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace VelmarixDevice;
using SimWire::HostUnit;

namespace {

// Every wait below is bounded; slack is generous because the machines are shared.
constexpr int kSlackMs = 400;

QList<HostUnit> ofKind(const QList<HostUnit> &units, HostUnit::Kind kind)
{
    QList<HostUnit> out;
    for (const HostUnit &u : units)
        if (u.kind == kind)
            out << u;
    return out;
}

// The glove reads on its own thread: wait until it has cut n units from the line.
bool heardUnits(GloveSimThread &sim, int n)
{
    return sim.record().waitForUnits([n](const QList<HostUnit> &u) { return u.size() >= n; }, 3000);
}

// The test's port: a serial port that notes when each write was handed to
// it (on the glove's clock). The glove stamps what it receives where it
// reads it, no sooner than it was sent but maybe later (a busy glove reads
// several writes at once), so spacing is judged from a moment before the
// first write could leave.
class NotingPort : public QSerialPort
{
public:
    struct Write
    {
        qint64 timeUs = 0;
        QByteArray bytes;
    };
    QList<Write> writes;

    // When the write that began the first run of these bytes in all that
    // was written was handed over; -1: never.
    qint64 handedUsOfText(const QByteArray &text) const
    {
        QByteArray all;
        QList<int> starts;
        for (const Write &write : writes) {
            starts << int(all.size());
            all += write.bytes;
        }
        const qsizetype at = all.indexOf(text);
        if (at < 0)
            return -1;
        int index = 0;
        while (index + 1 < starts.size() && starts[index + 1] <= at)
            ++index;
        return writes[index].timeUs;
    }

    // When the first write of exactly these bytes was handed over; -1: never.
    qint64 handedUs(const QByteArray &bytes) const
    {
        for (const Write &write : writes)
            if (write.bytes == bytes)
                return write.timeUs;
        return -1;
    }

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        writes << Write{SimClock::nowUs(), QByteArray(data, int(size))};
        return QSerialPort::writeData(data, size);
    }
};

// Milliseconds from a moment before something could be sent to the glove's
// reading of a later unit.
qint64 msSince(qint64 beforeUs, const HostUnit &later)
{
    return (later.firstUs - beforeUs) / 1000;
}

// Whether the line stays quiet for ms once the glove has taken in all the
// port wrote, answered it and the port has read the answers (a glove whose
// thread was held answers late, and those answers are no stream).
bool lineStaysQuiet(GloveSimThread &sim, QSerialPort &port, int ms)
{
    const bool settled = QTest::qWaitFor(
        [&] {
            return sim.fetch([](GloveSimulator &glove) {
                glove.readWaitingInput();
                return glove.allSentRead();
            });
        },
        3000);
    port.readAll();
    return settled && !port.waitForReadyRead(ms);
}

// The longest time between fromUs and toUs that the line carried nothing
// from the glove (its record of what it sent), counting a quiet stretch
// only from seenFromUs on (where the reader could look).
qint64 longestLineQuietUs(const SimRecord &record, qint64 fromUs, qint64 toUs, qint64 seenFromUs)
{
    QList<qint64> edges{fromUs};
    for (const SimChunk &chunk : record.sentChunks())
        if (chunk.timeUs > fromUs && chunk.timeUs < toUs)
            edges << chunk.timeUs;
    edges << toUs;
    qint64 longestUs = 0;
    for (int i = 1; i < edges.size(); ++i)
        longestUs = qMax(longestUs, edges[i] - qMax(edges[i - 1], seenFromUs));
    return longestUs;
}

// A version query as the services make it: the frame out, reads fed to
// consumeVersionReply until a record is cut out or the time is up.
bool queryVersion(QSerialPort &port, int timeoutMs, DeviceVersionInfo *info)
{
    VersionReplyBuffer buffer;
    if (!writeAllBytes(&port, buildVersionQueryFrame(), 180))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (port.bytesAvailable() > 0 || port.waitForReadyRead(20)) {
            if (consumeVersionReply(buffer, port.readAll(), info))
                return true;
        }
    }
    return false;
}

} // namespace

class TestSerialRoutines : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void closedPortDoesNothing();
    void writeAllBytesDeliversEveryByte();
    void writeAllBytesFailsWhenTheLineStalls();
    void waitUntilWrittenEndsWhenTheBytesHaveLeft();
    void drainDiscardsForItsDuration();
    void waitQuietOnSilentLine();
    void waitQuietRunsOutWhileStreaming_data();
    void waitQuietRunsOutWhileStreaming();
    void waitQuietEndsWhenTheStreamStops();
    void isOkReplyCases_data();
    void isOkReplyCases();
    void atCommandAnsweredByteByByte();
    void atCommandAnsweredInOneWrite();
    void atOkSplitOverTwoReads();
    void atEchoWithoutOkGivesUpAfterSilence();
    void atSilentDeviceGivesUpAfterSilence();
    void atSlowOkWithinSilenceLimit();
    void atTimeOutWhileDataKeepsComing();
    void atZeroTimeOutFailsAfterWriting();
    void pauseAndResumeStream();
    void stopSequenceOnNewFirmware();
    void stopSequenceOnOldFirmwareWithStream_data();
    void stopSequenceOnOldFirmwareWithStream();
    void stopSequenceOnQuietOldFirmware();
    void selectPassthroughRepeatsAndSettles();
    void selectPassthroughWithoutRepeatsOnlyWaits();
    void versionFromMainBoardAndModules();
    void versionSurvivesNoiseForeignFramesAndBadCrc();
    void versionReplySplitAtItsMarker_data();
    void versionReplySplitAtItsMarker();
    void frameThatCameWhileTheTimeRanOutIsTaken_data();
    void frameThatCameWhileTheTimeRanOutIsTaken();
    void bytesTheLineTakesWhenTheTimeRanOutCount();

private:
    bool openPort();
    void startStream(int periodMs);

    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<GloveSimThread> m_sim;
    std::unique_ptr<NotingPort> m_port;
};

void TestSerialRoutines::init()
{
    m_ports = std::make_unique<GlovePorts>();
    QVERIFY(m_ports->isValid());
    QString error;
    QVERIFY2((m_sim = m_ports->openGlove(QStringLiteral("COM5"), &error)), qPrintable(error));
    QVERIFY(openPort());
}

void TestSerialRoutines::cleanup()
{
    m_port.reset();
    m_sim.reset();
    m_ports.reset();
}

bool TestSerialRoutines::openPort()
{
    m_port = std::make_unique<NotingPort>();
    m_port->setPortName(m_sim->linkPath());
    m_port->setBaudRate(921600);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    return m_port->open(QIODevice::ReadWrite);
}

void TestSerialRoutines::startStream(int periodMs)
{
    m_sim->call([periodMs](GloveSimulator &sim) {
        sim.mainBoard().streamPeriodMs = periodMs;
        sim.powerCycle();
    });
}

void TestSerialRoutines::closedPortDoesNothing()
{
    QSerialPort closed;
    closed.setPortName(m_sim->linkPath());
    QVERIFY(!writeAllBytes(&closed, "AT\r\n", 100));
    QVERIFY(!writeAllBytes(nullptr, "AT\r\n", 100));
    QVERIFY(!sendAtCommandAwaitOk(&closed, "AT+SETNO\r\n", 300, true));
    QVERIFY(!pausePcStream(&closed));
    QVERIFY(!selectPassthroughChannel(&closed, 12, 3));
    QVERIFY(!selectPassthroughChannel(nullptr, 12, 3));
    QVERIFY(!waitSerialQuiet(&closed, 100, 10));
    QVERIFY(!waitSerialQuiet(nullptr, 100, 10));
    QElapsedTimer clock;
    clock.start();
    resumePcStream(&closed);
    drainSerialInput(&closed, 500);
    drainSerialInput(nullptr, 500);
    stopDataStreamSequence(&closed, [](const QString &) { QFAIL("no notice for a closed port"); });
    stopDataStreamSequence(nullptr);
    // None sat out its wait (two drains alone would take a second).
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    QThread::msleep(50);
    QVERIFY(m_sim->record().receivedBytes().isEmpty());
}

void TestSerialRoutines::writeAllBytesDeliversEveryByte()
{
    QVERIFY(writeAllBytes(m_port.get(), QByteArray(), 100));
    QByteArray data;
    for (int i = 0; i < 3; ++i)
        data += buildProgramPacket(kProgramPacketCommand, 0, quint32(i) * 1024, 1024, QByteArray(1024, char(i)).constData());
    QVERIFY(writeAllBytes(m_port.get(), data, 180));
    QVERIFY(heardUnits(*m_sim, 3));
    QCOMPARE(m_sim->record().receivedBytes(), data);
    const QList<HostUnit> units = m_sim->record().units();
    QCOMPARE(units.size(), 3);
    for (const HostUnit &u : units) {
        QVERIFY(u.crcOk);
        QCOMPARE(u.command, quint16(kProgramPacketCommand));
    }
}

void TestSerialRoutines::writeAllBytesFailsWhenTheLineStalls()
{
    m_sim->call([](GloveSimulator &sim) { sim.setInputStalled(true); });
    QElapsedTimer clock;
    clock.start();
    const QByteArray big(4 * 1024 * 1024, 'x');
    QVERIFY(!writeAllBytes(m_port.get(), big, 180));
    QVERIFY2(clock.elapsed() < 180 + 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(clock.elapsed() >= 150);
    m_sim->call([](GloveSimulator &sim) { sim.setInputStalled(false); });
}

// Nothing pending ends the wait at once (QSerialPort's own wait would sit out
// its whole time-out); pending bytes end it once they have left; a stalled
// line ends it at the time-out, the idle function running meanwhile.
void TestSerialRoutines::waitUntilWrittenEndsWhenTheBytesHaveLeft()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY(waitUntilWritten(m_port.get(), 2000));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed()))); // not its 2000 ms

    QCOMPARE(m_port->write(QByteArray(4096, 'x')), qint64(4096));
    clock.restart();
    QVERIFY(waitUntilWritten(m_port.get(), 2000));
    QCOMPARE(m_port->bytesToWrite(), qint64(0));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));

    m_sim->call([](GloveSimulator &sim) { sim.setInputStalled(true); });
    QCOMPARE(m_port->write(QByteArray(4 * 1024 * 1024, 'y')), qint64(4 * 1024 * 1024));
    int idles = 0;
    clock.restart();
    QVERIFY(!waitUntilWritten(m_port.get(), 300, [&idles] { ++idles; }));
    QVERIFY2(clock.elapsed() >= 280 && clock.elapsed() < 300 + 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(idles >= 5, qPrintable(QString::number(idles))); // slices of at most 10 ms
    m_port->clear(QSerialPort::Output);
    m_sim->call([](GloveSimulator &sim) { sim.setInputStalled(false); });

    QSerialPort closed;
    QVERIFY(!waitUntilWritten(&closed, 100));
    QVERIFY(!waitUntilWritten(nullptr, 100));
}

void TestSerialRoutines::drainDiscardsForItsDuration()
{
    startStream(5);
    QVERIFY(m_port->waitForReadyRead(1000));
    QElapsedTimer clock;
    clock.start();
    drainSerialInput(m_port.get(), 200);
    QVERIFY(clock.elapsed() >= 200);
    QVERIFY(clock.elapsed() < 200 + kSlackMs);
    QCOMPARE(m_port->bytesAvailable(), 0);

    // What arrived before the drain is gone with it.
    m_sim->call([](GloveSimulator &sim) {
        sim.faults().silent = true;
    });
    QThread::msleep(30);
    m_sim->call([](GloveSimulator &sim) { sim.sendUnsolicited("leftover"); });
    QThread::msleep(30);
    drainSerialInput(m_port.get(), 10);
    QVERIFY(!m_port->waitForReadyRead(100));
    QCOMPARE(m_port->bytesAvailable(), 0);
}

void TestSerialRoutines::waitQuietOnSilentLine()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY(waitSerialQuiet(m_port.get(), 1000, 100));
    QVERIFY(clock.elapsed() >= 100);
    QVERIFY(clock.elapsed() < 100 + kSlackMs);
}

void TestSerialRoutines::waitQuietRunsOutWhileStreaming_data()
{
    QTest::addColumn<int>("heldMs");      // how long the first idle run holds the routine's thread; 0: not held
    QTest::addColumn<int>("gloveHeldMs"); // how long the glove's thread is held 100 ms into the wait; 0: not held
    QTest::newRow("thread free") << 0 << 0;
    // The stream's bytes wait while the thread is held past the quiet time.
    QTest::newRow("thread held past the quiet time") << 250 << 0;
    // A busy machine holds the glove: its stream pauses, and the line is
    // quiet for longer than the quiet time.
    QTest::newRow("glove held past the quiet time") << 0 << 300;
}

// The answer is judged by what the line carried while the routine waited
// (the glove's record of what it sent): quiet means the line was quiet for
// the quiet time, running out means it never was, as far as the routine
// could see (not while its own thread was held).
void TestSerialRoutines::waitQuietRunsOutWhileStreaming()
{
    QFETCH(int, heldMs);
    QFETCH(int, gloveHeldMs);
    constexpr int kTotalMs = 600;
    constexpr int kQuietMs = 100;
    // A quiet stretch this much longer than the quiet time is seen by the
    // routine however late a busy machine lets its thread read.
    constexpr int kBusySlackMs = 150;
    // Time stamps of the glove and of the test differ by this little.
    constexpr int kStampSlackMs = 20;

    startStream(20);
    QVERIFY(m_port->waitForReadyRead(3000)); // it streams
    if (gloveHeldMs > 0) {
        m_sim->call([gloveHeldMs](GloveSimulator &sim) {
            QTimer::singleShot(100, &sim, [gloveHeldMs] { QThread::msleep(ulong(gloveHeldMs)); });
        });
    }
    const qint64 fromUs = SimClock::nowUs();
    qint64 seenFromUs = heldMs > 0 ? -1 : fromUs; // the routine sees the line from here on
    const auto idle = [&] {
        if (seenFromUs >= 0)
            return;
        QThread::msleep(ulong(heldMs));
        seenFromUs = SimClock::nowUs();
    };
    QElapsedTimer clock;
    clock.start();
    const bool quiet = waitSerialQuiet(m_port.get(), kTotalMs, kQuietMs, idle);
    const qint64 elapsedMs = clock.elapsed();
    const qint64 toUs = SimClock::nowUs();
    QVERIFY(seenFromUs >= 0);

    // The quiet stretches of the line between the call and its return: the
    // longest at all, and the longest the routine could have seen (from
    // where its thread was free to look).
    const qint64 longestUs = longestLineQuietUs(m_sim->record(), fromUs, toUs, fromUs);
    const qint64 longestSeenUs = longestLineQuietUs(m_sim->record(), fromUs, toUs, seenFromUs);
    const QString line = QStringLiteral("quiet %1 after %2 ms; longest quiet stretch of the line %3 ms, seen %4 ms")
                             .arg(quiet)
                             .arg(elapsedMs)
                             .arg(longestUs / 1000)
                             .arg(longestSeenUs / 1000);
    if (gloveHeldMs > 0) // the row did what it says: the line fell quiet for the quiet time
        QVERIFY2(longestUs >= (kQuietMs - kStampSlackMs) * 1000LL, qPrintable(line));
    if (quiet) {
        QVERIFY2(longestUs >= (kQuietMs - kStampSlackMs) * 1000LL, qPrintable(line));
    } else {
        QVERIFY2(longestSeenUs < (kQuietMs + kBusySlackMs) * 1000LL, qPrintable(line));
        QVERIFY2(elapsedMs >= kTotalMs, qPrintable(line));
    }
    QVERIFY2(elapsedMs < kTotalMs + kSlackMs, qPrintable(line));
}

void TestSerialRoutines::waitQuietEndsWhenTheStreamStops()
{
    startStream(10);
    m_sim->call([](GloveSimulator &sim) {
        QTimer::singleShot(200, &sim, [&sim] { sim.faults().silent = true; });
    });
    QElapsedTimer clock;
    clock.start();
    const qint64 fromUs = SimClock::nowUs();
    QVERIFY(waitSerialQuiet(m_port.get(), 2000, 100));
    const qint64 elapsed = clock.elapsed();
    // Quiet once the line was quiet for the quiet time: after the stream
    // stopped, or sooner where a held glove paused it.
    const qint64 quietUs = longestLineQuietUs(m_sim->record(), fromUs, SimClock::nowUs(), fromUs);
    QVERIFY2(quietUs >= (100 - 20) * 1000,
             qPrintable(QStringLiteral("quiet after %1 ms; the line's longest quiet stretch %2 ms").arg(elapsed).arg(quietUs / 1000)));
    QVERIFY(elapsed < 2000);
}

void TestSerialRoutines::isOkReplyCases_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::newRow("crlf around") << QByteArray("\r\nOK\r\n") << true;
    QTest::newRow("lf before") << QByteArray("\nOK\r\n") << true;
    QTest::newRow("after noise") << QByteArray("\xAA\x55garbage OK\r\n") << true;
    QTest::newRow("no line end") << QByteArray("\r\nOK") << false;
    QTest::newRow("lf only") << QByteArray("\r\nOK\n") << false;
    QTest::newRow("error") << QByteArray("\r\nERROR\r\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestSerialRoutines::isOkReplyCases()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QCOMPARE(isOkReply(bytes), ok);
}

void TestSerialRoutines::atCommandAnsweredByteByByte()
{
    const QByteArray line = "AT+SETNO\r\n";
    QElapsedTimer clock;
    clock.start();
    QVERIFY(sendAtCommandAwaitOk(m_port.get(), line, 300, true));
    // Each byte is followed by a 2 ms pause.
    QVERIFY(clock.elapsed() >= 2 * line.size());
    QVERIFY(clock.elapsed() < 300 + kSlackMs);
    const QList<HostUnit> lines = m_sim->record().atLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].bytes, line);
    // Sent one byte at a time, so it reached the glove in pieces.
    QVERIFY2(m_sim->record().receivedChunks().size() >= 2,
             qPrintable(QString::number(m_sim->record().receivedChunks().size())));
}

void TestSerialRoutines::atCommandAnsweredInOneWrite()
{
    QVERIFY(sendAtCommandAwaitOk(m_port.get(), "AT+UART4=NO\r\n", 300, false));
    QCOMPARE(m_sim->record().receivedBytes(), QByteArray("AT+UART4=NO\r\n"));
    QCOMPARE(m_sim->record().receivedChunks().size(), 1);
}

void TestSerialRoutines::atOkSplitOverTwoReads()
{
    m_sim->call([](GloveSimulator &sim) {
        sim.faults().splitReplyAt = 3; // "\r\nO" ... "K\r\n"
        sim.faults().splitGapMs = 60;
    });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(sendAtCommandAwaitOk(m_port.get(), "AT+SETNO\r\n", 450, true));
    QVERIFY(clock.elapsed() >= 60);
    const QList<SimChunk> sent = m_sim->record().sentChunks();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].bytes, QByteArray("\r\nO"));
    QCOMPARE(sent[1].bytes, QByteArray("K\r\n"));
}

void TestSerialRoutines::atEchoWithoutOkGivesUpAfterSilence()
{
    m_sim->call([](GloveSimulator &sim) { sim.faults().echoWithoutOk = true; });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!sendAtCommandAwaitOk(m_port.get(), "AT+PC_STREAM=NO\r\n", 3000, true));
    const qint64 elapsed = clock.elapsed();
    // The echo of the last byte is the last input; 120 ms of silence after it ends the wait.
    const qint64 lastEchoUs = m_sim->record().sentChunks().last().timeUs;
    const qint64 afterLastEchoMs = (SimClock::nowUs() - lastEchoUs) / 1000;
    QVERIFY2(afterLastEchoMs >= 120, qPrintable(QString::number(afterLastEchoMs)));
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
    QCOMPARE(m_sim->record().sentBytes(), QByteArray("AT+PC_STREAM=NO\r\n"));
}

void TestSerialRoutines::atSilentDeviceGivesUpAfterSilence()
{
    m_sim->call([](GloveSimulator &sim) { sim.faults().silent = true; });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!sendAtCommandAwaitOk(m_port.get(), "AT+SETNO\r\n", 3000, false));
    QVERIFY(clock.elapsed() >= 120);
    QVERIFY(clock.elapsed() < 120 + kSlackMs);
}

void TestSerialRoutines::atSlowOkWithinSilenceLimit()
{
    m_sim->call([](GloveSimulator &sim) { sim.faults().replyDelayMs = 40; });
    QVERIFY(sendAtCommandAwaitOk(m_port.get(), "AT+SETNO\r\n", 450, false));
    m_sim->call([](GloveSimulator &sim) { sim.faults().replyDelayMs = 300; });
    QVERIFY(!sendAtCommandAwaitOk(m_port.get(), "AT+SETNO\r\n", 450, false));
}

void TestSerialRoutines::atTimeOutWhileDataKeepsComing()
{
    startStream(20);
    QVERIFY(m_port->waitForReadyRead(3000)); // it streams
    QElapsedTimer clock;
    clock.start();
    const qint64 fromUs = SimClock::nowUs();
    // The glove answers ERROR; the stream leaves no 120 ms of silence, so
    // the wait runs out, unless the line really fell silent (a glove whose
    // thread is held stops streaming for a while).
    QVERIFY(!sendAtCommandAwaitOk(m_port.get(), "AT+NOSUCH\r\n", 300, false));
    const qint64 elapsed = clock.elapsed();
    const qint64 quietUs = longestLineQuietUs(m_sim->record(), fromUs, SimClock::nowUs(), fromUs);
    const QString what = QStringLiteral("gave up after %1 ms; the line's longest quiet stretch %2 ms")
                             .arg(elapsed)
                             .arg(quietUs / 1000);
    if (elapsed < 300)
        QVERIFY2(quietUs >= (120 - 20) * 1000, qPrintable(what));
    QVERIFY2(elapsed < 300 + kSlackMs, qPrintable(what));
}

void TestSerialRoutines::atZeroTimeOutFailsAfterWriting()
{
    QVERIFY(!sendAtCommandAwaitOk(m_port.get(), "AT+SETNO\r\n", 0, false));
    QVERIFY(heardUnits(*m_sim, 1));
    QVERIFY(m_sim->record().units().first().isAt("AT+SETNO"));
}

void TestSerialRoutines::pauseAndResumeStream()
{
    startStream(10);
    QVERIFY(m_port->waitForReadyRead(1000));
    QVERIFY(pausePcStream(m_port.get()));
    QVERIFY(heardUnits(*m_sim, 1));
    const QList<HostUnit> pauses = m_sim->record().commandFrames(DeviceCommand::PcStreamControl);
    QCOMPARE(pauses.size(), 1);
    QCOMPARE(pauses[0].p0(), 100.0f);
    QCOMPARE(pauses[0].payload.mid(4), QByteArray(20, '\0'));
    QCOMPARE(m_port->bytesAvailable(), 0);
    QVERIFY(lineStaysQuiet(*m_sim, *m_port, 150));

    resumePcStream(m_port.get());
    QVERIFY(m_port->waitForReadyRead(1000));
    const QList<HostUnit> frames = m_sim->record().commandFrames(DeviceCommand::PcStreamControl);
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames[1].p0(), 10000.0f);
}

void TestSerialRoutines::stopSequenceOnNewFirmware()
{
    startStream(10);
    QVERIFY(m_port->waitForReadyRead(1000));
    QStringList notices;
    QElapsedTimer clock;
    clock.start();
    stopDataStreamSequence(m_port.get(), [&](const QString &text) { notices << text; });
    const qint64 elapsed = clock.elapsed();
    QVERIFY(notices.isEmpty());
    QVERIFY(heardUnits(*m_sim, 8));

    const QList<HostUnit> units = m_sim->record().units();
    const QList<HostUnit> lines = ofKind(units, HostUnit::AtLine);
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].isAt("AT+PC_STREAM=NO"));
    QVERIFY(lines[1].isAt("AT+SETNO"));
    QVERIFY(lines[2].isAt("AT+STREAM_MODE=0"));
    QVERIFY(lines[3].isAt("AT+UART4=NO"));

    const QList<HostUnit> controls = m_sim->record().commandFrames(DeviceCommand::PcStreamControl);
    QCOMPARE(controls.size(), 4);
    const QList<float> expected{0.0f, 100.0f, 0.0f, 100.0f};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(controls[i].p0(), expected[i]);
        // Read no sooner than the last line (a held glove reads several writes at once).
        QVERIFY(controls[i].firstUs >= lines[3].lastUs);
    }
    // The lines first, then the frames, as they were written.
    for (int i = 0; i < units.size(); ++i)
        QCOMPARE(units[i].kind, i < lines.size() ? HostUnit::AtLine : HostUnit::Frame);
    // A 60 ms drain after each, judged from when the first was handed to the port.
    for (int i = 1; i < 4; ++i)
        QVERIFY(controls[i].firstUs >= controls[i - 1].lastUs);
    const qint64 firstControlUs = m_port->handedUs(controls[0].bytes);
    QVERIFY(firstControlUs > 0);
    QVERIFY2(msSince(firstControlUs, controls[3]) >= 3 * 60 - 60,
             qPrintable(QString::number(msSince(firstControlUs, controls[3]))));
    // Nothing else went out: four lines and four frames.
    QCOMPARE(units.size(), 8);

    // The closing quiet wait: at least 180 ms of silence after the last frame.
    QVERIFY(elapsed >= 4 * 60 + 180);
    QVERIFY(elapsed < 3000);
    QCOMPARE(m_port->bytesAvailable(), 0);
    QVERIFY(lineStaysQuiet(*m_sim, *m_port, 150)); // the stream is stopped
}

void TestSerialRoutines::stopSequenceOnOldFirmwareWithStream_data()
{
    QTest::addColumn<int>("gloveHeldMs"); // how long the glove's thread is held 200 ms in; 0: not held
    QTest::newRow("stream goes on") << 0;
    // A busy machine holds the glove in the first try: its stream pauses,
    // the line is quiet, and that counts as stopped.
    QTest::newRow("glove held in the first try") << 600;
}

// Old firmware does not answer the new stop command and streams on: each
// try waits for OK, then for a quiet line; the tries end at the first quiet
// line, or after three with the notice. Judged by what the line carried:
// tries end early only where the line fell quiet.
void TestSerialRoutines::stopSequenceOnOldFirmwareWithStream()
{
    QFETCH(int, gloveHeldMs);
    constexpr int kFallbackQuietMs = 160;
    constexpr int kStampSlackMs = 20;
    const QString notice = QStringLiteral("停流提示：未收到AT+PC_STREAM=NO的OK，继续兼容旧固件停流流程");
    m_sim->call([](GloveSimulator &sim) { sim.mainBoard().ignoresPcStreamNo = true; });
    startStream(10);
    QVERIFY(m_port->waitForReadyRead(1000));
    if (gloveHeldMs > 0) {
        m_sim->call([gloveHeldMs](GloveSimulator &sim) {
            QTimer::singleShot(200, &sim, [gloveHeldMs] { QThread::msleep(ulong(gloveHeldMs)); });
        });
    }
    QStringList notices;
    QElapsedTimer clock;
    clock.start();
    const qint64 startedUs = SimClock::nowUs(); // before the first line could leave
    stopDataStreamSequence(m_port.get(), [&](const QString &text) { notices << text; });
    const qint64 elapsed = clock.elapsed();
    const qint64 endedUs = SimClock::nowUs();

    // The tries: the lines before the old-firmware commands.
    QVERIFY(m_sim->record().waitForUnits(
        [](const QList<HostUnit> &units) {
            return ofKind(units, HostUnit::AtLine).size() >= 4 && units.constLast().isCommand(DeviceCommand::PcStreamControl)
                   && units.constLast().p0() == 100.0f;
        },
        3000));
    const QList<HostUnit> lines = m_sim->record().atLines();
    int tries = 0;
    while (tries < lines.size() && lines[tries].isAt("AT+PC_STREAM=NO"))
        ++tries;
    // The line while the tries ran: until the first old-firmware command left.
    const qint64 triesEndedUs = m_port->handedUsOfText("AT+SETNO\r\n");
    QVERIFY(triesEndedUs > startedUs && triesEndedUs < endedUs);
    const qint64 quietUs = longestLineQuietUs(m_sim->record(), startedUs, triesEndedUs, startedUs);
    const QString what = QStringLiteral("%1 tries in %2 ms, notices %3; the line's longest quiet stretch %4 ms")
                             .arg(tries)
                             .arg(elapsed)
                             .arg(notices.size())
                             .arg(quietUs / 1000);
    QVERIFY2(tries >= 1 && tries <= 3, qPrintable(what));
    QCOMPARE(notices, tries == 3 ? QStringList{notice} : QStringList());
    if (gloveHeldMs > 0)
        QVERIFY2(tries == 1, qPrintable(what)); // the line fell quiet in the first try
    if (quietUs < (kFallbackQuietMs - kStampSlackMs) * 1000LL)
        QVERIFY2(tries == 3, qPrintable(what)); // never quiet: nothing stopped the tries
    if (tries < 3)
        QVERIFY2(quietUs >= (kFallbackQuietMs - kStampSlackMs) * 1000LL, qPrintable(what));

    QCOMPARE(lines.size(), tries + 3);
    QVERIFY(lines[tries].isAt("AT+SETNO"));
    QVERIFY(lines[tries + 1].isAt("AT+STREAM_MODE=0"));
    QVERIFY(lines[tries + 2].isAt("AT+UART4=NO"));
    QCOMPARE(m_sim->record().commandFrames(DeviceCommand::PcStreamControl).size(), 4);
    // A try that did not end them waited for OK (450 ms; less when the
    // stream pauses for 120 ms), then 450 ms for a quiet line that did not
    // come; one that ended them saw the line quiet for 160 ms.
    QVERIFY2(msSince(startedUs, lines[tries - 1]) >= (tries - 1) * (120 + 450), qPrintable(what));
    QVERIFY2(elapsed >= (tries == 3 ? 3 * (120 + 450) : (tries - 1) * (120 + 450) + kFallbackQuietMs), qPrintable(what));
    QVERIFY(elapsed < 8000);
    // The older commands stopped the stream.
    QVERIFY(lineStaysQuiet(*m_sim, *m_port, 150));
}

void TestSerialRoutines::stopSequenceOnQuietOldFirmware()
{
    // No stream and no answer to the new command: the line is quiet, which
    // counts as stopped after the first try, and no notice is logged.
    m_sim->call([](GloveSimulator &sim) { sim.mainBoard().ignoresPcStreamNo = true; });
    QStringList notices;
    stopDataStreamSequence(m_port.get(), [&](const QString &text) { notices << text; });
    QVERIFY(notices.isEmpty());
    QVERIFY(heardUnits(*m_sim, 8));
    const QList<HostUnit> lines = m_sim->record().atLines();
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].isAt("AT+PC_STREAM=NO"));
    QVERIFY(lines[1].isAt("AT+SETNO"));
}

void TestSerialRoutines::selectPassthroughRepeatsAndSettles()
{
    // Bytes arriving while the routine settles are cleared with the input.
    m_sim->call([](GloveSimulator &sim) {
        QTimer::singleShot(100, &sim, [&sim] { sim.sendUnsolicited("stale bytes from the module"); });
    });
    QElapsedTimer clock;
    clock.start();
    const qint64 startedUs = SimClock::nowUs(); // before the first frame could leave
    QVERIFY(selectPassthroughChannel(m_port.get(), PassthroughTarget::Middle, 3));
    const qint64 elapsed = clock.elapsed();
    QVERIFY(elapsed >= 3 * 25 + 180);
    QVERIFY(elapsed < 3 * 25 + 180 + kSlackMs);
    QCOMPARE(m_port->bytesAvailable(), 0);
    QVERIFY(!m_port->waitForReadyRead(50));

    QVERIFY(heardUnits(*m_sim, 3));
    const QList<HostUnit> frames = m_sim->record().commandFrames(DeviceCommand::PassthroughSelect);
    QCOMPARE(frames.size(), 3);
    for (const HostUnit &f : frames) {
        QCOMPARE(f.p0(), 12.0f);
        QCOMPARE(f.payload.mid(4), QByteArray(20, '\0'));
    }
    // 25 ms after each frame, judged from before the first could leave.
    QVERIFY2(msSince(startedUs, frames[2]) >= 2 * 25 - 15, qPrintable(QString::number(msSince(startedUs, frames[2]))));
    int target = -1;
    m_sim->call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 12);

    // Leaving pass-through is the fixed exit frame.
    QVERIFY(writeAllBytes(m_port.get(), passthroughExitFrame, 180));
    QVERIFY(heardUnits(*m_sim, 4));
    m_sim->call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 0);
}

void TestSerialRoutines::selectPassthroughWithoutRepeatsOnlyWaits()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY(selectPassthroughChannel(m_port.get(), PassthroughTarget::Thumb, 0));
    QVERIFY(clock.elapsed() >= 180);
    QThread::msleep(50);
    QVERIFY(m_sim->record().receivedBytes().isEmpty());
}

void TestSerialRoutines::versionFromMainBoardAndModules()
{
    SimVersionPayload::Aggregate main;
    main.version = 251345;
    main.boardCode = "R9X2";
    main.serials[6] = {0x11111111, 0x22222222, 0x33333333};
    main.serials[2] = {0xA, 0xB, 0xC};
    main.moduleVersions = {250001, 250002, 250003, 250004, 250005, 250006};
    main.moduleCodes[1] = quint16('I' | 'X' << 8);
    main.partNumber = "PN-42";
    main.fcodes[6] = 0x003F0000;
    main.calibrated = {1, 0, 1, 0, 1, 0, 7, 8};
    main.handType = 0;
    main.extendedFlag = 1;
    main.blVersion = 0x01020304;
    m_sim->call([&](GloveSimulator &sim) {
        sim.board(0).versionPayload = SimVersionPayload::aggregateForm(main, true);
    });

    DeviceVersionInfo info;
    QVERIFY(queryVersion(*m_port, 1000, &info));
    QVERIFY(info.isAggregate);
    QCOMPARE(info.version, 251345u);
    QCOMPARE(info.versionText(), QStringLiteral("251345"));
    QCOMPARE(info.boardText, QStringLiteral("R9X2"));
    QCOMPARE(chipSerialText(info.mainChipSerial), QStringLiteral("11111111-22222222-33333333"));
    QCOMPARE(info.chipSerials[2], (ChipSerial{0xA, 0xB, 0xC}));
    QCOMPARE(info.moduleVersions[5], 250006u);
    QCOMPARE(moduleCodeText(info.moduleCodes[1]), QStringLiteral("IX"));
    QCOMPARE(info.partNumberText, QByteArray("PN-42"));
    QCOMPARE(faultCodeText(info.fcodes[6]), QStringLiteral("0x003F0000"));
    QCOMPARE(info.calibrated[6], quint8(7));
    QCOMPARE(info.handType, quint8(0));
    QCOMPARE(info.extendedFlag, quint8(1));
    QCOMPARE(info.blVersion, 0x01020304u);
    QCOMPARE(m_sim->record().commandFrames(DeviceCommand::VersionQuery).size(), 1);

    // Through pass-through the selected module answers in its own form.
    SimVersionPayload::Identity wrist;
    wrist.version = 250777;
    wrist.boardNumber = 15;
    wrist.serialText = "WR-0015";
    m_sim->call([&](GloveSimulator &sim) {
        sim.board(15).versionPayload = SimVersionPayload::identityForm(wrist, true);
    });
    QVERIFY(selectPassthroughChannel(m_port.get(), PassthroughTarget::Wrist, 1));
    DeviceVersionInfo module;
    QVERIFY(queryVersion(*m_port, 1000, &module));
    QCOMPARE(module.version, 250777u);
    QCOMPARE(module.boardText, QStringLiteral("15"));
    QCOMPARE(module.serialText, QByteArray("WR-0015"));
    QVERIFY(!module.isAggregate);
    const QList<HostUnit> queries = m_sim->record().commandFrames(DeviceCommand::VersionQuery);
    QCOMPARE(queries.size(), 2);
    QCOMPARE(queries[1].target, 15);
}

void TestSerialRoutines::versionSurvivesNoiseForeignFramesAndBadCrc()
{
    m_sim->call([](GloveSimulator &sim) {
        sim.board(0).versionPayload = SimVersionPayload::shortForm(251000, 9, 77);
        sim.faults().beforeReply = QByteArray("\x01\x02\xAA\x13 noise ", 10)
                                   + SimWire::deviceFrame(0x0A01, QByteArray(24, '\x7E'))
                                   + SimWire::deviceFrame(100, SimWire::le32(16) + SimWire::le32(0));
    });
    DeviceVersionInfo info;
    QVERIFY(queryVersion(*m_port, 1000, &info));
    QCOMPARE(info.version, 251000u);
    QCOMPARE(info.boardNumber, quint16(77));

    // A reply with a broken CRC is dropped: the query runs into its time-out
    // and the next one succeeds.
    m_sim->call([](GloveSimulator &sim) {
        sim.faults().beforeReply.clear();
        sim.faults().badCrcReplies = 1;
    });
    DeviceVersionInfo again;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!queryVersion(*m_port, 300, &again));
    QVERIFY(clock.elapsed() >= 300);
    QVERIFY(queryVersion(*m_port, 1000, &again));
    QCOMPARE(again.version, 251000u);
}

void TestSerialRoutines::versionReplySplitAtItsMarker_data()
{
    QTest::addColumn<bool>("afterBothBytes");
    QTest::addColumn<QByteArray>("firstPart");
    const QByteArray noise("0123456789");
    QTest::newRow("after its AA") << false << noise + "\xAA";
    QTest::newRow("after its AA 55") << true << noise + "\xAA\x55";
}

void TestSerialRoutines::versionReplySplitAtItsMarker()
{
    // Ten bytes of noise, then the reply cut right after (a part of) its
    // marker: the first read ends there, the rest comes 80 ms later.
    QFETCH(bool, afterBothBytes);
    QFETCH(QByteArray, firstPart);
    m_sim->call([&](GloveSimulator &sim) {
        sim.board(0).versionPayload = SimVersionPayload::shortForm(251999);
        sim.faults().beforeReply = "0123456789";
        if (afterBothBytes)
            sim.faults().splitAfterMarker = true;
        else
            sim.faults().splitReplyAt = 11;
        sim.faults().splitGapMs = 80;
    });
    DeviceVersionInfo info;
    QVERIFY(queryVersion(*m_port, 1000, &info));
    QCOMPARE(info.version, 251999u);
    const QList<SimChunk> sent = m_sim->record().sentChunks();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].bytes, firstPart);
}

QTEST_GUILESS_MAIN(TestSerialRoutines)
void TestSerialRoutines::frameThatCameWhileTheTimeRanOutIsTaken_data()
{
    QTest::addColumn<int>("framesBefore");
    QTest::addColumn<bool>("versionOnly");
    QTest::newRow("any frame, the answer alone") << 0 << false;
    QTest::newRow("the answer behind 40 stream frames") << 40 << true;
}

// On a busy machine the idle work between reads (a window's events) can
// outlast the whole wait while the answer comes into the port. The frame is
// then there when the time is up, and the wait takes it instead of reporting
// a time-out; a wait for one kind of frame looks at every frame held then.
void TestSerialRoutines::frameThatCameWhileTheTimeRanOutIsTaken()
{
    QFETCH(int, framesBefore);
    QFETCH(bool, versionOnly);
    m_sim->call([framesBefore](GloveSimulator &sim) {
        sim.board(0).versionPayload = SimVersionPayload::shortForm(251400, 9, 77);
        const QByteArray streamFrame = SimWire::deviceFrame(sim.mainBoard().streamFrameId, QByteArray(48, '\x11'));
        sim.faults().beforeReply = streamFrame.repeated(framesBefore);
    });
    QVERIFY(writeAllBytes(m_port.get(), buildVersionQueryFrame(), 180));
    Aa55FrameReader reader;
    FrameWait wait;
    if (versionOnly)
        wait.accept = [](const Aa55Frame &f) { return f.command == GloveSimulator::kVersionReply; };
    int idleRuns = 0;
    wait.idle = [&] {
        ++idleRuns;
        // Slow idle work, during which the whole answer arrives.
        while (m_port->waitForReadyRead(200)) {
        }
    };
    Aa55Frame frame;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(readAa55Frame(m_port.get(), reader, &frame, 20, wait));
    QCOMPARE(frame.command, quint16(GloveSimulator::kVersionReply));
    QCOMPARE(idleRuns, 1);
    DeviceVersionInfo info;
    QVERIFY(parseVersionPayload(frame.payload, &info));
    QCOMPARE(info.version, 251400u);

    // Nothing more came: the next wait ends empty after its time.
    wait.idle = {};
    clock.restart();
    QVERIFY(!readAa55Frame(m_port.get(), reader, &frame, 100, wait));
    QVERIFY(clock.elapsed() >= 100);
}

// The write's counterpart: the idle work between the slices of a write wait
// outlasts the whole wait while the line, full until then, makes room. The
// bytes that the line takes when the time is up go out and the write counts.
void TestSerialRoutines::bytesTheLineTakesWhenTheTimeRanOutCount()
{
    // The glove stops reading; small blocks go out until the line is full
    // and the last one stays in the port.
    m_sim->call([](GloveSimulator &sim) { sim.setInputStalled(true); });
    const QByteArray block(256, 'x');
    int blocks = 0;
    bool written = true;
    while (written && blocks < 4096) {
        written = writeAllBytes(m_port.get(), block, 50);
        ++blocks;
    }
    QVERIFY2(!written, "the line never filled up");
    const qint64 pending = m_port->bytesToWrite();
    QVERIFY(pending > 0);

    // Nothing is read while the line is full: the wait ends at its time without the bytes.
    QVERIFY(!waitUntilWritten(m_port.get(), 60));
    QCOMPARE(m_port->bytesToWrite(), pending);

    int idleRuns = 0;
    const auto slowIdle = [&] {
        ++idleRuns;
        // Slow idle work, during which the glove reads the line empty.
        m_sim->call([](GloveSimulator &sim) { sim.setInputStalled(false); });
        QThread::msleep(300);
    };
    QVERIFY(waitUntilWritten(m_port.get(), 20, slowIdle));
    QCOMPARE(idleRuns, 1);
    QCOMPARE(m_port->bytesToWrite(), qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->record().receivedBytes().size(), qsizetype(blocks) * block.size(), 3000);
}

#include "test_serial_routines.moc"
